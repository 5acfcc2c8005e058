#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>

#include "Platform/ML/Runtime/Layers/Transformer.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Models/WhisperDims.h"
#include "Platform/ML/Runtime/Ops/KeptMemory.h"

namespace platform::runtime {

// "whisper-text-decoder": one token step with the key/value cache kept by the caller.
// The cross-attention keys and values of an encoder output are computed on its first step
// and reused while later steps pass the same encoder output. Steps that several threads ask
// for at the same time (windows decoded side by side) run as one batch, so each weight is
// read once per step for all of them; a step's results do not depend on its batch.
class WhisperTextDecoder : public Architecture {
public:
    static constexpr const char* kName = "whisper-text-decoder";
    WhisperTextDecoder(const WhisperDims& dims, WeightSet weights);

    std::string name() const override { return kName; }
    std::vector<FeatureSpec> inputs() const override;
    std::vector<FeatureSpec> outputs() const override;
    void predict(const std::map<std::string, ArrayRef>& inputs, const OutputAllocator& allocate) const override;
    size_t weightBytes() const override { return weights_.byteSize(); }
    const WeightSet& weightSet() const { return weights_; }
    size_t cacheBytes() const override;

    // Encoder outputs whose cross-attention keys and values are kept at once: at least one
    // for every window that may be decoding at the same time.
    static size_t crossCacheEntries();
    // Most steps run as one batch.
    static constexpr size_t kMaxBatch = 16;
    // Steps so far that ran in a batch with others.
    size_t batchedSteps() const { return batchedSteps_.load(); }

private:
    struct Layer {
        LayerNorm selfNorm, crossNorm, mlpNorm;
        AttentionWeights self, cross;
        FeedForward mlp;
    };
    // Cross-attention keys and values of one encoder output, float16 per layer, packed for
    // stepCrossAttention.
    struct CrossKV {
        DType dtype;
        std::vector<unsigned char> source;  // the encoder output it was made from, dense
        // The storage of the array it came from, when the caller's array names it: once that
        // is gone, no later step can pass the window again, and the entry is dropped.
        std::weak_ptr<const void> owner;
        bool owned = false;
        std::vector<std::vector<uint16_t>> keys, values;
        size_t bytes() const;
    };
    std::shared_ptr<const CrossKV> crossKV(const ArrayRef& encoderOutput) const;
    // Drops the entries of windows whose arrays are gone, and the oldest past the limit; under
    // cacheMutex_.
    void trimCrossCache() const;

    // One caller's step: its inputs read and checked, its outputs allocated.
    struct Step {
        int64_t token = 0, position = 0;
        std::vector<int64_t> marked;  // the cache columns this token's key and value take
        std::vector<float> pad;
        std::shared_ptr<const CrossKV> cross;
        ArrayRef keyCache, valueCache, logits, keyOut, valueOut, alignment;
        bool done = false;
        std::exception_ptr error;
    };
    // Queues a step and returns when it has run, in a batch led by one of the waiting callers.
    void submit(Step& step) const;
    void run(const std::vector<Step*>& batch) const;

    WhisperDims dims_;
    WeightSet weights_;
    const Weight* tokens_ = nullptr;     // [V, d], also the output projection
    const Weight* positions_ = nullptr;  // [n_text_ctx, d]
    std::vector<Layer> layers_;
    LayerNorm finalNorm_;

    mutable std::mutex cacheMutex_;
    mutable std::list<std::shared_ptr<const CrossKV>> crossCache_;  // most recent first

    mutable std::mutex batchMutex_;
    mutable std::condition_variable batchWake_;
    mutable std::deque<Step*> pending_;
    mutable bool running_ = false;
    mutable size_t expected_ = 1;  // steps the next batch waits for a moment: the last batch's and those that waited
    mutable std::atomic<size_t> batchedSteps_{0};

    // The cross keys and values of the windows decoded so far, dropped once their transcription
    // is over. Last, so that it goes first.
    void releaseCrossCache() const;
    KeptMemory kept_{KeptKind::speech, [this] { releaseCrossCache(); }, [this] { return cacheBytes(); }};
};

}  // namespace platform::runtime
