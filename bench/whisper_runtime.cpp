// Speed and memory of the inference runtime on random Whisper weights of the published sizes:
// the machine's figures (native OpenBLAS sgemm, float32 and bfloat16 multiply-add peaks), side
// by side for each kernel path this processor runs its product rate, one encoder window and a
// decoder step, then on the path chosen for this processor decoder steps batched across
// windows, the same work in PyTorch, the real-time factor, and loaded memory.
//
//   whisper_runtime [SIZE...]      (tiny, base, small, large-v3-turbo)
//   SONAVEL_KERNELS=<path> whisper_runtime ...   (that path only)
//   whisper_runtime --native-sgemm (internal: prints OpenBLAS's rate under this environment)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <immintrin.h>
#include <thread>

#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "tools/bundles/RandomBundles.h"

namespace fs = std::filesystem;
using namespace platform::runtime;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Seconds of CPU used by all threads of the process: on a machine shared with other work the
// wall clock measures the neighbours as much as the code; work per CPU-second does not.
double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Best and median of repeated timings.
struct Timing {
    std::vector<double> wall, cpu;
    template <class F>
    void run(int reps, F&& f) {
        for (int r = 0; r < reps; ++r) {
            const double t = now(), c = cpuNow();
            f();
            wall.push_back(now() - t);
            cpu.push_back(cpuNow() - c);
        }
    }
    static double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

size_t residentBytes() {
    malloc_trim(0);  // freed memory of earlier work must not hide what a load takes
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * 4096;
}

struct Owned {
    Owned(const Owned&) = default;
    DType dtype;
    std::vector<int64_t> shape, strides;
    std::vector<unsigned char> bytes;
    Owned(DType t, std::vector<int64_t> s) : dtype(t), shape(std::move(s)) {
        strides.assign(shape.size(), 1);
        int64_t stride = 1;
        for (size_t i = shape.size(); i-- > 0;) {
            strides[i] = stride;
            stride *= shape[i];
        }
        bytes.assign(static_cast<size_t>(stride) * dtypeSize(t), 0);
    }
    ArrayRef ref() { return {dtype, shape, strides, bytes.data()}; }
};

struct Outputs {
    std::map<std::string, std::unique_ptr<Owned>> arrays;
    OutputAllocator allocator() {
        return [this](const std::string& name, DType t, const std::vector<int64_t>& shape) {
            arrays[name] = std::make_unique<Owned>(t, shape);
            return arrays[name]->ref();
        };
    }
};

// The large square product on each kernel path this processor runs (its weight packed for the
// path: float16 panels, bfloat16 pairs on the bfloat16 paths), and OpenBLAS sgemm as this
// process has it (OPENBLAS_CORETYPE as inherited) tiled over the same threads.
struct GemmRates {
    std::map<kernels::Path, double> path;
    double blas = 0;
};
// Every path this processor runs, or only the one SONAVEL_KERNELS forces.
std::vector<kernels::Path> runnablePaths() {
    if (kernels::firstChoice().how.rfind("forced", 0) == 0) return {kernels::firstChoice().path};
    std::vector<kernels::Path> out;
    for (kernels::Path p : kernels::kAllPaths)
        if (kernels::runnable(p)) out.push_back(p);
    return out;
}
GemmRates gemmThroughput() {
    const int64_t n = 2048;
    const double flops = 2.0 * n * n * n;
    Weight w(DType::Float32, {n, n}), h(DType::Float16, {n, n});
    std::vector<float> a(n * n), c(n * n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& x : a) x = u(rng);
    for (size_t i = 0; i < w.count(); ++i) {
        w.mutableF32()[i] = u(rng);
        h.mutableHalf()[i] = floatToHalf(w.f32()[i]);
    }
    GemmRates r;
    auto time = [&](double& rate, auto&& f) {
        for (int rep = 0; rep < 4; ++rep) {
            const double t = now();
            f();
            rate = std::max(rate, flops / (now() - t) / 1e9);
        }
    };
    const kernels::Path chosen = kernels::active();
    for (kernels::Path p : runnablePaths()) {
        kernels::setActive(p);
        Weight packed = h;
        if (kernels::bf16(p)) packed.packPanelsBf16();
        else packed.packPanels();
        time(r.path[p], [&] { ops::linear(a.data(), n, n, packed, nullptr, c.data()); });
    }
    kernels::setActive(chosen);
    time(r.blas, [&] { ops::matmul(n, n, n, a.data(), w.f32(), c.data()); });
    return r;
}

// Register chains of multiply-adds, enough of them to cover the instructions' latency; each
// function has the instruction set it needs (the rest of this program is built for any x86-64).
constexpr int kChains = 24;
__attribute__((target("avx512f,fma"))) float chainsFma512(int64_t rounds) {
    __m512 acc[kChains];
    for (int k = 0; k < kChains; ++k) acc[k] = _mm512_set1_ps(static_cast<float>(k) * 1e-9f);
    const __m512 m = _mm512_set1_ps(0.999999f);
    for (int64_t i = 0; i < rounds; ++i) {
#pragma GCC unroll 24
        for (auto& x : acc) x = _mm512_fmadd_ps(x, m, m);
    }
    __m512 sum = acc[0];
    for (int k = 1; k < kChains; ++k) sum = _mm512_add_ps(sum, acc[k]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    return lanes[0] + lanes[15];
}
__attribute__((target("avx512f,avx512bf16"))) float chainsBf16(int64_t rounds) {
    __m512 acc[kChains];
    for (int k = 0; k < kChains; ++k) acc[k] = _mm512_set1_ps(static_cast<float>(k) * 1e-9f);
    const __m512bh one = (__m512bh)_mm512_set1_epi32(0x3f803f80);
    for (int64_t i = 0; i < rounds; ++i) {
#pragma GCC unroll 24
        for (auto& x : acc) x = _mm512_dpbf16_ps(x, one, one);
    }
    __m512 sum = acc[0];
    for (int k = 1; k < kChains; ++k) sum = _mm512_add_ps(sum, acc[k]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    return lanes[0] + lanes[15];
}
__attribute__((target("avx2,fma"))) float chainsFma256(int64_t rounds) {
    __m256 acc[kChains];
    for (int k = 0; k < kChains; ++k) acc[k] = _mm256_set1_ps(static_cast<float>(k) * 1e-9f);
    const __m256 m = _mm256_set1_ps(0.999999f);
    for (int64_t i = 0; i < rounds; ++i) {
#pragma GCC unroll 24
        for (auto& x : acc) x = _mm256_fmadd_ps(x, m, m);
    }
    __m256 sum = acc[0];
    for (int k = 1; k < kChains; ++k) sum = _mm256_add_ps(sum, acc[k]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    return lanes[0] + lanes[7];
}

// The processor's multiply-add peaks on all the pool's threads: float32 FMA (32 flops an
// instruction with AVX-512, 16 with AVX2) and bfloat16 pair products (64 flops). Beside the wall
// clock's figure, the rate of one core per CPU-second: on a shared machine the threads get a part
// of their cores, and a rate over the wall clock then measures the neighbours, not the processor.
struct Peaks {
    double fp32 = 0, bf16 = 0;              // all threads, wall clock
    double fp32PerCore = 0, bf16PerCore = 0;  // one core, per CPU-second
};
double threadCpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
Peaks peaks() {
    Peaks p;
    const size_t threads = ThreadPool::threadCount();
    // About 50 ms of instructions on each thread: a few milliseconds measured the threads'
    // start-up as much as the arithmetic.
    constexpr int64_t rounds = 8'000'000;
    auto run = [&](float (*chains)(int64_t), double flopsEach, double& perCore) {
        double best = 0;
        const double flops = static_cast<double>(rounds * kChains) * flopsEach;
        for (int rep = 0; rep < 3; ++rep) {
            std::vector<float> sink(threads);
            std::vector<double> cpu(threads, 0.0);
            const double t = now();
            ThreadPool::parallelFor(threads, 1, [&](size_t t0, size_t t1) {
                for (size_t th = t0; th < t1; ++th) {
                    const double c = threadCpuNow();
                    sink[th] = chains(rounds);
                    cpu[th] = threadCpuNow() - c;
                }
            });
            best = std::max(best, static_cast<double>(threads) * flops / (now() - t) / 1e9);
            for (double c : cpu)
                if (c > 0) perCore = std::max(perCore, flops / c / 1e9);
        }
        return best;
    };
    if (kernels::runnable(kernels::Path::Avx512)) p.fp32 = run(chainsFma512, 32.0, p.fp32PerCore);
    else if (kernels::runnable(kernels::Path::Avx2)) p.fp32 = run(chainsFma256, 16.0, p.fp32PerCore);
    if (kernels::runnable(kernels::Path::Avx512Bf16)) p.bf16 = run(chainsBf16, 64.0, p.bf16PerCore);
    return p;
}

// OpenBLAS sgemm with the processor's own kernels: this program again, in a child whose
// environment has no OPENBLAS_CORETYPE (OpenBLAS reads it once, when it loads).
double nativeSgemm(const char* self) {
    const std::string cmd = std::string("env -u OPENBLAS_CORETYPE ") + self + " --native-sgemm";
    double rate = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
        pclose(p);
    }
    return rate;
}

double encoderFlops(const WhisperDims& d) {
    const double T = static_cast<double>(d.n_audio_ctx), D = static_cast<double>(d.n_audio_state);
    double f = 2.0 * 2 * T * D * static_cast<double>(d.n_mels) * 3 + 2.0 * T * D * D * 3;
    f += static_cast<double>(d.n_audio_layer) * (2.0 * T * (4 * D * D + 2 * D * static_cast<double>(d.n_audio_ffn)) + 4.0 * T * T * D);
    return f;
}

struct Decoding {
    Owned ids{DType::Int32, {1}}, length{DType::Int32, {1}}, keys, values, update, padding;
    explicit Decoding(const WhisperDims& d)
        : keys(DType::Float16, {1, d.n_text_layer * d.n_text_state, 1, d.kv_cache_length}),
          values(DType::Float16, {1, d.n_text_layer * d.n_text_state, 1, d.kv_cache_length}),
          update(DType::Int32, {1, d.kv_cache_length}),
          padding(DType::Float16, {1, d.kv_cache_length}) {}
    void step(const Architecture& decoder, Owned& enc, int position, const WhisperDims& d) {
        ids.ref().set(0, 50258);
        length.ref().set(0, static_cast<float>(position));
        for (int64_t s = 0; s < d.kv_cache_length; ++s) {
            update.ref().set(s, s == position ? 1.0f : 0.0f);
            padding.ref().set(s, s <= position ? 0.0f : -10000.0f);
        }
        Outputs out;
        decoder.predict({{"input_ids", ids.ref()},
                         {"cache_length", length.ref()},
                         {"key_cache", keys.ref()},
                         {"value_cache", values.ref()},
                         {"kv_cache_update_mask", update.ref()},
                         {"encoder_output_embeds", enc.ref()},
                         {"decoder_key_padding_mask", padding.ref()}},
                        out.allocator());
        ArrayRef ku = out.arrays.at("key_cache_updates")->ref(), vu = out.arrays.at("value_cache_updates")->ref();
        for (int64_t e = 0; e < d.n_text_layer * d.n_text_state; ++e) {
            keys.ref().set(e * d.kv_cache_length + position, ku.get(e));
            values.ref().set(e * d.kv_cache_length + position, vu.get(e));
        }
    }
};

WhisperDims dimsOf(const std::string& name) {
    WhisperDims d;
    auto set = [&](int64_t mels, int64_t width, int64_t heads, int64_t encLayers, int64_t decLayers, int64_t vocab) {
        d.n_mels = mels;
        d.n_audio_state = d.n_text_state = width;
        d.n_audio_head = d.n_text_head = heads;
        d.n_audio_layer = encLayers;
        d.n_text_layer = decLayers;
        d.n_audio_ffn = d.n_text_ffn = 4 * width;
        d.n_vocab = vocab;
        d.alignment_heads = {{decLayers - 1, 0}, {decLayers - 1, 1}};
    };
    if (name == "tiny") set(80, 384, 6, 4, 4, 51865);
    else if (name == "base") set(80, 512, 8, 6, 6, 51865);
    else if (name == "small") set(80, 768, 12, 12, 12, 51865);
    else set(128, 1280, 20, 32, 4, 51866);  // large-v3 turbo, the application's default
    return d;
}


// Steps of `windows` windows decoded side by side, one thread each (as the transcription's
// concurrent workers do); returns the best wall time of one step of all of them.
double batchedStep(const Architecture& decoder, std::vector<std::unique_ptr<Owned>>& encoders, const WhisperDims& d, int reps) {
    const size_t windows = encoders.size();
    std::vector<std::unique_ptr<Decoding>> states;
    for (size_t w = 0; w < windows; ++w) states.push_back(std::make_unique<Decoding>(d));
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const double t = now();
        std::vector<std::thread> threads;
        for (size_t w = 0; w < windows; ++w)
            threads.emplace_back([&, w] {
                for (int p = 0; p < 8; ++p) states[w]->step(decoder, *encoders[w], 100 + p, d);
            });
        for (auto& th : threads) th.join();
        best = std::min(best, (now() - t) / 8);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--native-sgemm") {
        const int64_t n = 2048;
        std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
        double best = 0;
        for (int rep = 0; rep < 5; ++rep) {
            const double t = now();
            ops::matmul(n, n, n, a.data(), b.data(), c.data());
            best = std::max(best, 2.0 * n * n * n / (now() - t) / 1e9);
        }
        std::printf("%.1f\n", best);
        return 0;
    }
    std::vector<std::string> sizes = {"tiny", "base", "small", "large-v3-turbo"};
    if (argc > 1) sizes.assign(argv + 1, argv + argc);
    const size_t threads = ThreadPool::threadCount();
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    // Figures taken on a busy machine are not the machine's: say how busy it was.
    const auto& choice = kernels::firstChoice();
    std::printf("processor: %s\nkernel path chosen: %s (%s)\n", kernels::processorModel().c_str(), kernels::name(choice.path),
                choice.how.c_str());
    for (kernels::Path p : kernels::kAllPaths)
        if (!kernels::runnable(p)) std::printf("  %s path: skipped, %s\n", kernels::name(p), kernels::whyNot(p).c_str());
    std::printf("threads: %zu, load average at start: %.1f\n", threads, load);
    const GemmRates rates = gemmThroughput();
    const double native = nativeSgemm(argv[0]);
    const Peaks peak = peaks();
    std::printf("2048^3 products, best of 4, GFLOP/s:");
    for (const auto& [p, rate] : rates.path) std::printf(" %s %.0f,", kernels::name(p), rate);
    std::printf(" OpenBLAS sgemm as inherited (OPENBLAS_CORETYPE=%s) %.0f, OpenBLAS sgemm native %.0f\n",
                std::getenv("OPENBLAS_CORETYPE") ? std::getenv("OPENBLAS_CORETYPE") : "unset", rates.blas, native);
    std::printf("processor peaks on %zu threads, GFLOP/s: float32 FMA %.0f, bfloat16 pair products %.0f; one core, GFLOP per "
                "CPU-second: float32 FMA %.0f, bfloat16 pair products %.0f\n\n",
                threads, peak.fp32, peak.bf16, peak.fp32PerCore, peak.bf16PerCore);
    const fs::path root = fs::temp_directory_path() / ("sonavel-bench-" + std::to_string(::getpid()));
    const std::string reference = std::string("/usr/bin/python3 ") + SONAVEL_SOURCE_DIR + "/tests/Platform/ML/whisper_reference.py";

    for (const auto& size : sizes) {
        const WhisperDims d = dimsOf(size);
        const fs::path folder = root / size;
        writeRandomWhisperBundles(folder, d, 1);

        kernels::setActive(choice.path);
        size_t before = residentBytes();
        auto mel = bundle::load(folder / WhisperBundleNames::kMel);
        auto encoder = bundle::load(folder / WhisperBundleNames::kEncoder);
        const size_t encRss = residentBytes() - before;
        before = residentBytes();
        auto decoder = bundle::load(folder / WhisperBundleNames::kDecoder);
        const size_t decRss = residentBytes() - before;

        Owned audio(DType::Float32, {d.n_samples});
        std::mt19937 rng(2);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        for (int64_t i = 0; i < d.n_samples; ++i) audio.ref().set(i, noise(rng));

        // Each stage once to warm up, then repeated: the best run is the machine's figure,
        // the median says how much the neighbours took.
        Outputs melOut, encOut;
        Timing melT;
        melT.run(4, [&] { mel->predict({{"audio", audio.ref()}}, melOut.allocator()); });
        const double tMel = Timing::best({melT.wall.begin() + 1, melT.wall.end()});
        Owned& features = *melOut.arrays.at("melspectrogram_features");
        const int encReps = size == "large-v3-turbo" ? 3 : 4;
        struct EncoderFigures {
            double wall = 0, median = 0, cpu = 0;
        };
        auto timeEncoder = [&](const Architecture& e) {
            Timing t;
            t.run(encReps, [&] { e.predict({{"melspectrogram_features", features.ref()}}, encOut.allocator()); });
            const std::vector<double> wall(t.wall.begin() + 1, t.wall.end()), cpu(t.cpu.begin() + 1, t.cpu.end());
            return EncoderFigures{Timing::best(wall), Timing::median(wall), Timing::best(cpu)};
        };
        const EncoderFigures used = timeEncoder(*encoder);
        Owned& enc = *encOut.arrays.at("encoder_output_embeds");
        // The output's bits, for telling whether a change to the products changed what they give.
        uint64_t encHash = 1469598103934665603ull;
        for (unsigned char b : enc.bytes) encHash = (encHash ^ b) * 1099511628211ull;

        // 100 steps from an empty cache: the first also projects the window for cross-attention.
        Decoding dec(d);
        double t = now();
        const double c100Start = cpuNow();
        for (int p = 0; p < 100; ++p) dec.step(*decoder, enc, p, d);
        const double t100 = now() - t, c100 = cpuNow() - c100Start;
        // Steps with 100 positions cached.
        Timing stepT;
        stepT.run(30, [&] { dec.step(*decoder, enc, 100, d); });
        const double tStep = Timing::best(stepT.wall), tStepMedian = Timing::median(stepT.wall), cStep = Timing::best(stepT.cpu);
        // Side by side on each path: the encoder loaded for it (its weights packed for it), one
        // window of it, and the same decoder step.
        struct PathFigures {
            kernels::Path path;
            EncoderFigures encoder;
            double step = 0, stepCpu = 0;
        };
        std::vector<PathFigures> byPath;
        for (kernels::Path p : runnablePaths()) {
            kernels::setActive(p);
            PathFigures f{p, {}, 0, 0};
            if (p == choice.path) {
                f.encoder = used;
            } else {
                Outputs keep;
                std::swap(keep.arrays, encOut.arrays);  // the chosen path's output feeds the steps below
                auto e = bundle::load(folder / WhisperBundleNames::kEncoder);
                f.encoder = timeEncoder(*e);
                std::swap(keep.arrays, encOut.arrays);
            }
            Timing s;
            s.run(15, [&] { dec.step(*decoder, enc, 100, d); });
            f.step = Timing::best(s.wall);
            f.stepCpu = Timing::best(s.cpu);
            byPath.push_back(f);
        }
        kernels::setActive(choice.path);
        // The same step for 8 windows at once (their own encoder outputs).
        std::vector<std::unique_ptr<Owned>> windows;
        for (int w = 0; w < 8; ++w) {
            windows.push_back(std::make_unique<Owned>(enc));
            for (size_t i = 0; i < windows.back()->bytes.size(); i += 2)  // another window: other values
                windows.back()->bytes[i] ^= static_cast<unsigned char>(w + 1);
        }
        batchedStep(*decoder, windows, d, 1);  // warm: each window's cross-attention projection
        const double tBatch = batchedStep(*decoder, windows, d, 3);

        const double flops = encoderFlops(d);
        const double weights = static_cast<double>(encoder->weightBytes() + decoder->weightBytes());
        std::printf("== %s (d=%lld, %lld+%lld layers, %lld mels, vocab %lld)\n", size.c_str(), (long long)d.n_audio_state,
                    (long long)d.n_audio_layer, (long long)d.n_text_layer, (long long)d.n_mels, (long long)d.n_vocab);
        std::printf("  mel: %.1f ms (best of 3)\n", tMel * 1e3);
        auto printEncoder = [&](const char* what, const EncoderFigures& f) {
            const double rate = flops / f.wall / 1e9;
            std::printf("  encoder %s: %.0f ms best of %d (median %.0f), %.1f GFLOP, %.0f GFLOP/s = %.0f %% of native OpenBLAS sgemm, "
                        "%.0f %% of the float32 peak, %.0f %% of the bfloat16 peak; %.0f GFLOP per CPU-second (%.0f %% of a core's "
                        "float32 peak, %.0f %% of its bfloat16 peak), %.2f CPU-s\n",
                        what, f.wall * 1e3, encReps - 1, f.median * 1e3, flops / 1e9, rate, native > 0 ? 100.0 * rate / native : 0.0,
                        100.0 * rate / peak.fp32, peak.bf16 > 0 ? 100.0 * rate / peak.bf16 : 0.0, flops / f.cpu / 1e9,
                        peak.fp32PerCore > 0 ? 100.0 * flops / f.cpu / 1e9 / peak.fp32PerCore : 0.0,
                        peak.bf16PerCore > 0 ? 100.0 * flops / f.cpu / 1e9 / peak.bf16PerCore : 0.0, f.cpu);
        };
        printEncoder(kernels::name(choice.path), used);
        std::printf("  encoder output hash on %s: %016llx\n", kernels::name(choice.path), static_cast<unsigned long long>(encHash));
        std::printf("  each path (product GFLOP/s on 2048^3 | encoder window best of %d, ms, CPU-s | decoder step at 100 cached "
                    "positions best of 15, ms):\n",
                    encReps - 1);
        for (const auto& f : byPath)
            std::printf("    %-12s %6.0f | %8.0f %7.2f | %6.2f%s\n", kernels::name(f.path), rates.path.at(f.path), f.encoder.wall * 1e3,
                        f.encoder.cpu, f.step * 1e3, f.path == choice.path ? "   <- chosen" : "");
        std::printf("  decoder step with 100 cached positions: %.2f ms best of 30 (median %.2f), %.2f CPU-ms; 8 windows at once: "
                    "%.2f ms a step for all = %.2f ms a window-step (%.1fx less than alone)\n",
                    tStep * 1e3, tStepMedian * 1e3, cStep * 1e3, tBatch * 1e3, tBatch * 1e3 / 8, tStep * 8 / tBatch);
        const double cWindow = Timing::best(melT.cpu) + used.cpu + c100;
        std::printf("  window (mel + encoder + 100 steps): %.2f s, real-time factor %.1fx (%.2f CPU-seconds)\n", tMel + used.wall + t100,
                    30.0 / (tMel + used.wall + t100), cWindow);
        std::printf("  memory: weights %.0f MB float16; loaded encoder %.2fx, decoder %.2fx its weights (RSS); cross-attention "
                    "cache %.1f MB\n",
                    weights / 1e6, static_cast<double>(encRss) / static_cast<double>(encoder->weightBytes() + mel->weightBytes()),
                    static_cast<double>(decRss) / static_cast<double>(decoder->weightBytes()), decoder->cacheBytes() / 1e6);
        if (size != "large-v3-turbo" && std::getenv("SONAVEL_BENCH_NO_TORCH") == nullptr) {
            // PyTorch gets the machine's best: OpenBLAS's native kernels (no inherited
            // OPENBLAS_CORETYPE), exactly as many BLAS and torch threads as ours (Debian's
            // PyTorch multiplies through OpenBLAS, whose threads torch.set_num_threads does not
            // bound), a warm-up and the best of several runs.
            auto torch = [&](size_t n, double& te, double& ts) {
                std::string cmd = "env -u OPENBLAS_CORETYPE OPENBLAS_NUM_THREADS=" + std::to_string(n) + " " + reference + " bench " +
                                  folder.string() + " " + std::to_string(n) + " 100";
                std::string out;
                if (FILE* p = popen(cmd.c_str(), "r")) {
                    char buf[512];
                    while (fgets(buf, sizeof buf, p)) out += buf;
                    pclose(p);
                }
                if (std::sscanf(out.c_str(), "{\"encoder_seconds\": %lf, \"step_seconds\": %lf}", &te, &ts) == 2) return true;
                std::printf("  PyTorch reference did not run: %s\n", out.c_str());
                return false;
            };
            double te = 0, ts = 0;
            if (torch(threads, te, ts))
                std::printf("  PyTorch (float32, %zu threads, best runs): encoder %.0f ms (ours on %s %.2fx faster), "
                            "step %.2f ms (ours %.2fx faster)\n",
                            threads, te * 1e3, kernels::name(choice.path), te / used.wall, ts * 1e3, ts / tStep);
            ThreadPool::setThreadCount(1);
            Timing enc1, step1;
            enc1.run(2, [&] { encoder->predict({{"melspectrogram_features", features.ref()}}, encOut.allocator()); });
            step1.run(20, [&] { dec.step(*decoder, enc, 100, d); });
            ThreadPool::setThreadCount(threads);
            if (torch(1, te, ts))
                std::printf("  one thread each: encoder ours %.0f ms, PyTorch %.0f ms (ours %.2fx faster); step ours %.2f ms, "
                            "PyTorch %.2f ms (ours %.2fx faster)\n",
                            Timing::best(enc1.wall) * 1e3, te * 1e3, te / Timing::best(enc1.wall), Timing::best(step1.wall) * 1e3,
                            ts * 1e3, ts / Timing::best(step1.wall));
        }
        std::fflush(stdout);
        fs::remove_all(folder);
    }
    fs::remove_all(root);
    return 0;
}
