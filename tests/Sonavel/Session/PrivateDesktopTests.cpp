// The private session bus the desktop tests start: ready only once it takes connections. Its
// socket file is there a moment before the bus listens on it, a moment a loaded machine can
// stretch; a test that took the file for the bus found its calendar store or notification server
// refused. The stand-in holds that moment for a second and a half.
#include <QDBusConnection>

#include "tests/Sonavel/Session/AppStateFixture.h"
#include "tests/Sonavel/Session/PrivateDesktop.h"

namespace sonavel::test {
namespace {

TEST(PrivateSessionBus, IsReadyOnlyOnceItTakesConnections) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !haveProgram("python3"))
        SONAVEL_SKIP_MISSING("dbus-daemon or python3 is not installed");
    qtApp();
    TempDir bin;
    writeSlowBusStandIn(bin.path(), 1.5);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
    PrivateBus bus;
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(bus.ok());
    QDBusConnection connection = bus.connect("ready-check");
    EXPECT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
}

}  // namespace
}  // namespace sonavel::test
