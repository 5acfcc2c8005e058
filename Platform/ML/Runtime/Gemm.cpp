#include "Platform/ML/Runtime/Gemm.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Platform/ML/Runtime/Half.h"

#if defined(__AVX512F__) && defined(__F16C__)
#include <immintrin.h>
#define SONAVEL_GEMM_AVX512 1
#endif

namespace platform::runtime::gemm {

#ifdef SONAVEL_GEMM_AVX512

namespace {

constexpr int64_t MR = 12;   // rows of the micro-tile
constexpr int64_t NR = 32;   // columns of the micro-tile (two 16-lane registers)
constexpr int64_t KC = 256;  // depth of one packed block

struct Scratch {
    std::vector<float> a, b;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// 12x32 micro-kernel: c[MR x NR] (row stride ldc) += A panel [kc][MR] * B panel [kc][NR].
inline void micro(const float* ap, const float* bp, int64_t kc, float* c, int64_t ldc) {
    __m512 acc[MR][2];
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        acc[i][0] = _mm512_setzero_ps();
        acc[i][1] = _mm512_setzero_ps();
    }
    for (int64_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_loadu_ps(bp + k * NR);
        const __m512 b1 = _mm512_loadu_ps(bp + k * NR + 16);
        const float* a = ap + k * MR;
#pragma GCC unroll 12
        for (int i = 0; i < MR; ++i) {
            const __m512 av = _mm512_set1_ps(a[i]);
            acc[i][0] = _mm512_fmadd_ps(av, b0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(av, b1, acc[i][1]);
        }
    }
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        float* ci = c + i * ldc;
        _mm512_storeu_ps(ci, _mm512_add_ps(_mm512_loadu_ps(ci), acc[i][0]));
        _mm512_storeu_ps(ci + 16, _mm512_add_ps(_mm512_loadu_ps(ci + 16), acc[i][1]));
    }
}

// Packs rows [m0, m1) x depth [k0, k0+kc) of x into panels of MR rows, [kc][MR] each,
// zero-padding the last panel.
void packA(const float* x, int64_t K, int64_t m0, int64_t m1, int64_t k0, int64_t kc, float* out, float alpha = 1.0f) {
    for (int64_t p = m0; p < m1; p += MR) {
        const int64_t rows = std::min(MR, m1 - p);
        for (int64_t k = 0; k < kc; ++k) {
            float* dst = out + k * MR;
            for (int64_t i = 0; i < rows; ++i) dst[i] = alpha * x[(p + i) * K + k0 + k];
            for (int64_t i = rows; i < MR; ++i) dst[i] = 0.0f;
        }
        out += kc * MR;
    }
}

// The right-hand matrix: element (k, n) at n * strideN + k * strideK, float16 or float32.
struct Source {
    const float* f32 = nullptr;
    const uint16_t* f16 = nullptr;
    int64_t strideN = 0, strideK = 1;
};

// Packs columns [n0, n1) x depth [k0, k0+kc) of b into panels of NR columns, [kc][NR] each,
// converting float16 as it goes.
void packB(const Source& b, int64_t n0, int64_t n1, int64_t k0, int64_t kc, float* out) {
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(kc));
    for (int64_t p = n0; p < n1; p += NR) {
        const int64_t cols = std::min(NR, n1 - p);
        if (b.strideK == 1) {
            for (int64_t j = 0; j < cols; ++j) {
                const int64_t off = (p + j) * b.strideN + k0;
                if (b.f16) halfToFloat(b.f16 + off, row.data(), static_cast<size_t>(kc));
                else std::memcpy(row.data(), b.f32 + off, static_cast<size_t>(kc) * sizeof(float));
                for (int64_t k = 0; k < kc; ++k) out[k * NR + j] = row[k];
            }
        } else {
            for (int64_t k = 0; k < kc; ++k) {
                const int64_t off = (k0 + k) * b.strideK + p * b.strideN;
                float* dst = out + k * NR;
                if (b.strideN == 1 && b.f32) std::memcpy(dst, b.f32 + off, static_cast<size_t>(cols) * sizeof(float));
                else if (b.strideN == 1) halfToFloat(b.f16 + off, dst, static_cast<size_t>(cols));
                else
                    for (int64_t j = 0; j < cols; ++j) dst[j] = b.f32 ? b.f32[off + j * b.strideN] : halfToFloat(b.f16[off + j * b.strideN]);
            }
        }
        for (int64_t j = cols; j < NR; ++j)
            for (int64_t k = 0; k < kc; ++k) out[k * NR + j] = 0.0f;
        out += kc * NR;
    }
}

// C[m0..m1, n0..n1) (+)= alpha * A * B over the full depth K; A rows have stride lda.
void run(const float* a, int64_t lda, const Source& b, float* y, int64_t ldy, int64_t m0, int64_t m1, int64_t n0, int64_t n1,
         int64_t K, float alpha, const float* bias, bool accumulate) {
    const int64_t mPanels = (m1 - m0 + MR - 1) / MR, nPanels = (n1 - n0 + NR - 1) / NR;
    auto& s = scratch();
    s.a.resize(static_cast<size_t>(MR * KC));
    s.b.resize(static_cast<size_t>(nPanels * NR * KC));
    // Accumulate in a padded tile so edge panels need no special kernel. The B block is
    // packed once per depth block and serves every row panel of the tile.
    const int64_t ldc = nPanels * NR;
    thread_local std::vector<float> c;
    c.assign(static_cast<size_t>(mPanels * MR * ldc), 0.0f);
    for (int64_t k0 = 0; k0 < K; k0 += KC) {
        const int64_t kc = std::min(KC, K - k0);
        packB(b, n0, n1, k0, kc, s.b.data());
        for (int64_t i = 0; i < mPanels; ++i) {
            const int64_t r0 = m0 + i * MR;
            packA(a, lda, r0, std::min(m1, r0 + MR), k0, kc, s.a.data(), alpha);
            for (int64_t j = 0; j < nPanels; ++j)
                micro(s.a.data(), s.b.data() + j * kc * NR, kc, c.data() + i * MR * ldc + j * NR, ldc);
        }
    }
    for (int64_t m = m0; m < m1; ++m) {
        const float* src = c.data() + (m - m0) * ldc;
        float* dst = y + m * ldy;
        if (accumulate)
            for (int64_t n = n0; n < n1; ++n) dst[n] += src[n - n0];
        else
            for (int64_t n = n0; n < n1; ++n) dst[n] = src[n - n0] + (bias ? bias[n] : 0.0f);
    }
}

}  // namespace

