#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioFileError.h"
#include "Platform/Audio/AudioFileWriter.h"
#include "Platform/Audio/AudioPCMBuffer.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/Resampler.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

void put16(std::ofstream& out, std::uint16_t v) {
    const char b[2] = {char(v & 0xFF), char(v >> 8)};
    out.write(b, 2);
}
void put32(std::ofstream& out, std::uint32_t v) {
    put16(out, std::uint16_t(v & 0xFFFF));
    put16(out, std::uint16_t(v >> 16));
}

// A 16-bit PCM WAV whose sample (frame, channel) is value(frame, channel).
void writeWav(const fs::path& file, std::uint16_t channels, std::uint32_t frames, std::uint32_t rate,
              const std::function<std::int16_t(std::uint32_t, std::uint16_t)>& value) {
    std::ofstream out(file, std::ios::binary);
    const std::uint32_t dataBytes = frames * channels * 2;
    out.write("RIFF", 4);
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * 2);
    put16(out, std::uint16_t(channels * 2));
    put16(out, 16);
    out.write("data", 4);
    put32(out, dataBytes);
    for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint16_t c = 0; c < channels; ++c) put16(out, std::uint16_t(value(f, c)));
}

TEST(AudioLoading, ManyDeclaredChannelsCostNoMoreThanTheOutput) {
    test::TempDir dir;
    // 512 channels, 0.1 s: even channels carry a tone, odd ones exact zeros, which do not dilute it.
    auto tone = [](std::uint32_t f) { return std::int16_t(std::lround(16000 * std::sin(0.05 * f))); };
    writeWav(dir / "wide.wav", 512, 1600, 16000,
             [&](std::uint32_t f, std::uint16_t c) { return c % 2 == 0 ? tone(f) : std::int16_t(0); });

    const long before = test::peakResidentKilobytes();
    const auto samples = loadSamples(dir / "wide.wav");
    const long grownMB = (test::peakResidentKilobytes() - before) / 1024;
    EXPECT_LT(grownMB, 100) << "loading grew the peak memory by " << grownMB << " MB";

    ASSERT_EQ(samples.size(), 1600u);
    for (std::uint32_t f = 0; f < 1600; f += 97)
        EXPECT_NEAR(samples[f], float(tone(f)) / 32768.0f, 1e-3f) << f;
}

TEST(AudioLoading, MixingWhileReadingMatchesTheConvertersMix) {
    const auto jfk = test::sharedDataDir() / "audio" / "jfk.flac";
    if (!fs::exists(jfk)) SONAVEL_SKIP_MISSING("the fixture " + jfk.string());
    // The same file read with its channels kept and mixed by the converter.
    platform::AudioFile file(jfk);
    ASSERT_EQ(file.processingFormat().channelCount(), 2u);
    Resampler resampler;
    std::vector<float> expected;
    auto block = platform::AudioPCMBuffer::make(file.processingFormat(), 480000);
    while (file.framePosition() < file.length()) {
        file.read(*block);
        if (block->frameLength() == 0) break;
        if (auto out = resampler.convert(*block))
            expected.insert(expected.end(), out->floatChannelData(0), out->floatChannelData(0) + out->frameLength());
    }
    if (auto out = resampler.flush())
        expected.insert(expected.end(), out->floatChannelData(0), out->floatChannelData(0) + out->frameLength());

    const auto mixed = loadSamples(jfk);
    ASSERT_EQ(mixed.size(), expected.size());
    EXPECT_EQ(std::memcmp(mixed.data(), expected.data(), mixed.size() * sizeof(float)), 0);

    platform::AudioFile mono(jfk, platform::AudioFile::Channels::mixedToMono);
    EXPECT_EQ(mono.processingFormat().channelCount(), 1u);
    EXPECT_EQ(mono.fileFormat().channelCount(), 2u);
    EXPECT_EQ(mono.length(), file.length());
}

