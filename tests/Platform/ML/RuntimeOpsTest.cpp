#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>

#include "Platform/ML/Runtime/Gemm.h"
#include "Platform/ML/Runtime/Half.h"
#include "Platform/ML/Runtime/Ops.h"
#include "Platform/ML/Runtime/ThreadPool.h"

namespace platform::runtime {
namespace {

std::vector<float> randomVector(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Products against a plain double loop, over sizes that leave partial tiles in every
// direction and cross a depth block; float16 and float32 weights, 1-row and many-row inputs.
TEST(RuntimeOps, LinearMatchesAPlainLoop) {
    struct Size {
        int64_t M, N, K;
    };
    for (const Size& s : {Size{1, 45, 300}, Size{2, 33, 17}, Size{37, 45, 300}, Size{300, 130, 520}, Size{13, 1, 1}}) {
        for (DType type : {DType::Float16, DType::Float32}) {
            Weight w(type, {s.N, s.K});
            const auto values = randomVector(w.count(), 3);
            for (size_t i = 0; i < w.count(); ++i) {
                if (type == DType::Float16) w.mutableHalf()[i] = floatToHalf(values[i]);
                else w.mutableF32()[i] = values[i];
            }
            const auto x = randomVector(static_cast<size_t>(s.M * s.K), 4);
            const auto bias = randomVector(static_cast<size_t>(s.N), 5);
            std::vector<float> y(static_cast<size_t>(s.M * s.N), 123.0f);
            ops::linear(x.data(), s.M, s.K, w, bias.data(), y.data());
            double worst = 0;
            for (int64_t m = 0; m < s.M; ++m)
                for (int64_t n = 0; n < s.N; ++n) {
                    double ref = bias[n];
                    for (int64_t k = 0; k < s.K; ++k) ref += double(x[m * s.K + k]) * w.at(static_cast<size_t>(n * s.K + k));
                    worst = std::max(worst, std::abs(ref - y[m * s.N + n]));
                }
            EXPECT_LT(worst, 1e-3) << s.M << "x" << s.N << "x" << s.K << " " << dtypeName(type);
        }
    }
}

TEST(RuntimeOps, StridedProductsMatchAPlainLoop) {
    if (!gemm::available()) GTEST_SKIP() << "no AVX-512 product in this build";
    const int64_t M = 29, N = 70, K = 270, lda = K + 3;
    const auto a = randomVector(static_cast<size_t>(M * lda), 1);
    const auto bRows = randomVector(static_cast<size_t>(N * K), 2);  // element (k, n) at n*K + k
    const auto bCols = randomVector(static_cast<size_t>(K * N), 3);  // element (k, n) at k*N + n
    for (bool rows : {true, false}) {
        std::vector<float> c(static_cast<size_t>(M * N), 1.0f);
        if (rows) gemm::product(a.data(), lda, bRows.data(), K, 1, c.data(), N, M, N, K, 0.5f, true);
        else gemm::product(a.data(), lda, bCols.data(), 1, N, c.data(), N, M, N, K, 0.5f, false);
        double worst = 0;
        for (int64_t m = 0; m < M; ++m)
            for (int64_t n = 0; n < N; ++n) {
                double ref = rows ? 1.0 : 0.0;
                for (int64_t k = 0; k < K; ++k) ref += 0.5 * a[m * lda + k] * (rows ? bRows[n * K + k] : bCols[k * N + n]);
                worst = std::max(worst, std::abs(ref - c[m * N + n]));
            }
        EXPECT_LT(worst, 1e-3) << (rows ? "row-major B" : "column-major B");
    }
}

TEST(RuntimeOps, SoftmaxAndGeluAgreeWithTheLibrary) {
    std::vector<float> x = {-30.0f, -3.0f, -0.5f, 0.0f, 0.7f, 2.0f, 5.0f, 12.0f, -1e4f, 1.5f, 3.25f};
    std::vector<float> g = x;
    ops::gelu(g.data(), g.size());
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(g[i], 0.5 * x[i] * (1 + std::erf(x[i] / std::sqrt(2.0))), 1e-5 * std::max(1.0f, std::abs(x[i]))) << x[i];
    std::vector<float> s = x;
    ops::softmax(s.data(), s.size());
    double denom = 0;
    for (float v : x) denom += std::exp(double(v) - 12.0);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(s[i], std::exp(double(x[i]) - 12.0) / denom, 1e-6) << x[i];
}

TEST(RuntimeOps, ParallelLoopsCoverEveryItemOnceFromManyCallers) {
    std::vector<std::atomic<int>> hits(10000);
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            ThreadPool::parallelFor(hits.size(), 7, [&](size_t a, size_t b) {
                for (size_t i = a; i < b; ++i) hits[i]++;
            });
        });
    callers.clear();
    for (auto& h : hits) EXPECT_EQ(h.load(), 4);
    EXPECT_THROW(ThreadPool::parallelFor(100, 1, [](size_t a, size_t) {
                     if (a >= 50) throw std::runtime_error("chunk failed");
                 }),
                 std::runtime_error);
}

}  // namespace
}  // namespace platform::runtime
