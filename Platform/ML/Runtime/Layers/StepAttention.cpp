/*
 * Computes self-attention and cross-attention for one decoder step, with a parallel task per
 * window and head. Self-attention reads the key and value caches in whatever layout they have and
 * puts the step's own key and value in separately. Cross-attention needs its keys and values
 * packed beforehand by packCrossKeys and packCrossValues, then takes an AVX2 or an SSE2 path
 * chosen at run time. Each task writes its own slice of dh channels in out, so the tasks need no
 * locking.
 */
#include "Platform/ML/Runtime/Layers/StepAttention.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

#include "Platform/ML/Runtime/Ops/Elementwise.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime {

namespace {
// The padding the decoding loop gives a column it has not written.
constexpr float kMaskedColumn = -10000.0f;
}  // namespace

// Scores are built one channel at a time across the columns, then masked, put through the softmax
// and used to weigh the values. d must be a multiple of heads, since each head takes d / heads
// channels.
void stepSelfAttention(const float* q, const float* kNew, const float* vNew, const StepCache* caches, int64_t B, int64_t d,
                       int64_t heads, int64_t layer, int64_t S, float* out) {
    const int64_t H = heads, dh = d / H;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // Columns past the last one the mask uncovers weigh exp(-10000) beside it, less than the
    // softmax's least value adds to a sum of at least one: each window reads its caches up to
    // there only (a cache of 448 columns holds a window's ~100 tokens), rounded up to whole
    // vector blocks so the sums run in the same lanes and order as over all S columns.
    std::vector<int64_t> used(static_cast<size_t>(B), S);
    for (int64_t b = 0; b < B; ++b) {
        const StepCache& st = caches[b];
        int64_t last = -1;
        // Scans back from the end, so it stops at the last uncovered column. If that is column 100
        // of 448, the window reads (100 + 16) / 16 * 16 = 112 columns. The negated comparison also
        // counts a NaN as uncovered.
        for (int64_t s = S; s-- > 0;)
            if (!(st.pad[s] <= kMaskedColumn)) {
                last = s;
                break;
            }
        // With every column masked nothing stands out, and all of them count.
        if (last >= 0) used[static_cast<size_t>(b)] = std::min(S, (last + 1 + 15) / 16 * 16);
    }
    ThreadPool::parallelFor(static_cast<size_t>(B * H), 1, [&](size_t t0, size_t t1) {
        std::vector<float> scores(static_cast<size_t>(S)), row(static_cast<size_t>(S));
        for (size_t t = t0; t < t1; ++t) {
            // Task t is head t % H of window t / H: with 6 heads of 64 channels, task 8 is head 2
            // of window 1 and starts at channel 128.
            const int64_t b = static_cast<int64_t>(t) / H, base = static_cast<int64_t>(t) % H * dh;
            const StepCache& st = caches[b];
            const int64_t n = used[static_cast<size_t>(b)];
            const ArrayRef &keyCache = *st.keys, &valueCache = *st.values;
            const float *qb = q + b * d, *kb = kNew + b * d, *vb = vNew + b * d;
            // The buffer is shared by the tasks of this chunk and the loop below adds to it, so
            // the previous head's scores must go first.
            std::fill(scores.begin(), scores.end(), 0.0f);
            for (int64_t c = 0; c < dh; ++c) {
                // The caches stack the layers along the channel axis, d channels each: with d =
                // 384, layer 2, base 64 and c = 5 give channel 837.
                const int64_t ch = layer * d + base + c;
                const float qc = qb[base + c] * scale;
                if (keyCache.dtype == DType::Float16 && keyCache.strides[3] == 1) {
                    ops::axpyHalf(qc, static_cast<const uint16_t*>(keyCache.data) + ch * keyCache.strides[1], scores.data(),
                                  static_cast<size_t>(n));
                } else {
                    // Any other type or column stride is first loaded into row as n floats.
                    keyCache.load(ch * keyCache.strides[1], keyCache.strides[3], n, row.data());
                    ops::axpyFloat(qc, row.data(), scores.data(), static_cast<size_t>(n));
                }
            }
            // The step's own key is scored straight from kNew. The result is assigned, not added,
            // because the loop above has already scored whatever the cache holds in the marked
            // columns.
            float own = 0.0f;
            for (int64_t c = 0; c < dh; ++c) own += qb[base + c] * kb[base + c];
            for (int64_t s : *st.marked)
                if (s < n) scores[s] = own * scale;
            // The mask comes after the own score is set, so it counts for the marked columns too.
            for (int64_t s = 0; s < n; ++s) scores[s] += st.pad[s];
            ops::softmax(scores.data(), static_cast<size_t>(n));
            // The marked columns' weight moves into ownWeight and their scores become zero, so the
            // cached values there drop out of the sums below. With weights 0.5, 0.3 and 0.2 and
            // the last column marked, the cache contributes with 0.5 and 0.3, and the new value
            // with 0.2.
            float ownWeight = 0.0f;
            for (int64_t s : *st.marked) {
                if (s >= n) continue;
                ownWeight += scores[s];
                scores[s] = 0.0f;
            }
            for (int64_t c = 0; c < dh; ++c) {
                const int64_t ch = layer * d + base + c;
                float acc;
                if (valueCache.dtype == DType::Float16 && valueCache.strides[3] == 1) {
                    acc = ops::dotHalf(static_cast<const uint16_t*>(valueCache.data) + ch * valueCache.strides[1], scores.data(),
                                       static_cast<size_t>(n));
                } else {
                    valueCache.load(ch * valueCache.strides[1], valueCache.strides[3], n, row.data());
                    acc = ops::dotFloat(row.data(), scores.data(), static_cast<size_t>(n));
                }
                out[b * d + base + c] = acc + ownWeight * vb[base + c];
            }
        }
    });
}

