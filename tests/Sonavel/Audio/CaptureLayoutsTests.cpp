// Both captures of a recording over inputs that are not the usual 48 kHz stereo: a headset's call
// profile at 8 or 16 kHz mono, 44.1 and 96 kHz sources, 24-bit, 32-bit and float sources, a
// microphone array whose voice reaches one channel only, a stereo microphone with a dead channel,
// and call apps playing mono at 22.05 or 44.1 kHz into a 48 kHz output. A private sound server of
// each test's own stands for the machine.
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "Platform/Audio/SoundServer.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/MicCapture.h"
#include "Sonavel/Audio/SystemCapture.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "tests/support/PulseServer.h"

namespace sonavel {
namespace {

using namespace std::chrono_literals;
using test::PulseServer;
using test::pollUntil;
using test::shellQuote;
using test::toneEnergy;

struct Input {
    const char* name;
    unsigned rate;
    unsigned channels;
    const char* channelMap;  // the input's own layout
    const char* format;      // the input's sample format
    int voiceChannel;        // the only channel the voice reaches; -1: every channel
    unsigned callRate;       // the call app plays mono at this rate
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

// The first tenth of a second, from `from` on, in which the tone sounds; the size when never.
std::size_t toneStart(const std::vector<float>& x, double hz, std::size_t from = 0) {
    constexpr std::size_t window = 400;
    for (std::size_t i = from; i + window <= x.size(); i += window) {
        if (toneEnergy(x, hz, i, i + window) > 1e-3) return i;
    }
    return x.size();
}

class OddInputs : public ::testing::TestWithParam<Input> {
protected:
    void SetUp() override {
        const Input& in = GetParam();
        const std::string spec = "rate=" + std::to_string(in.rate) + " channels=" + std::to_string(in.channels) +
                                 " channel_map=" + in.channelMap + " format=" + in.format;
        // The room the microphone hears, in the microphone's own format; the call's output at 48 kHz.
        server_ = std::make_unique<PulseServer>(std::vector<std::string>{
            "module-null-sink sink_name=callsink rate=48000 channels=2 sink_properties=device.description=Call",
            "module-null-sink sink_name=room " + spec + " sink_properties=device.description=Room",
            "module-remap-source source_name=mic master=room.monitor " + spec +
                " source_properties='device.description=Odd-Mic device.bus=bluetooth device.form_factor=headset'",
        });
        if (!server_->available()) SONAVEL_SKIP_MISSING(server_->why());
        ASSERT_TRUE(server_->pactl("set-default-sink callsink"));
        ASSERT_TRUE(server_->pactl("set-default-source mic"));
    }

    // A tone in the room's own layout: on the voice channel alone, the others exact zeros; after
    // `lead` seconds of silence.
    std::string roomTone(const std::string& name, double hz, double seconds, double lead = 0) {
        const Input& in = GetParam();
        std::string remix;
        for (unsigned c = 0; c < in.channels; ++c) remix += in.voiceChannel < 0 || int(c) == in.voiceChannel ? " 1" : " 0";
        const auto file = server_->file(name);
        const std::string command = "sox -D -n -r " + std::to_string(in.rate) + " -c " + std::to_string(in.channels) +
                                    " -b 16 " + shellQuote(file.string()) + " synth " + std::to_string(seconds) +
                                    " sine " + std::to_string(hz) + " vol 0.5 remix" + remix +
                                    (lead > 0 ? " pad " + std::to_string(lead) : std::string()) + " 2>/dev/null";
        EXPECT_EQ(test::runCommand(command), 0) << command;
        return "-d room --channel-map=" + std::string(in.channelMap) + " " + shellQuote(file.string());
    }

