#include "Platform/ML/Runtime/Ops/PackedConv.h"

#include <algorithm>
#include <stdexcept>

#include "Platform/ML/Runtime/Ops/Convolution.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

#include <immintrin.h>

namespace platform::runtime {

namespace {
// Weight panels are MR output channels: 12, or 8 when the channel count is a multiple of 8 but
// not of 12 (32, 64: no padded channels). AVX-512 micro-tiles are a whole panel x 32 or 48
// columns; AVX2 ones four of its channels x 24 columns.
constexpr int64_t MRmax = 12;
constexpr int64_t WBmax = 96;  // output columns of a block
constexpr int64_t KC = 320;  // most depth of one pass over the accumulators
constexpr int64_t GP = 4;    // panels per task

// The AVX-512 direct product (a target region: the rest of the file stays baseline).
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,fma")
// c[R x 16V] (row stride ldc) = (init ? 0 : c) + A [kc][R] * B, where column k of B is the
// 16V floats at in + off[k].
// With `ahead`, the columns at in + ahead + off[k] are asked for meanwhile, a few each step.
template <int R, int V>
void micro(const float* ap, const float* in, const int64_t* off, int64_t kc, float* c, int64_t ldc, bool init, int64_t ahead) {
    __m512 acc[R][V];
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[i][v] = init ? _mm512_setzero_ps() : _mm512_loadu_ps(c + i * ldc + 16 * v);
    for (int64_t k = 0; k < kc; ++k) {
        const float* b = in + off[k];
        __m512 bv[V];
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) bv[v] = _mm512_loadu_ps(b + 16 * v);
        if (ahead)
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) _mm_prefetch(reinterpret_cast<const char*>(b + ahead + 16 * v), _MM_HINT_T0);
        const float* a = ap + k * R;
#pragma GCC unroll 12
        for (int i = 0; i < R; ++i) {
            const __m512 av = _mm512_set1_ps(a[i]);
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[i][v] = _mm512_fmadd_ps(av, bv[v], acc[i][v]);
        }
    }
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) _mm512_storeu_ps(c + i * ldc + 16 * v, acc[i][v]);
}

#pragma GCC pop_options

// The AVX2 direct product: c[R x 8V] as above, A's rows R of a panel of S rows (sixteen
// registers hold only a few rows' sums, so a panel takes several calls).
#pragma GCC push_options
#pragma GCC target("avx2,fma")
// `row(k)` is where the k-th depth step's 8V columns lie.
template <int R, int V, int S, bool Held, typename Row>
inline void micro8Rows(const float* ap, Row row, int64_t kc, float* c, int64_t ldc, bool init) {
    __m256 acc[R][V];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[i][v] = init ? _mm256_setzero_ps() : _mm256_loadu_ps(c + i * ldc + 8 * v);
    for (int64_t k = 0; k < kc; ++k) {
        const float* b = row(k);
        __m256 bv[V];
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) {
            bv[v] = _mm256_loadu_ps(b + 8 * v);
            // Kept in a register: folded into each FMA, the strip is loaded once per row of
            // sums, and the loads, not the FMAs, bound the product.
            if constexpr (Held) asm("" : "+x"(bv[v]));
        }
        const float* a = ap + k * S;
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            const __m256 av = _mm256_broadcast_ss(a + i);
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[i][v] = _mm256_fmadd_ps(av, bv[v], acc[i][v]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) _mm256_storeu_ps(c + i * ldc + 8 * v, acc[i][v]);
}

template <int R, int V, int S>
void micro8(const float* ap, const float* in, const int64_t* off, int64_t kc, float* c, int64_t ldc, bool init, int64_t) {
    micro8Rows<R, V, S, false>(ap, [in, off](int64_t k) { return in + off[k]; }, kc, c, ldc, init);
}

// The same with b the columns copied together first, [kc][8V] and 32-byte aligned. Over a 2-d
// input, read through the offsets in place, a strip's rows lie a plane apart and did not stay
// in the first-level cache across the calls that share them; copied, they do, and are read in
// order. A 1-d input's strips are a few short rows that stay in cache as they are.
template <int R, int V, int S>
void micro8Packed(const float* ap, const float* b, int64_t kc, float* c, int64_t ldc, bool init) {
    micro8Rows<R, V, S, true>(ap, [b](int64_t k) { return b + k * 8 * V; }, kc, c, ldc, init);
}

