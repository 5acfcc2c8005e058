#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace platform::runtime {

// IEEE 754 binary16 <-> binary32. The scalar forms are exact (round to nearest even);
// the bulk forms give the same values, with F16C where the processor has it.
inline float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            exp = 127 - 15 + 1;
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ffu;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline uint16_t floatToHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) {  // inf or NaN
        return static_cast<uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u));
    }
    if (absx >= 0x477ff000u) {  // rounds to >= 65520: overflow to inf
        return static_cast<uint16_t>(sign | 0x7c00u);
    }
    if (absx < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        if (absx < 0x33000000u) return static_cast<uint16_t>(sign);
        const uint32_t e = absx >> 23;
        const uint32_t m = (absx & 0x7fffffu) | 0x800000u;
        const uint32_t shift = 126 - e;  // 14..24
        uint32_t r = m >> shift;
        const uint32_t rem = m & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rem > halfway || (rem == halfway && (r & 1u))) ++r;
        return static_cast<uint16_t>(sign | r);
    }
    uint32_t r = absx - 0x38000000u;  // rebias exponent 127 -> 15, still with 23 mantissa bits
    const uint32_t rem = r & 0x1fffu;
    r >>= 13;
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;
    return static_cast<uint16_t>(sign | r);
}

// Four float16 values, each in the low half of a 32-bit lane, as float32, in the SSE2 lanes
// every x86-64 processor has (for loops that run without F16C): the bits of halfToFloat.
// Exponent and mantissa are shifted into place and rescaled by 2^112 (exact for normal and
// subnormal values alike); infinities and NaNs get the full exponent back.
inline __m128 halfLanesToFloat(__m128i h) {
    const __m128i exponentBits = _mm_set1_epi32(0x7c00);
    const __m128 f = _mm_mul_ps(_mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x7fff)), 13)),
                                _mm_set1_ps(5.192296858534828e33f));
    const __m128i special = _mm_cmpeq_epi32(_mm_and_si128(h, exponentBits), exponentBits);
    __m128i bits = _mm_or_si128(_mm_castps_si128(f), _mm_and_si128(special, _mm_set1_epi32(0x7f800000)));
    bits = _mm_or_si128(bits, _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16));
    return _mm_castsi128_ps(bits);
}

// Eight float16 values at p as float32 in two registers (the first four, then the next four).
inline void halfToFloat8(const uint16_t* p, __m128& lo, __m128& hi) {
    const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero = _mm_setzero_si128();
    lo = halfLanesToFloat(_mm_unpacklo_epi16(eight, zero));
    hi = halfLanesToFloat(_mm_unpackhi_epi16(eight, zero));
}

// Out of line: one binary serves processors with and without F16C, and the choice is made at
// run time rather than by the flags of each file that converts.
void halfToFloat(const uint16_t* src, float* dst, size_t n);
void floatToHalf(const float* src, uint16_t* dst, size_t n);

// bfloat16 (the upper half of a float32) <-> float32, rounding to nearest even; NaN stays NaN.
inline float bf16ToFloat(uint16_t b) {
    const uint32_t bits = static_cast<uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline uint16_t floatToBf16(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<uint16_t>(bits >> 16);
}

}  // namespace platform::runtime
