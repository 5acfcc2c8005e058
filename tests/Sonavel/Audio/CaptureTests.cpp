// The microphone and call-audio captures and the call detector, over a sound server of each test's
// own; the ranking and matching tables on their own.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/Audio/SoundServer.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/AudioProcesses.h"
#include "Sonavel/Audio/CallDetector.h"
#include "Sonavel/Audio/InputDevice.h"
#include "Sonavel/Audio/MicCapture.h"
#include "Sonavel/Audio/Resampler.h"
#include "Sonavel/Audio/SystemCapture.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "Sonavel/Services/SonavelError.h"
#include "Sonavel/Support/AppLog.h"
#include "tests/Sonavel/Support/AppLogLines.h"
#include "tests/Sonavel/Services/Notices.h"
#include "tests/support/PulseServer.h"

namespace sonavel {
namespace {

using namespace std::chrono_literals;
using test::PulseServer;
using test::onset;
using test::toneEnergy;
using test::pollUntil;

using Logged = test::AppLogLines;

// Two outputs (the call's and the room's) and microphone-like inputs made from their monitors. The
// inputs say they are USB devices, as a real headset does.
std::vector<std::string> standardModules() {
    return {
        "module-null-sink sink_name=callsink sink_properties=device.description=Call",
        "module-null-sink sink_name=micsink sink_properties=device.description=Room",
        "module-null-sink sink_name=deadsink sink_properties=device.description=Dead",
        "module-remap-source source_name=virtmic master=micsink.monitor "
        "source_properties='device.description=Virtual-Mic device.bus=usb'",
        "module-remap-source source_name=deadmic master=deadsink.monitor "
        "source_properties='device.description=Dead-Mic device.bus=usb'",
    };
}

int sinkInputOf(PulseServer& server, const std::string& binary);

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<PulseServer>(standardModules());
        if (!server_->available()) SONAVEL_SKIP_MISSING(server_->why());
        ASSERT_TRUE(server_->pactl("set-default-sink callsink"));
        ASSERT_TRUE(server_->pactl("set-default-source virtmic"));
    }
    std::unique_ptr<PulseServer> server_;
    test::TempDir dir_;
};

TEST_F(CaptureTest, CallTrackHoldsCallAppsButNotMediaPlayersOrThisProcess) {
    ASSERT_TRUE(test::makeTone(server_->file("call.wav"), 440, 6));
    ASSERT_TRUE(test::makeTone(server_->file("music.wav"), 1000, 6));
    ASSERT_TRUE(test::makeTone(server_->file("own.wav"), 2000, 6));
    auto writer = std::make_shared<TrackWriter>(dir_ / "outros.caf", platform::monotonicNanoseconds());
    SystemCapture capture;
    capture.start(writer);
    EXPECT_FALSE(capture.recordsWholeOutput());
    // The streams start after the capture: it follows them as they come.
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("call.wav")), "zoom");
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("music.wav")), "spotify");
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("own.wav")), "sonavel",
                    "--property=application.process.id=" + std::to_string(::getpid()));
    ASSERT_TRUE(pollUntil([&] { return capture.recordedStreams().size() == 1; }, 10s));
    ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.2f; }, 10s));
    // More than the two seconds measured below: under PipeWire the call can sound within half a second.
    std::this_thread::sleep_for(2500ms);
    capture.stop();
    EXPECT_TRUE(capture.recordedStreams().empty());

    const auto track = loadSamples(writer->url());
    ASSERT_GT(track.size(), 16000u * 2);
    // Measured from the moment the call sounds: on a loaded machine the players start late, and
    // the silence before them would dilute the energies.
    const std::size_t from = test::onset(track);
    const double call = toneEnergy(track, 440, from);
    EXPECT_GT(call, 1e-3);
    EXPECT_LT(toneEnergy(track, 1000, from), call / 1000) << "the media player was recorded";
    EXPECT_LT(toneEnergy(track, 2000, from), call / 1000) << "our own playback was recorded";
    // The track keeps time from its origin, also before anything played.
    EXPECT_NEAR(double(track.size()) / 16000.0, double(writer->frames()) / 16000.0, 0.01);
}

// Where the server records only the whole output, the call goes where the user takes it: to a
// headset plugged in during the call (the new default output, the call's stream moved there), and
// back to the speakers when the headset is pulled out.
TEST_F(CaptureTest, TheWholeOutputRecordedIsTheOneThatPlaysTheCallNow) {
    ASSERT_TRUE(test::makeTone(server_->file("call.wav"), 440, 60));
    auto writer = std::make_shared<TrackWriter>(dir_ / "outros.caf", platform::monotonicNanoseconds());
    SystemCapture::Timing timing;
    timing.perStream = false;
    SystemCapture capture(timing);
    capture.start(writer);
    ASSERT_TRUE(capture.recordsWholeOutput());
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("call.wav")), "zoom");
    ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.2f; }, 10s));

    std::string module;
    ASSERT_TRUE(server_->pactl(
        "load-module module-null-sink sink_name=headset sink_properties=device.description=Headset",
        &module));
    ASSERT_TRUE(server_->pactl("set-default-sink headset"));
    const int call = sinkInputOf(*server_, "zoom");
    ASSERT_GE(call, 0);
    ASSERT_TRUE(server_->pactl("move-sink-input " + std::to_string(call) + " headset"));
    std::this_thread::sleep_for(1500ms);
    const std::int64_t onHeadset = writer->frames();
    std::this_thread::sleep_for(2000ms);
    const std::int64_t headsetOut = writer->frames();
    // Pulled out: the server takes the call back to the speakers.
    ASSERT_TRUE(server_->pactl("unload-module " + std::to_string(std::atoi(module.c_str()))));
    ASSERT_TRUE(server_->pactl("set-default-sink callsink"));
    std::this_thread::sleep_for(1500ms);
    const std::int64_t backOnSpeakers = writer->frames();
    std::this_thread::sleep_for(2000ms);
    capture.stop();

    const auto track = loadSamples(writer->url());
    ASSERT_GE(std::int64_t(track.size()), writer->frames() - 16000);
    EXPECT_GT(toneEnergy(track, 440, std::size_t(onHeadset), std::size_t(headsetOut)), 1e-3)
        << "the call on the headset was not recorded";
    EXPECT_GT(toneEnergy(track, 440, std::size_t(backOnSpeakers)), 1e-3)
        << "the call back on the speakers was not recorded";
}

// A frozen sound server runs again, and answers in time again, whatever the test's outcome.
struct Thawed {
    PulseServer& server;
    ~Thawed() {
        ::kill(server.pid(), SIGCONT);
        platform::SoundServer::setRequestTimeout(5000ms);
    }
};

// The call capture cannot start when the recording does (the server does not answer at that
// moment, as while a headset switches its profile): the caller is told, and the capture goes on
// trying until the call is recorded, the track kept in time from its origin.
TEST_F(CaptureTest, ACallCaptureThatCannotStartIsTriedAgainUntilTheCallIsRecorded) {
    ASSERT_TRUE(test::makeTone(server_->file("call.wav"), 440, 60));
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("call.wav")), "zoom");
    ASSERT_TRUE(pollUntil([&] { return sinkInputOf(*server_, "zoom") >= 0; }, 10s));
    Logged log;
    Thawed thaw{*server_};
    (void)platform::SoundServer::shared().info();  // connected before the server freezes
    platform::SoundServer::setRequestTimeout(300ms);
    auto writer = std::make_shared<TrackWriter>(dir_ / "outros.caf", platform::monotonicNanoseconds());
    const auto origin = std::chrono::steady_clock::now();
    auto secondsIn = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
    };
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    SystemCapture capture;
    EXPECT_THROW(capture.start(writer), SonavelError);
    std::this_thread::sleep_for(1500ms);  // several watch periods with the server still frozen
    const double frozenUntil = secondsIn();
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    platform::SoundServer::setRequestTimeout(5000ms);
    ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.2f; }, 20s)) << "the call was never recorded\n"
                                                                       << log.all();
    std::this_thread::sleep_for(1000ms);
    const double stoppedAt = secondsIn();
    capture.stop();

    const auto track = loadSamples(writer->url());
    EXPECT_NEAR(double(track.size()) / 16000.0, stoppedAt, 0.5) << "the track does not start at its origin";
    EXPECT_EQ(toneEnergy(track, 440, 0, std::size_t((frozenUntil - 0.2) * 16000)), 0.0);
    EXPECT_GT(toneEnergy(track, 440, track.size() - 8000), 1e-3);
}

// The server refuses to record a call's stream it still plays (it does not know it yet, or no
// longer while it moves): the capture looks again, and records it, with no later event to tell it.
TEST_F(CaptureTest, ACallStreamTheServerRefusedToRecordIsRecordedOnALaterLook) {
    struct Allowed {
        ~Allowed() { SystemCapture::refuseStreamOpensForTesting(0); }
    } allowed;
    ASSERT_TRUE(test::makeTone(server_->file("call.wav"), 440, 60));
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("call.wav")), "zoom");
    ASSERT_TRUE(pollUntil([&] { return sinkInputOf(*server_, "zoom") >= 0; }, 10s));
    // Settled: the stream's own reports came and went before the capture starts.
    std::this_thread::sleep_for(500ms);
    Logged log;
    auto writer = std::make_shared<TrackWriter>(dir_ / "outros.caf", platform::monotonicNanoseconds());
    SystemCapture capture;
    SystemCapture::refuseStreamOpensForTesting(2);
    capture.start(writer);
    EXPECT_FALSE(capture.recordsWholeOutput());
    ASSERT_TRUE(pollUntil([&] { return capture.recordedStreams().size() == 1; }, 10s))
        << "the call's stream was never recorded\n"
        << log.all();
    ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.2f; }, 10s));
    std::this_thread::sleep_for(1000ms);
    capture.stop();
    EXPECT_FALSE(capture.recordsWholeOutput()) << "a refusal of one stream is no refusal of per-stream recording";
    const auto track = loadSamples(writer->url());
    EXPECT_GT(toneEnergy(track, 440, track.size() - 8000), 1e-3);
}