// b [kc][8V] = the 8V floats at in + off[k], for each k < kc. The rows' next strip is asked
// for meanwhile: a strip's rows come from as many input rows as it has depth, more streams than
// the processor's prefetchers follow, and it is read while the calls on this copy run.
template <int V>
void gatherColumns(const float* in, const int64_t* off, int64_t kc, float* b) {
    for (int64_t k = 0; k < kc; ++k) {
        const float* src = in + off[k];
        _mm_prefetch(reinterpret_cast<const char*>(src + 8 * V), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(src + 16 * V - 1), _MM_HINT_T0);
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) _mm256_store_ps(b + k * 8 * V + 8 * v, _mm256_loadu_ps(src + 8 * v));
    }
}

// dst[j] = relu?(src[j] + b + res[j]) for j < n, res may be null and may be dst. The sums and
// the clamp as the scalar form has them (max(0, v) keeps a NaN and -0 as std::max(v, 0) does).
void finishRow(const float* src, float b, const float* res, bool relu, float* dst, int64_t n) {
    const __m256 bv = _mm256_set1_ps(b), zero = _mm256_setzero_ps();
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256 v = _mm256_add_ps(_mm256_loadu_ps(src + j), bv);
        if (res) v = _mm256_add_ps(v, _mm256_loadu_ps(res + j));
        if (relu) v = _mm256_max_ps(zero, v);
        _mm256_storeu_ps(dst + j, v);
    }
    for (; j < n; ++j) {
        float v = src[j] + b;
        if (res) v += res[j];
        dst[j] = relu ? std::max(v, 0.0f) : v;
    }
}
#pragma GCC pop_options

int64_t panelRows(int64_t cout) {
    return (cout % 8 == 0 && cout % 12 != 0) ? 8 : 12;
}

using Micro = void (*)(const float* ap, const float* in, const int64_t* off, int64_t kc, float* c, int64_t ldc, bool init,
                       int64_t ahead);
using PackedMicro = void (*)(const float* ap, const float* b, int64_t kc, float* c, int64_t ldc, bool init);

// How a path covers a panel: calls of `rows` channels x NR columns, blocks of WB columns. AVX2
// copies each strip of NR columns together (at most KC2 deep) and runs all of a task's calls
// on the copy.
struct Tiling {
    int64_t MR, rows, NR, WB;
    Micro micro;
    PackedMicro packed;
};
constexpr int64_t NR2 = 24, KC2 = 160;

Tiling tiling(int64_t cout, bool avx512, bool oneRow) {
    const bool eight = panelRows(cout) == 8;
    if (avx512) return eight ? Tiling{8, 8, 48, 96, micro<8, 3>, nullptr} : Tiling{12, 12, 32, 64, micro<12, 2>, nullptr};
    if (oneRow) return eight ? Tiling{8, 4, 24, 96, micro8<4, 3, 8>, nullptr} : Tiling{12, 4, 24, 96, micro8<4, 3, 12>, nullptr};
    return eight ? Tiling{8, 4, NR2, 96, nullptr, micro8Packed<4, 3, 8>} : Tiling{12, 4, NR2, 96, nullptr, micro8Packed<4, 3, 12>};
}
}  // namespace

PackedConv::PackedConv(const float* weights, int64_t cout, int64_t cin, int64_t kh, int64_t kw, int64_t strideH,
                       int64_t strideW, int64_t padH, int64_t padW)
    : cout_(cout), cin_(cin), kh_(kh), kw_(kw), sH_(strideH), sW_(strideW), padH_(padH), padW_(padW) {
    if (cout <= 0 || cin <= 0 || kh <= 0 || kw <= 0 || strideH <= 0 || strideW <= 0 || padH < 0 || padW < 0)
        throw std::invalid_argument("PackedConv: invalid geometry");
    const int64_t K = cin * kh * kw;
    weights_.assign(weights, weights + cout * K);
    // Packed for the AVX-512 product whatever the path now: the path may change later.
    const int64_t MR = panelRows(cout), panels = (cout + MR - 1) / MR;
    packed_.assign(static_cast<size_t>(panels * K * MR), 0.0f);
    for (int64_t o = 0; o < cout; ++o)
        for (int64_t k = 0; k < K; ++k) packed_[((o / MR) * K + k) * MR + o % MR] = weights[o * K + k];
}

