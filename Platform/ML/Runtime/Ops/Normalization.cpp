#include "Platform/ML/Runtime/Ops/Normalization.h"

#include <algorithm>
#include <cmath>

#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime::ops {

void layerNorm(const float* x, int64_t rows, int64_t d, const float* gamma, const float* beta, float eps, float* y) {
    ThreadPool::parallelFor(static_cast<size_t>(rows), 16, [&](size_t r0, size_t r1) {
        for (size_t r = r0; r < r1; ++r) {
            const float* xr = x + static_cast<int64_t>(r) * d;
            float* yr = y + static_cast<int64_t>(r) * d;
            double mean = 0.0;
            for (int64_t i = 0; i < d; ++i) mean += xr[i];
            mean /= static_cast<double>(d);
            double var = 0.0;
            for (int64_t i = 0; i < d; ++i) {
                const double c = xr[i] - mean;
                var += c * c;
            }
            var /= static_cast<double>(d);
            const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
            const float mu = static_cast<float>(mean);
            for (int64_t i = 0; i < d; ++i) yr[i] = (xr[i] - mu) * inv * gamma[i] + beta[i];
        }
    });
}

std::pair<double, double> meanAndVariance(const float* x, int64_t n) {
    double sum = 0.0, sq = 0.0;
    for (int64_t t = 0; t < n; ++t) sum += x[t];
    const double mean = sum / static_cast<double>(n);
    for (int64_t t = 0; t < n; ++t) {
        const double d = x[t] - mean;
        sq += d * d;
    }
    return {mean, sq / static_cast<double>(n)};
}

void instanceNorm(float* x, int64_t C, int64_t T, const float* gamma, const float* beta, float eps) {
    for (int64_t c = 0; c < C; ++c) {
        float* row = x + c * T;
        const auto [mean, var] = meanAndVariance(row, T);
        const float scale = static_cast<float>(gamma[c] / std::sqrt(var + eps));
        const float shift = static_cast<float>(beta[c] - mean * scale);
        for (int64_t t = 0; t < T; ++t) row[t] = row[t] * scale + shift;
    }
}

void weightedStats(const float* x, int64_t D, int64_t T, const float* w, float* out) {
    double v1 = 0.0, v2 = 0.0;
    for (int64_t t = 0; t < T; ++t) {
        v1 += w[t];
        v2 += static_cast<double>(w[t]) * w[t];
    }
    const double sumW = v1 + 1e-8;
    const double denom = sumW - v2 / sumW + 1e-8;
    for (int64_t d = 0; d < D; ++d) {
        const float* row = x + d * T;
        double s = 0.0;
        for (int64_t t = 0; t < T; ++t) s += static_cast<double>(row[t]) * w[t];
        const double mean = s / sumW;
        double q = 0.0;
        for (int64_t t = 0; t < T; ++t) {
            const double dv = row[t] - mean;
            q += dv * dv * w[t];
        }
        out[d] = static_cast<float>(mean);
        out[D + d] = static_cast<float>(std::sqrt(std::max(0.0, q / denom)));
    }
}

}  // namespace platform::runtime::ops
