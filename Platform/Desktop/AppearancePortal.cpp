/*
 * Reports the desktop's colour scheme as a number through the colorScheme signal. start()
 * subscribes to the portal's changes and asks once for the current value; the reply and later
 * changes both pass through unwrapScheme. Without a session bus or a usable answer, nothing is
 * emitted.
 */
#include "Platform/Desktop/AppearancePortal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <optional>

namespace platform {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString schemeKey = QStringLiteral("color-scheme");

// Read answers a variant holding the value, which some portals wrap once more.
std::optional<unsigned> unwrapScheme(QVariant value) {
    // Peels at most three layers: a value of 1 wrapped twice takes two rounds, and a value still
    // wrapped after the third fails the conversion below.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>();
         ++depth)
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const unsigned scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme;
}

}  // namespace

AppearancePortal::AppearancePortal(QObject* parent) : QObject(parent) {}

void AppearancePortal::start() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Subscribed before the read is sent, so a change made while the reply is pending is not
    // missed.
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QDBusMessage)));
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceGroup << schemeKey;
    // The call does not block and gives up after 3000 ms. As a child of this object, the watcher
    // goes away with it, so the handler cannot run on a destroyed portal.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 3000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        if (auto scheme = unwrapScheme(reply.arguments().first())) emit colorScheme(*scheme);
    });
}

void AppearancePortal::settingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    // The signal carries group, key and value for whichever setting changed; others are dropped
    // here.
    if (args.size() != 3 || args[0].toString() != appearanceGroup || args[1].toString() != schemeKey) return;
    if (auto scheme = unwrapScheme(args[2])) emit colorScheme(*scheme);
}

}  // namespace platform
