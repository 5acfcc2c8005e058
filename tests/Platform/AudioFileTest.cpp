#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Audio/AudioConverter.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioFileError.h"
#include "tests/Platform/AacFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::AudioFile;
using platform::AudioFileError;
using platform::AudioFormat;
using platform::AudioPCMBuffer;
using sonavel::test::runCommand;
using sonavel::test::TempDir;

std::vector<std::vector<float>> readAll(AudioFile& file, uint32_t window = 4096) {
    auto buffer = AudioPCMBuffer::make(file.processingFormat(), window);
    std::vector<std::vector<float>> channels(file.processingFormat().channelCount());
    for (;;) {
        file.read(*buffer);
        if (buffer->frameLength() == 0) break;
        for (uint32_t c = 0; c < channels.size(); ++c) {
            channels[c].insert(channels[c].end(), buffer->floatChannelData(c),
                               buffer->floatChannelData(c) + buffer->frameLength());
        }
    }
    return channels;
}

std::vector<float> readRawF32(const std::filesystem::path& path) {
    // In one read: byte by byte, a long file took many seconds in an unoptimised test.
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::vector<float> out(ec ? 0 : size / 4);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * 4));
    if (in.gcount() != std::streamsize(out.size() * 4)) out.resize(std::size_t(in.gcount()) / 4);
    return out;
}

void sh(const std::string& command) {
    std::string output;
    ASSERT_EQ(runCommand(command, &output), 0) << command << "\n" << output;
}

std::string errorOf(const std::filesystem::path& path) {
    try {
        AudioFile file(path);
        readAll(file);
    } catch (const AudioFileError& e) {
        return e.what();
    }
    return "";
}

TEST(AudioFile, ReadsTheSharedFlacFixtureWhole) {
    AudioFile file(sonavel::test::sharedDataDir() / "audio" / "jfk.flac");
    EXPECT_EQ(file.fileFormat().sampleRate(), 44100);
    EXPECT_EQ(file.fileFormat().channelCount(), 2u);
    EXPECT_EQ(file.length(), 485100);
    auto channels = readAll(file);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].size(), 485100u);
    // Same samples as sox decodes (24-bit: float conversion is exact).
    TempDir dir;
    sh("sox '" + (sonavel::test::sharedDataDir() / "audio" / "jfk.flac").string() + "' -t f32 -c 1 '" +
       (dir / "left.f32").string() + "' remix 1");
    auto reference = readRawF32(dir / "left.f32");
    ASSERT_EQ(reference.size(), channels[0].size());
    for (size_t i = 0; i < reference.size(); i += 997) ASSERT_NEAR(channels[0][i], reference[i], 1e-6) << i;
}

// Positions are exact to the frame for seekable formats, backwards and forwards.
TEST(AudioFile, ReadPositionsAreFrameExact) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string soxArgs;
    } cases[] = {{"tone.wav", "-r 22050 -c 2 -b 16"}, {"tone.flac", "-r 44100 -c 2 -b 24"}, {"tone.caf", "-r 16000 -c 1 -b 16"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        sh("sox -n " + c.soxArgs + " '" + path.string() + "' synth 70 sine 300-3000 sine 440 vol 0.5");
        AudioFile whole(path);
        auto all = readAll(whole);
        ASSERT_EQ(int64_t(all[0].size()), whole.length());
        AudioFile file(path);
        auto buffer = AudioPCMBuffer::make(file.processingFormat(), 5000);
        const double rate = file.fileFormat().sampleRate();
        for (int64_t start : {int64_t(rate * 65), int64_t(1), int64_t(rate * 30) + 7, int64_t(rate * 31), int64_t(0)}) {
            file.setFramePosition(start);
            file.read(*buffer);
            ASSERT_EQ(buffer->frameLength(), 5000u) << start;
            for (uint32_t c2 = 0; c2 < all.size(); ++c2) {
                for (uint32_t i = 0; i < 5000; i += 37) {
                    ASSERT_EQ(buffer->floatChannelData(c2)[i], all[c2][size_t(start) + i]) << start << " " << i;
                }
            }
            EXPECT_EQ(file.framePosition(), start + 5000);
        }
        file.setFramePosition(whole.length() - 10);
        file.read(*buffer);
        EXPECT_EQ(buffer->frameLength(), 10u);
        file.read(*buffer);
        EXPECT_EQ(buffer->frameLength(), 0u);
    }
}

