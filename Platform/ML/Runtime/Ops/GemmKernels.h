#pragma once

// The products of one instruction-set path, as a table: each path's source file fills one
// (GemmPlain.cpp, GemmAvx2.cpp, GemmAvx512.cpp, GemmAvx512Bf16.cpp, GemmAmx.cpp) and Gemm.cpp
// forwards every call to the active path's table. Internal to the runtime (and its tests).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"

namespace platform::runtime::gemm {

struct Kernels {
    kernels::Path path;
    bool bf16;  // multiplies weights packed as bfloat16 pairs
    void (*packedLinear)(const float* x, int64_t M, const Weight& w, const float* bias, float* y, bool gelu, bool residual);
    void (*packedLinears)(const float* x, int64_t M, const PackedProduct* products, size_t count);
    void (*packedSteps)(int64_t M, const StepProduct* products, size_t count);
    void (*packedVectors)(const PackedVector* products, size_t count);
    void (*packedRows)(const float* x, const Weight& w, const float* bias, int64_t r0, int64_t r1, float* y);
    // The AVX-512 paths' own products, and the attention of those paths and AVX2; null elsewhere
    // (callers fall back to OpenBLAS and their own loops).
    void (*tile)(const float* x, int64_t K, const Weight& w, const float* bias, float* y, int64_t ldy, int64_t m0, int64_t m1,
                 int64_t n0, int64_t n1);
    void (*product)(const float* a, int64_t lda, const float* b, int64_t strideN, int64_t strideK, float* c, int64_t ldc, int64_t M,
                    int64_t N, int64_t K, float alpha, bool accumulate);
    void (*attention)(const float* q, const float* k, const float* v, int64_t Tq, int64_t Tk, int64_t d, int64_t heads, float* out,
                      bool bf16);
    // The AVX-512 BF16 path's feed-forward in one call (packedFeedForward); null elsewhere.
    bool (*feedForward)(const float* x, int64_t M, const Weight& w1, const float* b1, const Weight& w2, const float* b2, float* y);
};

namespace plain { extern const Kernels table; }
namespace avx2 { extern const Kernels table; }
namespace avx512 { extern const Kernels table; }
namespace avx512bf16 { extern const Kernels table; }
namespace amx { extern const Kernels table; }

const Kernels& kernelsFor(kernels::Path path);

// The row panels of a tiled product cut into `count` row tiles: of `height` panels each (the last
// holding what is left), or with no height as evenly as they go (the taller ones first). Row tile r
// holds panels [begin(r), begin(r + 1)).
struct RowTiles {
    int64_t panels = 0, count = 1, height = 0;
    int64_t begin(int64_t r) const {
        return height > 0 ? std::min(panels, r * height) : r * (panels / count) + std::min(r, panels % count);
    }
};

// The row tiles of a product of `rowPanels` row panels, given its column tiles' widths (in weight
// panels, in the order the loop hands them out, column fastest), with at least four tiles a thread
// and rows of at most `maxHeight` panels. With few tiles a thread, of the even cuts into up to
// twice that many and of the cuts into equal heights, the one whose tiles end soonest when the pool
// hands them out (fewer tiles on a tie); with many, the fewest of equal heights. Which rows share a tile changes no result, only how the work falls on the
// threads.
RowTiles rowTiles(const std::vector<int64_t>& widths, int64_t rowPanels, int64_t maxHeight, size_t threads);

// One turn's timing of one path: fills productSeconds and stepSeconds. The calibration's own
// clock unless a test hands in figures of its own.
using Timing = std::function<void(const Kernels& k, kernels::Measurement& m)>;

// The paths' self-check and timing over given tables (a test hands in a faulty one, or its
// own timing).
kernels::Choice calibrateTables(const std::vector<const Kernels*>& candidates, const Timing& timing = {});

}  // namespace platform::runtime::gemm
