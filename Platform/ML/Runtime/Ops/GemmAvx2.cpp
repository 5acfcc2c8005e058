// The products for processors with AVX2, FMA and F16C. The instruction set is given by a target
// region opened after the includes (see GemmAvx512.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "Platform/ML/Runtime/Ops/GemmKernels.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "Platform/ML/Runtime/Ops/VectorMath.h"

#define SONAVEL_GEMM_F16C 1
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,bmi,bmi2,lzcnt,popcnt")

namespace platform::runtime::gemm::avx2 {

#include "Platform/ML/Runtime/Ops/GemmGeneric.inl"

// ---- Attention ----
//
// The encoder's attention in 6x16 register tiles (twelve 8-lane sums, as many as the sixteen
// registers hold beside the operands). OpenBLAS took it as three passes: scores for a block of
// queries against all keys (packing the keys again for every block), a row softmax over
// scores that had left the cache, and the weighted values. Here the scores of 16 queries are
// computed transposed, [keys][16], so they stay in cache, the softmax runs down the columns in
// whole vector lanes (the largest score of each column kept as the scores are stored), and
// each query's division by its sum is applied to its output row.

namespace {

constexpr int64_t AR = 6;   // rows of the attention's tile
constexpr int64_t AC = 16;  // columns (two 8-lane registers)

// acc[i] = sum over depth k < kc of a[k * aStride + i] * b[k * AC + (0..15)], for i < 6.
__attribute__((always_inline)) inline void attentionTile(const float* a, int64_t aStride, const float* b, int64_t kc,
                                                         __m256 (&acc)[AR][2]) {
#pragma GCC unroll 6
    for (int i = 0; i < AR; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    for (int64_t k = 0; k < kc; ++k) {
        const __m256 b0 = _mm256_loadu_ps(b + k * AC), b1 = _mm256_loadu_ps(b + k * AC + 8);
        const float* ak = a + k * aStride;
#pragma GCC unroll 6
        for (int i = 0; i < AR; ++i) {
            const __m256 av = _mm256_broadcast_ss(ak + i);
            acc[i][0] = _mm256_fmadd_ps(av, b0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(av, b1, acc[i][1]);
        }
    }
}

inline __m256i laneMask8(int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<int64_t>(n, 0, 8))), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

void attentionBlocks(const float* q, const float* kPanels, size_t kSize, const float* vPanels, size_t vSize, int64_t Tq, int64_t Tk,
                     int64_t d, int64_t heads, float* out, size_t t0, size_t t1) {
    const int64_t dh = d / heads, kPanelCount = (Tk + AR - 1) / AR, cPanels = (dh + AC - 1) / AC;
    const int64_t qBlocks = (Tq + AC - 1) / AC;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    thread_local std::vector<float> qT, s;
    qT.resize(static_cast<size_t>(dh * AC));
    // One spare row: the last row tile of the weighted values reads two lanes past the 16.
    if (s.size() < static_cast<size_t>((Tk + 1) * AC)) s.assign(static_cast<size_t>((Tk + 1) * AC), 0.0f);
    alignas(32) float inverse[AC];
    for (size_t t = t0; t < t1; ++t) {
        const int64_t h = static_cast<int64_t>(t) / qBlocks, q0 = static_cast<int64_t>(t) % qBlocks * AC;
        const int64_t nq = std::min(AC, Tq - q0);
        for (int64_t c = 0; c < dh; ++c)
            for (int64_t j = 0; j < AC; ++j) qT[c * AC + j] = j < nq ? q[(q0 + j) * d + h * dh + c] * scale : 0.0f;
        // Scores [Tk][16]: keys as rows, queries as columns.
        const float* kp = kPanels + static_cast<size_t>(h) * kSize;
        __m256 mx0 = _mm256_set1_ps(-INFINITY), mx1 = mx0;
        for (int64_t p = 0; p < kPanelCount; ++p) {
            __m256 acc[AR][2];
            attentionTile(kp + p * dh * AR, AR, qT.data(), dh, acc);
            const int64_t rows = std::min(AR, Tk - p * AR);
            float* dst = s.data() + p * AR * AC;
#pragma GCC unroll 6
            for (int i = 0; i < AR; ++i) {
                if (i >= rows) break;
                _mm256_storeu_ps(dst + i * AC, acc[i][0]);
                _mm256_storeu_ps(dst + i * AC + 8, acc[i][1]);
                mx0 = _mm256_max_ps(mx0, acc[i][0]);
                mx1 = _mm256_max_ps(mx1, acc[i][1]);
            }
        }
        // exp(score - the column's largest) in place, and 1 / each column's sum.
        __m256 sum0 = _mm256_setzero_ps(), sum1 = sum0;
        for (int64_t r = 0; r < Tk; ++r) {
            float* row = s.data() + r * AC;
            const __m256 e0 = ops::exp8(_mm256_sub_ps(_mm256_loadu_ps(row), mx0));
            const __m256 e1 = ops::exp8(_mm256_sub_ps(_mm256_loadu_ps(row + 8), mx1));
            _mm256_storeu_ps(row, e0);
            _mm256_storeu_ps(row + 8, e1);
            sum0 = _mm256_add_ps(sum0, e0);
            sum1 = _mm256_add_ps(sum1, e1);
        }
        _mm256_store_ps(inverse, _mm256_div_ps(_mm256_set1_ps(1.0f), sum0));
        _mm256_store_ps(inverse + 8, _mm256_div_ps(_mm256_set1_ps(1.0f), sum1));
        // Output rows = the exponentials [queries][Tk] x values [Tk][16 channels], over 1 / sum.
        const float* vp = vPanels + static_cast<size_t>(h) * vSize;
        for (int64_t i0 = 0; i0 < nq; i0 += AR) {
            const int64_t rows = std::min(AR, nq - i0);
            for (int64_t p = 0; p < cPanels; ++p) {
                __m256 acc[AR][2];
                attentionTile(s.data() + i0, AC, vp + p * Tk * AC, Tk, acc);
                const int64_t cols = std::min(AC, dh - p * AC);
                const __m256i m0 = laneMask8(cols), m1 = laneMask8(cols - 8);
#pragma GCC unroll 6
                for (int i = 0; i < AR; ++i) {
                    if (i >= rows) break;
                    float* o = out + (q0 + i0 + i) * d + h * dh + p * AC;
                    const __m256 f = _mm256_set1_ps(inverse[i0 + i]);
                    _mm256_maskstore_ps(o, m0, _mm256_mul_ps(acc[i][0], f));
                    _mm256_maskstore_ps(o + 8, m1, _mm256_mul_ps(acc[i][1], f));
                }
            }
        }
    }
}

std::vector<float>& attentionBuffer(int which) {
    thread_local std::vector<float> buffers[2];
    return buffers[which];
}

}  // namespace

void attention(const float* q, const float* k, const float* v, int64_t Tq, int64_t Tk, int64_t d, int64_t heads, float* out, bool bf16) {
    if (bf16) throw std::logic_error("bfloat16 attention on the avx2 path");
    if (Tq <= 0 || heads <= 0) return;
    if (Tk <= 0) {  // nothing to attend to: no weighted values
        std::fill(out, out + Tq * d, 0.0f);
        return;
    }
    const int64_t dh = d / heads, kPanelCount = (Tk + AR - 1) / AR, cPanels = (dh + AC - 1) / AC;
    // Per head: keys in panels of 6 positions [dh][6], values in panels of 16 channels [Tk][16],
    // zero past the keys and the channels.
    auto& kBuf = attentionBuffer(0);
    auto& vBuf = attentionBuffer(1);
    const size_t kSize = static_cast<size_t>(kPanelCount * dh * AR), vSize = static_cast<size_t>(cPanels * Tk * AC);
    if (kBuf.size() < kSize * static_cast<size_t>(heads)) kBuf.resize(kSize * static_cast<size_t>(heads));
    if (vBuf.size() < vSize * static_cast<size_t>(heads)) vBuf.resize(vSize * static_cast<size_t>(heads));
    ThreadPool::parallelFor(static_cast<size_t>(heads), 1, [&](size_t h0, size_t h1) {
        for (int64_t h = static_cast<int64_t>(h0); h < static_cast<int64_t>(h1); ++h) {
            float* kp = kBuf.data() + static_cast<size_t>(h) * kSize;
            for (int64_t p = 0; p < kPanelCount; ++p)
                for (int64_t i = 0; i < AR; ++i) {
                    const int64_t t = p * AR + i;
                    for (int64_t c = 0; c < dh; ++c) kp[(p * dh + c) * AR + i] = t < Tk ? k[t * d + h * dh + c] : 0.0f;
                }
            float* vp = vBuf.data() + static_cast<size_t>(h) * vSize;
            for (int64_t p = 0; p < cPanels; ++p) {
                const int64_t cols = std::min(AC, dh - p * AC);
                for (int64_t t = 0; t < Tk; ++t) {
                    float* dst = vp + (p * Tk + t) * AC;
                    std::copy(v + t * d + h * dh + p * AC, v + t * d + h * dh + p * AC + cols, dst);
                    std::fill(dst + cols, dst + AC, 0.0f);
                }
            }
        }
    });
    const int64_t qBlocks = (Tq + AC - 1) / AC;
    const float* kp = kBuf.data();
    const float* vp = vBuf.data();
    ThreadPool::parallelFor(static_cast<size_t>(heads * qBlocks), 1, [&](size_t t0, size_t t1) {
        attentionBlocks(q, kp, kSize, vp, vSize, Tq, Tk, d, heads, out, t0, t1);
    });
}

const Kernels table = {kernels::Path::Avx2, false, packedLinear, packedLinears, packedSteps, packedVectors, packedRows,
                       nullptr, nullptr, attention};

}  // namespace platform::runtime::gemm::avx2

#pragma GCC pop_options
