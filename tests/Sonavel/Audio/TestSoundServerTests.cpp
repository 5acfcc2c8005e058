// The PipeWire sound server the capture tests start: ready only once PipeWire takes connections.
// Its socket file is there a moment before it listens, a moment a loaded machine stretches; the
// session manager and the PulseAudio service started in that moment were refused and gave up, and
// the test that followed found no sound server. The stand-in holds that moment for a second and a half.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <string>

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

// A client left to end on its own (a tone played out, a server gone) is stopped by its number when
// the test ends. On a busy machine the numbers wrap within a test, and an ended client's number
// given to another process made that stop kill it, a sound server of a test running beside, say.
// The kernel's ns_last_pid hands the number over at once.
TEST(TestSoundServerClients, StoppingAClientThatEndedLeavesAProcessGivenItsNumberAlone) {
    std::ofstream probe("/proc/sys/kernel/ns_last_pid");
    if (!probe) SONAVEL_SKIP_MISSING("writing /proc/sys/kernel/ns_last_pid (root in the first pid namespace)");
    probe.close();
    PulseServer server({});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    const int client = server.client("paplay", "/nonexistent/sound.wav", "gone");
    ASSERT_GT(client, 0);
    auto ended = [](int pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) return true;
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    ASSERT_TRUE(pollUntil([&] { return ended(client); }, std::chrono::seconds(20)));
    // Another process, given the client's number whenever that number is free.
    int other = -1;
    for (int i = 0; i < 200 && other != client; ++i) {
        PulseServer::stopProcess(other);
        std::ofstream("/proc/sys/kernel/ns_last_pid") << client - 1;
        other = PulseServer::spawnChild("exec sleep 60");
        ASSERT_GT(other, 0);
    }
    PulseServer::stopProcess(client);
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0)
        << "the stop of the ended client " << client << " ended process " << other << " that took its number";
    PulseServer::stopProcess(other);
}

}  // namespace
}  // namespace sonavel::test
