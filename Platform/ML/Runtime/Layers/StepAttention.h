#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/ML/Runtime/Ops/ArrayRef.h"

// The attentions of one decoder step of B windows side by side, a task per window and head.
namespace platform::runtime {

// What a window's self-attention reads: its key and value caches [1, layers * d, 1, S]
// (float16 with contiguous columns is read in place), the cache columns this step's key and
// value take, and the additive padding mask [S].
struct StepCache {
    const ArrayRef* keys;
    const ArrayRef* values;
    const std::vector<int64_t>* marked;
    const float* pad;
};

// Self-attention of decoder layer `layer` over the S cache columns: q, kNew, vNew [B, d] are
// this step's projections, its own key and value standing in the marked columns; out [B, d].
void stepSelfAttention(const float* q, const float* kNew, const float* vNew, const StepCache* caches, int64_t B, int64_t d,
                       int64_t heads, int64_t layer, int64_t S, float* out);

// The cross-attention reads each window's encoder keys and values in layouts of its own, made
// once per window from the projections k, v [W, d]: each head's keys in panels of
// kCrossPanel positions [dh][kCrossPanel] (the last panel padded with zeros), each head's
// values [W][dh]. A head's keys and values are then one contiguous stretch each, read in
// order: a step reads every window's whole cache from memory, and strided reads took that
// at a third of the speed.
inline constexpr int64_t kCrossPanel = 8;
size_t crossKeysSize(int64_t W, int64_t d);
void packCrossKeys(const float* k, int64_t W, int64_t d, int64_t heads, uint16_t* out);  // crossKeysSize(W, d) values
void packCrossValues(const float* v, int64_t W, int64_t d, int64_t heads, uint16_t* out);  // W * d values

// Cross-attention over each window's packed keys and values; out [B, d]. weights, when set,
// is given each window's and head's attention weights [W] (on the pool's threads, each pair
// once).
using HeadWeights = std::function<void(int64_t window, int64_t head, const std::vector<float>& weights)>;
void stepCrossAttention(const float* q, const uint16_t* const* keys, const uint16_t* const* values, int64_t B, int64_t d,
                        int64_t heads, int64_t W, float* out, const HeadWeights& weights = {});

}  // namespace platform::runtime
