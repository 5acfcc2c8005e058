#include "Platform/ML/Runtime/Ops/Elementwise.h"

#include <algorithm>
#include <cmath>

#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

#include <immintrin.h>

namespace platform::runtime::ops {
namespace {
// The AVX2 forms, for processors with AVX2 and FMA (a target region: the rest stays baseline).
#pragma GCC push_options
#pragma GCC target("avx2,fma")
// exp for 8 lanes: range reduction by ln 2 and a degree-6 polynomial (relative error ~2e-7).
inline __m256 exp8(__m256 x) {
    const __m256 hi = _mm256_set1_ps(88.3762626647949f);
    const __m256 lo = _mm256_set1_ps(-87.3365447504f);
    x = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
    const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
    __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500E-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507E-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073E-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894E-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459E-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201E-1f));
    const __m256 x2 = _mm256_mul_ps(x, x);
    y = _mm256_fmadd_ps(y, x2, _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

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
}  // namespace

void expInPlace(float* x, size_t n) {
    size_t i = kernels::avx2Active() ? expAvx2(x, n) : 0;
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
    // erf by Abramowitz & Stegun 7.1.26 (absolute error below 1.5e-7).
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), rsqrt2 = _mm256_set1_ps(0.70710678118654752f);
    const __m256 p = _mm256_set1_ps(0.3275911f);
    const __m256 a1 = _mm256_set1_ps(0.254829592f), a2 = _mm256_set1_ps(-0.284496736f), a3 = _mm256_set1_ps(1.421413741f),
                 a4 = _mm256_set1_ps(-1.453152027f), a5 = _mm256_set1_ps(1.061405429f);
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_mul_ps(v, rsqrt2);
        const __m256 az = _mm256_andnot_ps(signMask, z);
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(p, az, one));
        __m256 poly = _mm256_fmadd_ps(a5, t, a4);
        poly = _mm256_fmadd_ps(poly, t, a3);
        poly = _mm256_fmadd_ps(poly, t, a2);
        poly = _mm256_fmadd_ps(poly, t, a1);
        poly = _mm256_mul_ps(poly, t);
        const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(az, az)));
        __m256 erfAbs = _mm256_fnmadd_ps(poly, e, one);
        const __m256 erfv = _mm256_or_ps(erfAbs, _mm256_and_ps(signMask, z));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, erfv)));
    }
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
