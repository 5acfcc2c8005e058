/*
 * Converts arrays between float16 and float32: the F16C helpers take whole blocks of eight and
 * return how many values they did, and the scalar forms finish the rest, or everything without
 * F16C.
 */
#include "Platform/ML/Runtime/Ops/Half.h"

#include <immintrin.h>

#include "Platform/ML/Runtime/Ops/Kernels.h"

namespace platform::runtime {

namespace {

// The processor's answer, not the products' chosen path: both forms give the same bits.
bool haveF16c() {
    // Avx2 counts as runnable only with F16C and ymm registers saved by the system, both needed
    // below.
    static const bool yes = kernels::runnable(kernels::Path::Avx2);
    return yes;
}

#pragma GCC push_options
#pragma GCC target("avx,f16c")

size_t halfToFloatF16c(const uint16_t* src, float* dst, size_t n) {
    size_t i = 0;
    // For n = 19 this converts 16 values and leaves three to the caller.
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    return i;
}

size_t floatToHalfF16c(const float* src, uint16_t* dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    return i;
}

#pragma GCC pop_options

}  // namespace

void halfToFloat(const uint16_t* src, float* dst, size_t n) {
    size_t i = haveF16c() ? halfToFloatF16c(src, dst, n) : 0;
    for (; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

void floatToHalf(const float* src, uint16_t* dst, size_t n) {
    size_t i = haveF16c() ? floatToHalfF16c(src, dst, n) : 0;
    for (; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

}  // namespace platform::runtime
