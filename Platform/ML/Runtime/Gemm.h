#pragma once

#include <cstdint>

#include "Platform/ML/Runtime/Tensor.h"

namespace platform::runtime::gemm {

// True when this build has the packed AVX-512 product (it then beats OpenBLAS's AVX2 kernels).
bool available();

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

}  // namespace platform::runtime::gemm
