#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Layers/WeightSet.h"

namespace platform::runtime {

// One bidirectional LSTM layer (gates i, f, g, o) over B sequences of T steps. Weights
// <prefix>.{weight_ih, weight_hh, bias_ih, bias_hh}_l<layer>[_reverse].
class BidirectionalLstm {
public:
    BidirectionalLstm() = default;
    BidirectionalLstm(const WeightSet& w, const std::string& prefix, int64_t layer, int64_t in, int64_t hidden);
    // x [B, T, in] -> y [B, T, 2 * hidden], the forward direction's state then the reverse's.
    // gates are two buffers of B * T * 4 * hidden.
    void forward(const float* x, int64_t B, int64_t T, float* const gates[2], float* y) const;
    int64_t in() const { return in_; }
    int64_t hidden() const { return hidden_; }

private:
    struct Direction {
        Weight wih;               // [4H, in]
        std::vector<float> bias;  // b_ih + b_hh
        std::vector<float> whh;   // [4H, H], packed for ops::lstmDirection
    };
    Direction directions_[2];
    int64_t in_ = 0, hidden_ = 0;
};

}  // namespace platform::runtime