// Rounds W up to whole panels: W = 1500 and d = 384 take 1504 * 384 = 577536 values.
size_t crossKeysSize(int64_t W, int64_t d) { return static_cast<size_t>((W + kCrossPanel - 1) / kCrossPanel * kCrossPanel * d); }

// Puts eight positions of one channel side by side, so that one channel of the query can be
// multiplied with eight keys at once. Heads are converted one by one, which keeps the float buffer
// to a single head.
void packCrossKeys(const float* k, int64_t W, int64_t d, int64_t heads, uint16_t* out) {
    const int64_t dh = d / heads, P = (W + kCrossPanel - 1) / kCrossPanel;
    std::vector<float> head(static_cast<size_t>(P * dh * kCrossPanel));
    for (int64_t h = 0; h < heads; ++h) {
        for (int64_t p = 0; p < P; ++p)
            for (int64_t c = 0; c < dh; ++c)
                for (int64_t j = 0; j < kCrossPanel; ++j) {
                    // With dh = 64, position 10 is lane 2 of panel 1, and its channel 3 lands at
                    // (64 + 3) * 8 + 2 = 538. Positions from W on become zeros.
                    const int64_t t = p * kCrossPanel + j;
                    head[static_cast<size_t>((p * dh + c) * kCrossPanel + j)] = t < W ? k[t * d + h * dh + c] : 0.0f;
                }
        floatToHalf(head.data(), out + h * static_cast<int64_t>(head.size()), head.size());
    }
}

// Values keep one row per position, unlike the keys, because the weighted sum takes a whole row
// times one weight. There is no padding, so a head takes exactly W * dh values.
void packCrossValues(const float* v, int64_t W, int64_t d, int64_t heads, uint16_t* out) {
    const int64_t dh = d / heads;
    std::vector<float> head(static_cast<size_t>(W * dh));
    for (int64_t h = 0; h < heads; ++h) {
        for (int64_t t = 0; t < W; ++t) std::copy(v + t * d + h * dh, v + t * d + (h + 1) * dh, head.begin() + t * dh);
        floatToHalf(head.data(), out + h * W * dh, head.size());
    }
}