bool available() { return true; }

void tile(const float* x, int64_t K, const Weight& w, const float* bias, float* y, int64_t ldy, int64_t m0, int64_t m1, int64_t n0,
          int64_t n1) {
    Source b;
    if (w.dtype() == DType::Float16) b.f16 = w.half();
    else b.f32 = w.f32();
    b.strideN = K;
    run(x, K, b, y, ldy, m0, m1, n0, n1, K, 1.0f, bias, false);
}

void product(const float* a, int64_t lda, const float* b, int64_t strideN, int64_t strideK, float* c, int64_t ldc, int64_t M,
             int64_t N, int64_t K, float alpha, bool accumulate) {
    Source src;
    src.f32 = b;
    src.strideN = strideN;
    src.strideK = strideK;
    // The output rows are addressed from row 0 of `c`.
    for (int64_t n0 = 0; n0 < N; n0 += 256) run(a, lda, src, c, ldc, 0, M, n0, std::min(N, n0 + 256), K, alpha, nullptr, accumulate);
}

#else

bool available() { return false; }

void tile(const float*, int64_t, const Weight&, const float*, float*, int64_t, int64_t, int64_t, int64_t, int64_t) {
    throw std::logic_error("the packed product needs AVX-512");
}

void product(const float*, int64_t, const float*, int64_t, int64_t, float*, int64_t, int64_t, int64_t, int64_t, float, bool) {
    throw std::logic_error("the packed product needs AVX-512");
}

#endif

}  // namespace platform::runtime::gemm
