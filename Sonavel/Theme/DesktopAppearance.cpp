#include "Sonavel/Theme/DesktopAppearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace sonavel {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString schemeKey = QStringLiteral("color-scheme");

// Read answers a variant holding the value, which some portals wrap once more.
std::optional<unsigned> unwrapScheme(QVariant value) {
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>();
         ++depth)
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const unsigned scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme;
}

}  // namespace

DesktopAppearance::DesktopAppearance(QObject* parent) : QObject(parent) {
    // What the desktop's platform theme gave the application, before our own palette replaces it.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    fallback_ = window.lightness() < 128 ? Appearance::dark : Appearance::light;
}

std::optional<Appearance> DesktopAppearance::fromColorScheme(unsigned value) {
    if (value == 1) return Appearance::dark;
    if (value == 2) return Appearance::light;
    return std::nullopt;
}

void DesktopAppearance::apply(std::optional<Appearance> scheme) {
    const Appearance next = scheme.value_or(fallback_);
    if (applied_ && next == current_) return;
    applied_ = true;
    current_ = next;
    Theme::setAppearance(next);
    emit changed(next);
}

void DesktopAppearance::start() {
    apply(std::nullopt);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceGroup << schemeKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 3000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        if (auto scheme = unwrapScheme(reply.arguments().first())) apply(fromColorScheme(*scheme));
    });
}

void DesktopAppearance::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != appearanceGroup || key != schemeKey) return;
    if (auto scheme = unwrapScheme(value.variant())) apply(fromColorScheme(*scheme));
}

}  // namespace sonavel
