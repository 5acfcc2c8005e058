#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "Sonavel/Cloud/FirebaseConfig.h"
#include "Sonavel/Support/Date.h"

namespace platform {
class UserDefaults;
}

namespace sonavel {

class Settings;
class Store;
class Sync;

// What the cloud account reaches outside itself. `standard()` gives the desktop's own: the user
// defaults, settings and store of the process, the secret store, the failure alerts, xdg-open.
struct CloudServices {
    platform::UserDefaults* defaults = nullptr;
    Settings* settings = nullptr;
    Store* store = nullptr;
    std::filesystem::path meetingsFolder;  // where the store keeps meeting folders
    std::optional<FirebaseConfig> config;
    CloudEndpoints endpoints;
    // The refresh token's secret item: read (trimmed, none when missing) and write (empty removes).
    std::function<std::optional<std::string>()> readRefreshToken;
    std::function<void(const std::string&)> writeRefreshToken;
    // Whether the item holds a refresh token, asked without unlocking the keyring (a locked one
    // still holds it); none: whether readRefreshToken finds one.
    std::function<bool()> holdsRefreshToken;
    // The lock file that the renewals of the session's token take in turn, across the processes of
    // this user (the app, the command line); none: in turn within this account only.
    std::filesystem::path tokenLockFile;
    std::function<void(const std::string& title, const std::string& body)> alert;
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<void(const std::string& url)> openURL;
    // Makes the desktop hand sonavel:// links to this process's program (run off the main thread
    // as a sign-in starts, before the browser could answer); none: nothing to register.
    std::function<void()> registerLinkHandler;
    std::function<void()> activate;  // bring the application to the front
    std::function<Date()> clock;     // wall clock of token lifetimes, the alert throttle and the pull cursor
    double debounceSeconds = 4;
    // Seconds one cloud request may take in all, however slowly its reply comes.
    double requestTimeLimit = 120;
    // Documents asked for in one query of the pull.
    int pullPageSize = 100;
    // Pages one pull reads of a collection at most; the next pull goes on from where it stopped.
    int pullPagesPerCollection = 2000;
    std::string systemFullName;

    static CloudServices standard();
};

// The user's cloud account: who is signed in and what the sync is doing, for the views to
// observe. Sign-in goes through the login page in the browser, which calls back with
// sonavel://auth. Every operation may be called from any thread; changes are announced on the
// object's own thread.
class Cloud : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString email READ emailText NOTIFY emailChanged)
    Q_PROPERTY(QString name READ nameText NOTIFY nameChanged)
    Q_PROPERTY(QString status READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)

public:
    // The process's account, over CloudServices::standard(); it reports the store's changes to
    // its sync from then on. Made on first use.
    static Cloud& shared();
    // The signed-in user id of the process's account.
    static std::optional<std::string> uid();

    static constexpr const char* loginFailedTitle = "Login não concluído";
    static constexpr const char* loginFailedBody =
        "O retorno do navegador não bateu com o pedido de login. Tente entrar de novo pelo app.";
    // The account's token could not be kept in the desktop's keyring (none running, or locked).
    static constexpr const char* keyringFailedBody =
        "Não consegui guardar o acesso à sua conta no chaveiro. Instale e desbloqueie o gnome-keyring (ou outro "
        "Secret Service) e entre de novo pelo app.";

    explicit Cloud(CloudServices services, QObject* parent = nullptr);
    ~Cloud() override;

    std::optional<std::string> userID() const;
    std::optional<std::string> email() const;
    std::optional<std::string> name() const;
    std::string status() const;
    bool syncing() const;
    QString emailText() const;
    QString nameText() const;
    QString statusText() const;

    // A user id and a stored refresh token, both. Asked by the views and the call check on the
    // main thread: the keyring is asked on a thread of its own, and an answer slower than a moment
    // (a keyring that hangs holds each question for half a minute) leaves the last known one,
    // while it is still being waited for; once it comes and differs, emailChanged redraws the
    // views.
    bool isSignedIn() const;
    // Without the cloud project's settings nobody can sign in: what the sign-in screens say then.
    std::optional<std::string> setupNotice() const;

    // Opens the login page with a new request state; only the latest one can complete.
    void signIn();
    // The callback URL. A sonavel://auth callback of the pending request is checked with the
    // token service (the user id must be the refresh token's own) and then completes on the sync
    // worker: tokens and account stored, owner filled in, a notice, a full sync.
    void handle(const std::string& url);
    // What waits to go up for the account stays, and goes up if that account signs in again;
    // another account's sign-in drops it.
    void signOut();
    // The token service no longer takes the refresh token (revoked, expired): signed out as by
    // the user.
    void sessionExpired();
    // Another process of this user signed in to another account: this one leaves its session, but
    // the keyring, the settings and the store's queue are that sign-in's now and stay as they are.
    void signedInElsewhere();

    // The sync's progress line, from the sync worker.
    void setSyncState(bool syncing, const std::string& status);
    // A pull applied documents; observers reload their meeting list.
    void announceMeetingsPulled();

    Sync& sync();
    std::shared_ptr<Sync> syncHandle();
    const CloudServices& services() const { return services_; }

    // The pending request state, for tests and the login page's query.
    std::optional<std::string> pendingState() const;
    // The login page address signIn() opens for a state.
    std::string loginURL(const std::string& state) const;

signals:
    void emailChanged();
    void nameChanged();
    void statusChanged();
    void syncingChanged();
    void meetingsPulled();
    // signIn() opened the login page; later, the callback was accepted and the account stored.
    void signInStarted();
    void signInCompleted();

private:
    // `keepWaiting`: what waits to go up for the account stays in the store.
    // `keepWaiting`: what waits to go up for the account stays in the store. `shared`: the keyring,
    // the settings and the store's queue are this session's to clear.
    void endSession(bool keepWaiting, bool shared = true);
    void announce(void (Cloud::*signal)());
    void complete(const std::string& state, const std::string& refresh, const std::string& uid,
                  const std::optional<std::string>& email, const std::optional<std::string>& name);
    void fillOwner(const std::optional<std::string>& email, const std::optional<std::string>& name);

    // Whether the keyring holds the token: the last answer and the question on its way.
    struct HeldToken;
    bool holdsToken() const;

    CloudServices services_;
    std::shared_ptr<HeldToken> held_;
    mutable std::mutex mutex_;
    std::optional<std::string> uid_;
    std::optional<std::string> email_;
    std::optional<std::string> name_;
    std::string status_;
    bool syncing_ = false;
    std::optional<std::string> pendingState_;
    std::shared_ptr<Sync> sync_;
};

}  // namespace sonavel
