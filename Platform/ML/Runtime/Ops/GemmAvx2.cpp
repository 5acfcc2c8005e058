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

// ---- Products of many rows against float16 panels ----
//
// The encoder's products in 6x16 register tiles (twelve 8-lane sums beside two weight vectors
// and one broadcast), laid out as the AVX-512 paths lay theirs out: the input packed once per
// call into panels of 6 rows [K][6], the weights read from the panels they were packed into
// at load. Through OpenBLAS, blocks of panels were converted to float32 and then packed again
// by OpenBLAS on every call, and the input packed again for every block of columns. Each half
// panel's depth block is converted by F16C once per tile into a float32 block of its own, which
// all the tile's row panels then read: on Intel cores the conversion takes the ports the
// multiply-adds run on, and converting it again for every row panel held the tile to six
// sevenths of their rate. The conversion is exact, so the sums are those of the float16 panel.

namespace {

constexpr int64_t TR = 6;     // rows of the register tile
constexpr int64_t TC = 16;    // columns of the register tile (two 8-lane registers), half a panel
constexpr int64_t TKC = 256;  // depth of one block
constexpr int64_t TPW = Weight::kPanel;
static_assert(TPW == 2 * TC, "a weight panel is two register tiles wide");

// One product of a tiled call: y [M, N] (+)= x w^T + bias.
struct TiledJob {
    const Weight* w;
    const float* bias;
    float* y;
    bool gelu, residual;
};

// Half a weight panel's depth block (16 columns of float16, row stride TPW) as float32 [kc][16].
inline void halfPanelBlock(const uint16_t* b, int64_t kc, float* dst) {
    for (int64_t k = 0; k < kc; ++k) {
        const __m128i* bk = reinterpret_cast<const __m128i*>(b + k * TPW);
        _mm256_storeu_ps(dst + k * TC, _mm256_cvtph_ps(_mm_loadu_si128(bk)));
        _mm256_storeu_ps(dst + k * TC + 8, _mm256_cvtph_ps(_mm_loadu_si128(bk + 1)));
    }
}

// acc[i] = sum over depth k < kc of a[k * TR + i] * b[k * TC + (0..15)], for i < 6.
__attribute__((always_inline)) inline void accumulate6x16(const float* a, const float* b, int64_t kc, __m256 (&acc)[TR][2]) {
#pragma GCC unroll 6
    for (int i = 0; i < TR; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    for (int64_t k = 0; k < kc; ++k) {
        const __m256 b0 = _mm256_loadu_ps(b + k * TC), b1 = _mm256_loadu_ps(b + k * TC + 8);
        const float* ak = a + k * TR;
#pragma GCC unroll 6
        for (int i = 0; i < TR; ++i) {
            const __m256 av = _mm256_broadcast_ss(ak + i);
            acc[i][0] = _mm256_fmadd_ps(av, b0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(av, b1, acc[i][1]);
        }
    }
}

inline __m256i lanesBelow(int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<int64_t>(n, 0, 8))), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Where a register tile's sums go: rows x cols valid of c (row stride ldc), added to what c
// holds when accumulate, plus the bias when there is one, through GELU when gelu.
struct TileOut {
    float* c;
    int64_t ldc, rows, cols;
    bool accumulate;
    const float* bias;
    bool gelu;
};

template <bool kWhole>
__attribute__((always_inline)) inline void storeRows(__m256 (&acc)[TR][2], const TileOut& o) {
    const __m256i m0 = lanesBelow(o.cols), m1 = lanesBelow(o.cols - 8);
    auto load = [&](const float* p, const __m256i& m) { return kWhole ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, m); };
    __m256 bias0 = _mm256_setzero_ps(), bias1 = _mm256_setzero_ps();
    if (o.bias) {
        bias0 = load(o.bias, m0);
        bias1 = load(o.bias + 8, m1);
    }
#pragma GCC unroll 6
    for (int i = 0; i < TR; ++i) {
        if (i >= o.rows) break;
        float* ci = o.c + i * o.ldc;
        __m256 v0 = acc[i][0], v1 = acc[i][1];
        if (o.accumulate) {
            v0 = _mm256_add_ps(v0, load(ci, m0));
            v1 = _mm256_add_ps(v1, load(ci + 8, m1));
        }
        v0 = _mm256_add_ps(v0, bias0);
        v1 = _mm256_add_ps(v1, bias1);
        if (o.gelu) {
            v0 = ops::gelu8(v0);
            v1 = ops::gelu8(v1);
        }
        if constexpr (kWhole) {
            _mm256_storeu_ps(ci, v0);
            _mm256_storeu_ps(ci + 8, v1);
        } else {
            _mm256_maskstore_ps(ci, m0, v0);
            _mm256_maskstore_ps(ci + 8, m1, v1);
        }
    }
}

// Masked stores only at the right edge: they cost several times a plain store on some cores.
inline void storeTile(__m256 (&acc)[TR][2], const TileOut& o) {
    if (o.cols >= TC) storeRows<true>(acc, o);
    else storeRows<false>(acc, o);
}

// The input panels of the calling thread, shared with the pool's workers for one call; the
// buffer keeps its size between calls, so steady-state products allocate nothing.
std::vector<float>& inputPanels() {
    thread_local std::vector<float> buffer;
    return buffer;
}

// Products of one input x [M, K] against several float16-panel weights of depth K in one
// parallel loop: the input is packed once, and tiles of up to kRowPanels row panels x 4 weight
// panels over all the products share the threads, cut so that the last keep the threads busy. Every output takes the same arithmetic
// whichever products share the call.
void tiledProducts(const float* x, int64_t M, int64_t K, const TiledJob* jobs, size_t count) {
    constexpr int64_t nbP = 4, kRowPanels = 24;  // 24 row panels of a depth block: 144 KB, in L2
    const int64_t mPanels = (M + TR - 1) / TR;
    auto& aBuf = inputPanels();
    if (aBuf.size() < static_cast<size_t>(mPanels * K * TR)) aBuf.resize(static_cast<size_t>(mPanels * K * TR));
    float* ap = aBuf.data();
    ThreadPool::parallelFor(static_cast<size_t>(mPanels), static_cast<size_t>(std::max<int64_t>(1, 8192 / K)), [&](size_t b, size_t e) {
        for (int64_t p = static_cast<int64_t>(b); p < static_cast<int64_t>(e); ++p) {
            float* dst = ap + p * K * TR;
            const int64_t rows = std::min(TR, M - p * TR);
            for (int64_t i = 0; i < rows; ++i) {
                const float* src = x + (p * TR + i) * K;
                for (int64_t k = 0; k < K; ++k) dst[k * TR + i] = src[k];
            }
            for (int64_t i = rows; i < TR; ++i)
                for (int64_t k = 0; k < K; ++k) dst[k * TR + i] = 0.0f;
        }
    });
    std::vector<int64_t> firstTile(count + 1, 0);  // column tiles of the products, end to end
    std::vector<int64_t> widths;
    for (size_t q = 0; q < count; ++q) {
        const int64_t panels = (jobs[q].w->rows() + TPW - 1) / TPW;
        firstTile[q + 1] = firstTile[q] + (panels + nbP - 1) / nbP;
        for (int64_t j = 0; j < panels; j += nbP) widths.push_back(std::min(nbP, panels - j));
    }
    const int64_t nTiles = firstTile[count];
    const RowTiles rows = rowTiles(widths, mPanels, kRowPanels, ThreadPool::threadCount());
    const int64_t mTiles = rows.count;
    ThreadPool::parallelFor(static_cast<size_t>(mTiles * nTiles), 1, [&](size_t t0, size_t t1) {
        thread_local std::vector<float> bBlock(static_cast<size_t>(TKC * TC));
        for (size_t t = t0; t < t1; ++t) {
            const int64_t column = static_cast<int64_t>(t) % nTiles;
            const size_t q = static_cast<size_t>(std::upper_bound(firstTile.begin(), firstTile.end(), column) - firstTile.begin() - 1);
            const TiledJob& job = jobs[q];
            const int64_t N = job.w->rows(), nPanels = (N + TPW - 1) / TPW;
            const uint16_t* panels = job.w->panels();
            const int64_t i0 = rows.begin(static_cast<int64_t>(t) / nTiles), i1 = rows.begin(static_cast<int64_t>(t) / nTiles + 1);
            const int64_t j0 = (column - firstTile[q]) * nbP, j1 = std::min(nPanels, j0 + nbP);
            for (int64_t k0 = 0; k0 < K; k0 += TKC) {
                const int64_t kc = std::min(TKC, K - k0);
                for (int64_t j = j0; j < j1; ++j)
                    for (int64_t h = 0; h < TPW / TC; ++h) {
                        const int64_t n0 = j * TPW + h * TC, cols = std::min(TC, N - n0);
                        if (cols <= 0) break;
                        // Half a panel's depth block, converted (16 KB), stays in L1 while
                        // the tile's row panels stream past from L2.
                        halfPanelBlock(panels + (j * K + k0) * TPW + h * TC, kc, bBlock.data());
                        for (int64_t i = i0; i < i1; ++i) {
                            __m256 acc[TR][2];
                            accumulate6x16(ap + (i * K + k0) * TR, bBlock.data(), kc, acc);
                            const TileOut o{job.y + i * TR * N + n0, N, std::min(TR, M - i * TR), cols, k0 > 0 || job.residual,
                                            job.bias && k0 == 0 ? job.bias + n0 : nullptr, job.gelu && k0 + kc >= K};
                            storeTile(acc, o);
                        }
                    }
            }
        }
    });
}

// y [M, N] = x w^T + bias, through GELU when gelu, added to y when residual.
void tiledProduct(const float* x, int64_t M, int64_t K, const Weight& w, const float* bias, float* y, bool gelu, bool residual) {
    if (gelu && residual) {
        // The tiles' stores add what y holds before the activation; the residual comes after it.
        std::vector<float> activated(static_cast<size_t>(M * w.rows()));
        const TiledJob job{&w, bias, activated.data(), true, false};
        tiledProducts(x, M, K, &job, 1);
        for (size_t i = 0; i < activated.size(); ++i) y[i] += activated[i];
        return;
    }
    const TiledJob job{&w, bias, y, gelu, residual};
    tiledProducts(x, M, K, &job, 1);
}

}  // namespace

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
                const __m256i m0 = lanesBelow(cols), m1 = lanesBelow(cols - 8);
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
                       nullptr, nullptr, attention, nullptr};

}  // namespace platform::runtime::gemm::avx2

#pragma GCC pop_options