namespace {

// One head's scores and weighted values over its packed keys [P][dh][8] and values [W][dh].
// Each score is summed over the channels in order and each output over the positions in
// order, on every path.
// In SSE2 lanes, each sum a product then an addition as one at a time would take them: the
// scalar conversion of every key and value, with its branches, made the cross-attention most of
// a decoder step.
void crossScoresPlain(const float* q, const uint16_t* keys, int64_t dh, int64_t W, float scale, float* scores) {
    static_assert(kCrossPanel == 8, "a key panel is two 4-lane registers wide");
    const int64_t P = (W + kCrossPanel - 1) / kCrossPanel;
    for (int64_t p = 0; p < P; ++p) {
        // The two registers hold the running scores of the panel's positions 0 to 3 and 4 to 7.
        __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
        for (int64_t c = 0; c < dh; ++c) {
            const __m128 qc = _mm_set1_ps(q[c] * scale);
            __m128 k0, k1;
            halfToFloat8(keys + (p * dh + c) * kCrossPanel, k0, k1);
            acc0 = _mm_add_ps(acc0, _mm_mul_ps(qc, k0));
            acc1 = _mm_add_ps(acc1, _mm_mul_ps(qc, k1));
        }
        float acc[kCrossPanel];
        _mm_storeu_ps(acc, acc0);
        _mm_storeu_ps(acc + 4, acc1);
        // The sums go through acc because the last panel can reach past W: with W = 10, panel 1
        // writes lanes 0 and 1 and leaves out the six padded ones.
        for (int64_t j = 0; j < kCrossPanel && p * kCrossPanel + j < W; ++j) scores[p * kCrossPanel + j] = acc[j];
    }
}

void crossValuesPlain(const float* probabilities, const uint16_t* values, int64_t dh, int64_t W, float* out) {
    std::fill(out, out + dh, 0.0f);
    int64_t c0 = 0;
    // 32 channels at a time, their sums in registers over all positions.
    for (; c0 + 32 <= dh; c0 += 32) {
        __m128 acc[8];
        for (auto& a : acc) a = _mm_setzero_ps();
        for (int64_t s = 0; s < W; ++s) {
            const __m128 ps = _mm_set1_ps(probabilities[s]);
            const uint16_t* row = values + s * dh + c0;
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                __m128 lo, hi;
                halfToFloat8(row + 8 * j, lo, hi);
                acc[2 * j] = _mm_add_ps(acc[2 * j], _mm_mul_ps(ps, lo));
                acc[2 * j + 1] = _mm_add_ps(acc[2 * j + 1], _mm_mul_ps(ps, hi));
            }
        }
        for (int j = 0; j < 8; ++j) _mm_storeu_ps(out + c0 + 4 * j, acc[j]);
    }
    // The remaining channels, at most 31, add straight into out, which is why it was zeroed at the
    // start.
    for (int64_t s = 0; s < W; ++s)
        for (int64_t c = c0; c < dh; ++c) out[c] += probabilities[s] * halfToFloat(values[s * dh + c]);
}

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
// Eight half floats from an address of any alignment. This and the functions up to the matching
// pop are built for AVX2, FMA and F16C, so they may run only where the processor has them;
// stepCrossAttention asks avx2Active before calling in.
inline __m256 half8(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// N panels' scores at once: N independent sums hide the multiply-add's latency.
template <int N>
void crossScorePanels(const float* q, const uint16_t* keys, int64_t dh, float scale, int64_t p0, int64_t W, float* scores) {
    __m256 acc[N];
    for (int j = 0; j < N; ++j) acc[j] = _mm256_setzero_ps();
    for (int64_t c = 0; c < dh; ++c) {
        const __m256 qc = _mm256_set1_ps(q[c] * scale);
        // Neighbouring panels lie dh * 8 values apart, so each accumulator reads the same channel
        // from its own panel.
        for (int j = 0; j < N; ++j) acc[j] = _mm256_fmadd_ps(qc, half8(keys + ((p0 + j) * dh + c) * kCrossPanel), acc[j]);
    }
    for (int j = 0; j < N; ++j) {
        const int64_t t = (p0 + j) * kCrossPanel;
        // A full panel is stored directly; a partial last one goes through lanes, so nothing is
        // written past scores[W - 1].
        if (t + kCrossPanel <= W) {
            _mm256_storeu_ps(scores + t, acc[j]);
        } else {
            alignas(32) float lanes[kCrossPanel];
            _mm256_store_ps(lanes, acc[j]);
            std::copy(lanes, lanes + (W - t), scores + t);
        }
    }
}

void crossScoresAvx2(const float* q, const uint16_t* keys, int64_t dh, int64_t W, float scale, float* scores) {
    // W = 1500 makes 188 panels: 23 rounds of eight, then one of four. Fewer than eight remain
    // after the loop, so each smaller size is needed at most once.
    const int64_t P = (W + kCrossPanel - 1) / kCrossPanel;
    int64_t p = 0;
    for (; p + 8 <= P; p += 8) crossScorePanels<8>(q, keys, dh, scale, p, W, scores);
    if (p + 4 <= P) crossScorePanels<4>(q, keys, dh, scale, p, W, scores), p += 4;
    if (p + 2 <= P) crossScorePanels<2>(q, keys, dh, scale, p, W, scores), p += 2;
    if (p < P) crossScorePanels<1>(q, keys, dh, scale, p, W, scores);
}

// N * 8 channels of the weighted values, their sums in registers over all positions.
template <int N>
void crossValueChannels(const float* probabilities, const uint16_t* values, int64_t dh, int64_t W, int64_t c0, float* out) {
    __m256 acc[N];
    for (int j = 0; j < N; ++j) acc[j] = _mm256_setzero_ps();
    for (int64_t s = 0; s < W; ++s) {
        const __m256 ps = _mm256_set1_ps(probabilities[s]);
        const uint16_t* row = values + s * dh + c0;
        for (int j = 0; j < N; ++j) acc[j] = _mm256_fmadd_ps(ps, half8(row + 8 * j), acc[j]);
    }
    // Overwrites its channels of out instead of adding to them, so the caller need not clear them.
    for (int j = 0; j < N; ++j) _mm256_storeu_ps(out + c0 + 8 * j, acc[j]);
}

void crossValuesAvx2(const float* probabilities, const uint16_t* values, int64_t dh, int64_t W, float* out) {
    int64_t c = 0;
    // Every call walks all W positions, so wide blocks mean fewer walks: dh = 80 takes one for 64
    // channels and two for 8 each.
    for (; c + 64 <= dh; c += 64) crossValueChannels<8>(probabilities, values, dh, W, c, out);
    for (; c + 8 <= dh; c += 8) crossValueChannels<1>(probabilities, values, dh, W, c, out);
    if (c < dh) {
        // Only these last channels, fewer than eight, are summed in out itself and need zeroing.
        std::fill(out + c, out + dh, 0.0f);
        for (int64_t s = 0; s < W; ++s)
            for (int64_t i = c; i < dh; ++i) out[i] += probabilities[s] * halfToFloat(values[s * dh + i]);
    }
}
#pragma GCC pop_options

}  // namespace