// A call stream's open fails for a reason that may pass (the server did not answer in time): it is
// tried again, and the call track keeps to the call, the music beside it left out. Only an open that
// keeps failing has the capture take the whole output, and then the call is still recorded.
TEST_F(CaptureTest, ACallStreamWhoseOpenFailedOnceIsTriedAgainBeforeTheWholeOutputIsTaken) {
    struct Allowed {
        ~Allowed() { SystemCapture::failStreamOpensForTesting(0); }
    } allowed;
    ASSERT_TRUE(test::makeTone(server_->file("call.wav"), 440, 60));
    ASSERT_TRUE(test::makeTone(server_->file("music.wav"), 1000, 60));
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("call.wav")), "zoom");
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("music.wav")), "spotify");
    ASSERT_TRUE(pollUntil([&] { return sinkInputOf(*server_, "zoom") >= 0 && sinkInputOf(*server_, "spotify") >= 0; },
                          10s));
    std::this_thread::sleep_for(500ms);
    const struct {
        const char* name;
        int failures;
        bool whole;
    } cases[] = {
        {"an open that failed once", 1, false},
        {"two in a row", 2, false},
        {"an open that keeps failing", 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logged log;
        auto writer = std::make_shared<TrackWriter>(dir_ / (std::string(c.name) + ".caf"), platform::monotonicNanoseconds());
        SystemCapture capture;
        SystemCapture::failStreamOpensForTesting(c.failures);
        capture.start(writer);
        if (c.whole) {
            ASSERT_TRUE(pollUntil([&] { return capture.recordsWholeOutput(); }, 20s)) << log.all();
        } else {
            ASSERT_TRUE(pollUntil([&] { return capture.recordedStreams().size() == 1; }, 20s))
                << "the call's stream was never recorded\n"
                << log.all();
        }
        ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.2f; }, 10s));
        std::this_thread::sleep_for(1500ms);
        capture.stop();
        SystemCapture::failStreamOpensForTesting(0);
        EXPECT_EQ(capture.recordsWholeOutput(), c.whole) << log.all();
        const auto track = loadSamples(writer->url());
        ASSERT_GT(track.size(), 16000u);
        const std::size_t from = track.size() - 16000;
        const double call = toneEnergy(track, 440, from);
        EXPECT_GT(call, 1e-3) << "the call was not recorded";
        if (c.whole) {
            EXPECT_GT(toneEnergy(track, 1000, from), 1e-3) << "the whole output was not what was recorded";
        } else {
            EXPECT_LT(toneEnergy(track, 1000, from), call / 1000) << "the media player was recorded";
        }
    }
}

// Two call apps at once, and the first one's stream ending with a new one starting the moment
// after (a call app reopening its output; under PipeWire the new stream may take the old one's
// number): every stream is in the call track while it plays.
TEST_F(CaptureTest, TwoCallsAtOnceAndAStreamThatFollowsAnotherAreAllRecorded) {
    ASSERT_TRUE(test::makeTone(server_->file("first.wav"), 440, 3));
    ASSERT_TRUE(test::makeTone(server_->file("other.wav"), 2000, 30));
    ASSERT_TRUE(test::makeTone(server_->file("next.wav"), 1000, 30));
    Logged log;
    auto writer = std::make_shared<TrackWriter>(dir_ / "outros.caf", platform::monotonicNanoseconds());
    SystemCapture capture;
    capture.start(writer);
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("first.wav")), "zoom");
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("other.wav")), "teams");
    ASSERT_TRUE(pollUntil([&] { return capture.recordedStreams().size() == 2; }, 10s)) << log.all();
    ASSERT_TRUE(pollUntil([&] { return sinkInputOf(*server_, "zoom") < 0; }, 20s, 10ms));
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("next.wav")), "zoom");
    const auto nextAt = std::size_t(writer->frames());
    ASSERT_TRUE(pollUntil([&] { return sinkInputOf(*server_, "zoom") >= 0; }, 10s));
    std::this_thread::sleep_for(3000ms);
    const auto streams = capture.recordedStreams();
    capture.stop();
    EXPECT_EQ(streams.size(), 2u) << log.all();

    const auto track = loadSamples(writer->url());
    ASSERT_GT(track.size(), nextAt + 16000);
    EXPECT_GT(toneEnergy(track, 440, 0, nextAt), 1e-4) << "the first call was not recorded";
    EXPECT_GT(toneEnergy(track, 2000, nextAt), 1e-3) << "the second call app was not recorded";
    // From a second after it began, the new stream sounds in the track to the end.
    EXPECT_GT(toneEnergy(track, 1000, track.size() - 16000), 1e-3) << "the stream that followed was not recorded\n"
                                                                   << log.all();
}

TEST_F(CaptureTest, MicrophoneRecordsTheVirtualMicrophoneAndLeavesAnAllZeroInput) {
    ASSERT_TRUE(test::makeTone(server_->file("voice.wav"), 440, 12));
    server_->client("paplay", "-d micsink " + test::shellQuote(server_->file("voice.wav")), "speaker");
    // The silent input is the default one, so it ranks first. Digital silence plays into it, as a
    // muted microphone delivers zeros.
    ASSERT_TRUE(server_->pactl("set-default-source deadmic"));
    ASSERT_TRUE(test::makeTone(server_->file("zeros.wav"), 440, 30, 0));
    server_->client("paplay", "-d deadsink " + test::shellQuote(server_->file("zeros.wav")), "muted");

    auto writer = std::make_shared<TrackWriter>(dir_ / "eu.caf", platform::monotonicNanoseconds());
    MicCapture mic(MicCapture::Timing{1000ms});
    mic.start(writer);
    const auto candidates = mic.candidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].serverName, "deadmic");
    EXPECT_EQ(candidates[1].serverName, "virtmic");
    for (const auto& c : candidates) EXPECT_EQ(c.transport, InputDevice::usb);
    EXPECT_EQ(mic.currentSource(), "deadmic");

    ASSERT_TRUE(pollUntil([&] { return mic.current() == 1; }, 30s)) << "the all-zero input was kept";
    EXPECT_EQ(mic.currentSource(), "virtmic");
    ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.2f; }, 30s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(mic.current(), 1) << "a live input is kept";
    mic.stop();

    const auto track = loadSamples(writer->url());
    ASSERT_GT(track.size(), 16000u * 2);
    // Silence while on the dead input, the tone at the end.
    EXPECT_EQ(toneEnergy(track, 440, 0, 8000), 0.0);
    EXPECT_GT(toneEnergy(track, 440, track.size() - 8000), 1e-3);
    EXPECT_EQ(std::int64_t(track.size()), writer->frames());
}

// A headset's microphone (the default input) and a laptop's built-in one beside it, each hearing a
// room of its own (the monitor of an output), so a track tells which was recorded.
class TwoMicrophones : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<PulseServer>(std::vector<std::string>{
            "module-null-sink sink_name=headroom sink_properties=device.description=Head",
            "module-null-sink sink_name=laproom sink_properties=device.description=Lap",
            "module-remap-source source_name=headmic master=headroom.monitor "
            "source_properties='device.description=Headset-Mic device.bus=usb'",
            "module-remap-source source_name=lapmic master=laproom.monitor "
            "source_properties='device.description=Laptop-Mic device.bus=pci device.form_factor=internal'",
        });
        if (!server_->available()) SONAVEL_SKIP_MISSING(server_->why());
        ASSERT_TRUE(server_->pactl("set-default-source headmic"));
    }
    // A minute of a tone in a room ("headroom" or "laproom"); a volume of 0 is exact zeros.
    void play(const std::string& room, double hz, double volume = 0.5) {
        const auto file = server_->file(room + ".wav");
        ASSERT_TRUE(test::makeTone(file, hz, 60, volume));
        server_->client("paplay", "-d " + room + " " + test::shellQuote(file.string()), room);
    }
    // A fresh capture into a fresh track (the previous one stops first).
    void startMic(std::chrono::milliseconds silenceCheck) {
        mic_.reset();
        writer_ = std::make_shared<TrackWriter>(dir_ / ("eu-" + std::to_string(++tracks_) + ".caf"),
                                                platform::monotonicNanoseconds());
        mic_ = std::make_unique<MicCapture>(MicCapture::Timing{silenceCheck});
        mic_->start(writer_);
    }

    std::unique_ptr<PulseServer> server_;
    test::TempDir dir_;
    int tracks_ = 0;
    std::shared_ptr<TrackWriter> writer_;
    std::unique_ptr<MicCapture> mic_;  // stops before the rest goes
};

