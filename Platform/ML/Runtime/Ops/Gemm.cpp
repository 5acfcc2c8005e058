#include "Platform/ML/Runtime/Ops/Gemm.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <string>

#include "Platform/ML/Runtime/Ops/GemmKernels.h"

namespace platform::runtime::gemm {

const Kernels& kernelsFor(kernels::Path path) {
    switch (path) {
        case kernels::Path::Plain: return plain::table;
        case kernels::Path::Avx2: return avx2::table;
        case kernels::Path::Avx512: return avx512::table;
        case kernels::Path::Avx512Bf16: return avx512bf16::table;
        case kernels::Path::Amx: return amx::table;
    }
    return plain::table;
}

namespace {

// When tiles of these costs, handed out in order, end: each chunk goes to the thread that comes
// free first, in chunks of a quarter of each thread's part of what is left, as the pool's loops of
// independent items hand them out.
double tilesEnd(const std::vector<double>& costs, size_t threads) {
    std::priority_queue<double, std::vector<double>, std::greater<>> freeAt;
    for (size_t t = 0; t < threads; ++t) freeAt.push(0.0);
    double end = 0.0;
    for (size_t at = 0; at < costs.size();) {
        const size_t size = std::max<size_t>(1, (costs.size() - at) / (threads * 4));
        double done = freeAt.top();
        for (size_t i = at; i < std::min(costs.size(), at + size); ++i) done += costs[i];
        at += size;
        freeAt.pop();
        freeAt.push(done);
        end = std::max(end, done);
    }
    return end;
}

RowTiles planRowTiles(const std::vector<int64_t>& widths, int64_t rowPanels, int64_t maxHeight, size_t threads) {
    threads = std::max<size_t>(1, threads);
    const int64_t columns = static_cast<int64_t>(widths.size()), want = 4 * static_cast<int64_t>(threads);
    const int64_t wanted = std::max<int64_t>(1, (want + columns - 1) / columns);  // row tiles for four tiles a thread
    const int64_t lowest = std::clamp<int64_t>(std::max(wanted, (rowPanels + maxHeight - 1) / maxHeight), 1, rowPanels);
    // With many tiles a thread the last round is a small part of the loop: the fewest.
    if (lowest * columns >= 64 * static_cast<int64_t>(threads)) {
        const int64_t height = (rowPanels + lowest - 1) / lowest;
        return RowTiles{rowPanels, (rowPanels + height - 1) / height, height};
    }
    // At most 16 counts and 16 heights are tried, a few microseconds of the product's time.
    const int64_t highest = std::min({rowPanels, 2 * lowest, lowest + 15});
    // A tile costs its area and, per column, about a quarter of a row panel's work for its own
    // packing of the weights.
    constexpr double kTileCost = 0.25;
    RowTiles best{rowPanels, lowest, 0};
    double bestEnd = std::numeric_limits<double>::infinity();
    std::vector<double> costs;
    auto consider = [&](const RowTiles& candidate) {
        if (candidate.count < lowest) return;  // too few tiles, or too tall
        costs.clear();
        for (int64_t r = 0; r < candidate.count; ++r) {
            const double height = static_cast<double>(candidate.begin(r + 1) - candidate.begin(r));
            for (const int64_t width : widths) costs.push_back(static_cast<double>(width) * (height + kTileCost));
        }
        const double end = tilesEnd(costs, threads);
        if (end < bestEnd * (1.0 - 1e-9)) {
            bestEnd = end;
            best = candidate;
        }
    };
    for (int64_t count = lowest; count <= highest; ++count) consider(RowTiles{rowPanels, count, 0});
    // Equal heights leave a shorter last row of tiles, which can fill the last round better.
    const int64_t tallest = std::min({maxHeight, rowPanels, (rowPanels + wanted - 1) / wanted});
    for (int64_t height = tallest; height >= std::max((rowPanels + highest - 1) / highest, tallest - 15); --height)
        consider(RowTiles{rowPanels, (rowPanels + height - 1) / height, height});
    return best;
}

}  // namespace

RowTiles rowTiles(const std::vector<int64_t>& widths, int64_t rowPanels, int64_t maxHeight, size_t threads) {
    if (rowPanels <= 1 || widths.empty()) return RowTiles{std::max<int64_t>(0, rowPanels), 1, 0};
    // A network asks for the same few shapes over and over: the plans of the last ones are kept.
    struct Kept {
        std::vector<int64_t> widths;
        int64_t rowPanels, maxHeight;
        size_t threads;
        RowTiles rows;
    };
    thread_local std::vector<Kept> kept;
    for (const Kept& k : kept)
        if (k.rowPanels == rowPanels && k.maxHeight == maxHeight && k.threads == threads && k.widths == widths) return k.rows;
    const RowTiles rows = planRowTiles(widths, rowPanels, maxHeight, threads);
    if (kept.size() >= 16) kept.erase(kept.begin());
    kept.push_back({widths, rowPanels, maxHeight, threads, rows});
    return rows;
}

namespace {

const Kernels& current() { return kernelsFor(kernels::active()); }

// The fastest bfloat16 path this processor runs, for bfloat16 weights met on a float32 path
// (weights packed before the path changed).
const Kernels& bf16Kernels() {
    if (kernels::runnable(kernels::Path::Amx) && kernels::firstChoice().path == kernels::Path::Amx) return amx::table;
    if (kernels::runnable(kernels::Path::Avx512Bf16)) return avx512bf16::table;
    if (kernels::runnable(kernels::Path::Amx)) return amx::table;
    throw std::logic_error("bfloat16 weights on a processor without bfloat16 products");
}

const Kernels& forWeight(const Weight& w) {
    const Kernels& k = current();
    return w.bf16() && !k.bf16 ? bf16Kernels() : k;
}

}  // namespace

bool available() { return current().tile != nullptr; }

bool attentionAvailable() { return current().attention != nullptr; }

bool bf16Available() { return kernels::runnable(kernels::Path::Avx512Bf16) || kernels::runnable(kernels::Path::Amx); }

Precision precision() { return current().bf16 ? Precision::BFloat16 : Precision::Float32; }

void setPrecision(Precision p) {
    if (p == precision()) return;
    if (p == Precision::BFloat16) {
        if (!bf16Available()) throw std::invalid_argument("this processor has no bfloat16 products");
        kernels::setActive(bf16Kernels().path);
        return;
    }
    // The float32 products of the same instruction set (every bfloat16 path has AVX-512).
    kernels::setActive(kernels::Path::Avx512);
}

void tile(const float* x, int64_t K, const Weight& w, const float* bias, float* y, int64_t ldy, int64_t m0, int64_t m1, int64_t n0,
          int64_t n1) {
    const Kernels& k = current();
    if (!k.tile) throw std::logic_error(std::string("no packed product on the ") + kernels::name(k.path) + " path");
    k.tile(x, K, w, bias, y, ldy, m0, m1, n0, n1);
}

void product(const float* a, int64_t lda, const float* b, int64_t strideN, int64_t strideK, float* c, int64_t ldc, int64_t M,
             int64_t N, int64_t K, float alpha, bool accumulate) {
    const Kernels& k = current();
    if (!k.product) throw std::logic_error(std::string("no packed product on the ") + kernels::name(k.path) + " path");
    k.product(a, lda, b, strideN, strideK, c, ldc, M, N, K, alpha, accumulate);
}

void packedLinear(const float* x, int64_t M, const Weight& w, const float* bias, float* y, bool gelu, bool residual) {
    forWeight(w).packedLinear(x, M, w, bias, y, gelu, residual);
}

bool packedFeedForward(const float* x, int64_t M, const Weight& w1, const float* b1, const Weight& w2, const float* b2, float* y) {
    const Kernels& k = forWeight(w1);
    return k.feedForward && k.feedForward(x, M, w1, b1, w2, b2, y);
}

void packedLinears(const float* x, int64_t M, const PackedProduct* products, size_t count) {
    if (count == 0) return;
    forWeight(*products[0].w).packedLinears(x, M, products, count);
}

void packedVectors(const PackedVector* products, size_t count) {
    if (count == 0) return;
    forWeight(*products[0].w).packedVectors(products, count);
}

void packedSteps(int64_t M, const StepProduct* products, size_t count) { current().packedSteps(M, products, count); }

void packedRows(const float* x, const Weight& w, const float* bias, int64_t r0, int64_t r1, float* y) {
    forWeight(w).packedRows(x, w, bias, r0, r1, y);
}

void attention(const float* q, const float* k, const float* v, int64_t Tq, int64_t Tk, int64_t d, int64_t heads, float* out, bool bf16) {
    const Kernels& kern = bf16 && !current().bf16 ? bf16Kernels() : current();
    if (!kern.attention) throw std::logic_error(std::string("no packed attention on the ") + kernels::name(kern.path) + " path");
    kern.attention(q, k, v, Tq, Tk, d, heads, out, bf16);
}

}  // namespace platform::runtime::gemm
