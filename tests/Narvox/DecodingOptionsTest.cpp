/*
 * Pins down the decoding options: their defaults, the value the initialiser derives, and their
 * JSON form in both directions. It also covers two calculations made from them, the sample ranges
 * to seek through and the list of temperatures to try. Many JSON tests start from the encoded
 * defaults and change one key, so the defaults, the encoder and the decoder are tied together: a
 * changed default or a new field can affect several tests here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Narvox/Core/DecodingOptions.h"
#include "Narvox/Utilities/CodingError.h"

using namespace narvox;
using Json = nlohmann::ordered_json;

TEST(DecodingOptions, DefaultsTranscribeGreedilyWithTimestampsAndFiveFallbacks) {
    DecodingOptions o;
    EXPECT_FALSE(o.verbose);
    EXPECT_EQ(o.task, DecodingTask::transcribe);
    // Checks that the optional is unset; it says nothing of an empty string.
    EXPECT_FALSE(o.language);
    EXPECT_EQ(o.temperature, 0.0f);
    EXPECT_EQ(o.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(o.temperatureFallbackCount, 5);
    EXPECT_EQ(o.sampleLength, 224);
    EXPECT_EQ(o.topK, 5);
    EXPECT_TRUE(o.usePrefillPrompt);
    EXPECT_FALSE(o.detectLanguage);
    EXPECT_FALSE(o.skipSpecialTokens);
    EXPECT_FALSE(o.withoutTimestamps);
    EXPECT_FALSE(o.wordTimestamps);
    EXPECT_FALSE(o.suppressBlank);
    EXPECT_FALSE(o.maxInitialTimestamp);
    EXPECT_FALSE(o.maxWindowSeek);
    EXPECT_FALSE(o.promptTokens);
    EXPECT_FALSE(o.prefixTokens);
    EXPECT_FALSE(o.chunkingStrategy);
    EXPECT_TRUE(o.clipTimestamps.empty());
    EXPECT_TRUE(o.suppressTokens.empty());
    EXPECT_EQ(o.windowClipTime, 1.0f);
    // Exact comparison holds because both sides are the same decimal rounded to float.
    EXPECT_EQ(o.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(o.logProbThreshold, -1.0f);
    EXPECT_EQ(o.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(o.noSpeechThreshold, 0.6f);
    EXPECT_EQ(o.concurrentWorkerCount, 16);
}

TEST(DecodingOptions, InitialiserSubstitutions) {
    // When detectLanguage is not given it becomes the opposite of usePrefillPrompt; the next two
    // lines show that a given value wins.
    EXPECT_TRUE(DecodingOptions({.usePrefillPrompt = false}).detectLanguage);
    EXPECT_FALSE(DecodingOptions({.usePrefillPrompt = false, .detectLanguage = false}).detectLanguage);
    EXPECT_TRUE(DecodingOptions({.usePrefillPrompt = true, .detectLanguage = true}).detectLanguage);
    // Zero is stored as it is and not replaced by the default of 16.
    EXPECT_EQ(DecodingOptions({.concurrentWorkerCount = 0}).concurrentWorkerCount, 0);
    EXPECT_EQ(DecodingOptions({.suppressTokens = std::vector<int64_t>{1, 2}}).suppressTokens,
              (std::vector<int64_t>{1, 2}));
    // An explicit nullopt switches the threshold off; leaving the field out would give 2.4.
    DecodingOptions o({.language = "pt", .compressionRatioThreshold = std::nullopt});
    EXPECT_EQ(o.language, "pt");
    EXPECT_FALSE(o.compressionRatioThreshold);
}

TEST(DecodingOptions, PrepareSeekClips) {
    struct Case {
        std::vector<float> clips;
        std::vector<SeekClip> expected;
    };
    // Times are taken in pairs of start and end and multiplied by 16000. An odd count leaves the
    // last start open, and it runs to the length passed in: 0.5, 2, 3 gives 8000 to 32000, then
    // 48000 to 480000. A pair in reverse order is kept as it stands.
    const Case cases[] = {
        {{}, {{0, 480000}}},
        {{1.5f}, {{24000, 480000}}},
        {{0.5f, 2.0f, 3.0f}, {{8000, 32000}, {48000, 480000}}},
        {{2.0f, 1.0f}, {{32000, 16000}}},
        {{2.5f / 16000.0f}, {{3, 480000}}},  // a half rounds away from zero
        {{-2.5f / 16000.0f}, {{-3, 480000}}},
        {{-1.0f, 40.0f}, {{-16000, 640000}}},  // nothing is clamped
    };
    for (const auto& c : cases) {
        DecodingOptions o;
        o.clipTimestamps = c.clips;
        EXPECT_EQ(o.prepareSeekClips(480000), c.expected) << testing::PrintToString(c.clips);
    }
}

TEST(DecodingOptions, PrepareSeekClipsRejectsNonFiniteTimes) {
    // 1e30 is finite, but times 16000 it is far beyond the range of a 64-bit integer, so it must
    // be refused before the conversion.
    for (float bad :
         {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
        DecodingOptions o;
        // The first time is valid, so the check has to reach the second one, the end of the pair.
        o.clipTimestamps = {0.0f, bad};
        EXPECT_THROW(o.prepareSeekClips(100), std::invalid_argument);
    }
}

TEST(DecodingOptions, FallbackTemperaturesInHalfPrecision) {
    DecodingOptions o;
    std::vector<double> got;
    // Widening a half to double loses nothing, so the values can be compared exactly.
    for (_Float16 t : o.fallbackTemperatures()) got.push_back(static_cast<double>(t));
    // Five fallbacks give six temperatures. The steps are worked out in half precision, where 0.2
    // is 0.199951171875. Three of them make 0.599853515625, midway between two halves, which
    // rounds to 0.599609375; rounding 0.6 directly would give 0.60009765625.
    EXPECT_EQ(got, (std::vector<double>{0, 0.199951171875, 0.39990234375, 0.599609375, 0.7998046875, 1.0}));

    // The list holds the count plus one entries, so zero leaves the starting temperature alone and
    // -1 leaves nothing.
    o.temperatureFallbackCount = 0;
    EXPECT_EQ(o.fallbackTemperatures().size(), 1u);
    o.temperatureFallbackCount = -1;
    EXPECT_TRUE(o.fallbackTemperatures().empty());
}

TEST(DecodingOptions, EncodesDefaultsWithTwentyOneKeysInFieldOrder) {
    // Json is the ordered variant, which keeps keys as written; the plain one would sort them and
    // hide the field order.
    Json j = Json::parse(DecodingOptions().encode());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Unset optionals are left out and not written as null. Six fields are missing here: language,
    // maxInitialTimestamp, maxWindowSeek, promptTokens, prefixTokens and chunkingStrategy.
    EXPECT_EQ(keys, (std::vector<std::string>{"verbose",
                                              "task",
                                              "temperature",
                                              "temperatureIncrementOnFallback",
                                              "temperatureFallbackCount",
                                              "sampleLength",
                                              "topK",
                                              "usePrefillPrompt",
                                              "detectLanguage",
                                              "skipSpecialTokens",
                                              "withoutTimestamps",
                                              "wordTimestamps",
                                              "clipTimestamps",
                                              "windowClipTime",
                                              "suppressBlank",
                                              "suppressTokens",
                                              "compressionRatioThreshold",
                                              "logProbThreshold",
                                              "firstTokenLogProbThreshold",
                                              "noSpeechThreshold",
                                              "concurrentWorkerCount"}));
    // A task is coded as an object whose single key is the case name, not as a string.
    EXPECT_EQ(j["task"], Json::parse(R"({"transcribe":{}})"));
    // Floats keep their short decimal form.
    EXPECT_EQ(j["temperatureIncrementOnFallback"].dump(), "0.2");
    // Widening the float to double before writing would print 2.4000000953674316 instead.
    EXPECT_EQ(j["compressionRatioThreshold"].dump(), "2.4");
}

TEST(DecodingOptions, RoundTripsLiteralJSON) {
    // Holds all 27 keys, including the six that the encoded defaults leave out.
    const std::string literal =
        R"({"verbose":true,"task":{"translate":{}},"language":"pt","temperature":0.5,)"
        R"("temperatureIncrementOnFallback":0.2,"temperatureFallbackCount":3,"sampleLength":100,"topK":7,)"
        R"("usePrefillPrompt":false,"detectLanguage":true,"skipSpecialTokens":true,"withoutTimestamps":true,)"
        R"("wordTimestamps":true,"maxInitialTimestamp":1.5,"maxWindowSeek":16000,"clipTimestamps":[0.5,2.25],)"
        R"("windowClipTime":0.75,"promptTokens":[1,2],"prefixTokens":[3],"suppressBlank":true,)"
        R"("suppressTokens":[-1,50000],"compressionRatioThreshold":2.4,"logProbThreshold":-1.0,)"
        R"("firstTokenLogProbThreshold":-1.5,"noSpeechThreshold":0.6,"concurrentWorkerCount":4,)"
        R"("chunkingStrategy":"vad"})";
    DecodingOptions o = DecodingOptions::decode(literal);
    EXPECT_EQ(o.task, DecodingTask::translate);
    EXPECT_EQ(o.language, "pt");
    EXPECT_EQ(o.maxWindowSeek, 16000);
    EXPECT_EQ(o.clipTimestamps, (std::vector<float>{0.5f, 2.25f}));
    EXPECT_EQ(o.chunkingStrategy, ChunkingStrategy::vad);
    EXPECT_EQ(o.concurrentWorkerCount, 4);
    // Both sides are parsed first, so spacing and number spelling do not matter.
    EXPECT_EQ(Json::parse(o.encode()), Json::parse(literal));
    EXPECT_EQ(DecodingOptions::decode(o.encode()), o);
    // The defaults lack six keys, so this also shows that a missing optional reads back as unset.
    EXPECT_EQ(DecodingOptions::decode(DecodingOptions().encode()), DecodingOptions());
}

TEST(DecodingOptions, DecodingRules) {
    Json base = Json::parse(DecodingOptions().encode());

    // Works on a fresh copy of base, so a key removed for one check is present again in the next.
    auto without = [&](const char* key) {
        Json j = base;
        j.erase(key);
        return j.dump();
    };
    // A missing required key is an error; the default of 5 is not filled in.
    EXPECT_THROW(DecodingOptions::decode(without("topK")), CodingError);
    EXPECT_THROW(DecodingOptions::decode(without("task")), CodingError);
    // For an optional field a missing key means unset, not the default 2.4.
    EXPECT_FALSE(DecodingOptions::decode(without("compressionRatioThreshold")).compressionRatioThreshold);

    Json j = base;
    // For an optional field null counts as missing, and a key the decoder does not know is
    // ignored.
    j["language"] = nullptr;
    j["unknownKey"] = 1;
    EXPECT_FALSE(DecodingOptions::decode(j.dump()).language);

    j = base;
    // Null is refused here because the list is not optional, though it may be empty.
    j["suppressTokens"] = nullptr;
    EXPECT_THROW(DecodingOptions::decode(j.dump()), CodingError);

    j = base;
    // A number in quotes is not converted.
    j["topK"] = "5";
    EXPECT_THROW(DecodingOptions::decode(j.dump()), CodingError);

    // No initialiser substitutions when reading.
    j = base;
    j["usePrefillPrompt"] = false;
    j["detectLanguage"] = false;
    j["concurrentWorkerCount"] = 0;
    DecodingOptions read = DecodingOptions::decode(j.dump());
    EXPECT_FALSE(read.detectLanguage);
    EXPECT_EQ(read.concurrentWorkerCount, 0);

    // Broken text and a root that is not an object both surface as CodingError, so callers need
    // not catch the JSON library's own exceptions.
    EXPECT_THROW(DecodingOptions::decode("{not json"), CodingError);
    EXPECT_THROW(DecodingOptions::decode("[]"), CodingError);
}

TEST(DecodingOptions, TaskCodedForm) {
    auto decodeTask = [](const char* text) { return decodingTaskFromJSON(Json::parse(text)); };
    // No key, two known keys, and one unknown key, which counts as none.
    for (const char* bad : {"{}", R"({"transcribe":{},"translate":{}})", R"({"other":{}})"}) {
        try {
            decodeTask(bad);
            // Reached when nothing was thrown; it records the failure and lets the loop try the
            // remaining inputs.
            ADD_FAILURE() << bad;
        } catch (const CodingError& e) {
            EXPECT_EQ(e.debugDescription(), "Invalid number of keys found, expected one.") << bad;
        }
    }
    // The contents of the inner object are ignored, but the last check shows that it must be an
    // object.
    EXPECT_EQ(decodeTask(R"({"translate":{"x":1}})"), DecodingTask::translate);
    // Unknown keys are dropped before counting, so one known key remains.
    EXPECT_EQ(decodeTask(R"({"transcribe":{},"other":3})"), DecodingTask::transcribe);
    EXPECT_THROW(decodeTask(R"({"translate":1})"), CodingError);
    EXPECT_EQ(description(DecodingTask::translate), "translate");
}

TEST(DecodingOptions, ChunkingStrategyRawValues) {
    // Matching is case-sensitive, and an unknown name gives an empty optional, which the decoder
    // below turns into an error.
    EXPECT_FALSE(chunkingStrategyFromRawValue("VAD"));
    EXPECT_EQ(chunkingStrategyFromRawValue("vad"), ChunkingStrategy::vad);
    EXPECT_EQ(chunkingStrategyFromRawValue("none"), ChunkingStrategy::none);
    Json j = Json::parse(DecodingOptions().encode());
    // The encoded defaults have no such key, so this adds it.
    j["chunkingStrategy"] = "VAD";
    try {
        DecodingOptions::decode(j.dump());
        ADD_FAILURE();
    } catch (const CodingError& e) {
        EXPECT_EQ(e.kind(), CodingError::Kind::dataCorrupted);
    }
}