TEST_F(TwoMicrophones, AMicrophoneMutedAtTheServerIsKeptAndRecordedOnceUnmuted) {
    play("headroom", 1000);
    play("laproom", 440);
    // The user joins with the headset's microphone muted (the keyboard's mic-mute key), or turned
    // all the way down: it delivers exact zeros, which is no dead device.
    struct Case {
        const char* mute;
        const char* unmute;
    };
    for (const Case& c : {Case{"set-source-mute headmic 1", "set-source-mute headmic 0"},
                          Case{"set-source-volume headmic 0", "set-source-volume headmic 100%"}}) {
        SCOPED_TRACE(c.mute);
        ASSERT_TRUE(server_->pactl(c.mute));
        startMic(1000ms);
        ASSERT_EQ(mic_->candidates().size(), 2u);
        EXPECT_EQ(mic_->currentSource(), "headmic");
        // Well past several silence checks, the muted headset is still the one recorded.
        std::this_thread::sleep_for(3500ms);
        EXPECT_EQ(mic_->currentSource(), "headmic") << "moved to another microphone while the user had muted";
        EXPECT_EQ(writer_->peak(), 0.0f) << "recorded while the user had muted";
        const std::int64_t mutedUntil = writer_->frames();

        ASSERT_TRUE(server_->pactl(c.unmute));
        ASSERT_TRUE(pollUntil([&] { return writer_->peak() > 0.2f; }, 10s));
        std::this_thread::sleep_for(3500ms);
        EXPECT_EQ(mic_->currentSource(), "headmic");
        mic_->stop();

        const auto track = loadSamples(writer_->url());
        ASSERT_GT(track.size(), std::size_t(mutedUntil) + 16000);
        EXPECT_EQ(toneEnergy(track, 440, 0, std::size_t(mutedUntil)), 0.0);
        EXPECT_EQ(toneEnergy(track, 1000, 0, std::size_t(mutedUntil)), 0.0);
        // After the unmute: the headset's voice, not the laptop's room.
        const std::size_t last = track.size() - 16000;
        const double voice = toneEnergy(track, 1000, last);
        EXPECT_GT(voice, 1e-3);
        EXPECT_LT(toneEnergy(track, 440, last), voice / 1000) << "the laptop's microphone was recorded";
    }
}

TEST_F(TwoMicrophones, ADeadMicrophoneIsLeftOnceItStaysSilentAfterTheUnmute) {
    play("headroom", 1000, 0);  // exact zeros even unmuted: a dead device
    play("laproom", 440);
    ASSERT_TRUE(server_->pactl("set-source-mute headmic 1"));
    startMic(1000ms);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(mic_->currentSource(), "headmic");
    ASSERT_TRUE(server_->pactl("set-source-mute headmic 0"));
    EXPECT_TRUE(pollUntil([&] { return mic_->currentSource() == "lapmic"; }, 10s)) << "a dead input was kept";
    EXPECT_TRUE(pollUntil([&] { return writer_->peak() > 0.2f; }, 10s));
}

// A frozen sound server runs again, and answers in time again, before the capture stops, whatever
// the test's outcome.
struct ThawOnExit {
    PulseServer& server;
    ~ThawOnExit() {
        ::kill(server.pid(), SIGCONT);
        platform::SoundServer::setRequestTimeout(5000ms);
    }
};

// The silence check moves on from a dead microphone while the server does not answer (frozen, as a
// busy or swapped-out server is, or refusing the input): starting the next input fails. Once the
// server answers again, the capture has an input again and moves on to the live one, without a
// fresh alert at each try in between.
TEST_F(TwoMicrophones, AFailedMoveAwayFromADeadMicrophoneIsTriedAgainUntilAnInputRecords) {
    play("headroom", 1000, 0);  // a dead device
    play("laproom", 440);
    Logged log;
    test::Notices notices;
    ThawOnExit thaw{*server_};
    platform::SoundServer::setRequestTimeout(300ms);
    startMic(2000ms);
    EXPECT_EQ(mic_->currentSource(), "headmic");
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    ASSERT_TRUE(pollUntil([&] { return log.count("Microfone não trocou") > 0; }, 20s)) << log.all();
    // Several watch periods with the server still frozen.
    std::this_thread::sleep_for(2000ms);
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    platform::SoundServer::setRequestTimeout(5000ms);
    EXPECT_TRUE(pollUntil([&] { return writer_->peak() > 0.2f; }, 20s))
        << "the microphone stayed dead\n" << log.all();
    EXPECT_EQ(mic_->currentSource(), "lapmic");
    EXPECT_EQ(log.count("Microfone não trocou"), 1) << log.all();
    // An input records again: the notice that the move failed is over.
    EXPECT_EQ(notices.shown("Sonavel: Microfone não trocou"), 1);
    EXPECT_EQ(notices.onScreen("Sonavel: Microfone não trocou"), 0);
}


// The capture cannot start when the recording does (here the sound server does not answer, as
// with an input busy at that moment): the caller is told, and the watch goes on trying until an
// input records, the track filled with silence from its origin.
TEST_F(TwoMicrophones, AStartThatFailsIsTriedAgainUntilAnInputRecords) {
    play("headroom", 1000);
    Logged log;
    ThawOnExit thaw{*server_};
    (void)platform::SoundServer::shared().info();  // connected before the server freezes
    platform::SoundServer::setRequestTimeout(300ms);
    writer_ = std::make_shared<TrackWriter>(dir_ / "eu-late.caf", platform::monotonicNanoseconds());
    const auto origin = std::chrono::steady_clock::now();
    auto secondsIn = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count(); };
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    mic_ = std::make_unique<MicCapture>(MicCapture::Timing{2000ms});
    EXPECT_THROW(mic_->start(writer_), std::exception);
    // Several watch periods with the server still frozen.
    std::this_thread::sleep_for(1500ms);
    const double frozenUntil = secondsIn();
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    platform::SoundServer::setRequestTimeout(5000ms);
    ASSERT_TRUE(pollUntil([&] { return writer_->peak() > 0.2f; }, 20s)) << "the microphone was never started\n"
                                                                         << log.all();
    EXPECT_EQ(mic_->currentSource(), "headmic");
    std::this_thread::sleep_for(1000ms);
    const double stoppedAt = secondsIn();
    mic_->stop();
    // The start's failure is the caller's to tell, once; the retries raise nothing.
    EXPECT_EQ(log.count("Microfone"), 0) << log.all();

    const auto track = loadSamples(writer_->url());
    EXPECT_NEAR(double(track.size()) / 16000.0, stoppedAt, 0.5) << "the track does not start at its origin";
    EXPECT_EQ(toneEnergy(track, 1000, 0, std::size_t((frozenUntil - 0.2) * 16000)), 0.0);
    EXPECT_GT(toneEnergy(track, 1000, track.size() - 8000), 1e-3);
}

TEST_F(TwoMicrophones, TheMicrophoneFollowsTheDefaultInputToAnotherDeviceAndBack) {
    play("headroom", 1000);
    play("laproom", 440);
    // The call app records the default input, whichever it is.
    server_->client("parec", "", "zoom");
    // A remapped test input starts slowly while its master renders in rounds of up to two
    // seconds; readers at a low latency keep the rounds short, so each starts at once, as a
    // microphone does.
    server_->client("parec", "-d headroom.monitor --latency-msec=20", "meter");
    server_->client("parec", "-d laproom.monitor --latency-msec=20", "meter");
    Logged log;
    startMic(4000ms);
    EXPECT_EQ(mic_->currentSource(), "headmic");
    ASSERT_TRUE(pollUntil([&] { return writer_->peak() > 0.2f; }, 10s));
    std::this_thread::sleep_for(1000ms);

    // The user picks the laptop's microphone in the desktop's settings, and later the headset again.
    ASSERT_TRUE(server_->pactl("set-default-source lapmic"));
    EXPECT_TRUE(pollUntil([&] { return mic_->currentSource() == "lapmic"; }, 10s)) << "stayed on " << mic_->currentSource();
    const auto onLaptop = std::size_t(writer_->frames());
    std::this_thread::sleep_for(2500ms);
    // The writer may still hold the blocks after the switch's pause: the stretch ends where what
    // came before the switch back is written.
    EXPECT_TRUE(pollUntil([&] { return std::size_t(writer_->frames()) > onLaptop + 32000; }, 10s));
    const auto laptopUntil = std::size_t(writer_->frames());
    ASSERT_TRUE(server_->pactl("set-default-source headmic"));
    EXPECT_TRUE(pollUntil([&] { return mic_->currentSource() == "headmic"; }, 10s)) << "stayed on " << mic_->currentSource();
    std::this_thread::sleep_for(2500ms);
    mic_->stop();
    const double seconds = double(platform::monotonicNanoseconds() - writer_->originHost()) / 1e9;
    for (const auto& line : log.lines()) ADD_FAILURE() << line;

    const auto track = loadSamples(writer_->url());
    EXPECT_NEAR(double(track.size()) / 16000.0, seconds, 0.5);
    // Each stretch holds the microphone chosen then.
    const double laptop = toneEnergy(track, 440, onLaptop + 8000, laptopUntil);
    EXPECT_GT(laptop, 1e-3);
    EXPECT_LT(toneEnergy(track, 1000, onLaptop + 8000, laptopUntil), laptop / 1000);
    const double headset = toneEnergy(track, 1000, track.size() - 16000);
    EXPECT_GT(headset, 1e-3);
    EXPECT_LT(toneEnergy(track, 440, track.size() - 16000), headset / 1000);
    // No hole longer than a switch: the longest run of exact silence after the first sound.
    std::size_t longest = 0;
    for (std::size_t i = onset(track), run = 0; i < track.size(); ++i) {
        run = track[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 8000u) << "a hole of " << double(longest) / 16000 << " s";
}

// The user picks another input while an app still records the one we are on. PipeWire's session
// manager moves the call app's stream over only after the default changed (and the input we leave
// reads as running a moment longer); an app on an input that was not the default stays there on
// either server. The pick is what gets recorded.
TEST_F(TwoMicrophones, TheChosenInputIsRecordedWhileTheOldOneStillRuns) {
    play("headroom", 1000);
    play("laproom", 440);
    // A third input is the default; the call app records the headset's, which ranks first so.
    ASSERT_TRUE(server_->pactl("load-module module-remap-source source_name=othermic master=laproom.monitor"));
    ASSERT_TRUE(server_->pactl("set-default-source othermic"));
    server_->client("parec", "-d headmic", "zoom");
    server_->client("parec", "-d headroom.monitor --latency-msec=20", "meter");
    server_->client("parec", "-d laproom.monitor --latency-msec=20", "meter");
    ASSERT_TRUE(pollUntil(
        [&] {
            std::string sources;
            return server_->pactl("list short sources", &sources) &&
                   sources.find("headmic") != std::string::npos &&
                   sources.find("RUNNING", sources.find("headmic")) < sources.find('\n', sources.find("headmic"));
        },
        10s));
    startMic(60000ms);
    EXPECT_EQ(mic_->currentSource(), "headmic");
    ASSERT_TRUE(pollUntil([&] { return writer_->peak() > 0.2f; }, 10s));
    ASSERT_TRUE(server_->pactl("set-default-source lapmic"));
    EXPECT_TRUE(pollUntil([&] { return mic_->currentSource() == "lapmic"; }, 10s)) << "stayed on " << mic_->currentSource();
    std::this_thread::sleep_for(2500ms);
    mic_->stop();

    const auto track = loadSamples(writer_->url());
    ASSERT_GT(track.size(), 16000u);
    const double laptop = toneEnergy(track, 440, track.size() - 16000);
    EXPECT_GT(laptop, 1e-3) << "the chosen input is not in the track";
    EXPECT_LT(toneEnergy(track, 1000, track.size() - 16000), laptop / 1000);
}

// Where a tone first sounds from `from` on, by windows of 25 ms; the track's length when it never does.
std::size_t toneOnset(const std::vector<float>& x, double hz, std::size_t from = 0) {
    constexpr std::size_t window = 400;
    for (std::size_t i = from; i + window <= x.size(); i += window) {
        if (toneEnergy(x, hz, i, i + window) > 1e-3) return i;
    }
    return x.size();
}

// A headset in its music profile: an output and a microphone that go away together when it switches
// to its call profile, where a new output and a new microphone take their place. The microphones
// hear the room, where the user speaks; a laptop's microphone beside them hears nothing.
struct HeadsetProfiles {
    std::vector<std::string> modules() const {
        return {
            "module-null-sink sink_name=roomsink sink_properties=device.description=Room",
            "module-null-sink sink_name=lapsink sink_properties=device.description=Lap",
            "module-remap-source source_name=lapmic master=lapsink.monitor "
            "source_properties='device.description=Laptop-Mic device.bus=pci device.form_factor=internal'",
        };
    }
    // Loads one profile's output and microphone, makes them the defaults, and keeps their modules.
    bool load(PulseServer& server, const std::string& profile) {
        std::string sink, source;
        if (!server.pactl("load-module module-null-sink sink_name=head_" + profile +
                              " sink_properties=device.description=Headset-" + profile,
                          &sink) ||
            !server.pactl("load-module module-remap-source source_name=headmic_" + profile +
                              " master=roomsink.monitor source_properties=device.bus=bluetooth",
                          &source)) {
            return false;
        }
        modules_ = {std::atoi(sink.c_str()), std::atoi(source.c_str())};
        return server.pactl("set-default-sink head_" + profile) && server.pactl("set-default-source headmic_" + profile);
    }
    bool unload(PulseServer& server, const std::vector<int>& modules) {
        bool ok = true;
        for (int m : modules) ok = server.pactl("unload-module " + std::to_string(m)) && ok;
        return ok;
    }
    std::vector<int> modules_;
};

// What the room plays stands for sound in the air, never for the call: a player the call capture
// takes for this process's own.
std::string ownProcess() { return "--property=application.process.id=" + std::to_string(::getpid()); }

// The index of the playback stream the given program plays; -1 when it plays none (PulseAudio counts
// from 0).
int sinkInputOf(PulseServer& server, const std::string& binary) {
    std::string out;
    if (!server.pactl("list sink-inputs", &out)) return -1;
    int index = -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sink Input #", 0) == 0) index = std::atoi(line.c_str() + 12);
        if (line.find("application.process.binary = \"" + binary + "\"") != std::string::npos) return index;
    }
    return -1;
}

