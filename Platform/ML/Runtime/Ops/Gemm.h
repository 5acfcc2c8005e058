#pragma once

#include <cstdint>

#include "Platform/ML/Runtime/Ops/Tensor.h"

namespace platform::runtime::gemm {

// The products run on the active kernel path (Kernels.h); each path's kernels live in a file of
// their own (GemmPlain.cpp, GemmAvx2.cpp, GemmAvx512.cpp, GemmAvx512Bf16.cpp, GemmAmx.cpp).

// True when the active path has the packed AVX-512 product and attention.
bool available();
// True when the active path has an attention of its own (the AVX-512 paths and AVX2).
bool attentionAvailable();

// The precision of the large products (the encoder's), given by the active path: bfloat16
// inputs and weights with float32 sums on the bfloat16 paths (AVX-512 BF16 pairs, AMX tiles),
// else float32. Weights are packed for it when a network loads, so set it before loading;
// weights packed for one precision still multiply correctly after a change. Setting float32
// takes the AVX-512 float32 path, bfloat16 the fastest bfloat16 path. The environment
// variable SONAVEL_PRECISION=fp32 keeps the choice at first use among float32 paths.
enum class Precision { Float32, BFloat16 };
bool bf16Available();
Precision precision();
void setPrecision(Precision precision);  // bfloat16 where it is not available: invalid_argument

// One tile of y = x w^T (+ bias), single-threaded: rows [m0, m1) of x [., K] against output
// columns [n0, n1) of w [N, K] (float16 or float32), into y with row stride ldy. Weight
// panels are converted to float32 while they are packed, so float16 weights never exist in
// float32 beyond one panel.
void tile(const float* x, int64_t K, const Weight& w, const float* bias, float* y, int64_t ldy, int64_t m0, int64_t m1,
          int64_t n0, int64_t n1);

// A general single-threaded product C[M, N] (+)= A[M, K] * B, where B's element (k, n) is
// b[n * strideN + k * strideK] (float32). With accumulate false, C is overwritten.
void product(const float* a, int64_t lda, const float* b, int64_t strideN, int64_t strideK, float* c, int64_t ldc, int64_t M,
             int64_t N, int64_t K, float alpha, bool accumulate);

// y[M, N] = x[M, K] w^T (+ bias) for a weight packed into panels (Weight::packPanels), on
// the pool's threads. Many rows go through the register-tiled product; a few rows (a
// decoder step) through a matrix-vector loop that reads each panel once for all of them.
// With gelu, the exact GELU is applied to the result as it is stored; with residual, the
// result is added to what y holds (y += x w^T + bias).
void packedLinear(const float* x, int64_t M, const Weight& w, const float* bias, float* y, bool gelu = false, bool residual = false);

// y [M, d] += GELU(x w1^T + b1) w2^T + b2, a feed-forward of packed weights (w2's depth w1's
// outputs), in one call where the active path keeps the hidden rows in the second product's
// input form (bfloat16 weights on the AVX-512 BF16 path), with the results of the two calls.
// False, with nothing done, where it does not: the caller multiplies in two steps.
bool packedFeedForward(const float* x, int64_t M, const Weight& w1, const float* b1, const Weight& w2, const float* b2, float* y);

// Several products of one input x [M, K] against packed weights of depth K in one parallel
// loop (an attention's query, key and value projections): y_i = x w_i^T + b_i.
struct PackedProduct {
    const Weight* w;
    const float* bias;
    float* y;
};
void packedLinears(const float* x, int64_t M, const PackedProduct* products, size_t count);

// Several packed matrix-vector products of one row each in one parallel loop.
struct PackedVector {
    const float* x;
    const Weight* w;
    const float* bias;
    float* y;
};
void packedVectors(const PackedVector* products, size_t count);

// Products of a few rows (one decoder step of several windows) against float16 panels: each
// panel is read once for all M rows, and each row's result is the same as alone. y_i [M, N]
// = x_i [M, K] w_i^T + b_i, through GELU when gelu, added to y_i when residual.
struct StepProduct {
    const float* x;
    const Weight* w;
    const float* bias;
    float* y;
    bool gelu = false, residual = false;
};
void packedSteps(int64_t M, const StepProduct* products, size_t count);

// Outputs [r0, r1) of y = x w^T + bias for one input row and a packed weight, on the calling
// thread (a slice of a projection, such as one attention head's); y is indexed by output.
void packedRows(const float* x, const Weight& w, const float* bias, int64_t r0, int64_t r1, float* y);

// Multi-head attention without masks (as ops::attention) through the register-tiled
// product: scores are computed transposed, 32 queries at a time, so the softmax runs down
// columns in full vector lanes and the probabilities feed the value product unpacked.
// With bf16, both products multiply bfloat16 pairs (scores, softmax and sums stay float32).
// The AVX2 path has its own in 8-lane tiles (float32 only); the plain path has none
// (attentionAvailable()). bf16 takes a bfloat16 path whatever is active.
void attention(const float* q, const float* k, const float* v, int64_t Tq, int64_t Tk, int64_t d, int64_t heads, float* out,
               bool bf16 = false);

}  // namespace platform::runtime::gemm
