/*
 * Carries notices and withdrawals from any thread to the notification center on the main thread.
 * The sinks that setup() installs wrap each call in a closure and queue it;
 * deliverQueuedNotices(), posted to the event loop or called directly, runs the whole queue in
 * order. The queue and its posted flag are shared under one mutex.
 */
#include <QCoreApplication>
#include <QPointer>
#include <deque>
#include <functional>
#include <mutex>

#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Support/UUID.h"

namespace sonavel {

namespace {

// Notices and withdrawals come from any thread and wait here for the main thread, in the order
// they came: a withdrawal never overtakes the notice it takes down.
struct QueuedNotice {
    // Becomes null when the center is destroyed, so an entry that outlives it is dropped at
    // delivery.
    QPointer<platform::NotificationCenter> target;
    std::function<void(platform::NotificationCenter&)> run;
};
std::mutex queuedMutex;
std::deque<QueuedNotice>& queuedNotices() {
    static std::deque<QueuedNotice> value;
    return value;
}
// Guarded by queuedMutex. True while a posted delivery has yet to take the queue: three notices
// queued in a burst post one event, not three.
bool deliveryPosted = false;

void enqueue(QPointer<platform::NotificationCenter> target,
             std::function<void(platform::NotificationCenter&)> run) {
    bool post = false;
    {
        std::lock_guard lock(queuedMutex);
        queuedNotices().push_back({std::move(target), std::move(run)});
        post = !deliveryPosted;
        deliveryPosted = true;
    }
    if (post) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { Alerts::deliverQueuedNotices(); }, Qt::QueuedConnection);
    }
}

}  // namespace

void Alerts::deliverQueuedNotices() {
    std::deque<QueuedNotice> due;
    {
        std::lock_guard lock(queuedMutex);
        due.swap(queuedNotices());
        // Cleared under the same lock as the swap: a notice queued from here on posts a delivery
        // of its own, and none is left waiting without one.
        deliveryPosted = false;
    }
    // Run with the lock released, so that other threads can go on queueing meanwhile.
    for (QueuedNotice& notice : due)
        if (notice.target) notice.run(*notice.target);
}

void Alerts::setup(std::shared_ptr<platform::NotificationCenter> center, bool askPermission) {
    center->setNotificationCategories({platform::NotificationCategory{
        "RECORDING",
        {platform::NotificationAction{"COPY_NOTICE", "Copiar aviso", false},
         platform::NotificationAction{"STOP_DISCARD", "Parar e apagar", true}}}});

    // Notices come from any thread; the center lives on the main thread.
    QPointer<platform::NotificationCenter> target(center.get());
    setNoticeSink([target](const std::string& title, const std::string& body, const std::string& identifier) {
        enqueue(target, [title, body, identifier](platform::NotificationCenter& center) {
            // A fresh identifier for each unnamed notice keeps it from replacing another.
            const std::string id = identifier.empty() ? UUID().uuidString() : identifier;
            center.add(platform::NotificationRequest{
                id, shownPart(title, noticeHeadCharacters), shownPart(body, noticeBodyCharacters), {}, true});
        });
    });

    setWithdrawSink([target](const std::string& identifier) {
        enqueue(target, [identifier](platform::NotificationCenter& center) {
            center.removeDeliveredNotifications({identifier});
        });
    });

    if (askPermission) center->requestAuthorization({});
}

}  // namespace sonavel
