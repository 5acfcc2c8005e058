#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/ML/Runtime/Ops/Tensor.h"

// Products of the runtime: linear layers over float16 or float32 weights, matrix-vector
// products, attention. Each has a portable loop and, on machines with AVX2/F16C, a vectorised
// kernel; weights packed into panels go through the register-tiled products (Gemm.h), others
// through OpenBLAS sgemm on panels that each thread converts from float16 itself, so weights
// never exist in float32 as a whole.
namespace platform::runtime::ops {

// y[M, N] = x[M, K] * w^T + bias, where w is [N, K] (a linear layer's weight, or any weight
// whose first dimension is N and whose other dimensions multiply to K). bias may be null.
// Rows of x and y are contiguous with strides K and N.
// A weight packed into panels (Weight::packPanels) goes through the register-tiled product.
void linear(const float* x, int64_t M, int64_t K, const Weight& w, const float* bias, float* y);

// y += x w^T + bias (a residual connection, fused into the product for packed weights).
void linearAdd(const float* x, int64_t M, int64_t K, const Weight& w, const float* bias, float* y);

// linear followed by the exact GELU (fused into the product's stores for packed weights).
void linearGelu(const float* x, int64_t M, int64_t K, const Weight& w, const float* bias, float* y);

// Several float16 matrix-vector products in one parallel loop (a decoder step's projections
// of one input): y_i = w_i x_i + b_i.
struct VectorProduct {
    const float* x;
    const Weight* w;
    const float* bias;
    float* y;
};
void linearVectors(const std::vector<VectorProduct>& products);

// Single-threaded float32 GEMM, row-major: C = alpha * A * op(B) + beta * C.
void sgemm(bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
           const float* B, int64_t ldb, float beta, float* C, int64_t ldc);

// Large multithreaded product C[M,N] = A[M,K] * B[K,N] (the routine the benchmark measures).
void matmul(int64_t M, int64_t N, int64_t K, const float* A, const float* B, float* C);

// Dot product of a float16 row with a float32 vector.
float dotHalf(const uint16_t* w, const float* x, size_t n);
// y += a * w for a float16 row.
void axpyHalf(float a, const uint16_t* w, float* y, size_t n);
// The same two over float32 rows, summed and rounded exactly as the float16 forms on every path:
// a row read from a float32 array gives the bits of the same values read from a float16 one.
float dotFloat(const float* w, const float* x, size_t n);
void axpyFloat(float a, const float* w, float* y, size_t n);

// Full multi-head attention without masks: q [Tq, d], k/v [Tk, d] with heads side by side in
// the d columns; out [Tq, d]. Scores are scaled by 1/sqrt(d/heads).
// With bf16 (where the processor has bfloat16 products) the products multiply in bfloat16.
void attention(const float* q, const float* k, const float* v, int64_t Tq, int64_t Tk, int64_t d, int64_t heads, float* out,
               bool bf16 = false);

}  // namespace platform::runtime::ops