TEST(AudioFile, LossyFormatsDecodeToAboutTheirLength) {
    TempDir dir;
    for (std::string name : {"tone.mp3", "tone.ogg"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        sh("sox -n -r 44100 -c 2 '" + path.string() + "' synth 5 sine 440 vol 0.5");
        AudioFile file(path);
        EXPECT_NEAR(double(file.length()), 5 * 44100.0, 44100 * 0.1);
        auto all = readAll(file);
        EXPECT_EQ(int64_t(all[0].size()), file.length());
        double sum = 0;
        for (size_t i = 44100; i < 4 * 44100; ++i) sum += double(all[0][i]) * all[0][i];
        EXPECT_NEAR(std::sqrt(sum / (3 * 44100)), 0.5 / std::sqrt(2.0), 0.02);
    }
}

TEST(AudioFile, ReadsAacInMp4) {
    TempDir dir;
    const auto path = dir / "tone.m4a";
    platform::test::writeAacTone(path, 3.0, 44100, 440.0, 0.5f);
    AudioFile file(path);
    EXPECT_EQ(file.fileFormat().channelCount(), 2u);
    EXPECT_NEAR(double(file.length()), 3 * 44100.0, 2048);
    auto all = readAll(file);
    EXPECT_EQ(int64_t(all[1].size()), file.length());
    double sum = 0;
    for (size_t i = 22050; i < 2 * 44100; ++i) sum += double(all[1][i]) * all[1][i];
    EXPECT_NEAR(std::sqrt(sum / (1.5 * 44100)), 0.5 / std::sqrt(2.0), 0.02);
}

TEST(AudioFile, BadFilesGiveAnErrorNamingTheFile) {
    TempDir dir;
    {
        std::ofstream(dir / "empty.wav");
        std::ofstream(dir / "notes.txt") << "These are meeting notes, not audio.\n";
        std::ofstream garbage(dir / "noise.mp3", std::ios::binary);
        for (int i = 0; i < 5000; ++i) garbage.put(char((i * 7919) % 251));
    }
    sh("sox -n -r 44100 -c 2 -b 24 '" + (dir / "full.flac").string() + "' synth 10 sine 440");
    sh("head -c 300000 '" + (dir / "full.flac").string() + "' > '" + (dir / "cut.flac").string() + "'");
    sh("sox -n -r 16000 -c 1 -b 16 '" + (dir / "full.wav").string() + "' synth 10 sine 440");
    sh("head -c 100000 '" + (dir / "full.wav").string() + "' > '" + (dir / "cut.wav").string() + "'");
    for (std::string name : {"missing.wav", "empty.wav", "notes.txt", "noise.mp3", "cut.flac", "cut.wav"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        const std::string message = errorOf(path);
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    }
    EXPECT_EQ(errorOf(dir / "full.flac"), "");
}

// A file is read as the file it is, whatever its name: one named as recorders name them
// ("2025-03-04T10:30:00.wav"), given relative to the current folder, was taken for an address of a
// protocol the decoding library does not know, and one named "concat:..." for a list of other files.
TEST(AudioFile, ANameWithAColonIsAFileNameAndNothingElse) {
    TempDir dir;
    sh("sox -n -r 16000 -c 1 -b 16 '" + (dir / "tone.wav").string() + "' synth 1 sine 440");
    sh("sox -n -r 16000 -c 1 -b 16 '" + (dir / "other.wav").string() + "' synth 3 sine 440");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    for (const std::string name : {"2025-03-04T10:30:00.wav", "10:30.wav", "file:other.wav", "concat:other.wav",
                                   "subfile,,start,0,end,100,,:x.wav"}) {
        SCOPED_TRACE(name);
        std::filesystem::copy_file("tone.wav", name);
        try {
            AudioFile file{std::filesystem::path(name)};
            EXPECT_EQ(readAll(file).at(0).size(), 16000u);
        } catch (const AudioFileError& e) {
            ADD_FAILURE() << e.what();
        }
    }
    std::filesystem::current_path(before);
}

// A WAV whose recorder was killed while it wrote, or is still writing: sox's header holds its
// placeholder sizes (0x7FFFF024 and 0x7FFFF000) until it finishes. Every sample there is read;
// a finished file cut short is still an error.
TEST(AudioFile, AWavLeftByARecorderThatNeverFinishedReadsToItsLastSample) {
    TempDir dir;
    sh("sox -n -r 16000 -c 1 -b 16 '" + (dir / "full.wav").string() + "' synth 7 sine 440");
    std::string bytes = sonavel::test::readFile(dir / "full.wav");
    ASSERT_EQ(bytes.substr(36, 4), "data");
    auto putLE = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = char((v >> (8 * i)) & 0xff);
    };
    putLE(4, 0x7FFFF024u);
    putLE(40, 0x7FFFF000u);
    // Cut inside a sample, as a kill in the middle of a write leaves it.
    std::ofstream(dir / "killed.wav", std::ios::binary) << bytes.substr(0, 44 + 2 * 80000 + 1);
    EXPECT_EQ(errorOf(dir / "killed.wav"), "");
    try {
        AudioFile killed(dir / "killed.wav");
        EXPECT_EQ(killed.length(), 80000);
        const auto samples = readAll(killed);
        AudioFile full(dir / "full.wav");
        const auto whole = readAll(full);
        ASSERT_EQ(samples[0].size(), 80000u);
        EXPECT_TRUE(std::equal(samples[0].begin(), samples[0].end(), whole[0].begin()));
    } catch (const AudioFileError& e) {
        ADD_FAILURE() << e.what();
    }
    // A finished file that was cut is not taken for one still being written.
    sh("head -c 100000 '" + (dir / "full.wav").string() + "' > '" + (dir / "cut.wav").string() + "'");
    EXPECT_NE(errorOf(dir / "cut.wav").find("truncated"), std::string::npos);
}

// A WAV of floating-point samples (format 3), 32 or 64 bits, interleaved as given.
std::string floatWav(int bits, uint16_t channels, const std::vector<double>& samples) {
    std::string data;
    for (double v : samples) {
        if (bits == 32) {
            const float f = float(v);
            data.append(reinterpret_cast<const char*>(&f), 4);
        } else {
            data.append(reinterpret_cast<const char*>(&v), 8);
        }
    }
    std::string out;
    auto le = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    };
    out += "RIFF";
    le(4 + 24 + 8 + data.size(), 4);
    out += "WAVEfmt ";
    le(16, 4);
    le(3, 2);
    le(channels, 2);
    le(16000, 4);
    le(16000u * channels * uint32_t(bits / 8), 4);
    le(channels * (bits / 8), 2);
    le(uint64_t(bits), 2);
    out += "data";
    le(data.size(), 4);
    return out + data;
}

