#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/ML/Runtime/Layers/StepAttention.h"
#include "Platform/ML/Runtime/Ops/Elementwise.h"
#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/GemmKernels.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/Normalization.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "tests/Platform/ML/KernelPaths.h"

namespace platform::runtime {
namespace {

// The products and attention on each kernel path this processor runs.
class RuntimeProducts : public test::OnEachKernelPath {};
INSTANTIATE_ON_EACH_KERNEL_PATH(RuntimeProducts);

std::vector<float> randomVector(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Products against a plain double loop, over sizes that leave partial tiles in every
// direction and cross a depth block; float16 and float32 weights, 1-row and many-row inputs.
TEST_P(RuntimeProducts, LinearMatchesAPlainLoop) {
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

// A product of as many rows as a recurrent layer's input projection over a chunk's windows: enough
// rows that every thread has work with tiles of several hundred columns. Rows spread over the
// whole input against a plain double loop.
TEST_P(RuntimeProducts, LinearOverThousandsOfRowsMatchesAPlainLoop) {
    const int64_t M = 96 * 4 * static_cast<int64_t>(ThreadPool::threadCount()) + 37, N = 200, K = 300;
    for (DType type : {DType::Float16, DType::Float32}) {
        Weight w(type, {N, K});
        const auto values = randomVector(w.count(), 6);
        for (size_t i = 0; i < w.count(); ++i) {
            if (type == DType::Float16) w.mutableHalf()[i] = floatToHalf(values[i]);
            else w.mutableF32()[i] = values[i];
        }
        const auto x = randomVector(static_cast<size_t>(M * K), 7);
        const auto bias = randomVector(static_cast<size_t>(N), 8);
        std::vector<float> y(static_cast<size_t>(M * N), 123.0f);
        ops::linear(x.data(), M, K, w, bias.data(), y.data());
        double worst = 0;
        for (int64_t m = 0; m < M; m += (m + 1 < M - 40 ? 13 : 1))
            for (int64_t n = 0; n < N; ++n) {
                double ref = bias[n];
                for (int64_t k = 0; k < K; ++k) ref += double(x[m * K + k]) * w.at(static_cast<size_t>(n * K + k));
                worst = std::max(worst, std::abs(ref - y[m * N + n]));
            }
        EXPECT_LT(worst, 1e-3) << dtypeName(type);
    }
}

double geluRef(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

Weight randomHalfWeight(int64_t N, int64_t K, uint32_t seed) {
    Weight w(DType::Float16, {N, K});
    const auto values = randomVector(w.count(), seed);
    for (size_t i = 0; i < w.count(); ++i) w.mutableHalf()[i] = floatToHalf(values[i]);
    return w;
}

// Weights packed into panels: the element readers see the same values, raw row-major access
// is refused, and products (with and without the fused GELU, matrix-vector and tiled sizes,
// partial panels of rows and columns, whole ones ending half a panel in, one whole depth block
// and several) match a plain loop.
TEST_P(RuntimeProducts, PackedWeightsKeepTheirValuesAndMultiplyLikeAPlainLoop) {
    struct Size {
        int64_t M, N, K;
    };
    for (const Size& s : {Size{1, 45, 300}, Size{1, 64, 7}, Size{3, 33, 17}, Size{4, 100, 64}, Size{5, 31, 40}, Size{37, 45, 300},
                          Size{300, 130, 520}, Size{13, 1, 1}, Size{25, 96, 257}, Size{6, 48, 256}}) {
        const Weight plain = randomHalfWeight(s.N, s.K, 3);
        Weight w = randomHalfWeight(s.N, s.K, 3);
        w.packPanels();
        ASSERT_TRUE(w.packed());
        EXPECT_THROW(w.half(), std::logic_error);
        EXPECT_EQ(w.toFloat(), plain.toFloat());
        EXPECT_EQ(w.rowMajorHalf(), std::vector<uint16_t>(plain.half(), plain.half() + plain.count()));
        std::vector<float> row(static_cast<size_t>(s.K)), plainRow(static_cast<size_t>(s.K));
        w.rowsToFloat(s.N - 1, s.N, row.data());
        plain.rowsToFloat(s.N - 1, s.N, plainRow.data());
        EXPECT_EQ(row, plainRow);
        EXPECT_EQ(w.at(w.count() - 1), plain.at(plain.count() - 1));

        const auto x = randomVector(static_cast<size_t>(s.M * s.K), 4);
        const auto bias = randomVector(static_cast<size_t>(s.N), 5);
        // The residual, alone or after the GELU, adds to what y holds.
        for (const auto& [gelu, residual] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
            std::vector<float> y(static_cast<size_t>(s.M * s.N), 123.0f);
            if (gelu && residual) gemm::packedLinear(x.data(), s.M, w, bias.data(), y.data(), true, true);
            else if (gelu) ops::linearGelu(x.data(), s.M, s.K, w, bias.data(), y.data());
            else if (residual) ops::linearAdd(x.data(), s.M, s.K, w, bias.data(), y.data());
            else ops::linear(x.data(), s.M, s.K, w, bias.data(), y.data());
            double worst = 0;
            for (int64_t m = 0; m < s.M; ++m)
                for (int64_t n = 0; n < s.N; ++n) {
                    double ref = bias[n];
                    for (int64_t k = 0; k < s.K; ++k) ref += double(x[m * s.K + k]) * plain.at(static_cast<size_t>(n * s.K + k));
                    if (gelu) ref = geluRef(ref);
                    if (residual) ref += 123.0;
                    worst = std::max(worst, std::abs(ref - y[m * s.N + n]));
                }
            EXPECT_LT(worst, 1e-3) << s.M << "x" << s.N << "x" << s.K << (gelu ? " gelu" : "") << (residual ? " residual" : "");
        }
    }
}

// A product of many rows (an encoder window's) may go in tiles of many rows, the fewer the
// threads the larger (with 32 column blocks here, tiles of several 192-row groups on up to about
// a hundred threads): each row still gets the same bits as when it comes in a slice of 192 rows,
// so how the rows are shared out changes no result.
TEST_P(RuntimeProducts, ARowOfAProductOfManyRowsSumsAsInASliceOf192) {
    const int64_t M = 2100, N = 4096, K = 70;
    Weight w = randomHalfWeight(N, K, 3);
    w.packPanels();
    const auto x = randomVector(static_cast<size_t>(M * K), 4);
    const auto bias = randomVector(static_cast<size_t>(N), 5);
    for (const bool gelu : {false, true}) {
        std::vector<float> all(static_cast<size_t>(M * N), 0.5f), sliced(all);
        gemm::packedLinear(x.data(), M, w, bias.data(), all.data(), gelu, true);
        for (int64_t m0 = 0; m0 < M; m0 += 192)
            gemm::packedLinear(x.data() + m0 * K, std::min<int64_t>(192, M - m0), w, bias.data(), sliced.data() + m0 * N, gelu, true);
        int64_t differing = 0, first = -1;
        for (size_t i = 0; i < all.size(); ++i)
            if (std::memcmp(&all[i], &sliced[i], sizeof(float)) != 0 && differing++ == 0) first = static_cast<int64_t>(i);
        EXPECT_EQ(differing, 0) << (gelu ? "gelu: " : "") << "first at row " << first / N << ", column " << first % N;
    }
}

// The rows of a product are cut into tiles by the pool's thread count: on any count each row
// gets the bits it gets on one thread, and the results match a plain loop. The shapes leave a
// partial last column tile (300 outputs, 270 on a second product) and row counts that cut into
// tiles of unequal heights.
TEST_P(RuntimeProducts, AProductGivesTheSameBitsOnAnyNumberOfThreads) {
    const size_t saved = ThreadPool::threadCount();
    const int64_t K = 70, N = 300, N2 = 270;
    Weight w = randomHalfWeight(N, K, 31), w2 = randomHalfWeight(N2, K, 32);
    const Weight plain = w;
    w.packPanels();
    w2.packPanels();
    const auto bias = randomVector(static_cast<size_t>(N), 33);
    for (const int64_t M : {250, 1500}) {
        const auto x = randomVector(static_cast<size_t>(M * K), 34);
        std::vector<float> first, firstSecond;
        for (const size_t threads : {1, 3, 8, 13}) {
            ThreadPool::setThreadCount(threads);
            std::vector<float> y(static_cast<size_t>(M * N), 0.25f), y2(static_cast<size_t>(M * N2), -1.0f);
            const gemm::PackedProduct products[] = {{&w, bias.data(), y.data()}, {&w2, nullptr, y2.data()}};
            gemm::packedLinears(x.data(), M, products, 2);
            if (first.empty()) {
                first = y;
                firstSecond = y2;
                double worst = 0;
                for (int64_t m = 0; m < M; m += 7)
                    for (int64_t n = 0; n < N; ++n) {
                        double ref = bias[n];
                        for (int64_t k = 0; k < K; ++k) ref += double(x[m * K + k]) * plain.at(static_cast<size_t>(n * K + k));
                        worst = std::max(worst, std::abs(ref - y[m * N + n]));
                    }
                EXPECT_LT(worst, 1e-3) << M << " rows";
                continue;
            }
            EXPECT_EQ(std::memcmp(y.data(), first.data(), y.size() * sizeof(float)), 0) << M << " rows on " << threads << " threads";
            EXPECT_EQ(std::memcmp(y2.data(), firstSecond.data(), y2.size() * sizeof(float)), 0) << M << " rows on " << threads << " threads";
        }
    }
    ThreadPool::setThreadCount(saved);
}

// The row tiles of a tiled product: every row panel in exactly one tile, none empty, none taller
// than asked, and at least four tiles a thread where the rows allow it.
TEST(RuntimeOps, RowTilesHoldEveryRowPanelOnce) {
    const std::vector<std::vector<int64_t>> widths = {{8}, {8, 8, 8, 8, 8}, {4, 4, 2, 4, 4, 1}, {1}, std::vector<int64_t>(40, 4)};
    for (const int64_t panels : {1, 2, 7, 21, 125, 126, 2000})
        for (const auto& w : widths)
            for (const size_t threads : {1, 2, 8, 15, 64})
                for (const int64_t maxHeight : {1, 20, 24}) {
                    const gemm::RowTiles rows = gemm::rowTiles(w, panels, maxHeight, threads);
                    SCOPED_TRACE(std::to_string(panels) + " row panels, " + std::to_string(w.size()) + " column tiles, " +
                                 std::to_string(threads) + " threads, at most " + std::to_string(maxHeight));
                    ASSERT_GE(rows.count, 1);
                    EXPECT_EQ(rows.begin(0), 0);
                    EXPECT_EQ(rows.begin(rows.count), panels);
                    for (int64_t r = 0; r < rows.count; ++r) {
                        EXPECT_GT(rows.begin(r + 1), rows.begin(r)) << "row tile " << r;
                        EXPECT_LE(rows.begin(r + 1) - rows.begin(r), maxHeight) << "row tile " << r;
                    }
                    EXPECT_GE(rows.count * static_cast<int64_t>(w.size()),
                              std::min<int64_t>(4 * static_cast<int64_t>(threads), panels * static_cast<int64_t>(w.size())));
                }
}

// A decoder step's projections of one input in one loop, packed weights of other widths.
TEST_P(RuntimeProducts, PackedVectorProductsMatchSingleProducts) {
    Weight a = randomHalfWeight(70, 96, 7), b = randomHalfWeight(32, 96, 8), c = randomHalfWeight(5, 96, 9);
    for (Weight* w : {&a, &b, &c}) w->packPanels();
    const auto x = randomVector(96, 10), bias = randomVector(70, 11);
    std::vector<float> ya(70), yb(32), yc(5), ra(70), rb(32), rc(5);
    ops::linearVectors({{x.data(), &a, bias.data(), ya.data()}, {x.data(), &b, nullptr, yb.data()}, {x.data(), &c, nullptr, yc.data()}});
    ops::linear(x.data(), 1, 96, a, bias.data(), ra.data());
    ops::linear(x.data(), 1, 96, b, nullptr, rb.data());
    ops::linear(x.data(), 1, 96, c, nullptr, rc.data());
    EXPECT_EQ(ya, ra);
    EXPECT_EQ(yb, rb);
    EXPECT_EQ(yc, rc);
}

// A decoder step of several windows in one product: every row of a batch of 1 to 16 (odd and
// even counts, the two forms of a few rows and of more) is bit for bit what it is alone, and
// matches a plain loop, with the GELU and the residual, over partial panels and depths that
// cross the depth blocks, and two weights in one call.
TEST_P(RuntimeProducts, StepProductsGiveEachRowWhatItGetsAlone) {
    struct Size {
        int64_t N, K;
    };
    for (const Size& s : {Size{45, 300}, Size{100, 129}, Size{70, 7}}) {
        const Weight plain = randomHalfWeight(s.N, s.K, 21);
        Weight w = randomHalfWeight(s.N, s.K, 21), w2 = randomHalfWeight(33, s.K, 22);
        w.packPanels();
        w2.packPanels();
        const auto x = randomVector(static_cast<size_t>(16 * s.K), 23);
        const auto bias = randomVector(static_cast<size_t>(s.N), 24);
        const auto start = randomVector(static_cast<size_t>(16 * s.N), 25);
        for (const auto& [gelu, residual] : {std::pair{false, false}, {true, false}, {false, true}}) {
            // Rows [first, first + M) of x in one product; y starts from the same rows of start.
            auto product = [&](int64_t first, int64_t M, std::vector<float>& y, std::vector<float>& y2) {
                y.assign(start.begin() + first * s.N, start.begin() + (first + M) * s.N);
                y2.assign(static_cast<size_t>(M * 33), 0.0f);
                const float* rows = x.data() + first * s.K;
                const gemm::StepProduct p[] = {{rows, &w, bias.data(), y.data(), gelu, residual},
                                               {rows, &w2, nullptr, y2.data()}};
                gemm::packedSteps(M, p, 2);
            };
            std::vector<std::vector<float>> alone(16), alone2(16);
            for (int64_t m = 0; m < 16; ++m) product(m, 1, alone[m], alone2[m]);
            double worst = 0;
            for (int64_t m = 0; m < 16; ++m)
                for (int64_t n = 0; n < s.N; ++n) {
                    double ref = bias[n];
                    for (int64_t k = 0; k < s.K; ++k)
                        ref += double(x[m * s.K + k]) * plain.at(static_cast<size_t>(n * s.K + k));
                    if (gelu) ref = geluRef(ref);
                    if (residual) ref += start[m * s.N + n];
                    worst = std::max(worst, std::abs(ref - alone[m][n]));
                }
            EXPECT_LT(worst, 1e-3) << s.N << "x" << s.K << (gelu ? " gelu" : "")
                                   << (residual ? " residual" : "");
            for (int64_t M : {2, 3, 4, 5, 8, 11, 16}) {
                std::vector<float> y, y2;
                product(0, M, y, y2);
                for (int64_t m = 0; m < M; ++m) {
                    EXPECT_EQ(std::vector<float>(y.begin() + m * s.N, y.begin() + (m + 1) * s.N), alone[m])
                        << M << " rows, row " << m << ", " << s.N << "x" << s.K << (gelu ? " gelu" : "")
                        << (residual ? " residual" : "");
                    EXPECT_EQ(std::vector<float>(y2.begin() + m * 33, y2.begin() + (m + 1) * 33), alone2[m])
                        << M << " rows, row " << m << ", second weight";
                }
            }
        }
    }
}

// An attention's three projections of one input in one loop, with widths that leave partial
// panels and tiles, against one product each (the same arithmetic, so equal results).
TEST_P(RuntimeProducts, PackedProductsOfOneInputMatchSingleProducts) {
    Weight a = randomHalfWeight(200, 72, 12), b = randomHalfWeight(33, 72, 13), c = randomHalfWeight(130, 72, 14);
    for (Weight* w : {&a, &b, &c}) w->packPanels();
    const auto bias = randomVector(200, 15);
    for (int64_t M : {3, 37, 150}) {
        const auto x = randomVector(static_cast<size_t>(M * 72), 16);
        std::vector<float> ya(M * 200), yb(M * 33), yc(M * 130), ra(M * 200), rb(M * 33), rc(M * 130);
        const gemm::PackedProduct products[] = {{&a, bias.data(), ya.data()}, {&b, nullptr, yb.data()}, {&c, bias.data(), yc.data()}};
        gemm::packedLinears(x.data(), M, products, 3);
        ops::linear(x.data(), M, 72, a, bias.data(), ra.data());
        ops::linear(x.data(), M, 72, b, nullptr, rb.data());
        ops::linear(x.data(), M, 72, c, bias.data(), rc.data());
        EXPECT_EQ(ya, ra) << M;
        EXPECT_EQ(yb, rb) << M;
        EXPECT_EQ(yc, rc) << M;
    }
}

// A feed-forward in one call gives the bits of its two products (the GELU one, then the
// residual one): hidden widths that end a pair and a tile part-way (45, 33) or on whole tiles
// (256), row counts that end a row panel part-way, no first bias. Where the path has no
// one-call form (or the depth takes more than one block), it says so and leaves y alone.
TEST_P(RuntimeProducts, FeedForwardInOneCallGivesTheBitsOfItsTwoProducts) {
    struct Case {
        int64_t M, K, H;
        bool firstBias;
    };
    for (const Case& c : {Case{37, 64, 45, true}, Case{5, 96, 33, true}, Case{150, 40, 256, false}, Case{13, 1280, 70, true},
                          Case{20, 1301, 40, true}}) {
        Weight w1 = randomHalfWeight(c.H, c.K, 21), w2 = randomHalfWeight(c.K, c.H, 22);
        for (Weight* w : {&w1, &w2}) {
            if (kernels::bf16(path())) {
                w->packPanelsBf16();
            } else {
                w->packPanels();
            }
        }
        const auto x = randomVector(static_cast<size_t>(c.M * c.K), 23), b1 = randomVector(static_cast<size_t>(c.H), 24),
                   b2 = randomVector(static_cast<size_t>(c.K), 25), y0 = randomVector(static_cast<size_t>(c.M * c.K), 26);
        const float* first = c.firstBias ? b1.data() : nullptr;
        std::vector<float> y = y0, hidden(static_cast<size_t>(c.M * c.H)), want = y0;
        const bool done = gemm::packedFeedForward(x.data(), c.M, w1, first, w2, b2.data(), y.data());
        if (path() == kernels::Path::Avx512Bf16 && c.K <= 1280) {
            EXPECT_TRUE(done) << c.M << "x" << c.K << "x" << c.H;
        }
        if (!done) {
            EXPECT_EQ(y, y0) << c.M << "x" << c.K << "x" << c.H;
            continue;
        }
        gemm::packedLinear(x.data(), c.M, w1, first, hidden.data(), true, false);
        gemm::packedLinear(hidden.data(), c.M, w2, b2.data(), want.data(), false, true);
        EXPECT_EQ(y, want) << c.M << "x" << c.K << "x" << c.H;
    }
}

// The larger of two differences, NaN once either is NaN (std::max would drop it).
double worseOf(double worst, double err) { return std::isnan(worst) || std::isnan(err) ? err + worst : std::max(worst, err); }

struct AttentionCase {
    int64_t Tq, Tk, d, heads;
    float apart = 0.0f;  // queries moved by -apart and keys by +apart: every score far below zero
};

// The largest difference between ops::attention (in float32 or bfloat16) and a double loop, on
// random queries, keys and values of the case's sizes.
double attentionError(const AttentionCase& c, bool bf16) {
    auto q = randomVector(static_cast<size_t>(c.Tq * c.d), 1), k = randomVector(static_cast<size_t>(c.Tk * c.d), 2);
    const auto v = randomVector(static_cast<size_t>(c.Tk * c.d), 3);
    for (auto& x : q) x -= c.apart;
    for (auto& x : k) x += c.apart;
    std::vector<float> out(static_cast<size_t>(c.Tq * c.d), 7.0f);
    ops::attention(q.data(), k.data(), v.data(), c.Tq, c.Tk, c.d, c.heads, out.data(), bf16);
    const int64_t dh = c.d / c.heads;
    double worst = 0;
    std::vector<double> p(static_cast<size_t>(c.Tk));
    for (int64_t h = 0; h < c.heads; ++h)
        for (int64_t i = 0; i < c.Tq; ++i) {
            double mx = -1e300, sum = 0;
            for (int64_t t = 0; t < c.Tk; ++t) {
                double dot = 0;
                for (int64_t e = 0; e < dh; ++e) dot += double(q[i * c.d + h * dh + e]) * k[t * c.d + h * dh + e];
                p[t] = dot / std::sqrt(double(dh));
                mx = std::max(mx, p[t]);
            }
            for (auto& x : p) sum += (x = std::exp(x - mx));
            for (int64_t e = 0; e < dh; ++e) {
                double ref = 0;
                for (int64_t t = 0; t < c.Tk; ++t) ref += p[t] / sum * v[t * c.d + h * dh + e];
                worst = worseOf(worst, std::abs(ref - out[i * c.d + h * dh + e]));
            }
        }
    return worst;
}

// Multi-head attention against a double loop: query and key counts that leave partial
// blocks (the last block of 32 queries ending 1, 5, 9 and 13 rows into a row panel of 12), head
// widths below, at and above a vector panel, one and several heads; no keys at all (zeros, not
// a division by an empty sum); and scores
// all far below zero (about -100, where e^x underflows), which only a softmax that shifts by
// the largest real score, not by a padding row's zero, keeps finite.
TEST_P(RuntimeProducts, AttentionMatchesAPlainLoop) {
    for (const AttentionCase& c : {AttentionCase{1, 1, 8, 1}, AttentionCase{33, 50, 40, 2}, AttentionCase{70, 13, 128, 2},
                                   AttentionCase{45, 100, 96, 1}, AttentionCase{64, 37, 384, 6}, AttentionCase{5, 7, 8, 1, 6.0f},
                                   AttentionCase{20, 13, 16, 2, 6.0f}, AttentionCase{29, 40, 64, 1}, AttentionCase{21, 40, 64, 1},
                                   AttentionCase{3, 0, 8, 1}})
        EXPECT_LT(attentionError(c, false), 1e-4) << c.Tq << " queries, " << c.Tk << " keys, d " << c.d << ", " << c.heads << " heads";
}

// Layer norm against a double loop, in place and not: widths that leave a vector tail, and
// rows far from zero with a small spread (100 + noise of 0.01), whose variance a float sum,
// or one taken as E[x^2] - E[x]^2, loses.
TEST_P(RuntimeProducts, LayerNormMatchesAPlainLoop) {
    for (int64_t d : {1, 13, 384, 1283}) {
        for (float offset : {0.0f, 100.0f}) {
            const int64_t rows = 5;
            auto x = randomVector(static_cast<size_t>(rows * d), 41);
            for (size_t i = 0; i < x.size(); ++i) x[i] = offset + (offset != 0.0f ? 0.01f : 1.0f) * x[i];
            const auto gamma = randomVector(static_cast<size_t>(d), 42), beta = randomVector(static_cast<size_t>(d), 43);
            std::vector<float> y(x.size(), 5.0f), inPlace = x;
            ops::layerNorm(x.data(), rows, d, gamma.data(), beta.data(), 1e-5f, y.data());
            ops::layerNorm(inPlace.data(), rows, d, gamma.data(), beta.data(), 1e-5f, inPlace.data());
            double worst = 0;
            for (int64_t r = 0; r < rows; ++r) {
                double mean = 0, var = 0;
                for (int64_t i = 0; i < d; ++i) mean += x[r * d + i];
                mean /= double(d);
                for (int64_t i = 0; i < d; ++i) var += (x[r * d + i] - mean) * (x[r * d + i] - mean);
                var /= double(d);
                for (int64_t i = 0; i < d; ++i) {
                    const double want = (x[r * d + i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i];
                    worst = worseOf(worst, std::abs(want - y[r * d + i]));
                }
            }
            EXPECT_LT(worst, offset != 0.0f ? 5e-3 : 1e-5) << "d " << d << ", rows about " << offset;
            EXPECT_EQ(inPlace, y) << "d " << d << ", rows about " << offset << ", in place";
        }
    }
}

// A decoder step's cross-attention over keys and values packed for it, against a double loop
// over the float16-rounded projections: several windows, position counts that leave a partial
// key panel, head widths below, between and above the vector blocks; the attention weights
// handed to the caller are each window's and head's softmax.
TEST_P(RuntimeProducts, StepCrossAttentionMatchesAPlainLoop) {
    struct Case {
        int64_t W, d, heads;
    };
    for (const Case& c : {Case{13, 16, 2}, Case{37, 40, 2}, Case{100, 144, 2}, Case{21, 128, 1}, Case{8, 12, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.W << " positions, d " << c.d << ", " << c.heads << " heads");
        constexpr int64_t B = 3;
        const int64_t dh = c.d / c.heads;
        std::vector<std::vector<float>> k, v;
        std::vector<std::vector<uint16_t>> kp, vp;
        std::vector<const uint16_t*> keys, values;
        for (int64_t b = 0; b < B; ++b) {
            k.push_back(randomVector(static_cast<size_t>(c.W * c.d), 10 + static_cast<uint32_t>(b)));
            v.push_back(randomVector(static_cast<size_t>(c.W * c.d), 20 + static_cast<uint32_t>(b)));
            for (auto* m : {&k.back(), &v.back()})
                for (auto& x : *m) x = halfToFloat(floatToHalf(x * 3.0f));
            kp.emplace_back(crossKeysSize(c.W, c.d), uint16_t{0x7e00});  // NaN where the packing leaves a hole
            vp.emplace_back(static_cast<size_t>(c.W * c.d), uint16_t{0x7e00});
            packCrossKeys(k.back().data(), c.W, c.d, c.heads, kp.back().data());
            packCrossValues(v.back().data(), c.W, c.d, c.heads, vp.back().data());
            keys.push_back(kp.back().data());
            values.push_back(vp.back().data());
        }
        const auto q = randomVector(static_cast<size_t>(B * c.d), 30);
        std::vector<float> out(static_cast<size_t>(B * c.d), 9.0f);
        std::vector<std::vector<float>> weights(static_cast<size_t>(B * c.heads));
        stepCrossAttention(q.data(), keys.data(), values.data(), B, c.d, c.heads, c.W, out.data(),
                           [&](int64_t b, int64_t h, const std::vector<float>& w) { weights[static_cast<size_t>(b * c.heads + h)] = w; });
        double worstOut = 0, worstWeight = 0;
        for (int64_t b = 0; b < B; ++b)
            for (int64_t h = 0; h < c.heads; ++h) {
                std::vector<double> p(static_cast<size_t>(c.W));
                double mx = -1e300, sum = 0;
                for (int64_t t = 0; t < c.W; ++t) {
                    double dot = 0;
                    for (int64_t e = 0; e < dh; ++e) dot += double(q[b * c.d + h * dh + e]) * k[b][t * c.d + h * dh + e];
                    p[t] = dot / std::sqrt(double(dh));
                    mx = std::max(mx, p[t]);
                }
                for (auto& x : p) sum += (x = std::exp(x - mx));
                const auto& w = weights[static_cast<size_t>(b * c.heads + h)];
                ASSERT_EQ(w.size(), static_cast<size_t>(c.W)) << "window " << b << ", head " << h;
                for (int64_t t = 0; t < c.W; ++t) worstWeight = worseOf(worstWeight, std::abs(p[t] / sum - w[t]));
                for (int64_t e = 0; e < dh; ++e) {
                    double ref = 0;
                    for (int64_t t = 0; t < c.W; ++t) ref += p[t] / sum * v[b][t * c.d + h * dh + e];
                    worstOut = worseOf(worstOut, std::abs(ref - out[b * c.d + h * dh + e]));
                }
            }
        EXPECT_LT(worstOut, 1e-4);
        EXPECT_LT(worstWeight, 1e-5);
    }
}

// The bfloat16 path rounds its inputs once and sums in float32: against a double loop over
// the rounded inputs it agrees to float32 summation, so a misplaced or mis-rounded element
// (odd depths, partial row panels, column tails, depth blocks) shows. Attention also rounds
// its probabilities, so it is held to the rounding of bfloat16.
TEST_P(RuntimeProducts, BFloat16ProductsAndAttentionMatchAPlainLoop) {
    if (!kernels::bf16(path())) GTEST_SKIP() << "a float32 path";
    auto rounded = [](float v) { return double(bf16ToFloat(floatToBf16(v))); };
    struct Size {
        int64_t M, N, K;
    };
    // The last two depths take more than one depth block (an odd depth ends in half a pair):
    // each block's sums carry into the next, and the bias, GELU and residual go on once.
    for (const Size& s : {Size{1, 45, 300}, Size{3, 33, 17}, Size{13, 64, 33}, Size{37, 45, 301}, Size{150, 130, 520}, Size{25, 96, 1},
                          Size{29, 70, 1301}, Size{40, 33, 2600}}) {
        Weight w = randomHalfWeight(s.N, s.K, 3);
        const std::vector<float> wf = w.toFloat();
        w.packPanelsBf16();
        ASSERT_TRUE(w.bf16());
        const auto x = randomVector(static_cast<size_t>(s.M * s.K), 4);
        const auto bias = randomVector(static_cast<size_t>(s.N), 5);
        for (const auto& [gelu, residual] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
            std::vector<float> y(static_cast<size_t>(s.M * s.N), 123.0f);
            if (gelu || residual) gemm::packedLinear(x.data(), s.M, w, bias.data(), y.data(), gelu, residual);
            else ops::linear(x.data(), s.M, s.K, w, bias.data(), y.data());
            double worst = 0;
            for (int64_t m = 0; m < s.M; ++m)
                for (int64_t n = 0; n < s.N; ++n) {
                    double ref = bias[n];
                    for (int64_t k = 0; k < s.K; ++k) ref += rounded(x[m * s.K + k]) * rounded(wf[n * s.K + k]);
                    if (gelu) ref = geluRef(ref);
                    if (residual) ref += 123.0;
                    worst = std::max(worst, std::abs(ref - y[m * s.N + n]));
                }
            EXPECT_LT(worst, 1e-4) << s.M << "x" << s.N << "x" << s.K << (gelu ? " gelu" : "") << (residual ? " residual" : "");
        }
    }
    for (const AttentionCase& c : {AttentionCase{1, 1, 8, 1}, AttentionCase{33, 50, 40, 2}, AttentionCase{70, 13, 128, 2},
                                   AttentionCase{45, 101, 96, 1}, AttentionCase{64, 37, 384, 6}, AttentionCase{40, 300, 128, 2},
                                   AttentionCase{29, 40, 64, 1}, AttentionCase{21, 40, 64, 1}, AttentionCase{5, 7, 8, 1, 6.0f},
                                   AttentionCase{20, 13, 16, 2, 6.0f}, AttentionCase{3, 0, 8, 1}})
        EXPECT_LT(attentionError(c, true), 2e-2) << c.Tq << " queries, " << c.Tk << " keys, d " << c.d << ", " << c.heads << " heads";
}

TEST_P(RuntimeProducts, StridedProductsMatchAPlainLoop) {
    if (!gemm::available()) GTEST_SKIP() << "the " << kernels::name(path()) << " path has no strided product of its own";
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

// Half conversions, one value at a time, in bulk (F16C where the processor has it, in
// whatever build) and in the SSE2 lanes of the loops without F16C, against the compiler's own
// IEEE conversion: every 16-bit pattern (NaN payloads bit for bit in the lanes), and
// floats at the rounding ties, the overflow edge, subnormals and random values. Odd counts
// leave tails for the one-at-a-time loop.
TEST(RuntimeOps, HalfConversionsAgreeWithIeeeInBulkAndOneByOne) {
    auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; };
    std::vector<uint16_t> halves(65536 + 3);
    for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i);
    std::vector<float> widened(halves.size());
    halfToFloat(halves.data(), widened.data(), widened.size());
    for (size_t i = 0; i < halves.size(); ++i) {
        _Float16 h;
        std::memcpy(&h, &halves[i], sizeof h);
        const float want = static_cast<float>(h);
        ASSERT_TRUE(same(halfToFloat(halves[i]), want)) << "half bits " << halves[i];
        ASSERT_TRUE(same(widened[i], want)) << "half bits " << halves[i] << " in bulk";
    }
    for (size_t i = 0; i + 8 <= 65536; i += 8) {
        float lanes[8];
        __m128 lo, hi;
        halfToFloat8(halves.data() + i, lo, hi);
        _mm_storeu_ps(lanes, lo);
        _mm_storeu_ps(lanes + 4, hi);
        for (size_t j = 0; j < 8; ++j) {
            const float want = halfToFloat(halves[i + j]);
            ASSERT_EQ(std::memcmp(&lanes[j], &want, sizeof want), 0) << "half bits " << halves[i + j] << " in SSE2 lanes";
        }
    }
    std::vector<float> floats = {0.0f, -0.0f, 1.0f, 65504.0f, 65519.99f, 65520.0f, -65520.0f, 1e9f, 6.1035156e-05f, 6.0e-08f,
                                 2.9e-08f, 3.0e-08f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 1.0f + 1.0f / 4096,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t b = bits(rng);
        float f;
        std::memcpy(&f, &b, sizeof f);
        floats.push_back(f);
    }
    std::vector<uint16_t> narrowed(floats.size());
    floatToHalf(floats.data(), narrowed.data(), floats.size());
    for (size_t i = 0; i < floats.size(); ++i) {
        const _Float16 h = static_cast<_Float16>(floats[i]);
        uint16_t want;
        std::memcpy(&want, &h, sizeof want);
        const float back = halfToFloat(want);
        ASSERT_TRUE(same(halfToFloat(floatToHalf(floats[i])), back)) << floats[i];
        ASSERT_TRUE(same(halfToFloat(narrowed[i]), back)) << floats[i] << " in bulk";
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
    // Whichever chunk holds the later items throws, however many threads split the loop (one
    // thread takes it all in a single chunk).
    EXPECT_THROW(ThreadPool::parallelFor(100, 1, [](size_t, size_t b) {
                     if (b > 50) throw std::runtime_error("chunk failed");
                 }),
                 std::runtime_error);
}

}  // namespace
}  // namespace platform::runtime
