#include "Platform/ML/Runtime/Models/WhisperMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime {

namespace {
constexpr int64_t kBins = WhisperDims::kFFT / 2 + 1;  // 201
constexpr int64_t kMaxSamples = 16000 * 600;           // ten minutes; the models use 30 s

// Audio far louder than full scale (finite, but past what a power of it can hold in a float) would
// give infinities, and inf - inf in the transform NaN, which the encoder turns into a whole window
// of NaN: such power saturates at the largest float instead, as a clipped input would.
float saturated(float power) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    return power <= kLargest ? power : kLargest;  // NaN too
}
}

WhisperMelSpectrogram::WhisperMelSpectrogram(const WhisperDims& dims, WeightSet weights)
    : dims_(dims), weights_(std::move(weights)) {
    // Callers size each audio window by n_samples, which no weight bounds.
    if (dims_.n_mels <= 0 || dims_.n_samples <= WhisperDims::kFFT || dims_.n_samples % WhisperDims::kHop != 0 ||
        dims_.n_samples > kMaxSamples)
        throw BundleError("Invalid model.json in " + weights_.file().parent_path().string() +
                          ": n_samples must be a multiple of 160 longer than 400 and at most " +
                          std::to_string(kMaxSamples) + ", and n_mels positive");
    filters_ = &weights_.get("mel_filters", {dims_.n_mels, kBins});
}

std::vector<FeatureSpec> WhisperMelSpectrogram::inputs() const { return {{"audio", DType::Float32, {dims_.n_samples}}}; }

std::vector<FeatureSpec> WhisperMelSpectrogram::outputs() const {
    return {{"melspectrogram_features", DType::Float16, {1, dims_.n_mels, 1, dims_.melFrames()}}};
}

Tensor WhisperMelSpectrogram::compute(const float* audio) const {
    const int64_t N = dims_.n_samples, nfft = WhisperDims::kFFT, hop = WhisperDims::kHop, pad = nfft / 2;
    const int64_t frames = dims_.melFrames();  // the last of frames+1 centred frames is dropped
    // Periodic Hann window and a DFT twiddle table; the basis is built per call so the model
    // keeps only its filter bank.
    std::vector<float> window(nfft), cosTable(nfft), sinTable(nfft);
    for (int64_t n = 0; n < nfft; ++n) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(nfft);
        window[n] = static_cast<float>(0.5 - 0.5 * std::cos(a));
        cosTable[n] = static_cast<float>(std::cos(a));
        sinTable[n] = static_cast<float>(std::sin(a));
    }
    Tensor basis({2 * kBins, nfft});  // rows: cos for bins 0..200, then sin
    for (int64_t k = 0; k < kBins; ++k)
        for (int64_t n = 0; n < nfft; ++n) {
            const int64_t idx = (k * n) % nfft;
            basis.row(k)[n] = cosTable[idx];
            basis.row(kBins + k)[n] = sinTable[idx];
        }
    // Frames of the reflect-padded signal, windowed.
    Tensor framed({frames, nfft});
    auto reflect = [N](int64_t j) {
        if (j < 0) j = -j;
        if (j >= N) j = 2 * (N - 1) - j;
        return j;
    };
    ThreadPool::parallelFor(static_cast<size_t>(frames), 64, [&](size_t a, size_t b) {
        for (size_t t = a; t < b; ++t) {
            float* row = framed.row(static_cast<int64_t>(t));
            const int64_t start = static_cast<int64_t>(t) * hop - pad;
            if (start >= 0 && start + nfft <= N) {
                for (int64_t n = 0; n < nfft; ++n) row[n] = audio[start + n] * window[n];
            } else {
                for (int64_t n = 0; n < nfft; ++n) row[n] = audio[reflect(start + n)] * window[n];
            }
        }
    });
    Tensor spectrum({frames, 2 * kBins});
    Tensor mel({frames, dims_.n_mels});
    const std::vector<float> filters = filters_->toFloat();
    ThreadPool::parallelFor(static_cast<size_t>(frames), 128, [&](size_t a, size_t b) {
        const int64_t t0 = static_cast<int64_t>(a), rows = static_cast<int64_t>(b - a);
        ops::sgemm(true, rows, 2 * kBins, nfft, 1.0f, framed.row(t0), nfft, basis.data(), nfft, 0.0f, spectrum.row(t0), 2 * kBins);
        for (int64_t t = t0; t < t0 + rows; ++t) {
            float* s = spectrum.row(t);
            for (int64_t k = 0; k < kBins; ++k) s[k] = saturated(s[k] * s[k] + s[kBins + k] * s[kBins + k]);
        }
        ops::sgemm(true, rows, dims_.n_mels, kBins, 1.0f, spectrum.row(t0), 2 * kBins, filters.data(), kBins, 0.0f, mel.row(t0),
                   dims_.n_mels);
    });
    float maxValue = -1e30f;
    for (size_t i = 0; i < mel.size(); ++i) {
        mel.data()[i] = std::log10(std::max(saturated(mel.data()[i]), 1e-10f));
        maxValue = std::max(maxValue, mel.data()[i]);
    }
    const float floorValue = maxValue - 8.0f;
    for (size_t i = 0; i < mel.size(); ++i) mel.data()[i] = (std::max(mel.data()[i], floorValue) + 4.0f) / 4.0f;
    return mel;
}

void WhisperMelSpectrogram::predict(const std::map<std::string, ArrayRef>& in, const OutputAllocator& allocate) const {
    const ArrayRef& audio = input(in, inputs()[0]);
    std::vector<float> samples(static_cast<size_t>(dims_.n_samples));
    audio.load(0, audio.strides[0], dims_.n_samples, samples.data());
    for (float s : samples)
        if (!std::isfinite(s)) throw std::invalid_argument("Input 'audio' holds a value that is not finite");
    const Tensor mel = compute(samples.data());
    const auto spec = outputs()[0];
    ArrayRef out = allocate(spec.name, spec.dtype, spec.shape);
    const int64_t frames = dims_.melFrames();
    std::vector<float> row(static_cast<size_t>(frames));
    for (int64_t m = 0; m < dims_.n_mels; ++m) {
        for (int64_t t = 0; t < frames; ++t) row[t] = mel.row(t)[m];
        out.store(m * out.strides[1], out.strides[3], frames, row.data());
    }
}

}  // namespace platform::runtime
