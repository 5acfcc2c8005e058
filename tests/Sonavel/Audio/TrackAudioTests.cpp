#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioFileWriter.h"
#include "Platform/Audio/AudioPCMBuffer.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/Resampler.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "Sonavel/Support/ErrorText.h"
#include "tests/Sonavel/Support/AppLogLines.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Threads.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using test::readFile;

std::uint32_t be32(const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

double be64double(const std::string& b, std::size_t at) {
    std::uint64_t v = (std::uint64_t(be32(b, at)) << 32) | be32(b, at + 4);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

std::shared_ptr<platform::AudioPCMBuffer> monoBuffer(const std::vector<float>& samples, double rate = 16000) {
    auto b = platform::AudioPCMBuffer::make(*platform::AudioFormat::standard(rate, 1), std::uint32_t(samples.size()));
    std::copy(samples.begin(), samples.end(), b->floatChannelData(0));
    b->setFrameLength(std::uint32_t(samples.size()));
    return b;
}

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(float(i) * 0.01f);
    return v;
}

TEST(TrackFileFormat, WritesLittleEndian16BitMonoCAFThatReadsBack) {
    test::TempDir dir;
    const auto file = dir / "eu.caf";
    std::vector<float> samples = ramp(16000);
    samples[10] = 1.7f;   // clipped, not wrapped
    samples[11] = -3.0f;
    writeTrackFile(samples, file);

    const std::string bytes = readFile(file);
    ASSERT_EQ(bytes.substr(0, 4), "caff");
    // The audio description chunk comes first after the file header.
    ASSERT_EQ(bytes.substr(8, 4), "desc");
    EXPECT_EQ(be64double(bytes, 20), 16000.0);
    EXPECT_EQ(bytes.substr(28, 4), "lpcm");
    EXPECT_EQ(be32(bytes, 32), 2u);   // little-endian flag only
    EXPECT_EQ(be32(bytes, 36), 2u);   // bytes per packet
    EXPECT_EQ(be32(bytes, 40), 1u);   // frames per packet
    EXPECT_EQ(be32(bytes, 44), 1u);   // channels
    EXPECT_EQ(be32(bytes, 48), 16u);  // bits

    auto back = loadSamples(file);
    ASSERT_EQ(back.size(), samples.size());
    EXPECT_NEAR(back[10], 1.0f, 1e-3);
    EXPECT_NEAR(back[11], -1.0f, 1e-3);
    for (std::size_t i = 100; i < back.size(); i += 997) EXPECT_NEAR(back[i], samples[i], 1e-4) << i;

    // Another reader takes it the same way.
    if (!test::haveProgram("soxi")) SONAVEL_SKIP_MISSING("soxi (sox) is not installed");
    std::string info;
    for (const std::string flag : {"-r", "-c", "-b", "-s"}) {
        std::string one;
        ASSERT_EQ(test::runCommand("soxi " + flag + " '" + file.string() + "' 2>&1", &one), 0) << one;
        info += one;
    }
    EXPECT_EQ(info, "16000\n1\n16\n16000\n");
}

TEST(TrackFileFormat, EmptyTrackIsAValidFileWithoutFrames) {
    test::TempDir dir;
    writeTrackFile({}, dir / "outros.caf");
    EXPECT_TRUE(loadSamples(dir / "outros.caf").empty());
    EXPECT_EQ(rms({}), 0.0f);
}

TEST(TrackFileFormat, DataChunkOfUnknownSizeReadsToTheLastWholeSample) {
    // A track whose writer never finished: data size -1 and half a sample at the end.
    test::TempDir dir;
    std::string b;
    auto put32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xff));
    };
    auto put64 = [&](std::uint64_t v) {
        put32(std::uint32_t(v >> 32));
        put32(std::uint32_t(v));
    };
    b += "caff";
    b += std::string("\x00\x01\x00\x00", 4);
    b += "desc";
    put64(32);
    double rate = 16000;
    std::uint64_t rateBits;
    std::memcpy(&rateBits, &rate, 8);
    put64(rateBits);
    b += "lpcm";
    put32(2);
    put32(2);
    put32(1);
    put32(1);
    put32(16);
    b += "data";
    put64(~0ull);
    put32(0);  // edit count
    for (int i = 0; i < 1000; ++i) {
        std::int16_t v = std::int16_t(i * 10);
        b.push_back(char(v & 0xff));
        b.push_back(char((v >> 8) & 0xff));
    }
    b.push_back('\x01');
    std::ofstream(dir / "crash.caf", std::ios::binary) << b;

    auto samples = loadSamples(dir / "crash.caf");
    ASSERT_EQ(samples.size(), 1000u);
    EXPECT_NEAR(samples[999], 9990.0f / 32768.0f, 1e-4);
}

