// The private session bus the desktop tests start: ready only once it takes connections. Its
// socket file is there a moment before the bus listens on it, a moment a loaded machine can
// stretch; a test that took the file for the bus found its calendar store or notification server
// refused. The stand-in holds that moment for a second and a half.
#include <QDBusConnection>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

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

// The first pid of the namespace: the process whose bus it is (the test's, here a child) ends
// its bus and, before the test's process ends, another process takes the bus's number, as one can
// among the thousands a suite starts. 0 when the other process outlived the bus's watcher, 1
// when a signal ended it, above that when the setting up failed.
int busNumberTakenInNamespace() {
    int told[2];
    int go[2];
    if (::pipe(told) != 0 || ::pipe(go) != 0) return 10;
    const pid_t owner = ::fork();
    if (owner == 0) {
        PrivateBus bus;
        std::string reply;  // "(uint32 4,)"
        if (!bus.ok() || runCommand("gdbus call --session --dest org.freedesktop.DBus --object-path "
                                    "/org/freedesktop/DBus --method org.freedesktop.DBus.GetConnectionUnixProcessID "
                                    "org.freedesktop.DBus",
                                    &reply) != 0)
            ::_exit(11);
        const pid_t daemon = std::atoi(reply.c_str() + std::min(reply.size(), reply.find(' ') + 1));
        // Ended, as a test of the bus going away ends it; the watcher reaps it.
        if (daemon <= 0 || ::kill(daemon, SIGTERM) != 0 ||
            !pollUntil([&] { return ::kill(daemon, 0) != 0; }, std::chrono::seconds(30)))
            ::_exit(12);
        char byte = 0;
        if (::write(told[1], &daemon, sizeof daemon) != sizeof daemon || ::read(go[0], &byte, 1) != 1) ::_exit(13);
        ::_exit(0);
    }
    pid_t daemon = 0;
    if (owner < 0 || ::read(told[0], &daemon, sizeof daemon) != sizeof daemon) return 14;
    // The next process made gets the bus's number; a watcher's own child can take it first.
    pid_t other = -1;
    pollUntil([&] {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << daemon - 1;
        const pid_t made = ::fork();
        if (made == 0) {
            ::pause();
            ::_exit(0);
        }
        if (made == daemon) return other = made, true;
        if (made > 0) ::kill(made, SIGKILL), ::waitpid(made, nullptr, 0);
        return false;
    }, std::chrono::seconds(30), std::chrono::milliseconds(1));
    if (other != daemon) return 15;
    int status = 0;
    if (::write(go[1], "x", 1) != 1 || ::waitpid(owner, &status, 0) != owner || status != 0) return 16;
    // This process reaps the namespace's orphans: the watcher is done once no process but the other
    // one is left. Numbers here are small, up to the last one given.
    bool otherEnded = false;
    const bool done = pollUntil([&] {
        for (pid_t reaped; (reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0;) otherEnded = otherEnded || reaped == other;
        int last = 0;
        std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
        for (pid_t pid = 2; pid <= last; ++pid)
            if (pid != other && ::kill(pid, 0) == 0) return false;
        return true;
    }, std::chrono::seconds(60));
    if (!done) return 17;
    if (otherEnded || ::waitpid(other, nullptr, WNOHANG) != 0) return 1;
    ::kill(other, SIGKILL);
    return 0;
}

TEST(PrivateSessionBus, ItsEndSignalsNoProcessThatTookTheNumberOfABusEndedBefore) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !haveProgram("gdbus")) SONAVEL_SKIP_MISSING("dbus-daemon or gdbus is not installed");
    const pid_t outer = ::fork();
    if (outer == 0) {
        // A pid namespace of its own, where numbers are given in order and can be asked for.
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(100);
        const pid_t first = ::fork();
        if (first == 0) ::_exit(busNumberTakenInNamespace());
        int status = 0;
        ::_exit(first > 0 && ::waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 101);
    }
    ASSERT_GT(outer, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no pid namespace can be made here (not root)";
    EXPECT_NE(WEXITSTATUS(status), 1) << "the bus's watcher signalled the process that took the ended bus's number";
    if (WEXITSTATUS(status) != 1) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "setting up failed";
    }
}

}  // namespace
}  // namespace sonavel::test