// A floating-point file holding NaN, infinities or values past what a float holds: passed on, each
// made every window of the models it fell in NaN (a transcript and speakers of nonsense). A NaN
// reads as silence, the others as full scale, the rest as it is, also mixed down to one channel.
TEST(AudioFile, NonFiniteSamplesOfAFloatingPointFileReadAsSoundCanBe) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<double> given = {0.5, nan, inf, -inf, 1e300, -1e300, -0.25, 1.5};
    const std::vector<float> meant = {0.5f, 0.0f, 1.0f, -1.0f, 1.0f, -1.0f, -0.25f, 1.5f};
    TempDir dir;
    for (const int bits : {32, 64}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const auto path = dir / ("f" + std::to_string(bits) + ".wav");
        std::vector<double> samples = given;
        if (bits == 32) samples[4] = inf, samples[5] = -inf;  // no float holds 1e300
        std::ofstream(path, std::ios::binary) << floatWav(bits, 1, samples);
        try {
            AudioFile file(path);
            EXPECT_EQ(readAll(file).at(0), meant);
        } catch (const AudioFileError& e) {
            ADD_FAILURE() << e.what();
        }
        // Two channels, the second holding the same values, the first silent: the mix is finite.
        std::vector<double> stereo;
        for (double v : samples) stereo.insert(stereo.end(), {0.0, v});
        std::ofstream(path, std::ios::binary | std::ios::trunc) << floatWav(bits, 2, stereo);
        try {
            AudioFile file(path, AudioFile::Channels::mixedToMono);
            const auto mixed = readAll(file).at(0);
            ASSERT_EQ(mixed.size(), meant.size());
            for (std::size_t i = 0; i < mixed.size(); ++i) EXPECT_TRUE(std::isfinite(mixed[i])) << i;
        } catch (const AudioFileError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A WAV with the format chunk's fields as given, over `data`; a format of 0xFFFE carries the
// extensible part with `guid` as its coding.
std::string wavWith(uint16_t format, uint32_t channels, uint32_t rate, uint16_t blockAlign, uint16_t bits,
                    const std::string& data, const std::string& guid = {}) {
    std::string fmt;
    auto le = [](std::string& to, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) to.push_back(char((v >> (8 * i)) & 0xff));
    };
    le(fmt, format, 2);
    le(fmt, channels, 2);
    le(fmt, rate, 4);
    le(fmt, uint64_t(rate) * blockAlign, 4);
    le(fmt, blockAlign, 2);
    le(fmt, bits, 2);
    if (format == 0xFFFE) {
        le(fmt, 22, 2);
        le(fmt, bits, 2);
        le(fmt, 0, 4);
        fmt += guid;
    }
    std::string out = "RIFF";
    le(out, 4 + 8 + fmt.size() + 8 + data.size(), 4);
    out += "WAVEfmt ";
    le(out, fmt.size(), 4);
    out += fmt + "data";
    le(out, data.size(), 4);
    return out + data;
}

// Headers that lie about what their samples are: each file is refused with an error naming it, or
// read as the audio it holds, within a bounded memory, never a crash.
TEST(AudioFile, HeadersThatLieAboutTheirSamplesAreAnErrorOrTheirAudio) {
    const std::string second(32000, '\x10');  // a second of 16-bit mono at 16 kHz
    const std::string pcmGuid("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    const std::string unknownGuid("\x77\x66\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"no channels", wavWith(1, 0, 16000, 2, 16, second)},
        {"0 Hz", wavWith(1, 1, 0, 2, 16, second)},
        {"2^31 Hz", wavWith(1, 1, 0x80000000u, 2, 16, second)},
        {"2^32-1 Hz", wavWith(1, 1, 0xFFFFFFFFu, 2, 16, second)},
        {"65,535 channels", wavWith(1, 65535, 16000, 65534, 16, second)},
        {"an odd block alignment", wavWith(1, 1, 16000, 3, 16, second)},
        {"no block alignment", wavWith(1, 1, 16000, 0, 16, second)},
        {"0 bits", wavWith(1, 1, 16000, 2, 0, second)},
        {"an extensible PCM", wavWith(0xFFFE, 1, 16000, 2, 16, second, pcmGuid)},
        {"an extensible unknown coding", wavWith(0xFFFE, 1, 16000, 2, 16, second, unknownGuid)},
        {"64-bit floats of 7 bytes a frame", wavWith(3, 1, 16000, 7, 64, second)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "lie.wav";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        try {
            AudioFile file(path, AudioFile::Channels::mixedToMono);
            const auto samples = readAll(file).at(0);
            EXPECT_GT(file.processingFormat().sampleRate(), 0.0);
            EXPECT_LE(samples.size(), second.size()) << "more frames than bytes";
            for (float v : samples) ASSERT_TRUE(std::isfinite(v));
        } catch (const AudioFileError& e) {
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
}

TEST(AudioConverter, ResamplesWholeBuffersAndStreams) {
    const auto from = *AudioFormat::standard(48000, 2);
    const auto to = *AudioFormat::standard(16000, 1);
    auto input = AudioPCMBuffer::make(from, 48000);
    input->setFrameLength(48000);
    for (uint32_t i = 0; i < 48000; ++i) {
        const float s = 0.5f * std::sin(2 * float(M_PI) * 440.0f * float(i) / 48000.0f);
        input->floatChannelData(0)[i] = s;
        input->floatChannelData(1)[i] = s;
    }
    auto converter = platform::AudioConverter::make(from, to);
    ASSERT_TRUE(converter);
    auto whole = AudioPCMBuffer::make(to, 16000);
    converter->convert(input.get(), *whole, true);
    EXPECT_EQ(whole->frameLength(), 16000u);
    for (uint32_t i = 100; i < 15900; i += 101) {
        EXPECT_NEAR(whole->floatChannelData(0)[i], 0.5f * std::sin(2 * float(M_PI) * 440.0f * float(i) / 16000.0f), 0.01)
            << i;
    }
    // In pieces, nothing is lost or repeated: the stream equals the one-shot result.
    auto streamed = AudioPCMBuffer::make(to, 16000);
    auto piece = AudioPCMBuffer::make(from, 1600);
    for (uint32_t offset = 0; offset < 48000; offset += 1600) {
        for (uint32_t c = 0; c < 2; ++c) {
            std::memcpy(piece->floatChannelData(c), input->floatChannelData(c) + offset, 1600 * 4);
        }
        piece->setFrameLength(1600);
        converter->convert(piece.get(), *streamed, offset + 1600 == 48000);
    }
    ASSERT_EQ(streamed->frameLength(), 16000u);
    for (uint32_t i = 0; i < 16000; ++i) ASSERT_NEAR(streamed->floatChannelData(0)[i], whole->floatChannelData(0)[i], 1e-5);
}

}  // namespace
