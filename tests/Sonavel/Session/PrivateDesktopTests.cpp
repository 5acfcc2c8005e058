// The private session bus the desktop tests start: ready only once it takes connections. Its
// socket file is there a moment before the bus listens on it, a moment a loaded machine can
// stretch; a test that took the file for the bus found its calendar store or notification server
// refused. The stand-in holds that moment for a second and a half.
#include <QDBusConnection>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Runs `body` as the first process of a pid namespace of its own, where numbers are given in
// order and can be asked for; its exit status, 100 when no namespace can be made here.
int inPidNamespace(int (*body)()) {
    const pid_t outer = ::fork();
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(100);
        const pid_t first = ::fork();
        if (first == 0) ::_exit(body());
        int status = 0;
        ::_exit(first > 0 && ::waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 101);
    }
    int status = 0;
    if (outer < 0 || ::waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) return 102;
    return WEXITSTATUS(status);
}

// Gives `number`, free now, to a new child of this process that waits to be killed; -1 when it
// could not be had. In a namespace of the caller's only: a watcher's own child can take it first.
pid_t takeNumber(pid_t number) {
    const auto lastGiven = [] {
        int last = 0;
        std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
        return last;
    };
    const int highest = lastGiven();
    pid_t taker = -1;
    pollUntil([&] {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << number - 1;
        const pid_t made = ::fork();
        if (made == 0) {
            ::pause();
            ::_exit(0);
        }
        if (made == number) return taker = made, true;
        if (made > 0) ::kill(made, SIGKILL), ::waitpid(made, nullptr, 0);
        return false;
    }, std::chrono::seconds(30), std::chrono::milliseconds(1));
    // Numbers go on from the highest given, which onlyLeft() looks up to.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << std::max(highest, lastGiven());
    return taker;
}

// For the first process of a namespace, which reaps its orphans: true once no process is left but
// `kept`. Numbers here are small, up to the highest one given.
bool onlyLeft(pid_t kept, bool* keptEnded) {
    return pollUntil([&] {
        for (pid_t reaped; (reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0;) *keptEnded = *keptEnded || reaped == kept;
        int last = 0;
        std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
        for (pid_t pid = 2; pid <= last; ++pid)
            if (pid != kept && ::kill(pid, 0) == 0) return false;
        return true;
    }, std::chrono::seconds(60));
}

// With the session bus in the environment: the number of its daemon, as the bus tells it; -1
// when it cannot be asked.
pid_t busDaemon() {
    std::string reply;  // "(uint32 4,)"
    if (runCommand("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                   "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.DBus",
                   &reply) != 0)
        return -1;
    return std::atoi(reply.c_str() + std::min(reply.size(), reply.find(' ') + 1));
}

// Runs `body` in a pid namespace of its own (inPidNamespace) and checks its status: 1 is the
// fault, told as `fault`; above that the setting up failed. Skips where no namespace can be made.
void checkInPidNamespace(int (*body)(), const char* fault) {
    const int status = inPidNamespace(body);
    if (status == 100) GTEST_SKIP() << "no pid namespace can be made here (not root)";
    EXPECT_NE(status, 1) << fault;
    if (status != 1) {
        EXPECT_EQ(status, 0) << "setting up failed";
    }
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
        const pid_t daemon = bus.ok() ? busDaemon() : -1;
        if (daemon < 0) ::_exit(11);
        // Ended, as a test of the bus going away ends it; the watcher reaps it.
        if (daemon <= 0 || ::kill(daemon, SIGTERM) != 0 ||
            !pollUntil([&] { return ::kill(daemon, 0) != 0; }, std::chrono::seconds(30)))
            ::_exit(12);
        char byte = 0;
        if (::write(told[1], &daemon, sizeof daemon) != sizeof daemon || ::read(go[0], &byte, 1) != 1) ::_exit(13);
        ::_exit(0);
    }
    // An owner that fails ends its end of the pipe: the read below returns then.
    ::close(told[1]);
    pid_t daemon = 0;
    if (owner < 0 || ::read(told[0], &daemon, sizeof daemon) != sizeof daemon) return 14;
    const pid_t other = takeNumber(daemon);
    if (other != daemon) return 15;
    int status = 0;
    if (::write(go[1], "x", 1) != 1 || ::waitpid(owner, &status, 0) != owner || status != 0) return 16;
    // The watcher is done once no process but the other one is left.
    bool otherEnded = false;
    if (!onlyLeft(other, &otherEnded)) return 17;
    if (otherEnded || ::waitpid(other, nullptr, WNOHANG) != 0) return 1;
    ::kill(other, SIGKILL);
    return 0;
}

