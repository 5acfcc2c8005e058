#include <QCoreApplication>
#include <QPointer>

#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Support/UUID.h"

namespace sonavel {

void Alerts::setup(std::shared_ptr<platform::NotificationCenter> center, bool askPermission) {
    center->setNotificationCategories({platform::NotificationCategory{
        "RECORDING",
        {platform::NotificationAction{"COPY_NOTICE", "Copiar aviso", false},
         platform::NotificationAction{"STOP_DISCARD", "Parar e apagar", true}}}});

    // Notices come from any thread; the center lives on the main thread.
    QPointer<platform::NotificationCenter> target(center.get());
    setNotificationSink([target](const std::string& title, const std::string& body) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, title, body] {
                if (!target) return;
                target->add(platform::NotificationRequest{UUID().uuidString(), title, body, {}, true});
            },
            Qt::QueuedConnection);
    });

    if (askPermission) center->requestAuthorization({});
}

}  // namespace sonavel
