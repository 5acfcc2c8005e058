// The headless command line given two recordings that are not 16-bit 48 kHz: other sample sizes,
// rates and layouts, very different lengths and silence.
#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "Sonavel/App/CLI.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "tests/Sonavel/Engine/FakePipelines.h"
#include "tests/Sonavel/Engine/ModelFolders.h"
#include "tests/Sonavel/Services/KnowledgeBaseFixture.h"
#include "tests/support/PulseServer.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using test::shellQuote;
using test::toneEnergy;

// A recording made with sox: `seconds` long, silent but for a 1 kHz marker of amplitude 0.5
// lasting half a second from `markerAt` (none when negative), on the first channel only when
// `deadRight`, else on every channel. `encoding` holds sox's options for the sample format.
struct Recording {
    const char* encoding;
    unsigned rate;
    unsigned channels;
    bool deadRight;
    double seconds;
    double markerAt;
};

bool make(const fs::path& file, const Recording& r) {
    std::string remix;
    for (unsigned c = 0; c < r.channels; ++c) remix += c == 0 || !r.deadRight ? " 1" : " 0";
    const double volume = r.markerAt < 0 ? 0 : 0.5;
    const double at = std::max(0.0, r.markerAt);
    return test::runCommand("sox -D -n -r " + std::to_string(r.rate) + " -c " + std::to_string(r.channels) + " " +
                            r.encoding + " " + shellQuote(file.string()) + " synth 0.5 sine 1000 vol " +
                            std::to_string(volume) + " pad " + std::to_string(at) + " " +
                            std::to_string(r.seconds - at - 0.5) + " remix" + remix + " 2>/dev/null") == 0;
}

// The first tenth of a second in which the marker sounds; the size when never.
std::size_t markerStart(const std::vector<float>& x) {
    for (std::size_t i = 0; i + 400 <= x.size(); i += 400) {
        if (toneEnergy(x, 1000, i, i + 400) > 1e-3) return i;
    }
    return x.size();
}

class ProcessForms : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveProgram("sox")) SONAVEL_SKIP_MISSING("sox is not installed");
        speech_ = std::make_shared<test::FakeSpeech>();
        speech_->answer = [this](const std::vector<float>& samples) {
            std::lock_guard lock(mutex_);
            heard_.push_back(samples);
            return std::vector<narvox::TranscriptionSegment>{test::seg(0.0f, 1.0f, " Marcação.")};
        };
        Engine::shared().setProvider(test::fakeProvider(speech_, std::make_shared<test::FakeSpeakers>()));
    }
    void TearDown() override { Engine::shared().setProvider(packageModelProvider()); }

    // Runs --process on the two files; the meeting's id, or empty when the command failed.
    std::string process(const fs::path& me, const fs::path& others, std::string* err = nullptr) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = CLI::run({"sonavel", "--process", me.string(), others.string(), "--no-summary", "--no-export"});
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string error = testing::internal::GetCapturedStderr();
        if (err) *err = error;
        if (rc != 0 || out.rfind("id: ", 0) != 0) return "";
        return out.substr(4, out.find("  status: ") - 4);
    }

    std::shared_ptr<test::FakeSpeech> speech_;
    std::mutex mutex_;
    std::vector<std::vector<float>> heard_;  // what transcription was given
    test::KnowledgeBase kb_;  // a home of the test's own: nothing to export to, no notes tool
    test::TempDir dir_;
};

