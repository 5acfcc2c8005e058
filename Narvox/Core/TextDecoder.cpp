/*
 * Turns one window of encoder output into tokens by running the decoder model one position at a
 * time. prepareDecoderInputs allocates the arrays and prefillDecoderInputs sets the prompt;
 * detectLanguage then runs a single step, while decodeText runs the full loop. Each step sends the
 * logits through the filters and the sampler, then writes the new cache slices and masks back into
 * DecodingInputs, which carries the state to the next step. Progress goes to a listener on a
 * queue, whose answer comes back as a stop flag kept per window. After the loop the sequence is
 * closed, cut and scored.
 */
#include "Narvox/Core/TextDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "Narvox/Core/Constants.h"
#include "Narvox/Core/ModelFeatureProviders.h"
#include "Narvox/Core/Text/LogitsFilter.h"
#include "Narvox/Core/Text/TokenSampler.h"
#include "Narvox/Utilities/AbsoluteTime.h"
#include "Narvox/Utilities/TaskCancellation.h"
#include "Narvox/Utilities/TextUtilities.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/WorkQueue.h"
#include "TessarCore/Logging.h"

namespace narvox {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using tessar::Logging;

namespace {

// decodeText uses this twice: as a ceiling on loop iterations and as the token count at which the
// loop ends.
constexpr int64_t kMaxLoopTokens = Constants::maxTokenContext - 1;  // 223

// Tested before debug text is built, because that text often needs a tokenizer call on each step.
bool debugEnabled() { return Logging::isLoggingEnabled(Logging::LogLevel::debug); }

MLMultiArray filled(std::vector<int64_t> shape, MLMultiArrayDataType type, double value) {
    MLMultiArray array(std::move(shape), type);
    // Zero takes the short path and relies on a new array starting out zeroed. Other values are
    // written as doubles, with their type passed along so they can be converted to the array's own
    // type.
    if (value != 0) {
        std::vector<double> values(static_cast<size_t>(array.count()), value);
        array.assignElements(values.data(), MLMultiArrayDataType::float64);
    }
    return array;
}

std::string trimSpecialCharacters(const std::string& text) {
    // The constant is used as a set of single characters, not as a prefix or suffix. If it holds
    // <, | and >, then <|en|> becomes en; text made only of such characters becomes empty.
    const std::string_view marks = Constants::specialTokenCharacters;
    size_t begin = 0, end = text.size();
    while (begin < end && marks.find(text[begin]) != std::string_view::npos) ++begin;
    while (end > begin && marks.find(text[end - 1]) != std::string_view::npos) --end;
    return text.substr(begin, end - begin);
}

// Float.rounded(3): half away from zero in single precision.
float rounded3(float x) { return std::round(x * 1000.0f) / 1000.0f; }

// Copies the 2-byte element at `from` to `to` when both arrays are 16-bit; converts otherwise.
inline void copyElement(MLMultiArray& destination, int64_t to, const MLMultiArray& source, int64_t from) {
    // Both buffers are treated as 16-bit data without a check, so a caller must first confirm the
    // element types, as the raw flags below do. The positions count elements, not bytes.
    auto* d = static_cast<uint16_t*>(destination.dataPointer());
    const auto* s = static_cast<const uint16_t*>(source.dataPointer());
    d[to] = s[from];
}

}  // namespace

// MARK: - Shared implementations

std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(const std::vector<int64_t>& prompt) {
    // The array sizes come from the loaded model, so without one that reports them this throws
    // before anything is allocated.
    const auto embedDim = kvCacheEmbedDim();
    if (!embedDim) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
    const auto positions = kvCacheMaxSequenceLength();
    if (!positions) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheMaxSequenceLength");
    const auto window = windowSize();
    if (!window) throw WhisperError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");
    const int64_t E = *embedDim, S = *positions, W = *window;
    // A cache of one position is refused because each step that continues also prepares the
    // position after it; decodeText bounds its loop by the positions minus one, which would leave
    // no steps.
    if (E <= 0 || S <= 1 || W <= 0) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");

    auto inputIds = filled({1}, MLMultiArrayDataType::int32, 0);
    auto cacheLength = filled({1}, MLMultiArrayDataType::int32, 0);
    // Axis 1 holds the embedding and axis 3 the token position, the layout that updateKVCache
    // checks and indexes.
    auto keyCache = filled({1, E, 1, S}, MLMultiArrayDataType::float16, 0);
    auto valueCache = filled({1, E, 1, S}, MLMultiArrayDataType::float16, 0);
    // One row per token position and one column per encoder frame; updateAlignmentWeights fills it
    // row by row.
    auto alignment = filled({S, W}, MLMultiArrayDataType::float16, 0);
    auto updateMask = filled({1, S}, MLMultiArrayDataType::int32, 0);
    // In this mask -10000 closes a position and 0 opens it. Every position starts closed, and
    // decodeText opens one more after each step.
    auto paddingMask = filled({1, S}, MLMultiArrayDataType::float16, -10000);
    // Position 0 is marked for writing and opened in advance, since the first step runs there
    // before the loop has updated either mask.
    updateMask.setScalar({0, 0}, 1);
    paddingMask.setScalar({0, 0}, 0);
    return std::make_shared<DecodingInputs>(prompt, inputIds, cacheLength, keyCache, valueCache, alignment, updateMask,
                                            paddingMask);
}

std::shared_ptr<DecodingInputs> TextDecoding::prefillDecoderInputs(std::shared_ptr<DecodingInputs> inputs,
                                                                   const std::optional<DecodingOptions>& options) {
    const auto tok = tokenizer();
    if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    if (!inputs) throw WhisperError::prepareDecoderInputsFailed("Unable to cast decoderInputs to DecodingInputs");
    const SpecialTokens& special = tok->specialTokens();

    // Without options the prompt is just this token. A multilingual model with timestamps gets
    // four: start, language, task and the first time token. An English-only model gets two, start
    // and time token.
    std::vector<int64_t> prompt{special.startOfTranscriptToken};
    if (options) {
        if (isModelMultilingual()) {
            const std::string language = options->language.value_or("en");
            // A language the tokenizer has no token for falls back to the English token, so the
            // prompt keeps its length and order.
            prompt.push_back(tok->convertTokenToId("<|" + language + "|>").value_or(special.englishToken));
            const char* task = options->task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>";
            prompt.push_back(tok->convertTokenToId(task).value_or(special.transcribeToken));
        }
        // Exactly one of the two is added. When it is the time token and ends the prompt,
        // decodeText may replace it with a timestamp the model predicted.
        prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);

        if (options->promptTokens) {
            const auto& all = *options->promptTokens;
            // Keeps the tail, the text nearest to this window: of 200 tokens, those from index 89
            // on. Special tokens are dropped after the cut, so fewer than 111 may remain.
            const size_t keep = std::min<size_t>(all.size(), 111);
            std::vector<int64_t> previous;
            for (size_t i = all.size() - keep; i < all.size(); ++i)
                if (all[i] < special.specialTokenBegin) previous.push_back(all[i]);
            // The marker for previous text is added only if some text survived the filter; that
            // text goes before the start token, which decodeText later uses to cut it off again.
            if (!previous.empty()) {
                std::vector<int64_t> withPrevious{special.startOfPreviousToken};
                withPrevious.insert(withPrevious.end(), previous.begin(), previous.end());
                withPrevious.insert(withPrevious.end(), prompt.begin(), prompt.end());
                prompt = std::move(withPrevious);
            }
        }
        if (options->prefixTokens) {
            const auto c = static_cast<int64_t>(prompt.size());
            // The prefix takes what is left of 222 tokens, up to 112. A prompt of 4 leaves room
            // for 112; one with 111 previous tokens has 1 + 111 + 4 = 116 and leaves 106. The
            // inner maximum stops a negative count from turning into a huge size_t.
            const int64_t k = std::min<int64_t>(112, std::max<int64_t>(0, 222 - c));
            const auto& all = *options->prefixTokens;
            const size_t keep = std::min<size_t>(all.size(), static_cast<size_t>(k));
            for (size_t i = all.size() - keep; i < all.size(); ++i)
                if (all[i] < special.specialTokenBegin) prompt.push_back(all[i]);
        }
    }