TEST(PrivateSessionBus, ItsEndSignalsNoProcessThatTookTheNumberOfABusEndedBefore) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !haveProgram("gdbus")) SONAVEL_SKIP_MISSING("dbus-daemon or gdbus is not installed");
    checkInPidNamespace(busNumberTakenInNamespace,
                        "the bus's watcher signalled the process that took the ended bus's number");
}

// The process whose bus it is (the test's, here a child) ends while the bus's watcher is held
// still, and another process takes its number before the watcher looks again. 0 when the bus
// ended all the same, 1 when it stayed on for as long as the other process runs, above that when
// the setting up failed.
int ownersNumberTakenInNamespace() {
    int told[2];
    int go[2];
    if (::pipe(told) != 0 || ::pipe(go) != 0) return 10;
    const pid_t owner = ::fork();
    if (owner == 0) {
        PrivateBus bus;
        const pid_t daemon = bus.ok() ? busDaemon() : -1;
        if (daemon < 0) ::_exit(11);
        char byte = 0;
        if (::write(told[1], &daemon, sizeof daemon) != sizeof daemon || ::read(go[0], &byte, 1) != 1) ::_exit(12);
        ::_exit(0);
    }
    ::close(told[1]);
    pid_t daemon = 0;
    if (owner < 0 || ::read(told[0], &daemon, sizeof daemon) != sizeof daemon) return 13;
    // The bus, its watcher and what they started share a group.
    const pid_t group = ::getpgid(daemon);
    if (group <= 0 || group == ::getpgid(0) || ::kill(-group, SIGSTOP) != 0) return 14;
    int status = 0;
    if (::write(go[1], "x", 1) != 1 || ::waitpid(owner, &status, 0) != owner || status != 0) return 15;
    const pid_t other = takeNumber(owner);
    ::kill(-group, SIGCONT);
    if (other != owner) return 16;
    bool otherEnded = false;
    if (!onlyLeft(other, &otherEnded)) return 1;
    if (otherEnded) return 17;
    ::kill(other, SIGKILL);
    return 0;
}

TEST(PrivateSessionBus, EndsWithItsProcessAlsoWhenAnotherProcessTakesItsNumber) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !haveProgram("gdbus")) SONAVEL_SKIP_MISSING("dbus-daemon or gdbus is not installed");
    checkInPidNamespace(ownersNumberTakenInNamespace,
                        "the bus stayed on after its process ended, while another process had its number");
}

// A child seen ended, and a process that took its number afterwards. 0 when stopping the child
// left that process running, 1 when it ended it, above that when the setting up failed.
int childsNumberTakenInNamespace() {
    Child child({"true"});
    const pid_t number = child.pid();
    if (number <= 0 || !pollUntil([&] { return !child.running(); }, std::chrono::seconds(30))) return 10;
    const pid_t other = takeNumber(number);
    if (other != number) return 11;
    child.stop();
    const bool otherRuns = ::waitpid(other, nullptr, WNOHANG) == 0;
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    return otherRuns ? 0 : 1;
}

TEST(TestChild, StoppedAfterItEndedSignalsNoProcessThatTookItsNumber) {
    checkInPidNamespace(childsNumberTakenInNamespace,
                        "stopping an ended child signalled the process that took its number");
}

}  // namespace
}  // namespace sonavel::test
