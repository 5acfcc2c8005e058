// The PipeWire sound server the capture tests start: ready only once PipeWire takes connections.
// Its socket file is there a moment before it listens, a moment a loaded machine stretches; the
// session manager and the PulseAudio service started in that moment were refused and gave up, and
// the test that followed found no sound server. The stand-in holds that moment for a second and a half.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/PulseServer.h"

namespace sonavel::test {
namespace {

TEST(PipewireTestServer, IsReadyOnlyOnceItTakesConnections) {
    if (!haveProgram("pipewire") || !haveProgram("python3"))
        SONAVEL_SKIP_MISSING("pipewire or python3 is not installed");
    TempDir bin;
    writeSlowSocketStandIn(bin.path(), "pipewire", "path = os.path.join(os.environ['XDG_RUNTIME_DIR'], 'pipewire-0')\n", 1.5);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    const char* wanted = std::getenv("SONAVEL_SOUND_SERVER");
    const std::optional<std::string> previous = wanted ? std::optional<std::string>(wanted) : std::nullopt;
    ::setenv("SONAVEL_SOUND_SERVER", "pipewire", 1);
    ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
    PulseServer server({"module-null-sink sink_name=callsink"});
    ::setenv("PATH", path.c_str(), 1);
    if (previous) {
        ::setenv("SONAVEL_SOUND_SERVER", previous->c_str(), 1);
    } else {
        ::unsetenv("SONAVEL_SOUND_SERVER");
    }
    ASSERT_TRUE(server.available()) << server.why();
    ASSERT_TRUE(server.isPipewire());
    std::string sinks;
    EXPECT_TRUE(server.pactl("list short sinks", &sinks));
    EXPECT_NE(sinks.find("callsink"), std::string::npos) << sinks;
}

// Whether the process is gone or only waits to be reaped.
bool ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A `sleep` in a group of its own, given `pid`'s number if that number is free within a few tries
// (the kernel's ns_last_pid hands it over at once, unless a process elsewhere forks first).
int anotherGivenTheNumberOf(int pid) {
    int other = -1;
    for (int i = 0; i < 200 && other != pid; ++i) {
        PulseServer::stopProcess(other);
        std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
        other = PulseServer::spawnChild("exec sleep 60");
        if (other <= 0) return -1;
    }
    return other;
}

bool canHandNumbersOver() { return bool(std::ofstream("/proc/sys/kernel/ns_last_pid")); }

// A client left to end on its own (a tone played out, a server gone) is stopped by its number when
// the test ends. On a busy machine the numbers wrap within a test, and an ended client's number
// given to another process made that stop kill it, a sound server of a test running beside, say.
TEST(TestSoundServerClients, StoppingAClientThatEndedLeavesAProcessGivenItsNumberAlone) {
    if (!canHandNumbersOver())
        SONAVEL_SKIP_MISSING("writing /proc/sys/kernel/ns_last_pid (root in the first pid namespace)");
    PulseServer server({});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    const int client = server.client("paplay", "/nonexistent/sound.wav", "gone");
    ASSERT_GT(client, 0);
    ASSERT_TRUE(pollUntil([&] { return ended(client); }, std::chrono::seconds(20)));
    const int other = anotherGivenTheNumberOf(client);
    ASSERT_GT(other, 0);
    PulseServer::stopProcess(client);
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0)
        << "the stop of the ended client " << client << " ended process " << other << " that took its number";
    PulseServer::stopProcess(other);
}

// The same for the server itself, PulseAudio or PipeWire's group of daemons, ended before the test
// stops it (killed by the test, or crashed): its number, or the group's, given to another process
// made the stop end that one.
TEST(TestSoundServerDaemons, StoppingAServerThatEndedLeavesAProcessGivenItsNumberAlone) {
    if (!canHandNumbersOver())
        SONAVEL_SKIP_MISSING("writing /proc/sys/kernel/ns_last_pid (root in the first pid namespace)");
    const char* wanted = std::getenv("SONAVEL_SOUND_SERVER");
    const std::optional<std::string> previous = wanted ? std::optional<std::string>(wanted) : std::nullopt;
    for (const char* kind : {"pulseaudio", "pipewire"}) {
        SCOPED_TRACE(kind);
        ::setenv("SONAVEL_SOUND_SERVER", kind, 1);
        auto server = std::make_unique<PulseServer>(std::vector<std::string>{});
        if (previous) {
            ::setenv("SONAVEL_SOUND_SERVER", previous->c_str(), 1);
        } else {
            ::unsetenv("SONAVEL_SOUND_SERVER");
        }
        if (!server->available()) SONAVEL_SKIP_MISSING(server->why());
        const int pid = std::abs(server->pid());
        ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
        ASSERT_TRUE(pollUntil([&] { return ended(pid); }, std::chrono::seconds(20)));
        const int other = anotherGivenTheNumberOf(pid);
        ASSERT_GT(other, 0);
        server.reset();
        int status = 0;
        EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0)
            << "the stop of the ended server " << pid << " ended process " << other << " that took its number";
        PulseServer::stopProcess(other);
    }
}

}  // namespace
}  // namespace sonavel::test