TEST_F(ProcessForms, TracksKeepTheirLengthsPitchLevelAndAlignment) {
    struct Case {
        const char* name;
        Recording me;
        Recording others;
    };
    const Case cases[] = {
        {"8-bit 8 kHz against float 44.1 kHz stereo with a dead side, 5 s and 12 s",
         {"-b 8", 8000, 1, false, 5, 2}, {"-e floating-point -b 32", 44100, 2, true, 12, 2}},
        {"24-bit 48 kHz stereo with a dead side against 16-bit 22.05 kHz mono, 9 s and 3 s",
         {"-b 24", 48000, 2, true, 9, 2}, {"-b 16", 22050, 1, false, 3, 2}},
        {"a silent 16 kHz float track against 32-bit 96 kHz, 6 s each",
         {"-e floating-point -b 32", 16000, 1, false, 6, -1}, {"-b 32", 96000, 2, false, 6, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make(dir_ / "eu.wav", c.me));
        ASSERT_TRUE(make(dir_ / "outros.wav", c.others));
        {
            std::lock_guard lock(mutex_);
            heard_.clear();
        }
        std::string err;
        const std::string id = process(dir_ / "eu.wav", dir_ / "outros.wav", &err);
        ASSERT_FALSE(id.empty()) << err;
        auto stored = Store::shared().meeting(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, MeetingStatus::done) << stored->error.value_or("");

        for (const auto& [track, recording] : {std::pair{"eu.caf", c.me}, std::pair{"outros.caf", c.others}}) {
            SCOPED_TRACE(track);
            const auto samples = loadSamples(Paths::meeting(id) / track);
            // As long as its recording, to a few milliseconds.
            EXPECT_NEAR(double(samples.size()), recording.seconds * 16000, 64);
            if (recording.markerAt < 0) {
                float top = 0;
                for (float x : samples) top = std::max(top, std::fabs(x));
                EXPECT_EQ(top, 0.0f);
                continue;
            }
            // The marker at its second, at its pitch, at its level (amplitude 0.5 reads 0.0625).
            const std::size_t at = markerStart(samples);
            EXPECT_NEAR(double(at), recording.markerAt * 16000, 400);
            ASSERT_LE(at + 6400, samples.size());
            const double marker = toneEnergy(samples, 1000, at, at + 6400);
            EXPECT_GT(marker, 0.0625 / 2) << "the marker lost level";
            for (double wrong : {500.0, 2000.0, 1000.0 * 16000 / recording.rate, 1000.0 * recording.rate / 48000}) {
                if (std::fabs(wrong - 1000) > 50) {
                    EXPECT_LT(toneEnergy(samples, wrong, at, at + 6400), marker / 100) << wrong;
                }
            }
        }
        // Transcription is given 16 kHz audio: wherever the marker is, it is at 1 kHz.
        std::lock_guard lock(mutex_);
        ASSERT_FALSE(heard_.empty());
        for (const auto& samples : heard_) {
            const std::size_t at = markerStart(samples);
            if (at + 6400 > samples.size()) continue;
            EXPECT_GT(toneEnergy(samples, 1000, at, at + 6400), 100 * toneEnergy(samples, 2000, at, at + 6400));
        }
    }
}

// Two recordings of very different lengths: the meeting lasts as long as the longer one, whichever
// side it is, and each track keeps its own length.
TEST_F(ProcessForms, TheMeetingLastsAsLongAsItsLongerTrack) {
    struct Case {
        const char* name;
        double me;
        double others;
    };
    const Case cases[] = {
        {"the user's track four times the call's", 12, 3},
        {"the call's track four times the user's", 3, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make(dir_ / "eu.wav", {"-b 16", 16000, 1, false, c.me, 1}));
        ASSERT_TRUE(make(dir_ / "outros.wav", {"-b 16", 48000, 2, false, c.others, 1}));
        std::string err;
        const std::string id = process(dir_ / "eu.wav", dir_ / "outros.wav", &err);
        ASSERT_FALSE(id.empty()) << err;
        const auto stored = Store::shared().meeting(id);
        ASSERT_TRUE(stored);
        ASSERT_TRUE(stored->endedAt);
        EXPECT_NEAR(epochSeconds(*stored->endedAt) - epochSeconds(stored->startedAt), std::max(c.me, c.others), 1.0);
        EXPECT_NEAR(double(loadSamples(Paths::meeting(id) / "eu.caf").size()), c.me * 16000, 64);
        EXPECT_NEAR(double(loadSamples(Paths::meeting(id) / "outros.caf").size()), c.others * 16000, 64);
    }
}

}  // namespace
}  // namespace sonavel