    inputs->initialPrompt = std::move(prompt);
    // Only position 0 is set here. The caches and the other mask positions keep what they held,
    // and the same object is returned.
    inputs->kvCacheUpdateMask.setScalar({0, 0}, 1.0);
    inputs->decoderKeyPaddingMask.setScalar({0, 0}, 0.0);
    return inputs;
}

void TextDecoding::updateKVCache(MLMultiArray& keyTensor, const MLMultiArray& keySlice, MLMultiArray& valueTensor,
                                 const MLMultiArray& valueSlice, int64_t insertAtIndex) {
    // Missing data or unexpected shapes end the call without a write and without an error.
    if (!keyTensor.dataPointer() || !keySlice.dataPointer() || !valueTensor.dataPointer() || !valueSlice.dataPointer())
        return;
    const auto& cacheShape = keyTensor.shape();
    const auto& sliceShape = keySlice.shape();
    if (cacheShape.size() != 4 || sliceShape.size() != 4 || valueTensor.shape() != cacheShape ||
        valueSlice.shape() != sliceShape)
        return;
    const int64_t E = cacheShape[1];
    const int64_t n = sliceShape[3];
    // Positions outside the cache are never written.
    if (insertAtIndex < 0 || insertAtIndex + n > cacheShape[3] || sliceShape[1] < E) return;
    // Elements can be copied bit for bit only if all four arrays are float16; otherwise each value
    // goes through scalar and setScalar.
    const bool raw = keyTensor.dataType() == MLMultiArrayDataType::float16 &&
                     valueTensor.dataType() == MLMultiArrayDataType::float16 &&
                     keySlice.dataType() == MLMultiArrayDataType::float16 &&
                     valueSlice.dataType() == MLMultiArrayDataType::float16;
    const auto& ks = keySlice.strides();
    const auto& kt = keyTensor.strides();
    const auto& vt = valueTensor.strides();
    for (int64_t e = 0; e < E; ++e) {
        for (int64_t j = 0; j < n; ++j) {
            const int64_t q = insertAtIndex + j;
            const int64_t s = e * ks[1] + j * ks[3];
            if (raw) {
                // Offsets follow the strides, so padded arrays work too. In a packed cache with
                // 448 positions, embedding row 2 at position 5 is element 2 * 448 + 5 = 901.
                copyElement(keyTensor, e * kt[1] + q * kt[3], keySlice, s);
                copyElement(valueTensor, e * vt[1] + q * vt[3], valueSlice, s);
            } else {
                keyTensor.setScalar({0, e, 0, q}, keySlice.scalar({0, e, 0, j}));
                valueTensor.setScalar({0, e, 0, q}, valueSlice.scalar({0, e, 0, j}));
            }
        }
    }
}

