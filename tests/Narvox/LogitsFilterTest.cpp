/*
 * Checks the steps that turn a model's raw scores into the next token. Filters set forbidden
 * entries to minus infinity in place, judging by the tokens so far; the sampler then picks one
 * entry and reports its log-probability. The tests build small or flat half-precision arrays, run
 * one filter or sampler on them, and look for entries at minus infinity or compare the pick with a
 * softmax computed by hand. Because filters overwrite their input, an array has to be rebuilt
 * before it serves another check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Narvox/Core/Text/LogitsFilter.h"
#include "Narvox/Core/Text/LogitsMath.h"
#include "Narvox/Core/Text/TokenSampler.h"
#include "Platform/ML/Float16.h"

namespace {

using narvox::SpecialTokens;
using platform::Float16;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr int64_t V = 51865;
// These ids must agree with a default SpecialTokens, from which the filters below take theirs. TTB
// up to V - 1 makes 1501 timestamp ids.
constexpr int64_t SOT = 50258, EN = 50259, TRANSCRIBE = 50359, EOT = 50257, TTB = 50364, NOTS = 50363, PREV = 50361;
const float NEG_INF = -INFINITY;

MLMultiArray logitsOf(std::vector<float> values) {
    MLMultiArray a({1, 1, static_cast<int64_t>(values.size())}, MLMultiArrayDataType::float16);
    auto* p = a.data<Float16>();
    // Values are rounded to half precision here, so expected results should allow for that unless
    // the input is exact in it.
    for (size_t i = 0; i < values.size(); ++i) p[i] = static_cast<Float16>(values[i]);
    return a;
}

MLMultiArray flatLogits(float value = 0.0f) { return logitsOf(std::vector<float>(V, value)); }

// A flat index works because the two leading dimensions are 1.
float at(const MLMultiArray& a, int64_t i) { return static_cast<float>(a.data<Float16>()[i]); }

std::vector<int64_t> suppressedIn(const MLMultiArray& a, int64_t from = 0, int64_t to = V) {
    std::vector<int64_t> out;
    for (int64_t i = from; i < to; ++i)
        if (std::isinf(at(a, i)) && at(a, i) < 0) out.push_back(i);
    return out;
}

TEST(LogitsFilters, SuppressTokensAndBlank) {
    // -1 and V + 5 lie outside the array; they must be skipped, not written.
    narvox::SuppressTokensFilter suppress({-1, 220, V + 5});
    auto logits = suppress.filterLogits(flatLogits(), {});
    EXPECT_EQ(suppressedIn(logits), (std::vector<int64_t>{220}));

    // Acts when the token count equals 4, the start of sampling, and at neither 3 nor 5.
    narvox::SuppressBlankFilter blank(SpecialTokens{}, 4);
    for (size_t count : {3u, 4u, 5u}) {
        auto l = blank.filterLogits(flatLogits(), std::vector<int64_t>(count, 1));
        EXPECT_EQ(suppressedIn(l), count == 4 ? (std::vector<int64_t>{220, EOT}) : std::vector<int64_t>{})
            << count;
    }
    // The filter writes into the array it was given.
    auto original = flatLogits();
    // Four tokens, so the filter really writes; a caller that needs the unfiltered scores must
    // copy them first.
    auto returned = blank.filterLogits(original, {1, 2, 3, 4});
    EXPECT_TRUE(returned.sharesStorage(original));
}

struct TimestampCase {
    const char* name;
    bool multilingual;
    int64_t sampleBegin;
    std::vector<int64_t> tokens;
    // Ranges that must be -inf afterwards (text range checked at a probe) and tokens that must stay.
    std::vector<int64_t> suppressed;
    std::vector<int64_t> allowed;
};

TEST(LogitsFilters, TimestampRules) {
    const std::vector<int64_t> prompt = {SOT, EN, TRANSCRIBE, TTB};
    // The prompt has four tokens, equal to sampleBegin, so everything in tail counts as sampled.
    auto with = [&](std::vector<int64_t> tail) {
        auto t = prompt;
        t.insert(t.end(), tail.begin(), tail.end());
        return t;
    };
    // Two equal timestamps at the end close a pair, so text must follow. A single one after text
    // must be paired or ended: text is barred, and TTB + 20 itself stays open for the pair. After
    // new text the next timestamp must be later than the last, so TTB + 5 is barred and TTB + 6 is
    // open. With too few tokens, or no task token near the front, the filter changes nothing.
    const std::vector<TimestampCase> cases = {
        {"first sampled position", true, 4, prompt, {NOTS}, {100, EOT, TTB, TTB + 10}},
        {"prompt positions untouched", true, 4, {SOT, EN, TRANSCRIBE}, {}, {NOTS, 100, TTB}},
        {"no task token in the first three", true, 4, {PREV, 100, 101, SOT, EN, TRANSCRIBE, TTB}, {}, {NOTS, TTB}},
        {"pair closed: no timestamp next", true, 4, with({TTB + 5, 100, TTB + 20, TTB + 20}),
         {NOTS, TTB, TTB + 20, TTB + 21, V - 1}, {100, EOT}},
        {"timestamp after text: end, or a timestamp not below it", true, 4, with({TTB + 5, 100, TTB + 20}),
         {NOTS, 0, 100, EOT - 1, TTB + 5, TTB + 19}, {EOT, TTB + 20, TTB + 21}},
        {"text after a timestamp: later timestamps only", true, 4, with({TTB + 5, 100}),
         {NOTS, TTB, TTB + 5}, {100, EOT, TTB + 6}},
        {"english-only model, one sampled timestamp", false, 2, {SOT, TTB, TTB + 3}, {NOTS, TTB, TTB + 3, TTB + 4},
         {100, EOT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        narvox::TimestampRulesFilter filter(SpecialTokens{}, c.sampleBegin, std::nullopt, c.multilingual);
        // Text logits high enough that the probability-mass rule stays out of the way.
        auto logits = flatLogits(0.0f);
        // One score of 8 weighs e^8, about 2981, more than 1501 timestamps at e^0 together.
        for (int64_t i = 0; i < 1000; ++i) logits.data<Float16>()[i] = static_cast<Float16>(8.0f);
        // Needed where text is barred: the end token alone must then outweigh the timestamps, or
        // it would be suppressed too.
        logits.data<Float16>()[EOT] = static_cast<Float16>(8.0f);
        logits = filter.filterLogits(logits, c.tokens);
        for (int64_t t : c.suppressed) EXPECT_TRUE(std::isinf(at(logits, t))) << "expected suppressed: " << t;
        for (int64_t t : c.allowed) EXPECT_FALSE(std::isinf(at(logits, t))) << "expected allowed: " << t;
    }
}

TEST(LogitsFilters, TimestampProbabilityMass) {
    narvox::TimestampRulesFilter filter(SpecialTokens{}, 4, std::nullopt, true);
    const std::vector<int64_t> prompt = {SOT, EN, TRANSCRIBE, TTB};
    // Many timestamps share the mass; one text token alone is likelier than any single one, but
    // not than all of them together.
    auto logits = flatLogits(-20.0f);
    // The 1501 timestamps at 0 weigh 1501 together, while the single text token at 5 weighs e^5,
    // about 148, so all text is suppressed, the end token included.
    for (int64_t i = TTB; i < V; ++i) logits.data<Float16>()[i] = static_cast<Float16>(0.0f);
    logits.data<Float16>()[100] = static_cast<Float16>(5.0f);
    logits = filter.filterLogits(logits, prompt);
    EXPECT_TRUE(std::isinf(at(logits, 100)));
    EXPECT_TRUE(std::isinf(at(logits, EOT)));
    EXPECT_FALSE(std::isinf(at(logits, TTB + 1)));

    // Rebuilt, since the previous call has written minus infinity into the array.
    logits = flatLogits(-20.0f);
    for (int64_t i = TTB; i < V; ++i) logits.data<Float16>()[i] = static_cast<Float16>(0.0f);
    logits.data<Float16>()[100] = static_cast<Float16>(9.0f);  // e^9 > 1501 e^0
    logits = filter.filterLogits(logits, prompt);
    EXPECT_FALSE(std::isinf(at(logits, 100)));

    // Every timestamp already suppressed: the test answers false and text stays.
    logits = flatLogits(0.0f);
    for (int64_t i = TTB; i < V; ++i) logits.data<Float16>()[i] = static_cast<Float16>(NEG_INF);
    // The function reads the halves as raw 16-bit patterns, hence the cast.
    EXPECT_FALSE(narvox::logits::timestampMassAboveText(static_cast<uint16_t*>(logits.dataPointer()), V, TTB));
    // Every text token suppressed: true.
    logits = flatLogits(0.0f);
    for (int64_t i = 0; i < TTB; ++i) logits.data<Float16>()[i] = static_cast<Float16>(NEG_INF);
    EXPECT_TRUE(narvox::logits::timestampMassAboveText(static_cast<uint16_t*>(logits.dataPointer()), V, TTB));
}

TEST(LogitsFilters, LanguageFilter) {
    // Starts at 0 and still acts with one token present, unlike the blank filter, which needs an
    // exact count.
    narvox::LanguageLogitsFilter filter({EN, EN + 1, EN + 5}, V, 0);
    auto logits = filter.filterLogits(flatLogits(1.0f), {SOT});
    EXPECT_EQ(static_cast<int64_t>(suppressedIn(logits).size()), V - 3);
    EXPECT_FALSE(std::isinf(at(logits, EN + 5)));
    // With a dimension of 0 there is nothing to mask, so the scores come back unchanged.
    narvox::LanguageLogitsFilter empty({EN}, 0, 0);
    EXPECT_TRUE(suppressedIn(empty.filterLogits(flatLogits(), {SOT})).empty());
}

TEST(TokenSampler, GreedyAtTemperatureZero) {
    int draws = 0;
    // The random source is injected, so the test can count how often it is used; temperature zero
    // must not draw at all.
    narvox::GreedyTokenSampler sampler(static_cast<Float16>(0.0f), EOT, narvox::DecodingOptions{}, [&] {
        ++draws;
        return 0.5;
    });
    std::vector<float> values(V, 0.0f);
    values[1234] = 3.0f;
    values[77] = 2.0f;
    const auto r = sampler.update({SOT}, logitsOf(values), {0.0f});
    EXPECT_EQ(r.tokens, (std::vector<int64_t>{SOT, 1234}));
    EXPECT_FALSE(r.completed);
    // log softmax of the chosen logit.
    const double lse = std::log(std::exp(3.0) + std::exp(2.0) + (V - 2));
    EXPECT_NEAR(r.logProbs[1], 3.0 - lse, 1e-5);
    EXPECT_EQ(draws, 0);

    // 10 now beats 3, so the end token is chosen and the result is marked complete.
    values[EOT] = 10.0f;
    EXPECT_TRUE(sampler.update({SOT}, logitsOf(values), {0.0f}).completed);

    // Finalizing appends the end token with log-probability 0 when it is missing; a list that
    // already ends with it is left alone.
    const auto closed = sampler.finalize({}, {});
    EXPECT_EQ(closed.tokens, (std::vector<int64_t>{EOT}));
    EXPECT_EQ(closed.logProbs, (std::vector<float>{0.0f}));
    EXPECT_TRUE(closed.completed);
    const auto unchanged = sampler.finalize({SOT, EOT}, {0.0f, -0.5f});
    EXPECT_EQ(unchanged.tokens, (std::vector<int64_t>{SOT, EOT}));
    EXPECT_EQ(unchanged.logProbs, (std::vector<float>{0.0f, -0.5f}));
}

TEST(TokenSampler, TopKDrawFollowsTheRunningSum) {
    // Five candidates at temperature 0.5; u picks through the cumulative top-k mass.
    std::vector<float> values(1000, -30.0f);
    const int64_t ids[] = {10, 20, 30, 40, 50, 60};
    const float raw[] = {2.0f, 1.5f, 1.0f, 0.5f, 0.0f, -0.5f};
    // The sixth score is outside the top five. It still counts in z, the sum over the whole array,
    // but not in topTotal.
    for (int i = 0; i < 6; ++i) values[static_cast<size_t>(ids[i])] = raw[i];
    const float t = static_cast<float>(static_cast<Float16>(0.5f));
    std::vector<double> p;
    double z = 0;
    for (float v : values) z += std::exp(v / t);
    double topTotal = 0;
    for (int i = 0; i < 5; ++i) {
        p.push_back(std::exp(raw[i] / t) / z);
        topTotal += p.back();
    }
    double running = 0;
    for (int i = 0; i < 5; ++i) {
        // A draw just below this candidate's upper cumulative edge selects it.
        const double u = (running + 0.9 * p[static_cast<size_t>(i)]) / topTotal;
        running += p[static_cast<size_t>(i)];
        narvox::DecodingOptions options;
        options.topK = 5;
        narvox::GreedyTokenSampler sampler(static_cast<Float16>(0.5f), EOT, options, [u] { return u; });
        const auto r = sampler.update({}, logitsOf(values), {});
        EXPECT_EQ(r.tokens[0], ids[i]);
        // The log-probability comes from the softmax over the whole array, not from the one
        // rescaled to the top five.
        EXPECT_NEAR(r.logProbs[0], std::log(p[static_cast<size_t>(i)]), 1e-4);
    }
    // topK 1 always gives the most probable token.
    narvox::DecodingOptions options;
    options.topK = 1;
    // With five candidates a draw of 0.999 would land on the last of them; with one it has to give
    // 10.
    narvox::GreedyTokenSampler one(static_cast<Float16>(1.0f), EOT, options, [] { return 0.999; });
    EXPECT_EQ(one.update({}, logitsOf(values), {}).tokens[0], 10);
}

TEST(TokenSampler, BeamSearchIsRefusedOrUnimplemented) {
    try {
        // 4 times 0.2 is 0.8, less than one whole candidate; 4 times 1.0 gives the four expected
        // below.
        narvox::BeamSearchTokenSampler(4, EOT, 0.2f);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid beam size 4 or patience 0.2");
    }
    narvox::BeamSearchTokenSampler beam(4, EOT, 1.0f);
    EXPECT_EQ(beam.maxCandidates(), 4);
    // Construction with valid values succeeds; it is the decoding calls that throw.
    EXPECT_THROW(beam.update({}, flatLogits(), {}), std::logic_error);
    EXPECT_THROW(beam.finalize({}, {}), std::logic_error);
}

}  // namespace
