#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Store/SyncMarks.h"
#include "Sonavel/Support/Date.h"

namespace sonavel {

// One item waiting to go up to the cloud account it was marked for. Kept in the store, so that
// what a process did not upload (killed, cut off, logged out) goes up at the next start.
struct PendingUpload {
    enum class Kind { meeting, deletion, voice };
    Kind kind = Kind::meeting;
    std::string id;  // the meeting id, or the voice key
    std::string uid;  // the account it waits for
    // Changes with every new mark of the item: an upload forgets only the version it sent.
    std::int64_t version = 0;
};

// Meetings (JSON plus a few indexed columns), their full-text index, voice profiles and alert
// marks, in one SQLite database. One connection; every operation runs its statements under one
// lock, so callers on any thread are served one at a time. Several processes (the application
// and the command line) may use the same file: writers wait for each other up to a time limit.
//
// Writes report whether they were stored (the reason goes to the app log); reads of rows whose
// JSON does not decode skip them. Decoded meetings are kept for the next reads and used again only
// while their rows are unchanged, also by another process: every read sees the file as it is.
class Store {
public:
    // The application's store: "sonavel.sqlite" in Paths::support(), meeting folders under
    // Paths::support()/"meetings". Made on first use.
    static Store& shared();

    // Decoded meetings are kept in memory for the next reads; cacheBytes bounds the JSON they came
    // from (about the memory they take).
    static constexpr std::size_t kDefaultCacheBytes = std::size_t{192} << 20;

    // How long an operation waits for another process that holds the file before it fails.
    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{10000};