void TextDecoding::updateAlignmentWeights(MLMultiArray& alignmentTensor, const MLMultiArray& alignmentSlice,
                                          int64_t insertAtIndex) {
    if (!alignmentTensor.dataPointer() || !alignmentSlice.dataPointer()) return;
    const auto& shape = alignmentTensor.shape();
    if (shape.size() != 2 || alignmentSlice.shape().size() < 2) return;
    // The weights of a step belong to the token that step predicts, which sits one position later:
    // step 3 fills row 4. Row 0 therefore stays as allocated when called from decodeText.
    const int64_t row = insertAtIndex + 1;
    // The narrower of the two widths is used, so neither array is read or written past its last
    // column.
    const int64_t W = std::min(shape[1], alignmentSlice.shape().back());
    if (row < 0 || row >= shape[0]) return;
    const auto& ms = alignmentTensor.strides();
    const auto& ss = alignmentSlice.strides();
    // The raw path needs a two-dimensional slice, because only there is stride 1 the distance
    // between columns.
    const bool raw = alignmentTensor.dataType() == MLMultiArrayDataType::float16 &&
                     alignmentSlice.dataType() == MLMultiArrayDataType::float16 && alignmentSlice.shape().size() == 2;
    for (int64_t j = 0; j < W; ++j) {
        if (raw) {
            copyElement(alignmentTensor, row * ms[0] + j * ms[1], alignmentSlice, j * ss[1]);
        } else {
            // For a slice of higher rank, the leading indices stay 0 and only the last axis moves.
            std::vector<int64_t> index(alignmentSlice.shape().size(), 0);
            index.back() = j;
            alignmentTensor.setScalar({row, j}, alignmentSlice.scalar(index));
        }
    }
}

// MARK: - TextDecoder

TextDecoder::TextDecoder()
    : logitsFilters_(LogitsFilterList{}), earlyStopActor_(std::make_shared<tessar::EarlyStopActor>()) {}

// Word timings depend on the model having this output, so its presence is the whole test.
bool TextDecoder::supportsWordTimestamps() const {
    return featureDimension(model().get(), "alignment_heads_weights", false, 0).has_value();
}
// In these lookups the flag is false for a model output and true for an input, and the last number
// is the axis. Axis 3 of key_cache, for example, gives the position count used to size the caches
// and masks.
std::optional<int64_t> TextDecoder::logitsSize() const { return featureDimension(model().get(), "logits", false, 2); }
std::optional<int64_t> TextDecoder::kvCacheEmbedDim() const { return featureDimension(model().get(), "key_cache", true, 1); }
std::optional<int64_t> TextDecoder::kvCacheMaxSequenceLength() const {
    return featureDimension(model().get(), "key_cache", true, 3);
}
// This is the frame count of the encoder output, and it becomes the column count of the alignment
// matrix.
std::optional<int64_t> TextDecoder::windowSize() const {
    return featureDimension(model().get(), "encoder_output_embeds", true, 3);
}
std::optional<int64_t> TextDecoder::embedSize() const {
    return featureDimension(model().get(), "encoder_output_embeds", true, 1);
}

void TextDecoder::unloadModel() {
    WhisperMLModel::unloadModel();
    // The cached filter was built for the vocabulary size of the model being dropped, so the next
    // detection must build a new one.
    languageLogitsFilter_.set(nullptr);
}

