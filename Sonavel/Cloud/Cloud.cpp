#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Cloud/SchemeHandler.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QThread>

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Foundation/UTF8.h"
#include "Platform/Net/URL.h"
#include "Platform/Process/Subprocess.h"
#include "Sonavel/Cloud/Sync.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/Keychain.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Support/UUID.h"

namespace sonavel {

namespace {

constexpr const char* uidKey = "cloud.uid";
constexpr const char* emailKey = "cloud.email";
constexpr const char* nameKey = "cloud.name";

std::optional<std::string> nonEmpty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Opens the address with the desktop's handler, which goes on by itself (and may start a browser);
// the address is an argument, never shell text.
void openWithDesktop(const std::string& url) {
    std::string error;
    if (!platform::Subprocess::startDetached("xdg-open", {url}, &error))
        appLog().error("the login page did not open: " + error);
}

// The query items of a sonavel://auth URL as received (names and values percent-decoded, '+'
// kept), or none when the URL is another one or has no query.
using QueryItems = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Decoded bytes need not be UTF-8, and the account's e-mail and name go to the settings file, which
// holds text only: what is not text reads as U+FFFD.
std::string decodedText(const std::string& piece) {
    return platform::utf8::repaired(platform::URL::percentDecode(piece), platform::utf8::Replacement::maximalSubpart);
}

std::optional<QueryItems> callbackItems(const std::string& url) {
    auto sep = url.find("://");
    if (sep == std::string::npos || url.compare(0, sep, "sonavel") != 0) return std::nullopt;
    std::size_t hostStart = sep + 3;
    std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    std::string host = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (host != "auth") return std::nullopt;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;  // not a URL as received
    auto q = url.find('?', hostStart);
    if (q == std::string::npos) return std::nullopt;
    auto end = url.find('#', q);
    std::string query = url.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
    if (query.empty()) return std::nullopt;
    QueryItems items;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto eq = piece.find('=');
        if (eq == std::string::npos)
            items.emplace_back(decodedText(piece), std::nullopt);
        else
            items.emplace_back(decodedText(piece.substr(0, eq)), decodedText(piece.substr(eq + 1)));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return items;
}

}  // namespace

CloudServices CloudServices::standard() {
    CloudServices s;
    s.defaults = &platform::UserDefaults::standard();
    s.settings = &Settings::shared();
    s.store = &Store::shared();
    s.meetingsFolder = Paths::support() / "meetings";
    s.config = FirebaseConfig::shared();
    s.endpoints = CloudEndpoints::fromDefaults(*s.defaults);
    s.readRefreshToken = [] { return Keychain::read(Keychain::refreshTokenItem); };
    s.writeRefreshToken = [](const std::string& value) { Keychain::write(Keychain::refreshTokenItem, value); };
    s.holdsRefreshToken = [] { return Keychain::holds(Keychain::refreshTokenItem); };
    s.tokenLockFile = Paths::support() / "cloud-token.lock";
    s.alert = [](const std::string& t, const std::string& b) { Alerts::failure(t, b); };
    s.notify = [](const std::string& t, const std::string& b) { Alerts::notify(t, b); };
    s.openURL = openWithDesktop;
    s.registerLinkHandler = [] { SchemeHandler::installForThisProcess(); };
    s.activate = [] {};
    s.clock = [] { return now(); };
    s.systemFullName = Settings::systemFullName();
    return s;
}

Cloud& Cloud::shared() {
    // Made after the store, settings and defaults it uses, so it goes before them at exit.
    static Cloud cloud(CloudServices::standard());
    static const bool connected = [] {
        cloud.services_.store->setSync(cloud.syncHandle());
        return true;
    }();
    (void)connected;
    return cloud;
}

std::optional<std::string> Cloud::uid() { return shared().userID(); }

struct Cloud::HeldToken {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> last;  // the last answer
    bool asking = false;
    bool waited = false;     // the question's caller still waits for its answer
    Cloud* owner = nullptr;  // none once the account is gone
};

Cloud::Cloud(CloudServices services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    if (!services_.clock) services_.clock = [] { return now(); };
    if (!services_.alert) services_.alert = [](const std::string&, const std::string&) {};
    if (!services_.notify) services_.notify = [](const std::string&, const std::string&) {};
    if (!services_.openURL) services_.openURL = [](const std::string&) {};
    if (!services_.activate) services_.activate = [] {};
    if (!services_.readRefreshToken) services_.readRefreshToken = [] { return std::optional<std::string>{}; };
    if (!services_.writeRefreshToken) services_.writeRefreshToken = [](const std::string&) {};
    if (!services_.holdsRefreshToken)
        services_.holdsRefreshToken = [read = services_.readRefreshToken] { return read().has_value(); };
    if (services_.defaults) {
        auto& d = *services_.defaults;
        uid_ = nonEmpty(d.string(uidKey));
        // A stored id that could not have come from the token service is not a sign-in.
        if (uid_ && !Sync::isValidUserID(*uid_)) uid_.reset();
        email_ = d.string(emailKey);
        name_ = d.string(nameKey);
    }
    sync_ = std::make_shared<Sync>(*this, services_);
    held_ = std::make_shared<HeldToken>();
    held_->owner = this;
}

Cloud::~Cloud() {
    {
        std::lock_guard lock(held_->mutex);
        held_->owner = nullptr;
    }
    sync_->shutdown();
}

std::optional<std::string> Cloud::userID() const {
    std::lock_guard lock(mutex_);
    return uid_;
}
std::optional<std::string> Cloud::email() const {
    std::lock_guard lock(mutex_);
    return email_;
}
std::optional<std::string> Cloud::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}
std::string Cloud::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}
bool Cloud::syncing() const {
    std::lock_guard lock(mutex_);
    return syncing_;
}
QString Cloud::emailText() const {
    auto v = email();
    return v ? QString::fromStdString(*v) : QString();
}
QString Cloud::nameText() const {
    auto v = name();
    return v ? QString::fromStdString(*v) : QString();
}
QString Cloud::statusText() const { return QString::fromStdString(status()); }

std::optional<std::string> Cloud::setupNotice() const {
    if (services_.config) return std::nullopt;
    return FirebaseConfig::missingNotice();
}

// Asked by the views and the call check on the main thread: a keyring locked at login (an
// auto-login desktop) keeps the token, and the user stays signed in; reading it here would put
// the keyring's password prompt up at every refresh and hold the window until it is answered.
bool Cloud::isSignedIn() const { return userID().has_value() && holdsToken(); }


bool Cloud::holdsToken() const {
    // Long enough for a keyring that answers, even on a loaded machine; a draw that waits this
    // once in a hung keyring's half-minute stays usable.
    constexpr auto moment = std::chrono::milliseconds(1500);
    std::unique_lock lock(held_->mutex);
    // A keyring that hangs is not asked again, nor waited for again, until it answers. With no
    // answer yet it counts as holding the token, as one that fails to answer does: that it cannot
    // be read now is no sign that it is gone.
    if (held_->asking) return held_->last.value_or(true);
    held_->asking = true;
    held_->waited = true;
    std::thread([held = held_, holds = services_.holdsRefreshToken] {
        bool answer = true;
        try {
            answer = holds();
        } catch (...) {
        }
        std::lock_guard lock(held->mutex);
        const bool changed = held->last != answer;
        held->last = answer;
        held->asking = false;
        held->answered.notify_all();
        // Late, and other than what the views drew meanwhile: they draw again.
        if (changed && !held->waited && held->owner)
            QMetaObject::invokeMethod(held->owner, [owner = held->owner] { emit owner->emailChanged(); },
                                      Qt::QueuedConnection);
    }).detach();
    held_->answered.wait_for(lock, moment, [&] { return !held_->asking; });
    held_->waited = false;
    return held_->last.value_or(true);
}

std::optional<std::string> Cloud::pendingState() const {
    std::lock_guard lock(mutex_);
    return pendingState_;
}

std::string Cloud::loginURL(const std::string& state) const {
    std::string base = services_.endpoints.loginPage;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.find("://") == std::string::npos) base = "https://" + base;
    return base + "/login.html?state=" + platform::URL::percentEncodeSegment(state, false);
}

void Cloud::signIn() {
    std::string state = UUID().uuidString();
    {
        std::lock_guard lock(mutex_);
        pendingState_ = state;
    }
    announce(&Cloud::signInStarted);
    // The callback comes back through the desktop's handler of sonavel:// links, which may no
    // longer name this program: the app's start could not register it (a full disk), or another
    // copy registered itself since, or this one's folder moved.
    if (services_.registerLinkHandler) std::thread(services_.registerLinkHandler).detach();
    services_.openURL(loginURL(state));
}

void Cloud::handle(const std::string& url) {
    auto items = callbackItems(url);
    if (!items) return;
    auto value = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& [n, v] : *items)
            if (n == name) return nonEmpty(v);
        return std::nullopt;
    };
    auto state = value("state"), refresh = value("refresh"), uid = value("uid");
    auto email = value("email"), name = value("name");
    bool accepted;
    {
        std::lock_guard lock(mutex_);
        accepted = state && pendingState_ && *state == *pendingState_ && refresh && uid;
    }
    if (!accepted || !Sync::isValidUserID(*uid)) {
        services_.alert(loginFailedTitle, loginFailedBody);
        return;
    }
    // The callback's user id counts only when the token service says the refresh token is that
    // user's: anything can open a sonavel:// URL.
    sync_->post([this, state = *state, refresh = *refresh, uid = *uid, email, name] {
        auto answer = sync_->exchange(refresh);
        if (answer.status != 200 || !answer.idToken || answer.userID != uid) {
            appLog().error("sign-in refused: the token service did not confirm the account (status " +
                           std::to_string(answer.status) + ")");
            services_.alert(loginFailedTitle, loginFailedBody);
            return;
        }
        complete(state, answer.refreshToken.value_or(refresh), uid, email, name);
        {
            std::lock_guard lock(mutex_);
            if (uid_ != uid) return;
        }
        sync_->adoptToken(*answer.idToken, answer.lifetime);
        sync_->full();
    });
}

void Cloud::complete(const std::string& state, const std::string& refresh, const std::string& uid,
                     const std::optional<std::string>& email, const std::optional<std::string>& name) {
    {
        std::lock_guard lock(mutex_);
        // A newer sign-in started while this one was being checked: only that one may complete.
        if (pendingState_ != state) {
            services_.alert(loginFailedTitle, loginFailedBody);
            return;
        }
        pendingState_.reset();
    }
    // In the renewals' turn: another process of this user renewing the old token meanwhile would
    // otherwise write its answer over this one. The account is stored in the same turn, so that a
    // renewal after it, finding this token, knows whose it is.
    bool kept = false;
    sync_->inTokenTurn([&] {
        sync_->writeRefreshToken(refresh);
        kept = sync_->readRefreshToken() == trimWhitespaceAndNewlines(refresh);
        if (kept && services_.defaults) services_.defaults->set(uidKey, uid);
    });
    // Signed in means the token reads back from the keyring. Without one (none running, or one that
    // stays locked) the account is not kept half-way, nor the token anywhere else: the user is told
    // why instead of being told they are in.
    if (!kept) {
        appLog().error("sign-in not kept: the refresh token could not be stored in the keyring");
        services_.alert(loginFailedTitle, keyringFailedBody);
        return;
    }
    bool another;
    {
        std::lock_guard lock(mutex_);
        another = uid_ != uid;
        uid_ = uid;
    }
    // Another account than the one stored (its token was lost from the keyring, so it was never
    // signed out): the cursor, the first-upload mark and the queue were that account's, and would
    // keep the new one from reading its older meetings. It starts as after a sign-out.
    if (another) {
        if (auto* d = services_.defaults)
            for (const char* key : {"cloud.cursor", "cloud.pushedAll"}) d->remove(key);
        sync_->reset(uid);
    }
    if (services_.defaults) services_.defaults->set(uidKey, uid);
    {
        std::lock_guard lock(mutex_);
        email_ = email;
        name_ = name;
    }
    if (auto* d = services_.defaults) {
        email ? d->set(emailKey, *email) : d->remove(emailKey);
        name ? d->set(nameKey, *name) : d->remove(nameKey);
    }
    announce(&Cloud::emailChanged);
    announce(&Cloud::nameChanged);
    fillOwner(email, name);
    services_.activate();
    announce(&Cloud::signInCompleted);
    services_.notify("Você entrou no Sonavel",
                     "Sincronizando as reuniões com a sua conta " + email.value_or("") + ".");
}

void Cloud::fillOwner(const std::optional<std::string>& email, const std::optional<std::string>& name) {
    Settings* settings = services_.settings;
    if (!settings) return;
    std::string owner = settings->ownerName();
    bool ownerIsDefault = owner.empty() || owner == services_.systemFullName;
    if (name && !name->empty()) {
        if (ownerIsDefault || !settings->onboarded()) settings->setOwnerName(*name);
    } else if (ownerIsDefault && email) {
        std::string first;
        std::size_t start = 0;
        while (start <= email->size()) {
            auto at = email->find('@', start);
            std::string piece = email->substr(start, at == std::string::npos ? std::string::npos : at - start);
            if (!piece.empty()) {
                first = piece;
                break;
            }
            if (at == std::string::npos) break;
            start = at + 1;
        }
        settings->setOwnerName(first);
    }
    if (email && (!settings->onboarded() || settings->ownerEmail().empty())) settings->setOwnerEmail(*email);
}

// What waits to go up stays for the account, as when its session runs out: an edit or a deletion
// made while signed in goes up when that account signs in again, instead of being overwritten by
// the cloud's older copy, or the deleted meeting coming back with the first pull.
void Cloud::signOut() { endSession(true); }

void Cloud::sessionExpired() { endSession(true); }

void Cloud::signedInElsewhere() { endSession(true, false); }

void Cloud::endSession(bool keepWaiting, bool shared) {
    std::optional<std::string> was;
    {
        std::lock_guard lock(mutex_);
        was = uid_;
        uid_.reset();
    }
    if (auto* d = services_.defaults; d && shared)
        for (const char* key : {uidKey, emailKey, nameKey, "cloud.cursor", "cloud.pushedAll"}) d->remove(key);
    // The keyring last: a renewal in another process that wrote its token after checking the
    // account is still signed in finds the account gone once it has written, and clears it.
    if (shared) sync_->writeRefreshToken("");
    {
        std::lock_guard lock(mutex_);
        email_.reset();
        name_.reset();
        status_.clear();
    }
    announce(&Cloud::emailChanged);
    announce(&Cloud::nameChanged);
    announce(&Cloud::statusChanged);
    // A deletion or an edit made before the sign-out or the session's end was the user's all the
    // same: dropped here, the deleted meeting would come back from the cloud at the next sign-in.
    if (!shared)
        sync_->forgetSession();
    else if (keepWaiting && was)
        sync_->reset(was);
    else
        sync_->reset();
}

void Cloud::setSyncState(bool syncing, const std::string& status) {
    {
        std::lock_guard lock(mutex_);
        syncing_ = syncing;
        status_ = status;
    }
    announce(&Cloud::syncingChanged);
    announce(&Cloud::statusChanged);
}

void Cloud::announceMeetingsPulled() { announce(&Cloud::meetingsPulled); }

void Cloud::announce(void (Cloud::*signal)()) {
    if (QThread::currentThread() == thread()) {
        (this->*signal)();
        return;
    }
    // Observers live on the object's thread; a queued call to a deleted object is dropped.
    QMetaObject::invokeMethod(this, [this, signal] { (this->*signal)(); }, Qt::QueuedConnection);
}

Sync& Cloud::sync() { return *sync_; }
std::shared_ptr<Sync> Cloud::syncHandle() { return sync_; }

}  // namespace sonavel
