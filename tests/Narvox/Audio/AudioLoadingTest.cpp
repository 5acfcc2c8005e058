/*
 * Runs the audio loaders and buffer helpers on files made on the spot and checks samples, lengths,
 * error texts and memory use. Most inputs come from the sox command line tool, whose raw 32-bit
 * float output also serves as the reference; headers that sox would not write are built or patched
 * byte by byte by two helpers. Loaded audio is expected at 16 kHz mono, so lengths are checked as
 * seconds times 16000. The memory tests read the process's peak before and after a load and bound
 * the growth, which shows whether room was set aside by a header's claim or by the real content.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Audio/AudioConverter.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioFileError.h"
#include "tests/Narvox/Audio/AudioTestSupport.h"

namespace narvox {
namespace {

using ChannelMode = AudioInputOptions::ChannelMode;
using platform::AudioFormat;
using platform::AudioPCMBuffer;
using sonavel::test::TempDir;
using test::quote;
using test::sh;

std::filesystem::path jfk() { return sonavel::test::sharedDataDir() / "audio" / "jfk.flac"; }

// Per 0.1-s frame RMS.
std::vector<float> energyProfile(const std::vector<float>& x) {
    // At 16 kHz 0.1 s is 1600 samples, so 176000 samples give 110 frames. A shorter rest at the
    // end is dropped, and input under 1600 samples gives an empty profile.
    std::vector<float> out;
    for (size_t i = 0; i + 1600 <= x.size(); i += 1600) out.push_back(test::rms(x.data() + i, 1600));
    return out;
}

TEST(AudioLoading, SharedSpeechFixtureMatchesSoxResampling) {
    const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(jfk().string());
    // 11 seconds at 16000 samples each.
    ASSERT_EQ(samples.size(), 176000u);

    TempDir dir;
    sh("sox " + quote(jfk()) + " -t f32 -r 16000 -c 1 " + quote(dir / "ref.f32"));
    const std::vector<float> reference = test::readRawF32(dir / "ref.f32");
    ASSERT_EQ(reference.size(), 176000u);
    // Two resamplers with different filters do not agree sample by sample, so the comparison is of
    // loudness, first over the whole file and then frame by frame.
    EXPECT_NEAR(test::rms(samples), test::rms(reference), test::rms(reference) * 0.02);
    const auto ours = energyProfile(samples);
    const auto theirs = energyProfile(reference);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        // The fixed 0.003 keeps near-silent frames from needing a match within 5% of almost
        // nothing.
        EXPECT_NEAR(ours[i], theirs[i], 0.003 + theirs[i] * 0.05) << "frame " << i;
    }
    // The asynchronous whole-file load gives the same buffer.
    AudioBufferPtr buffer = AudioProcessor::loadAudioAsync(jfk().string()).get();
    ASSERT_EQ(buffer->frameLength(), 176000u);
    // The length is read before this call because the conversion zeroes the buffer it copies from.
    EXPECT_EQ(AudioProcessor::convertBufferToArray(*buffer), samples);
}

TEST(AudioLoading, SixteenKilohertzMonoComesBackAsStored) {
    TempDir dir;
    const auto path = dir / "speech.wav";
    sh("sox -n -r 16000 -c 1 -b 16 " + quote(path) + " synth 3 sine 200-3000 vol 0.7");
    sh("sox " + quote(path) + " -t f32 " + quote(dir / "raw.f32"));
    const auto reference = test::readRawF32(dir / "raw.f32");
    // Nothing needs resampling or mixing here, so the samples must match exactly, not nearly.
    // Channel 4 does not exist in a mono file and still yields its one channel.
    for (const ChannelMode& mode : {ChannelMode::sumChannels(), ChannelMode::specificChannel(4)}) {
        EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path.string(), mode), reference);
    }
    // A time range is the same slice, and an end beyond the file stops at its end.
    const auto range = AudioProcessor::loadAudioAsFloatArray(path.string(), ChannelMode::sumChannels(), 1.25, 99.0);
    // 1.25 s times 16000 is sample 20000, and the 99 s end is cut back to the 3 s the file has.
    EXPECT_EQ(range, std::vector<float>(reference.begin() + 20000, reference.end()));
    // A range that ends before it starts is empty and does not throw.
    EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(path.string(), ChannelMode::sumChannels(), 2.0, 1.0).empty());
}

// Long files load in 600-second ranges; nothing is read twice or lost at their joins.
TEST(AudioLoading, LongFileRangesJoinWithoutGapOrRepeat) {
    TempDir dir;
    const auto path = dir / "long.wav";
    // 601 s is one full 600-second range and a second one of 1 s. Noise does not repeat itself, so
    // a lost, doubled or shifted sample at the join shows up as a mismatch, where a steady tone
    // could hide it.
    sh("sox -n -r 16000 -c 1 -b 16 " + quote(path) + " synth 601 whitenoise vol 0.3");
    sh("sox " + quote(path) + " -t f32 " + quote(dir / "raw.f32"));
    const auto reference = test::readRawF32(dir / "raw.f32");
    const auto samples = AudioProcessor::loadAudioAsFloatArray(path.string());
    ASSERT_EQ(samples.size(), reference.size());
    EXPECT_TRUE(samples == reference);
}

TEST(AudioLoading, StereoFileMixesToTheLouderChannelsPeak) {
    TempDir dir;
    const auto path = dir / "stereo.wav";
    // Left a loud tone, right a quieter one.
    sh("sox -n -r 48000 -c 2 -b 24 " + quote(path) + " synth 2 sine 440 sine 660 remix 1v0.8 2v0.2");
    platform::AudioFile file(path);
    const auto samples = AudioProcessor::loadAudioAsFloatArray(path.string());
    // The file runs at 48 kHz, three times the output rate: 96000 frames become 32000. The
    // resampler may come out up to two samples short but not long.
    EXPECT_LE(samples.size(), size_t(file.length() / 3));
    EXPECT_GE(samples.size(), size_t(file.length() / 3) - 2);
    float peak = 0;
    // The first and last 1000 samples are left out, since the filter has no full signal around it
    // at the ends. Adding to i instead of subtracting from the size avoids unsigned wrap on a
    // short result.
    for (size_t i = 1000; i + 1000 < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
    // The plain sum of the two tones could come near 1.0; the mix is scaled back to the left
    // channel's 0.8.
    EXPECT_NEAR(peak, 0.8f, 0.02f);
    const auto right = AudioProcessor::loadAudioAsFloatArray(path.string(), ChannelMode::specificChannel(1));
    // The RMS of a sine is its amplitude over the square root of two, here about 0.141, which
    // tells the right channel from the left at about 0.566.
    EXPECT_NEAR(test::rms(right), 0.2f / std::sqrt(2.0f), 0.01f);
}

// Builds a 16 kHz stereo buffer sized by the left channel. The right one must not be longer,
// because it is copied whole into the same number of frames.
AudioBufferPtr twoChannels(const std::vector<float>& left, const std::vector<float>& right) {
    auto buffer = AudioPCMBuffer::make(*AudioFormat::standard(16000, 2), uint32_t(left.size()));
    buffer->setFrameLength(uint32_t(left.size()));
    std::copy(left.begin(), left.end(), buffer->floatChannelData(0));
    std::copy(right.begin(), right.end(), buffer->floatChannelData(1));
    return buffer;
}

std::vector<float> firstChannel(const AudioBufferPtr& b) {
    return {b->floatChannelData(0), b->floatChannelData(0) + b->frameLength()};
}

TEST(ChannelReduction, ModesPickAndMixChannels) {
    const std::vector<float> left{0.1f, -0.4f, 0.2f, 0.0f};
    const std::vector<float> right{0.3f, 0.1f, -0.5f, 0.25f};
    const auto buffer = twoChannels(left, right);
    // A single index outside the two channels, 5 or -1, quietly becomes channel 0. In a list, bad
    // indices are dropped, so {1, 5} is channel 1 alone, and the fallback is logged only when none
    // is left, as with {7, 9}. Naming channel 1 twice does not make it louder.
    struct Case {
        ChannelMode mode;
        std::vector<float> expected;
        bool logsFallback;
    } cases[] = {
        {ChannelMode::specificChannel(1), right, false},
        {ChannelMode::specificChannel(5), left, false},
        {ChannelMode::specificChannel(-1), left, false},
        {ChannelMode::sumChannels(std::vector<int64_t>{7, 9}), left, true},
        {ChannelMode::sumChannels(std::vector<int64_t>{1, 1}), right, false},
        {ChannelMode::sumChannels(std::vector<int64_t>{1, 5}), right, false},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so a message logged by one row cannot count for the next.
        test::LogCapture log;
        const auto mono = AudioProcessor::convertToMono(buffer, c.mode);
        ASSERT_TRUE(mono);
        EXPECT_EQ(mono->format().channelCount(), 1u);
        const auto got = firstChannel(mono);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << c.mode.encode() << " " << i;
        EXPECT_EQ(log.contains("No valid channel indices provided, defaulting to first channel"), c.logsFallback);
    }
    // All channels: the sum rescaled to the louder channel's peak (0.5).
    const auto mixed = firstChannel(AudioProcessor::convertToMono(buffer, ChannelMode::sumChannels()));
    const std::vector<float> sum{0.4f, -0.3f, -0.3f, 0.25f};
    // The sum peaks at 0.4, so each value is multiplied by 1.25: 0.4 becomes 0.5 and -0.3 becomes
    // -0.375.
    for (size_t i = 0; i < sum.size(); ++i) EXPECT_NEAR(mixed[i], sum[i] * 0.5f / 0.4f, 1e-6);
    // Opposite channels cancel to silence, not to an error.
    const auto cancelled =
        firstChannel(AudioProcessor::convertToMono(twoChannels(left, {-0.1f, 0.4f, -0.2f, 0.0f}), ChannelMode::sumChannels()));
    // The peak of the sum is zero here, so scaling by a ratio of peaks would divide by zero. A NaN
    // would fail this comparison.
    for (float v : cancelled) EXPECT_EQ(v, 0.0f);
    // One channel comes back as the same buffer.
    auto mono = AudioPCMBuffer::make(*AudioFormat::standard(16000, 1), 4);
    // This compares the pointers, so a mono input must be handed back and not copied, even when
    // the channel asked for does not exist.
    EXPECT_EQ(AudioProcessor::convertToMono(mono, ChannelMode::specificChannel(3)), mono);
}

TEST(AudioLoading, ManyFilesKeepInputOrderAndReportEachFailure) {
    TempDir dir;
    sh("sox -n -r 16000 -c 1 " + quote(dir / "a.wav") + " synth 1 sine 300");
    sh("sox -n -r 22050 -c 2 " + quote(dir / "c.flac") + " synth 2 sine 300");
    const std::string missing = (dir / "b.wav").string();
    // The missing file sits in the middle, so a result that slipped out of place would show. One
    // failure must neither throw out of the call nor cost the files after it.
    const auto results = AudioProcessor::loadAudio({(dir / "a.wav").string(), missing, (dir / "c.flac").string()});
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0].isSuccess());
    EXPECT_EQ(results[0].samples.size(), 16000u);
    ASSERT_FALSE(results[1].isSuccess());
    try {
        // Rethrowing is how the stored error's type is seen. An error of another type passes the
        // catch below and fails the test.
        std::rethrow_exception(results[1].error);
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.errorCase(), WhisperError::Case::loadAudioFailed);
        EXPECT_EQ(e.message(), "Resource path does not exist " + missing);
    }
    ASSERT_TRUE(results[2].isSuccess());
    // 2 s at 16 kHz, give or take one sample for the uneven ratio from 22050 Hz.
    EXPECT_NEAR(double(results[2].samples.size()), 32000, 1);
}

TEST(AudioLoading, BadFilesGiveAClearErrorNamingTheFile) {
    TempDir dir;
    {
        // The unnamed stream closes at the end of the statement, which leaves a file of zero
        // bytes.
        std::ofstream(dir / "empty.m4a");
        std::ofstream(dir / "notes.wav") << "not audio at all\n";
    }
    sh("sox -n -r 44100 -c 2 -b 16 " + quote(dir / "full.flac") + " synth 20 sine 440");
    // Keeping only the first bytes leaves the header whole, so the FLAC still states the length of
    // the full 20 s.
    sh("head -c 200000 " + quote(dir / "full.flac") + " > " + quote(dir / "cut.flac"));
    sh("sox -n -r 44100 -c 2 " + quote(dir / "full.mp3") + " synth 20 sine 440");
    sh("head -c 30000 " + quote(dir / "full.mp3") + " > " + quote(dir / "cut.mp3"));
    for (std::string name : {"empty.m4a", "notes.wav", "cut.flac"}) {
        const auto path = (dir / name).string();
        const std::string message = test::thrownMessage([&] { AudioProcessor::loadAudioAsFloatArray(path); });
        EXPECT_NE(message.find(path), std::string::npos) << name << ": " << message;
        // The incremental loader ends its stream with the same kind of error.
        auto stream = AudioProcessor::loadFileIncrementally(path);
        // The stream is made outside this lambda, so the error has to come out of next() and not
        // out of the call that starts the load. Each chunk is signalled as done before the next
        // one is asked for.
        const std::string streamed = test::thrownMessage([&] {
            while (auto chunk = stream.next()) chunk->completionSignal();
        });
        EXPECT_NE(streamed.find(path), std::string::npos) << name << ": " << streamed;
    }
    // A cut-off MP3 has no length in its header to hold against: what is there loads.
    EXPECT_NO_THROW(AudioProcessor::loadAudioAsFloatArray((dir / "cut.mp3").string()));
}

// A 16-bit AIFF whose header claims `claimed` frames; `stored` frames of a ramp are there.
void writeAiff(const std::filesystem::path& file, uint16_t channels, uint32_t rate, uint32_t claimed,
               uint32_t stored) {
    std::string bytes;
    // Appends the low n bytes of v, highest first, as AIFF stores its numbers.
    auto be = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bytes.push_back(char((v >> (8 * i)) & 0xFF));
    };
    // The sizes follow the claimed count, so the header agrees with itself and only the sample
    // data runs short when fewer frames are stored.
    const uint64_t data = uint64_t(claimed) * channels * 2;
    bytes += "FORM";
    // The form size counts what follows it: 4 bytes for "AIFF", 26 for the COMM chunk with its
    // 8-byte head, and 16 for the SSND head with its offset and block size.
    be(4 + 26 + 16 + data, 4);
    bytes += "AIFFCOMM";
    be(18, 4);
    be(channels, 2);
    be(claimed, 4);
    be(16, 2);
    // The rate as an 80-bit extended float: exponent, then the mantissa with its leading one.
    int exponent = 0;
    while ((uint64_t(1) << (exponent + 1)) <= rate) ++exponent;
    // 16383 is the exponent bias. For 48000 the loop stops at 15, since 32768 is the highest power
    // of two not above it, so 16398 is written.
    be(16383 + exponent, 2);
    // Shifting by 63 minus the exponent puts the rate's highest set bit at the top of the 64-bit
    // mantissa, where this format keeps its leading one. For 48000 the shift is 48.
    be(uint64_t(rate) << (63 - exponent), 8);
    bytes += "SSND";
    // The 8 extra bytes are the offset and block size, both zero, written next.
    be(8 + data, 4);
    be(0, 4);
    be(0, 4);
    // The same ramp goes to every channel and wraps at 4000, which stays well inside a signed
    // 16-bit sample.
    for (uint32_t f = 0; f < stored; ++f)
        for (uint16_t c = 0; c < channels; ++c) be(uint16_t(f % 4000), 2);
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Rates that would have every frame resampled into thousands, or a filter as long as their ratio
// built, are refused by every loader before it sets room aside by that ratio.
TEST(AudioLoading, SampleRatesTooLowOrTooHighToResampleAreRefused) {
    struct Case {
        uint32_t rate;
        const char* refusal;  // null where the file loads
    };
    // The limits themselves load and one step past either is refused, so 1000 and 768000 are in
    // range.
    const Case cases[] = {{1, "below 1000"}, {999, "below 1000"}, {1000, nullptr}, {768000, nullptr},
                          {768001, "above 768000"}, {200000003, "above 768000"}};
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = (dir / ("rate" + std::to_string(c.rate) + ".aiff")).string();
        // 300000 frames at 1 Hz would have asked for 19 GB at once.
        writeAiff(path, 1, c.rate, 300000, 300000);
        const std::vector<std::pair<const char*, std::function<size_t()>>> loaders = {
            {"array", [&] { return AudioProcessor::loadAudioAsFloatArray(path).size(); }},
            {"buffer", [&] { return size_t(AudioProcessor::loadAudio(path)->frameLength()); }},
            {"async", [&] { return size_t(AudioProcessor::loadAudioAsync(path).get()->frameLength()); }},
        };
        for (const auto& [name, load] : loaders) {
            // This is a high-water mark that does not fall when memory is freed, so the difference
            // shows only growth beyond every earlier peak.
            const long before = sonavel::test::peakResidentKilobytes();
            try {
                const size_t frames = load();
                EXPECT_FALSE(c.refusal) << name << ", " << c.rate << " Hz loaded";
                // 300000 frames become 4800000 at 1000 Hz and 6250 at 768000 Hz; the 64 leaves
                // room for the resampler's ends.
                EXPECT_NEAR(double(frames), 300000.0 * 16000 / c.rate, 64) << name << ", " << c.rate;
            } catch (const platform::AudioFileError& e) {
                ASSERT_TRUE(c.refusal) << name << ", " << c.rate << " Hz: " << e.what();
                EXPECT_EQ(e.reason(), platform::AudioFileError::Reason::damaged);
                // The whole text is compared, so the rate, the limit it crossed and the path all
                // belong to the contract.
                EXPECT_EQ(std::string(e.what()), "Audio sample rate of " + std::to_string(c.rate) + " Hz is " +
                                                     c.refusal + " Hz: " + path);
            }
            const long grownMB = (sonavel::test::peakResidentKilobytes() - before) / 1024;
            // The largest accepted load is 4800000 floats, about 19 MB, far under this bound.
            EXPECT_LT(grownMB, 200) << name << ", " << c.rate << " Hz grew the peak memory by " << grownMB << " MB";
        }
    }
}

// A header claiming far more samples than the file holds sets no room aside for them: the load
// fails as a cut-off file, with memory for what is there.
TEST(AudioLoading, AHeaderClaimingMoreThanTheFileHoldsCostsOnlyWhatIsThere) {
    TempDir dir;
    struct Case {
        uint16_t channels;
        uint32_t rate;  // 16 kHz mono is read as stored, the others resampled
    };
    // The two rows take the two ways of reading, resampled and as stored, because each sets room
    // aside on its own terms.
    for (const Case c : {Case{2, 48000}, Case{1, 16000}}) {
        const auto path = (dir / ("claims" + std::to_string(c.rate) + ".aiff")).string();
        // 2^28 frames claimed (over 4 hours at 16 kHz, a 1 GB buffer), 1 s there.
        writeAiff(path, c.channels, c.rate, 1u << 28, c.rate);
        const std::vector<std::pair<const char*, std::function<void()>>> loaders = {
            {"array", [&] { AudioProcessor::loadAudioAsFloatArray(path); }},
            {"buffer", [&] { AudioProcessor::loadAudio(path); }},
        };
        for (const auto& [name, load] : loaders) {
            const long before = sonavel::test::peakResidentKilobytes();
            const std::string message = test::thrownMessage(load);
            EXPECT_NE(message.find("truncated"), std::string::npos) << name << ", " << c.rate << ": " << message;
            EXPECT_NE(message.find(path), std::string::npos) << name << ": " << message;
            const long grownMB = (sonavel::test::peakResidentKilobytes() - before) / 1024;
            EXPECT_LT(grownMB, 100) << name << ", " << c.rate << " Hz grew the peak memory by " << grownMB << " MB";
        }
    }
}

// A FLAC file made by sox whose stream header claims `claimed` samples: the 36-bit total of the
// first metadata block, which the decoder library takes as the file's length.
void writeFlacClaiming(const std::filesystem::path& file, const std::string& soxArgs, const std::string& synth,
                       uint64_t claimed) {
    // Sox writes a valid file first, and only its sample total is then overwritten in place. The
    // checks need this function to return void, as the ASSERT macros leave by a plain return.
    sh("sox -n " + soxArgs + " " + quote(file) + " " + synth);
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    char head[26];
    ASSERT_TRUE(io.read(head, 26)) << file;
    ASSERT_EQ(std::string(head, 4), "fLaC") << file;
    // The top bit of this byte only marks the last metadata block; the low seven are the block
    // type, and 0 is the stream information.
    ASSERT_EQ(head[4] & 0x7F, 0) << "the first block is the stream information";
    // The 36-bit total begins in the low half of byte 21. The high half belongs to the sample size
    // field and has to be kept.
    head[21] = char((head[21] & 0xF0) | ((claimed >> 32) & 0x0F));
    // The other 32 bits follow, highest byte first. A claim of 2^32 - 1 leaves the low half of
    // byte 21 at zero and sets these four bytes to 0xFF.
    for (int i = 0; i < 4; ++i) head[22 + i] = char((claimed >> (8 * (3 - i))) & 0xFF);
    // A stream opened for both needs a seek between reading and writing, and this one also returns
    // to the start.
    io.seekp(0);
    ASSERT_TRUE(io.write(head, 26)) << file;
}

// A compressed file's header may claim any length in a few bytes (FLAC's sample total, up to 2^36):
// the loaders set room aside for no more than the file can hold, fail the lie as a cut-off file,
// and still read a long silence of a few kilobytes whole, its room grown as it comes.
TEST(AudioLoading, ACompressedFileClaimingMoreThanItHoldsCostsOnlyWhatIsThere) {
    TempDir dir;
    struct Case {
        const char* soxArgs;  // 16 kHz mono is read as stored, the others resampled
        uint64_t claimed;
    };
    // The claims step up from one that fits a buffer, through the largest 32-bit count, to the
    // largest the 36-bit field can hold. The files themselves hold 1 s.
    const Case cases[] = {{"-r 16000 -c 1 -b 16", 1ull << 28}, {"-r 48000 -c 2 -b 16", 1ull << 28},
                          {"-r 16000 -c 1 -b 16", (1ull << 32) - 1}, {"-r 44100 -c 1 -b 24", (1ull << 36) - 1}};
    int n = 0;
    for (const auto& c : cases) {
        // Numbered, because two rows share the same sox arguments.
        const auto path = (dir / ("claims" + std::to_string(n++) + ".flac")).string();
        writeFlacClaiming(path, c.soxArgs, "synth 1 sine 440", c.claimed);
        const std::vector<std::pair<const char*, std::function<void()>>> loaders = {
            {"array", [&] { AudioProcessor::loadAudioAsFloatArray(path); }},
            {"buffer", [&] { AudioProcessor::loadAudio(path); }},
            {"async", [&] { AudioProcessor::loadAudioAsync(path).get(); }},
        };
        for (const auto& [name, load] : loaders) {
            SCOPED_TRACE(std::string(name) + " " + c.soxArgs + " claiming " + std::to_string(c.claimed));
            const long before = sonavel::test::peakResidentKilobytes();
            const std::string message = test::thrownMessage(load);
            EXPECT_NE(message.find(path), std::string::npos) << message;
            // Past 2^32 frames the range itself cannot be loaded in one buffer, which says so.
            EXPECT_TRUE(message.find("truncated") != std::string::npos ||
                        message.find("Requested audio range is outside the file") != std::string::npos)
                << message;
            const long grownMB = (sonavel::test::peakResidentKilobytes() - before) / 1024;
            EXPECT_LT(grownMB, 100) << "the peak memory grew by " << grownMB << " MB";
        }
    }
    // Ten minutes of silence in a few kilobytes: far more frames a byte than sound compresses to.
    for (const char* soxArgs : {"-r 16000 -c 1 -b 16", "-r 8000 -c 2 -b 16"}) {
        SCOPED_TRACE(soxArgs);
        const auto path = (dir / "silence.flac").string();
        std::filesystem::remove(path);
        sh("sox -D -n " + std::string(soxArgs) + " " + quote(path) + " trim 0 600");  // no dither: true silence
        // Guards the premise: the file must be under 150000 bytes for 9600000 output frames, more
        // than 64 frames a byte. Otherwise the load would not have to grow its room and the checks
        // below would prove little.
        ASSERT_LT(std::filesystem::file_size(path), 600u * 16000 / 64) << "not compressed past the trust";
        EXPECT_EQ(AudioProcessor::loadAudio(path)->frameLength(), 600u * 16000);
        EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path).size(), 600u * 16000);
        // A range beyond the room the whole file would have had.
        EXPECT_EQ(AudioProcessor::loadAudio(path, ChannelMode::sumChannels(), 500.0, 600.0)->frameLength(), 100u * 16000);
    }
}

TEST(AudioLoading, EmptyAudioFileLoadsAsNoSamples) {
    TempDir dir;
    // This file has a valid header and no samples, so it loads as empty, unlike the zero-byte file
    // above, which is an error.
    sh("sox -n -r 16000 -c 1 " + quote(dir / "silence.wav") + " trim 0 0");
    EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray((dir / "silence.wav").string()).empty());
}

TEST(PadOrTrim, CutsAndPadsToTheWindow) {
    test::LogCapture log;
    std::vector<float> thousand(1000);
    // Counting from 1 keeps every real sample nonzero, so zeros can only be padding.
    for (size_t i = 0; i < thousand.size(); ++i) thousand[i] = float(i + 1);
    auto padded = AudioProcessor::padOrTrimAudio(thousand, 0, 480000);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->shape(), std::vector<int64_t>{480000});
    const float* p = padded->data<float>();
    EXPECT_EQ(p[999], 1000.0f);
    EXPECT_TRUE(std::all_of(p + 1000, p + 480000, [](float v) { return v == 0; }));

    std::vector<float> long_(500000);
    // Each sample equals its index, which a float holds exactly at this size, so a value read back
    // tells where it came from.
    for (size_t i = 0; i < long_.size(); ++i) long_[i] = float(i);
    AudioProcessor processor;
    auto trimmed = processor.padOrTrim(long_, 10000, 480000);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->data<float>()[0], 10000.0f);
    // The window covers samples 10000 to 489999.
    EXPECT_EQ(trimmed->data<float>()[479999], 489999.0f);

    // The last valid start: one real sample and three of padding.
    auto last = AudioProcessor::padOrTrimAudio(long_, 499999, 4);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->toVector<float>(), (std::vector<float>{499999.0f, 0, 0, 0}));

    // A start equal to the size is already outside, even though padding alone could fill the
    // window.
    EXPECT_FALSE(AudioProcessor::padOrTrimAudio(long_, 500000, 10));
    EXPECT_FALSE(AudioProcessor::padOrTrimAudio(long_, -1, 10));
    EXPECT_FALSE(AudioProcessor::padOrTrimAudio(long_, 0, 0));
    // Only the two bad starts log this. The zero length is refused without it, and the valid calls
    // before add none.
    EXPECT_EQ(log.count("startIndex is outside the buffer size"), 2u);
}

TEST(AudioBuffers, ArrayCopyClearsTheSourceAndAppendRespectsFormatAndRoom) {
    const auto format = *AudioFormat::standard(16000, 1);
    auto source = AudioPCMBuffer::make(format, 3000);
    source->setFrameLength(3000);
    for (uint32_t i = 0; i < 3000; ++i) source->floatChannelData(0)[i] = float(i) * 1e-4f;
    auto destination = AudioPCMBuffer::make(format, 2500);
    destination->setFrameLength(100);

    test::LogCapture log;
    auto other = AudioPCMBuffer::make(*AudioFormat::standard(8000, 1), 10);
    // The sample rates differ, 8000 against 16000, so nothing is appended and the length stays at
    // 100.
    EXPECT_FALSE(AudioProcessor::appendContents(*destination, *other, 0, 0));
    EXPECT_EQ(destination->frameLength(), 100u);
    // 2000 + 1001 is one frame more than the source's 3000. Reading past the source is refused,
    // while lack of room in the destination only shortens the copy.
    EXPECT_FALSE(AudioProcessor::appendContents(*destination, *source, 2000, 1001));
    // The range ends exactly at the source's 3000 frames, but 2500 - 100 leaves room for 2400.
    // Source frames 10 to 2409 land at 100 to 2499.
    EXPECT_TRUE(AudioProcessor::appendContents(*destination, *source, 10, 2990));
    EXPECT_TRUE(log.contains("Insufficient space in buffer, reducing frame count to fit"));
    EXPECT_EQ(destination->frameLength(), 2500u);
    EXPECT_EQ(destination->floatChannelData(0)[100], source->floatChannelData(0)[10]);
    EXPECT_EQ(destination->floatChannelData(0)[2499], source->floatChannelData(0)[2409]);

    // 3000 is no multiple of the 1024-frame step, so the last step has 952. This call comes after
    // the comparisons above because it clears the source.
    const auto array = AudioProcessor::convertBufferToArray(*source, 1024);
    ASSERT_EQ(array.size(), 3000u);
    EXPECT_EQ(array[2999], 2999 * 1e-4f);
    EXPECT_TRUE(std::all_of(source->floatChannelData(0), source->floatChannelData(0) + 3000, [](float v) { return v == 0; }));
}

TEST(AudioBuffers, BufferResamplingKeepsToneAndLength) {
    auto buffer = AudioPCMBuffer::make(*AudioFormat::standard(44100, 1), 44100);
    buffer->setFrameLength(44100);
    for (uint32_t i = 0; i < 44100; ++i) buffer->floatChannelData(0)[i] = 0.5f * std::sin(2 * float(M_PI) * 1000 * float(i) / 44100);
    const auto resampled = AudioProcessor::resampleAudio(buffer, 16000, 1);
    ASSERT_TRUE(resampled);
    EXPECT_EQ(resampled->frameLength(), 16000u);
    // 100 samples are skipped at each end, where the filter runs in and out. A 0.5 sine should
    // measure about 0.354.
    EXPECT_NEAR(test::rms(resampled->floatChannelData(0) + 100, 15800), 0.5f / std::sqrt(2.0f), 0.01f);
    // An impossible rate gives an empty pointer, not an exception.
    EXPECT_FALSE(AudioProcessor::resampleAudio(buffer, 0, 1));
}

TEST(WaveformImage, NeedsOneSamplePerPixel) {
    test::LogCapture log;
    std::vector<float> samples(12, 1.0f);
    // Width and height are cut to whole pixels, 4 by 3, which uses up the 12 samples exactly.
    const auto image = AudioProcessor::createWaveformImage(samples, 4.7, 3.2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 4);
    EXPECT_EQ(image->height, 3);
    EXPECT_EQ(image->bytesPerRow, 16);
    ASSERT_EQ(image->pixels.size(), 48u);
    // Each pixel is the 4 bytes of one float copied unchanged, hence 16 bytes a row and 48 in all.
    EXPECT_EQ(std::memcmp(image->pixels.data(), samples.data(), 48), 0);
    // 5 by 3 would need 15 samples and there are 12.
    EXPECT_FALSE(AudioProcessor::createWaveformImage(samples, 5, 3));
}

// A short file declaring hundreds of channels: each loader reads a window of the file at a time,
// and that window was sized for 30 s of every declared channel (1 GB for 200 channels) whatever
// the file holds.
TEST(AudioLoading, AShortFileOfManyChannelsCostsOnlyWhatItHolds) {
    TempDir dir;
    const auto path = (dir / "many.aiff").string();
    // 2205 frames at 22050 Hz are 0.1 s, so each loader should return about 1600 samples however
    // many channels are declared.
    writeAiff(path, 200, 22050, 2205, 2205);
    const std::vector<std::pair<const char*, std::function<size_t()>>> loaders = {
        {"array", [&] { return AudioProcessor::loadAudioAsFloatArray(path).size(); }},
        {"one channel", [&] { return size_t(AudioProcessor::loadAudio(path, ChannelMode::specificChannel(7))->frameLength()); }},
        {"incremental", [&] {
             size_t n = 0;
             auto stream = AudioProcessor::loadFileIncrementally(path);
             while (auto chunk = stream.next()) {
                 n += chunk->audioChunk.audioSamples.size();
                 chunk->completionSignal();
             }
             return n;
         }},
    };
    for (const auto& [name, load] : loaders) {
        const long before = sonavel::test::peakResidentKilobytes();
        EXPECT_NEAR(double(load()), 1600.0, 64) << name;
        const long grownMB = (sonavel::test::peakResidentKilobytes() - before) / 1024;
        EXPECT_LT(grownMB, 100) << name << " grew the peak memory by " << grownMB << " MB";
    }
}

// Files whose headers were damaged at random (a fixed seed, so a failure repeats) through every
// loader: each reads or fails with an error naming the file, within bounded memory, and nothing
// crashes or reads out of bounds.
TEST(AudioLoading, FilesWithDamagedHeadersLoadOrFailCleanly) {
    TempDir dir;
    const std::pair<const char*, const char*> sources[] = {{"tone.wav", "-r 22050 -c 2 -b 16"},
                                                           {"float.wav", "-r 48000 -c 1 -e floating-point -b 32"},
                                                           {"tone.mp3", "-r 44100 -c 2"},
                                                           {"tone.aiff", "-r 16000 -c 1 -b 16"},
                                                           {"tone.caf", "-r 16000 -c 1 -b 16"},
                                                           {"tone.flac", "-r 16000 -c 1 -b 16"},
                                                           {"tone.ogg", "-r 48000 -c 2"}};
    // One generator runs on through all files and rounds, so adding, removing or reordering a
    // source, or drawing one more number, changes the damage done to everything after it.
    std::mt19937 random(20261220);
    for (const auto& [name, soxArgs] : sources) {
        const auto original = dir / name;
        sh("sox -n " + std::string(soxArgs) + " " + quote(original) + " synth 0.5 sine 440 vol 0.5");
        std::ifstream in(original, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 200u) << name;
        for (int round = 0; round < 40; ++round) {
            std::string damaged = bytes;
            for (int k = 0, changes = 1 + int(random() % 6); k < changes; ++k) {
                // Changes fall in the first 120 bytes, where the headers are. Up to six are made,
                // and two may hit the same byte.
                const std::size_t at = random() % std::min<std::size_t>(damaged.size(), 120);
                const unsigned kind = random() % 4;
                // A random byte, all ones, zero, or a single flipped bit: the extremes suit size
                // fields, and the flip leaves a value close to a valid one.
                damaged[at] = kind == 0 ? char(random()) : kind == 1 ? char(0xFF) : kind == 2 ? char(0)
                                                                                              : char(damaged[at] ^ (1 << (random() % 8)));
            }
            if (round % 10 == 9) damaged.resize(damaged.size() / 2);  // cut short as well
            const auto file = dir / ("damaged-" + std::to_string(round) + "-" + name);
            std::ofstream(file, std::ios::binary).write(damaged.data(), std::streamsize(damaged.size()));
            const std::string path = file.string();
            SCOPED_TRACE(path);
            // Each file on its own. The sanitizer holds freed memory back (up to 256 MB), so the bound
            // catches a gigabyte set aside, not a few megabytes.
            const long before = sonavel::test::peakResidentKilobytes();
            // Failing is allowed, but the message must name the file. Anything thrown that is not
            // a std::exception escapes the handlers below and fails the test.
            auto named = [&](const std::string& message) {
                EXPECT_NE(message.find(path), std::string::npos) << message;
            };
            try {
                (void)AudioProcessor::loadAudioAsFloatArray(path);
            } catch (const std::exception& e) {
                named(e.what());
            }
            try {
                (void)AudioProcessor::loadAudio(path, ChannelMode::specificChannel(1));
            } catch (const std::exception& e) {
                named(e.what());
            }
            try {
                // Here opening the stream is inside the try as well, since a damaged header may be
                // refused at either point.
                auto stream = AudioProcessor::loadFileIncrementally(path);
                while (auto chunk = stream.next()) chunk->completionSignal();
            } catch (const std::exception& e) {
                named(e.what());
            }
            // Measured once after the three loaders, so the bound covers them together.
            const long grownMB = (sonavel::test::peakResidentKilobytes() - before) / 1024;
            EXPECT_LT(grownMB, 400) << "loading grew the peak memory by " << grownMB << " MB";
            std::filesystem::remove(file);
        }
    }
}

}  // namespace
}  // namespace narvox
