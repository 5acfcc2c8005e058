// The runtime's products on the shapes a one-hour meeting spends its time in, against OpenBLAS
// sgemm on the same work (float32 copies of the same weights, the same thread count), on the
// active kernel path: the encoder's projections and feed-forward (1,500 rows), and a decoder
// step of 8 windows at once (8 rows) against the feed-forward and the vocabulary.
// Best and median of several runs after a warm-up, wall and CPU time.
//
//   ProductBench [REPS] [WHICH]   (7 by default; WHICH: only the products whose name holds it)
//   SONAVEL_KERNELS=<path> SONAVEL_THREADS=<n> OPENBLAS_NUM_THREADS=<n> ProductBench
//   OPENBLAS_CORETYPE=Haswell gives OpenBLAS the kernels of a processor without AVX-512.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Ops/Elementwise.h"
#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Clocks.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/Tensor.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

using namespace platform::runtime;

namespace {

using sonavel::bench::cpuSeconds;
using sonavel::bench::wallSeconds;

struct Figures {
    double bestWall = 1e30, medianWall = 0, bestCpu = 1e30;
};

// Runs f reps times after a warm-up, each run after `before` (untimed).
template <class F, class G = void (*)()>
Figures measure(int reps, F&& f, G&& before = [] {}) {
    before();
    f();  // warm-up: first touches, thread start, OpenBLAS's buffers
    std::vector<double> walls;
    Figures out;
    for (int r = 0; r < reps; ++r) {
        before();
        const double t = wallSeconds(), c = cpuSeconds();
        f();
        walls.push_back(wallSeconds() - t);
        out.bestCpu = std::min(out.bestCpu, cpuSeconds() - c);
    }
    std::sort(walls.begin(), walls.end());
    out.bestWall = walls.front();
    out.medianWall = walls[walls.size() / 2];
    return out;
}

struct Shape {
    const char* what;
    int64_t M, K, N;
    bool residual = false;  // added to what the output holds, as the attention's output and fc2 are
};

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string which = argc > 2 ? argv[2] : "";
    auto wanted = [&](const char* what) { return which.empty() || std::strstr(what, which.c_str()) != nullptr; };
    const int threads = static_cast<int>(ThreadPool::threadCount());
    double load[1] = {0};
    (void)getloadavg(load, 1);
    const auto& choice = kernels::firstChoice();
    const char* coretype = std::getenv("OPENBLAS_CORETYPE");
    std::printf(
        "processor: %s\nkernel path: %s (%s), %d threads, OPENBLAS_CORETYPE=%s, load average at start %.1f\n",
        kernels::processorModel().c_str(), kernels::name(kernels::active()), choice.how.c_str(), threads,
        coretype ? coretype : "unset", load[0]);
    std::printf("%-34s %10s %10s %8s %10s | %10s %10s %8s %10s | ratio\n", "product (M x K -> N)", "ours ms",
                "median", "CPU-ms", "GFLOP/CPUs", "OpenBLAS", "median", "CPU-ms", "GFLOP/CPUs");
    const Shape shapes[] = {
        {"encoder q/k/v/out  1500x1280->1280", 1500, 1280, 1280},
        {"encoder out + residual  1500x1280", 1500, 1280, 1280, true},
        {"encoder fc1        1500x1280->5120", 1500, 1280, 5120},
        {"encoder fc2        1500x5120->1280", 1500, 5120, 1280},
        {"encoder fc2 + residual  1500x5120", 1500, 5120, 1280, true},
        {"step of 8, fc1        8x1280->5120", 8, 1280, 5120},
        {"step of 8, logits    8x1280->51866", 8, 1280, 51866},
        {"step of 1, logits    1x1280->51866", 1, 1280, 51866},
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (const Shape& s : shapes) {
        if (!wanted(s.what)) continue;
        std::vector<float> x(static_cast<size_t>(s.M * s.K)), wf(static_cast<size_t>(s.N * s.K)),
            bias(static_cast<size_t>(s.N)), y(static_cast<size_t>(s.M * s.N)), ref(y.size());
        for (float& v : x) v = normal(rng);
        for (float& v : bias) v = normal(rng);
        Weight w(DType::Float16, {s.N, s.K});
        for (size_t i = 0; i < wf.size(); ++i) {
            w.mutableHalf()[i] = floatToHalf(normal(rng));
            wf[i] = halfToFloat(w.mutableHalf()[i]);
        }
        if (gemm::precision() == gemm::Precision::BFloat16 && s.M > 16)
            w.packPanelsBf16();
        else
            w.packPanels();
        // A decoder step's rows go through the step product, as the decoder calls it.
        const gemm::StepProduct step{x.data(), &w, bias.data(), y.data()};
        // With a residual the output starts from the same values every run, so the runs' bits and
        // OpenBLAS's sums start alike; the copy is outside the timing.
        std::vector<float> start(s.residual ? y.size() : 0);
        for (float& v : start) v = normal(rng);
        const Figures ours = measure(reps, [&] {
            if (s.M <= 16)
                gemm::packedSteps(s.M, &step, 1);
            else
                gemm::packedLinear(x.data(), s.M, w, bias.data(), y.data(), false, s.residual);
        }, [&] { std::copy(start.begin(), start.end(), y.begin()); });
        const Figures blas = measure(reps, [&] {
            openblas_set_num_threads(threads);
            for (int64_t m = 0; m < s.M; ++m)
                for (int64_t n = 0; n < s.N; ++n)
                    ref[static_cast<size_t>(m * s.N + n)] = bias[static_cast<size_t>(n)] + (s.residual ? start[static_cast<size_t>(m * s.N + n)] : 0.0f);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(s.M), static_cast<int>(s.N),
                        static_cast<int>(s.K), 1.0f, x.data(), static_cast<int>(s.K), wf.data(),
                        static_cast<int>(s.K), 1.0f, ref.data(), static_cast<int>(s.N));
        });
        openblas_set_num_threads(1);  // as the runtime keeps it
        double maxDiff = 0, maxRef = 0;
        for (size_t i = 0; i < y.size(); ++i) {
            maxDiff = std::max(maxDiff, static_cast<double>(std::abs(y[i] - ref[i])));
            maxRef = std::max(maxRef, static_cast<double>(std::abs(ref[i])));
        }
        // Our output's bits: a change that should not move them (a faster loop in the same
        // order) shows here as the same hash before and after.
        uint64_t hash = 1469598103934665603ull;  // FNV-1a
        for (const float v : y) {
            uint32_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            for (int i = 0; i < 4; ++i) hash = (hash ^ ((bits >> (8 * i)) & 0xffu)) * 1099511628211ull;
        }
        const double flop = 2.0 * static_cast<double>(s.M * s.K * s.N);
        std::printf(
            "%-34s %10.2f %10.2f %8.1f %10.1f | %10.2f %10.2f %8.1f %10.1f | %.2f  (max diff %.1e of %.1e, hash %016llx)\n",
            s.what, ours.bestWall * 1e3, ours.medianWall * 1e3, ours.bestCpu * 1e3, flop / ours.bestCpu / 1e9,
            blas.bestWall * 1e3, blas.medianWall * 1e3, blas.bestCpu * 1e3, flop / blas.bestCpu / 1e9,
            blas.bestCpu / ours.bestCpu, maxDiff, maxRef, static_cast<unsigned long long>(hash));
        std::fflush(stdout);
    }
    // The encoder's self-attention of one layer (20 heads of 64 over 1,500 positions): ours
    // against the same loop on OpenBLAS (scores, row softmax, weighted values), same threads.
    if (wanted("encoder attention")) {
        const int64_t T = 1500, d = 1280, H = 20, dh = d / H;
        std::vector<float> q(static_cast<size_t>(T * d)), k(q.size()), v(q.size()), out(q.size()),
            ref(q.size());
        for (auto* t : {&q, &k, &v})
            for (float& e : *t) e = normal(rng) * 8.0f;
        // In bfloat16 on the bfloat16 paths, as the encoder runs it there.
        const bool bf16 = gemm::precision() == gemm::Precision::BFloat16;
        const Figures ours = measure(
            reps, [&] { ops::attention(q.data(), k.data(), v.data(), T, T, d, H, out.data(), bf16); });
        const Figures blas = measure(reps, [&] {
            const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
            openblas_set_num_threads(threads);
            std::vector<float> scores(static_cast<size_t>(T * T));
            for (int64_t h = 0; h < H; ++h) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(T), static_cast<int>(T),
                            static_cast<int>(dh), scale, q.data() + h * dh, static_cast<int>(d),
                            k.data() + h * dh, static_cast<int>(d), 0.0f, scores.data(), static_cast<int>(T));
                ThreadPool::parallelFor(static_cast<size_t>(T), 16, [&](size_t r0, size_t r1) {
                    for (size_t r = r0; r < r1; ++r)
                        ops::softmax(scores.data() + r * T, static_cast<size_t>(T));
                });
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(T),
                            static_cast<int>(dh), static_cast<int>(T), 1.0f, scores.data(),
                            static_cast<int>(T), v.data() + h * dh, static_cast<int>(d), 0.0f,
                            ref.data() + h * dh, static_cast<int>(d));
            }
        });
        openblas_set_num_threads(1);
        double maxDiff = 0, maxRef = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            maxDiff = std::max(maxDiff, static_cast<double>(std::abs(out[i] - ref[i])));
            maxRef = std::max(maxRef, static_cast<double>(std::abs(ref[i])));
        }
        const double flop = 4.0 * static_cast<double>(T * T * d);
        std::printf(
            "%-34s %10.2f %10.2f %8.1f %10.1f | %10.2f %10.2f %8.1f %10.1f | %.2f  (max diff %.1e of %.1e)\n",
            bf16 ? "encoder attention (bfloat16)" : "encoder attention 1500x1500, 20x64", ours.bestWall * 1e3,
            ours.medianWall * 1e3, ours.bestCpu * 1e3, flop / ours.bestCpu / 1e9, blas.bestWall * 1e3,
            blas.medianWall * 1e3, blas.bestCpu * 1e3, flop / blas.bestCpu / 1e9, blas.bestCpu / ours.bestCpu,
            maxDiff, maxRef);
    }
    return 0;
}