TEST(HeadsetSwitch, AHeadsetSwitchingToItsCallProfileKeepsBothTracksRecordingAndAligned) {
    HeadsetProfiles headset;
    PulseServer server(headset.modules());
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(headset.load(server, "a2dp"));
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 60));
    ASSERT_TRUE(test::makeTone(server.file("marker.wav"), 2000, 1.5));
    // The room is never digitally silent: a faint hum, well below the marker.
    ASSERT_TRUE(test::makeTone(server.file("hum.wav"), 1000, 60, 0.02));
    server.client("paplay", "-d roomsink " + test::shellQuote(server.file("hum.wav")), "hum", ownProcess());
    // Each new microphone starts at once, as hardware does (see the test below).
    server.client("parec", "-d roomsink.monitor --latency-msec=20", "meter");
    Logged log;

    const auto origin = platform::monotonicNanoseconds();
    test::TempDir dir;
    auto micWriter = std::make_shared<TrackWriter>(dir / "eu.caf", origin);
    auto callWriter = std::make_shared<TrackWriter>(dir / "outros.caf", origin);
    MicCapture mic(MicCapture::Timing{4000ms});
    SystemCapture call;
    mic.start(micWriter);
    call.start(callWriter);
    EXPECT_EQ(mic.currentSource(), "headmic_a2dp");
    // The call starts: its app plays on the headset, which switches to its call profile: the new
    // output and microphone come, the call's stream moves over, the old pair goes.
    server.client("paplay", "-d head_a2dp " + test::shellQuote(server.file("call.wav")), "zoom");
    ASSERT_TRUE(pollUntil([&] { return callWriter->peak() > 0.2f && micWriter->peak() > 0; }, 10s));
    const int callStream = sinkInputOf(server, "zoom");
    ASSERT_GE(callStream, 0);
    const std::vector<int> a2dp = headset.modules_;
    ASSERT_TRUE(headset.load(server, "hsp"));
    ASSERT_TRUE(server.pactl("move-sink-input " + std::to_string(callStream) + " head_hsp"));
    ASSERT_TRUE(headset.unload(server, a2dp));

    EXPECT_TRUE(pollUntil([&] { return mic.currentSource() == "headmic_hsp"; }, 10s))
        << "the microphone is on " << mic.currentSource();
    EXPECT_TRUE(pollUntil([&] { return call.recordedStreams() == std::vector<std::uint32_t>{std::uint32_t(callStream)}; }, 10s));
    std::this_thread::sleep_for(1500ms);
    // One sound reaches both tracks at the same moment: the call app plays it where the microphone
    // hears it.
    server.client("paplay", "-d roomsink " + test::shellQuote(server.file("marker.wav")), "zoom");
    ASSERT_TRUE(pollUntil([&] { return micWriter->peak() > 0.2f; }, 10s)) << "the microphone track stayed silent";
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(mic.currentSource(), "headmic_hsp");
    call.stop();
    mic.stop();
    for (const auto& line : log.lines()) ADD_FAILURE() << line;

    const auto me = loadSamples(micWriter->url());
    const auto others = loadSamples(callWriter->url());
    EXPECT_NEAR(double(me.size()), double(others.size()), 16000 * 0.5);
    // The moved call is still recorded, the user's room is not in it.
    EXPECT_GT(toneEnergy(others, 440, others.size() - 16000), 1e-3) << "the call's stream is no longer recorded";
    // The hum would stand out at its own frequency. The call's own sound is not a clean tone: the
    // switch's pause and the marker's edges spread a little energy over every frequency, as much
    // as a millionth on a loaded machine, so the hum's frequency is read against its neighbours,
    // where nothing plays (the call's second harmonic, 880 Hz, kept clear).
    double around = 0;
    for (double hz : {950.0, 1050.0, 1100.0, 1150.0}) around = std::max(around, toneEnergy(others, hz));
    EXPECT_LT(toneEnergy(others, 1000), std::max(1e-6, 3 * around)) << "around the hum: " << around;
    // The marker lies at the same second of both tracks: within the quarter second a track leaves
    // unfilled as capture jitter (the switch's own pause may be that long) and the tenth of a
    // second by which the two paths' estimates of their capture times differ.
    const std::size_t inMe = onset(me);
    const std::size_t inOthers = toneOnset(others, 2000);
    ASSERT_LT(inMe, me.size());
    ASSERT_LT(inOthers, others.size());
    EXPECT_LE(std::llabs(std::int64_t(inMe) - std::int64_t(inOthers)), 4000 + 1600)
        << "mic at " << inMe << ", call at " << inOthers;
}

// The headset pulled out: the module whose arguments hold `argument` is unloaded.
::testing::AssertionResult unloadModuleWith(PulseServer& server, const std::string& argument) {
    std::string modules;
    if (!server.pactl("list short modules", &modules)) return ::testing::AssertionFailure() << "no module list";
    const auto line = modules.find(argument);
    if (line == std::string::npos)
        return ::testing::AssertionFailure() << "no module with " << argument << ":\n" << modules;
    // PipeWire numbers its modules from 536870912: more digits than PulseAudio's.
    const std::size_t start = modules.rfind('\n', line) + 1;
    const std::string index = modules.substr(start, modules.find('\t', start) - start);
    if (!server.pactl("unload-module " + std::to_string(std::atoi(index.c_str()))))
        return ::testing::AssertionFailure() << "module " << index << " was not unloaded";
    return ::testing::AssertionSuccess();
}

// Stretches of 2 ms or more of digital silence between `from` and `to` (samples): where they
// start and how long they last.
std::vector<std::pair<std::size_t, std::size_t>> silentStretches(const std::vector<float>& x, std::size_t from,
                                                                 std::size_t to) {
    std::vector<std::pair<std::size_t, std::size_t>> holes;
    std::size_t quiet = 0;
    to = std::min(to, x.size());
    for (std::size_t i = from; i < to; ++i) {
        if (std::fabs(x[i]) < 1e-3f) {
            ++quiet;
            continue;
        }
        if (quiet >= 32) holes.emplace_back(i - quiet, quiet);
        quiet = 0;
    }
    if (quiet >= 32) holes.emplace_back(to - quiet, quiet);
    return holes;
}

