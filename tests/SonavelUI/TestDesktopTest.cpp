// The desktop the onboarding and settings tests start: its bus is ready only once it takes
// connections, not as soon as its socket file is there (the bus binds it a moment before it
// listens, a moment a loaded machine can stretch; the stand-in holds it for a second and a half).
#include <gtest/gtest.h>

#include <QDBusConnection>

#include "TestDesktop.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

TEST(TestDesktopBus, IsReadyOnlyOnceItTakesConnections) {
    SONAVEL_IN_OWN_PROCESS();
    if (!test::haveProgram("dbus-daemon") || !test::haveProgram("python3"))
        SONAVEL_SKIP_MISSING("dbus-daemon or python3 is not installed");
    test::TempDir bin;
    test::writeSlowBusStandIn(bin.path(), 1.5);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
    test::TestDesktop desktop;
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(desktop.ok());
    QDBusConnection connection = desktop.connect("ready-check");
    EXPECT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
}

}  // namespace
}  // namespace sonavel
