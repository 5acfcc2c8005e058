/*
 * Loads an attention's four square, d by d projections from the weights under one common prefix.
 */
#include "Platform/ML/Runtime/Layers/Attention.h"

namespace platform::runtime {

AttentionWeights::AttentionWeights(const WeightSet& w, const std::string& prefix, int64_t d)
    : q(w, prefix + ".q_proj", d, d), k(w, prefix + ".k_proj", d, d, false), v(w, prefix + ".v_proj", d, d),
      out(w, prefix + ".out_proj", d, d) {}

}  // namespace platform::runtime