// The playback stream a module of the server plays; -1 when none.
int sinkInputOfModule(PulseServer& server, int module) {
    std::string out;
    if (!server.pactl("list sink-inputs", &out)) return -1;
    int index = -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sink Input #", 0) == 0) index = std::atoi(line.c_str() + 12);
        const auto owner = line.find("Owner Module: ");
        if (owner != std::string::npos && std::atoi(line.c_str() + owner + 14) == module) return index;
    }
    return -1;
}

struct OutputChange {
    const char* name;
    const char* headset;  // the second output's format
    bool callStartsOnHeadset;  // the call plays on the headset, which is then pulled out
};

void PrintTo(const OutputChange& c, std::ostream* os) { *os << c.name; }

class CallOutputChanges : public ::testing::TestWithParam<OutputChange> {};

// The call app's output changes mid-call: the user picks a headset in the sound settings (its
// stream moved there), of another rate or layout, or pulls out the headset it plays on (the
// server takes the stream back to the speakers). The call's track goes on at its pitch, losing at
// most the moment of the change: PulseAudio ends a stream's recording when the stream moves, and
// what the new output plays before the recording is opened again there reaches nobody. The call
// here is a loopback of the server's own tone, which no starved player interrupts.
TEST_P(CallOutputChanges, TheCallsTrackFollowsTheStreamToItsNewOutput) {
    const OutputChange& change = GetParam();
    PulseServer server({"module-sine-source source_name=tone frequency=440",
                        "module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                        std::string("module-null-sink sink_name=headset ") + change.headset +
                            " sink_properties=device.description=Headset"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-sink speakers"));
    const std::string first = change.callStartsOnHeadset ? "headset" : "speakers";
    std::string module;
    ASSERT_TRUE(server.pactl("load-module module-loopback source=tone sink=" + first + " latency_msec=20", &module));
    int call = -1;
    pollUntil([&] { return (call = sinkInputOfModule(server, std::atoi(module.c_str()))) >= 0; }, 10s);
    ASSERT_GE(call, 0);
    // Both outputs play with the short latency a call app asks for: a null output would otherwise
    // render two seconds ahead, which no monitor opened later receives.
    for (const char* output : {"speakers", "headset"})
        server.client("parec", std::string("-d ") + output + ".monitor --latency-msec=20", "meter");
    Logged log;
    test::TempDir dir;
    const auto origin = platform::monotonicNanoseconds();
    auto writer = std::make_shared<TrackWriter>(dir / "outros.caf", origin);
    SystemCapture capture;
    capture.start(writer);
    ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.01f; }, 10s));
    std::this_thread::sleep_for(2s);
    const std::int64_t before = writer->frames();
    if (change.callStartsOnHeadset) {
        ASSERT_TRUE(unloadModuleWith(server, "sink_name=headset"));
    } else {
        ASSERT_TRUE(server.pactl("move-sink-input " + std::to_string(call) + " headset"));
    }
    std::this_thread::sleep_for(3s);
    capture.stop();
    for (const auto& line : log.lines()) ADD_FAILURE() << line;

    const auto track = loadSamples(writer->url());
    // From half a second before the change.
    ASSERT_LT(test::onset(track, 0.005f) + 8000, std::size_t(before));
    const std::size_t from = std::size_t(before) - 8000;
    for (const auto& [at, length] : silentStretches(track, from, track.size() - 4000)) {
        EXPECT_LE(length, 4000u) << "the call's track has a hole of " << length << " samples at "
                                 << double(at) / 16000 << " s, the change at " << double(before) / 16000 << " s";
    }
    const double tone = toneEnergy(track, 440, std::size_t(before), track.size() - 4000);
    EXPECT_GT(tone, 1e-5);
    for (double wrong : {440.0 * 44100 / 48000, 440.0 * 48000 / 44100, 880.0})
        EXPECT_LT(toneEnergy(track, wrong, std::size_t(before), track.size() - 4000), tone / 30) << wrong;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CallOutputChanges,
    ::testing::Values(OutputChange{"MovedToAHeadset", "", false},
                      OutputChange{"MovedToA44kHeadset", "rate=44100", false},
                      OutputChange{"MovedToASurroundOutput", "channels=6 channel_map=surround-51", false},
                      OutputChange{"ItsHeadsetPulledOut", "", true},
                      OutputChange{"ItsSurroundHeadsetPulledOut", "rate=44100 channels=6 channel_map=surround-51", true}),
    [](const ::testing::TestParamInfo<OutputChange>& info) { return std::string(info.param.name); });

// The only microphone goes (a headset unplugged) and nothing can take its place: the capture
// says so, and takes the notice down once the headset is back and recorded.
TEST(MicCaptureAlone, TheMicrophoneStoppedNoticeGoesOnceAnInputRecordsAgain) {
    const std::string headset = "module-remap-source source_name=headmic master=room.monitor "
                                "source_properties=device.bus=usb";
    PulseServer server({"module-null-sink sink_name=room", headset});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-source headmic"));
    ASSERT_TRUE(test::makeTone(server.file("voice.wav"), 440, 60));
    server.client("paplay", "-d room " + test::shellQuote(server.file("voice.wav")), "speaker");
    Logged log;
    test::Notices notices;
    test::TempDir dir;
    auto writer = std::make_shared<TrackWriter>(dir / "eu.caf", platform::monotonicNanoseconds());
    MicCapture mic(MicCapture::Timing{60000ms});
    mic.start(writer);
    ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.2f; }, 10s));
    ASSERT_TRUE(unloadModuleWith(server, "source_name=headmic"));
    ASSERT_TRUE(pollUntil([&] { return notices.shown("Sonavel: Microfone parou durante a gravação") > 0; }, 20s))
        << log.all();
    EXPECT_EQ(notices.onScreen("Sonavel: Microfone parou durante a gravação"), 1);
    std::string loaded;
    ASSERT_TRUE(server.pactl("load-module " + headset, &loaded));
    ASSERT_TRUE(server.pactl("set-default-source headmic"));
    EXPECT_TRUE(pollUntil([&] { return mic.currentSource() == "headmic"; }, 30s))
        << "the headset was not taken up\n" << log.all();
    EXPECT_TRUE(pollUntil([&] { return notices.onScreen("Sonavel: Microfone parou") == 0; }, 20s))
        << "the notice stays up with the microphone recording again\n" << log.all();
    mic.stop();
}

// "Microfone parou durante a gravação" names no meeting: it stays true of its recording after the
// stop, but once the next recording's microphone starts it would be read as telling of that one.
TEST(MicCaptureAlone, TheMicrophoneStoppedNoticeOfAnEndedRecordingGoesWhenTheNextOneStarts) {
    PulseServer server({"module-null-sink sink_name=room"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    const std::string headset = "module-remap-source source_name=headmic master=room.monitor "
                                "source_properties=device.bus=usb";
    ASSERT_TRUE(server.pactl("load-module " + headset));
    ASSERT_TRUE(server.pactl("set-default-source headmic"));
    ASSERT_TRUE(test::makeTone(server.file("voice.wav"), 440, 60));
    server.client("paplay", "-d room " + test::shellQuote(server.file("voice.wav")), "speaker");
    Logged log;
    test::Notices notices;
    test::TempDir dir;
    const std::string stopped = "Sonavel: Microfone parou durante a gravação";
    {
        auto writer = std::make_shared<TrackWriter>(dir / "first.caf", platform::monotonicNanoseconds());
        MicCapture mic(MicCapture::Timing{60000ms});
        mic.start(writer);
        ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.2f; }, 10s));
        // The only microphone goes, and nothing takes its place until the recording ends.
        ASSERT_TRUE(unloadModuleWith(server, "source_name=headmic"));
        ASSERT_TRUE(pollUntil([&] { return notices.shown(stopped) > 0; }, 20s)) << log.all();
        mic.stop();
    }
    EXPECT_EQ(notices.onScreen(stopped), 1) << "the recording that lost its microphone is no longer told";
    // The next recording, with the headset back.
    ASSERT_TRUE(server.pactl("load-module " + headset));
    ASSERT_TRUE(server.pactl("set-default-source headmic"));
    auto writer = std::make_shared<TrackWriter>(dir / "second.caf", platform::monotonicNanoseconds());
    MicCapture next(MicCapture::Timing{60000ms});
    next.start(writer);
    EXPECT_EQ(notices.onScreen(stopped), 0) << "the last recording's notice is taken for this one's";
    EXPECT_TRUE(pollUntil([&] { return writer->peak() > 0.2f; }, 10s));
    next.stop();

    // Back to back: the next recording's capture starts while the last one's is still to stop (a
    // call joined as the last one ends). Its notice goes with that stop all the same.
    {
        auto lastWriter = std::make_shared<TrackWriter>(dir / "third.caf", platform::monotonicNanoseconds());
        MicCapture last(MicCapture::Timing{60000ms});
        last.start(lastWriter);
        ASSERT_TRUE(pollUntil([&] { return lastWriter->peak() > 0.2f; }, 10s));
        ASSERT_TRUE(unloadModuleWith(server, "source_name=headmic"));
        ASSERT_TRUE(pollUntil([&] { return notices.onScreen(stopped) == 1; }, 20s)) << log.all();
        auto nextWriter = std::make_shared<TrackWriter>(dir / "fourth.caf", platform::monotonicNanoseconds());
        MicCapture following(MicCapture::Timing{60000ms});
        try {
            following.start(nextWriter);  // no microphone yet: it goes on trying
        } catch (const std::exception&) {
        }
        last.stop();
        EXPECT_EQ(notices.onScreen(stopped), 0)
            << "the ended recording's notice stays up through the next one";
        following.stop();
    }
}