std::optional<TextDecoder::Prediction> TextDecoder::predictLogits(
    const MLMultiArray& inputIds, const MLMultiArray& cacheLength, const MLMultiArray& keyCache,
    const MLMultiArray& valueCache, const MLMultiArray& kvCacheUpdateMask, const MLMultiArray& encoderOutputEmbeds,
    const MLMultiArray& decoderKeyPaddingMask) {
    const auto loaded = model();
    if (!loaded) return std::nullopt;
    const TextDecoderInput input(inputIds, cacheLength, keyCache, valueCache, kvCacheUpdateMask, encoderOutputEmbeds,
                                 decoderKeyPaddingMask);
    // Sits in front of each prediction, so cancellation is checked between decoding steps as well
    // as before the first.
    TaskCancellation::checkCancellation();
    const auto output = loaded->prediction(input, platform::MLPredictionOptions{});
    // An output the model does not provide comes back as an empty optional, which leaves its cache
    // pointer null. decodeText treats missing key or value updates as an error but accepts missing
    // alignment weights.
    auto arrayOf = [&](const char* name) -> std::optional<MLMultiArray> {
        const auto value = output->featureValue(name);
        return value ? value->multiArrayValue() : std::nullopt;
    };
    Prediction prediction;
    prediction.logits = arrayOf("logits");
    DecodingCache cache;
    if (auto keys = arrayOf("key_cache_updates")) cache.keyCache = std::make_shared<MLMultiArray>(*keys);
    if (auto values = arrayOf("value_cache_updates")) cache.valueCache = std::make_shared<MLMultiArray>(*values);
    if (auto weights = arrayOf("alignment_heads_weights")) cache.alignmentWeights = std::make_shared<MLMultiArray>(*weights);
    prediction.cache = cache;
    return prediction;
}

std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogits(const TextDecoderMLMultiArrayInputType& in) {
    // Without a model the result is a present optional with empty contents, so callers must check
    // the logits as well as the optional itself.
    if (!model()) return TextDecoderMLMultiArrayOutputType{};
    auto prediction = predictLogits(in.inputIds, in.cacheLength, in.keyCache, in.valueCache, in.kvCacheUpdateMask,
                                    in.encoderOutputEmbeds, in.decoderKeyPaddingMask);
    if (!prediction) return TextDecoderMLMultiArrayOutputType{};
    return TextDecoderMLMultiArrayOutputType{std::move(prediction->logits), std::move(prediction->cache)};
}

// MARK: - Language detection

DecodingResult TextDecoder::detectLanguage(const MLMultiArray& encoderOutput, DecodingInputs& inputs,
                                           TokenSampling& sampler, const DecodingOptions& /*options*/,
                                           platform::Float16 /*temperature*/) {
    const auto tok = tokenizer_;
    if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const auto vocabulary = logitsSize();
    if (!vocabulary) throw WhisperError::modelsUnavailable("Failed to read logits size from model");
    const int64_t sot = tok->specialTokens().startOfTranscriptToken;

    // Built on first use and kept for later windows until unloadModel clears it. Going through
    // modify makes the test and the creation one operation on the shared holder.
    auto filter = languageLogitsFilter_.modify([&](std::shared_ptr<LanguageLogitsFilter>& cached) {
        if (!cached) cached = std::make_shared<LanguageLogitsFilter>(tok->allLanguageTokens(), *vocabulary, 0);
        return cached;
    });

    // Detection is a single step at position 0 with just the start token. It writes nothing into
    // the caches or masks, and decodeText sets these two inputs again on every step, so the same
    // inputs can go on to decoding.
    inputs.inputIds.setScalar({0}, static_cast<double>(sot));
    inputs.cacheLength.setScalar({0}, 0);
    const double start = monotonicSeconds();
    Logging::debug("Detecting language...");
    if (encoderOutput.isPlaceholder()) throw WhisperError::prepareDecoderInputsFailed("Input must be MLMultiArray");

    const TextDecoderMLMultiArrayInputType input{inputs.inputIds,        inputs.cacheLength,       inputs.keyCache,
                                                 inputs.valueCache,      inputs.kvCacheUpdateMask, encoderOutput,
                                                 inputs.decoderKeyPaddingMask};
    const auto output = predictLogits(input);
    if (!output || !output->logits) {
        Logging::error("Unable to decode logits");
        throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
    }
    const double predictionTime = monotonicSeconds() - start;

    const std::vector<int64_t> prompt{sot};
    auto logits = filter->filterLogits(*output->logits, prompt);
    const double samplingStart = monotonicSeconds();
    // The single 0 pairs with the start token, so that index i means the same token in both result
    // lists.
    const SamplingResult sampled = sampler.update(prompt, logits, {0.0f});
    const double samplingTime = monotonicSeconds() - samplingStart;
    if (sampled.tokens.empty()) throw WhisperError::decodingFailed("Token sampler returned no tokens");

    std::map<std::string, float> languageProbs;
    const auto& languageTokens = tok->allLanguageTokens();
    for (size_t i = 0; i < sampled.tokens.size(); ++i) {
        // The start token is in the list too and is skipped here because it is not a language
        // token.
        if (languageTokens.count(sampled.tokens[i]) && i < sampled.logProbs.size()) {
            languageProbs[trimSpecialCharacters(tok->decode({sampled.tokens[i]}))] = sampled.logProbs[i];
        }
    }
    // The last token is the sampled one. If its text is not a known language code the result says
    // en, while languageProbs still holds what was sampled.
    std::string language = trimSpecialCharacters(tok->decode({sampled.tokens.back()}));
    if (Constants::languageCodes().count(language)) {
        Logging::debug("Detected language: " + language);
    } else {
        Logging::error("Detected language " + language + " is not supported, defaulting to en");
        language = "en";
    }

    DecodingResult result;
    result.language = language;
    result.languageProbs = std::move(languageProbs);
    TranscriptionTimings timings;
    timings.decodingPredictions = predictionTime;
    timings.decodingSampling = samplingTime;
    result.timings = timings;
    return result;
}

