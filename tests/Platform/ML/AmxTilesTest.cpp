// The AMX products' code on processors without AMX: the same kernel source, its tile
// instructions carried out in software after the instructions' reference semantics (per thread,
// as the hardware keeps the tile state), checked against the plain path. What this covers is
// what a processor with tiles would otherwise be the first to run: the tile configuration, the
// input's and the weights' layouts as tiles, the blocks' loops and the stores behind them. On a
// processor with tiles the same cases run on its own tiles too, through the path's real table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "Platform/ML/Runtime/Ops/GemmKernels.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime::gemm::softamx {

struct TileState {
    bool configured = false;
    uint16_t colsb[8] = {};
    uint8_t rows[8] = {};
    alignas(64) uint8_t data[8][16][64] = {};
};
thread_local TileState state;

std::mutex faultMutex;
std::vector<std::string> faults;

// What the processor would answer with #UD or #GP: kept and reported by the test.
void fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(faultMutex);
    if (faults.size() < 20) faults.push_back(what);
}

bool usable(int t, const char* op) {
    if (!state.configured) {
        fault(std::string(op) + " before the tiles were configured on this thread");
        return false;
    }
    if (t < 0 || t > 7) {
        fault(std::string(op) + " on tile " + std::to_string(t));
        return false;
    }
    return true;
}

float element(int t, int row, int col) {
    float f;
    std::memcpy(&f, state.data[t][row] + 4 * col, 4);
    return f;
}

float bf16At(int t, int row, int index) {
    uint16_t b;
    std::memcpy(&b, state.data[t][row] + 2 * index, 2);
    return bf16ToFloat(b);
}

// ldtilecfg: palette 1, 8 tiles of at most 16 rows of 64 bytes.
void _tile_loadconfig(const void* config) {
    const auto* c = static_cast<const uint8_t*>(config);
    state = TileState{};
    if (c[0] != 1) {
        fault("palette " + std::to_string(c[0]));
        return;
    }
    if (c[1] != 0) fault("start row " + std::to_string(c[1]));
    for (int i = 2; i < 16; ++i)
        if (c[i] != 0) fault("reserved configuration byte " + std::to_string(i));
    for (int t = 0; t < 16; ++t) {
        uint16_t colsb;
        std::memcpy(&colsb, c + 16 + 2 * t, 2);
        const uint8_t rows = c[48 + t];
        if (t >= 8) {
            if (colsb || rows) fault("tile " + std::to_string(t) + " configured (palette 1 has 8)");
            continue;
        }
        if (colsb > 64 || rows > 16 || (colsb == 0) != (rows == 0)) fault("tile " + std::to_string(t) + " shape");
        state.colsb[t] = colsb;
        state.rows[t] = rows;
    }
    state.configured = true;
}

void _tile_release() { state = TileState{}; }

void tileZero(int t) {
    if (usable(t, "tilezero")) std::memset(state.data[t], 0, sizeof state.data[t]);
}

void tileLoad(int t, const void* base, long stride) {
    if (!usable(t, "tileloadd")) return;
    std::memset(state.data[t], 0, sizeof state.data[t]);
    for (int r = 0; r < state.rows[t]; ++r) std::memcpy(state.data[t][r], static_cast<const uint8_t*>(base) + r * stride, state.colsb[t]);
}

void tileStore(int t, void* base, long stride) {
    if (!usable(t, "tilestored")) return;
    for (int r = 0; r < state.rows[t]; ++r) std::memcpy(static_cast<uint8_t*>(base) + r * stride, state.data[t][r], state.colsb[t]);
}

// tdpbf16ps: c[m][n] += a[m][2k] b[k][2n] + a[m][2k+1] b[k][2n+1], in the instruction's order.
void tileDotBf16(int c, int a, int b) {
    if (!usable(c, "tdpbf16ps") || !usable(a, "tdpbf16ps") || !usable(b, "tdpbf16ps")) return;
    if (c == a || c == b || a == b) fault("tdpbf16ps with a tile used twice");
    if (state.rows[c] != state.rows[a] || state.colsb[c] != state.colsb[b] || state.rows[b] != state.colsb[a] / 4) {
        fault("tdpbf16ps on tiles of mismatched shapes");
        return;
    }
    for (int m = 0; m < state.rows[c]; ++m) {
        float out[16];
        for (int n = 0; n < state.colsb[c] / 4; ++n) out[n] = element(c, m, n);
        for (int k = 0; k < state.colsb[a] / 4; ++k)
            for (int n = 0; n < state.colsb[c] / 4; ++n) {
                out[n] += bf16At(a, m, 2 * k) * bf16At(b, k, 2 * n);
                out[n] += bf16At(a, m, 2 * k + 1) * bf16At(b, k, 2 * n + 1);
            }
        std::memcpy(state.data[c][m], out, static_cast<size_t>(state.colsb[c]));
    }
}

}  // namespace platform::runtime::gemm::softamx

