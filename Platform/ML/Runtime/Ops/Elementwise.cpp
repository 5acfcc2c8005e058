#include "Platform/ML/Runtime/Ops/Elementwise.h"

#include <algorithm>
#include <cmath>

#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "Platform/ML/Runtime/Ops/VectorMath.h"

#include <immintrin.h>

namespace platform::runtime::ops {
namespace {
// The AVX2 forms, for processors with AVX2 and FMA (a target region: the rest stays baseline).
#pragma GCC push_options
#pragma GCC target("avx2,fma")
size_t expAvx2(float* x, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, exp8(_mm256_loadu_ps(x + i)));
    return i;
}

// The softmax's passes in 8 lanes (the sum still in double): in the loop form they were a tenth
// of an encoder window on this path.
void softmaxAvx2(float* x, size_t n) {
    size_t i = 0;
    __m256 mv = _mm256_set1_ps(x[0]);
    for (; i + 8 <= n; i += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(x + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, mv);
    float mx = lanes[0];
    for (int j = 1; j < 8; ++j) mx = std::max(mx, lanes[j]);
    for (; i < n; ++i) mx = std::max(mx, x[i]);
    const __m256 m = _mm256_set1_ps(mx);
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
        _mm256_storeu_ps(x + i, e);
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
    }
    alignas(32) double sums[4];
    _mm256_store_pd(sums, _mm256_add_pd(s0, s1));
    double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        sum += x[i];
    }
    const float inv = static_cast<float>(1.0 / sum);
    const __m256 iv = _mm256_set1_ps(inv);
    for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), iv));
    for (; i < n; ++i) x[i] *= inv;
}
#pragma GCC pop_options

// In SSE2 lanes without AVX2 (exp4): a libm call per value, in the attention's softmax, was
// about a tenth of an encoder window's CPU on that path.
size_t expSse2(float* x, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(x + i, exp4(_mm_loadu_ps(x + i)));
    return i;
}
}  // namespace

void expInPlace(float* x, size_t n) {
    size_t i = kernels::avx2Active() ? expAvx2(x, n) : expSse2(x, n);
    for (; i < n; ++i) x[i] = std::exp(x[i]);
}

void softmax(float* x, size_t n) {
    if (n == 0) return;
    if (kernels::avx2Active()) return softmaxAvx2(x, n);
    float mx = x[0];
    for (size_t i = 1; i < n; ++i) mx = std::max(mx, x[i]);
    for (size_t i = 0; i < n; ++i) x[i] -= mx;
    expInPlace(x, n);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += x[i];
    const float inv = static_cast<float>(1.0 / sum);
    for (size_t i = 0; i < n; ++i) x[i] *= inv;
}

namespace {
#pragma GCC push_options
#pragma GCC target("avx2,fma")
size_t geluAvx2(float* x, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, gelu8(_mm256_loadu_ps(x + i)));
    return i;
}
#pragma GCC pop_options

void geluRange(float* x, size_t n) {
    size_t i = kernels::avx2Active() ? geluAvx2(x, n) : 0;
    for (; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}
}  // namespace

void gelu(float* x, size_t n) {
    ThreadPool::parallelFor(n, 1 << 14, [&](size_t a, size_t b) { geluRange(x + a, b - a); });
}

void addInPlace(float* y, const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] += x[i];
}

void leakyRelu(float* x, size_t n, float slope) {
    for (size_t i = 0; i < n; ++i) x[i] = x[i] >= 0.0f ? x[i] : x[i] * slope;
}

void absInPlace(float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = std::fabs(x[i]);
}

}  // namespace platform::runtime::ops