double PackedConv::macs(int64_t H, int64_t W) const {
    return static_cast<double>(cout_) * static_cast<double>(cin_ * kh_ * kw_) *
           static_cast<double>(outHeight(H) * outWidth(W));
}

void PackedConv::runDirect(bool avx512, const float* x, int64_t H, int64_t W, const float* bias, const float* residual, bool relu,
                           float* y, bool parallel) const {
    const int64_t Ho = outHeight(H), Wo = outWidth(W);
    const int64_t K = cin_ * kh_ * kw_;
    const Tiling tiles = tiling(cout_, avx512, H == 1);
    const int64_t MR = tiles.MR, NR = tiles.NR, WB = tiles.WB;
    const int64_t Hp = H + 2 * padH_, Wp = W + 2 * padW_;
    const int64_t WoR = (Wo + WB - 1) / WB * WB;
    // Phase p of padded row r holds padded columns p, p + s, p + 2s, ...; wide enough that the
    // last block may read past the output's end (it reads zeros, and those columns are dropped).
    const int64_t Wq = std::max((Wp + sW_ - 1) / sW_, WoR + (kw_ - 1) / sW_);
    const int64_t rowStride = sW_ * Wq, planeStride = Hp * rowStride;
    thread_local std::vector<float> padded;
    thread_local std::vector<int64_t> offsets;
    padded.resize(static_cast<size_t>(cin_ * planeStride));
    offsets.resize(static_cast<size_t>(K));
    float* buf = padded.data();
    int64_t* off = offsets.data();
    for (int64_t c = 0; c < cin_; ++c)
        for (int64_t ky = 0; ky < kh_; ++ky)
            for (int64_t kx = 0; kx < kw_; ++kx)
                off[(c * kh_ + ky) * kw_ + kx] = c * planeStride + ky * rowStride + (kx % sW_) * Wq + kx / sW_;
    auto fill = [&](size_t c0, size_t c1) {
        for (int64_t c = static_cast<int64_t>(c0); c < static_cast<int64_t>(c1); ++c)
            for (int64_t r = 0; r < Hp; ++r) {
                const int64_t hi = r - padH_;
                const float* src = (hi >= 0 && hi < H) ? x + (c * H + hi) * W : nullptr;
                for (int64_t p = 0; p < sW_; ++p) {
                    float* dst = buf + c * planeStride + r * rowStride + p * Wq;
                    // Columns j with 0 <= j * sW + p - padW < W come from the row, the rest are padding.
                    const int64_t lo = src ? std::min(Wq, std::max<int64_t>(0, (padW_ - p + sW_ - 1) / sW_)) : Wq;
                    const int64_t last = W - 1 + padW_ - p;  // of j * sW; below 0 when no column is
                    const int64_t hi = src ? (last < 0 ? lo : std::clamp<int64_t>(last / sW_ + 1, lo, Wq)) : Wq;
                    std::fill(dst, dst + lo, 0.0f);
                    if (sW_ == 1) std::copy(src + lo - padW_, src + hi - padW_, dst + lo);
                    else
                        for (int64_t j = lo; j < hi; ++j) dst[j] = src[j * sW_ + p - padW_];
                    std::fill(dst + hi, dst + Wq, 0.0f);
                }
            }
    };
    if (parallel) ThreadPool::parallelFor(static_cast<size_t>(cin_), 1, fill);
    else fill(0, static_cast<size_t>(cin_));

    const int64_t panels = (cout_ + MR - 1) / MR, groups = (panels + GP - 1) / GP, wBlocks = WoR / WB;
    int64_t wChunks = 1;
    if (parallel) {
        const int64_t want = 3 * static_cast<int64_t>(ThreadPool::threadCount());
        wChunks = std::clamp<int64_t>((want + Ho * groups - 1) / (Ho * groups), 1, wBlocks);
    }
    const int64_t blocksPerChunk = (wBlocks + wChunks - 1) / wChunks;
    wChunks = (wBlocks + blocksPerChunk - 1) / blocksPerChunk;
    // Depth blocks of equal size (a short last block would pay the accumulators' load and store
    // for little work): 3x3 over 32 channels is 2 x 144, not 256 + 32.
    const int64_t kc0 = tiles.packed ? KC2 : KC;
    const int64_t kBlocks = (K + kc0 - 1) / kc0, kStep = (K + kBlocks - 1) / kBlocks;
    auto work = [&](size_t t0, size_t t1) {
        alignas(64) float acc[GP * MRmax * WBmax];
        alignas(64) float strip[KC2 * NR2];
        for (size_t t = t0; t < t1; ++t) {
            const int64_t task = static_cast<int64_t>(t);
            const int64_t ho = task / (groups * wChunks), g = task / wChunks % groups, wc = task % wChunks;
            const int64_t p0 = g * GP, p1 = std::min(panels, p0 + GP);
            const float* rowBase = buf + ho * sH_ * rowStride;
            for (int64_t wb = wc * blocksPerChunk; wb < std::min(wBlocks, (wc + 1) * blocksPerChunk); ++wb) {
                const int64_t w0 = wb * WB;
                for (int64_t k0 = 0; k0 < K; k0 += kStep) {
                    const int64_t kc = std::min(kStep, K - k0);
                    if (tiles.packed) {
                        for (int64_t j = 0; j < WB; j += NR) {
                            gatherColumns<NR2 / 8>(rowBase + w0 + j, off + k0, kc, strip);
                            for (int64_t p = p0; p < p1; ++p)
                                for (int64_t r = 0; r < MR; r += tiles.rows)
                                    tiles.packed(packed_.data() + (p * K + k0) * MR + r, strip, kc,
                                                 acc + ((p - p0) * MR + r) * WB + j, WB, k0 == 0);
                        }
                        continue;
                    }
                    // A strip of columns stays in the first-level cache while every panel of the
                    // group reads it. Its rows lie a plane apart, more streams than the hardware
                    // prefetchers follow, so the first panel's call asks for the next block's strip:
                    // without it the product waits on each row in turn. (A 1x1 kernel's few rows
                    // are followed well enough.)
                    const int64_t ahead = wb + 1 < wBlocks && kh_ * kw_ > 1 ? WB : 0;
                    for (int64_t j = 0; j < WB; j += NR)
                        for (int64_t p = p0; p < p1; ++p)
                            for (int64_t r = 0; r < MR; r += tiles.rows)
                                tiles.micro(packed_.data() + (p * K + k0) * MR + r, rowBase + w0 + j, off + k0, kc,
                                            acc + ((p - p0) * MR + r) * WB + j, WB, k0 == 0, p == p0 && r == 0 ? ahead : 0);
                }
                const int64_t n = std::min(WB, Wo - w0);
                for (int64_t p = p0; p < p1; ++p)
                    for (int64_t i = 0; i < MR; ++i) {
                        const int64_t o = p * MR + i;
                        if (o >= cout_) break;
                        const float* src = acc + ((p - p0) * MR + i) * WB;
                        const int64_t at = (o * Ho + ho) * Wo + w0;
                        float* dst = y + at;
                        finishRow(src, bias ? bias[o] : 0.0f, residual ? residual + at : nullptr, relu, dst, n);
                    }
            }
        }
    };
    const size_t tasks = static_cast<size_t>(Ho * groups * wChunks);
    if (parallel) ThreadPool::parallelFor(tasks, 1, work);
    else work(0, tasks);
}

void PackedConv::run(const float* x, int64_t H, int64_t W, const float* bias, const float* residual, bool relu,
                     float* y, bool parallel) const {
    const int64_t Ho = outHeight(H), Wo = outWidth(W);
    if (Ho <= 0 || Wo <= 0) return;
    if (kernels::avx2Active()) {
        runDirect(kernels::avx512Active(), x, H, W, bias, residual, relu, y, parallel);
        return;
    }
    if (H == 1 && kh_ == 1 && padH_ == 0 && padW_ == 0) {
        ops::conv1d(x, cin_, W, weights_.data(), bias, cout_, kw_, sW_, y);
        for (int64_t i = 0; i < cout_ * Wo; ++i) {
            const float v = y[i] + (residual ? residual[i] : 0.0f);
            y[i] = relu ? std::max(v, 0.0f) : v;
        }
        return;
    }
    if (kh_ != kw_ || sH_ != sW_ || padH_ != padW_)
        throw std::logic_error("PackedConv: this build runs only square kernels, strides and padding");
    (void)parallel;
    ops::conv2d(x, cin_, H, W, weights_.data(), cout_, kh_, sH_, padH_, bias, residual, relu, y);
}

}  // namespace platform::runtime
