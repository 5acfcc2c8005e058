/*
 * Checks the starting values of the timing record, the ratios derived from it and its JSON form.
 * The tests walk TranscriptionTimings::fields(), a table of names and member pointers, so a field
 * added there is covered without editing the loops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "Narvox/Core/TranscriptionTimings.h"
#include "Narvox/Utilities/CodingError.h"

using namespace narvox;
using Json = nlohmann::ordered_json;

TEST(TranscriptionTimings, InitialValuesAndDerivedFigures) {
    TranscriptionTimings t;
    EXPECT_EQ(t.pipelineStart, 1.7976931348623157e308);
    EXPECT_EQ(t.firstTokenTime, 1.7976931348623157e308);
    EXPECT_EQ(t.inputAudioSeconds, 0.001);
    for (const auto& f : TranscriptionTimings::fields()) {
        if (f.name != "pipelineStart" && f.name != "firstTokenTime" && f.name != "inputAudioSeconds") {
            EXPECT_EQ(t.*f.member, 0) << f.name;
        }
    }
    // With nothing run, the ratios are plain floating-point divisions: 0 / 0.001 is 0, 0.001 / 0
    // is infinity and 0 / 0 is NaN.
    EXPECT_EQ(t.realTimeFactor(), 0);
    EXPECT_EQ(t.speedFactor(), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(t.tokensPerSecond()));

    t.fullPipeline = 10;
    t.inputAudioSeconds = 40;
    t.totalDecodingLoops = 300;
    // 10 / 40, 40 / 10 and 300 / 10.
    EXPECT_EQ(t.realTimeFactor(), 0.25);
    EXPECT_EQ(t.speedFactor(), 4);
    EXPECT_EQ(t.tokensPerSecond(), 30);
}

TEST(TranscriptionTimings, CodedFormRoundTrips) {
    TranscriptionTimings t;
    Json j = Json::parse(t.encode());
    ASSERT_EQ(j.size(), 33u);
    size_t i = 0;
    // Keys must come out in the order of the fields() table.
    for (auto it = j.begin(); it != j.end(); ++it, ++i)
        EXPECT_EQ(it.key(), TranscriptionTimings::fields()[i].name);
    EXPECT_FALSE(j.contains("decodingTimestampAlignment"));
    EXPECT_EQ(j["pipelineStart"].get<double>(), std::numeric_limits<double>::max());
    EXPECT_EQ(TranscriptionTimings::decode(t.encode()), t);

    TranscriptionTimings busy;
    double v = 0.125;
    // Gives each field a different value (1.625, 3.125 and so on), so mixed-up members cannot
    // pass.
    for (const auto& f : TranscriptionTimings::fields()) busy.*f.member = (v += 1.5);
    EXPECT_EQ(TranscriptionTimings::decode(busy.encode()), busy);
}

TEST(TranscriptionTimings, EveryKeyIsRequired) {
    const Json full = Json::parse(TranscriptionTimings().encode());
    for (const auto& f : TranscriptionTimings::fields()) {
        Json j = full;
        j.erase(std::string(f.name));
        EXPECT_THROW(TranscriptionTimings::decode(j.dump()), CodingError) << f.name;
        // The key is back, but holds a string: a number in quotes is not converted.
        j[std::string(f.name)] = "1";
        EXPECT_THROW(TranscriptionTimings::decode(j.dump()), CodingError) << f.name;
    }
}
