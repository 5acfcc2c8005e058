#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <cstdlib>
#include <signal.h>
#include <string>

#include "Sonavel/Theme/DesktopAppearance.h"
#include "tests/support/TestSupport.h"
#include "UITest.h"

namespace sonavel {
namespace {

using test::BusDaemon;

// The settings interface of the desktop portal, answering the colour scheme it holds.
class PortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Stays 1, the value expected to give dark, for the whole test: announcements carry their own
    // number, so the light after announce(2) can't come from reading this again.
    unsigned scheme = 1;

public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant(QString()));
        // Read answers the value wrapped in one more variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(scheme))));
    }

signals:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

TEST(DesktopAppearance, FollowsThePortalsColourSchemeLive) {
    SONAVEL_IN_OWN_PROCESS();
    BusDaemon bus;
    ASSERT_TRUE(bus.ok());
    test::ensureApplication();
    QDBusConnection portalConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "portal");
    ASSERT_TRUE(portalConnection.isConnected());
    PortalSettings portal;
    // The object goes on the connection before the service name is claimed, so a caller that finds
    // the name also finds Read.
    ASSERT_TRUE(portalConnection.registerObject("/org/freedesktop/portal/desktop", &portal,
                                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(portalConnection.registerService("org.freedesktop.portal.Desktop"));

    DesktopAppearance appearance;
    // Spying starts before start(), so the change made by the first answer is counted too.
    QSignalSpy changed(&appearance, &DesktopAppearance::changed);
    appearance.start();
    EXPECT_EQ(appearance.current(), Appearance::light);  // the palette's answer until the portal's
    ASSERT_TRUE(test::waitUntil([&] { return appearance.current() == Appearance::dark; }));
    EXPECT_EQ(Theme::appearance(), Appearance::dark);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), Theme::paper.resolve(Appearance::dark));

    // The signal wraps its value in one variant, where Read's answer has two; both shapes must be
    // unwrapped to the same number.
    auto announce = [&](unsigned value) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant(value)));
        portalConnection.send(signal);
    };
    announce(2);
    ASSERT_TRUE(test::waitUntil([&] { return appearance.current() == Appearance::light; }));
    announce(1);
    ASSERT_TRUE(test::waitUntil([&] { return appearance.current() == Appearance::dark; }));
    announce(0);  // no preference: back to what the desktop's palette said
    ASSERT_TRUE(test::waitUntil([&] { return appearance.current() == Appearance::light; }));
    // Four changes at least: dark from Read, then light, dark and light from announcing 2, 1 and
    // 0.
    EXPECT_GE(changed.count(), 4);
    EXPECT_EQ(DesktopAppearance::fromColorScheme(7), std::nullopt);
    // The appearance is set through a static call and outlives the local objects, so it is put
    // back to light.
    Theme::setAppearance(Appearance::light);
}

}  // namespace
}  // namespace sonavel

#include "DesktopAppearanceTest.moc"