// The capture hands the track fixed blocks of 4,096 frames; what it holds of one not yet full at
// a stop (half a second at a headset's 8 kHz call rate) is the user's last words, and goes to the
// track too. The input is suspended first, so that nothing more comes and what the capture holds
// stays where it is.
TEST(MicCaptureAlone, TheLastMomentBeforeAStopReachesTheTrack) {
    PulseServer server({"module-null-sink sink_name=room rate=8000",
                        "module-remap-source source_name=callmic master=room.monitor source_properties=device.bus=usb"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-source callmic"));
    ASSERT_TRUE(test::makeTone(server.file("voice.wav"), 440, 30));
    server.client("paplay", "-d room " + test::shellQuote(server.file("voice.wav")), "speaker");
    test::TempDir dir;
    auto writer = std::make_shared<TrackWriter>(dir / "eu.caf", platform::monotonicNanoseconds());
    MicCapture mic(MicCapture::Timing{60000ms});
    mic.start(writer);
    ASSERT_TRUE(pollUntil([&] { return writer->frames() > 16000; }, 10s));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(server.pactl("suspend-source callmic 1"));
    std::this_thread::sleep_for(1000ms);  // whatever the server still sends has arrived
    const std::int64_t before = writer->frames();
    mic.stop();
    const std::vector<float> track = loadSamples(writer->url());
    EXPECT_EQ(std::int64_t(track.size()), writer->frames());
    // Without the held frames, only the resampler's own tail would come, then the silence that
    // takes the track to the stop.
    const auto voiced = std::count_if(track.begin() + std::min<std::ptrdiff_t>(before, std::ptrdiff_t(track.size())),
                                      track.end(), [](float x) { return x != 0; });
    Resampler resampler;
    auto block = platform::AudioPCMBuffer::make(*platform::AudioFormat::standard(8000, 1), 4096);
    block->setFrameLength(4096);
    (void)resampler.convert(*block);
    const auto tail = resampler.flush();
    EXPECT_GT(voiced, std::int64_t(tail ? tail->frameLength() : 0) + 8) << "what the capture held at the stop was dropped";
}

// A sound server starved of the processor (here frozen) while the user speaks their last words:
// it runs again only once the stop was asked. The track still reaches the stop, with what the
// server hands over then in its place.
TEST(MicCaptureAlone, WhatTheServerStillHoldsAtAStopReachesTheTrack) {
    PulseServer server({"module-null-sink sink_name=room",
                        "module-remap-source source_name=callmic master=room.monitor source_properties=device.bus=usb"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-source callmic"));
    ASSERT_TRUE(test::makeTone(server.file("voice.wav"), 440, 120));
    server.client("paplay", "-d room " + test::shellQuote(server.file("voice.wav")), "speaker");
    test::TempDir dir;
    const std::uint64_t origin = platform::monotonicNanoseconds();
    auto writer = std::make_shared<TrackWriter>(dir / "eu.caf", origin);
    MicCapture mic(MicCapture::Timing{60000ms, 500ms, 60000ms});
    mic.start(writer);
    ASSERT_TRUE(pollUntil([&] { return toneEnergy(loadSamples(writer->url()), 440) > 0.03; }, 20s));
    Thawed thawed{server};
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    const std::int64_t frozenAt = writer->frames();
    std::this_thread::sleep_for(1000ms);
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    std::thread thaw([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return stopping; });
        lock.unlock();
        std::this_thread::sleep_for(300ms);  // the stop is under way
        ::kill(server.pid(), SIGCONT);
    });
    const std::uint64_t stoppedAt = platform::monotonicNanoseconds();
    {
        std::lock_guard lock(m);
        stopping = true;
        cv.notify_all();
    }
    mic.stop();
    thaw.join();
    const auto stopFrame = std::int64_t(double(stoppedAt - origin) * 16000.0 / 1e9);
    std::vector<float> track = loadSamples(writer->url());
    EXPECT_GE(std::int64_t(track.size()), stopFrame) << "the track ends before the stop";
    EXPECT_EQ(std::int64_t(track.size()), writer->frames());
    // PulseAudio renders the time it stood still once it runs again: that is the user's voice, not
    // silence put in its place. (PipeWire leaves most of that time out, so there is little to take.)
    // A tone of 0.5 reads 0.0625 where it sounds.
    if (test::pipewireWanted()) return;
    track.resize(std::max<std::size_t>(track.size(), std::size_t(stopFrame)));
    EXPECT_GT(toneEnergy(track, 440, std::size_t(frozenAt), std::size_t(stopFrame)), 0.02)
        << "what the server held from " << frozenAt << " to the stop at " << stopFrame << " is not in the track";
}

TEST(MicCaptureAlone, SilentLastInputIsKeptWithoutAnAlert) {
    PulseServer server({"module-null-sink sink_name=deadsink",
                        "module-remap-source source_name=onlymic master=deadsink.monitor source_properties=device.bus=usb"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-source onlymic"));
    ASSERT_TRUE(test::makeTone(server.file("zeros.wav"), 440, 30, 0));
    server.client("paplay", "-d deadsink " + test::shellQuote(server.file("zeros.wav")), "muted");
    test::TempDir dir;
    Logged log;
    auto writer = std::make_shared<TrackWriter>(dir / "eu.caf", platform::monotonicNanoseconds());
    MicCapture mic(MicCapture::Timing{300ms});
    mic.start(writer);
    ASSERT_EQ(mic.candidates().size(), 1u);
    ASSERT_TRUE(pollUntil([&] { return writer->frames() > 8000; }, 30s));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(mic.current(), 0);
    EXPECT_EQ(mic.currentSource(), "onlymic");
    EXPECT_GT(writer->frames(), 0);
    EXPECT_EQ(writer->peak(), 0.0f);
    mic.stop();
    const auto logged = log.lines();
    EXPECT_TRUE(logged.empty()) << logged.front();
}

// An input in floating point (PipeWire's graph, or a sink kept in float) passes on what a player or
// a driver hands it as it is: here a tone with NaN and infinities all through it. The meters, the
// live transcription and the track get sound, never a value no sound has.
TEST(MicCaptureAlone, NaNAndInfinitiesFromTheInputReachNeitherTheMetersNorTheLiveSamples) {
    PulseServer server({"module-null-sink sink_name=room format=float32le rate=48000 channels=1",
                        "module-remap-source source_name=floatmic master=room.monitor source_properties=device.bus=usb"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-source floatmic"));
    {
        std::vector<float> samples(48000 * 30);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
            if (i % 97 == 0) samples[i] = std::numeric_limits<float>::quiet_NaN();
            if (i % 131 == 0) samples[i] = std::numeric_limits<float>::infinity();
            if (i % 173 == 0) samples[i] = -std::numeric_limits<float>::infinity();
        }
        std::string wav;
        auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav += char((v >> (8 * i)) & 0xff); };
        auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) wav += char((v >> (8 * i)) & 0xff); };
        const auto bytes = std::uint32_t(samples.size() * 4);
        wav += "RIFF", u32(36 + bytes), wav += "WAVEfmt ", u32(16);
        u16(3), u16(1), u32(48000), u32(48000 * 4), u16(4), u16(32);  // IEEE float, mono
        wav += "data", u32(bytes);
        wav.append(reinterpret_cast<const char*>(samples.data()), bytes);
        std::ofstream(server.file("nan.wav"), std::ios::binary) << wav;
    }
    server.client("paplay", "-d room " + test::shellQuote(server.file("nan.wav")), "browser");
    test::TempDir dir;
    auto writer = std::make_shared<TrackWriter>(dir / "eu.caf", platform::monotonicNanoseconds());
    std::atomic<std::int64_t> handed{0}, notFinite{0};
    writer->onSamples = [&](const std::vector<float>& block) {
        handed += std::int64_t(block.size());
        notFinite += std::count_if(block.begin(), block.end(), [](float x) { return !std::isfinite(x); });
    };
    MicCapture mic(MicCapture::Timing{60000ms});
    mic.start(writer);
    ASSERT_TRUE(pollUntil([&] { return writer->peak() > 0.2f && handed.load() > 3 * 16000; }, 20s));
    const float level = writer->level();
    mic.stop();
    writer->onSamples = nullptr;
    EXPECT_EQ(notFinite.load(), 0) << "of " << handed.load() << " samples handed to the live transcription";
    EXPECT_TRUE(std::isfinite(level)) << level;
    EXPECT_GT(level, 0.1f);
    const auto track = loadSamples(writer->url());
    EXPECT_GT(toneEnergy(track, 440, test::onset(track)), 1e-3);
}

TEST_F(CaptureTest, ProbeRecordsBrieflyIntoAThrowAwayFileAndRemovesIt) {
    test::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto probeFiles = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(runtime.path())) {
            n += e.path().filename().string().rfind("sonavel-probe-", 0) == 0;
        }
        return n;
    };
    SystemCapture::probe();
    EXPECT_EQ(probeFiles(), 1);
    EXPECT_TRUE(pollUntil([&] { return probeFiles() == 0; }, 10s));

    ::unsetenv("XDG_RUNTIME_DIR");
}