    Store(const std::filesystem::path& databaseFile, const std::filesystem::path& meetingsFolder,
          std::size_t cacheBytes = kDefaultCacheBytes, std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Inserts or replaces the meeting and its index row in one transaction. With touch, the
    // stored copy's updatedAt becomes now and, unless the meeting is still recording, the sync is
    // asked to upload it. The owner is not used. False when nothing was stored (an id that is not
    // a plain folder name, or a database failure).
    [[nodiscard]] bool save(const Meeting& meeting, const std::string& owner = {}, bool touch = true);
    // As save, but only over the copy the caller read and decided from (`read`; nothing: no
    // meeting of that id, or none that reads). When the stored meeting changed since, here or in
    // another process, nothing is stored and the answer is `moved`: the caller reads it again.
    enum class SaveOver { stored, moved, failed };
    [[nodiscard]] SaveOver saveOver(const Meeting& meeting, const std::optional<Meeting>& read, bool touch);
    // As save, unless the meeting is not stored because this store deleted it: then nothing is
    // stored and the answer is `moved`. Work begun from a copy read just before the user deleted
    // the meeting does not bring it back.
    [[nodiscard]] SaveOver saveUnlessDeleted(const Meeting& meeting, bool touch);
    // Changes the meeting as it is stored now and stores it, in one write: whatever was saved since
    // the caller read it (here or by another process) is kept. `change` returns false to leave it
    // as it is. With touch, as save. False when nothing was stored: no such meeting, one that does
    // not read, the change declined, or a database failure.
    bool update(const std::string& id, const std::function<bool(Meeting&)>& change, bool touch = true);
    std::optional<Meeting> meeting(const std::string& id);
    // Whether a row of meeting `id` is stored, whether or not it reads; nothing when the store
    // could not tell (not open, a read that failed: another program holding the file, say).
    std::optional<bool> holdsMeeting(const std::string& id);
    // A count that moves on each time this store finds the file written by another connection
    // since it last looked (another process: the command line, a second start of the app).
    // One question to SQLite; nothing, without waiting, while another operation of this store
    // runs (a write waiting for a file another program holds).
    std::optional<std::uint64_t> outsideWrites();
    // Empty query (after trimming): newest first. Otherwise every space-separated word, quotes
    // removed, is a required prefix term over title, notes, transcript and summary, with case and
    // accents folded, best bm25 match first. What the user types is never read as search syntax.
    std::vector<Meeting> list(const std::string& query, int limit);
    // The stored meetings still marked recording or processing, however old, newest first: what a
    // start looks through for work a quit or a crash cut short.
    std::vector<Meeting> interrupted();
    // The ids of the stored meetings that are not recording, newest first, up to `limit`: what a
    // first upload queues, without reading every meeting.
    std::vector<std::string> idsNotRecording(int limit);
    // With sync, first asks the sync to upload the removal. Then removes the meeting's rows in one
    // transaction and, once they are gone, its folder (only a plain id's folder inside the
    // meetings folder; a failure to remove it is ignored). False when the rows could not be
    // removed: the folder is then left as it was. With keepFolder the folder stays in any case
    // (its tracks still being closed); the caller removes it.
    bool deleteMeeting(const std::string& id, bool sync, bool keepFolder = false);
    // Removes the meeting's folder (only a plain id's folder inside the meetings folder; a failure
    // is ignored), whatever its rows.
    void removeFolder(const std::string& id);
    // Meetings that started at most 6 hours before start and overlap [start, end] (a meeting
    // without an end counts as running until now).
    std::vector<Meeting> overlapping(Date start, Date end);
    // Finished meetings whose tracks are kept and that ended (or, without an end, started) before
    // the cutoff: what audio retention deletes. Newest start first, at most `limit`.
    // A meeting noted by noteUnsetClock counts as ended no earlier than the first clockSet after it.
    std::vector<Meeting> expiredAudio(Date cutoff, int limit);
    // The meeting's times were read off a clock no time server had set, which may be years behind
    // (a first start before the network is up): its age is not to be told from them alone.
    void noteUnsetClock(const std::string& id);
    // A clock a time server set reads `at`: the meetings noted under an unset one and not seen by a
    // set one before are aged from `at` on.
    void clockSet(Date at);

    // Why the database cannot be used (its file and SQLite's reason, another program that holds it,
    // that it opened for reading only, or that a read or write met damaged pages), or nothing when
    // it opens for writing. Tries to open it first, like any operation; a file that does not open
    // is never written.
    std::optional<std::string> openFailure();
    // Why the last write that failed did, in the user's words, when the disk, the file's
    // permissions, another program holding the file or damage in it is the cause; else nothing.
    std::optional<std::string> writeFailure();
    // After a write found the file held by another program past the whole wait, the next ones
    // only look until one gets in. The next write waits the whole wait again (a last try before
    // the app ends, with nothing left to try later).
    void waitAtNextWrite();

    // Whether the meeting's folder in this store's meetings folder holds a track ("eu.caf" or
    // "outros.caf"). Nothing is made.
    bool hasTracks(const std::string& id) const;

    std::vector<VoiceProfile> voices();
    // The profile stored under `key`; none when there is none or it does not read.
    std::optional<VoiceProfile> voice(const std::string& key);
    // False when not stored (an embedding holding a non-finite number, a database failure).
    [[nodiscard]] bool saveVoice(const VoiceProfile& profile, bool sync);
    // As saveVoice, but only over the profile the caller read and decided from (`read`; nothing:
    // none stored under the key, or none that reads). When the stored one changed since, here or
    // in another process, nothing is stored and the answer is `moved`: the caller reads it again.
    [[nodiscard]] SaveOver saveVoiceOver(const VoiceProfile& profile, const std::optional<VoiceProfile>& read, bool sync);

    bool alreadyAlerted(const std::string& key);
    // Marks the key with the current time; a key marked twice keeps the first time.
    bool markAlerted(const std::string& key);

    // The items waiting for the cloud account `uid`, in ascending order of their ids; items set
    // aside are left out. Items of another account wait for that account's next sign-in.
    std::vector<PendingUpload> pendingUploads(const std::string& uid, PendingUpload::Kind kind);
    std::size_t pendingUploadCount(const std::string& uid);
    bool hasPendingUpload(PendingUpload::Kind kind, const std::string& id, const std::string& uid);
    // The meetings changed here from a copy the cloud had (see syncBase) and waiting for `uid`
    // (set-aside ones left out) whose change time is later than `after`, in ascending order of
    // their ids.
    std::vector<std::string> pendingEditsChangedAfter(const std::string& uid, Date after);
    // The item as it waits now (with the version of its latest mark), if it does.
    std::optional<PendingUpload> pendingUpload(PendingUpload::Kind kind, const std::string& id, const std::string& uid);
    // Marks the items for `uid`, each with a new version; a meeting's deletion replaces its
    // upload. False when not stored.
    bool queueUploads(PendingUpload::Kind kind, const std::vector<std::string>& ids, const std::string& uid);
    // Forgets an item uploaded (or not to be uploaded), unless it was marked again since `version`.
    void forgetUpload(const PendingUpload& item);
    // A meeting's copy sent up for `uid` from `base`, the copy the cloud had when it was made, or
    // its deletion (no base), at `at` (the upload's time). For a while after, another machine's copy
    // read in its place and changed before `at` was made without it (both machines came online at
    // once, each reading the cloud before the other's copy was up): `base` is what both changes
    // started from.
    struct SentFrom {
        std::string uid;
        std::optional<Meeting> base;
        Date at;
    };
    struct SentCopy {
        std::optional<Meeting> base, sent;  // none: the deletion was sent
        Date at;
    };
    // Forgets an item the cloud stored, as forgetUpload(); a meeting's change made since starts from
    // `sentJSON`, what the cloud has now. With `from`, the copy sent is kept as a SentCopy.
    void uploaded(const PendingUpload& item, const std::string& sentJSON,
                  const std::optional<SentFrom>& from = std::nullopt);
    // Kept for the account it went to, whoever signs in meanwhile, until forgotten or an hour on.
    std::optional<SentCopy> sentCopy(const std::string& id, const std::string& uid);
    void forgetSent(const std::string& id, const std::string& uid);
    void forgetSentBefore(Date at);
    // The copy the cloud last had of a meeting changed here since and waiting for `uid`, when the
    // store kept it: what the change started from.
    std::optional<Meeting> syncBase(const std::string& id, const std::string& uid);
    // What the cloud of `uid` has now of a meeting whose change waits here for it (one pulled and
    // merged).
    void setSyncBase(const Meeting& meeting, const std::string& uid);
    // Keeps an item the cloud refused for good out of pendingUploads until it is marked again or
    // requeueSetAside() runs (a full sync); unless it was marked again since.
    void setAsideUpload(const PendingUpload& item);
    void requeueSetAside(const std::string& uid);
    std::size_t setAsideCount(const std::string& uid);
    // Forgets how far the pulls went for any account but `uid` (for all without one), at a sign-in
    // or a sign-out. What waits to go up, and the copies sent, stay for the account they are of,
    // whoever signs in meanwhile: it goes up when that account signs in again.
    void forgetPullsOfOtherAccounts(const std::optional<std::string>& uid);
    // The pull cursor of `uid` as of what this file holds: set with every cursor the sync keeps, so
    // that a file older than the settings (a backup put back, a file made anew) tells how far back
    // its contents go. Nothing when no pull stored anything here.
    std::optional<std::string> pulledUpTo(const std::string& uid);
    bool setPulledUpTo(const std::string& uid, const std::string& cursor);

    // Where a pull for `uid` cut short had got to (the sync's own text), kept with what it brought.
    std::optional<std::string> pullResume(const std::string& uid);
    // None: the pull ended.
    void setPullResume(const std::string& uid, const std::optional<std::string>& state);
    void forgetPullResumes();

    // A pulled document of `uid` this version could not read, kept with its fields (the JSON
    // object of the document's "fields") and how many pulls read it at its stamp.
    struct UnreadDocument {
        std::string collection, id, stamp, fields;
        int reads = 0;
    };
    // Notes one more reading of the document at `stamp` (a new stamp counts from 1) and gives the
    // count; 0 when the store could not keep it.
    int noteUnread(const std::string& uid, const std::string& collection, const std::string& id,
                   const std::string& stamp, const std::string& fields);
    // The document read since (it reads now, or another copy of it was taken).
    void forgetUnread(const std::string& uid, const std::string& collection, const std::string& id);
    std::vector<UnreadDocument> unreadDocuments(const std::string& uid);

    // Runs of processing this process was asked for and has not ended, by meeting id: their rows
    // show "processing" as this machine's own mark, which a copy pulled from elsewhere keeps.
    void noteRunAskedFor(const std::string& id, bool asked);
    bool runAskedFor(const std::string& id) const;

    // The clock of a change's time when the sync knows no better one (the machine's own by default).
    void setClock(std::function<Date()> clock);
    // The time to stamp a change with: the sync's (the cloud's), else that clock's. Not to be asked
    // under a lock the sync may wait for.
    Date changeTime();

    // The cloud sync the store reports changes to; signed out until one is set.
    void setSync(std::shared_ptr<SyncMarks> sync);
    std::shared_ptr<SyncMarks> sync();
    // Blocks until the sync requests made so far have been delivered.
    void waitForSyncRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonavel
