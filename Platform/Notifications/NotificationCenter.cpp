#include "Platform/Notifications/NotificationCenter.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QVariantMap>

namespace platform {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";

QDBusMessage call(const char* method) { return QDBusMessage::createMethodCall(service, path, interface, method); }

}  // namespace

NotificationCenter::NotificationCenter(QObject* parent)
    : NotificationCenter(QDBusConnection::sessionBus(), parent) {}

NotificationCenter::NotificationCenter(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(std::make_unique<QDBusConnection>(bus)) {
    connectSignals();
}

NotificationCenter::~NotificationCenter() { *alive_ = false; }

void NotificationCenter::connectSignals() {
    if (!bus_->isConnected()) return;
    bus_->connect(service, path, interface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
    bus_->connect(service, path, interface, "NotificationClosed", this, SLOT(onNotificationClosed(uint, uint)));
    // A service that ends (a crash, the user restarting it) takes its notifications with it, and
    // the next one numbers its own from the start: an id kept from the old one would close,
    // replace or answer for one of the new one's.
    auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(service), *bus_,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { serviceChanged(newOwner); });
}

void NotificationCenter::serviceChanged(const QString& owner) {
    owner_ = owner;
    const bool started = !owner.isEmpty();
    // Those still waiting for their id keep waiting: the answer tells whether a service took
    // them, and which one.
    std::erase_if(delivered_, [](const auto& entry) { return entry.second.serverID.has_value(); });
    capabilitiesAsked_ = false;
    bodyMarkup_.reset();
    if (started) emit serviceStarted();
}

// Asked once, when the service is first needed: asking at construction would start a service
// that nothing may ever use (a snapshot, a command).
void NotificationCenter::askCapabilities() {
    if (capabilitiesAsked_ || !bus_->isConnected()) return;
    capabilitiesAsked_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(call("GetCapabilities"), 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QStringList> reply = *w;
        w->deleteLater();
        if (!reply.isError()) bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    });
}

namespace {

// A D-Bus string ends at its first NUL: a text holding one (an invite's title, a pulled meeting's)
// would reach the service cut there, the rest of the notice lost. Ill-formed UTF-8 already reads as
// U+FFFD here.
QString busText(const std::string& text) {
    QString out = QString::fromStdString(text);
    out.replace(QChar(u'\0'), QChar(u' '));
    return out;
}

// The summary is one line, as the protocol has it: a title from an invite may hold line breaks,
// each run of which becomes a space there.
QString summaryText(const std::string& text) {
    const QString in = busText(text);
    QString out;
    out.reserve(in.size());
    bool broken = false;
    for (const QChar c : in) {
        switch (c.unicode()) {
            case u'\n': case u'\r': case u'\v': case u'\f': case 0x0085: case 0x2028: case 0x2029:
                if (!broken) out += u' ';
                broken = true;
                break;
            default:
                out += c;
                broken = false;
        }
    }
    return out;
}

}  // namespace

std::string NotificationCenter::escapeMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

void NotificationCenter::setNotificationCategories(std::vector<NotificationCategory> categories) {
    categories_ = std::move(categories);
}

void NotificationCenter::requestAuthorization(std::function<void(bool)> answer) {
    if (!bus_->isConnected()) {
        if (answer) answer(false);
        return;
    }
    askCapabilities();
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(call("GetServerInformation"), 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [answer](QDBusPendingCallWatcher* w) {
        const bool granted = !w->isError();
        w->deleteLater();
        if (answer) answer(granted);
    });
}