// A track cut at each point of its life: while its header was written, before any sample, inside
// a sample, and after its close, when the size in its header reached the disk but the end of its
// samples did not (a power cut). Completed, it reads every whole frame that is there.
TEST(TrackFileFormat, ATornTrackIsCompletedToEveryWholeFrameItHolds) {
    test::TempDir dir;
    const std::vector<float> samples = ramp(48000);
    // The file as the writer left it while open (size unknown), and once closed.
    const fs::path open = dir / "open.caf";
    const fs::path closed = dir / "closed.caf";
    {
        platform::AudioFileWriter writer(dir / "scratch.caf", 16000.0, 1);
        ASSERT_TRUE(writer.write(samples.data(), std::int64_t(samples.size())));
        fs::copy_file(dir / "scratch.caf", open);
        ASSERT_TRUE(writer.close());
        fs::copy_file(dir / "scratch.caf", closed);
    }
    struct Case {
        const char* name;
        const fs::path* from;
        std::uintmax_t bytes;  // what is left of the file
        std::optional<std::int64_t> frames;
    };
    const std::uintmax_t header = 68;
    const Case cases[] = {
        {"cut while the header was written", &open, 40, std::nullopt},
        {"cut before any sample", &open, header, 0},
        {"cut inside a sample", &open, header + 2 * 30000 + 1, 30000},
        {"cut at the last sample", &open, header + 2 * 48000, 48000},
        {"closed, the end of its samples lost", &closed, header + 2 * 24000 + 1, 24000},
        {"closed, half its samples lost", &closed, header + 2 * 1000, 1000},
        {"closed and whole", &closed, header + 2 * 48000, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "eu.caf";
        fs::copy_file(*c.from, file, fs::copy_options::overwrite_existing);
        fs::resize_file(file, c.bytes);
        const std::string before = readFile(file);
        const auto frames = platform::AudioFileWriter::completeInterrupted(file);
        EXPECT_EQ(frames, c.frames);
        if (!c.frames) {
            EXPECT_EQ(readFile(file), before) << "a file of no known layout was changed";
            continue;
        }
        // Every reader takes it whole: the size in its header is what it holds.
        const std::string after = readFile(file);
        ASSERT_EQ(after.size(), header + 2 * std::size_t(*c.frames));
        EXPECT_EQ((std::uint64_t(be32(after, 56)) << 32 | be32(after, 60)), 2 * std::uint64_t(*c.frames) + 4);
        std::vector<float> read;
        ASSERT_NO_THROW(read = loadSamples(file));
        ASSERT_EQ(read.size(), std::size_t(*c.frames));
        for (std::size_t i : {std::size_t(0), read.size() / 2, read.size() - 1}) {
            if (i < read.size()) {
                EXPECT_NEAR(read[i], samples[i], 1e-4) << i;
            }
        }
        // Completing it again changes nothing.
        EXPECT_EQ(platform::AudioFileWriter::completeInterrupted(file), c.frames);
        EXPECT_EQ(readFile(file), after);
    }
}

// A killed recording's track whose description was damaged on disk: the completion cannot tell
// how long a frame is, so it leaves the file as it is instead of cutting its samples away to a
// multiple of a size no frame has.
TEST(TrackFileFormat, ATrackWhoseDescriptionIsDamagedIsLeftWhole) {
    test::TempDir dir;
    const std::vector<float> samples = ramp(48000);
    const fs::path killed = dir / "killed.caf";
    {
        platform::AudioFileWriter writer(dir / "scratch.caf", 16000.0, 1);
        ASSERT_TRUE(writer.write(samples.data(), std::int64_t(samples.size())));
        fs::copy_file(dir / "scratch.caf", killed);
    }
    struct Case {
        const char* name;
        std::size_t at;  // the field's offset in the file
        std::uint32_t value;
    };
    const Case cases[] = {
        {"bytes per packet with its top bit flipped", 36, 0x80000002u},
        {"bytes per packet past the samples there", 36, 0x00100002u},
        {"bytes per packet for another channel count", 36, 4},
        {"frames per packet of none", 40, 0},
        {"channels of a frame for another packet size", 44, 3},
        {"bits of a channel of another coding", 48, 24},
        {"format flags of floating point", 32, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "eu.caf";
        std::string bytes = readFile(killed);
        for (int k = 0; k < 4; ++k) bytes[c.at + std::size_t(k)] = char(c.value >> (24 - 8 * k));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(platform::AudioFileWriter::completeInterrupted(file), std::nullopt);
        EXPECT_TRUE(readFile(file) == bytes) << "the damaged track was changed";
    }
}

// A call of many hours: a track past 2^31 and 2^32 bytes keeps its size in the header, whether
// its writer closed it or was killed, and reads to its last samples. The long stretch is a hole in
// a sparse file, so the test costs no disk.
TEST(TrackFileFormat, ATrackPastFourGigabytesKeepsItsLengthAndItsLastSamples) {
    test::TempDir dir;
    const std::vector<float> tail = ramp(16000);
    const auto declared = [](const fs::path& file) {
        std::string head(68, '\0');
        std::ifstream(file, std::ios::binary).read(head.data(), 68);
        return std::uint64_t(be32(head, 56)) << 32 | be32(head, 60);
    };
    for (const std::int64_t frames : {(std::int64_t(1) << 30) + 12345, (std::int64_t(1) << 31) + 777}) {
        for (const bool closed : {false, true}) {
            SCOPED_TRACE(std::to_string(frames) + (closed ? " closed" : " killed"));
            const fs::path file = dir / "outros.caf";
            const std::int64_t hole = frames - std::int64_t(tail.size());
            {
                platform::AudioFileWriter writer(file, 16000.0, 1);
                // The stretch before the tail as the writer's zeros would leave it, and the tail.
                fs::resize_file(file, 68 + std::uintmax_t(hole) * 2);
                std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(std::streamoff(68 + hole * 2));
                for (float x : tail) {
                    const auto v = std::uint16_t(std::int16_t(std::lrint(x * 32767.0f)));
                    f.put(char(v & 0xff));
                    f.put(char(v >> 8));
                }
                f.close();
                if (closed) {
                    ASSERT_TRUE(writer.close());
                    EXPECT_EQ(declared(file), std::uint64_t(frames) * 2 + 4);
                } else {
                    EXPECT_EQ(declared(file), ~0ull);
                    EXPECT_EQ(platform::AudioFileWriter::completeInterrupted(file), frames);
                    EXPECT_EQ(declared(file), std::uint64_t(frames) * 2 + 4);
                }
            }
            EXPECT_EQ(platform::AudioFileWriter::completeInterrupted(file), frames);
            EXPECT_EQ(fs::file_size(file), 68 + std::uintmax_t(frames) * 2);
            // Reading one of them through is enough: the reader takes the length from the same field.
            if (closed && frames < (std::int64_t(1) << 31)) {
                platform::AudioFile audio(file, platform::AudioFile::Channels::mixedToMono);
                EXPECT_EQ(audio.length(), frames);
                audio.setFramePosition(hole);
                auto buffer = platform::AudioPCMBuffer::make(audio.processingFormat(), 20000);
                audio.read(*buffer, 20000);
                ASSERT_EQ(buffer->frameLength(), tail.size());
                for (std::size_t i : {std::size_t(0), tail.size() / 2, tail.size() - 1})
                    EXPECT_NEAR(buffer->floatChannelData(0)[i], tail[i], 1e-4) << i;
            }
            fs::remove(file);
        }
    }
}

TEST(TrackFileFormat, UnwritablePlacesAndMissingFilesAreErrors) {
    test::TempDir dir;
    EXPECT_THROW(writeTrackFile(ramp(10), dir / "missing" / "eu.caf"), TrackFileError);
    EXPECT_ANY_THROW(loadSamples(dir / "nothing.caf"));
    std::ofstream(dir / "junk.caf") << "not audio at all";
    EXPECT_ANY_THROW(loadSamples(dir / "junk.caf"));
}

TEST(TrackFileFormat, LoadingMixesDownAndResamplesAnyFile) {
    const auto jfk = test::sharedDataDir() / "audio" / "jfk.flac";
    if (!fs::exists(jfk)) SONAVEL_SKIP_MISSING("the fixture " + jfk.string());
    auto samples = loadSamples(jfk);
    EXPECT_NEAR(double(samples.size()) / 16000.0, 11.0, 0.1);
    EXPECT_GT(rms(samples), 0.01f);
}

TEST(ResamplerCapacity, FollowsTheRateRatioPlusMargin) {
    EXPECT_EQ(Resampler::outputCapacity(48000, 4096), 1429u);
    EXPECT_EQ(Resampler::outputCapacity(16000, 100), 164u);
}

TEST(ResamplerConvert, MixesStereoDownAndRestartsOnAFormatChange) {
    Resampler r;
    auto stereo = platform::AudioPCMBuffer::make(*platform::AudioFormat::standard(16000, 2), 4);
    for (int i = 0; i < 4; ++i) {
        stereo->floatChannelData(0)[i] = 0.5f;
        stereo->floatChannelData(1)[i] = -0.1f;
    }
    stereo->setFrameLength(4);
    auto out = r.convert(*stereo);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->frameLength(), 4u);
    EXPECT_NEAR(out->floatChannelData(0)[0], 0.2f, 1e-6);  // the mean, not the first channel

    auto mono48 = monoBuffer(std::vector<float>(4800, 0.25f), 48000);
    auto converted = r.convert(*mono48);
    ASSERT_TRUE(converted);
    EXPECT_LE(converted->frameLength(), Resampler::outputCapacity(48000, 4800));
    EXPECT_GT(converted->frameLength(), 1400u);
}

class TrackWriterTest : public ::testing::Test {
protected:
    test::TempDir dir;
    const std::uint64_t origin = 1'000'000'000'000ull;  // 1000 s of host clock
    // Half a sample in, so rounding of the clock never moves the position.
    std::uint64_t at(std::int64_t sample) const { return origin + std::uint64_t(sample) * 62500ull + 31250ull; }
};

TEST_F(TrackWriterTest, FillsGapsLongerThanAQuarterSecondWithSilence) {
    struct Case {
        std::int64_t gap;
        std::vector<std::int64_t> inserted;
    };
    const std::vector<Case> cases = {
        {4000, {}}, {4001, {4001}}, {484000, {480000}}, {1000000, {480000, 480000, 40000}}, {-500, {}}};
    for (const auto& c : cases) {
        TrackWriter w(dir / ("t" + std::to_string(c.gap) + ".caf"), origin);
        std::vector<std::size_t> blocks;
        w.onSamples = [&](const std::vector<float>& block) { blocks.push_back(block.size()); };
        w.append(*monoBuffer(std::vector<float>(1000, 0.1f)), 0);  // host time 0: never a gap
        w.append(*monoBuffer(std::vector<float>(1000, 0.1f)), at(1000 + c.gap));
        // Nothing came after the block that found the gap: closing settles it as one.
        w.close();
        std::vector<std::int64_t> silence(blocks.begin() + 1, blocks.end() - 1);
        EXPECT_EQ(silence, c.inserted) << "gap " << c.gap;
        std::int64_t filled = 0;
        for (auto s : c.inserted) filled += s;
        EXPECT_EQ(w.frames(), 2000 + filled) << "gap " << c.gap;
        EXPECT_EQ(std::int64_t(loadSamples(w.url()).size()), w.frames());
    }
}

TEST_F(TrackWriterTest, TheFirstBlockStartsAtTheOriginWhateverItsDelay) {
    // Before the first sample any delay is filled, so two tracks of one recording line up; later
    // delays up to a quarter second are jitter and left alone.
    TrackWriter w(dir / "first.caf", origin);
    w.append(*monoBuffer(std::vector<float>(100, 0.1f)), at(1200));
    EXPECT_EQ(w.frames(), 1300);
    w.append(*monoBuffer(std::vector<float>(100, 0.1f)), at(1300 + 3000));
    EXPECT_EQ(w.frames(), 1400);
}

TEST_F(TrackWriterTest, AStalledServersBacklogDoesNotMakeTheRestOfTheTrackLate) {
    TrackWriter w(dir / "stall.caf", origin);
    std::int64_t handed = 0;
    w.onSamples = [&](const std::vector<float>& block) { handed += std::int64_t(block.size()); };
    w.append(*monoBuffer(std::vector<float>(16000, 0.1f)), at(0));
    // The server stalls for 6 s. Running again, its first block finds the gap, which waits...
    w.append(*monoBuffer(std::vector<float>(1600, 0.1f)), at(16000 * 7));
    ASSERT_EQ(w.frames(), 16000);
    // ...for the backlog it still held, stamped with the times of the gap: it fills the gap after
    // that block, in the order the server handed them over, and what overlaps it is dropped.
    for (int second = 1; second < 7; ++second)
        w.append(*monoBuffer(std::vector<float>(16000, 0.2f)), at(16000 * second));
    EXPECT_EQ(w.frames(), 112000);
    // A block that reaches past what the track holds keeps its newer part.
    w.append(*monoBuffer(std::vector<float>(16000, 0.3f)), at(104000));
    EXPECT_EQ(w.frames(), 120000);
    // What comes live from then on lies where its clock says.
    w.append(*monoBuffer(std::vector<float>(1600, 0.7f)), at(120000));
    EXPECT_EQ(w.frames(), 121600);
    EXPECT_EQ(handed, w.frames());
    w.close();
    const auto samples = loadSamples(w.url());
    ASSERT_EQ(samples.size(), 121600u);
    EXPECT_EQ(std::count_if(samples.begin(), samples.end(), [](float x) { return std::fabs(x - 0.2f) < 1e-3f; }), 96000 - 1600)
        << "the backlog is in the track";
    EXPECT_NEAR(samples[17599], 0.1f, 1e-3);
    EXPECT_NEAR(samples[111999], 0.2f, 1e-3);
    EXPECT_NEAR(samples[112000], 0.3f, 1e-3);
    EXPECT_NEAR(samples[120000], 0.7f, 1e-3);
}

// Some servers hand a stall's backlog over stamped as if it had all just been captured: the first
// block fills the gap up to its stamp, the rest lead it by more and more. What comes live afterwards
// lies where its clock says, not a quarter second late for the rest of the recording.
TEST_F(TrackWriterTest, ABacklogStampedAsJustCapturedLeavesTheTrackOnTheClock) {
    TrackWriter w(dir / "rajada.caf", origin);
    w.append(*monoBuffer(std::vector<float>(16000, 0.1f)), at(0));
    w.append(*monoBuffer(std::vector<float>(1600, 0.1f)), at(112000));
    ASSERT_EQ(w.frames(), 16000) << "the block that found the gap waits for those after it";
    for (int block = 1; block <= 6; ++block) w.append(*monoBuffer(std::vector<float>(1600, 0.2f)), at(112000 + 2 * block));
    for (std::int64_t live = 113600; live < 120000; live += 1600)
        w.append(*monoBuffer(std::vector<float>(1600, 0.3f)), at(live));
    w.append(*monoBuffer(std::vector<float>(1600, 0.7f)), at(120000));
    w.close();
    EXPECT_EQ(w.frames(), 121600);
    const auto samples = loadSamples(w.url());
    ASSERT_EQ(samples.size(), 121600u);
    EXPECT_NEAR(samples[119999], 0.3f, 1e-3);
    EXPECT_NEAR(samples[120000], 0.7f, 1e-3);
    // What the server held is all there, just before what came live, and the live audio lies at
    // its stamps.
    auto count = [&](float v) {
        return std::count_if(samples.begin(), samples.end(), [&](float x) { return std::fabs(x - v) < 1e-3f; });
    };
    EXPECT_EQ(count(0.2f), 9600);
    EXPECT_EQ(count(0.1f), 16000 + 1600);
    EXPECT_NEAR(samples[113599], 0.2f, 1e-3);
    EXPECT_NEAR(samples[113600], 0.3f, 1e-3);
}

// A gap after the first sample is told apart by the blocks that follow it. An input that delivered
// nothing meanwhile (a pipe nobody wrote to, a suspended input) goes on at the clock's pace: the gap
// is silence and what follows lies at its stamps. A server or an input held up for a moment (a
// starved machine) hands over what it held just after, each piece stamped as it arrives, or stamps
// a stretch late and sets it right a second later: that audio belongs in the gap, all of it and in
// order, not after a quarter second of silence that then drops as much.
TEST_F(TrackWriterTest, AGapIsSilenceOnlyWhenTheBlocksAfterItComeAtTheClocksPace) {
    struct Case {
        const char* what;
        std::int64_t held;     // samples the input held back and handed over late
        std::int64_t missing;  // samples it never delivered
        bool inFits = false;   // a first block late, the next later still, then the rest at once
        std::int64_t lateBy = 0;   // the live blocks' stamps this much late...
        std::int64_t lateFor = 0;  // ...for this long, then right again
    };
    const std::vector<Case> cases = {
        {"nothing delivered for two seconds", 0, 32000},
        {"0.3 s held up and handed over late", 4800, 0},
        {"0.27 s held up, just past the tolerated lateness", 4320, 0},
        {"a second held up, of which the first half was lost", 8000, 8000},
        {"0.6 s held up and handed over in fits", 9600, 0, true},
        {"nothing held up, yet stamped 0.33 s late for 1.2 s", 0, 0, false, 5280, 19200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackWriter w(dir / (std::string("gap") + std::to_string(c.held + c.missing) + ".caf"), origin);
        std::vector<float> handed;
        w.onSamples = [&](const std::vector<float>& block) { handed.insert(handed.end(), block.begin(), block.end()); };
        // Each sample says which it is: 0.1 and up for the audio, so silence shows as 0.
        std::int64_t said = 0;
        auto block = [&](std::int64_t n) {
            std::vector<float> b(static_cast<std::size_t>(n));
            for (auto& x : b) x = 0.1f + 0.5f * float(said++ % 1000) / 1000.0f;
            return monoBuffer(b);
        };
        w.append(*block(16000), at(0));
        said += c.missing;
        const std::int64_t resumed = 16000 + c.missing + c.held;  // when the input runs again
        // What it held comes in 10 ms pieces, each stamped as just captured.
        std::int64_t rest = c.held;
        if (c.inFits) {
            w.append(*block(1365), at(resumed - 3600 - 1365));
            w.append(*block(1365), at(resumed - 2000));
            rest -= 2730;
        }
        for (std::int64_t k = 0; k * 160 < rest; ++k)
            w.append(*block(std::min<std::int64_t>(160, rest - k * 160)), at(resumed - 160 + 2 * k));
        // Then live for four seconds, in blocks of a 4096-frame buffer at 48 kHz, each at its time.
        for (std::int64_t live = resumed; live < resumed + 64000; live += 1365)
            w.append(*block(1365), at(live + (live < resumed + c.lateFor ? c.lateBy : 0)));
        const std::int64_t end = resumed + 64000 + (1365 - 64000 % 1365) % 1365;
        EXPECT_GE(w.frames(), end - 2 * 16000) << "what followed the gap is still held";
        w.close();
        const auto samples = loadSamples(w.url());
        ASSERT_EQ(std::int64_t(samples.size()), w.frames());
        ASSERT_EQ(std::int64_t(handed.size()), w.frames());
        EXPECT_EQ(w.frames(), end);
        // Silence exactly where nothing was delivered, every sample said in its place.
        for (std::int64_t i = 0; i < w.frames(); ++i) {
            const bool lost = i >= 16000 && i < 16000 + c.missing;
            const float expected = lost ? 0.0f : 0.1f + 0.5f * float(i % 1000) / 1000.0f;
            if (std::fabs(samples[std::size_t(i)] - expected) > 2e-4f) {
                ADD_FAILURE() << "sample " << i << " is " << samples[std::size_t(i)] << ", not " << expected;
                break;
            }
        }
    }
}

// Blocks held after a gap meet what else may happen before the blocks after them settle it: the
// input going quiet for good, the stop, a full disk. None of them loses what was held or moves it:
// the track keeps the gap's silence, then the held audio, and lasts as long as the recording.
TEST_F(TrackWriterTest, AudioHeldAfterAGapIsWrittenInItsPlaceWhateverComesBeforeTheBlocksAfterIt) {
    test::SmallDisk disk(dir / "disk", 1 << 20);
    enum class Then { quietForGood, stop, diskFullThenRoom };
    struct Case {
        const char* what;
        Then then;
    };
    const Case cases[] = {
        {"the input goes quiet for good", Then::quietForGood},
        {"the stop comes", Then::stop},
        {"the disk fills, then has room again", Then::diskFullThenRoom},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.then == Then::diskFullThenRoom && !disk.mounted()) {
            std::cout << "[ SKIPPED ] " << c.what << ": " << disk.why() << "\n";
            continue;
        }
        const auto file = (c.then == Then::diskFullThenRoom ? dir / "disk" : dir.path()) / ("h" + std::to_string(++n) + ".caf");
        std::int64_t handed = 0;
        {
            TrackWriter w(file, origin);
            w.onSamples = [&](const std::vector<float>& block) { handed += std::int64_t(block.size()); };
            w.append(*monoBuffer(std::vector<float>(16000, 0.25f)), at(0));
            // Two seconds with nothing delivered, then half a second at the clock's pace: too
            // little to tell the gap from a backlog yet, so it is held.
            for (std::int64_t t = 48000; t < 56000; t += 1600) w.append(*monoBuffer(std::vector<float>(1600, 0.5f)), at(t));
            ASSERT_EQ(w.frames(), 16000);
            switch (c.then) {
            case Then::quietForGood: {
                w.settleOverdue(at(48000 + 16000));
                EXPECT_EQ(w.frames(), 16000) << "settled before two seconds of the clock went by";
                w.settleOverdue(at(48000 + 2 * 16000));
                EXPECT_EQ(w.frames(), 56000) << "held until the stop";
                EXPECT_EQ(handed, 56000) << "the live transcription never heard it";
                // A kill from here on keeps it.
                const auto onDisk = loadSamples(file);
                ASSERT_EQ(onDisk.size(), 56000u);
                EXPECT_NEAR(onDisk[55999], 0.5f, 1e-3);
                // Once settled, later blocks lie at their stamps as usual.
                w.append(*monoBuffer(std::vector<float>(1600, 0.75f)), at(56000));
                EXPECT_EQ(w.frames(), 57600);
                w.close(at(160000));
                break;
            }
            case Then::stop:
                w.close(at(57000));
                break;
            case Then::diskFullThenRoom:
                ASSERT_TRUE(disk.fill());
                // Two seconds more at the pace settle the gap while the disk refuses it all.
                for (std::int64_t t = 56000; t < 112000; t += 1600) w.append(*monoBuffer(std::vector<float>(1600, 0.5f)), at(t));
                EXPECT_EQ(w.frames(), 112000);
                EXPECT_GT(w.heldFrames(), 0);
                EXPECT_EQ(w.writeFailures(), 0);
                disk.freeRoom();
                w.append(*monoBuffer(std::vector<float>(1600, 0.75f)), at(112000));
                EXPECT_EQ(w.heldFrames(), 0);
                w.close(at(120000));
                break;
            }
            EXPECT_EQ(w.writeFailures(), 0);
            EXPECT_EQ(w.lostFrames(), 0);
            EXPECT_EQ(handed, w.frames());
        }
        const auto samples = loadSamples(file);
        const std::size_t length = c.then == Then::quietForGood ? 160000 : c.then == Then::stop ? 57000 : 120000;
        const std::size_t heldUntil = c.then == Then::diskFullThenRoom ? 112000 : 56000;
        ASSERT_EQ(samples.size(), length);
        auto all = [&](std::size_t from, std::size_t to, float v) {
            return std::all_of(samples.begin() + std::ptrdiff_t(from), samples.begin() + std::ptrdiff_t(to),
                               [&](float x) { return std::fabs(x - v) < 1e-3f; });
        };
        EXPECT_TRUE(all(0, 16000, 0.25f));
        EXPECT_TRUE(all(16000, 48000, 0.0f)) << "the gap";
        EXPECT_TRUE(all(48000, heldUntil, 0.5f)) << "what was held, at its time";
        if (c.then != Then::stop) {
            EXPECT_TRUE(all(heldUntil, heldUntil + 1600, 0.75f));
        }
    }
}

// A microphone whose clock runs fast against the machine's (a cheap USB headset, 0.1 %) delivers
// more samples than the time they stand for. The track stays within the tolerated quarter second
// of the clock by leaving out a sample or two here and there, never a whole block of the voice;

// The microphone moved to another device and back within a few seconds (the user picking an input
// in the desktop's settings): each move leaves a gap, and the stretch between them lies at its own
// stamps, not after both gaps' silence. The input moved to may hand its audio over in bursts, each
// burst's first block stamped as if just captured and the rest of it faster than the clock: the
// bursts follow each other with nothing lost, and no gap takes in what belongs to another.
TEST_F(TrackWriterTest, GapsAFewSecondsApartAreEachSilenceWhereTheyWere) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, std::int64_t>> gaps;  // at, length
        bool inBursts;
    };
    const Case cases[] = {
        {"blocks at the clock's pace", {{16000, 8000}, {48000, 6400}}, false},
        {"bursts of three blocks", {{16000, 6400}, {56000, 4800}, {96000, 6400}}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackWriter w(dir / ("moves" + std::to_string(++n) + ".caf"), origin);
        std::int64_t said = 0;
        std::vector<float> delivered;
        auto block = [&](std::int64_t length) {
            std::vector<float> b(static_cast<std::size_t>(length));
            for (auto& x : b) x = 0.1f + 0.5f * float(said++ % 1000) / 1000.0f;
            delivered.insert(delivered.end(), b.begin(), b.end());
            return monoBuffer(b);
        };
        constexpr std::int64_t blockFrames = 1365;  // a 4096-frame buffer at 48 kHz
        std::int64_t next = 0;  // where the next block truly starts
        auto liveUntil = [&](std::int64_t end) {
            if (!c.inBursts || next == 0) {
                for (; next < end; next += blockFrames) w.append(*block(std::min(blockFrames, end - next)), at(next));
                return;
            }
            // Each burst is handed over once its last block is captured, a block at a time, each
            // stamped as if it alone had just been captured.
            while (next < end) {
                const std::int64_t burst = std::min(3 * blockFrames, end - next);
                const std::int64_t handedAt = next + burst;
                for (std::int64_t k = 0; k * blockFrames < burst; ++k) {
                    const std::int64_t length = std::min(blockFrames, burst - k * blockFrames);
                    w.append(*block(length), at(handedAt - length + 2 * k));
                }
                next += burst;
            }
        };
        for (const auto& [gapAt, length] : c.gaps) {
            liveUntil(gapAt);
            next = gapAt + length;
            said += length;
        }
        liveUntil(160000);
        w.close();
        const auto samples = loadSamples(w.url());
        EXPECT_NEAR(double(samples.size()), 160000.0, 4000.0);
        // Every sample delivered is there, in order.
        std::vector<float> audio;
        std::copy_if(samples.begin(), samples.end(), std::back_inserter(audio), [](float x) { return x != 0; });
        ASSERT_EQ(audio.size(), delivered.size());
        for (std::size_t i = 0; i < audio.size(); ++i) {
            if (std::fabs(audio[i] - delivered[i]) > 2e-4f) {
                ADD_FAILURE() << "audio sample " << i << " is " << audio[i] << ", not " << delivered[i];
                break;
            }
        }
        // The silence is where the gaps were, each as long as its own.
        std::vector<std::pair<std::int64_t, std::int64_t>> silences;
        for (std::int64_t i = 0; i < std::int64_t(samples.size()); ++i) {
            if (samples[std::size_t(i)] != 0) continue;
            if (silences.empty() || silences.back().first + silences.back().second != i) silences.emplace_back(i, 0);
            ++silences.back().second;
        }
        ASSERT_EQ(silences.size(), c.gaps.size());
        for (std::size_t g = 0; g < c.gaps.size(); ++g) {
            EXPECT_NEAR(double(silences[g].first), double(c.gaps[g].first), 16.0) << "gap " << g;
            EXPECT_NEAR(double(silences[g].second), double(c.gaps[g].second), 16.0) << "gap " << g;
        }
    }
}

// A microphone whose clock runs fast against the machine's (a cheap USB headset, 0.1 %) delivers
// more samples than the time they stand for. The track stays within the tolerated quarter second
// of the clock by leaving out a sample or two here and there, never a whole block of the voice;
// and a stall of the server after that still finds its backlog dropped.
TEST_F(TrackWriterTest, AMicrophoneWhoseClockRunsFastLosesNoBlockOfTheVoice) {
    TrackWriter w(dir / "rapido.caf", origin);
    std::int64_t delivered = 0;
    std::int64_t kept = 0;
    std::int64_t worstBlock = 0;  // the most samples one block lost
    w.onSamples = [&](const std::vector<float>& block) { kept += std::int64_t(block.size()); };
    const std::vector<float> voice(1600, 0.2f);
    const double fast = 1.001;
    auto stampOf = [&](std::int64_t sample) { return at(std::int64_t(double(sample) / fast)); };
    for (int block = 0; block < 6000; ++block) {  // ten minutes
        const std::int64_t before = kept;
        w.append(*monoBuffer(voice), stampOf(delivered));
        delivered += 1600;
        worstBlock = std::max(worstBlock, 1600 - (kept - before));
    }
    EXPECT_LE(worstBlock, 8) << "a block of the voice was left out";
    const std::int64_t elapsed = std::int64_t(double(delivered) / fast);
    EXPECT_LE(w.frames() - elapsed, 4000 + 8) << "the track ran ahead of the clock";
    EXPECT_GE(w.frames() - elapsed, 0);
    // The server then stalls 3 s and hands its backlog over late: the track takes it in the gap,
    // in the order handed over, and is on the clock after it.
    const std::int64_t resume = delivered + 3 * 16000;
    w.append(*monoBuffer(voice), stampOf(resume));
    for (int second = 0; second < 3; ++second) w.append(*monoBuffer(std::vector<float>(16000, 0.3f)), stampOf(delivered + second * 16000));
    EXPECT_LE(std::llabs(w.frames() - (elapsed + 3 * 16000)), 8);
    w.append(*monoBuffer(voice), stampOf(resume + 1600));
    EXPECT_LE(std::llabs(w.frames() - std::int64_t(double(resume + 3200) / fast)), 4000 + 8);
}

TEST_F(TrackWriterTest, AKilledWriterLeavesATrackThatReadsToItsLastBlock) {
    // The child goes on after the fork and allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    const auto file = dir / "eu.caf";
    const std::vector<float> block = ramp(4096);
    ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TrackWriter w(file, origin);
        for (int i = 0; i < 40; ++i) w.append(*monoBuffer(block), 0);
        ::kill(::getpid(), SIGKILL);  // no close, no destructor
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto samples = loadSamples(file);
    ASSERT_EQ(samples.size(), 40u * 4096u);
    EXPECT_NEAR(samples[39 * 4096 + 100], block[100], 1e-4);
    // Cut inside the last sample, as a kill in the middle of a write leaves it.
    fs::resize_file(file, fs::file_size(file) - 1);
    EXPECT_EQ(loadSamples(file).size(), 40u * 4096u - 1);
}

// The meeting's folder deleted by hand while the call records: the track comes back in its place
// with all it held and all that follows, whether the writer looks during the call or only as it
// closes. A removed file that is put back in a folder that went too gets that folder back as the
// owner's only.
TEST_F(TrackWriterTest, ATrackWhoseFolderIsDeletedWhileItRecordsIsPutBackWhole) {
    for (const bool looks : {true, false}) {
        SCOPED_TRACE(looks ? "looked during the call" : "only closed");
        const fs::path folder = dir / (looks ? "looked" : "closed") / "meeting";
        fs::create_directories(folder);
        TrackWriter w(folder / "eu.caf", origin);
        const std::vector<float> before = ramp(32000);
        w.append(*monoBuffer(before), 0);
        fs::remove_all(folder.parent_path());
        if (looks) {
            w.keepInPlace();
            EXPECT_TRUE(fs::exists(folder / "eu.caf"));
            EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
            w.keepInPlace();  // in its place now: nothing more to do
        }
        w.append(*monoBuffer(std::vector<float>(16000, 0.25f)), 0);
        w.close();
        EXPECT_EQ(w.writeFailures(), 0);
        const auto track = loadSamples(folder / "eu.caf");
        ASSERT_EQ(track.size(), 48000u);
        EXPECT_NEAR(track[100], before[100], 1e-4);
        EXPECT_NEAR(track[31999], before[31999], 1e-4);
        EXPECT_NEAR(track[40000], 0.25f, 1e-4);
        EXPECT_EQ(fs::status(folder / "eu.caf").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    {
        // What a file manager's delete does: the folder goes to the trash whole, the track still
        // open in it.
        SCOPED_TRACE("its folder moved to the trash");
        const fs::path folder = dir / "trashed" / "meeting";
        const fs::path trash = dir / "Trash" / "files";
        fs::create_directories(folder);
        fs::create_directories(trash);
        TrackWriter w(folder / "eu.caf", origin);
        const std::vector<float> before = ramp(32000);
        w.append(*monoBuffer(before), 0);
        fs::rename(folder, trash / "meeting");
        w.keepInPlace();
        EXPECT_TRUE(fs::exists(folder / "eu.caf")) << "the track stays in the trash";
        w.append(*monoBuffer(std::vector<float>(16000, 0.25f)), 0);
        w.close();
        EXPECT_EQ(w.writeFailures(), 0);
        const auto track = loadSamples(folder / "eu.caf");
        ASSERT_EQ(track.size(), 48000u);
        EXPECT_NEAR(track[31999], before[31999], 1e-4);
        EXPECT_NEAR(track[40000], 0.25f, 1e-4);
        // What went to the trash is left as it was.
        EXPECT_EQ(loadSamples(trash / "meeting" / "eu.caf").size(), 32000u);
    }
    {
        // Another file at its name now is not the track's to write over.
        SCOPED_TRACE("another file at its name");
        const fs::path folder = dir / "replaced";
        fs::create_directories(folder);
        TrackWriter w(folder / "eu.caf", origin);
        w.append(*monoBuffer(ramp(16000)), 0);
        fs::rename(folder / "eu.caf", folder / "old.caf");
        std::ofstream(folder / "eu.caf") << "someone else's";
        w.keepInPlace();
        w.close();
        std::ifstream in(folder / "eu.caf");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
    }
    {
        SCOPED_TRACE("its place taken while the call records");
        const fs::path folder = dir / "blocked";
        fs::create_directories(folder);
        TrackWriter w(folder / "eu.caf", origin);
        w.append(*monoBuffer(ramp(16000)), 0);
        fs::remove_all(folder);
        std::ofstream(folder.string()) << "not a folder";
        w.keepInPlace();  // cannot: told once in the log, then left to the close
        fs::remove(folder);
        w.append(*monoBuffer(ramp(16000)), 0);
        w.close();
        EXPECT_EQ(w.writeFailures(), 0);
        EXPECT_EQ(loadSamples(folder / "eu.caf").size(), 32000u);
    }
    {
        // A synced folder or another program may put a link where the folder was: the track is
        // not put back through it, into a place outside the app's folders.
        SCOPED_TRACE("a link in the folder's place");
        const fs::path folder = dir / "linked" / "meeting";
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directories(folder);
        fs::create_directories(elsewhere);
        TrackWriter w(folder / "eu.caf", origin);
        w.append(*monoBuffer(ramp(16000)), 0);
        fs::remove_all(folder);
        fs::create_directory_symlink(elsewhere, folder);
        {
            test::AppLogLines log;
            w.keepInPlace();
            w.close();
            EXPECT_EQ(log.count("a faixa " + (folder / "eu.caf").string() +
                                " foi apagada durante a gravação e não consegui gravá-la de novo: uma pasta no "
                                "caminho dela foi trocada por um link para outro lugar"),
                      1)
                << log.all();
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "eu.caf")));
        EXPECT_TRUE(fs::is_symlink(folder));
    }
    {
        // A folder the user linked elsewhere on purpose before the call is the track's own.
        SCOPED_TRACE("a folder linked before the call");
        const fs::path target = dir / "other-disk" / "meeting";
        const fs::path folder = dir / "linked-before" / "meeting";
        fs::create_directories(target);
        fs::create_directories(folder.parent_path());
        fs::create_directory_symlink(target, folder);
        TrackWriter w(folder / "eu.caf", origin);
        w.append(*monoBuffer(ramp(16000)), 0);
        fs::remove(target / "eu.caf");
        w.keepInPlace();
        w.close();
        EXPECT_EQ(loadSamples(target / "eu.caf").size(), 16000u);
    }
}

// A microphone at another rate than the track's loses nothing to the resampling filter: what it
// holds back comes out when the input's format changes and when the track closes, and the track
// is as long as the audio captured.
TEST_F(TrackWriterTest, TheResamplersLastSamplesReachTheTrack) {
    struct Block {
        double rate;
        std::size_t frames;
    };
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::size_t expected;  // samples at 16 kHz
    };
    const std::vector<Case> cases = {
        {"48 kHz to the end", {{48000, 4800}, {48000, 4800}, {48000, 4800}}, 4800},
        {"44.1 kHz to the end", {{44100, 4410}, {44100, 4410}}, 3200},
        {"48 kHz, then the track's own rate", {{48000, 9600}, {16000, 1600}}, 4800},
        {"48 kHz, then 44.1 kHz", {{48000, 9600}, {44100, 8820}}, 6400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackWriter w(dir / (std::string(c.name) + ".caf"), origin);
        std::size_t handed = 0;
        w.onSamples = [&](const std::vector<float>& block) { handed += block.size(); };
        for (const Block& b : c.blocks) w.append(*monoBuffer(std::vector<float>(b.frames, 0.25f), b.rate), 0);
        w.close();
        const auto track = loadSamples(w.url());
        EXPECT_NEAR(double(track.size()), double(c.expected), 1.0);
        EXPECT_EQ(std::int64_t(track.size()), w.frames());
        EXPECT_EQ(handed, track.size()) << "the live transcription hears all of it too";
        EXPECT_EQ(w.writeFailures(), 0);
    }
}

// Closed with the stop's time, a track that recorded reaches it in silence after its last sample;
// one already past it, or one that never recorded, stays as it is.
TEST_F(TrackWriterTest, ClosingAtTheStopTakesTheTrackToIt) {
    struct Case {
        const char* name;
        std::int64_t recorded;  // samples appended from the origin
        std::int64_t stop;      // the stop, in samples from the origin
        std::int64_t expected;
    };
    const Case cases[] = {
        {"short of the stop", 1000, 33000, 33000},
        {"past the stop", 4000, 3000, 4000},
        {"never recorded", 0, 33000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackWriter w(dir / (std::string(c.name) + ".caf"), origin);
        std::int64_t handed = 0;
        w.onSamples = [&](const std::vector<float>& block) { handed += std::int64_t(block.size()); };
        if (c.recorded > 0) w.append(*monoBuffer(std::vector<float>(std::size_t(c.recorded), 0.25f)), at(0));
        w.close(origin + std::uint64_t(c.stop) * 62500ull);
        const auto track = loadSamples(w.url());
        EXPECT_EQ(std::int64_t(track.size()), c.expected);
        EXPECT_EQ(w.frames(), c.expected);
        EXPECT_EQ(handed, c.expected) << "the live transcription's clock reaches the stop too";
        EXPECT_EQ(std::count(track.begin(), track.end(), 0.25f), c.recorded);
    }
}

TEST_F(TrackWriterTest, MetersCountCapturedAudioOnlyAndClosingStopsWritingOnly) {
    TrackWriter w(dir / "m.caf", origin);
    int calls = 0;
    w.onSamples = [&](const std::vector<float>&) { ++calls; };
    w.append(*monoBuffer({0.5f, -0.8f, 0.5f, -0.5f}), at(0));
    EXPECT_FLOAT_EQ(w.peak(), 0.8f);
    EXPECT_NEAR(w.level(), std::sqrt((0.25f + 0.64f + 0.25f + 0.25f) / 4), 1e-6);
    w.append(*monoBuffer({0.1f, 0.1f}), at(20000));  // 16,000 samples of inserted silence first
    EXPECT_FLOAT_EQ(w.peak(), 0.8f);
    EXPECT_NEAR(w.level(), 0.1f, 1e-6);
    w.close();  // which settles the gap that block found
    EXPECT_EQ(w.frames(), 20002);
    const auto size = fs::file_size(w.url());
    w.append(*monoBuffer({0.9f, 0.9f, 0.9f}), 0);
    EXPECT_EQ(w.frames(), 20005);
    EXPECT_FLOAT_EQ(w.peak(), 0.9f);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(fs::file_size(w.url()), size);
    EXPECT_EQ(loadSamples(w.url()).size(), 20002u);
    EXPECT_EQ(w.writeFailures(), 0);
}

// How long a track has heard only silence: inserted gaps and blocks below -80 dBFS (an output
// kept open with nothing to play) count as silence, a call's faint noise does not.
TEST_F(TrackWriterTest, TheQuietIsCountedFromTheLastBlockWithSound) {
    TrackWriter w(dir / "q.caf", origin);
    EXPECT_EQ(w.framesSinceSound(), 0);
    w.append(*monoBuffer({0.0f, 0.0f}), at(0));
    EXPECT_EQ(w.framesSinceSound(), 2) << "digital silence is no sound";
    w.append(*monoBuffer({0.0f, 0.002f, 0.0f}), 0);  // a call's comfort noise, about -54 dBFS
    EXPECT_EQ(w.framesSinceSound(), 0);
    w.append(*monoBuffer({0.00003f, -0.00002f, 0.0f, 0.0f}), 0);
    EXPECT_EQ(w.framesSinceSound(), 4);
    // A second of the track with nothing delivered, then three seconds of digital silence.
    w.append(*monoBuffer({0.0f}), at(16005));
    w.append(*monoBuffer(std::vector<float>(48000, 0.0f)), at(16006));
    EXPECT_EQ(w.framesSinceSound(), 64001);
}

TEST_F(TrackWriterTest, AFullDiskIsCountedAndReportedNotDropped) {
    TrackWriter w(dir / "full.caf", origin);
    // A file-size limit makes the disk "full" for this process: writes fail with EFBIG.
    auto full = std::make_optional<test::FileSizeLimit>(8192);
    ASSERT_TRUE(full->set());
    w.append(*monoBuffer(std::vector<float>(16000, 0.2f)), 0);
    full.reset();
    EXPECT_EQ(w.frames(), 16000);
    EXPECT_GE(w.writeFailures(), 1);
    // No room freed can lift a file's largest size: the track is written no more.
    EXPECT_GE(w.lastingWriteFailures(), 1);
    EXPECT_GT(w.lostFrames(), 0);
    // Told in the user's words, not the system's English.
    EXPECT_EQ(w.lastWriteError(), "o arquivo chegou ao maior tamanho que o disco aceita");

    full.emplace(8192);
    ASSERT_TRUE(full->set());
    std::string why;
    try {
        writeTrackFile(std::vector<float>(16000, 0.2f), dir / "cli.caf");
    } catch (const TrackFileError& e) {
        why = e.what();
    }
    full.reset();
    EXPECT_EQ(why, "não consegui gravar " + (dir / "cli.caf").string() +
                       ": o arquivo chegou ao maior tamanho que o disco aceita");
}

// The disk full for a moment in the middle of the call, then room again (another program's
// files removed): what the disk refused is silence in the track, and what came after stays at its
// time, as it does in the other track.
TEST_F(TrackWriterTest, AudioAfterTheDiskTookWritesAgainStaysAtItsTime) {
    const auto file = dir / "eu.caf";
    const std::vector<float> before(16000, 0.25f), refused(16000, 0.5f), after(16000, 0.75f);
    {
        TrackWriter w(file, origin);
        w.append(*monoBuffer(before), 0);
        {
            test::FileSizeLimit full(fs::file_size(file));
            ASSERT_TRUE(full.set());
            w.append(*monoBuffer(refused), 0);
            w.append(*monoBuffer(std::vector<float>(4000, 0.5f)), 0);
        }
        EXPECT_GE(w.writeFailures(), 1);
        EXPECT_EQ(w.lostFrames(), 20000);
        w.append(*monoBuffer(after), 0);
        w.close();
        EXPECT_EQ(w.frames(), 52000);
    }
    const auto samples = loadSamples(file);
    ASSERT_EQ(samples.size(), 52000u);
    EXPECT_NEAR(samples[15999], 0.25f, 1e-3);
    EXPECT_EQ(samples[16000], 0.0f);
    EXPECT_EQ(samples[35999], 0.0f);
    EXPECT_NEAR(samples[36000], 0.75f, 1e-3);
    EXPECT_NEAR(samples[51999], 0.75f, 1e-3);
}

// A real disk that fills in the middle of the call (a download, a build) and gets its room back:
// what it refused meanwhile waits in memory, up to what the writer may hold, and reaches the track
// in its place; past that, or with the disk still full at the stop, it is lost and told.
TEST_F(TrackWriterTest, WhatAFullDiskRefusesWaitsInMemoryUntilItHasRoom) {
    test::SmallDisk disk(dir / "disk", 1 << 20);
    if (!disk.mounted()) SONAVEL_SKIP_MISSING(disk.why());
    struct Case {
        const char* name;
        int secondsFull;         // of 0.5, in blocks of a quarter second
        bool roomBeforeTheStop;  // else the track closes on a full disk
        std::vector<float> expected;  // mid-second samples of the track; empty: only the first is checked
        bool told;
    };
    const Case cases[] = {
        {"two seconds full", 2, true, {0.25f, 0.5f, 0.5f, 0.75f}, false},
        {"longer than memory holds", 4, true, {0.25f, 0.5f, 0.5f, 0.5f, 0.0f, 0.75f}, true},
        {"still full at the stop", 2, false, {}, true},
    };
    constexpr std::int64_t held = 3 * 16000;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "disk" / ("eu-" + std::to_string(++n) + ".caf");
        {
            TrackWriter w(file, origin, held);
            w.append(*monoBuffer(std::vector<float>(16000, 0.25f)), 0);
            ASSERT_TRUE(disk.fill());
            for (int i = 0; i < 4 * c.secondsFull; ++i) w.append(*monoBuffer(std::vector<float>(4000, 0.5f)), 0);
            if (!c.told) {
                EXPECT_EQ(w.writeFailures(), 0) << "a disk full for a moment ended the recording";
                EXPECT_GT(w.heldFrames(), 0);
            }
            if (c.roomBeforeTheStop) {
                disk.freeRoom();
                w.append(*monoBuffer(std::vector<float>(16000, 0.75f)), 0);
                EXPECT_EQ(w.heldFrames(), 0);
            }
            w.close();
            disk.freeRoom();
            EXPECT_EQ(w.writeFailures() > 0, c.told);
            // Lost for want of room, which the disk may have again: never a lasting failure.
            EXPECT_EQ(w.lastingWriteFailures(), 0);
            if (c.told) {
                EXPECT_EQ(w.lastWriteError(), diskFullText());
            } else {
                EXPECT_EQ(w.lostFrames(), 0);
            }
            if (!c.expected.empty()) {
                EXPECT_EQ(w.frames(), std::int64_t(c.expected.size()) * 16000);
            }
        }
        const auto samples = loadSamples(file);
        if (c.expected.empty()) {
            ASSERT_GE(samples.size(), 16000u);
            EXPECT_NEAR(samples[8000], 0.25f, 1e-3);
            continue;
        }
        ASSERT_EQ(samples.size(), c.expected.size() * 16000);
        for (std::size_t second = 0; second < c.expected.size(); ++second) {
            EXPECT_NEAR(samples[second * 16000 + 8000], c.expected[second], 1e-3) << "second " << second;
        }
    }
}

}  // namespace
}  // namespace sonavel
