// The PipeWire sound server the capture tests start: ready only once PipeWire takes connections.
// Its socket file is there a moment before it listens, a moment a loaded machine stretches; the
// session manager and the PulseAudio service started in that moment were refused and gave up, and
// the test that followed found no sound server. The stand-in holds that moment for a second and a half.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sonavel::test