void NotificationCenter::add(const NotificationRequest& request) {
    if (!bus_->isConnected()) return;
    askCapabilities();
    QStringList actions;
    // A click on the body comes back as the "default" action; it runs nothing.
    actions << QString::fromLatin1(defaultActionIdentifier) << QString();
    for (const auto& category : categories_) {
        if (request.categoryIdentifier.empty() || category.identifier != request.categoryIdentifier) continue;
        for (const auto& action : category.actions)
            actions << QString::fromStdString(action.identifier) << QString::fromStdString(action.title);
    }
    QVariantMap hints;
    // A service that sounds every notice by itself is asked not to for one that has none.
    if (request.sound) hints.insert("sound-name", QString::fromLatin1(soundName));
    else hints.insert("suppress-sound", true);
    hints.insert("urgency", QVariant::fromValue<uchar>(1));
    if (!request.categoryIdentifier.empty()) hints.insert("category", QString::fromStdString(request.categoryIdentifier));

    std::uint32_t replaces = 0;
    if (auto it = delivered_.find(request.identifier); it != delivered_.end() && it->second.serverID)
        replaces = *it->second.serverID;
    const std::uint64_t sent = ++sent_;
    delivered_[request.identifier] = Delivered{.serverID = std::nullopt, .withdrawn = false, .sent = sent};

    QDBusMessage message = call("Notify");
    message << QStringLiteral("Sonavel") << uint(replaces) << QStringLiteral("sonavel")
            << summaryText(request.title)
            // Error texts of servers and calendar titles are plain text, never markup.
            << busText(bodyMarkup_.value_or(true) ? escapeMarkup(request.body) : request.body) << actions
            << hints
            << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(message, 5000), this);
    const std::string identifier = request.identifier;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, identifier, sent](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<uint> reply = *w;
        w->deleteLater();
        auto it = delivered_.find(identifier);
        const bool current = it != delivered_.end() && it->second.sent == sent;
        if (reply.isError()) {
            if (current) delivered_.erase(it);
            return;
        }
        const std::uint32_t id = reply.value();
        // The answer can reach us after the bus told that its service ended or was replaced: its
        // notice went with that service, and its id is none of the current one's, whose own
        // notice that id may be. Before any change was told, the one answering is the service.
        if (owner_ && w->reply().service() != *owner_) {
            if (current) delivered_.erase(it);
            return;
        }
        // Replaced before the service told its id, the replacement could not name it: this notice
        // would stay beside its replacement, so it goes.
        if (!current) {
            if (it != delivered_.end() && it->second.serverID != id) closeOnServer(id);
            return;
        }
        if (it->second.withdrawn) {
            delivered_.erase(it);
            closeOnServer(id);
            return;
        }
        it->second.serverID = id;
    });
}

void NotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) {
        auto it = delivered_.find(identifier);
        if (it == delivered_.end()) continue;
        if (it->second.serverID) {
            const std::uint32_t id = *it->second.serverID;
            delivered_.erase(it);
            closeOnServer(id);
        } else {
            it->second.withdrawn = true;  // closed once the service tells its id
        }
    }
}

void NotificationCenter::waitUntilSent(int limitMs) {
    // The bus keeps one connection's messages in order, and so does the service: its answer to
    // this comes after it has taken what went before.
    (void)bus_->call(call("GetServerInformation"), QDBus::Block, limitMs);
}

std::vector<std::string> NotificationCenter::deliveredIdentifiers() const {
    std::vector<std::string> out;
    for (const auto& [identifier, state] : delivered_)
        if (!state.withdrawn) out.push_back(identifier);
    return out;
}

void NotificationCenter::closeOnServer(std::uint32_t id) {
    QDBusMessage message = call("CloseNotification");
    message << uint(id);
    bus_->asyncCall(message, 5000);
}

std::optional<std::string> NotificationCenter::identifierFor(std::uint32_t serverID) const {
    for (const auto& [identifier, state] : delivered_)
        if (state.serverID && *state.serverID == serverID) return identifier;
    return std::nullopt;
}

void NotificationCenter::onActionInvoked(uint id, const QString& key) {
    // Other applications' notifications share the signal: only ours are reported.
    const auto identifier = identifierFor(id);
    if (!identifier) return;
    emit actionInvoked(QString::fromStdString(*identifier), key);
}

void NotificationCenter::onNotificationClosed(uint id, uint) {
    if (const auto identifier = identifierFor(id)) delivered_.erase(*identifier);
}

}  // namespace platform
