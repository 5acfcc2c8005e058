#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Layers/Attention.h"
#include "Platform/ML/Runtime/Layers/LayerNorm.h"
#include "Platform/ML/Runtime/Layers/Linear.h"

namespace platform::runtime {

// Working memory of the encoder's blocks, made once per window and reused by every block.
struct EncoderWorkspace {
    std::vector<float> h, q, k, v, hidden;  // hidden only where the feed-forward has no one-call form
    void reserve(int64_t rows, int64_t d);
};

// Two-layer GELU feed-forward.
struct FeedForward {
    FeedForward() = default;
    FeedForward(const WeightSet& w, const std::string& prefix, int64_t d, int64_t hidden);
    // x [rows, d] -> adds the block's output into x.
    void addTo(Tensor& x, const LayerNorm& norm) const;
    void addTo(Tensor& x, const LayerNorm& norm, EncoderWorkspace& ws) const;
    Linear fc1, fc2;
};

// Pre-norm transformer block without masks (the audio encoder's).
struct EncoderBlock {
    EncoderBlock() = default;
    EncoderBlock(const WeightSet& w, const std::string& prefix, int64_t d, int64_t heads, int64_t hidden);
    void forward(Tensor& x) const;
    void forward(Tensor& x, EncoderWorkspace& ws) const;
    LayerNorm attnNorm, mlpNorm;
    AttentionWeights attn;
    FeedForward mlp;
    int64_t heads = 1;
};

}  // namespace platform::runtime
