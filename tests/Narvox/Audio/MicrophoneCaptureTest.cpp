/*
 * Tests live recording against a private PulseAudio server started for each fixture test, so no
 * sound hardware is needed. A tone played into a null output comes back through a remapped source
 * that looks like a microphone, and the recorder finds the server through PULSE_SERVER in the
 * process environment. Audio arrives while the test runs on, so the tests poll for a state with a
 * deadline rather than expect it at once. Two tests cover failure: a server frozen by a signal,
 * and a socket path where no server listens.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Platform/Audio/AudioEngine.h"
#include "tests/Narvox/Audio/AudioTestSupport.h"

namespace narvox {
namespace {

using namespace std::chrono_literals;
using sonavel::test::pollUntil;
using sonavel::test::runCommand;
using sonavel::test::TempDir;
using test::quote;

// A sound server of the test's own, with two null outputs and a microphone-like source fed by one of them.
class PulseServer {
public:
    // Starts the server and its devices, or leaves the reason in why_ and available_ false. The
    // environment of the process is changed only at the end, after everything has worked, so a
    // failed start has nothing there to restore.
    PulseServer() {
        if (!sonavel::test::haveProgram("pulseaudio") || !sonavel::test::haveProgram("pactl")) {
            why_ = "pulseaudio or pactl is not installed";
            return;
        }
        ::chmod(dir_.path().c_str(), 0700);
        // Prefixed to the shell commands, so that the server keeps its socket and pid file in the
        // temporary directory and clients such as pactl reach this server and not the user's own.
        env_ = "XDG_RUNTIME_DIR=" + quote(dir_.path()) + " HOME=" + quote(dir_.path()) + " PULSE_SERVER=" +
               quote("unix:" + (dir_.path() / "pulse" / "native").string()) + " ";
        std::string output;
        // -n skips the default startup script, leaving just the modules listed here, and a
        // negative idle time keeps the server up while no client is connected.
        const int rc = runCommand(env_ +
                                      "pulseaudio --daemonize=yes --exit-idle-time=-1 -n"
                                      " --load='module-native-protocol-unix auth-anonymous=1'"
                                      " --load='module-null-sink sink_name=callsink sink_properties=device.description=Call'"
                                      " --load='module-null-sink sink_name=micsink sink_properties=device.description=Room'",
                                  &output);
        // Monitors of outputs are not listed as inputs, so each is wrapped in a remapped source.
        // The default is set last, because virtmic has to exist by then.
        if (rc != 0 || !pactl("load-module module-remap-source source_name=virtmic master=micsink.monitor source_properties=device.description=Virtual-Mic") ||
            !pactl("load-module module-remap-source source_name=callmic master=callsink.monitor source_properties=device.description=Call-Mic") ||
            !pactl("set-default-source virtmic")) {
            why_ = "the sound server did not start: " + output;
            stop();
            return;
        }
        // Copied into a string, because the pointer from getenv may not survive the setenv that
        // follows.
        previousServer_ = std::getenv("PULSE_SERVER") ? std::optional<std::string>(std::getenv("PULSE_SERVER")) : std::nullopt;
        ::setenv("PULSE_SERVER", ("unix:" + (dir_.path() / "pulse" / "native").string()).c_str(), 1);
        available_ = true;
    }

    // The old PULSE_SERVER comes back only if the constructor replaced it. dir_ is destroyed after
    // this body, so the server is stopped before its directory goes.
    ~PulseServer() {
        if (available_) {
            if (previousServer_) {
                ::setenv("PULSE_SERVER", previousServer_->c_str(), 1);
            } else {
                ::unsetenv("PULSE_SERVER");
            }
        }
        stop();
    }

    bool available() const { return available_; }
    const std::string& why() const { return why_; }
    pid_t pid() const {
        std::ifstream pidFile(dir_.path() / "pulse" / "pid");
        pid_t pid = 0;
        pidFile >> pid;
        return pid;
    }

    bool pactl(const std::string& args) { return runCommand(env_ + "pactl " + args + " >/dev/null") == 0; }

    // Plays a file into a sink in the background.
    void play(const std::filesystem::path& file, const std::string& sink) {
        runCommand("(" + env_ + "paplay -d " + sink + " " + quote(file) + " >/dev/null 2>&1 &)");
    }

    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

private:
    void stop() {
        std::ifstream pidFile(dir_.path() / "pulse" / "pid");
        pid_t pid = 0;
        if (pidFile >> pid && pid > 0) {
            // The server is ours alone and holds nothing worth a clean shutdown.
            ::kill(pid, SIGKILL);
            // Signal 0 sends nothing and only asks whether the process still exists. The wait is
            // at most about 100 * 10 ms = 1 s.
            for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
        }
    }

    TempDir dir_;
    std::string env_;
    std::string why_;
    bool available_ = false;
    std::optional<std::string> previousServer_;
};

std::optional<AudioDevice> deviceNamed(const std::string& needle) {
    for (const AudioDevice& d : AudioProcessor::getAudioDevices()) {
        if (d.name.find(needle) != std::string::npos) return d;
    }
    return std::nullopt;
}

class MicrophoneCapture : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<PulseServer>();
        if (!server_->available()) SONAVEL_SKIP_MISSING(server_->why());
        test::sh("sox -n -r 44100 -c 2 " + quote(server_->file("tone.wav")) + " synth 4 sine 440 vol 0.5");
    }
    std::unique_ptr<PulseServer> server_;
};

TEST_F(MicrophoneCapture, ListsInputDevicesAndTheDefault) {
    const auto devices = AudioProcessor::getAudioDevices();
    // The two remapped sources; the monitors of the outputs are not inputs.
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& d : devices) EXPECT_EQ(d.name.find("Monitor of"), std::string::npos) << d.name;
    const auto def = AudioProcessor::getDefaultAudioDevice();
    ASSERT_TRUE(def);
    EXPECT_NE(std::find(devices.begin(), devices.end(), *def), devices.end());
    const auto mic = deviceNamed("Virtual-Mic");
    ASSERT_TRUE(mic) << "no remapped source among " << devices.size();
    EXPECT_EQ(mic->id, def->id);
}

TEST_F(MicrophoneCapture, CapturesSixteenKilohertzMonoAndPausesResumesStops) {
    const auto mic = deviceNamed("Virtual-Mic");
    ASSERT_TRUE(mic);
    AudioProcessor processor;
    std::atomic<size_t> callbackSamples{0};
    processor.startRecordingLive(mic->id, [&](const std::vector<float>& b) { callbackSamples += b.size(); });
    EXPECT_EQ(processor.lastInputDevice(), mic->id);
    server_->play(server_->file("tone.wav"), "micsink");

    // The tone arrives: loud buffers at 16 kHz.
    ASSERT_TRUE(pollUntil([&] {
        const auto energy = processor.audioEnergy();
        return std::any_of(energy.begin(), energy.end(), [](const AudioEnergy& e) { return e.avg > 0.25f; });
    }, 10s)) << processor.audioSamples().size() << " samples";
    const auto energy = processor.audioEnergy();
    const auto loudest = std::max_element(energy.begin(), energy.end(),
                                          [](const AudioEnergy& a, const AudioEnergy& b) { return a.avg < b.avg; });
    // The energy average is a root mean square: a sine with peak 0.5 gives 0.5 / 1.414 = 0.354.
    // The loudest buffer is used because others may hold only part of the tone or none of it.
    EXPECT_NEAR(loudest->avg, 0.5f / std::sqrt(2.0f), 0.05f);
    EXPECT_NEAR(loudest->max, 0.5f, 0.06f);
    EXPECT_EQ(callbackSamples.load() > 0, true);
    // Each buffer is 0.1 s of the source, resampled to 16 kHz.
    const auto samples = processor.audioSamples();
    // 1600 frames at 44100 Hz shrink to about 580 samples at 16000 Hz.
    EXPECT_NEAR(double(samples.size()) / double(energy.size()), 1600.0 * 16000.0 / 44100.0, 30.0);

    // Suppressed input still arrives, as zeros.
    processor.setInputSuppressed(true);
    const size_t before = processor.audioSamples().size();
    ASSERT_TRUE(pollUntil([&] { return processor.audioSamples().size() > before + 4000; }, 10s));
    const auto later = processor.audioSamples();
    // Of more than 4000 new samples only the last 3000 must be zero, which leaves room for sound
    // already on its way when suppression began.
    EXPECT_TRUE(std::all_of(later.end() - 3000, later.end(), [](float v) { return v == 0.0f; }));
    processor.setInputSuppressed(false);

    // Paused capture adds nothing; resuming the same device goes on with the same samples.
    processor.pauseRecording();
    // Gives a buffer in flight time to land, so that the count taken afterwards should stay fixed.
    std::this_thread::sleep_for(200ms);
    const size_t paused = processor.audioSamples().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(processor.audioSamples().size(), paused);
    processor.resumeRecordingLive(mic->id);
    ASSERT_TRUE(pollUntil([&] { return processor.audioSamples().size() > paused + 3200; }, 10s));
    EXPECT_TRUE(processor.isCapturing());

    // Resuming on another device records that device and keeps the samples.
    const auto call = deviceNamed("Call-Mic");
    ASSERT_TRUE(call);
    const size_t beforeSwitch = processor.audioSamples().size();
    std::atomic<size_t> newCallback{0};
    processor.resumeRecordingLive(call->id, [&](const std::vector<float>& b) { newCallback += b.size(); });
    EXPECT_EQ(processor.lastInputDevice(), call->id);
    ASSERT_TRUE(pollUntil([&] { return newCallback.load() > 3200; }, 10s));
    EXPECT_GE(processor.audioSamples().size(), beforeSwitch + 3200);

    processor.stopRecording();
    EXPECT_FALSE(processor.isCapturing());
    processor.stopRecording();
    processor.pauseRecording();
    const size_t stopped = processor.audioSamples().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(processor.audioSamples().size(), stopped);  // samples stay readable after a stop
    // Resuming the same device after a stop starts nothing.
    processor.resumeRecordingLive(call->id);
    EXPECT_FALSE(processor.isCapturing());

    // A new start begins with an empty buffer.
    processor.startRecordingLive(std::nullopt);
    // Not compared with zero, since the new capture may already have delivered a buffer.
    EXPECT_LT(processor.audioSamples().size(), stopped);
    EXPECT_EQ(processor.lastInputDevice(), std::nullopt);
}

TEST_F(MicrophoneCapture, StreamsBuffersUntilTheConsumerLeaves) {
    AudioProcessor processor;
    auto [stream, continuation] = processor.startStreamingRecordingLive(std::nullopt);
    size_t received = 0;
    while (received < 8000) {
        auto buffer = stream.next();
        ASSERT_TRUE(buffer);
        received += buffer->size();
    }
    EXPECT_TRUE(processor.isCapturing());
    stream.cancel();
    // Nothing here waits, so cancel() must have ended the capture and removed the buffer callback
    // by the time it returns.
    EXPECT_FALSE(processor.isCapturing());
    EXPECT_FALSE(processor.audioBufferCallback());
}

TEST_F(MicrophoneCapture, AServerThatStopsAnsweringFailsTheListNotTheCaller) {
    ASSERT_EQ(AudioProcessor::getAudioDevices().size(), 2u);  // connected
    platform::SoundServer::setRequestTimeout(300ms);
    const pid_t pid = server_->pid();
    ASSERT_GT(pid, 0);
    // A stopped process keeps its socket open but answers nothing, so the 300 ms timeout has to
    // end the request. No ASSERT may stand between here and SIGCONT, since an early return would
    // leave the server frozen and the short timeout in place for later tests.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    test::LogCapture log;
    const auto devices = AudioProcessor::getAudioDevices();
    ::kill(pid, SIGCONT);
    platform::SoundServer::setRequestTimeout(5000ms);
    EXPECT_TRUE(devices.empty());
    // This message belongs to a request that got no reply on an open connection; the one about the
    // number of devices appears when there is no connection, as in the next test.
    EXPECT_TRUE(log.contains("Error: Unable to get the audio device IDs."));
    EXPECT_FALSE(log.contains("Error: Unable to get the number of audio devices."));
}

TEST(MicrophoneCaptureWithoutServer, FailsClearly) {
    TempDir dir;
    const char* previous = std::getenv("PULSE_SERVER");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-such-socket").string()).c_str(), 1);
    test::LogCapture log;
    AudioProcessor processor;
    // Puts samples in place, so the check after the failed start can tell emptied from never
    // filled.
    processor.processBuffer(std::vector<float>(100, 0.1f));
    EXPECT_THROW(processor.startRecordingLive(std::nullopt), platform::AudioEngineError);
    // A failed start has already emptied the samples but changed nothing else.
    EXPECT_TRUE(processor.audioSamples().empty());
    EXPECT_FALSE(processor.isCapturing());
    EXPECT_TRUE(AudioProcessor::getAudioDevices().empty());
    EXPECT_TRUE(log.contains("Error: Unable to get the number of audio devices."));
    // Starting a stream does not throw here; the failure comes out of the first next() instead.
    auto [stream, continuation] = processor.startStreamingRecordingLive(std::nullopt);
    EXPECT_THROW(stream.next(), platform::AudioEngineError);
    // Reached even when a check above fails, since the EXPECT macros do not return, so later tests
    // get the previous server address back.
    if (saved) {
        ::setenv("PULSE_SERVER", saved->c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
}

}  // namespace
}  // namespace narvox
