#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

class QDBusConnection;

namespace platform {

// One button of a notification.
struct NotificationAction {
    std::string identifier;
    std::string title;
    bool destructive = false;  // kept for callers; the desktop service has no such marking
};

// A set of actions that notifications name by identifier.
struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;
};

struct NotificationRequest {
    std::string identifier;          // ours; the service's own ids are mapped to it
    std::string title;
    std::string body;
    std::string categoryIdentifier;  // empty: no actions
    bool sound = true;
};

// Local notifications over the desktop's notification service (org.freedesktop.Notifications on
// the session bus). Every call returns at once; the service answers later on the Qt event loop.
// Main thread only. Methods are virtual so that a test can stand in for the service.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    // The action key the service reports when the notification itself is clicked.
    static constexpr const char* defaultActionIdentifier = "default";
    static constexpr const char* soundName = "message-new-instant";

    // Over the session bus of the process.
    explicit NotificationCenter(QObject* parent = nullptr);
    // Over a given bus (tests start their own).
    NotificationCenter(const QDBusConnection& bus, QObject* parent);
    ~NotificationCenter() override;

    // Replaces the registered categories.
    virtual void setNotificationCategories(std::vector<NotificationCategory> categories);
    const std::vector<NotificationCategory>& notificationCategories() const { return categories_; }

    // Whether the service answers; the answer comes on the main thread (never, when the
    // callback is empty). Nothing is shown to the user.
    virtual void requestAuthorization(std::function<void(bool granted)> answer);
    // Shows the notification; one with the identifier of a notification still on screen replaces it.
    virtual void add(const NotificationRequest& request);
    // Withdraws the notifications that carry these identifiers; unknown ones are ignored.
    virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers);

    // Blocks, at most `limitMs`, until the service has had every notice and withdrawal asked of
    // it so far: the bus carries them later, from a thread of its own. For a process about to end
    // without its event loop. Needs no event loop.
    virtual void waitUntilSent(int limitMs);

    // The identifiers whose notifications the service holds (shown, or pending its answer).
    std::vector<std::string> deliveredIdentifiers() const;

    // A plain text as body markup: "&", "<" and ">" written as entities. Bodies are sent so to a
    // service that reads markup in them (and while its answer is awaited), and as they are otherwise.
    static std::string escapeMarkup(const std::string& text);

signals:
    // The user chose an action (or clicked the notification: defaultActionIdentifier).
    void actionInvoked(const QString& notificationIdentifier, const QString& actionIdentifier);
    // A notification service took the name on the bus after none, or after another one (a
    // restart): whatever the earlier one showed went with it.
    void serviceStarted();

private slots:
    void onActionInvoked(uint id, const QString& key);
    void onNotificationClosed(uint id, uint reason);

private:
    struct Delivered {
        std::optional<std::uint32_t> serverID;  // none until the service answered
        bool withdrawn = false;                 // removal asked before the answer came
        std::uint64_t sent = 0;                 // which of the identifier's notices this is
    };
    std::uint64_t sent_ = 0;
    void connectSignals();
    // The service on the bus ended or another one took its place: `owner` is the unique name of
    // the one that owns it now, empty when none does.
    void serviceChanged(const QString& owner);
    void askCapabilities();
    void closeOnServer(std::uint32_t id);
    std::optional<std::string> identifierFor(std::uint32_t serverID) const;

    std::unique_ptr<QDBusConnection> bus_;
    std::vector<NotificationCategory> categories_;
    std::map<std::string, Delivered> delivered_;
    // The unique name of the service's owner as the bus last told it (empty: none); not known
    // until the bus tells of a change.
    std::optional<QString> owner_;
    bool capabilitiesAsked_ = false;
    std::optional<bool> bodyMarkup_;  // whether the service reads markup in bodies; none until it says
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
