/*
 * Turns raw samples into mean-normalised log mel energies with two matrix products instead of a
 * fast Fourier transform. The constructor builds both matrices from the dimensions alone: basis_
 * joins the window with the cosine and sine of each frequency bin, and banks_ holds the triangular
 * bands. features cuts the samples into frames, multiplies by basis_, squares, multiplies by
 * banks_, takes the log and subtracts each band's mean. predict wraps that with loading, replacing
 * non-finite samples and storing. Neither matrix changes after construction, so concurrent calls
 * can share them.
 */
#include "Platform/ML/Runtime/Models/SpeakerFbank.h"

#include <cmath>
#include <numbers>

#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime {

namespace {
// A quarter of a second at 16 kHz; the filter bank uses 512.
constexpr int64_t kMaxFftSize = 4096;

// Maps Hz to mels: 20 Hz gives about 31.7 and 8000 Hz about 2840.
double melScale(double f) {
    return 1127.0 * std::log(1.0 + f / 700.0);
}
}  // namespace

SpeakerFbank::SpeakerFbank(const SpeakerEmbedderDims& dims, WeightSet weights)
    : dims_(dims), weights_(std::move(weights)) {
    const auto& d = dims_;
    // The tables below take frame_length x fft_size and mel_bins x fft_size floats: sizes from the
    // file are bounded before anything is allocated.
    if (d.sample_rate <= 0 || d.frame_length <= 1 || d.frame_shift <= 0 || d.fft_size < d.frame_length ||
        d.fft_size > kMaxFftSize || d.mel_bins <= 0 || d.mel_bins > d.fft_size / 2 + 1 || d.chunk_samples < d.frame_length)
        throw BundleError("Invalid model.json in " + weights_.file().parent_path().string() +
                          ": inconsistent filter-bank geometry");
    bins_ = d.fft_size / 2 + 1;
    const int64_t N = d.frame_length, B = bins_;
    basis_.assign(static_cast<size_t>(N * 2 * B), 0.0f);
    for (int64_t i = 0; i < N; ++i) {
        // The window rises from 0.08 at the ends to about 1 in the middle. Dividing by N - 1 is
        // why a frame_length of 1 is refused above.
        const double win = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                  static_cast<double>(N - 1));
        for (int64_t k = 0; k < B; ++k) {
            // Reducing i * k modulo fft_size keeps the angle within one turn without changing its
            // sine or cosine. Rows exist for frame_length samples only, as zero padding up to
            // fft_size would add nothing to the sums.
            const double a = 2.0 * std::numbers::pi * static_cast<double>((i * k) % d.fft_size) /
                             static_cast<double>(d.fft_size);
            basis_[i * 2 * B + k] = static_cast<float>(win * std::cos(a));
            basis_[i * 2 * B + B + k] = static_cast<float>(-win * std::sin(a));
        }
    }
    // Bands over the bins below Nyquist; the Nyquist bin gets no weight.
    banks_.assign(static_cast<size_t>(d.mel_bins * B), 0.0f);
    const double lo = melScale(20.0), hi = melScale(static_cast<double>(d.sample_rate) / 2.0);
    // mel_bins triangles need mel_bins + 2 edges, hence mel_bins + 1 steps: (2840.0 - 31.7) / 81
    // is about 34.67 mels. One band's centre is the next band's left edge.
    const double delta = (hi - lo) / static_cast<double>(d.mel_bins + 1);
    const double binWidth = static_cast<double>(d.sample_rate) / static_cast<double>(d.fft_size);
    for (int64_t m = 0; m < d.mel_bins; ++m) {
        const double left = lo + static_cast<double>(m) * delta, center = left + delta,
                     right = center + delta;
        for (int64_t k = 0; k < d.fft_size / 2; ++k) {
            const double mel = melScale(binWidth * static_cast<double>(k));
            // The smaller of the rising and the falling line, floored at 0, makes the triangle.
            // Band 0 runs from 31.7 to 101.1 mels with its centre at 66.4, so bin 1 (31.25 Hz,
            // 49.2 mels) gets min(0.50, 1.50) = 0.50.
            const double up = (mel - left) / (center - left), down = (right - mel) / (right - center);
            banks_[m * B + k] = static_cast<float>(std::max(0.0, std::min(up, down)));
        }
    }
}

std::vector<FeatureSpec> SpeakerFbank::inputs() const {
    return {{"waveforms", DType::Float32, {1, dims_.chunk_samples}}};
}

