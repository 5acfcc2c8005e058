/*
 * Runs one direction of an LSTM over a batch of B sequences of T steps, starting from gate inputs
 * the caller has already filled. At each step after the first, lstmDirection adds the product of
 * the previous hidden state and the recurrent weights into the gate rows in place, then lstmCell
 * turns those rows into new cell and hidden states. packRecurrent must prepare the weights first,
 * because the product kernels read its panels of 32 gate columns. The AVX-512, AVX2 and SSE2
 * kernels share that one layout, so the choice among them can be made afresh at each step.
 */
#include "Platform/ML/Runtime/Ops/Recurrent.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "Platform/ML/Runtime/Ops/VectorMath.h"

// GCC 12's AVX-512 intrinsics start from an "undefined" register it then warns about.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace platform::runtime::ops {

namespace {
// Serves the columns left over after the vector loops; for a very negative v the exponential
// becomes infinite and the result is 0.
inline float sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

// The AVX-512 forms (a target region: the rest of the file stays baseline).
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,fma")
// e^x for |x| <= 88 (clamped outside): 2^n times a degree-6 polynomial of the remainder,
// relative error about 2e-7.
inline __m512 exp512(__m512 x) {
    // The clamp keeps n between -127 and 127, so the result neither overflows to infinity nor
    // reaches zero.
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-88.0f)), _mm512_set1_ps(88.0f));
    // n is the nearest integer to x / ln 2, which leaves a remainder of at most about 0.347 either
    // way. For x = 1 the product is 1.44, n is 1 and r is about 0.307.
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts, 0.693359375 and -0.000212194440, which together carry more
    // digits than one float could, so r stays accurate when n is large.
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    // This last step multiplies by r squared and adds r + 1, so the first two terms of the series
    // have coefficients of exactly 1 and the starting coefficient ends up on r^7.
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    // scalef also handles results below the normal float range: at x = -88, n is -127 and the
    // value is subnormal, which adding n to the exponent bits would get wrong.
    return _mm512_scalef_ps(p, n);
}
inline __m512 sigmoid512(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    // Since exp512 is bounded, the denominator stays finite: a lane of -200 gives about 6e-39
    // rather than 0.
    return _mm512_div_ps(one, _mm512_add_ps(one, exp512(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}
// tanh x = 1 - 2 / (e^2x + 1)
inline __m512 tanh512(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    // The exponential appears only in the denominator, so large inputs settle at the limits: at x
    // = 50 the quotient vanishes and the result is 1, at x = -50 it is 2 and the result is -1.
    const __m512 e = exp512(_mm512_add_ps(x, x));
    return _mm512_sub_ps(one, _mm512_div_ps(_mm512_set1_ps(2.0f), _mm512_add_ps(e, one)));
}

// c[R rows of row stride ldc][32] += h [R][H] * panel [H][32]
template <int R>
inline void recurrentTile(const float* h, int64_t H, const float* panel, float* c, int64_t ldc) {
    // With R = 12 the sums take 24 registers, and two panel vectors and a broadcast bring it to 27
    // of the 32, so they can stay in registers through the whole depth loop.
    __m512 acc[R][2];
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i) {
        // The sums start from what c already holds, which is how the product adds to the gate
        // inputs instead of replacing them.
        acc[i][0] = _mm512_loadu_ps(c + i * ldc);
        acc[i][1] = _mm512_loadu_ps(c + i * ldc + 16);
    }
    for (int64_t k = 0; k < H; ++k) {
        const __m512 b0 = _mm512_loadu_ps(panel + k * 32), b1 = _mm512_loadu_ps(panel + k * 32 + 16);
#pragma GCC unroll 12
        for (int i = 0; i < R; ++i) {
            const __m512 a = _mm512_set1_ps(h[i * H + k]);
            acc[i][0] = _mm512_fmadd_ps(a, b0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(a, b1, acc[i][1]);
        }
    }
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i) {
        _mm512_storeu_ps(c + i * ldc, acc[i][0]);
        _mm512_storeu_ps(c + i * ldc + 16, acc[i][1]);
    }
}

template <int R>
void recurrentRows(const float* h, int64_t H, const float* packed, float* g0, int64_t ldg) {
    const int64_t G = 4 * H;
    // G / 32 leaves no remainder only because H is a multiple of 8 here. For H = 24, G is 96,
    // giving 3 panels of 24 * 32 floats.
    for (int64_t j = 0; j < G / 32; ++j) recurrentTile<R>(h, H, packed + j * H * 32, g0 + j * 32, ldg);
}

// gates rows b (stride ldg) += h[b] whh^T for b < B, twelve rows at a time.
void recurrentProduct(const float* h, int64_t B, int64_t H, const float* packed, float* g0, int64_t ldg) {
    using Fn = void (*)(const float*, int64_t, const float*, float*, int64_t);
    // Indexed by row count minus one, since the row count is a template argument. B = 29 runs as
    // 12, 12 and 5 rows, the last through kernels[4].
    static constexpr Fn kernels[12] = {recurrentRows<1>, recurrentRows<2>,  recurrentRows<3>,  recurrentRows<4>,
                                       recurrentRows<5>, recurrentRows<6>,  recurrentRows<7>,  recurrentRows<8>,
                                       recurrentRows<9>, recurrentRows<10>, recurrentRows<11>, recurrentRows<12>};
    for (int64_t b = 0; b < B; b += 12) {
        const int64_t rows = std::min<int64_t>(12, B - b);
        kernels[rows - 1](h + b * H, H, packed, g0 + b * ldg, ldg);
    }
}

// g holds four blocks of H values: input gate, forget gate, candidate, output gate. Returns the
// number of columns done, so lstmCell can finish the rest: 32 for H = 40.
int64_t lstmCellAvx512(const float* g, int64_t H, float* c, float* h) {
    int64_t j = 0;
    for (; j + 16 <= H; j += 16) {
        const __m512 ig = sigmoid512(_mm512_loadu_ps(g + j)), fg = sigmoid512(_mm512_loadu_ps(g + H + j)),
                     gg = tanh512(_mm512_loadu_ps(g + 2 * H + j)), og = sigmoid512(_mm512_loadu_ps(g + 3 * H + j));
        // The new cell state is formed from the old c before the store overwrites it, and h is
        // then computed from the new state.
        const __m512 cv = _mm512_fmadd_ps(fg, _mm512_loadu_ps(c + j), _mm512_mul_ps(ig, gg));
        _mm512_storeu_ps(c + j, cv);
        _mm512_storeu_ps(h + j, _mm512_mul_ps(og, tanh512(cv)));
    }
    return j;
}
#pragma GCC pop_options

// The AVX2 forms, for the processors most laptops have (same arithmetic in 8 lanes).
#pragma GCC push_options
#pragma GCC target("avx2,fma")
inline __m256 sigmoid256(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}
inline __m256 tanh256(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = exp8(_mm256_add_ps(x, x));
    return _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
}

// c[R rows of row stride ldc][16] += h [R][H] * 16 columns of a panel [H][32]
template <int R>
inline void recurrentTileAvx2(const float* h, int64_t H, const float* panel, float* c, int64_t ldc) {
    // Six rows of two sums, two panel vectors and one broadcast need 15 of the 16 registers.
    __m256 acc[R][2];
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        acc[i][0] = _mm256_loadu_ps(c + i * ldc);
        acc[i][1] = _mm256_loadu_ps(c + i * ldc + 8);
    }
    for (int64_t k = 0; k < H; ++k) {
        // The step is 32 although 16 columns are read, because the panel is 32 wide; the caller
        // passes a pointer to either half.
        const __m256 b0 = _mm256_loadu_ps(panel + k * 32), b1 = _mm256_loadu_ps(panel + k * 32 + 8);
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            const __m256 a = _mm256_set1_ps(h[i * H + k]);
            acc[i][0] = _mm256_fmadd_ps(a, b0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(a, b1, acc[i][1]);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        _mm256_storeu_ps(c + i * ldc, acc[i][0]);
        _mm256_storeu_ps(c + i * ldc + 8, acc[i][1]);
    }
}

template <int R>
void recurrentRowsAvx2(const float* h, int64_t H, const float* packed, float* g0, int64_t ldg) {
    const int64_t G = 4 * H;
    for (int64_t j = 0; j < G / 32; ++j)
        for (int64_t half = 0; half < 2; ++half)
            recurrentTileAvx2<R>(h, H, packed + j * H * 32 + half * 16, g0 + j * 32 + half * 16, ldg);
}

// gates rows b (stride ldg) += h[b] whh^T for b < B, six rows at a time (the 16 registers).
void recurrentProductAvx2(const float* h, int64_t B, int64_t H, const float* packed, float* g0, int64_t ldg) {
    using Fn = void (*)(const float*, int64_t, const float*, float*, int64_t);
    static constexpr Fn kernels[6] = {recurrentRowsAvx2<1>, recurrentRowsAvx2<2>, recurrentRowsAvx2<3>,
                                      recurrentRowsAvx2<4>, recurrentRowsAvx2<5>, recurrentRowsAvx2<6>};
    for (int64_t b = 0; b < B; b += 6) {
        const int64_t rows = std::min<int64_t>(6, B - b);
        kernels[rows - 1](h + b * H, H, packed, g0 + b * ldg, ldg);
    }
}

// Same gate layout and return value as lstmCellAvx512; when H is a multiple of 8 nothing is left
// for the scalar loop.
int64_t lstmCellAvx2(const float* g, int64_t H, float* c, float* h) {
    int64_t j = 0;
    for (; j + 8 <= H; j += 8) {
        const __m256 ig = sigmoid256(_mm256_loadu_ps(g + j)), fg = sigmoid256(_mm256_loadu_ps(g + H + j)),
                     gg = tanh256(_mm256_loadu_ps(g + 2 * H + j)), og = sigmoid256(_mm256_loadu_ps(g + 3 * H + j));
        const __m256 cv = _mm256_fmadd_ps(fg, _mm256_loadu_ps(c + j), _mm256_mul_ps(ig, gg));
        _mm256_storeu_ps(c + j, cv);
        _mm256_storeu_ps(h + j, _mm256_mul_ps(og, tanh256(cv)));
    }
    return j;
}
#pragma GCC pop_options

// The cell in SSE2 lanes (paths without AVX2), the same formulas as the AVX2 form.
int64_t lstmCellSse2(const float* g, int64_t H, float* c, float* h) {
    const __m128 one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
    auto sigmoid4 = [&](__m128 x) { return _mm_div_ps(one, _mm_add_ps(one, exp4(_mm_sub_ps(_mm_setzero_ps(), x)))); };
    auto tanh4 = [&](__m128 x) { return _mm_sub_ps(one, _mm_div_ps(two, _mm_add_ps(exp4(_mm_add_ps(x, x)), one))); };
    int64_t j = 0;
    for (; j + 4 <= H; j += 4) {
        const __m128 ig = sigmoid4(_mm_loadu_ps(g + j)), fg = sigmoid4(_mm_loadu_ps(g + H + j)),
                     gg = tanh4(_mm_loadu_ps(g + 2 * H + j)), og = sigmoid4(_mm_loadu_ps(g + 3 * H + j));
        // A separate multiply and add round twice, so the last bits may differ from the fused
        // forms.
        const __m128 cv = _mm_add_ps(_mm_mul_ps(fg, _mm_loadu_ps(c + j)), _mm_mul_ps(ig, gg));
        _mm_storeu_ps(c + j, cv);
        _mm_storeu_ps(h + j, _mm_mul_ps(og, tanh4(cv)));
    }
    return j;
}

// The same product over the same panels in SSE2 lanes (paths without AVX2): two rows by 16
// columns at a time, the sums in registers and each a product then an addition in depth order,
// as before. As a plain loop the compiler kept the 32 sums of a row on the stack, so every depth
// step waited on its own stores.
template <int R>
inline void recurrentTileSse2(const float* h, int64_t H, const float* panel, float* c, int64_t ldc) {
    // Two rows of four sums, four panel vectors and a broadcast fit in the 16 SSE registers.
    __m128 acc[R][4];
    for (int i = 0; i < R; ++i)
        for (int v = 0; v < 4; ++v) acc[i][v] = _mm_loadu_ps(c + i * ldc + 4 * v);
    for (int64_t k = 0; k < H; ++k) {
        const float* b = panel + k * 32;
        const __m128 b0 = _mm_loadu_ps(b), b1 = _mm_loadu_ps(b + 4), b2 = _mm_loadu_ps(b + 8), b3 = _mm_loadu_ps(b + 12);
        for (int i = 0; i < R; ++i) {
            const __m128 a = _mm_set1_ps(h[i * H + k]);
            acc[i][0] = _mm_add_ps(acc[i][0], _mm_mul_ps(a, b0));
            acc[i][1] = _mm_add_ps(acc[i][1], _mm_mul_ps(a, b1));
            acc[i][2] = _mm_add_ps(acc[i][2], _mm_mul_ps(a, b2));
            acc[i][3] = _mm_add_ps(acc[i][3], _mm_mul_ps(a, b3));
        }
    }
    for (int i = 0; i < R; ++i)
        for (int v = 0; v < 4; ++v) _mm_storeu_ps(c + i * ldc + 4 * v, acc[i][v]);
}

void recurrentProductPlain(const float* h, int64_t B, int64_t H, const float* packed, float* g0, int64_t ldg) {
    const int64_t G = 4 * H;
    // Rows go in pairs and an odd last one runs alone: B = 5 gives two pairs and a single.
    for (int64_t b = 0; b < B; b += 2) {
        const bool pair = b + 1 < B;
        for (int64_t r0 = 0; r0 < G; r0 += 32)
            for (int64_t half = 0; half < 32; half += 16) {
                const float* panel = packed + (r0 / 32) * H * 32 + half;
                float* out = g0 + b * ldg + r0 + half;
                if (pair) recurrentTileSse2<2>(h + b * H, H, panel, out, ldg);
                else recurrentTileSse2<1>(h + b * H, H, panel, out, ldg);
            }
    }
}

// Recurrent weights of widths of whole panels are packed (whatever the path: it may change).
bool packedRecurrent(int64_t H) { return H % 8 == 0; }
}  // namespace

std::vector<float> packRecurrent(const float* whh, int64_t H) {
    const int64_t G = 4 * H;
    // Other widths keep the plain [G, H] order, which the sgemm branch of lstmDirection reads.
    // Both functions must use the same packedRecurrent test, or the weights would be read in the
    // wrong order.
    if (!packedRecurrent(H)) return std::vector<float>(whh, whh + G * H);
    std::vector<float> p(static_cast<size_t>(G * H));
    // Each panel stores 32 gate rows side by side for one k, so a kernel reads them contiguously.
    // With H = 8, row 33 and k = 2 go to (1 * 8 + 2) * 32 + 1 = 321.
    for (int64_t r = 0; r < G; ++r)
        for (int64_t k = 0; k < H; ++k) p[((r / 32) * H + k) * 32 + r % 32] = whh[r * H + k];
    return p;
}

// Updates c and h in place from one row of gate inputs, which must already include the recurrent
// product, since the old h is not read here.
void lstmCell(const float* g, int64_t H, float* c, float* h) {
    int64_t j = kernels::avx512Active() ? lstmCellAvx512(g, H, c, h)
                : kernels::avx2Active() ? lstmCellAvx2(g, H, c, h)
                                        : lstmCellSse2(g, H, c, h);
    // Continues at the first column the vector form left, or does nothing if j already equals H.
    for (; j < H; ++j) {
        const float ig = sigmoid(g[j]), fg = sigmoid(g[H + j]), gg = std::tanh(g[2 * H + j]),
                    og = sigmoid(g[3 * H + j]);
        c[j] = fg * c[j] + ig * gg;
        h[j] = og * std::tanh(c[j]);
    }
}

// gates is [B, T, 4H] and is modified, so it must be refilled before another call. Each output row
// receives H floats; with a larger outStride the rest of the row is untouched.
void lstmDirection(float* gates, int64_t B, int64_t T, int64_t H, const float* packed, bool reverse, float* out,
                   int64_t outStride) {
    const int64_t G = 4 * H;
    std::vector<float> h(static_cast<size_t>(B * H), 0.0f), c(static_cast<size_t>(B * H), 0.0f);
    const bool fast = packedRecurrent(H);
    for (int64_t s = 0; s < T; ++s) {
        // Results are stored at t, not s, so a reverse run still writes in input order: with T = 5
        // its first step fills row 4.
        const int64_t t = reverse ? T - 1 - s : s;
        float* g0 = gates + t * G;  // row of sequence 0; sequence b is T * G further
        // The hidden state is all zeros at the first step, so the product would add nothing.
        if (s > 0) {
            if (fast && kernels::avx512Active()) recurrentProduct(h.data(), B, H, packed, g0, T * G);
            else if (fast && kernels::avx2Active()) recurrentProductAvx2(h.data(), B, H, packed, g0, T * G);
            else if (fast) recurrentProductPlain(h.data(), B, H, packed, g0, T * G);
            else sgemm(true, B, G, H, 1.0f, h.data(), H, packed, H, 1.0f, g0, T * G);
        }
        // This loop overwrites h, so it must follow the product, which reads the previous h of
        // every sequence.
        for (int64_t b = 0; b < B; ++b) {
            float* hb = h.data() + b * H;
            lstmCell(g0 + b * T * G, H, c.data() + b * H, hb);
            std::copy(hb, hb + H, out + (b * T + t) * outStride);
        }
    }
}

}  // namespace platform::runtime::ops