#undef _tile_zero
#undef _tile_loadd
#undef _tile_stored
#undef _tile_dpbf16ps
#define _tile_zero(t) tileZero(t)
#define _tile_loadd(t, base, stride) tileLoad(t, base, stride)
#define _tile_stored(t, base, stride) tileStore(t, base, stride)
#define _tile_dpbf16ps(c, a, b) tileDotBf16(c, a, b)

#define SONAVEL_GEMM_BF16 1
#define SONAVEL_GEMM_AMX 1
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,avx512bf16,fma,f16c,bmi,bmi2,lzcnt,popcnt")

namespace platform::runtime::gemm::softamx {

#include "Platform/ML/Runtime/Ops/GemmAvx512.inl"

}  // namespace platform::runtime::gemm::softamx

#pragma GCC pop_options
#undef SONAVEL_GEMM_BF16
#undef SONAVEL_GEMM_AMX

namespace platform::runtime {
namespace {

std::vector<float> bf16Exact(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = bf16ToFloat(floatToBf16(u(rng)));
    return v;
}

// A weight [N, K] whose values are exact in both float16 and bfloat16, so the paths multiply
// the same numbers and only the order of the sums differs.
Weight bf16ExactWeight(int64_t N, int64_t K, uint32_t seed) {
    Weight w(DType::Float16, {N, K});
    const auto v = bf16Exact(w.count(), seed);
    for (size_t i = 0; i < w.count(); ++i) w.mutableHalf()[i] = floatToHalf(v[i]);
    return w;
}

std::string firstDifference(const std::vector<float>& got, const std::vector<float>& want, int64_t N) {
    for (size_t i = 0; i < got.size(); ++i)
        if (!(std::abs(got[i] - want[i]) <= 1e-3f * (1.0f + std::abs(want[i]))))
            return "row " + std::to_string(static_cast<int64_t>(i) / N) + ", column " + std::to_string(static_cast<int64_t>(i) % N) +
                   ": " + std::to_string(got[i]) + " against " + std::to_string(want[i]);
    return {};
}

// Where the tile instructions are carried out: in software (above), or by this processor.
enum class Tiles { Software, Processor };

class TileProducts : public ::testing::TestWithParam<Tiles> {
protected:
    void SetUp() override {
        if (GetParam() == Tiles::Processor) {
            if (!kernels::runnable(kernels::Path::Amx))
                GTEST_SKIP() << "the AMX products on this processor's own tiles are skipped by design: "
                             << kernels::whyNot(kernels::Path::Amx);
            return;
        }
        // The kernel's non-tile half is AVX-512 with bfloat16 conversions.
        if (!kernels::runnable(kernels::Path::Avx512Bf16))
            GTEST_SKIP() << "the AMX products' code on software tiles is skipped by design on this processor: "
                         << kernels::whyNot(kernels::Path::Avx512Bf16);
        std::lock_guard<std::mutex> lock(gemm::softamx::faultMutex);
        gemm::softamx::faults.clear();
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(gemm::softamx::faultMutex);
        for (const auto& f : gemm::softamx::faults) ADD_FAILURE() << "the tile code would fault: " << f;
        gemm::softamx::faults.clear();
    }
    const gemm::Kernels& amx = GetParam() == Tiles::Processor ? gemm::amx::table : gemm::softamx::table;
    const gemm::Kernels& plain = gemm::plain::table;
};

// One product a case: the row count leaves a partial 32-row block (or one block, or hundreds,
// so the threads' tiles cover several blocks each), the output count a partial 32-wide panel,
// and the depth is whole tiles (the tile kernel) or not (the vector kernel the file keeps for
// those); the bias, fused GELU and residual go through the stores behind the tiles.
TEST_P(TileProducts, MatchThePlainPath) {
    struct Case {
        int64_t M, K, N;
        bool bias, gelu, residual;
    };
    const Case cases[] = {
        {37, 96, 45, true, false, false},  {70, 64, 100, true, true, false},  {33, 32, 64, false, false, true},
        {32, 512, 32, true, false, true},  {5, 128, 17, true, true, false},   {700, 64, 64, true, false, false},
        {3000, 64, 96, false, true, true}, {1500, 384, 40, true, false, false}, {40, 70, 45, true, false, true},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("M " + std::to_string(c.M) + ", K " + std::to_string(c.K) + ", N " + std::to_string(c.N));
        const Weight w = bf16ExactWeight(c.N, c.K, ++seed);
        Weight wPlain = w, wAmx = w;
        wPlain.packPanels();
        wAmx.packPanelsBf16();
        const auto x = bf16Exact(static_cast<size_t>(c.M * c.K), ++seed);
        const auto bias = bf16Exact(static_cast<size_t>(c.N), ++seed);
        std::vector<float> want = bf16Exact(static_cast<size_t>(c.M * c.N), ++seed), got = want;
        plain.packedLinear(x.data(), c.M, wPlain, c.bias ? bias.data() : nullptr, want.data(), c.gelu, c.residual);
        amx.packedLinear(x.data(), c.M, wAmx, c.bias ? bias.data() : nullptr, got.data(), c.gelu, c.residual);
        EXPECT_EQ(firstDifference(got, want, c.N), "");
    }
}

// Products that share one input go through one tiled call: their column tiles lie end to end,
// and each tile must find its own product's weights, bias and output.
TEST_P(TileProducts, SharingAnInputFindTheirOwnWeights) {
    const int64_t M = 300, K = 128;
    const int64_t outputs[] = {45, 64, 200, 7};
    std::vector<Weight> plainW, amxW;
    std::vector<std::vector<float>> biases, want, got;
    uint32_t seed = 100;
    for (int64_t N : outputs) {
        const Weight w = bf16ExactWeight(N, K, ++seed);
        plainW.push_back(w);
        plainW.back().packPanels();
        amxW.push_back(w);
        amxW.back().packPanelsBf16();
        biases.push_back(bf16Exact(static_cast<size_t>(N), ++seed));
        want.emplace_back(static_cast<size_t>(M * N), -7.0f);
        got.emplace_back(static_cast<size_t>(M * N), -7.0f);
    }
    const auto x = bf16Exact(static_cast<size_t>(M * K), ++seed);
    std::vector<gemm::PackedProduct> plainJobs, amxJobs;
    for (size_t i = 0; i < std::size(outputs); ++i) {
        plainJobs.push_back({&plainW[i], biases[i].data(), want[i].data()});
        amxJobs.push_back({&amxW[i], biases[i].data(), got[i].data()});
    }
    plain.packedLinears(x.data(), M, plainJobs.data(), plainJobs.size());
    amx.packedLinears(x.data(), M, amxJobs.data(), amxJobs.size());
    for (size_t i = 0; i < std::size(outputs); ++i) EXPECT_EQ(firstDifference(got[i], want[i], outputs[i]), "") << "product " << i;
}

// The calibration's own self-check passes the tile path, so a processor with tiles can choose it.
TEST_P(TileProducts, PassTheCalibrationsSelfCheck) {
    const kernels::Choice c = gemm::calibrateTables({&amx});
    ASSERT_EQ(c.measured.size(), 1u);
    EXPECT_EQ(c.measured[0].path, kernels::Path::Amx);
    EXPECT_TRUE(c.measured[0].correct);
}

INSTANTIATE_TEST_SUITE_P(OnTiles, TileProducts, ::testing::Values(Tiles::Software, Tiles::Processor),
                         [](const ::testing::TestParamInfo<Tiles>& info) {
                             return info.param == Tiles::Software ? "Software" : "Processor";
                         });

// The software tiles refuse what the processor would: tile work on a thread that has not
// configured its tiles, and a configuration outside palette 1.
TEST(SoftwareTiles, RefuseWhatTheProcessorWouldRefuse) {
    {
        std::lock_guard<std::mutex> lock(gemm::softamx::faultMutex);
        gemm::softamx::faults.clear();
    }
    std::thread([] { gemm::softamx::tileZero(0); }).join();
    alignas(64) uint8_t config[64] = {};
    config[0] = 2;
    gemm::softamx::_tile_loadconfig(config);
    {
        std::lock_guard<std::mutex> lock(gemm::softamx::faultMutex);
        ASSERT_EQ(gemm::softamx::faults.size(), 2u);
        EXPECT_NE(gemm::softamx::faults[0].find("before the tiles were configured"), std::string::npos);
        EXPECT_NE(gemm::softamx::faults[1].find("palette 2"), std::string::npos);
        gemm::softamx::faults.clear();
    }
    gemm::softamx::_tile_release();
}

}  // namespace
}  // namespace platform::runtime