void stepCrossAttention(const float* q, const uint16_t* const* keys, const uint16_t* const* values, int64_t B, int64_t d,
                        int64_t heads, int64_t W, float* out, const HeadWeights& weights) {
    const int64_t H = heads, dh = d / H, P = (W + kCrossPanel - 1) / kCrossPanel;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // Read once before the tasks start, so every head of the step takes the same path.
    const bool avx2 = kernels::avx2Active();
    ThreadPool::parallelFor(static_cast<size_t>(B * H), 1, [&](size_t t0, size_t t1) {
        // Needs no clearing between heads, since both score paths write all W entries.
        std::vector<float> scores(static_cast<size_t>(W));
        for (size_t t = t0; t < t1; ++t) {
            const int64_t b = static_cast<int64_t>(t) / H, hh = static_cast<int64_t>(t) % H, base = hh * dh;
            // These offsets mirror the packing functions, so keys and values must have been packed
            // with the same W, d and heads as given here.
            const uint16_t* K = keys[b] + hh * P * dh * kCrossPanel;
            const uint16_t* V = values[b] + hh * W * dh;
            const float* qb = q + b * d + base;
            if (avx2) crossScoresAvx2(qb, K, dh, W, scale, scores.data());
            else crossScoresPlain(qb, K, dh, W, scale, scores.data());
            ops::softmax(scores.data(), static_cast<size_t>(W));
            if (avx2) crossValuesAvx2(scores.data(), V, dh, W, out + b * d + base);
            else crossValuesPlain(scores.data(), V, dh, W, out + b * d + base);
            // The callback sees the working buffer itself, which the chunk's next head overwrites,
            // so it must copy what it wants to keep.
            if (weights) weights(b, hh, scores);
        }
    });
}

}  // namespace platform::runtime
