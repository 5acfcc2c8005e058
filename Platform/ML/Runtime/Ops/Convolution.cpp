#include "Platform/ML/Runtime/Ops/Convolution.h"

#include <algorithm>
#include <vector>

#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime::ops {

void conv1d(const float* x, int64_t cin, int64_t T, const float* w, const float* bias, int64_t cout,
            int64_t k, int64_t stride, float* y) {
    const int64_t Tout = (T - k) / stride + 1;
    if (Tout <= 0) return;
    const int64_t R = cin * k;
    const int64_t tile = std::max<int64_t>(16, std::min<int64_t>(256, 65536 / std::max<int64_t>(1, R)));
    std::vector<float> col(static_cast<size_t>(R * tile));
    std::vector<float> out(static_cast<size_t>(cout * tile));
    for (int64_t t0 = 0; t0 < Tout; t0 += tile) {
        const int64_t n = std::min(tile, Tout - t0);
        for (int64_t c = 0; c < cin; ++c)
            for (int64_t j = 0; j < k; ++j) {
                float* row = col.data() + (c * k + j) * n;
                const float* src = x + c * T + t0 * stride + j;
                for (int64_t t = 0; t < n; ++t) row[t] = src[t * stride];
            }
        sgemm(false, cout, n, R, 1.0f, w, R, col.data(), n, 0.0f, out.data(), n);
        for (int64_t o = 0; o < cout; ++o) {
            const float b = bias ? bias[o] : 0.0f;
            const float* src = out.data() + o * n;
            float* dst = y + o * Tout + t0;
            for (int64_t t = 0; t < n; ++t) dst[t] = src[t] + b;
        }
    }
}

void conv2d(const float* x, int64_t cin, int64_t H, int64_t W, const float* w, int64_t cout, int64_t k,
            int64_t stride, int64_t pad, const float* bias, const float* residual, bool relu, float* y) {
    const int64_t Ho = (H + 2 * pad - k) / stride + 1, Wo = (W + 2 * pad - k) / stride + 1;
    if (Ho <= 0 || Wo <= 0) return;
    const int64_t R = cin * k * k;
    // About 384 output positions per tile: wide enough for sgemm, small enough to stay in cache.
    // A tile is whole runs of a few rows' columns, so that each im2col row is long copies: tiles
    // of all the rows and a few columns each (4 of a 80-row input) made the copy cost more than
    // the product.
    const int64_t wt = std::min<int64_t>(Wo, 384);
    const int64_t ht = std::max<int64_t>(1, std::min<int64_t>(Ho, 384 / wt));
    const int64_t rowTiles = (Ho + ht - 1) / ht, colTiles = (Wo + wt - 1) / wt;
    const int64_t tiles = rowTiles * colTiles;
    ThreadPool::parallelFor(static_cast<size_t>(tiles), 1, [&](size_t b, size_t e) {
        // Kept by the thread: zeroing fresh buffers for every tile cost as much as a tenth.
        thread_local std::vector<float> col, out;
        if (col.size() < static_cast<size_t>(R * ht * wt)) col.resize(static_cast<size_t>(R * ht * wt));
        if (out.size() < static_cast<size_t>(cout * ht * wt)) out.resize(static_cast<size_t>(cout * ht * wt));
        for (size_t tileIndex = b; tileIndex < e; ++tileIndex) {
            const int64_t h0 = static_cast<int64_t>(tileIndex) / colTiles * ht;
            const int64_t w0 = static_cast<int64_t>(tileIndex) % colTiles * wt;
            const int64_t m = std::min(ht, Ho - h0), n = std::min(wt, Wo - w0);
            const int64_t N = m * n;
            for (int64_t c = 0; c < cin; ++c)
                for (int64_t ky = 0; ky < k; ++ky)
                    for (int64_t kx = 0; kx < k; ++kx) {
                        float* row = col.data() + ((c * k + ky) * k + kx) * N;
                        // Only the first and last few columns can fall in the padding: the rest is
                        // a copy without a test per element (that test cost a sixth of the speaker
                        // networks).
                        const int64_t shift = kx - pad;  // column wi of output column j: (w0 + j) * stride + shift
                        int64_t j0 = 0, j1 = n;
                        while (j0 < n && (w0 + j0) * stride + shift < 0) ++j0;
                        while (j1 > j0 && (w0 + j1 - 1) * stride + shift >= W) --j1;
                        for (int64_t hh = 0; hh < m; ++hh) {
                            float* dst = row + hh * n;
                            const int64_t hi = (h0 + hh) * stride - pad + ky;
                            if (hi < 0 || hi >= H) {
                                std::fill(dst, dst + n, 0.0f);
                                continue;
                            }
                            const float* src = x + (c * H + hi) * W;
                            const int64_t first = w0 * stride + shift;  // input column of j = 0
                            std::fill(dst, dst + j0, 0.0f);
                            if (stride == 1) std::copy(src + first + j0, src + first + j1, dst + j0);
                            else
                                for (int64_t j = j0; j < j1; ++j) dst[j] = src[first + j * stride];
                            std::fill(dst + j1, dst + n, 0.0f);
                        }
                    }
            sgemm(false, cout, N, R, 1.0f, w, R, col.data(), N, 0.0f, out.data(), N);
            for (int64_t o = 0; o < cout; ++o) {
                const float bo = bias ? bias[o] : 0.0f;
                for (int64_t hh = 0; hh < m; ++hh) {
                    const float* src = out.data() + o * N + hh * n;
                    const int64_t at = (o * Ho + h0 + hh) * Wo + w0;
                    float* dst = y + at;
                    const float* res = residual ? residual + at : nullptr;
                    for (int64_t j = 0; j < n; ++j) {
                        float v = src[j] + bo + (res ? res[j] : 0.0f);
                        dst[j] = relu ? std::max(v, 0.0f) : v;
                    }
                }
            }
        }
    });
}

void maxPool1d(const float* x, int64_t C, int64_t T, int64_t k, int64_t stride, float* y) {
    const int64_t Tout = (T - k) / stride + 1;
    for (int64_t c = 0; c < C; ++c) {
        const float* src = x + c * T;
        float* dst = y + c * Tout;
        for (int64_t t = 0; t < Tout; ++t) {
            float m = src[t * stride];
            for (int64_t j = 1; j < k; ++j) m = std::max(m, src[t * stride + j]);
            dst[t] = m;
        }
    }
}

}  // namespace platform::runtime::ops
