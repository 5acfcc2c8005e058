#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Sonavel/Session/Permissions.h"
#include "tests/support/PulseServer.h"

namespace sonavel {
namespace {

// A microphone the test speaks into through a pipe: it delivers only what the test writes.
struct PipeMicrophone {
    test::PulseServer pulse{std::vector<std::string>{}};
    std::string fifo = pulse.file("mic.fifo").string();

    bool load() {
        return pulse.available() &&
               pulse.pactl("load-module module-pipe-source source_name=pipemic file=" + test::shellQuote(fifo) +
                           " format=s16le rate=16000 channels=1 source_properties=device.class=sound") &&
               pulse.pactl("set-default-source pipemic");
    }
    // `seconds` of quiet speech, all at once.
    void speak(double seconds) const {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        std::vector<char> audio(std::size_t(seconds * 16000) * 2, 0);
        for (std::size_t i = 0; i < audio.size(); i += 64) audio[i] = 8;
        std::size_t done = 0;
        while (done < audio.size()) {
            const ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        ::close(fd);
    }
};

// An input whose first audio comes seconds after it is opened (one waking from suspend, a headset
// switching profile) works: the check waits for it instead of calling it silent.
TEST(MicrophoneCheck, AnInputWhoseFirstAudioComesLateIsInPlace) {
    PipeMicrophone mic;
    if (!mic.pulse.available()) SONAVEL_SKIP_MISSING(mic.pulse.why());
    ASSERT_TRUE(mic.load());
    std::jthread late([&mic] {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        mic.speak(2);
    });
    const PermissionResult result = PermissionChecks::checkMicrophone();
    EXPECT_TRUE(result.granted) << result.hint;
}

// PipeWire clocks every source by its graph: a pipe source with nothing written fills its cycles
// with zeros, as a muted microphone does, so an input that delivers nothing (or stops short) cannot
// be staged there.
#define SKIP_UNDER_PIPEWIRE(mic) \
    if ((mic).pulse.isPipewire()) GTEST_SKIP() << "PipeWire's pipe source delivers silence when nothing is written"

TEST(MicrophoneCheck, AnInputThatNeverDeliversIsSilent) {
    PipeMicrophone mic;
    if (!mic.pulse.available()) SONAVEL_SKIP_MISSING(mic.pulse.why());
    SKIP_UNDER_PIPEWIRE(mic);
    ASSERT_TRUE(mic.load());
    const auto start = std::chrono::steady_clock::now();
    const PermissionResult result = PermissionChecks::checkMicrophone(std::chrono::seconds(1), std::chrono::seconds(2));
    EXPECT_FALSE(result.granted);
    EXPECT_EQ(result.hint, PermissionChecks::silentMicrophone);
    // Bounded: it gives up once the first audio is overdue (loose, only against a hang).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Audio that stops short of the second the check listens for is not enough.
TEST(MicrophoneCheck, AnInputThatDeliversLessThanItListensForIsSilent) {
    PipeMicrophone mic;
    if (!mic.pulse.available()) SONAVEL_SKIP_MISSING(mic.pulse.why());
    SKIP_UNDER_PIPEWIRE(mic);
    ASSERT_TRUE(mic.load());
    std::jthread brief([&mic] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        mic.speak(0.25);
    });
    const PermissionResult result = PermissionChecks::checkMicrophone();
    EXPECT_FALSE(result.granted);
    EXPECT_EQ(result.hint, PermissionChecks::silentMicrophone);
}

}  // namespace
}  // namespace sonavel
