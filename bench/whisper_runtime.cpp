// Speed and memory of the inference runtime on random Whisper weights of the published sizes:
// machine GEMM throughput, encoder throughput as a fraction of it, decoder step times, the same
// work in PyTorch side by side, the real-time factor of the default model, and loaded memory.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Architecture.h"
#include "Platform/ML/Runtime/ModelBundle.h"
#include "Platform/ML/Runtime/Ops.h"
#include "Platform/ML/Runtime/ThreadPool.h"

namespace fs = std::filesystem;
using namespace platform::runtime;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

size_t residentBytes() {
    malloc_trim(0);  // freed memory of earlier work must not hide what a load takes
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * 4096;
}

struct Owned {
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

// The large square product through the routine the runtime's layers use (ops::linear), and
// through OpenBLAS alone for comparison.
std::pair<double, double> gemmThroughput() {
    const int64_t n = 2048;
    Weight w(DType::Float32, {n, n});
    std::vector<float> a(n * n), c(n * n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& x : a) x = u(rng);
    for (size_t i = 0; i < w.count(); ++i) w.mutableF32()[i] = u(rng);
    double ours = 0, blas = 0;
    for (int r = 0; r < 4; ++r) {
        double t = now();
        ops::linear(a.data(), n, n, w, nullptr, c.data());
        ours = std::max(ours, 2.0 * n * n * n / (now() - t) / 1e9);
        t = now();
        ops::matmul(n, n, n, a.data(), w.f32(), c.data());
        blas = std::max(blas, 2.0 * n * n * n / (now() - t) / 1e9);
    }
    return {ours, blas};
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sizes = {"tiny", "base", "small", "large-v3-turbo"};
    if (argc > 1) sizes.assign(argv + 1, argv + argc);
    const size_t threads = ThreadPool::threadCount();
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    // Figures taken on a busy machine are not the machine's: say how busy it was.
    std::printf("threads: %zu, load average at start: %.1f\n", threads, load);
    const auto [gemm, blas] = gemmThroughput();
    std::printf("fp32 matrix product (2048^3, the runtime's routine): %.0f GFLOP/s (OpenBLAS sgemm on the same threads: %.0f)\n\n",
                gemm, blas);
    const fs::path root = fs::temp_directory_path() / ("sonavel-bench-" + std::to_string(::getpid()));
    const std::string reference = std::string("/usr/bin/python3 ") + SONAVEL_SOURCE_DIR + "/tests/Platform/ML/whisper_reference.py";

    for (const auto& size : sizes) {
        const WhisperDims d = dimsOf(size);
        const fs::path folder = root / size;
        writeRandomWhisperBundles(folder, d, 1);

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

        Outputs melOut, encOut;
        double t = now();
        mel->predict({{"audio", audio.ref()}}, melOut.allocator());
        const double tMel = now() - t;
        Owned& features = *melOut.arrays.at("melspectrogram_features");
        t = now();
        encoder->predict({{"melspectrogram_features", features.ref()}}, encOut.allocator());
        const double tEnc = now() - t;
        Owned& enc = *encOut.arrays.at("encoder_output_embeds");

        // 100 steps from an empty cache: the first also projects the window for cross-attention.
        Decoding dec(d);
        t = now();
        for (int p = 0; p < 100; ++p) dec.step(*decoder, enc, p, d);
        const double t100 = now() - t;
        // Steps with 100 positions cached.
        const int reps = 20;
        t = now();
        for (int r = 0; r < reps; ++r) dec.step(*decoder, enc, 100, d);
        const double tStep = (now() - t) / reps;

        const double flops = encoderFlops(d);
        const double weights = static_cast<double>(encoder->weightBytes() + decoder->weightBytes());
        std::printf("== %s (d=%lld, %lld+%lld layers, %lld mels, vocab %lld)\n", size.c_str(), (long long)d.n_audio_state,
                    (long long)d.n_audio_layer, (long long)d.n_text_layer, (long long)d.n_mels, (long long)d.n_vocab);
        std::printf("  mel: %.1f ms\n", tMel * 1e3);
        std::printf("  encoder: %.0f ms, %.1f GFLOP, %.0f GFLOP/s = %.0f %% of the matrix product\n", tEnc * 1e3, flops / 1e9,
                    flops / tEnc / 1e9, 100.0 * flops / tEnc / 1e9 / gemm);
        std::printf("  decoder step with 100 cached positions: %.2f ms\n", tStep * 1e3);
        std::printf("  window (mel + encoder + 100 steps): %.2f s, real-time factor %.1fx\n", tMel + tEnc + t100,
                    30.0 / (tMel + tEnc + t100));
        std::printf("  memory: weights %.0f MB float16; loaded encoder %.2fx, decoder %.2fx its weights (RSS); cross-attention "
                    "cache %.1f MB\n",
                    weights / 1e6, static_cast<double>(encRss) / static_cast<double>(encoder->weightBytes() + mel->weightBytes()),
                    static_cast<double>(decRss) / static_cast<double>(decoder->weightBytes()), decoder->cacheBytes() / 1e6);
        if (size != "large-v3-turbo" && std::getenv("SONAVEL_BENCH_NO_TORCH") == nullptr) {
            std::string cmd = reference + " bench " + folder.string() + " " + std::to_string(threads) + " 100";
            std::string out;
            if (FILE* p = popen(cmd.c_str(), "r")) {
                char buf[512];
                while (fgets(buf, sizeof buf, p)) out += buf;
                pclose(p);
            }
            double te = 0, ts = 0;
            if (std::sscanf(out.c_str(), "{\"encoder_seconds\": %lf, \"step_seconds\": %lf}", &te, &ts) == 2) {
                std::printf("  PyTorch (float32, %zu threads): encoder %.0f ms (ours %.2fx faster), step %.2f ms (ours %.2fx faster)\n",
                            threads, te * 1e3, te / tEnc, ts * 1e3, ts / tStep);
            } else {
                std::printf("  PyTorch reference did not run: %s\n", out.c_str());
            }
        }
        std::fflush(stdout);
        fs::remove_all(folder);
    }
    fs::remove_all(root);
    return 0;
}
