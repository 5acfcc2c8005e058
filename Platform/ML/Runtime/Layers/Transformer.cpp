/*
 * Runs pre-norm encoder blocks in place on x: normalize, attend, add, then normalize, feed
 * forward, add. Both halves share one workspace, and its h buffer is reused from stage to stage,
 * so the order of the calls matters. Where the weights are packed, joint kernels replace the
 * separate products.
 */
#include "Platform/ML/Runtime/Layers/Transformer.h"

#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Products.h"

namespace platform::runtime {

FeedForward::FeedForward(const WeightSet& w, const std::string& prefix, int64_t d, int64_t hidden)
    : fc1(w, prefix + "fc1", d, hidden), fc2(w, prefix + "fc2", hidden, d) {}

// Buffers grow but never shrink, so they may be longer than rows * d and their size says nothing
// about the current input.
void EncoderWorkspace::reserve(int64_t rows, int64_t d) {
    for (auto* b : {&h, &q, &k, &v})
        if (b->size() < static_cast<size_t>(rows * d)) b->resize(static_cast<size_t>(rows * d));
}

void FeedForward::addTo(Tensor& x, const LayerNorm& norm) const {
    EncoderWorkspace ws;
    addTo(x, norm, ws);
}

void FeedForward::addTo(Tensor& x, const LayerNorm& norm, EncoderWorkspace& ws) const {
    const int64_t rows = x.dim(0);
    ws.reserve(rows, x.dim(1));
    norm.forward(x.data(), rows, ws.h.data());
    const Weight &w1 = fc1.weight(), &w2 = fc2.weight();
    // The one-call form is tried when both weights are packed with matching depths; if it returns
    // false, the two separate products below do the work.
    if (w1.packed() && w2.packed() && w1.depth() == fc1.in() && w2.depth() == fc2.in() &&
        gemm::packedFeedForward(ws.h.data(), rows, w1, fc1.bias(), w2, fc2.bias(), x.data()))
        return;
    if (ws.hidden.size() < static_cast<size_t>(rows * fc1.out())) ws.hidden.resize(static_cast<size_t>(rows * fc1.out()));
    ops::linearGelu(ws.h.data(), rows, fc1.in(), fc1.weight(), fc1.bias(), ws.hidden.data());
    ops::linearAdd(ws.hidden.data(), rows, fc2.in(), fc2.weight(), fc2.bias(), x.data());
}

// FeedForward adds its layer names without a dot, so the prefix passed to it ends in one.
EncoderBlock::EncoderBlock(const WeightSet& w, const std::string& prefix, int64_t d, int64_t heads_, int64_t hidden)
    : attnNorm(w, prefix + ".self_attn_layer_norm", d), mlpNorm(w, prefix + ".final_layer_norm", d),
      attn(w, prefix + ".self_attn", d), mlp(w, prefix + ".", d, hidden), heads(heads_) {}

void EncoderBlock::forward(Tensor& x) const {
    EncoderWorkspace ws;
    forward(x, ws);
}

void EncoderBlock::forward(Tensor& x, EncoderWorkspace& ws) const {
    const int64_t T = x.dim(0), d = x.dim(1);
    ws.reserve(T, d);
    // Taken after reserve, since growing a buffer could move it.
    float *h = ws.h.data(), *q = ws.q.data(), *k = ws.k.data(), *v = ws.v.data();
    attnNorm.forward(x.data(), T, h);
    if (attn.q.weight().packed() && attn.k.weight().packed() && attn.v.weight().packed()) {
        const gemm::PackedProduct qkv[] = {
            {&attn.q.weight(), attn.q.bias(), q}, {&attn.k.weight(), attn.k.bias(), k}, {&attn.v.weight(), attn.v.bias(), v}};
        gemm::packedLinears(h, T, qkv, 3);
    } else {
        attn.q.forward(h, T, q);
        attn.k.forward(h, T, k);
        attn.v.forward(h, T, v);
    }
    // The attention multiplies in the precision the block's weights were packed for.
    ops::attention(q, k, v, T, T, d, heads, h, attn.q.weight().bf16());
    // The attention has overwritten h, the normalized input, which the projections no longer need.
    // Adding into x makes the residual connection.
    ops::linearAdd(h, T, d, attn.out.weight(), attn.out.bias(), x.data());
    // Must follow the addition above, as it normalizes the updated x into the same h.
    mlp.addTo(x, mlpNorm, ws);
}

}  // namespace platform::runtime
