// The speaker networks' convolutions one shape at a time, on the active kernel path: each shape
// of the embedder's residual trunk over one 30-s chunk (80 x 2998 filter-bank frames) and the
// segmenter's two 1-d convolutions over one 10-s window, with how many times one chunk runs it.
// Best and median wall of several runs after a warm-up, best CPU time, the rate, and a hash of
// the output's bits (the same inputs every run: a change that should leave a path's results as
// they were shows here). Beside it, OpenBLAS's sgemm on the same product (cout x cin*kh*kw
// against the im2col columns, built outside the timing) on the same thread count: the rate the
// processor gives a well-tuned product of that shape.
//
//   ConvBench [REPS]           (7 by default)
//   SONAVEL_KERNELS=<path> SONAVEL_THREADS=<n> ConvBench
//   OPENBLAS_CORETYPE=Haswell gives OpenBLAS the kernels of a processor without AVX-512.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "Clocks.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/PackedConv.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

using namespace platform::runtime;

namespace {

using sonavel::bench::cpuSeconds;
using sonavel::bench::wallSeconds;

struct Shape {
    const char* what;
    int64_t cout, cin, k, stride, H, W;
    int perChunk;   // runs of this shape in one chunk
    bool parallel;  // the segmenter runs its windows' convolutions on one thread each
};

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    double load[1] = {0};
    (void)getloadavg(load, 1);
    std::printf("processor: %s\nkernel path: %s (%s), %zu threads, load average at start %.1f\n",
                kernels::processorModel().c_str(), kernels::name(kernels::active()),
                kernels::firstChoice().how.c_str(), ThreadPool::threadCount(), load[0]);
    const char* coretype = std::getenv("OPENBLAS_CORETYPE");
    std::printf("OPENBLAS_CORETYPE=%s\n", coretype ? coretype : "unset");
    std::printf("%-40s %5s %9s %9s %9s %9s %9s | %9s %9s | %5s  %s\n", "convolution", "runs", "best ms", "median", "CPU-ms",
                "GFLOP/s", "chunk ms", "BLAS ms", "GFLOP/s", "ratio", "output hash");
    const Shape shapes[] = {
        {"stem      1->32   3x3     80x2998", 32, 1, 3, 1, 80, 2998, 1, true},
        {"stage 1  32->32   3x3     80x2998", 32, 32, 3, 1, 80, 2998, 6, true},
        {"stage 2  32->64   3x3 /2  80x2998", 64, 32, 3, 2, 80, 2998, 1, true},
        {"stage 2  32->64   1x1 /2  80x2998", 64, 32, 1, 2, 80, 2998, 1, true},
        {"stage 2  64->64   3x3     40x1499", 64, 64, 3, 1, 40, 1499, 7, true},
        {"stage 3  64->128  3x3 /2  40x1499", 128, 64, 3, 2, 40, 1499, 1, true},
        {"stage 3  64->128  1x1 /2  40x1499", 128, 64, 1, 2, 40, 1499, 1, true},
        {"stage 3 128->128  3x3     20x750", 128, 128, 3, 1, 20, 750, 11, true},
        {"stage 4 128->256  3x3 /2  20x750", 256, 128, 3, 2, 20, 750, 1, true},
        {"stage 4 128->256  1x1 /2  20x750", 256, 128, 1, 2, 20, 750, 1, true},
        {"stage 4 256->256  3x3     10x375", 256, 256, 3, 1, 10, 375, 5, true},
        {"sinc      1->80   1x251/10 1x480000", 80, 1, 251, 10, 1, 480000, 1, true},
        {"segmenter 80->60  1x5     1x5325", 60, 80, 5, 1, 1, 5325, 21, false},
        {"segmenter 60->60  1x5     1x1773", 60, 60, 5, 1, 1, 1773, 21, false},
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    double chunkMs = 0.0;
    for (const Shape& s : shapes) {
        const bool oneD = s.H == 1;
        const int64_t kh = oneD ? 1 : s.k, pad = oneD ? 0 : s.k / 2;
        std::vector<float> w(static_cast<size_t>(s.cout * s.cin * kh * s.k)), x(static_cast<size_t>(s.cin * s.H * s.W)),
            bias(static_cast<size_t>(s.cout));
        for (float& v : w) v = normal(rng);
        for (float& v : x) v = normal(rng);
        for (float& v : bias) v = normal(rng);
        const PackedConv conv(w.data(), s.cout, s.cin, kh, s.k, oneD ? 1 : s.stride, s.stride, pad, pad);
        std::vector<float> y(static_cast<size_t>(s.cout * conv.outHeight(s.H) * conv.outWidth(s.W)));
        auto once = [&] { conv.run(x.data(), s.H, s.W, bias.data(), nullptr, true, y.data(), s.parallel); };
        once();
        std::vector<double> walls;
        double bestCpu = 1e30;
        for (int r = 0; r < reps; ++r) {
            const double t = wallSeconds(), c = cpuSeconds();
            once();
            walls.push_back(wallSeconds() - t);
            bestCpu = std::min(bestCpu, cpuSeconds() - c);
        }
        std::sort(walls.begin(), walls.end());
        const double best = walls.front();
        chunkMs += 1e3 * best * s.perChunk;
        uint64_t hash = 1469598103934665603ull;  // FNV-1a
        for (const float v : y) {
            uint32_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            for (int i = 0; i < 4; ++i) hash = (hash ^ ((bits >> (8 * i)) & 0xffu)) * 1099511628211ull;
        }
        // OpenBLAS on the same product: weights [cout][cin*kh*kw] times the im2col columns.
        const int64_t Ho = conv.outHeight(s.H), Wo = conv.outWidth(s.W), Kd = s.cin * kh * s.k, Nc = Ho * Wo;
        const int64_t sH = oneD ? 1 : s.stride;
        std::vector<float> cols(static_cast<size_t>(Kd * Nc)), yb(y.size());
        for (int64_t c = 0; c < s.cin; ++c)
            for (int64_t i = 0; i < kh; ++i)
                for (int64_t j = 0; j < s.k; ++j) {
                    float* row = cols.data() + ((c * kh + i) * s.k + j) * Nc;
                    for (int64_t oh = 0; oh < Ho; ++oh)
                        for (int64_t ow = 0; ow < Wo; ++ow) {
                            const int64_t ih = oh * sH - pad + i, iw = ow * s.stride - pad + j;
                            row[oh * Wo + ow] = ih >= 0 && ih < s.H && iw >= 0 && iw < s.W ? x[(c * s.H + ih) * s.W + iw] : 0.0f;
                        }
                }
        openblas_set_num_threads(s.parallel ? static_cast<int>(ThreadPool::threadCount()) : 1);
        auto blasOnce = [&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(s.cout), static_cast<int>(Nc),
                        static_cast<int>(Kd), 1.0f, w.data(), static_cast<int>(Kd), cols.data(), static_cast<int>(Nc), 0.0f,
                        yb.data(), static_cast<int>(Nc));
        };
        blasOnce();
        double blasBest = 1e30;
        for (int r = 0; r < reps; ++r) {
            const double t = wallSeconds();
            blasOnce();
            blasBest = std::min(blasBest, wallSeconds() - t);
        }
        openblas_set_num_threads(1);
        const double flop = 2.0 * conv.macs(s.H, s.W);
        std::printf("%-40s %5d %9.3f %9.3f %9.3f %9.1f %9.1f | %9.3f %9.1f | %5.2f  %016llx\n", s.what, s.perChunk, 1e3 * best,
                    1e3 * walls[walls.size() / 2], 1e3 * bestCpu, flop / best / 1e9, 1e3 * best * s.perChunk, 1e3 * blasBest,
                    flop / blasBest / 1e9, blasBest / best, static_cast<unsigned long long>(hash));
    }
    (void)getloadavg(load, 1);
    std::printf("one chunk's convolutions: %.1f ms (best runs; the segmenter's on one thread); load average at end "
                "%.1f\n",
                chunkMs, load[0]);
    return 0;
}
