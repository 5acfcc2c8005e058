/*
 * Declares the encoder as an architecture that callers drive through named arrays, or directly
 * through encode with a frame-major tensor. Both routes are const and read the weights bound at
 * construction.
 */
#pragma once

#include "Platform/ML/Runtime/Layers/Conv1d.h"
#include "Platform/ML/Runtime/Layers/Transformer.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Models/WhisperDims.h"

namespace platform::runtime {

// "whisper-audio-encoder": melspectrogram_features [1, n_mels, 1, frames] ->
// encoder_output_embeds [1, d, 1, n_audio_ctx].
class WhisperAudioEncoder : public Architecture {
public:
    static constexpr const char* kName = "whisper-audio-encoder";
    WhisperAudioEncoder(const WhisperDims& dims, WeightSet weights);

    std::string name() const override { return kName; }
    std::vector<FeatureSpec> inputs() const override;
    std::vector<FeatureSpec> outputs() const override;
    void predict(const std::map<std::string, ArrayRef>& inputs, const OutputAllocator& allocate) const override;
    size_t weightBytes() const override { return weights_.byteSize(); }
    const WeightSet& weightSet() const { return weights_; }

    // mel [frames, n_mels] -> [n_audio_ctx, d].
    Tensor encode(const Tensor& mel) const;

private:
    // Fixed at construction; the declared shapes and the loops in predict both derive from it, so
    // they agree.
    WhisperDims dims_;
    WeightSet weights_;
    Conv1d conv1_, conv2_;
    // Points into weights_, which must stay in place while this is used; null until the
    // constructor has validated the dimensions.
    const Weight* positions_ = nullptr;
    std::vector<EncoderBlock> blocks_;
    LayerNorm finalNorm_;
};

}  // namespace platform::runtime