std::vector<FeatureSpec> SpeakerFbank::outputs() const {
    return {{"preprocessor_output_1", DType::Float32, {1, dims_.fbankFrames(), dims_.mel_bins}}};
}

Tensor SpeakerFbank::features(const float* samples, int64_t n) const {
    const auto& d = dims_;
    // Only whole frames count: 480000 samples give 1 + 479600 / 160 = 2998, and input shorter than
    // one frame gives an empty result.
    const int64_t T = n < d.frame_length ? 0 : 1 + (n - d.frame_length) / d.frame_shift;
    const int64_t N = d.frame_length, B = bins_, M = d.mel_bins;
    Tensor out({T, M});
    const int64_t tile = 64;
    // Tiles bound the scratch buffers of a task. 2998 frames make 47 tiles, the last with 54
    // frames.
    ThreadPool::parallelFor(static_cast<size_t>((T + tile - 1) / tile), 1, [&](size_t t0, size_t t1) {
        std::vector<float> frames(static_cast<size_t>(tile * N)), spec(static_cast<size_t>(tile * 2 * B)),
            power(static_cast<size_t>(tile * B));
        for (size_t tt = t0; tt < t1; ++tt) {
            const int64_t f0 = static_cast<int64_t>(tt) * tile, nf = std::min(tile, T - f0);
            for (int64_t f = 0; f < nf; ++f) {
                const float* src = samples + (f0 + f) * d.frame_shift;
                float* fr = frames.data() + f * N;
                double mean = 0.0;
                for (int64_t i = 0; i < N; ++i) mean += static_cast<double>(src[i]) * 32768.0;
                mean /= static_cast<double>(N);
                for (int64_t i = 0; i < N; ++i)
                    fr[i] = static_cast<float>(static_cast<double>(src[i]) * 32768.0 - mean);
                // Runs backwards so that fr[i - 1] is still the unfiltered sample. The first
                // sample stands in for its own predecessor, and only after the loop, because step
                // i = 1 needs its old value.
                for (int64_t i = N - 1; i > 0; --i) fr[i] -= 0.97f * fr[i - 1];
                fr[0] -= 0.97f * fr[0];
            }
            ops::sgemm(false, nf, 2 * B, N, 1.0f, frames.data(), N, basis_.data(), 2 * B, 0.0f, spec.data(),
                       2 * B);
            for (int64_t f = 0; f < nf; ++f)
                for (int64_t k = 0; k < B; ++k) {
                    const float re = spec[f * 2 * B + k], im = spec[f * 2 * B + B + k];
                    power[f * B + k] = re * re + im * im;
                }
            float* o = out.row(f0);
            ops::sgemm(true, nf, M, B, 1.0f, power.data(), B, banks_.data(), B, 0.0f, o, M);
            // The floor keeps a band without energy from becoming minus infinity; its log is about
            // -15.94.
            for (int64_t i = 0; i < nf * M; ++i) o[i] = std::log(std::max(o[i], 1.1920929e-07f));
        }
    });
    // A constant gain on the samples adds the same amount to each log energy, so this subtraction
    // removes it except where the floor applied.
    std::vector<double> mean(static_cast<size_t>(M), 0.0);
    for (int64_t t = 0; t < T; ++t)
        for (int64_t m = 0; m < M; ++m) mean[m] += out.row(t)[m];
    for (int64_t m = 0; m < M; ++m) mean[m] /= static_cast<double>(std::max<int64_t>(1, T));
    for (int64_t t = 0; t < T; ++t)
        for (int64_t m = 0; m < M; ++m) out.row(t)[m] = static_cast<float>(out.row(t)[m] - mean[m]);
    return out;
}

void SpeakerFbank::predict(const std::map<std::string, ArrayRef>& in, const OutputAllocator& allocate) const {
    const ArrayRef& wave = input(in, inputs()[0]);
    std::vector<float> samples(static_cast<size_t>(dims_.chunk_samples));
    wave.load(0, wave.strides[1], dims_.chunk_samples, samples.data());
    // Inside a frame, one NaN would spread through the frame's mean to its band energies and then,
    // through the chunk mean, to every frame.
    for (float& v : samples)
        if (!std::isfinite(v)) v = 0.0f;
    const Tensor f = features(samples.data(), dims_.chunk_samples);
    const auto spec = outputs()[0];
    ArrayRef out = allocate(spec.name, spec.dtype, spec.shape);
    for (int64_t t = 0; t < f.dim(0); ++t) out.store(t * out.strides[1], out.strides[2], f.dim(1), f.row(t));
}

}  // namespace platform::runtime
