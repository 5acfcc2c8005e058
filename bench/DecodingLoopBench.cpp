// What the decoding loop spends per token outside the decoder model (logits filters, sampler,
// cache update, progress report), against one decoder step of the base dimensions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "Narvox/Core/Text/LogitsFilter.h"
#include "Narvox/Core/Text/TokenSampler.h"
#include "Narvox/Core/TextDecoder.h"
#include "Narvox/Utilities/TextUtilities.h"
#include "Platform/ML/Float16.h"
#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "tools/bundles/RandomBundles.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the tokenizer: only the special ids and a cheap decode matter here.
class BenchTokenizer : public narvox::WhisperTokenizer {
public:
    std::vector<int64_t> encode(const std::string&) const override { return {}; }
    // Each id adds a short word made from its last three digits, so 1037 gives " w37" and the text
    // grows with the number of tokens.
    std::string decode(const std::vector<int64_t>& tokens) const override {
        std::string out;
        for (int64_t t : tokens) out += " w" + std::to_string(t % 1000);
        return out;
    }
    std::optional<int64_t> convertTokenToId(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> convertIdToToken(int64_t) const override { return std::nullopt; }
    const narvox::SpecialTokens& specialTokens() const override { return special_; }
    const std::set<int64_t>& allLanguageTokens() const override { return languages_; }
    narvox::WordTokens splitToWordTokens(const std::vector<int64_t>&) const override { return {}; }

private:
    // Left default-constructed: the ids main reads through specialTokens() are the defaults of
    // SpecialTokens itself.
    narvox::SpecialTokens special_;
    std::set<int64_t> languages_;
};

// Times each call of body on its own and passes it the run index, so a body can pick a fresh input
// for each run. runs must be at least 1, because the median is read from the sorted times without
// an emptiness check.
template <typename F>
double microsecondsPer(int runs, F&& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        body(i);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With an even count this is the upper of the two middle values: 60 runs give times[30], the
    // 31st smallest.
    return times[times.size() / 2];  // median
}

}  // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / "decoding-loop-bench";
    // Clears what an interrupted run may have left under this fixed name, since the removal at the
    // end is reached only when main runs through.
    fs::remove_all(folder);
    // Only width, heads, layers and feed-forward size are raised to base values (512 / 8 = 64 per
    // head). Fields not set here, n_vocab among them, keep their tiny values.
    auto dims = platform::runtime::tinyWhisperDims();
    dims.n_audio_state = dims.n_text_state = 512;
    dims.n_audio_head = dims.n_text_head = 8;
    dims.n_audio_layer = dims.n_text_layer = 6;
    dims.n_audio_ffn = dims.n_text_ffn = 2048;
    std::printf("writing base-dimension bundles (d=512, 6 decoder layers, vocabulary %lld)...\n",
                static_cast<long long>(dims.n_vocab));
    platform::runtime::writeRandomWhisperBundles(folder, dims, 3);

    auto tokenizer = std::make_shared<BenchTokenizer>();
    narvox::TextDecoder decoder;
    decoder.loadModel(folder / platform::runtime::WhisperBundleNames::kDecoder, platform::MLComputeUnits::cpuOnly, false);
    decoder.setTokenizer(tokenizer);
    decoder.setIsModelMultilingual(true);
    // A reference into the tokenizer, valid as long as the shared pointer above keeps it alive.
    const auto& special = tokenizer->specialTokens();

    narvox::DecodingOptions options;
    options.suppressBlank = true;
    options.suppressTokens = {220, 1350, 2247};
    auto inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({special.startOfTranscriptToken}), options);

    // Random values take the place of real encoder output, so no audio model runs. The 512 has to
    // agree with n_audio_state above.
    platform::MLMultiArray encoder({1, 512, 1, 1500}, platform::MLMultiArrayDataType::float16);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto* e = encoder.data<platform::Float16>();
    for (int64_t i = 0; i < encoder.count(); ++i) e[i] = static_cast<platform::Float16>(normal(rng));

    // One decoder step with 100 positions in the cache.
    inputs->cacheLength.setScalar({0}, 100);
    // The bound is inclusive: positions 0 to 99 are the cached ones and 100 is the token being
    // decoded.
    for (int64_t p = 0; p <= 100; ++p) inputs->decoderKeyPaddingMask.setScalar({0, p}, 0);
    const narvox::TextDecoderMLMultiArrayInputType stepInput{inputs->inputIds, inputs->cacheLength, inputs->keyCache,
                                                             inputs->valueCache, inputs->kvCacheUpdateMask, encoder,
                                                             inputs->decoderKeyPaddingMask};
    auto output = decoder.predictLogits(stepInput);  // warm-up, and the arrays the loop works on
    // The same input goes in each time, so the cache length stays at 100. The arrays used below
    // are those of the last run.
    const double stepUs = microsecondsPer(30, [&](int) { output = decoder.predictLogits(stepInput); });

    // The per-token work of the loop, on that step's outputs.
    const auto filters = decoder.createLogitsFilters(options, 4, *tokenizer);
    std::vector<int64_t> tokens = {special.startOfTranscriptToken, special.englishToken, special.transcribeToken,
                                   special.timeTokenBegin};
    // With the four prompt tokens this makes 100, in line with the 100 cached positions. The ids
    // run from 1000 to 4515 in steps of 37, so they are all distinct.
    for (int i = 0; i < 96; ++i) tokens.push_back(1000 + (i * 37) % 20000);
    std::vector<float> logProbs(tokens.size(), -0.3f);
    // Keeps the logits as the model gave them; both samplers below read this copy, which leaves
    // the filters' work out of their times.
    const platform::MLMultiArray pristine = output->logits->contiguousCopy();
    auto fresh = [&] {
        auto copy = output->logits->contiguousCopy();
        // Copies raw 16-bit words without conversion, which holds only while the logits have a
        // 16-bit element type.
        std::copy_n(static_cast<const uint16_t*>(pristine.dataPointer()), pristine.count(),
                    static_cast<uint16_t*>(copy.dataPointer()));
        return copy;
    };
    // Made before the clock starts, one for each filter run, so copying is not timed and each run
    // begins with unfiltered logits. The 60 must not fall below the run count given to
    // microsecondsPer, which indexes this vector.
    std::vector<platform::MLMultiArray> logitsCopies;
    for (int i = 0; i < 60; ++i) logitsCopies.push_back(fresh());

    const double filterUs = microsecondsPer(60, [&](int i) {
        auto logits = logitsCopies[static_cast<size_t>(i)];
        // Filters are chained: each takes the logits the one before it returned.
        for (const auto& f : filters) logits = f->filterLogits(logits, tokens);
    });
    narvox::GreedyTokenSampler greedy(static_cast<platform::Float16>(0.0f), special.endToken, options);
    const double greedyUs = microsecondsPer(60, [&](int) { greedy.update(tokens, pristine, logProbs); });
    narvox::GreedyTokenSampler warm(static_cast<platform::Float16>(0.6f), special.endToken, options);
    const double warmUs = microsecondsPer(60, [&](int) { warm.update(tokens, pristine, logProbs); });
    const double cacheUs = microsecondsPer(60, [&](int i) {
        // Cycles through positions 100 to 149: run 49 writes at 149 and run 50 is back at 100.
        const int64_t at = 100 + (i % 50);
        narvox::TextDecoding::updateKVCache(inputs->keyCache, *output->cache->keyCache, inputs->valueCache,
                                            *output->cache->valueCache, at);
        inputs->decoderKeyPaddingMask.setScalar({0, at + 1}, 0);
        // Moves the update mark from the position just written to the next one, where the
        // following token's keys and values go.
        inputs->kvCacheUpdateMask.setScalar({0, at}, 0);
        inputs->kvCacheUpdateMask.setScalar({0, at + 1}, 1);
        // Alignment weights are optional in the output; without them this figure covers only the
        // caches and masks.
        if (output->cache->alignmentWeights)
            narvox::TextDecoding::updateAlignmentWeights(inputs->alignmentWeights, *output->cache->alignmentWeights, at);
    });
    // The progress report, built only when someone listens: text, average and compression ratio.
    const double progressUs = microsecondsPer(60, [&](int) {
        // Text and compression ratio are worked out from the whole token list, so this cost grows
        // with the length of the decoded window.
        narvox::TranscriptionProgress progress;
        progress.text = tokenizer->decode(tokens);
        progress.tokens = tokens;
        progress.avgLogprob = std::accumulate(logProbs.begin(), logProbs.end(), 0.0f) / static_cast<float>(logProbs.size());
        progress.compressionRatio = narvox::TextUtilities::compressionRatio(tokens);
    });

    // A sum of medians. The sampler at temperature 0.6 is reported but not added, as a token goes
    // through one sampler only.
    const double overheadQuiet = filterUs + greedyUs + cacheUs;
    const double overheadListening = overheadQuiet + progressUs;
    std::printf("decoder step (base, 100 cached positions): %9.1f us\n", stepUs);
    std::printf("  logits filters (%zu):                      %9.1f us\n", filters.size(), filterUs);
    std::printf("  sampler, temperature 0:                   %9.1f us\n", greedyUs);
    std::printf("  sampler, temperature 0.6 (top-5 draw):    %9.1f us\n", warmUs);
    std::printf("  cache, masks and alignment row update:    %9.1f us\n", cacheUs);
    std::printf("  progress report (only with a listener):   %9.1f us\n", progressUs);
    // For example, 300 us of overhead against a 10000 us step prints 3.00%.
    std::printf("per-token overhead, no listener:            %9.1f us = %5.2f%% of a step\n", overheadQuiet,
                100.0 * overheadQuiet / stepUs);
    std::printf("per-token overhead, with a listener:        %9.1f us = %5.2f%% of a step\n", overheadListening,
                100.0 * overheadListening / stepUs);
    // The target is printed for the reader to compare; the exit code does not depend on it.
    std::printf("target: under 5%% of a step\n");
    fs::remove_all(folder);
    return 0;
}
