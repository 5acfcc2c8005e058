#include <QCoreApplication>
#include <QPointer>

#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Support/UUID.h"

namespace sonavel {

void Alerts::setup(std::shared_ptr<platform::NotificationCenter> center, bool askPermission) {
    center->setNotificationCategories({platform::NotificationCategory{
        "RECORDING",
        {platform::NotificationAction{"COPY_NOTICE", "Copiar aviso", false},
         platform::NotificationAction{"STOP_DISCARD", "Parar e apagar", true}}}});

    // Notices come from any thread; the center lives on the main thread.
    QPointer<platform::NotificationCenter> target(center.get());
    setNoticeSink([target](const std::string& title, const std::string& body, const std::string& identifier) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, title, body, identifier] {
                if (!target) return;
                const std::string id = identifier.empty() ? UUID().uuidString() : identifier;
                target->add(platform::NotificationRequest{id, shownPart(title, noticeHeadCharacters),
                                                          shownPart(body, noticeBodyCharacters), {}, true});
            },
            Qt::QueuedConnection);
    });

    setWithdrawSink([target](const std::string& identifier) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, identifier] {
                if (target) target->removeDeliveredNotifications({identifier});
            },
            Qt::QueuedConnection);
    });

    if (askPermission) center->requestAuthorization({});
}

}  // namespace sonavel
