// The mix-down to one channel: channels that carry sound are averaged, channels of exact zeros do
// not dilute them, whatever the blocks the stream comes in.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "Platform/Audio/AudioConverter.h"

namespace platform {
namespace {

using Signal = std::function<float(uint32_t channel, uint32_t frame)>;

// The mix of `frames` frames of `channels` channels through a converter at one rate, fed in
// blocks of `block` frames.
std::vector<float> mixThroughConverter(uint32_t channels, uint32_t frames, uint32_t block, const Signal& signal) {
    auto converter = AudioConverter::make(*AudioFormat::standard(16000, channels), *AudioFormat::standard(16000, 1));
    EXPECT_TRUE(converter);
    std::vector<float> out;
    for (uint32_t start = 0; start < frames; start += block) {
        const uint32_t n = std::min(block, frames - start);
        auto in = AudioPCMBuffer::make(*AudioFormat::standard(16000, channels), n);
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t i = 0; i < n; ++i) in->floatChannelData(c)[i] = signal(c, start + i);
        }
        in->setFrameLength(n);
        auto mono = AudioPCMBuffer::make(*AudioFormat::standard(16000, 1), n);
        converter->convert(in.get(), *mono, false);
        out.insert(out.end(), mono->floatChannelData(0), mono->floatChannelData(0) + mono->frameLength());
    }
    return out;
}

float voice(uint32_t frame) { return 0.5f * std::sin(0.3f * float(frame) + 1.0f); }

TEST(MonoMix, ChannelsOfExactZerosDoNotDiluteTheVoice) {
    struct Case {
        const char* name;
        uint32_t channels;
        Signal signal;
        std::function<float(uint32_t)> expected;
    };
    const Case cases[] = {
        {"the same voice on both sides", 2, [](uint32_t, uint32_t f) { return voice(f); }, voice},
        {"two different sides are averaged", 2,
         [](uint32_t c, uint32_t f) { return c == 0 ? voice(f) : 0.25f; },
         [](uint32_t f) { return (voice(f) + 0.25f) / 2; }},
        {"a dead right side", 2, [](uint32_t c, uint32_t f) { return c == 0 ? voice(f) : 0.0f; }, voice},
        {"a microphone array heard on its third channel", 4,
         [](uint32_t c, uint32_t f) { return c == 2 ? voice(f) : 0.0f; }, voice},
        {"a side that comes alive halfway", 2,
         [](uint32_t c, uint32_t f) { return c == 0 ? voice(f) : (f >= 500 ? 0.25f : 0.0f); },
         [](uint32_t f) { return f >= 500 ? (voice(f) + 0.25f) / 2 : voice(f); }},
        {"every channel silent", 3, [](uint32_t, uint32_t) { return 0.0f; }, [](uint32_t) { return 0.0f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and cut into blocks that do not fall where the side comes alive: the same mix.
        const auto whole = mixThroughConverter(c.channels, 1000, 1000, c.signal);
        const auto cut = mixThroughConverter(c.channels, 1000, 7, c.signal);
        ASSERT_EQ(whole.size(), 1000u);
        EXPECT_EQ(whole, cut);
        for (uint32_t f = 0; f < 1000; ++f) ASSERT_NEAR(whole[f], c.expected(f), 1e-6f) << f;
    }
}

TEST(MonoMix, AStreamThatEndsStartsTheNextAfresh) {
    auto converter = AudioConverter::make(*AudioFormat::standard(16000, 2), *AudioFormat::standard(8000, 1));
    ASSERT_TRUE(converter);
    auto feed = [&](float right) {
        auto in = AudioPCMBuffer::make(*AudioFormat::standard(16000, 2), 1600);
        for (uint32_t i = 0; i < 1600; ++i) {
            in->floatChannelData(0)[i] = voice(i);
            in->floatChannelData(1)[i] = right;
        }
        in->setFrameLength(1600);
        auto out = AudioPCMBuffer::make(*AudioFormat::standard(8000, 1), 2000);
        converter->convert(in.get(), *out, true);
        float top = 0;
        for (uint32_t i = 0; i < out->frameLength(); ++i) top = std::max(top, std::fabs(out->floatChannelData(0)[i]));
        return top;
    };
    EXPECT_NEAR(feed(0.01f), (0.5f + 0.01f) / 2, 0.03f);  // both sides live
    // After the end of that stream, a new one whose right side is dead keeps the voice whole.
    EXPECT_NEAR(feed(0.0f), 0.5f, 0.03f);
}

}  // namespace
}  // namespace platform
