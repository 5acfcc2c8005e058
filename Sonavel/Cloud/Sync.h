#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Store/SyncMarks.h"
#include "Sonavel/Support/Date.h"

namespace platform {
class HTTPSession;
}

namespace sonavel {

class Cloud;
struct CloudServices;

// The two-way sync of the signed-in user's meetings and voice profiles with the cloud document
// store. Its work runs one job at a time on a worker thread of its own: the debounced push, full
// syncs and pulls, and the check of a sign-in's user id. The store reports local changes through
// the marks (from any thread; they only queue ids). Made and owned by a `Cloud`.
class Sync final : public SyncMarks {
public:
    Sync(Cloud& cloud, const CloudServices& services);
    ~Sync() override;
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    // Queue an id for upload and restart the debounce; nothing while signed out.
    void markDirty(const std::string& meetingID) override;
    void markDeleted(const std::string& meetingID) override;
    void markVoice(const std::string& voiceKey) override;
    // The signed-in account, under which the store keeps a change pending with the change itself.
    std::optional<std::string> pendingAccount() override;
    // Restarts the debounce for what the store keeps pending.
    void pendingChanged() override;
    // This machine's clock set by the cloud's, once an answer told the cloud's time.
    std::optional<Date> changeTime() override;
    // A pull, waited for at most `seconds`; nothing without an ID token at hand.
    void readCloud(double seconds) override;
    bool deletedElsewhere(const std::string& meetingID) override;

    // Forgets the ID token and what is queued in memory, and how far the pulls of any account but
    // `signingIn` went (a sign-in, or a sign-out with the account leaving). What the store keeps
    // pending stays for its own account. A pending debounce still fires.
    void reset(const std::optional<std::string>& signingIn = std::nullopt);
    // The same in this process's memory only: the store's pending items stay.
    void forgetSession(const std::optional<std::string>& signingIn = std::nullopt);

    // Queue a full sync (first complete upload, pull, push) or a pull on the worker; return at once.
    // A pull also sends what waits in the store with no push to come (the command line's meetings).
    void full();
    void pull();
    // Blocks until the worker has nothing to do, apart from a debounced push still waiting for
    // its time when `includingScheduled` is false.
    void waitUntilIdle(bool includingScheduled = false);

    // Uploads at once what is queued, waiting for it at most `seconds`: the app's quit calls it, so
    // that its last changes (the meeting it finished processing, a rename) do not wait in memory
    // for a later change to carry them. A renewed sign-in token the keyring did not keep is offered
    // to it once more first.
    void finishPending(double seconds);

    // What is still queued for the signed-in account (set-aside items left out), for the views and
    // tests.
    std::size_t pendingCount() const;

    // Runs `job` on the worker after the jobs queued before it.
    void post(std::function<void()> job);

    // Stops the worker: the running request is cancelled and nothing more runs. The marks then do
    // nothing. Called by the owning account before it goes.
    void shutdown();

    // One exchange with the token service. Worker thread only.
    struct TokenAnswer {
        long status = 0;  // 0: no answer
        std::optional<std::string> idToken;
        std::optional<std::string> refreshToken;
        std::optional<std::string> userID;
        double lifetime = 3600;
    };
    TokenAnswer exchange(const std::string& refreshToken);
    // Runs `body` in this user's turn for the sign-in token, the one renewals take among the
    // user's processes (or at once when there is no turn to take), so that a token another
    // process is renewing meanwhile cannot be written over `body`'s. Worker thread only.
    void inTokenTurn(const std::function<void()>& body);
    // The sign-in's refresh token in the keyring, read, or written (empty: removed). On the worker
    // the call is one a quit does not wait for past its bound (see shutdown): a locked keyring's
    // password prompt nobody answers would hold it for good. Elsewhere, the call as it is.
    std::optional<std::string> readRefreshToken();
    void writeRefreshToken(const std::string& value);
    // Takes an ID token obtained elsewhere (the sign-in's own exchange) into the cache.
    void adoptToken(const std::string& idToken, double lifetime);

    // Percent-escapes every character of a voice key that is not a letter, mark or digit.
    static std::string encodeVoiceKey(const std::string& key);
    // User ids the token service hands out: 1 to 128 letters, digits, '-' and '_'.
    static bool isValidUserID(const std::string& uid);
    // "…T13:05:09.250Z" in UTC, and its reader (fractions optional, any number of digits).
    static std::string timestampText(Date date);
    static std::optional<Date> parseTimestamp(const std::string& text);

    // A meeting changed on two machines from one copy (`base`): `newer` (the later change) with
    // what only `older` changed laid over it. A field both changed keeps the newer one; a speaker
    // the user named on one side keeps that name over the other side's guess, and where the other
    // side was processed again (its voices numbered anew) the name goes to the cluster its voice
    // is in there.
    static Meeting mergeChanges(const Meeting& base, const Meeting& older, const Meeting& newer);

    // How the pull reads a query's answer, here fed in pieces of `piece` bytes: whether it is an
    // array of objects, and the elements' texts; those longer than `maxElement` bytes without their
    // long texts (`reduced`), which must then fit.
    struct AnswerCheck {
        bool wellFormed = false;
        std::vector<std::string> elements;
        std::vector<bool> reduced;
    };
    static AnswerCheck checkAnswer(const std::string& text, std::size_t piece, std::size_t maxElement);

private:
    struct Impl;
    // Shared with the worker: one left to a keyring call that does not return outlives the sync.
    std::shared_ptr<Impl> impl_;
};

}  // namespace sonavel