// Sessions started by su, ssh or cron may name a runtime folder that does not exist, or have none
// and a temporary folder that cannot be used. The probe failed in the first (the onboarding then
// said the system's audio could not be heard) and left its file in the working folder in the second.
TEST_F(CaptureTest, AProbeWhereTheRuntimeOrTemporaryFolderCannotServeRecordsInAnotherAndNeverInTheWorkingFolder) {
    test::TempDir temporary, working;
    const std::string missing = (temporary / "missing").string();
    const struct {
        const char* what;
        std::optional<std::string> runtime;
        std::string tmpdir;
    } cases[] = {
        {"a runtime folder that does not exist", missing, temporary.path().string()},
        {"no runtime folder and a temporary one that does not exist", std::nullopt, missing},
    };
    const std::filesystem::path before = std::filesystem::current_path();
    ASSERT_EQ(::chdir(working.path().c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::EnvironmentValue runtime("XDG_RUNTIME_DIR", c.runtime);
        test::EnvironmentValue tmpdir("TMPDIR", c.tmpdir);
        const auto failure = SystemCapture::tryProbe();
        EXPECT_FALSE(failure) << *failure;
        EXPECT_TRUE(std::filesystem::is_empty(working.path())) << "the probe wrote into the working folder";
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
    std::filesystem::current_path(before);
}

TEST(SystemCaptureProbe, WithoutASoundServerRaisesTheAlertSayingItIsNotRunning) {
    test::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (runtime.path() / "none").string()).c_str(), 1);
    Logged log;
    SystemCapture::probe();
    const auto logged = log.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Áudio do sistema indisponível: não consegui criar o tap de áudio do sistema: o servidor de "
                         "som (PulseAudio ou PipeWire) não está em execução");
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("PULSE_SERVER");
}

TEST_F(CaptureTest, InputListLeavesMonitorsOut) {
    const auto all = InputDevice::all();
    std::vector<std::string> names;
    for (const auto& d : all) names.push_back(d.serverName);
    EXPECT_EQ(names, (std::vector<std::string>{"virtmic", "deadmic"}));
    for (const auto& d : all) EXPECT_EQ(d.name.find("Monitor of"), std::string::npos);
}

TEST_F(CaptureTest, CallDetectorNamesTheAppWhileItRecordsTheMicrophone) {
    EXPECT_EQ(CallDetector::activeCallApp(), std::nullopt);
    // Playing is not taking input.
    ASSERT_TRUE(test::makeTone(server_->file("tone.wav"), 440, 20));
    server_->client("paplay", "-d callsink " + test::shellQuote(server_->file("tone.wav")), "chrome");
    // Recording a monitor is not taking input either.
    server_->client("parec", "-d callsink.monitor", "zoom");
    // Nor is recording one application's playback (PipeWire names no source for that stream).
    int chrome = -1;
    ASSERT_TRUE(pollUntil([&] { return (chrome = sinkInputOf(*server_, "chrome")) >= 0; }, 30s));
    server_->client("parec", "--monitor-stream=" + std::to_string(chrome), "slack");
    ASSERT_TRUE(pollUntil([&] { return AudioProcesses::all().size() >= 3; }, 30s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(CallDetector::activeCallApp(), std::nullopt);

    const int teams = server_->client("parec", "-d virtmic", "teams-for-linux");
    ASSERT_TRUE(pollUntil([&] { return CallDetector::activeCallApp() == std::optional<std::string>("Teams"); }, 30s));
    PulseServer::stopProcess(teams);
    EXPECT_TRUE(pollUntil([&] { return CallDetector::activeCallApp() == std::nullopt; }, 30s));

    // Our own recording never counts, even as a known call application.
    auto writer = std::make_shared<TrackWriter>(dir_ / "eu.caf", platform::monotonicNanoseconds());
    MicCapture mic;
    mic.start(writer);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CallDetector::activeCallApp(), std::nullopt);
    mic.stop();
}

// A call app in a Flatpak sandbox records the microphone through a binary of no call app. PipeWire's
// PulseAudio service reads the sandbox's /.flatpak-info and names the application on its streams;
// the detector knows the call by that name. The sandbox here: this machine's files through an
// overlay that adds /.flatpak-info, in a mount namespace of the client's own.
TEST_F(CaptureTest, CallDetectorKnowsAFlatpakCallAppByItsSandboxUnderPipewire) {
    if (!server_->isPipewire()) GTEST_SKIP() << "PulseAudio does not tell a sandboxed client apart";
    if (::geteuid() != 0 || !test::haveProgram("unshare") || !test::haveProgram("chroot")) {
        SONAVEL_SKIP_MISSING("root with unshare and chroot, for a sandboxed client");
    }
    const std::string box = (dir_ / "sandbox").string();
    const std::string served = server_->file("native").parent_path().string();
    const std::string script = "set -e\n"
                               "mount -t tmpfs tmpfs " + box + "\n"
                               "mkdir -p " + box + "/upper " + box + "/work " + box + "/root\n"
                               "mount -t overlay overlay -o lowerdir=/,upperdir=" + box + "/upper,workdir=" + box +
                               "/work " + box + "/root\n"
                               "printf '[Application]\\nname=us.zoom.Zoom\\n' > " + box + "/root/.flatpak-info\n"
                               "mount --rbind /proc " + box + "/root/proc\n"
                               "mount --rbind /dev " + box + "/root/dev\n"
                               "mkdir -p " + box + "/root" + served + "\n"
                               "mount --rbind " + served + " " + box + "/root" + served + "\n"
                               "exec chroot " + box + "/root env PULSE_SERVER=unix:" + served +
                               "/native timeout 30 parec -d virtmic\n";
    std::filesystem::create_directories(box);
    test::writeFile(dir_ / "sandbox.sh", script);
    std::string pid;
    test::runCommand("(unshare -m sh " + test::shellQuote((dir_ / "sandbox.sh").string()) + " >/dev/null 2>&1 & echo $!)",
                     &pid);
    struct Stop {
        int pid;
        ~Stop() { PulseServer::stopProcess(pid); }
    } stop{std::atoi(pid.c_str())};
    ASSERT_GT(stop.pid, 0);
    EXPECT_TRUE(pollUntil([&] { return CallDetector::activeCallApp() == std::optional<std::string>("Zoom"); }, 10s));
    bool sandboxed = false;
    for (const auto& p : AudioProcesses::all()) sandboxed = sandboxed || (p.flatpakID == "us.zoom.Zoom" && p.input);
    EXPECT_TRUE(sandboxed) << "no recording stream names the sandbox";
}

TEST(CallDetectorTable, FirstMatchingProcessInServerOrderWins) {
    auto proc = [](int pid, std::string binary, std::string id, bool input) {
        AudioProcess p;
        p.pid = pid;
        p.binary = std::move(binary);
        p.flatpakID = std::move(id);
        p.bundle = p.flatpakID.empty() ? p.binary : p.flatpakID;
        p.input = input;
        return p;
    };
    struct Case {
        const char* what;
        std::vector<AudioProcess> processes;
        std::optional<std::string> expected;
    };
    const int own = 4242;
    const std::vector<Case> cases = {
        {"server order, not table order", {proc(1, "chrome", "", true), proc(2, "zoom", "", true)}, "Google Meet"},
        {"table order within one process", {proc(1, "zoom", "us.zoom.Zoom", true)}, "Zoom"},
        {"playing only", {proc(1, "firefox", "", false)}, std::nullopt},
        {"own process", {proc(own, "zoom", "", true)}, std::nullopt},
        {"no identity", {proc(1, "", "", true)}, std::nullopt},
        {"id extended by a component", {proc(1, "", "com.apple.WebKit.GPU", true)}, "Safari"},
        {"later edition of a Flatpak", {proc(1, "", "com.microsoft.teams2", true)}, "Teams"},
        {"binary match is exact", {proc(1, "zoomer", "", true)}, std::nullopt},
        {"prefix is case-sensitive", {proc(1, "", "Com.Google.Chrome", true)}, std::nullopt},
        {"flatpak browser", {proc(1, "", "org.mozilla.firefox", true), proc(2, "discord", "", true)}, "Firefox"},
    };
    for (const auto& c : cases) EXPECT_EQ(CallDetector::activeCallApp(c.processes, own), c.expected) << c.what;
}

TEST(AudioProcessGrouping, StreamsOfOneProcessAreOneApplication) {
    platform::SoundClientStream recMonitor{};
    recMonitor.index = 3;
    recMonitor.pid = 10;
    recMonitor.binary = "zoom";
    recMonitor.deviceIsMonitor = true;
    platform::SoundClientStream recCorked = recMonitor;
    recCorked.index = 4;
    recCorked.deviceIsMonitor = false;
    recCorked.corked = true;
    platform::SoundClientStream recLive = recCorked;
    recLive.index = 9;
    recLive.pid = 11;
    recLive.binary = "slack";
    recLive.corked = false;
    platform::SoundClientStream play = recMonitor;
    play.index = 1;
    play.pid = 12;
    play.binary = "spotify";
    const auto all = AudioProcesses::group({recMonitor, recCorked, recLive}, {play});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].binary, "zoom");
    EXPECT_FALSE(all[0].input) << "a monitor and a corked stream are not input";
    EXPECT_EQ(all[0].object, 3u);
    EXPECT_TRUE(all[1].input);
    EXPECT_FALSE(all[2].input);
}

