#include "Platform/ML/Runtime/Layers/StepAttention.h"

#include <algorithm>
#include <cmath>

#include "Platform/ML/Runtime/Ops/Elementwise.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime {

void stepSelfAttention(const float* q, const float* kNew, const float* vNew, const StepCache* caches, int64_t B, int64_t d,
                       int64_t heads, int64_t layer, int64_t S, float* out) {
    const int64_t H = heads, dh = d / H;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    ThreadPool::parallelFor(static_cast<size_t>(B * H), 1, [&](size_t t0, size_t t1) {
        std::vector<float> scores(static_cast<size_t>(S)), row(static_cast<size_t>(S));
        for (size_t t = t0; t < t1; ++t) {
            const int64_t b = static_cast<int64_t>(t) / H, base = static_cast<int64_t>(t) % H * dh;
            const StepCache& st = caches[b];
            const ArrayRef &keyCache = *st.keys, &valueCache = *st.values;
            const float *qb = q + b * d, *kb = kNew + b * d, *vb = vNew + b * d;
            std::fill(scores.begin(), scores.end(), 0.0f);
            for (int64_t c = 0; c < dh; ++c) {
                const int64_t ch = layer * d + base + c;
                const float qc = qb[base + c] * scale;
                if (keyCache.dtype == DType::Float16 && keyCache.strides[3] == 1) {
                    ops::axpyHalf(qc, static_cast<const uint16_t*>(keyCache.data) + ch * keyCache.strides[1], scores.data(),
                                  static_cast<size_t>(S));
                } else {
                    keyCache.load(ch * keyCache.strides[1], keyCache.strides[3], S, row.data());
                    for (int64_t s = 0; s < S; ++s) scores[s] += qc * row[s];
                }
            }
            float own = 0.0f;
            for (int64_t c = 0; c < dh; ++c) own += qb[base + c] * kb[base + c];
            for (int64_t s : *st.marked) scores[s] = own * scale;
            for (int64_t s = 0; s < S; ++s) scores[s] += st.pad[s];
            ops::softmax(scores.data(), static_cast<size_t>(S));
            float ownWeight = 0.0f;
            for (int64_t s : *st.marked) {
                ownWeight += scores[s];
                scores[s] = 0.0f;
            }
            for (int64_t c = 0; c < dh; ++c) {
                const int64_t ch = layer * d + base + c;
                float acc;
                if (valueCache.dtype == DType::Float16 && valueCache.strides[3] == 1) {
                    acc = ops::dotHalf(static_cast<const uint16_t*>(valueCache.data) + ch * valueCache.strides[1], scores.data(),
                                       static_cast<size_t>(S));
                } else {
                    valueCache.load(ch * valueCache.strides[1], valueCache.strides[3], S, row.data());
                    acc = 0.0f;
                    for (int64_t s = 0; s < S; ++s) acc += scores[s] * row[s];
                }
                out[b * d + base + c] = acc + ownWeight * vb[base + c];
            }
        }
    });
}

void stepCrossAttention(const float* q, const uint16_t* const* keys, const uint16_t* const* values, int64_t B, int64_t d,
                        int64_t heads, int64_t W, float* out, const HeadWeights& weights) {
    const int64_t H = heads, dh = d / H;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    ThreadPool::parallelFor(static_cast<size_t>(B * H), 1, [&](size_t t0, size_t t1) {
        std::vector<float> scores(static_cast<size_t>(W)), acc(static_cast<size_t>(dh));
        for (size_t t = t0; t < t1; ++t) {
            const int64_t b = static_cast<int64_t>(t) / H, hh = static_cast<int64_t>(t) % H, base = hh * dh;
            const uint16_t* K = keys[b];
            const uint16_t* Vv = values[b];
            const float* qb = q + b * d;
            std::fill(scores.begin(), scores.end(), 0.0f);
            for (int64_t c = 0; c < dh; ++c)
                ops::axpyHalf(qb[base + c] * scale, K + (base + c) * W, scores.data(), static_cast<size_t>(W));
            ops::softmax(scores.data(), static_cast<size_t>(W));
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (int64_t s = 0; s < W; ++s) ops::axpyHalf(scores[s], Vv + s * d + base, acc.data(), static_cast<size_t>(dh));
            std::copy(acc.begin(), acc.end(), out + b * d + base);
            if (weights) weights(b, hh, scores);
        }
    });
}

}  // namespace platform::runtime