// MARK: - Filters

LogitsFilterList TextDecoder::createLogitsFilters(const DecodingOptions& options, int64_t initialPromptIndex,
                                                  const WhisperTokenizer& tok) const {
    // Works on a copy, so the configured filters do not grow with every window. Those run first,
    // then blank suppression, token suppression and the timestamp rules, in the order they are
    // added.
    LogitsFilterList filters = logitsFilters_.value_or(LogitsFilterList{});
    const SpecialTokens& special = tok.specialTokens();
    if (options.suppressBlank) filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
    if (!options.suppressTokens.empty()) {
        std::vector<int64_t> ids;
        // Special tokens cannot be suppressed through this option, so the end token and the
        // timestamps stay reachable.
        for (int64_t id : options.suppressTokens)
            if (id < special.specialTokenBegin) ids.push_back(id);
        filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(ids)));
    }
    if (options.withoutTimestamps) return filters;
    std::optional<int64_t> maxInitialTimestampIndex;
    if (options.maxInitialTimestamp) {
        // Converts seconds to a count of 0.02 s timestamp steps: 1.0 gives 50, and 0.05 gives 2
        // because the fraction is cut off.
        const double index = std::trunc(static_cast<double>(*options.maxInitialTimestamp) / 0.02);
        // A value that does not fit an index is left out, as if none were set.
        if (std::isfinite(index) && std::abs(index) < 9.0e18) maxInitialTimestampIndex = static_cast<int64_t>(index);
    }
    filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex, maxInitialTimestampIndex,
                                                             isModelMultilingual_));
    return filters;
}

void TextDecoder::debugCaches(const DecodingInputs& inputs, int64_t /*tokenIndex*/) const {
    if (!debugEnabled()) return;
    auto flat = [](const MLMultiArray& a, int64_t i) -> double {
        if (i >= a.count()) return 0;
        std::vector<int64_t> index(a.shape().size(), 0);
        int64_t rest = i;
        // Unrolls a flat position into one index per axis, last axis first. With shape {1, 4, 1,
        // 8}, position 10 gives 10 % 8 = 2 with 1 left over, and so the index {0, 1, 0, 2}.
        for (size_t d = a.shape().size(); d-- > 0;) {
            index[d] = rest % a.shape()[d];
            rest /= a.shape()[d];
        }
        return a.scalar(index);
    };
    char line[256];
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    std::snprintf(line, sizeof line, "Cache Length: %2.0f Input Token: %4.0f", flat(inputs.cacheLength, 0),
                  flat(inputs.inputIds, 0));
    Logging::debug(std::string(line));
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    for (int64_t i = 0; i < 4; ++i) {
        // The factor 1500 reaches the first column of row i when the alignment matrix has 1500
        // columns. Positions past the end print as 0.
        std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %d", flat(inputs.keyCache, i),
                      flat(inputs.valueCache, i), flat(inputs.alignmentWeights, 1500 * i),
                      flat(inputs.kvCacheUpdateMask, i), flat(inputs.decoderKeyPaddingMask, i), static_cast<int>(i));
        Logging::debug(std::string(line));
    }
}

// MARK: - Decoding loop

namespace {

// Removes the window's stop flag however the loop ends.
struct StopFlagGuard {
    std::shared_ptr<tessar::EarlyStopActor> actor;
    platform::UUID window;
    bool removed = false;
    std::optional<bool> remove() {
        // Set before the call so that the destructor does not remove the flag a second time. The
        // destructor does the work when an exception leaves the loop early.
        removed = true;
        return actor->remove(window);
    }
    ~StopFlagGuard() {
        if (!removed) actor->remove(window);
    }
};

}  // namespace