    std::unique_ptr<PulseServer> server_;
};

// What the room plays stands for sound in the air: a player the call capture takes for this
// process's own. The call app is "zoom".
std::string ownProcess() { return "--property=application.process.id=" + std::to_string(::getpid()); }

TEST_P(OddInputs, BothTracksKeepTimePitchLevelAndAlignment) {
    const Input& in = GetParam();
    const std::string voice = roomTone("voice.wav", 1000, 3);
    // The marker must lie below the slowest room's half rate. The call capture records a stream
    // only from when it has found it and connected to it, a few tenths of a second on a loaded
    // machine: the marker sounds after a silence that leaves it time, so both tracks hear it begin.
    const std::string marker = roomTone("marker.wav", 1500, 1, 2);
    const auto call = server_->file("call.wav");
    ASSERT_EQ(test::runCommand("sox -D -n -r " + std::to_string(in.callRate) + " -c 1 -b 16 " +
                               shellQuote(call.string()) + " synth 30 sine 440 vol 0.5 2>/dev/null"),
              0);

    test::TempDir dir;
    const auto origin = platform::monotonicNanoseconds();
    auto micWriter = std::make_shared<TrackWriter>(dir / "eu.caf", origin);
    auto callWriter = std::make_shared<TrackWriter>(dir / "outros.caf", origin);
    // What the live transcription receives from the microphone.
    std::mutex liveMutex;
    std::vector<float> live;
    micWriter->onSamples = [&](const std::vector<float>& block) {
        std::lock_guard lock(liveMutex);
        live.insert(live.end(), block.begin(), block.end());
    };
    MicCapture mic(MicCapture::Timing{60000ms});
    SystemCapture system;
    mic.start(micWriter);
    system.start(callWriter);
    EXPECT_EQ(mic.currentSource(), "mic");

    server_->client("paplay", "-d callsink " + shellQuote(call.string()), "zoom");
    server_->client("paplay", voice, "speaker", ownProcess());
    ASSERT_TRUE(pollUntil([&] { return micWriter->peak() > 0.2f && callWriter->peak() > 0.2f; }, 10s))
        << "microphone peak " << micWriter->peak() << ", call peak " << callWriter->peak();
    std::this_thread::sleep_for(3500ms);
    // One sound both tracks hear: the call app plays it where the microphone hears it.
    server_->client("paplay", marker, "zoom");
    // A sound server starved on a loaded machine may start the player seconds late: the
    // recording goes on until the microphone has heard the marker, and for the rest of it after.
    EXPECT_TRUE(pollUntil(
        [&] {
            std::lock_guard lock(liveMutex);
            return toneStart(live, 1500) < live.size();
        },
        30s, 100ms))
        << "the microphone never heard the marker";
    std::this_thread::sleep_for(1500ms);
    const auto since = [&] { return double(platform::monotonicNanoseconds() - origin) / 1e9; };
    const double stopping = since();
    system.stop();
    const double callStopped = since();
    mic.stop();
    const double micStopped = since();

    const auto me = loadSamples(micWriter->url());
    const auto others = loadSamples(callWriter->url());
    // Both tracks last as long as the recording did: each capture records until its stop returns,
    // and a stop waits out a request to a sound server starved on a loaded machine, for seconds
    // at times. The microphone's last tap buffer of 4096 frames, not yet full at the stop, is not
    // written: at 8 kHz that is half a second.
    const double micSlack = std::max(0.75, 4096.0 / in.rate + 0.5);
    const double meSeconds = double(me.size()) / 16000.0;
    const double othersSeconds = double(others.size()) / 16000.0;
    const std::string times = "stops began at " + std::to_string(stopping) + " s, the call's ended at " +
                              std::to_string(callStopped) + " s, the microphone's at " + std::to_string(micStopped) + " s";
    EXPECT_GE(meSeconds, stopping - micSlack) << times;
    EXPECT_LE(meSeconds, micStopped + 0.75) << times;
    EXPECT_GE(othersSeconds, stopping - 0.75) << times;
    EXPECT_LE(othersSeconds, callStopped + 0.75) << times;

    // The voice keeps its pitch and its level: a 1 kHz tone of amplitude 0.5 reads 0.0625.
    const std::size_t from = toneStart(me, 1000);
    ASSERT_LT(from + 16000, me.size()) << "the voice is not in the microphone track";
    const double tone = toneEnergy(me, 1000, from, from + 16000);
    EXPECT_GT(tone, 0.0625 / 2) << "the voice lost level in the mix";
    // A wrong rate moves the whole tone; a player starved for a moment on a loaded machine leaves
    // only a click's spread, which stays far below a thirtieth.
    for (double wrong : {500.0, 2000.0, 1000.0 * 16000 / in.rate, 1000.0 * in.rate / 48000}) {
        if (std::fabs(wrong - 1000) > 50) {
            EXPECT_LT(toneEnergy(me, wrong, from, from + 16000), tone / 30) << wrong;
        }
    }
    float top = 0;
    for (float x : me) top = std::max(top, std::fabs(x));
    EXPECT_LT(top, 0.6f) << "the mix is louder than the voice";
    {
        std::lock_guard lock(liveMutex);
        ASSERT_GE(live.size(), from + 16000);
        EXPECT_GT(toneEnergy(live, 1000, from, from + 16000), 0.0625 / 2);
    }

    // The call keeps its pitch.
    const std::size_t callFrom = toneStart(others, 440);
    ASSERT_LT(callFrom + 16000, others.size()) << "the call is not in the call track";
    const double callTone = toneEnergy(others, 440, callFrom, callFrom + 16000);
    EXPECT_GT(callTone, 1e-2);
    for (double wrong : {440.0 * 48000 / in.callRate, 440.0 * in.callRate / 48000, 880.0}) {
        EXPECT_LT(toneEnergy(others, wrong, callFrom, callFrom + 16000), callTone / 30) << wrong;
    }

    // The marker lies at the same place in both tracks: within the quarter second a track leaves
    // unfilled as capture jitter and the tenth of a second by which the two paths' estimates of
    // their capture times may differ.
    const std::size_t inMe = toneStart(me, 1500);
    const std::size_t inOthers = toneStart(others, 1500);
    ASSERT_LT(inMe, me.size());
    ASSERT_LT(inOthers, others.size());
    EXPECT_LE(std::llabs(std::int64_t(inMe) - std::int64_t(inOthers)), 4000 + 1600)
        << "mic at " << inMe << ", call at " << inOthers;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, OddInputs,
    ::testing::Values(Input{"HeadsetCallProfile8k", 8000, 1, "mono", "s16le", 0, 22050},
                      Input{"HeadsetWideband16k24bit", 16000, 1, "mono", "s24le", 0, 44100},
                      Input{"Source44k32bit", 44100, 2, "front-left,front-right", "s32le", -1, 22050},
                      Input{"Source96kFloat", 96000, 2, "front-left,front-right", "float32le", -1, 44100},
                      Input{"StereoWithDeadRight", 48000, 2, "front-left,front-right", "s16le", 0, 22050},
                      Input{"ArrayVoiceInThirdOfFour", 48000, 4, "aux0,aux1,aux2,aux3", "s16le", 2, 22050},
                      Input{"QuadVoiceInRearLeft", 48000, 4, "front-left,front-right,rear-left,rear-right", "s16le",
                            2, 44100}),
    [](const ::testing::TestParamInfo<Input>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonavel
