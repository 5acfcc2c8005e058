/*
 * Feeds synthetic sample buffers to a Chunker and checks where it cuts, what stays buffered and
 * what track time each chunk carries. Sizes are in samples at 16,000 per second, so append and
 * take can be checked against exact numbers. The tests go from single cuts on fresh chunkers,
 * through a track drained by repeated takes and a final forced one, to a buffer with a limit that
 * drops old audio.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Sonavel/Audio/Chunker.h"

namespace sonavel {
namespace {

std::vector<float> loud(std::size_t n, float value = 0.5f) { return std::vector<float>(n, value); }

TEST(ChunkerTake, CutsAtTheQuietestTenthBetween18And30Seconds) {
    struct Case {
        const char* what;
        std::vector<float> samples;
        bool force;
        std::optional<std::size_t> cut;  // none: nothing taken
    };
    auto withSilence = [](std::size_t n, std::size_t from, std::size_t to) {
        auto v = loud(n);
        std::fill(v.begin() + std::ptrdiff_t(from), v.begin() + std::ptrdiff_t(to), 0.0f);
        return v;
    };
    // Any 1,600 consecutive samples hold at least two of these, so no search window is free of
    // them.
    auto withNaNs = [](std::size_t n) {
        auto v = loud(n);
        for (std::size_t i = 0; i < n; i += 700) v[i] = std::numeric_limits<float>::quiet_NaN();
        return v;
    };
    auto rampingUp = [](std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = float(i) / float(n);
        return v;
    };
    // The dip is exactly one window long, so only the window starting at `at` is wholly quiet; `at
    // + 1600` must not exceed `n`.
    auto quietAt = [](std::size_t n, std::size_t at) {
        auto v = loud(n);
        for (std::size_t i = at; i < at + 1600; ++i) v[i] = 0.01f;
        return v;
    };
    // An unforced cut falls in the middle of the chosen window: 288,000 (18 s) + 800 = 288,800,
    // and at the far end 478,400 + 800 = 479,200. Silence from 300,000 starts seven and a half
    // windows after 288,000, so expecting 300,800 also requires windows that overlap.
    const std::vector<Case> cases = {
        {"415,999 samples", loud(415999), false, std::nullopt},
        {"constant: the first window wins", loud(600000), false, 288800},
        {"silence 300,000-310,000", withSilence(600000, 300000, 310000), false, 300800},
        {"exactly 416,000, quiet near the end", quietAt(416000, 414400), false, 415200},
        {"416,000 ramping: the first window", rampingUp(416000), false, 288800},
        {"quiet window past 30 s is not searched", quietAt(700000, 480000), false, 288800},
        {"last window examined starts at 478,400", quietAt(700000, 478400), false, 479200},
        {"not-a-number everywhere: the whole buffer", withNaNs(450000), false, 450000},
        {"forced 7,999", loud(7999), true, std::nullopt},
        {"forced 8,000", loud(8000), true, 8000},
        {"forced long takes everything", loud(700000), true, 700000},
    };
    for (const auto& c : cases) {
        Chunker chunker(Channel::others);
        chunker.append(c.samples);
        auto chunk = chunker.take(c.force);
        ASSERT_EQ(chunk.has_value(), c.cut.has_value()) << c.what;
        if (!chunk) {
            // A refused take must leave the buffer whole, so the audio can still go out later.
            EXPECT_EQ(chunker.buffered(), c.samples.size()) << c.what;
            continue;
        }
        EXPECT_EQ(chunk->samples.size(), *c.cut) << c.what;
        EXPECT_EQ(chunker.buffered(), c.samples.size() - *c.cut) << c.what;
        EXPECT_EQ(chunk->start, 0.0) << c.what;
    }
}

TEST(ChunkerTake, SuccessiveChunksContinueTheTrackTime) {
    Chunker chunker(Channel::me);
    EXPECT_EQ(chunker.channel(), Channel::me);
    std::vector<float> ramp(1000000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.3f * std::sin(float(i) * 0.05f) + 0.01f * float(i % 7);
    // The last piece is short: 244 full pieces make 999,424 samples, leaving 576.
    for (std::size_t at = 0; at < ramp.size(); at += 4096) {
        chunker.append(std::vector<float>(ramp.begin() + std::ptrdiff_t(at),
                                          ramp.begin() + std::ptrdiff_t(std::min(ramp.size(), at + 4096))));
    }
    std::size_t handed = 0;
    double expectedStart = 0;
    // Ends once fewer than 416,000 samples remain; the forced take below collects that tail.
    while (auto chunk = chunker.take(false)) {
        EXPECT_DOUBLE_EQ(chunk->start, expectedStart);
        EXPECT_GE(chunk->samples.size(), 288800u);
        EXPECT_LE(chunk->samples.size(), 479200u);
        // The chunk is the track's samples, in order, from where the last one ended.
        EXPECT_EQ(chunk->samples.front(), ramp[handed]);
        EXPECT_EQ(chunk->samples.back(), ramp[handed + chunk->samples.size() - 1]);
        handed += chunk->samples.size();
        expectedStart = double(handed) / 16000.0;
    }
    auto rest = chunker.take(true);
    ASSERT_TRUE(rest);
    EXPECT_DOUBLE_EQ(rest->start, expectedStart);
    EXPECT_EQ(handed + rest->samples.size(), ramp.size());
    EXPECT_EQ(chunker.offset(), 0.0);
}

TEST(ChunkerBacklog, ABacklogIsBoundedAndTimesStayRight) {
    // Live transcription that falls behind: the buffer stops growing at the limit; what is dropped
    // is the oldest audio, and the next chunk's start says where it really lies in the track.
    const std::size_t limit = 16000 * 60;
    Chunker chunker(Channel::me, limit);
    std::size_t appended = 0;
    for (int i = 0; i < 300; ++i) {
        chunker.append(loud(16000));
        appended += 16000;
        EXPECT_LE(chunker.buffered(), limit);
    }
    // Of 4,800,000 samples appended at most 960,000 stay, so at least 3,840,000 are counted as
    // dropped.
    EXPECT_EQ(std::size_t(chunker.dropped()) + chunker.buffered(), appended);
    auto chunk = chunker.take(true);
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->start, double(chunker.dropped()) / 16000.0);
    // The forced chunk empties the buffer, so it must end at 300 s, however much was dropped
    // before it.
    EXPECT_DOUBLE_EQ(chunk->start + double(chunk->samples.size()) / 16000.0, double(appended) / 16000.0);
}

}  // namespace
}  // namespace sonavel
