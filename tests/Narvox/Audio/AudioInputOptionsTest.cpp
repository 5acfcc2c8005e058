/*
 * Pins how the audio input options travel as JSON, how they compare and hash, and what they
 * default to. Encoding is compared as exact text and then decoded back, so both directions must
 * agree on one shape: a single case key holding an object whose payload sits under "_0". The same
 * distinctions, such as no list against an empty list, have to hold in the JSON, in equality and
 * in hashing.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Narvox/Core/Audio/AudioInputOptions.h"
#include "Narvox/Utilities/CodingError.h"

namespace narvox {
namespace {

using ChannelMode = AudioInputOptions::ChannelMode;
using AudioLoadingMode = AudioInputOptions::AudioLoadingMode;

TEST(ChannelModeCoding, EncodesAndDecodesEachShape) {
    struct Case {
        ChannelMode mode;
        std::string json;
    } cases[] = {
        {ChannelMode::sumChannels(), R"({"sumChannels":{}})"},
        {ChannelMode::sumChannels(std::vector<int64_t>{}), R"({"sumChannels":{"_0":[]}})"},
        {ChannelMode::sumChannels(std::vector<int64_t>{0, 2}), R"({"sumChannels":{"_0":[0,2]}})"},
        {ChannelMode::specificChannel(3), R"({"specificChannel":{"_0":3}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mode.encode(), c.json);
        EXPECT_EQ(ChannelMode::decode(c.json), c.mode) << c.json;
    }
    // A null list reads as no list; an unrelated key beside the case is not seen.
    EXPECT_EQ(ChannelMode::decode(R"({"sumChannels":{"_0":null}})"), ChannelMode::sumChannels());
    EXPECT_EQ(ChannelMode::decode(R"({"specificChannel":{"_0":1},"other":5})"), ChannelMode::specificChannel(1));
}

TEST(ChannelModeCoding, RefusesMalformedObjects) {
    // Two case keys, none, and one unknown key all end in the same error, because an unknown key
    // is not counted: "stereo" leaves zero where one is expected.
    for (std::string json : {R"({"specificChannel":{"_0":1},"sumChannels":{}})", R"({})", R"({"stereo":{}})"}) {
        try {
            ChannelMode::decode(json);
            ADD_FAILURE() << json;
        } catch (const CodingError& e) {
            EXPECT_EQ(e.kind(), CodingError::Kind::typeMismatch);
            EXPECT_EQ(e.debugDescription(), "Invalid number of keys found, expected one.");
        }
    }
    // Here only the exception type is held. The inputs range from a missing or mistyped payload to
    // text that does not parse.
    for (std::string json : {R"({"specificChannel":{}})", R"({"specificChannel":{"_0":"x"}})", R"({"sumChannels":null})",
                             R"({"specificChannel":3})", R"([1])", "not json"}) {
        EXPECT_THROW(ChannelMode::decode(json), CodingError) << json;
    }
}

TEST(ChannelMode, EqualityAndHashingFollowCaseAndPayload) {
    EXPECT_EQ(ChannelMode::specificChannel(3), ChannelMode::specificChannel(3));
    EXPECT_NE(ChannelMode::specificChannel(3), ChannelMode::specificChannel(2));
    EXPECT_NE(ChannelMode::sumChannels(), ChannelMode::sumChannels(std::vector<int64_t>{}));
    // The list compares in order, although both orders name the same channels.
    EXPECT_NE(ChannelMode::sumChannels(std::vector<int64_t>{0, 1}), ChannelMode::sumChannels(std::vector<int64_t>{1, 0}));
    EXPECT_NE(ChannelMode::sumChannels(std::vector<int64_t>{0}), ChannelMode::specificChannel(0));
    // Four entries go in and the last two are equal, so three remain.
    std::unordered_set<ChannelMode> set{ChannelMode::sumChannels(), ChannelMode::sumChannels(std::vector<int64_t>{}),
                                        ChannelMode::specificChannel(0), ChannelMode::specificChannel(0)};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(AudioDevice(1, "Mic"), AudioDevice(1, "Mic"));
    // The name counts as well as the number.
    EXPECT_NE(AudioDevice(1, "Mic"), AudioDevice(1, ""));
}

TEST(AudioInputOptions, Defaults) {
    const AudioLoadingMode incremental = AudioLoadingMode::incremental();
    EXPECT_EQ(incremental.kind(), AudioLoadingMode::Kind::incremental);
    EXPECT_EQ(incremental.chunkDurationSeconds(), 120.0);
    EXPECT_EQ(incremental.maxBufferedChunks(), 2);
    const AudioInputOptions options;
    EXPECT_EQ(options.channelMode, ChannelMode::sumChannels());
    EXPECT_EQ(options.audioLoadingMode.kind(), AudioLoadingMode::Kind::fullFile);
}

}  // namespace
}  // namespace narvox
