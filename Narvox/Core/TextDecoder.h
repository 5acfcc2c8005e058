#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Narvox/Core/DecodingInputs.h"
#include "Narvox/Core/DecodingOptions.h"
#include "Narvox/Core/DecodingResult.h"
#include "Narvox/Core/TranscriptionProgress.h"
#include "Narvox/Core/WhisperMLModel.h"
#include "Narvox/Core/WhisperTokenizer.h"
#include "Platform/ML/Float16.h"
#include "Platform/ML/MLMultiArray.h"
#include "TessarCore/EarlyStopActor.h"
#include "TessarCore/Protected.h"

namespace platform {
class WorkQueue;
}  // namespace platform

namespace narvox {

class LogitsFiltering;
class LanguageLogitsFilter;
class TokenSampling;

using LogitsFilterList = std::vector<std::shared_ptr<LogitsFiltering>>;

// Everything that drives the text decoder model. Input preparation, prefill and the cache
// writes have shared implementations here; a configuration may supply its own decoder.
class TextDecoding {
public:
    virtual ~TextDecoding() = default;

    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const = 0;
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) = 0;
    virtual bool isModelMultilingual() const = 0;
    virtual void setIsModelMultilingual(bool multilingual) = 0;
    virtual bool supportsWordTimestamps() const = 0;
    virtual std::optional<int64_t> logitsSize() const = 0;
    virtual std::optional<LogitsFilterList> logitsFilters() const = 0;
    virtual void setLogitsFilters(std::optional<LogitsFilterList> filters) = 0;
    virtual std::optional<int64_t> kvCacheEmbedDim() const = 0;
    virtual std::optional<int64_t> kvCacheMaxSequenceLength() const = 0;
    virtual std::optional<int64_t> windowSize() const = 0;
    virtual std::optional<int64_t> embedSize() const = 0;

    // One decoder step. Nothing when no model is loaded.
    virtual std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType& input) = 0;

    // A new decoding state sized from the model, with `prompt` as its forced prompt.
    virtual std::shared_ptr<DecodingInputs> prepareDecoderInputs(const std::vector<int64_t>& prompt);
    // Builds the forced prompt from the options and reopens position 0; returns the same object.
    virtual std::shared_ptr<DecodingInputs> prefillDecoderInputs(std::shared_ptr<DecodingInputs> inputs,
                                                                 const std::optional<DecodingOptions>& options);
    // Decodes one window's tokens.
    virtual DecodingResult decodeText(const platform::MLMultiArray& encoderOutput, DecodingInputs& inputs,
                                      TokenSampling& sampler, const DecodingOptions& options,
                                      const TranscriptionCallback& callback) = 0;
    // One step after the start-of-transcript token restricted to language tokens.
    virtual DecodingResult detectLanguage(const platform::MLMultiArray& encoderOutput, DecodingInputs& inputs,
                                          TokenSampling& sampler, const DecodingOptions& options,
                                          platform::Float16 temperature) = 0;

    // Copies one step's key and value vectors into the caches at position `insertAtIndex`.
    static void updateKVCache(platform::MLMultiArray& keyTensor, const platform::MLMultiArray& keySlice,
                              platform::MLMultiArray& valueTensor, const platform::MLMultiArray& valueSlice,
                              int64_t insertAtIndex);
    // Copies one step's alignment row into row insertAtIndex + 1 of the matrix.
    static void updateAlignmentWeights(platform::MLMultiArray& alignmentTensor,
                                       const platform::MLMultiArray& alignmentSlice, int64_t insertAtIndex);
};

// The Whisper text decoder model.
class TextDecoder : public TextDecoding, public WhisperMLModel {
public:
    TextDecoder();

    std::shared_ptr<const WhisperTokenizer> tokenizer() const override { return tokenizer_; }
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override { tokenizer_ = std::move(tokenizer); }
    bool isModelMultilingual() const override { return isModelMultilingual_; }
    void setIsModelMultilingual(bool multilingual) override { isModelMultilingual_ = multilingual; }
    std::optional<LogitsFilterList> logitsFilters() const override { return logitsFilters_; }
    void setLogitsFilters(std::optional<LogitsFilterList> filters) override { logitsFilters_ = std::move(filters); }

    bool supportsWordTimestamps() const override;
    std::optional<int64_t> logitsSize() const override;
    std::optional<int64_t> kvCacheEmbedDim() const override;
    std::optional<int64_t> kvCacheMaxSequenceLength() const override;
    std::optional<int64_t> windowSize() const override;
    std::optional<int64_t> embedSize() const override;

    // Also drops the cached language filter.
    void unloadModel() override;

    std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType& input) override;
    struct Prediction {
        std::optional<platform::MLMultiArray> logits;
        std::optional<DecodingCache> cache;
    };
    std::optional<Prediction> predictLogits(const platform::MLMultiArray& inputIds, const platform::MLMultiArray& cacheLength,
                                            const platform::MLMultiArray& keyCache, const platform::MLMultiArray& valueCache,
                                            const platform::MLMultiArray& kvCacheUpdateMask,
                                            const platform::MLMultiArray& encoderOutputEmbeds,
                                            const platform::MLMultiArray& decoderKeyPaddingMask);

    DecodingResult detectLanguage(const platform::MLMultiArray& encoderOutput, DecodingInputs& inputs,
                                  TokenSampling& sampler, const DecodingOptions& options,
                                  platform::Float16 temperature) override;
    DecodingResult decodeText(const platform::MLMultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                              const DecodingOptions& options, const TranscriptionCallback& callback) override;
    virtual LogitsFilterList createLogitsFilters(const DecodingOptions& options, int64_t initialPromptIndex,
                                                 const WhisperTokenizer& tokenizer) const;
    void debugCaches(const DecodingInputs& inputs, int64_t tokenIndex) const;

    // Where progress callbacks run (the shared low-priority queue unless replaced).
    void setCallbackQueue(std::shared_ptr<platform::WorkQueue> queue) { callbackQueue_ = std::move(queue); }

private:
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    bool isModelMultilingual_ = false;
    std::optional<LogitsFilterList> logitsFilters_;
    std::shared_ptr<tessar::EarlyStopActor> earlyStopActor_;
    tessar::Protected<std::shared_ptr<LanguageLogitsFilter>> languageLogitsFilter_;
    std::shared_ptr<platform::WorkQueue> callbackQueue_;
};

}  // namespace narvox