// What keeps a call going once its app let the microphone go: that same app playing.
TEST(CallAudio, OnlyTheCallAppItselfPlayingOnAnUncorkedStreamCounts) {
    const int own = 4242;
    auto proc = [](int pid, std::string binary, std::string id, bool playing) {
        AudioProcess p;
        p.pid = pid;
        p.binary = std::move(binary);
        p.flatpakID = std::move(id);
        p.bundle = p.flatpakID.empty() ? p.binary : p.flatpakID;
        p.playing = playing;
        return p;
    };
    struct Case {
        const char* what;
        std::string app;
        std::vector<AudioProcess> processes;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"the browser plays", "Firefox", {proc(10, "firefox", "", true)}, true},
        {"its stream is corked (paused)", "Firefox", {proc(10, "firefox", "", false)}, false},
        {"another call app plays", "Zoom", {proc(10, "firefox", "", true)}, false},
        {"a media player plays", "Firefox", {proc(11, "rhythmbox", "", true)}, false},
        {"this process plays", "Firefox", {proc(own, "firefox", "", true)}, false},
        {"the sandboxed browser plays", "Firefox", {proc(30, "", "org.mozilla.firefox", true)}, true},
        {"Chromium plays for Meet", "Google Meet", {proc(12, "chromium", "", true)}, true},
        {"nothing plays", "Firefox", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(CallDetector::playsCallAudio(c.app, c.processes, own), c.expected) << c.what;

    // One uncorked playback stream among a process's streams is enough; recording is not playing.
    platform::SoundClientStream microphone{};
    microphone.index = 3;
    microphone.pid = 50;
    microphone.binary = "firefox";
    platform::SoundClientStream paused = microphone;
    paused.index = 1;
    paused.corked = true;
    platform::SoundClientStream playing = microphone;
    playing.index = 2;
    const auto both = AudioProcesses::group({microphone}, {paused, playing});
    ASSERT_EQ(both.size(), 1u);
    EXPECT_TRUE(both[0].playing);
    EXPECT_FALSE(AudioProcesses::group({microphone}, {paused})[0].playing);
}

TEST(SystemCaptureExclusions, OwnProcessAndMediaPlayers) {
    auto proc = [](int pid, std::string binary, std::string id) {
        AudioProcess p;
        p.pid = pid;
        p.binary = std::move(binary);
        p.appID = std::move(id);
        return p;
    };
    EXPECT_TRUE(SystemCapture::excluded(proc(::getpid(), "anything", "")));
    EXPECT_TRUE(SystemCapture::excluded(proc(1, "spotify", "")));
    EXPECT_TRUE(SystemCapture::excluded(proc(1, "", "com.spotify.Client.Helper")));
    EXPECT_FALSE(SystemCapture::excluded(proc(1, "", "com.Spotify.client")));
    EXPECT_TRUE(SystemCapture::excluded(proc(1, "", "org.gnome.Rhythmbox3")));
    EXPECT_FALSE(SystemCapture::excluded(proc(1, "zoom", "us.zoom.Zoom")));
    EXPECT_FALSE(SystemCapture::excluded(proc(0, "", "")));
}

// What became of one stream's samples in the call mix. Sample i of the stream holds 100000 + i, so a
// sample laid over another shows as a sum no sample holds.
struct MixedStream {
    std::int64_t holes = 0;      // silent frames between its samples
    std::int64_t dropped = 0;    // its samples missing from the mix
    std::int64_t laidTwice = 0;  // frames holding a sample laid over another of its own
    std::int64_t endsAt = 0;     // the frame after its last sample
};

MixedStream follow(const std::vector<float>& mix, std::int64_t count) {
    constexpr std::int64_t base = 100000;
    MixedStream r;
    std::int64_t last = -1;
    std::int64_t zeros = 0;
    for (std::size_t i = 0; i < mix.size(); ++i) {
        if (mix[i] == 0) {
            if (last >= 0) ++zeros;
            continue;
        }
        r.holes += zeros;
        zeros = 0;
        r.endsAt = std::int64_t(i) + 1;
        const auto n = std::int64_t(mix[i]) - base;
        if (float(n + base) != mix[i] || n <= last || n >= count) {
            ++r.laidTwice;
            continue;
        }
        r.dropped += n - last - 1;
        last = n;
    }
    r.dropped += count - 1 - last;
    return r;
}

// Blocks of 50 ms (or of a few ms, as a busy server hands them over), each stamped on time but for
// the chosen ones, as a sound server starved of the processor hands some over late and stamps them
// as late, or as a sound thread held up for a moment hands over its backlog at once; a stream
// whose data really moves is placed by its stamps.
TEST(CallMix, ABlockStampedLateOrEarlyFollowsOnAndAStreamThatMovedIsPlacedByItsStamps) {
    constexpr int kBlocks = 60;
    constexpr std::int64_t kFrames = kBlocks * 800;
    struct Case {
        const char* what;
        std::map<int, std::int64_t> once;  // block → how far its stamp is off
        int movedFrom = kBlocks;           // from this block on, every stamp is off by `movedBy`
        std::int64_t movedBy = 0;
        MixedStream expected;
        std::int64_t block = 800;
    };
    // One delivery 60 ms late in blocks of 68 frames: each block of it stamped as late.
    std::map<int, std::int64_t> lateDelivery;
    for (int b = 300; b < 314; ++b) lateDelivery[b] = 960;
    // The sound thread held up 450 ms: what the server kept meanwhile comes at once, each block
    // stamped as if just captured, as late as the backlog behind it is long.
    std::map<int, std::int64_t> backlog;
    for (int b = 20; b <= 28; ++b) backlog[b] = (28 - b) * 800;
    std::map<int, std::int64_t> backlogInSmallBlocks;
    for (int b = 300; b <= 405; ++b) backlogInSmallBlocks[b] = (405 - b) * 68;
    const Case cases[] = {
        {"a block handed over 60 ms late", {{10, 960}}, kBlocks, 0, {0, 0, 0, 0}},
        {"late blocks here and there, two in a row, up to a quarter second",
         {{5, 801}, {12, 1120}, {13, 2000}, {30, 3990}, {45, 1500}, {46, 1500}}, kBlocks, 0, {0, 0, 0, 0}},
        {"one block stamped 60 ms early", {{10, -960}}, kBlocks, 0, {0, 0, 0, 0}},
        {"the stream's data had a 100 ms hole", {}, 20, 1600, {1600, 0, 0, 1600}},
        {"a hole, with one block of the three after it later still", {{21, 2400}}, 20, 1600, {1600, 0, 0, 1600}},
        {"a pause of a second", {}, 20, 16000, {16000, 0, 0, 16000}},
        {"stamps 60 ms earlier from one block on", {}, 20, -960, {0, 960, 0, -960}},
        {"a delivery 60 ms late in blocks of a few milliseconds", lateDelivery, 1 << 30, 0, {0, 0, 0, 0}, 68},
        {"a 100 ms hole in blocks of a few milliseconds", {}, 300, 1600, {1600, 0, 0, 1600}, 68},
        {"the backlog of a 450 ms hold of the sound thread", backlog, kBlocks, 0, {0, 0, 0, 0}},
        {"the backlog of a 450 ms hold in blocks of a few milliseconds", backlogInSmallBlocks, 1 << 30, 0, {0, 0, 0, 0}, 68},
        {"a pause of 400 ms", {}, 20, 6400, {6400, 0, 0, 6400}},
    };
    for (const auto& c : cases) {
        std::vector<SystemCapture::StampedBlock> blocks;
        const auto count = int(kFrames / c.block);
        for (int b = 0; b < count; ++b) {
            SystemCapture::StampedBlock block;
            for (std::int64_t i = 0; i < c.block; ++i) block.samples.push_back(float(100000 + b * c.block + i));
            block.stamp = 4000 + b * c.block + (b >= c.movedFrom ? c.movedBy : 0);
            if (auto it = c.once.find(b); it != c.once.end()) block.stamp += it->second;
            blocks.push_back(std::move(block));
        }
        const MixedStream got = follow(SystemCapture::mixForTesting(blocks), count * c.block);
        EXPECT_EQ(got.holes, c.expected.holes) << c.what;
        EXPECT_EQ(got.dropped, c.expected.dropped) << c.what;
        EXPECT_EQ(got.laidTwice, c.expected.laidTwice) << c.what;
        EXPECT_EQ(got.endsAt, 4000 + count * c.block + c.expected.endsAt) << c.what;
    }
}

TEST(InputDeviceRanking, RunningThenDefaultThenExternal) {
    auto dev = [](std::uint32_t id, std::uint32_t transport, bool running) {
        return InputDevice{id, "d" + std::to_string(id), transport, running, ""};
    };
    auto ids = [](const std::vector<InputDevice>& v) {
        std::vector<std::uint32_t> out;
        for (const auto& d : v) out.push_back(d.id);
        return out;
    };
    struct Case {
        const char* what;
        std::vector<InputDevice> devices;
        std::optional<std::uint32_t> defaultID;
        std::vector<std::uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"running USB before idle default", {dev(1, InputDevice::builtIn, false), dev(2, InputDevice::usb, true)}, 1, {2, 1}},
        {"external before built-in", {dev(1, InputDevice::builtIn, true), dev(2, InputDevice::usb, true)}, std::nullopt, {2, 1}},
        {"equal scores keep order", {dev(5, InputDevice::usb, false), dev(3, InputDevice::usb, false)}, std::nullopt, {5, 3}},
        {"default among running", {dev(1, InputDevice::usb, true), dev(2, InputDevice::builtIn, true)}, 2, {2, 1}},
        {"empty", {}, 1, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(InputDevice::rank(c.devices, c.defaultID)), c.expected) << c.what;
}

TEST(InputDeviceTransport, ServerPropertiesMapToTransports) {
    auto src = [](std::string bus, std::string form, std::string cls, std::string media) {
        platform::AudioHardwareDevice d;
        d.bus = std::move(bus);
        d.formFactor = std::move(form);
        d.deviceClass = std::move(cls);
        d.mediaClass = std::move(media);
        return d;
    };
    EXPECT_EQ(InputDevice::transportOf(src("usb", "headset", "sound", "")), InputDevice::usb);
    EXPECT_EQ(InputDevice::transportOf(src("bluetooth", "headset", "sound", "")), InputDevice::bluetooth);
    EXPECT_EQ(InputDevice::transportOf(src("pci", "internal", "sound", "")), InputDevice::builtIn);
    EXPECT_EQ(InputDevice::transportOf(src("", "internal", "sound", "")), InputDevice::builtIn);
    EXPECT_EQ(InputDevice::transportOf(src("", "", "abstract", "")), InputDevice::virtualDevice);
    EXPECT_EQ(InputDevice::transportOf(src("", "", "", "Audio/Source/Virtual")), InputDevice::virtualDevice);
    // An echo-cancelling filter on a real microphone stays usable.
    EXPECT_EQ(InputDevice::transportOf(src("", "", "filter", "")), 0u);
}

}  // namespace
}  // namespace sonavel
