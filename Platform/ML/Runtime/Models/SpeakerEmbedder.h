#pragma once

#include "Platform/ML/Runtime/Layers/ResidualBlock.h"
#include "Platform/ML/Runtime/Layers/WeightSet.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Models/SpeakerDims.h"
#include "Platform/ML/Runtime/Ops/BufferPool.h"
#include "Platform/ML/Runtime/Ops/KeptMemory.h"

namespace platform::runtime {

// "speaker-embedder": preprocessor_output_1 [1, frames, mel_bins] float32 and speaker_masks
// [1, mask_rows, mask_frames] float16 -> speaker_embeddings [1, mask_rows, embedding] float32.
// A residual network of basic blocks (3x3 convolutions with batch norm folded in, four stages
// of channels x 1, 2, 4, 8, stride 2 from the second) runs once over the chunk's features; each
// mask row, resampled (nearest) to the trunk's output frames, weights a mean and standard
// deviation pooling whose result a linear layer turns into the row's embedding. A row whose
// mask is all zero gets zeros.
class SpeakerEmbedder : public Architecture {
public:
    static constexpr const char* kName = "speaker-embedder";
    SpeakerEmbedder(const SpeakerEmbedderDims& dims, WeightSet weights);

    std::string name() const override { return kName; }
    std::vector<FeatureSpec> inputs() const override;
    std::vector<FeatureSpec> outputs() const override;
    void predict(const std::map<std::string, ArrayRef>& inputs,
                 const OutputAllocator& allocate) const override;
    size_t weightBytes() const override { return weights_.byteSize(); }
    size_t cacheBytes() const override { return buffers_.keptBytes(); }
    const WeightSet& weightSet() const { return weights_; }

    // features [T, mel_bins] -> trunk output [C, F', T'] as a tensor of that shape.
    Tensor trunk(const Tensor& features) const;
    // Multiply-accumulates of one trunk pass over T frames.
    double trunkMacs(int64_t frames) const;

private:
    // The trunk's output, C x H x W, in the lease's buffers.
    const float* trunk(const Tensor& features, BufferPool::Lease& lease, int64_t& C, int64_t& H, int64_t& W) const;
    SpeakerEmbedderDims dims_;
    WeightSet weights_;
    ConvBn stem_;
    std::vector<BasicBlock> blocks_;
    int64_t statsDim_ = 0;
    std::vector<float> headW_, headB_;
    mutable BufferPool buffers_;  // activations of a trunk pass
    // Last, so that it goes first: no release reaches buffers already gone.
    KeptMemory kept_{KeptKind::speakers, [this] { buffers_.clear(); }, [this] { return buffers_.keptBytes(); }};
};

}  // namespace platform::runtime
