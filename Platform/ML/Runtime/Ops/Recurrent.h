#pragma once

#include <cstdint>
#include <vector>

// Recurrent ops: the LSTM of the speaker segmenter, its recurrent product register-tiled on
// AVX-512.
namespace platform::runtime::ops {

// The recurrent weight whh [4H, H] in the layout lstmDirection reads: with AVX-512 and H a
// multiple of 8, panels of 32 gate columns [4H / 32][H][32]; otherwise whh as it is.
std::vector<float> packRecurrent(const float* whh, int64_t H);

// One direction of an LSTM layer over B sequences of T steps (gates i, f, g, o).
// gates [B, T, 4H] holds x W_ih^T + b_ih + b_hh on entry and is overwritten; `packed` is
// packRecurrent(whh). h of step t goes to out[(b * T + t) * outStride + j]. Each step is one
// product of the B sequences' states with the recurrent weight.
void lstmDirection(float* gates, int64_t B, int64_t T, int64_t H, const float* packed, bool reverse, float* out,
                   int64_t outStride);

// The LSTM cell update of one row: gates [4H] (i, f, g, o pre-activations) and the cell c [H]
// -> c, h [H]. Vectorised sigmoid and tanh with AVX-512.
void lstmCell(const float* gates, int64_t H, float* c, float* h);

}  // namespace platform::runtime::ops