DecodingResult TextDecoder::decodeText(const MLMultiArray& encoderOutput, DecodingInputs& inputs,
                                       TokenSampling& sampler, const DecodingOptions& options,
                                       const TranscriptionCallback& callback) {
    const auto tok = tokenizer_;
    if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    // The code below reads the last prompt token and uses the prompt length minus one, so at least
    // one token is required.
    if (inputs.initialPrompt.empty()) throw WhisperError::prepareDecoderInputsFailed("Initial prompt must not be empty");
    const SpecialTokens& special = tok->specialTokens();

    const auto initialPromptIndex = static_cast<int64_t>(inputs.initialPrompt.size());
    std::vector<int64_t> currentTokens = inputs.initialPrompt;
    // Kept the same length as currentTokens throughout; prompt tokens were given, not predicted,
    // and count as 0.
    std::vector<float> logProbs(currentTokens.size(), 0.0f);
    int64_t nextToken = currentTokens.back();
    bool hasAlignment = false;
    bool isFirstTokenLogProbTooLow = false;
    TranscriptionTimings timings;

    // The step that feeds the last prompt token already yields the first sampled one, hence the
    // minus one. A prompt of 4 with sampleLength 100 allows 3 + 100 = 103 steps; with 224 the sum
    // is 227 and is cut to 223.
    int64_t loopCount = std::min<int64_t>(initialPromptIndex - 1 + std::max<int64_t>(options.sampleLength, 0), kMaxLoopTokens);
    // A cache shorter than the context bounds the loop too: position tokenIndex + 1 must exist.
    loopCount = std::max<int64_t>(0, std::min(loopCount, inputs.cachePositions() - 1));

    const LogitsFilterList filters = createLogitsFilters(options, initialPromptIndex, *tok);
    if (debugEnabled()) Logging::debug("Running main loop for a maximum of " + std::to_string(loopCount) + " iterations");

    // A local copy of the pointer goes into the posted tasks, so the flags can still be reached if
    // a task runs after this method has returned.
    const auto actor = earlyStopActor_;
    const platform::UUID windowUUID;
    // The flag has to exist before the first step, because the loop reads it and the final removal
    // reports an error if it is missing.
    actor->set(false, windowUUID);
    StopFlagGuard flagGuard{actor, windowUUID};
    const auto queue = callbackQueue_;

    auto tokenText = [&](int64_t token) { return tok->decode({token}); };

    for (int64_t tokenIndex = 0; tokenIndex < loopCount; ++tokenIndex) {
        const double stepStart = monotonicSeconds();
        const auto index = static_cast<size_t>(tokenIndex);
        // Inside the prompt the known token is fed whatever the previous step predicted; this
        // fills the caches without changing the text.
        if (tokenIndex < initialPromptIndex) {
            // The exception is the last prompt token: if it is a time token and the previous step
            // also predicted one, the prediction replaces it. The window can then start at a later
            // timestamp than the prompt asked for. The log probability of that place stays 0.
            const bool skip = tokenIndex == initialPromptIndex - 1 && currentTokens[index] >= special.timeTokenBegin &&
                              nextToken >= special.timeTokenBegin;
            if (skip) {
                currentTokens[index] = nextToken;
            } else {
                nextToken = currentTokens[index];
            }
            if (debugEnabled()) {
                Logging::debug(std::string(skip ? "Skipping" : "Forcing") + " prompt tokenIndex: " +
                               std::to_string(tokenIndex) + ", token: " + std::to_string(nextToken) +
                               ", text: " + tokenText(nextToken));
            }
        }

        inputs.inputIds.setScalar({0}, static_cast<double>(nextToken));
        // Equals the number of positions already written to the cache, and so also the position
        // this step fills.
        inputs.cacheLength.setScalar({0}, static_cast<double>(tokenIndex));
        if (tokenIndex < 4) debugCaches(inputs, tokenIndex);

        const double predictionStart = monotonicSeconds();
        if (encoderOutput.isPlaceholder()) throw WhisperError::prepareDecoderInputsFailed("Input must be MLMultiArray");
        const TextDecoderMLMultiArrayInputType input{inputs.inputIds,        inputs.cacheLength,       inputs.keyCache,
                                                     inputs.valueCache,      inputs.kvCacheUpdateMask, encoderOutput,
                                                     inputs.decoderKeyPaddingMask};
        const auto output = predictLogits(input);
        if (!output || !output->logits) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
        const double predictionTime = monotonicSeconds() - predictionStart;

        const double nonPredictionStart = monotonicSeconds();
        MLMultiArray logits = *output->logits;
        // Each filter receives the output of the one before it. currentTokens holds the full
        // prompt from the first step on, even while the prompt is still being fed.
        for (const auto& filter : filters) logits = filter->filterLogits(logits, currentTokens);
        const double filteringTime = monotonicSeconds() - nonPredictionStart;

        const double samplingStart = monotonicSeconds();
        // Sampling also runs on prompt steps, since the timestamp exception above needs the
        // prediction of the step before.
        const SamplingResult sampled = sampler.update(currentTokens, logits, logProbs);
        if (sampled.tokens.empty() || sampled.logProbs.empty()) {
            throw WhisperError::decodingFailed("Token sampler returned no tokens or log probabilities");
        }
        nextToken = sampled.tokens.back();
        const float nextTokenLogProb = sampled.logProbs.back();
        if (debugEnabled()) {
            Logging::debug("Predicted next tokenIndex: " + std::to_string(tokenIndex + 1) +
                           ", token: " + std::to_string(nextToken) + ", text: " + tokenText(nextToken));
        }
        const double samplingTime = monotonicSeconds() - samplingStart;
        timings.decodingSampling += samplingTime;

        const bool isFirstTokenStep = tokenIndex == initialPromptIndex - 1;
        // Recomputed on every step, but a true value ends the loop at once, so it still holds when
        // the fallback is decided below.
        isFirstTokenLogProbTooLow = isFirstTokenStep && options.firstTokenLogProbThreshold &&
                                    nextTokenLogProb < *options.firstTokenLogProbThreshold;
        // An end token predicted while the prompt is still being fed is ignored.
        const bool isSegmentCompleted = sampled.completed && tokenIndex >= initialPromptIndex - 1;
        // The token sampled in this step is not appended in any of the three cases; finalize adds
        // the end token afterwards. The timings are added here because the break skips the sums at
        // the bottom of the loop.
        if (isFirstTokenLogProbTooLow || isSegmentCompleted ||
            static_cast<int64_t>(currentTokens.size()) >= kMaxLoopTokens) {
            timings.decodingNonPrediction += monotonicSeconds() - nonPredictionStart;
            timings.decodingLoop += monotonicSeconds() - stepStart;
            timings.totalDecodingLoops += 1;
            timings.decodingFiltering += filteringTime;
            timings.decodingPredictions += predictionTime;
            break;
        }

        // On earlier steps the next token is already in the prompt. From the last prompt position
        // on, both lists grow by one per step.
        if (tokenIndex >= initialPromptIndex - 1) {
            currentTokens.push_back(nextToken);
            logProbs.push_back(nextTokenLogProb);
        }

        const double kvStart = monotonicSeconds();
        // Checked only when another step may follow, so a step that ends the loop does not need
        // cache outputs.
        if (!output->cache || !output->cache->keyCache || !output->cache->valueCache) {
            throw WhisperError::decodingFailed("Invalid model output");
        }
        updateKVCache(inputs.keyCache, *output->cache->keyCache, inputs.valueCache, *output->cache->valueCache,
                      tokenIndex);
        // Prepares the next position. After step 3 the padding mask is open for positions 0 to 4
        // and the update mask is 1 only at position 4. The loop bound guarantees that tokenIndex +
        // 1 exists.
        inputs.decoderKeyPaddingMask.setScalar({0, tokenIndex + 1}, 0);
        inputs.kvCacheUpdateMask.setScalar({0, tokenIndex}, 0);
        inputs.kvCacheUpdateMask.setScalar({0, tokenIndex + 1}, 1);
        if (output->cache->alignmentWeights) {
            updateAlignmentWeights(inputs.alignmentWeights, *output->cache->alignmentWeights, tokenIndex);
            hasAlignment = true;
        }
        const double kvTime = monotonicSeconds() - kvStart;

        // The progress is built only for a listener; the listener runs off the decoding path.
        if (callback) {
            TranscriptionProgress progress;
            // The running totals do not yet include this step, so its times are added to the copy
            // alone; the totals receive them at the end of the step.
            progress.timings = timings;
            progress.timings.decodingPredictions += predictionTime;
            progress.timings.decodingFiltering += filteringTime;
            progress.timings.decodingKvCaching += kvTime;
            progress.timings.totalKVUpdateRuns += 1;
            if (options.skipSpecialTokens) {
                std::vector<int64_t> textTokens;
                for (int64_t t : currentTokens)
                    if (t < special.specialTokenBegin) textTokens.push_back(t);
                progress.text = tok->decode(textTokens);
            } else {
                progress.text = tok->decode(currentTokens);
            }
            progress.tokens = currentTokens;
            // Prompt tokens weigh in with their zeros: four prompt tokens and one sampled at -1.0
            // give -0.2.
            progress.avgLogprob = std::accumulate(logProbs.begin(), logProbs.end(), 0.0f) /
                                  static_cast<float>(logProbs.size());
            progress.compressionRatio = TextUtilities::compressionRatio(currentTokens);
            progress.windowId = 0;
            const bool isPrefill = tokenIndex < initialPromptIndex - 1;
            // Everything is captured by value because the task may run after the loop has moved on
            // or ended.
            auto task = [callback, progress = std::move(progress), isPrefill, actor, windowUUID] {
                const std::optional<bool> answer = callback(progress);
                // Only an explicit false asks for a stop; an empty answer means go on. Answers to
                // prompt steps are ignored, as nothing has been generated by then.
                if (answer && !*answer && !isPrefill) {
                    Logging::debug("Early stopping");
                    actor->set(true, windowUUID);
                }
            };
            (queue ? *queue : platform::WorkQueue::shared()).post(std::move(task));
        }

        // Covers everything since the prediction returned, so it overlaps the filtering, sampling
        // and cache times; adding them all up would count that work twice.
        const double nonPredictionTime = monotonicSeconds() - nonPredictionStart;
        const double loopTime = monotonicSeconds() - stepStart;
        if (tokenIndex == 0) {
            if (debugEnabled()) Logging::debug("Found first token at: " + std::to_string(currentAbsoluteTime()));
            timings.firstTokenTime = currentAbsoluteTime();
        }

        // The listener runs on its own queue, so a stop takes effect at whichever step first sees
        // the flag, and tokens decoded up to then are kept.
        const bool shouldStop = actor->get(windowUUID);
        timings.totalKVUpdateRuns += 1;
        timings.totalDecodingLoops += 1;
        timings.decodingNonPrediction += nonPredictionTime;
        timings.decodingKvCaching += kvTime;
        timings.decodingFiltering += filteringTime;
        timings.decodingPredictions += predictionTime;
        timings.decodingLoop += loopTime;
        if (shouldStop) break;
    }

    if (!flagGuard.remove()) Logging::error("Early stop flag not found for window: " + windowUUID.uuidString());

    DecodingCache cache;
    cache.keyCache = std::make_shared<MLMultiArray>(inputs.keyCache);
    cache.valueCache = std::make_shared<MLMultiArray>(inputs.valueCache);
    // Left null if no step delivered weights, so that untouched zeros are not mistaken for an
    // alignment.
    if (hasAlignment) cache.alignmentWeights = std::make_shared<MLMultiArray>(inputs.alignmentWeights);

    const SamplingResult finalized = sampler.finalize(currentTokens, logProbs);
    const auto& all = finalized.tokens;
    // Drops the previous text in front of the start token. For previous, a, b, start, en,
    // transcribe, time, x, end, the start index is 3 and the end index 8, which keeps six tokens
    // with both ends included.
    size_t startIndex = 0;
    if (auto it = std::find(all.begin(), all.end(), special.startOfTranscriptToken); it != all.end())
        startIndex = static_cast<size_t>(it - all.begin());
    // Used when no end token follows the start, in which case everything to the last token is
    // kept.
    size_t endIndex = all.empty() ? 0 : all.size() - 1;
    if (auto it = std::find(all.begin() + static_cast<std::ptrdiff_t>(startIndex), all.end(), special.endToken);
        it != all.end())
        endIndex = static_cast<size_t>(it - all.begin());

    std::vector<int64_t> tokens;
    std::vector<float> sliceLogProbs;
    for (size_t i = startIndex; i <= endIndex && i < all.size(); ++i) {
        tokens.push_back(all[i]);
        sliceLogProbs.push_back(i < finalized.logProbs.size() ? finalized.logProbs[i] : 0.0f);
    }

    DecodingResult result;
    // The zeros of prompt and end token count here as well: four prompt tokens, one sampled at
    // -1.2 and the end token average -0.2.
    result.avgLogProb = sliceLogProbs.empty() ? 0.0f
                                              : std::accumulate(sliceLogProbs.begin(), sliceLogProbs.end(), 0.0f) /
                                                    static_cast<float>(sliceLogProbs.size());
    for (size_t i = 0; i < tokens.size(); ++i) result.tokenLogProbs.push_back({{tokens[i], sliceLogProbs[i]}});
    // The ratio is taken over text tokens alone, so timestamps and other markers do not affect it.
    std::vector<int64_t> textTokens;
    for (int64_t t : tokens)
        if (t < special.specialTokenBegin) textTokens.push_back(t);
    result.compressionRatio = TextUtilities::compressionRatio(textTokens);
    // The sampler's own temperature is what was really used and may differ from the options.
    // Rounding hides the 16-bit error: 0.2 is stored as about 0.19995 and reported as 0.2.
    if (const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler)) {
        result.temperature = rounded3(static_cast<float>(greedy->temperature));
    } else {
        result.temperature = options.temperature;
    }

    // A requested language is reported as given, with 0 as its log probability. Otherwise the
    // first language token in the slice decides, which can be the one prefillDecoderInputs put in
    // the prompt, and en is used when there is none.
    if (options.language) {
        result.language = *options.language;
        result.languageProbs = {{*options.language, 0.0f}};
    } else {
        const auto& languages = tok->allLanguageTokens();
        auto found = std::find_if(tokens.begin(), tokens.end(), [&](int64_t t) { return languages.count(t) > 0; });
        if (found != tokens.end()) {
            result.language = trimSpecialCharacters(tok->decode({*found}));
            result.languageProbs = {{result.language, sliceLogProbs[static_cast<size_t>(found - tokens.begin())]}};
        } else {
            result.language = "en";
            result.languageProbs = {{"en", 0.0f}};
        }
    }
    // Decoded from the whole slice, markers included, and before the tokens are moved into the
    // result on the way out.
    result.text = tok->decode(tokens);
    if (debugEnabled()) Logging::debug("Completed window: " + result.text);
    result.tokens = std::move(tokens);
    result.noSpeechProb = 0;
    result.cache = cache;
    TranscriptionTimings resultTimings;
    resultTimings.firstTokenTime = timings.firstTokenTime;
    resultTimings.decodingLoop = timings.decodingLoop;
    resultTimings.decodingPredictions = timings.decodingPredictions;
    resultTimings.decodingFiltering = timings.decodingFiltering;
    resultTimings.decodingSampling = timings.decodingSampling;
    resultTimings.decodingKvCaching = timings.decodingKvCaching;
    resultTimings.decodingNonPrediction = timings.decodingNonPrediction;
    resultTimings.totalDecodingLoops = timings.totalDecodingLoops;
    resultTimings.totalKVUpdateRuns = timings.totalKVUpdateRuns;
    result.timings = resultTimings;
    // Comes last because it judges the compression ratio and average computed above, together with
    // the first-token check from the loop.
    result.fallback = DecodingFallback::decide(options, isFirstTokenLogProbTooLow, 0.0f, result.compressionRatio,
                                               result.avgLogProb);
    return result;
}

}  // namespace narvox