// Headers whose sample rate would have every frame resampled into thousands, or a filter as long
// as the ratio of the rates built: the reader refuses them before it allocates by that ratio.
TEST(AudioLoading, SampleRatesTooLowOrTooHighToResampleAreRefused) {
    struct Case {
        std::uint32_t rate;
        const char* refusal;  // null where the file loads
    };
    const Case cases[] = {{1, "below 1000"},        {999, "below 1000"},   {1000, nullptr},
                          {768000, nullptr},        {768001, "above 768000"},
                          // Took 2 GB to load a 600 KB file, and gave no audio.
                          {200000003, "above 768000"}};
    test::TempDir dir;
    for (const auto& c : cases) {
        const fs::path file = dir / ("rate" + std::to_string(c.rate) + ".wav");
        // 300000 frames at 1 Hz would have asked for a single 16 GB buffer.
        writeWav(file, 1, 300000, c.rate, [](std::uint32_t f, std::uint16_t) { return std::int16_t(f % 2000); });
        const long before = test::peakResidentKilobytes();
        try {
            const auto samples = loadSamples(file);
            EXPECT_FALSE(c.refusal) << c.rate << " Hz loaded";
            EXPECT_NEAR(double(samples.size()), 300000.0 * 16000 / c.rate, 64) << c.rate;
        } catch (const platform::AudioFileError& e) {
            ASSERT_TRUE(c.refusal) << c.rate << " Hz: " << e.what();
            EXPECT_EQ(e.reason(), platform::AudioFileError::Reason::damaged) << c.rate;
            EXPECT_NE(std::string(e.what()).find("sample rate of " + std::to_string(c.rate) + " Hz is " + c.refusal +
                                                 " Hz"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        const long grownMB = (test::peakResidentKilobytes() - before) / 1024;
        EXPECT_LT(grownMB, 200) << c.rate << " Hz grew the peak memory by " << grownMB << " MB";
    }
}

// A 16-bit AIFF whose header claims `claimed` frames of which one second is there.
void writeShortAiff(const fs::path& file, std::uint32_t rate, std::uint32_t claimed) {
    std::string bytes;
    auto be = [&](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bytes.push_back(char((v >> (8 * i)) & 0xFF));
    };
    bytes += "FORM";
    be(4 + 26 + 16 + std::uint64_t(claimed) * 2, 4);
    bytes += "AIFFCOMM";
    be(18, 4);
    be(1, 2);
    be(claimed, 4);
    be(16, 2);
    int exponent = 0;
    while ((std::uint64_t(1) << (exponent + 1)) <= rate) ++exponent;
    be(16383 + exponent, 2);
    be(std::uint64_t(rate) << (63 - exponent), 8);
    bytes += "SSND";
    be(8 + std::uint64_t(claimed) * 2, 4);
    be(0, 8);
    for (std::uint32_t f = 0; f < rate; ++f) be(f % 3000, 2);
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// A header claiming hours in a file of one second fails as a cut-off file, having set room aside
// only for what is there.
TEST(AudioLoading, AHeaderClaimingHoursInAShortFileCostsOnlyWhatIsThere) {
    test::TempDir dir;
    writeShortAiff(dir / "claims.aiff", 16000, 1u << 28);
    const long before = test::peakResidentKilobytes();
    try {
        loadSamples(dir / "claims.aiff");
        ADD_FAILURE() << "loaded";
    } catch (const platform::AudioFileError& e) {
        EXPECT_EQ(e.reason(), platform::AudioFileError::Reason::damaged);
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
    const long grownMB = (test::peakResidentKilobytes() - before) / 1024;
    EXPECT_LT(grownMB, 100) << "loading grew the peak memory by " << grownMB << " MB";
}

// A 16-bit mono PCM WAV of `frames` frames whose samples are a sparse run of zeros: hours of audio
// that take no disk blocks and are never read.
void writeSparseWav(const fs::path& file, std::uint32_t rate, std::uint64_t frames) {
    const std::uint64_t dataBytes = frames * 2;
    {
        std::ofstream out(file, std::ios::binary);
        out.write("RIFF", 4);
        put32(out, std::uint32_t(36 + dataBytes));
        out.write("WAVEfmt ", 8);
        put32(out, 16);
        put16(out, 1);
        put16(out, 1);
        put32(out, rate);
        put32(out, rate * 2);
        put16(out, 2);
        put16(out, 16);
        out.write("data", 4);
        put32(out, std::uint32_t(dataBytes));
    }
    fs::resize_file(file, 44 + dataBytes);
}

// A long meeting's track is set aside in one allocation of its whole length, however many hours:
// grown by doubling, a 10-hour track would need about 5.5 GB at its peak for 2.3 GB of samples.
// A short track, read whole, fits the room set aside without growing it.
TEST(AudioLoading, AWholeTrackOfAnyLengthIsSetAsideAtOnce) {
    test::TempDir dir;
    for (const std::uint32_t rate : {8000u, 16000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        const std::uint64_t tenHours = std::uint64_t(rate) * 3600 * 10;
        writeSparseWav(dir / "long.wav", rate, tenHours);
        const platform::AudioFile audio(dir / "long.wav", platform::AudioFile::Channels::mixedToMono);
        const std::size_t room = samplesToSetAsideFor(audio);
        EXPECT_GE(room, std::size_t(16000) * 3600 * 10);
        EXPECT_LE(room, std::size_t(16000) * 3600 * 10 + 16000);
        fs::remove(dir / "long.wav");

        auto tone = [](std::uint32_t f) { return std::int16_t(std::lround(12000 * std::sin(0.03 * f))); };
        writeWav(dir / "short.wav", 2, rate * 3 + 17, rate, [&](std::uint32_t f, std::uint16_t) { return tone(f); });
        const platform::AudioFile shortAudio(dir / "short.wav", platform::AudioFile::Channels::mixedToMono);
        const std::size_t shortRoom = samplesToSetAsideFor(shortAudio);
        const auto samples = loadSamples(dir / "short.wav");
        EXPECT_NEAR(double(samples.size()), 3.0 * 16000, 64);
        EXPECT_EQ(samples.capacity(), shortRoom) << "the room set aside was grown while reading";
    }
}

TEST(AudioLoading, APipeOrDeviceIsRefusedAtOnce) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    for (const fs::path& path : {dir / "pipe.wav", fs::path("/dev/zero")}) {
        try {
            loadSamples(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const platform::AudioFileError& e) {
            EXPECT_EQ(std::string(e.what()), "Audio path is not a regular file: " + path.string());
        }
    }
}

// Files whose headers were damaged at random (a fixed seed, so a failure repeats): each either
// reads or fails with the reader's error, within bounded memory, and nothing crashes. The app's own
// tracks also go through the completion a recovery gives them first.
TEST(AudioLoading, FilesWithDamagedHeadersReadOrFailCleanly) {
    test::TempDir dir;
    auto sh = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
    struct Source {
        std::string name;
        std::string soxArgs;  // empty: the app's own track
    } sources[] = {{"tone.wav", "-r 22050 -c 2 -b 16"}, {"float.wav", "-r 48000 -c 1 -e floating-point -b 32"},
                   {"tone.flac", "-r 44100 -c 2 -b 24"}, {"tone.mp3", "-r 44100 -c 2"},
                   {"tone.aiff", "-r 16000 -c 1 -b 16"}, {"track.caf", ""}};
    std::mt19937 random(20261220);
    for (const auto& source : sources) {
        const fs::path original = dir / source.name;
        if (source.soxArgs.empty()) {
            std::vector<float> tone(8000);
            for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.1f);
            writeTrackFile(tone, original);
        } else {
            sh("sox -n " + source.soxArgs + " '" + original.string() + "' synth 0.5 sine 440 vol 0.5");
        }
        std::ifstream in(original, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 200u) << source.name;
        for (int round = 0; round < 60; ++round) {
            std::string damaged = bytes;
            const int changes = 1 + int(random() % 6);
            for (int k = 0; k < changes; ++k) {
                const std::size_t at = random() % std::min<std::size_t>(damaged.size(), 120);
                switch (random() % 4) {
                    case 0: damaged[at] = char(random()); break;
                    case 1: damaged[at] = char(0xFF); break;
                    case 2: damaged[at] = char(0); break;
                    default: damaged[at] = char(damaged[at] ^ (1 << (random() % 8))); break;
                }
            }
            if (round % 10 == 9) damaged.resize(damaged.size() / 2);  // cut short as well
            const fs::path file = dir / ("damaged-" + std::to_string(round) + "-" + source.name);
            std::ofstream(file, std::ios::binary).write(damaged.data(), std::streamsize(damaged.size()));
            SCOPED_TRACE(file.filename().string());
            // Each file on its own. The sanitizer holds freed memory back (up to 256 MB), so the bound
            // catches a gigabyte set aside, not a few megabytes.
            const long before = test::peakResidentKilobytes();
            if (source.soxArgs.empty()) (void)platform::AudioFileWriter::completeInterrupted(file);
            try {
                (void)loadSamples(file);
            } catch (const platform::AudioFileError& e) {
                EXPECT_FALSE(std::string(e.what()).empty());
            }
            try {
                platform::AudioFile audio(file);
                auto buffer = platform::AudioPCMBuffer::make(audio.processingFormat(), 4096);
                ASSERT_TRUE(buffer);
                for (int reads = 0; reads < 64 && audio.framePosition() < audio.length(); ++reads) {
                    audio.read(*buffer, 4096);
                    if (buffer->frameLength() == 0) break;
                }
            } catch (const platform::AudioFileError&) {
            }
            const long grownMB = (test::peakResidentKilobytes() - before) / 1024;
            EXPECT_LT(grownMB, 400) << "reading grew the peak memory by " << grownMB << " MB";
            fs::remove(file);
        }
    }
}

}  // namespace
}  // namespace sonavel
