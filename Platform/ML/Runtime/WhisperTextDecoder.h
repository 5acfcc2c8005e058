#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "Platform/ML/Runtime/Architecture.h"
#include "Platform/ML/Runtime/Layers.h"
#include "Platform/ML/Runtime/WhisperDims.h"

namespace platform::runtime {

// "whisper-text-decoder": one token step with the key/value cache kept by the caller.
// The cross-attention keys and values of an encoder output are computed on its first step
// and reused while later steps pass the same encoder output.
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

    // Encoder outputs whose cross-attention keys and values are kept at once.
    static constexpr size_t kCrossCacheEntries = 4;

private:
    struct Layer {
        LayerNorm selfNorm, crossNorm, mlpNorm;
        AttentionWeights self, cross;
        FeedForward mlp;
    };
    // Cross-attention keys and values of one encoder output, float16 [W, d] per layer.
    struct CrossKV {
        DType dtype;
        std::vector<unsigned char> source;  // the encoder output it was made from, dense
        std::vector<std::vector<uint16_t>> keys, values;
        size_t bytes() const;
    };
    std::shared_ptr<const CrossKV> crossKV(const ArrayRef& encoderOutput) const;

    WhisperDims dims_;
    WeightSet weights_;
    const Weight* tokens_ = nullptr;     // [V, d], also the output projection
    const Weight* positions_ = nullptr;  // [n_text_ctx, d]
    std::vector<Layer> layers_;
    LayerNorm finalNorm_;

    mutable std::mutex cacheMutex_;
    mutable std::list<std::shared_ptr<const CrossKV>> crossCache_;  // most recent first
};

}  // namespace platform::runtime
