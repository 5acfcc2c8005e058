/*
 * Drives the text decoder with a scripted model, so that the expected tokens, cache cells and mask
 * values can be worked out by hand. The model double looks up the cache position it is given in a
 * script, and small helpers put it behind a decoder that uses the real Whisper tokenizer. The
 * decoding tests share one order of calls: prepareDecoderInputs allocates the buffers,
 * prefillDecoderInputs lays out the prompt, and decodeText runs the model over those buffers and
 * changes them in place. Language detection skips the prefill. Other tests call the cache-copy
 * functions directly or check the feature names of the model wrappers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Narvox/Core/ModelFeatureProviders.h"
#include "Narvox/Core/Text/TokenSampler.h"
#include "Narvox/Core/TextDecoder.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/ML/Float16.h"
#include "tests/Narvox/support/RealWhisperTokenizer.h"

namespace {

using narvox::DecodingInputs;
using narvox::DecodingOptions;
using narvox::TextDecoder;
using platform::Float16;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Sizes the double declares in its feature shapes. The decoder is never told them directly; it has
// to read them back from the model description.
constexpr int64_t V = 51865, E = 8, S = 448, W = 1500;
// These ids must agree with the vocabulary of realWhisperTokenizer, because the tests compare
// prompts built through the tokenizer with these constants.
constexpr int64_t SOT = 50258, EN = 50259, DE = 50261, TRANSLATE = 50358, TRANSCRIBE = 50359, EOT = 50257,
                  PREV = 50361, NOTS = 50363, TTB = 50364;

// Float16 is the default since the caches, logits and padding mask use it; the token id, cache
// length and update mask pass int32 explicitly.
platform::MLFeatureDescription arrayFeature(const std::string& name, std::vector<int64_t> shape,
                                            MLMultiArrayDataType type = MLMultiArrayDataType::float16) {
    return {name, platform::MLFeatureType::multiArray, false, platform::MLMultiArrayConstraint{std::move(shape), type}};
}

// A decoder model double: at cache position p its logits favour script[p] (or end of text past
// the script), with `margin` over every other token.
class ScriptedDecoderModel : public platform::MLModel {
public:
    // An empty script makes the double favour end of text from position 0 on. With alignment false
    // the alignment output is missing from the description, which makes supportsWordTimestamps
    // false.
    ScriptedDecoderModel(std::vector<int64_t> script, float margin = 10.0f, bool alignment = true)
        : script_(std::move(script)), margin_(margin), alignment_(alignment) {
        // Names and shapes are what the decoder works from: the 4 and 1500 of
        // encoder_output_embeds, for example, come back as embedSize and windowSize.
        for (auto f : {arrayFeature("input_ids", {1}, MLMultiArrayDataType::int32),
                       arrayFeature("cache_length", {1}, MLMultiArrayDataType::int32), arrayFeature("key_cache", {1, E, 1, S}),
                       arrayFeature("value_cache", {1, E, 1, S}),
                       arrayFeature("kv_cache_update_mask", {1, S}, MLMultiArrayDataType::int32),
                       arrayFeature("encoder_output_embeds", {1, 4, 1, W}),
                       arrayFeature("decoder_key_padding_mask", {1, S})})
            description_.inputDescriptionsByName[f.name] = f;
        for (auto f : {arrayFeature("logits", {1, 1, V}), arrayFeature("key_cache_updates", {1, E, 1, 1}),
                       arrayFeature("value_cache_updates", {1, E, 1, 1})})
            description_.outputDescriptionsByName[f.name] = f;
        if (alignment_) {
            auto f = arrayFeature("alignment_heads_weights", {1, W});
            description_.outputDescriptionsByName[f.name] = f;
        }
    }
    const platform::MLModelDescription& modelDescription() const override { return description_; }
    // Gains one id per prediction, so its size is the number of positions the loop ran. It is
    // mutable because predict is const.
    mutable std::vector<int64_t> fedTokens;

protected:
    // The position is taken from the cache_length input and not from a count of calls, so a caller
    // that sets the length back to 0 replays the script from its start.
    std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                         const platform::MLPredictionOptions&) const override {
        const auto position = static_cast<size_t>(input.featureValue("cache_length")->multiArrayValue()->scalar({0}));
        fedTokens.push_back(static_cast<int64_t>(input.featureValue("input_ids")->multiArrayValue()->scalar({0})));
        MLMultiArray logits({1, 1, V}, MLMultiArrayDataType::float16);
        auto* p = logits.data<Float16>();
        for (int64_t i = 0; i < V; ++i) p[i] = static_cast<Float16>(0.0f);
        // With the script {0, 0, 0, EOT}, token 0 leads at positions 0 to 2 and end of text at 3;
        // position 4 is past the script and gives end of text too.
        p[position < script_.size() ? script_[position] : EOT] = static_cast<Float16>(margin_);
        MLMultiArray keys({1, E, 1, 1}, MLMultiArrayDataType::float16), values({1, E, 1, 1}, MLMultiArrayDataType::float16);
        // Each column carries the step that wrote it: position 2 gives key 3 and value -3. The
        // added 1 keeps position 0 distinct from a cell that still holds zero.
        for (int64_t e = 0; e < E; ++e) {
            keys.setScalar({0, e, 0, 0}, static_cast<double>(position) + 1);
            values.setScalar({0, e, 0, 0}, -static_cast<double>(position) - 1);
        }
        std::map<std::string, MLMultiArray> out{{"logits", logits}, {"key_cache_updates", keys}, {"value_cache_updates", values}};
        if (alignment_) {
            MLMultiArray a({1, W}, MLMultiArrayDataType::float16);
            // The row peaks at the column equal to the position, so a test can tell which step a
            // stored row came from.
            a.setScalar({0, static_cast<int64_t>(position)}, 1.0);
            out.emplace("alignment_heads_weights", a);
        }
        return std::make_shared<platform::MLDictionaryFeatureProvider>(out);
    }

private:
    platform::MLModelDescription description_;
    std::vector<int64_t> script_;
    float margin_;
    // Governs both the declared outputs and the returned ones, which keeps the description and the
    // predictions in agreement.
    bool alignment_;
};

// With multilingual false, prefilling leaves out the language and task tokens, so the default
// prompt shrinks from four tokens to two.
std::shared_ptr<TextDecoder> decoderWith(std::shared_ptr<platform::MLModel> model, bool multilingual = true) {
    auto decoder = std::make_shared<TextDecoder>();
    decoder->setModel(std::move(model));
    decoder->setTokenizer(narvox::test::realWhisperTokenizer());
    decoder->setIsModelMultilingual(multilingual);
    return decoder;
}

// The shape has to match encoder_output_embeds, but the contents are irrelevant because the double
// does not read that input.
MLMultiArray encoderOutput() { return MLMultiArray({1, 4, 1, W}, MLMultiArrayDataType::float16); }

TEST(TextDecoder, DimensionsAndInputPreparation) {
    // Without a model the size queries and predictLogits return empty values, while preparing
    // inputs throws, because the cache cannot be shaped without its embedding size.
    TextDecoder empty;
    EXPECT_FALSE(empty.logitsSize());
    EXPECT_FALSE(empty.supportsWordTimestamps());
    EXPECT_FALSE(empty.predictLogits(narvox::TextDecoderMLMultiArrayInputType{})->logits);
    try {
        empty.prepareDecoderInputs({SOT});
        // Reached when nothing was thrown; without it, a call that returned normally would let the
        // test pass.
        FAIL();
    } catch (const narvox::WhisperError& e) {
        EXPECT_EQ(e.message(), "Unable to determine kvCacheEmbedDim");
    }

    auto decoder = decoderWith(std::make_shared<ScriptedDecoderModel>(std::vector<int64_t>{}, 10.0f, false));
    EXPECT_EQ(decoder->logitsSize(), V);
    EXPECT_EQ(decoder->kvCacheEmbedDim(), E);
    EXPECT_EQ(decoder->kvCacheMaxSequenceLength(), S);
    EXPECT_EQ(decoder->windowSize(), W);
    EXPECT_EQ(decoder->embedSize(), 4);
    EXPECT_FALSE(decoder->supportsWordTimestamps());

    auto inputs = decoder->prepareDecoderInputs({SOT});
    EXPECT_EQ(inputs->initialPrompt, (std::vector<int64_t>{SOT}));
    EXPECT_EQ(inputs->keyCache.shape(), (std::vector<int64_t>{1, E, 1, S}));
    // The alignment buffer gets one row per cache position even for this model, which has no
    // alignment output.
    EXPECT_EQ(inputs->alignmentWeights.shape(), (std::vector<int64_t>{S, W}));
    // The update mask holds 1 at the column the next step writes. The padding mask works by
    // addition: 0 leaves a position visible and -10000 hides it.
    EXPECT_EQ(inputs->kvCacheUpdateMask.scalar({0, 0}), 1);
    EXPECT_EQ(inputs->kvCacheUpdateMask.scalar({0, 1}), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask.scalar({0, 0}), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask.scalar({0, S - 1}), -10000);

    // Reset closes positions up to 224 and leaves the rest as it found them.
    for (int64_t i = 0; i < S; ++i) inputs->decoderKeyPaddingMask.setScalar({0, i}, 0);
    // A length other than 0, so that the check after the reset proves it was cleared.
    inputs->cacheLength.setScalar({0}, 9);
    inputs->reset(224);
    EXPECT_EQ(inputs->cacheLength.scalar({0}), 0);
    // Position 0 stays open for the first token. The checks at 0, 223 and 224 pin both edges of
    // the closed range, 1 to 223.
    EXPECT_EQ(inputs->decoderKeyPaddingMask.scalar({0, 0}), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask.scalar({0, 223}), -10000);
    EXPECT_EQ(inputs->decoderKeyPaddingMask.scalar({0, 224}), 0);
}

// The prompt is laid out as previous-text marker and prompt tokens, start of transcript, language,
// task, timestamp token, then prefix tokens. Parts that do not apply are left out, not padded.
TEST(TextDecoder, PromptLayouts) {
    auto multilingual = decoderWith(std::make_shared<ScriptedDecoderModel>(std::vector<int64_t>{}));
    auto english = decoderWith(std::make_shared<ScriptedDecoderModel>(std::vector<int64_t>{}), false);
    // Applies one change to default options, so a table row states just what differs. It returns
    // an optional because the table also has a row with no options at all.
    auto opts = [](auto change) {
        DecodingOptions o;
        change(o);
        return std::optional<DecodingOptions>(o);
    };
    // The ids count up from 1000 to 1149, which makes it visible which end was kept: the last 111
    // start at 1039.
    std::vector<int64_t> tokens150;
    for (int64_t i = 0; i < 150; ++i) tokens150.push_back(1000 + i);
    std::vector<int64_t> last111(tokens150.end() - 111, tokens150.end());
    std::vector<int64_t> withPrevious{PREV};
    withPrevious.insert(withPrevious.end(), last111.begin(), last111.end());
    for (int64_t t : {SOT, EN, TRANSCRIBE, TTB}) withPrevious.push_back(t);

    struct Case {
        const char* name;
        std::shared_ptr<TextDecoder> decoder;
        std::optional<DecodingOptions> options;
        std::vector<int64_t> expected;
    };
    // An unknown language falls back to English, and the English-only model ignores the language.
    // Special ids are filtered out of prompt and prefix: {5, EOT, 6} becomes {5, 6}, while {EOT,
    // TTB} leaves nothing, and then the previous-text marker is dropped as well.
    const std::vector<Case> cases = {
        {"no options", multilingual, std::nullopt, {SOT}},
        {"defaults", multilingual, opts([](auto&) {}), {SOT, EN, TRANSCRIBE, TTB}},
        {"german translation without timestamps", multilingual, opts([](auto& o) {
             o.language = "de";
             o.task = narvox::DecodingTask::translate;
             o.withoutTimestamps = true;
         }),
         {SOT, DE, TRANSLATE, NOTS}},
        {"unknown language", multilingual, opts([](auto& o) { o.language = "xx"; }), {SOT, EN, TRANSCRIBE, TTB}},
        {"english-only model", english, opts([](auto& o) { o.language = "de"; }), {SOT, TTB}},
        {"last 111 prompt tokens", multilingual, opts([&](auto& o) { o.promptTokens = tokens150; }), withPrevious},
        {"special prompt tokens only", multilingual, opts([](auto& o) { o.promptTokens = std::vector<int64_t>{EOT, TTB}; }),
         {SOT, EN, TRANSCRIBE, TTB}},
        {"prefix tokens", multilingual, opts([](auto& o) { o.prefixTokens = std::vector<int64_t>{5, EOT, 6}; }),
         {SOT, EN, TRANSCRIBE, TTB, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh inputs for each row, so the prompt of one case cannot reach the next.
        auto inputs = c.decoder->prepareDecoderInputs({SOT});
        EXPECT_EQ(c.decoder->prefillDecoderInputs(inputs, c.options)->initialPrompt, c.expected);
    }
    // With 111 surviving prompt tokens, at most 106 prefix tokens follow (222 - 116).
    auto inputs = multilingual->prepareDecoderInputs({SOT});
    auto o = *opts([&](auto& x) {
        x.promptTokens = tokens150;
        x.prefixTokens = tokens150;
    });
    // The 116 is the previous-text marker, 111 prompt tokens and the four tokens from start of
    // transcript to the first timestamp. The 150 prefix tokens offered are cut to fit a total of
    // 222.
    EXPECT_EQ(multilingual->prefillDecoderInputs(inputs, o)->initialPrompt.size(), 116u + 106u);

    TextDecoder noTokenizer;
    try {
        // The inputs come from the other decoder because this one has no model and could not
        // prepare its own; the tokenizer check is thus what fails.
        noTokenizer.prefillDecoderInputs(inputs, o);
        FAIL();
    } catch (const narvox::WhisperError& e) {
        EXPECT_EQ(e.message(), "Tokenizer is unavailable");
    }
}

TEST(TextDecoder, CacheCopiesHonourStrides) {
    // A cache whose rows are padded: the padding stays untouched.
    MLMultiArray keys({1, 3, 1, 5}, MLMultiArrayDataType::float16, {48, 16, 16, 1});
    MLMultiArray values({1, 3, 1, 5}, MLMultiArrayDataType::float16, {48, 16, 16, 1});
    // With these strides, element {0, e, 0, p} sits at e * 16 + p. Each row uses 5 elements and
    // the next starts 16 after it; the last element is at 2 * 16 + 4 = 36.
    auto* raw = static_cast<uint16_t*>(keys.dataPointer());
    // The pattern is written and compared as raw 16-bit words, so no float conversion can blur a
    // stray write.
    for (int i = 0; i < 37; ++i) raw[i] = 0x7777;  // the strides reach 37 elements
    MLMultiArray keySlice({1, 3, 1, 1}, MLMultiArrayDataType::float16), valueSlice({1, 3, 1, 1}, MLMultiArrayDataType::float16);
    for (int64_t e = 0; e < 3; ++e) {
        keySlice.setScalar({0, e, 0, 0}, static_cast<double>(e + 1));
        valueSlice.setScalar({0, e, 0, 0}, -static_cast<double>(e + 1));
    }
    // Index 2 picks the column on the last axis. A copy that assumed packed rows of 5 would write
    // row 1 at element 7, inside the padding of row 0.
    narvox::TextDecoding::updateKVCache(keys, keySlice, values, valueSlice, 2);
    for (int64_t e = 0; e < 3; ++e) {
        EXPECT_EQ(keys.scalar({0, e, 0, 2}), static_cast<double>(e + 1));
        EXPECT_EQ(values.scalar({0, e, 0, 2}), -static_cast<double>(e + 1));
        // The bound of 37 stops the check in row 2, which starts at 32 and ends at 36 with no
        // padding after it.
        for (int pad = 5; pad < 16 && e * 16 + pad < 37; ++pad) EXPECT_EQ(raw[e * 16 + pad], 0x7777);
    }
    // Out of range positions are not written.
    narvox::TextDecoding::updateKVCache(keys, keySlice, values, valueSlice, 5);

    MLMultiArray alignment({4, 6}, MLMultiArrayDataType::float16), row({1, 6}, MLMultiArrayDataType::float16);
    for (int64_t j = 0; j < 6; ++j) row.setScalar({0, j}, 0.5);
    // The weights given for index 0 land in row 1, one further on, and row 0 keeps its zeros.
    narvox::TextDecoding::updateAlignmentWeights(alignment, row, 0);
    EXPECT_EQ(alignment.scalar({0, 3}), 0);
    EXPECT_EQ(alignment.scalar({1, 3}), 0.5);
}

// The two lists count different things: the result holds prompt, kept samples and a closing end of
// text, while fed holds one id per model run.
struct LoopRun {
    narvox::DecodingResult result;
    std::vector<int64_t> fed;
};

// Builds a new model, decoder and inputs for each call, so runs share no state. At temperature 0
// the sampler takes the highest logit, which leaves the script in charge of the tokens.
LoopRun decode(std::vector<int64_t> script, DecodingOptions options, float margin = 10.0f) {
    auto model = std::make_shared<ScriptedDecoderModel>(std::move(script), margin);
    auto decoder = decoderWith(model);
    auto inputs = decoder->prefillDecoderInputs(decoder->prepareDecoderInputs({SOT}), options);
    narvox::GreedyTokenSampler sampler(static_cast<Float16>(0.0f), EOT, options);
    auto result = decoder->decodeText(encoderOutput(), *inputs, sampler, options, nullptr);
    return {result, model->fedTokens};
}

TEST(TextDecoder, DecodingLoopBoundsAndStops) {
    // Script for positions 0..: the model's choice after each fed token.
    std::vector<int64_t> endless(300, 440);  // never ends on its own
    DecodingOptions options;
    options.withoutTimestamps = true;
    // An endless run of one token compresses very well, so this check could otherwise add a
    // fallback to the results below.
    options.compressionRatioThreshold = std::nullopt;

    // Prompt of 4 and sample length 10: 13 positions, 10 sampled tokens, then end of text.
    options.sampleLength = 10;
    auto run = decode(endless, options);
    // Positions 0 to 2 only feed the prompt. The first sample comes from position 3 and the tenth
    // from position 12, hence 4 + 10 - 1 runs.
    EXPECT_EQ(run.fed.size(), 13u);
    EXPECT_EQ(run.fed[0], SOT);
    EXPECT_EQ(run.fed[3], NOTS);
    EXPECT_EQ(run.result.tokens.size(), 4u + 10u + 1u);
    EXPECT_EQ(run.result.tokens.back(), EOT);
    // The script never favours end of text here, so the closing token is appended by the decoder,
    // with log probability 0.
    EXPECT_EQ(run.result.tokenLogProbs.back().at(EOT), 0.0f);

    // Sample length 224: the loop runs 223 positions and keeps the token sampled at 221.
    options.sampleLength = 224;
    run = decode(endless, options);
    EXPECT_EQ(run.fed.size(), 223u);
    // The 4 prompt tokens and the 219 samples from positions 3 to 221 make 223. The sample from
    // position 222, the last one run, is not kept.
    EXPECT_EQ(run.result.tokens.size(), 223u + 1u);

    // Completion at the first sampled position: only the prompt and end of text remain.
    std::vector<int64_t> ends = {0, 0, 0, EOT};
    // The zeros in the script never show up, because at positions 0 to 2 the next token comes from
    // the prompt and not from the model.
    run = decode(ends, options);
    EXPECT_EQ(run.result.tokens, (std::vector<int64_t>{SOT, EN, TRANSCRIBE, NOTS, EOT}));
    EXPECT_EQ(run.result.text, "<|startoftranscript|><|en|><|transcribe|><|notimestamps|><|endoftext|>");
    EXPECT_EQ(run.result.language, "en");
    EXPECT_FALSE(run.result.fallback.has_value());

    // A first token less likely than the threshold ends the loop and asks for a fallback.
    options.firstTokenLogProbThreshold = -1.5f;
    // At the usual margin of 10 the top token gets about 22026 / (22026 + 51864), or 0.30, whose
    // logarithm of -1.2 would pass the threshold of -1.5.
    run = decode(endless, options, 1.0f);  // a margin of 1 leaves the top token about e^-9.8
    ASSERT_TRUE(run.result.fallback.has_value());
    EXPECT_TRUE(run.result.fallback->needsFallback);
    EXPECT_EQ(run.result.fallback->fallbackReason, "firstTokenLogProbThreshold");
    // The loop stops at position 3, where the first token is sampled, so just the four prompt
    // tokens were fed.
    EXPECT_EQ(run.fed.size(), 4u);

    // A language in the options wins over the prompt's; a negative no-speech threshold is silence.
    options.firstTokenLogProbThreshold = std::nullopt;
    options.language = "de";
    options.noSpeechThreshold = -0.1f;
    run = decode(ends, options);
    EXPECT_EQ(run.result.language, "de");
    // With the language given, its single entry has log probability 0, that is, certainty.
    EXPECT_EQ(run.result.languageProbs, (std::map<std::string, float>{{"de", 0.0f}}));
    ASSERT_TRUE(run.result.fallback.has_value());
    // Silence fills in a reason without asking for another attempt, so callers must test
    // needsFallback and not just whether a fallback is present.
    EXPECT_FALSE(run.result.fallback->needsFallback);
    EXPECT_EQ(run.result.fallback->fallbackReason, "silence");
    // The reported value is 0, which lies above -0.1 and so counts as silence.
    EXPECT_EQ(run.result.noSpeechProb, 0.0f);
}

TEST(TextDecoder, CachesMasksAndAlignmentAdvanceWithTheLoop) {
    DecodingOptions options;
    options.withoutTimestamps = true;
    options.sampleLength = 3;
    // Ten entries cover more than the six positions that run, so end of text cannot cut the loop
    // short.
    auto model = std::make_shared<ScriptedDecoderModel>(std::vector<int64_t>(10, 440));
    auto decoder = decoderWith(model);
    auto inputs = decoder->prefillDecoderInputs(decoder->prepareDecoderInputs({SOT}), options);
    narvox::GreedyTokenSampler sampler(static_cast<Float16>(0.0f), EOT, options);
    const auto result = decoder->decodeText(encoderOutput(), *inputs, sampler, options, nullptr);
    // 6 positions ran (prompt of 4 + 3 - 1); each wrote its key and value column and its alignment row.
    for (int64_t p = 0; p < 6; ++p) {
        EXPECT_EQ(inputs->keyCache.scalar({0, 0, 0, p}), p + 1);
        // The last channel is checked here and the first one above, so a copy that stopped after
        // one channel would be caught.
        EXPECT_EQ(inputs->valueCache.scalar({0, E - 1, 0, p}), -(p + 1));
        EXPECT_EQ(inputs->alignmentWeights.scalar({p + 1, p}), 1.0);
        EXPECT_EQ(inputs->decoderKeyPaddingMask.scalar({0, p + 1}), 0);
    }
    // The mark has moved on to column 6, the next to be written, and column 5 has been cleared
    // again; two marked columns would break the rule of one write per step.
    EXPECT_EQ(inputs->kvCacheUpdateMask.scalar({0, 6}), 1);
    EXPECT_EQ(inputs->kvCacheUpdateMask.scalar({0, 5}), 0);
    ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
    // The result refers to the same weights as the inputs and holds no copy, so reusing the inputs
    // for another decode changes an earlier result.
    EXPECT_TRUE(result.cache->alignmentWeights->sharesStorage(inputs->alignmentWeights));
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 6);
}

TEST(TextDecoder, LanguageDetection) {
    DecodingOptions options;
    auto decoder = decoderWith(std::make_shared<ScriptedDecoderModel>(std::vector<int64_t>{DE}));
    auto inputs = decoder->prepareDecoderInputs({SOT});
    // A stale length: the script has one entry, so starting at position 5 would favour end of text
    // and not German. Detection has to set the length to 0 itself.
    inputs->cacheLength.setScalar({0}, 5);
    narvox::GreedyTokenSampler sampler(static_cast<Float16>(0.0f), EOT, options);
    auto result = decoder->detectLanguage(encoderOutput(), *inputs, sampler, options, static_cast<Float16>(0.0f));
    EXPECT_EQ(result.language, "de");
    ASSERT_EQ(result.languageProbs.size(), 1u);
    // The map holds log probabilities, hence a value below 0 even for the winner.
    EXPECT_LT(result.languageProbs.at("de"), 0.0f);
    EXPECT_EQ(inputs->inputIds.scalar({0}), SOT);
    EXPECT_EQ(inputs->cacheLength.scalar({0}), 0);

    // A non-language favourite is filtered away; the best language token wins.
    decoder = decoderWith(std::make_shared<ScriptedDecoderModel>(std::vector<int64_t>{440}));
    result = decoder->detectLanguage(encoderOutput(), *inputs, sampler, options, static_cast<Float16>(0.0f));
    // The language tokens all have logit 0 here, so the test asks only for some known language and
    // does not rely on how the tie is broken.
    EXPECT_TRUE(narvox::Constants::languageCodes().count(result.language));

    TextDecoder unloaded;
    // Setting the tokenizer leaves the model as the one thing lacking, so the error is about the
    // logits size.
    unloaded.setTokenizer(narvox::test::realWhisperTokenizer());
    try {
        unloaded.detectLanguage(encoderOutput(), *inputs, sampler, options, static_cast<Float16>(0.0f));
        FAIL();
    } catch (const narvox::WhisperError& e) {
        EXPECT_EQ(e.message(), "Failed to read logits size from model");
    }
}

// Feature names are matched exactly, including case, because a model looks its inputs up by name;
// an unknown name gives an empty value and no error.
TEST(ModelFeatures, NamesAreExact) {
    MLMultiArray a({4}, MLMultiArrayDataType::float32);
    narvox::MelSpectrogramInput mel(a);
    EXPECT_TRUE(mel.featureValue("audio").has_value());
    // The wrapper passes on the caller's storage, so later writes to the array are visible through
    // the feature.
    EXPECT_TRUE(mel.featureValue("audio")->multiArrayValue()->sharesStorage(a));
    EXPECT_FALSE(mel.featureValue("AUDIO").has_value());
    EXPECT_FALSE(mel.featureValue("melspectrogram_features").has_value());
    narvox::TextDecoderInput input(a, a, a, a, a, a, a);
    EXPECT_EQ(input.featureNames().size(), 7u);
    narvox::TextDecoderOutput output(a, a, a, a);
    EXPECT_EQ(output.featureNames(), (std::set<std::string>{"logits", "key_cache_updates", "value_cache_updates"}));
    EXPECT_FALSE(output.alignment_heads_weights().has_value());
}

}  // namespace
