/*
 * Decides which speakers are active in each frame of the overlapping windows of an audio chunk. A
 * sinc filter bank, two convolutions with pooling, LSTM layers and linear layers score every
 * allowed set of speakers, and predict turns the best set of a frame into per-speaker flags, frame
 * counts and an overlap flag. chunkLogits filters the whole chunk once and lets frontEnd read each
 * window's part, while logits filters the windows one by one; both end in backEnd. The two paths
 * and backEnd share one lease with fixed slots: 0 and 1 for activations, 2 and 3 for gates, 4 for
 * the features that backEnd reads.
 */
#include "Platform/ML/Runtime/Models/SpeakerSegmenter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Ops/Convolution.h"
#include "Platform/ML/Runtime/Ops/Elementwise.h"
#include "Platform/ML/Runtime/Ops/Normalization.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime {

namespace {
constexpr float kLeak = 0.01f;
// Added to the variance before the square root, so a silent window is scaled by at most gamma *
// 316 instead of dividing by zero.
constexpr float kNormEps = 1e-5f;
}  // namespace

// Follows the lengths through the sinc filter, its pooling and two rounds of convolution and
// pooling. With the defaults, 160000 samples become 15975, 5325, 5321, 1773, 1769 and finally 589
// frames. A stage whose input is too short gives 0, never a negative length.
int64_t SpeakerSegmenterDims::framesFor(int64_t n) const {
    if (sinc_stride <= 0 || pool <= 0) return 0;
    int64_t t = n < sinc_kernel ? 0 : (n - sinc_kernel) / sinc_stride + 1;
    t = t < pool ? 0 : (t - pool) / pool + 1;
    for (int i = 0; i < 2; ++i) {
        t = t < conv_kernel ? 0 : t - conv_kernel + 1;
        t = t < pool ? 0 : (t - pool) / pool + 1;
    }
    return t;
}

// Builds band-pass filters in pairs: row i is symmetric (cosine) and row half + i antisymmetric
// (sine) for the same band. Only the left half of each is computed, from n and window, and then
// mirrored, so a filter has 2 * hk + 1 taps. The entries of n must not be zero, since the taps
// divide by them.
std::vector<float> sincFilters(const std::vector<float>& lowHz, const std::vector<float>& bandHz,
                               const std::vector<float>& n, const std::vector<float>& window, float minLowHz,
                               float minBandHz, float sampleRate) {
    const size_t half = lowHz.size(), hk = n.size(), K = 2 * hk + 1;
    std::vector<float> f(2 * half * K);
    for (size_t i = 0; i < half; ++i) {
        // The absolute values let the stored numbers have either sign while low stays at or above
        // minLowHz. Stored zeros with both minimums at 50 give the band from 50 to 100 Hz.
        const float low = minLowHz + std::fabs(lowHz[i]);
        const float high = std::clamp(low + minBandHz + std::fabs(bandHz[i]), minLowHz, sampleRate / 2.0f);
        const float band = high - low;
        float* cosF = f.data() + i * K;
        float* sinF = f.data() + (half + i) * K;
        for (size_t j = 0; j < hk; ++j) {
            const float ftLow = low * n[j], ftHigh = high * n[j];
            const float c = (std::sin(ftHigh) - std::sin(ftLow)) / (n[j] / 2.0f) * window[j];
            const float s = (std::cos(ftLow) - std::cos(ftHigh)) / (n[j] / 2.0f) * window[j];
            cosF[j] = c / (2.0f * band);
            cosF[K - 1 - j] = c / (2.0f * band);
            sinF[j] = s / (2.0f * band);
            sinF[K - 1 - j] = -s / (2.0f * band);
        }
        // At the centre n would be 0 and the formula above 0 / 0. Its limit is 2 * band, which the
        // division by 2 * band turns into 1; the sine's limit is 0.
        cosF[hk] = 2.0f * band / (2.0f * band);
        sinF[hk] = 0.0f;
    }
    return f;
}

SpeakerSegmenter::SpeakerSegmenter(const SpeakerSegmenterDims& dims, WeightSet weights)
    : dims_(dims), weights_(std::move(weights)) {
    const auto& d = dims_;
    const std::string where = "Invalid model.json in " + weights_.file().parent_path().string() + ": ";
    auto fail = [&](const std::string& what) { throw BundleError(where + what); };
    if (d.sample_rate <= 0 || d.window_samples <= 0 || d.step_samples <= 0 ||
        d.chunk_samples < d.window_samples)
        fail("window " + std::to_string(d.window_samples) + " and step " + std::to_string(d.step_samples) +
             " do not fit the chunk of " + std::to_string(d.chunk_samples) + " samples");
    // The last window must end exactly at the chunk's end: (480000 - 160000) / 16000 + 1 = 21
    // windows.
    if ((d.chunk_samples - d.window_samples) % d.step_samples != 0 ||
        d.windows != (d.chunk_samples - d.window_samples) / d.step_samples + 1)
        fail(std::to_string(d.windows) + " windows of " + std::to_string(d.window_samples) +
             " samples every " + std::to_string(d.step_samples) + " do not tile a chunk of " +
             std::to_string(d.chunk_samples));
    if (d.windows < 2) fail("a chunk needs at least two windows");
    // The filter count must be even because half are cosine and half sine rows, and the kernel odd
    // because it has a single centre tap.
    if (d.sinc_filters <= 0 || d.sinc_filters % 2 != 0 || d.sinc_kernel % 2 != 1 || d.conv_channels <= 0 ||
        d.conv_kernel <= 0 || d.lstm_hidden <= 0 || d.lstm_layers <= 0 || d.linear_width <= 0 ||
        d.linear_layers < 0)
        fail("invalid layer sizes");
    // The stored frame count sizes the feature buffers and the outputs, while frontEnd writes as
    // many frames as the layers produce. A mismatch would misplace or overrun each window's slice.
    if (d.frames <= 0 || d.frames != d.framesFor(d.window_samples))
        fail(std::to_string(d.frames) + " frames per window, the network makes " +
             std::to_string(d.framesFor(d.window_samples)));
    // The upper bound also limits the enumeration below, which visits 2^speakers bit masks, at
    // most 65536. It has to come before that shift.
    if (d.speakers <= 0 || d.speakers > 16 || d.max_speakers_per_frame < 1 ||
        d.max_speakers_per_frame > d.speakers)
        fail("invalid speaker counts");
    // Bit s of a mask stands for speaker s. Three speakers with at most two at once give 1 + 3 + 3
    // = 7 sets; the mask 0b111 is left out.
    for (unsigned m = 0; m < (1u << d.speakers); ++m)
        if (std::popcount(m) <= d.max_speakers_per_frame) classSpeakers_.push_back(m);
    // Classes in order of size, then lexicographic: {}, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}.
    std::stable_sort(classSpeakers_.begin(), classSpeakers_.end(), [](unsigned a, unsigned b) {
        // The position in this order is the class index that predict looks up, so it must match
        // the order of the classifier's outputs. Within one size, the set holding the lowest
        // speaker that the two do not share comes first: 0b101 goes before 0b110 because of
        // speaker 0.
        if (std::popcount(a) != std::popcount(b)) return std::popcount(a) < std::popcount(b);
        for (unsigned bit = 1; bit; bit <<= 1)
            if ((a & bit) != (b & bit)) return (a & bit) != 0;
        // Equal masks must compare as not less, or the ordering would be invalid for the sort.
        return false;
    });
    if (static_cast<int64_t>(classSpeakers_.size()) != d.classes)
        fail(std::to_string(d.classes) + " classes, " + std::to_string(d.speakers) +
             " speakers with at most " + std::to_string(d.max_speakers_per_frame) + " at once make " +
             std::to_string(classSpeakers_.size()));

    const auto& w = weights_;
    wavGamma_ = w.vector("sincnet.wav_norm1d.weight", 1)[0];
    wavBeta_ = w.vector("sincnet.wav_norm1d.bias", 1)[0];
    const int64_t half = d.sinc_filters / 2, hk = d.sinc_kernel / 2;
    const std::string fb = "sincnet.conv1d.0.filterbank.";
    Stage s0;
    std::vector<float> sinc = sincFilters(w.get(fb + "low_hz_", {half, 1}).toFloat(),
                            w.get(fb + "band_hz_", {half, 1}).toFloat(), w.get(fb + "n_", {1, hk}).toFloat(),
                            w.vector(fb + "window_", hk), static_cast<float>(d.min_low_hz),
                            static_cast<float>(d.min_band_hz), static_cast<float>(d.sample_rate));
    s0.in = 1, s0.out = d.sinc_filters, s0.kernel = d.sinc_kernel, s0.stride = d.sinc_stride;
    // A constant c added to the input adds c times the sum of a filter's taps to its output.
    // Keeping the sums lets frontEnd apply a window's offset after the convolution has run. For
    // the sine rows the taps cancel to about zero.
    s0.filterSums.assign(static_cast<size_t>(s0.out), 0.0f);
    for (int64_t f = 0; f < s0.out; ++f) {
        double sum = 0.0;
        for (int64_t k = 0; k < s0.kernel; ++k) sum += sinc[f * s0.kernel + k];
        s0.filterSums[f] = static_cast<float>(sum);
    }
    s0.conv = PackedConv(sinc.data(), s0.out, 1, 1, s0.kernel, 1, s0.stride, 0, 0);
    stages_.push_back(std::move(s0));
    for (int i = 1; i <= 2; ++i) {
        Stage s;
        // The first of these convolutions reads the sinc filters' outputs, the second the channels
        // of the one before.
        s.in = i == 1 ? d.sinc_filters : d.conv_channels;
        s.out = d.conv_channels, s.kernel = d.conv_kernel, s.stride = 1;
        const std::string p = "sincnet.conv1d." + std::to_string(i);
        const auto weight = w.get(p + ".weight", {s.out, s.in, s.kernel}).toFloat();
        s.conv = PackedConv(weight.data(), s.out, s.in, 1, s.kernel, 1, 1, 0, 0);
        s.bias = w.vector(p + ".bias", s.out);
        stages_.push_back(std::move(s));
    }
    // Runs once all three stages exist, because the norm's size comes from each stage's output
    // width.
    for (int i = 0; i < 3; ++i) {
        const std::string p = "sincnet.norm1d." + std::to_string(i);
        stages_[i].gamma = w.vector(p + ".weight", stages_[i].out);
        stages_[i].beta = w.vector(p + ".bias", stages_[i].out);
    }
    const int64_t H = d.lstm_hidden;
    // The first layer reads the convolution channels, and each later one the 2 * H values per
    // frame that the layer before it gives.
    for (int64_t l = 0; l < d.lstm_layers; ++l) lstm_.emplace_back(w, "lstm", l, l == 0 ? d.conv_channels : 2 * H, H);
    // `in` follows the width up to the classifier, which reads the LSTM output directly when there
    // are no linear layers.
    int64_t in = 2 * H;
    for (int64_t i = 0; i < d.linear_layers; ++i) {
        const std::string p = "linear." + std::to_string(i);
        linearW_.push_back(w.get(p + ".weight", {d.linear_width, in}));
        linearB_.push_back(w.vector(p + ".bias", d.linear_width));
        in = d.linear_width;
    }
    classW_ = w.get("classifier.weight", {d.classes, in});
    classB_ = w.vector("classifier.bias", d.classes);
}

std::vector<FeatureSpec> SpeakerSegmenter::inputs() const {
    return {{"waveform", DType::Float32, {dims_.chunk_samples}}};
}

std::vector<FeatureSpec> SpeakerSegmenter::outputs() const {
    const auto& d = dims_;
    // The windows are stretches of the chunk, each a step after the last: stored as the chunk
    // once, not 21 overlapping copies of it (13 MB an output, held while it waits for the
    // embedders).
    return {{"sliding_window_waveform", DType::Float32, {d.windows, 1, d.window_samples}, {d.step_samples, d.window_samples, 1}},
            {"speaker_ids", DType::Float32, {d.windows, d.frames, d.speakers}},
            {"speaker_activity", DType::Float32, {d.windows, d.speakers}},
            {"overlapped_speaker_activity", DType::Float32, {d.windows, d.frames}}};
}

// Gives the scale and mean of one window, so that scale * (x - mean) + wavBeta_ is the normalised
// sample. The caller applies them, which is what lets chunkLogits normalise after filtering.
std::pair<double, double> SpeakerSegmenter::waveNorm(const float* window) const {
    const auto [mean, var] = ops::meanAndVariance(window, dims_.window_samples);
    return {wavGamma_ / std::sqrt(var + kNormEps), mean};
}

// Takes one window's sinc outputs, a row of at least 15975 values per filter with the defaults and
// ldc apart, and writes frames x channels features. conv comes from input that is not yet
// normalised; scale and shift make up for that here.
void SpeakerSegmenter::frontEnd(const float* conv, int64_t ldc, float scale, float shift, float* features) const {
    const int64_t P = dims_.pool;
    const Stage& s0 = stages_[0];
    int64_t T = (dims_.window_samples - s0.kernel) / s0.stride + 1;
    T = (T - P) / P + 1;
    int64_t C = s0.out;
    std::vector<float> x(static_cast<size_t>(C * T)), out;
    // |sinc output| max-pooled, straight from the shared convolution.
    for (int64_t f = 0; f < C; ++f) {
        const float* src = conv + f * ldc;
        // Filtering scale * x + shift equals scale * filtered x + shift * filterSums. The offset
        // has to be added before the absolute value, which is not linear.
        const float off = shift * s0.filterSums[f];
        float* dst = x.data() + f * T;
        for (int64_t t = 0; t < T; ++t) {
            float m = std::fabs(scale * src[t * P] + off);
            for (int64_t j = 1; j < P; ++j) m = std::max(m, std::fabs(scale * src[t * P + j] + off));
            dst[t] = m;
        }
    }
    ops::instanceNorm(x.data(), C, T, s0.gamma.data(), s0.beta.data(), kNormEps);
    ops::leakyRelu(x.data(), x.size(), kLeak);
    for (size_t i = 1; i < stages_.size(); ++i) {
        const Stage& s = stages_[i];
        const int64_t Tc = s.conv.outWidth(T);
        out.resize(static_cast<size_t>(s.out * Tc));
        s.conv.run(x.data(), 1, T, s.bias.data(), nullptr, false, out.data(), false);
        const int64_t Tp = (Tc - P) / P + 1;
        // x is resized only after the convolution has read it into out; doing it earlier could
        // drop its input.
        x.resize(static_cast<size_t>(s.out * Tp));
        ops::maxPool1d(out.data(), s.out, Tc, P, P, x.data());
        ops::instanceNorm(x.data(), s.out, Tp, s.gamma.data(), s.beta.data(), kNormEps);
        ops::leakyRelu(x.data(), x.size(), kLeak);
        // The second round starts from these lengths. With the defaults T goes from 5325 to 1773
        // and then to 589, which is d.frames.
        T = Tp, C = s.out;
    }
    // [C, F] -> [F, C]
    for (int64_t c = 0; c < C; ++c)
        for (int64_t t = 0; t < T; ++t) features[t * C + c] = x[c * T + t];
}

// Scores B windows that lie one after another, each filtered on its own. They are centred on their
// own mean, so the shift handed to frontEnd is just wavBeta_.
Tensor SpeakerSegmenter::logits(const float* windows, int64_t B) const {
    const auto& d = dims_;
    const Stage& s0 = stages_[0];
    const int64_t L = d.window_samples, Tc = s0.conv.outWidth(L);
    auto lease = buffers_.lease();
    // Slot 4, because backEnd takes slots 0 to 3 of the same lease while it still reads x.
    float* x = lease.get(4, static_cast<size_t>(B * d.frames * d.conv_channels));
    ThreadPool::parallelFor(static_cast<size_t>(B), 1, [&](size_t b0, size_t b1) {
        std::vector<float> centred(static_cast<size_t>(L)), conv(static_cast<size_t>(s0.out * Tc));
        for (size_t b = b0; b < b1; ++b) {
            const float* window = windows + static_cast<int64_t>(b) * L;
            const auto [scale, mean] = waveNorm(window);
            for (int64_t t = 0; t < L; ++t) centred[t] = static_cast<float>(window[t] - mean);
            s0.conv.run(centred.data(), 1, L, nullptr, nullptr, false, conv.data(), false);
            frontEnd(conv.data(), Tc, static_cast<float>(scale), wavBeta_,
                     x + static_cast<int64_t>(b) * d.frames * d.conv_channels);
        }
    });
    return backEnd(x, B, lease);
}

// Gives the same scores as logits on the cut-out windows, up to rounding, but runs the sinc
// filters once over the chunk instead of once per overlapping window.
Tensor SpeakerSegmenter::chunkLogits(const float* chunk) const {
    const auto& d = dims_;
    const int64_t N = d.windows, L = d.window_samples, S = d.chunk_samples;
    const Stage& s0 = stages_[0];
    // Sharing needs each window to start on a filter position: a step of 16000 and a stride of 10
    // put window w at column w * 1600. Any other step falls back to copying the windows out.
    if (d.step_samples % s0.stride != 0) {
        std::vector<float> windows(static_cast<size_t>(N * L));
        for (int64_t w = 0; w < N; ++w) std::copy_n(chunk + w * d.step_samples, L, windows.data() + w * L);
        return logits(windows.data(), N);
    }
    // Centred on the chunk's mean so that a DC offset does not cost precision in the sums.
    auto lease = buffers_.lease();
    double sum = 0.0;
    for (int64_t t = 0; t < S; ++t) sum += chunk[t];
    const double mean0 = sum / static_cast<double>(S);
    // The centred chunk and its filter outputs are done with before the back end starts: they
    // take the buffers of its gates (2, 3) rather than buffers of their own.
    float* centred = lease.get(3, static_cast<size_t>(S));
    for (int64_t t = 0; t < S; ++t) centred[t] = static_cast<float>(chunk[t] - mean0);
    // Enough for the last window: 480000 samples give 47975 columns, and window 20 reads the 15975
    // columns from 32000 on.
    const int64_t Tc = s0.conv.outWidth(S);
    float* conv = lease.get(2, static_cast<size_t>(s0.out * Tc));
    s0.conv.run(centred, 1, S, nullptr, nullptr, false, conv);
    float* x = lease.get(4, static_cast<size_t>(N * d.frames * d.conv_channels));
    ThreadPool::parallelFor(static_cast<size_t>(N), 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            const int64_t start = static_cast<int64_t>(b) * d.step_samples;
            // normalised window = scale * (x - mean) + beta = scale * centred + shift
            const auto [scale, mean] = waveNorm(chunk + start);
            // Corrects for centring on the chunk's mean instead of the window's. With scale 2,
            // mean 0.3, mean0 0.1 and beta 0 the shift is -0.4, and a sample of 0.5 gives 2 * 0.4
            // - 0.4 = 0.4, the same as 2 * (0.5 - 0.3).
            const double shift = wavBeta_ - scale * (mean - mean0);
            frontEnd(conv + start / s0.stride, Tc, static_cast<float>(scale), static_cast<float>(shift),
                     x + static_cast<int64_t>(b) * d.frames * d.conv_channels);
        }
    });
    return backEnd(x, N, lease);
}

// Runs the LSTM, linear and classifier layers over all windows together and returns raw scores
// without a softmax. x must not lie in slots 0 to 3 of the lease, which are overwritten here.
Tensor SpeakerSegmenter::backEnd(const float* x, int64_t B, BufferPool::Lease& lease) const {
    const auto& d = dims_;
    const int64_t F = d.frames, H = d.lstm_hidden, G = 4 * H, rows = B * F;
    // Both activation buffers are sized for the widest layer, so either can take the output of any
    // layer.
    const size_t widest = static_cast<size_t>(rows * std::max({2 * H, d.linear_width, d.conv_channels}));
    float* act[2] = {lease.get(0, widest), lease.get(1, widest)};
    float* gates[2] = {lease.get(2, static_cast<size_t>(rows * G)), lease.get(3, static_cast<size_t>(rows * G))};
    int64_t in = d.conv_channels;
    int cur = 0;
    for (const auto& lstm : lstm_) {
        lstm.forward(x, B, F, gates, act[cur]);
        // Each layer reads one buffer and writes the other; the flip keeps the next layer from
        // overwriting its own input.
        x = act[cur], in = 2 * H, cur ^= 1;
    }
    for (size_t i = 0; i < linearW_.size(); ++i) {
        float* y = act[cur];
        ops::linear(x, rows, in, linearW_[i], linearB_[i].data(), y);
        ops::leakyRelu(y, static_cast<size_t>(rows * d.linear_width), kLeak);
        x = y, in = d.linear_width, cur ^= 1;
    }
    // A tensor with its own memory, so the scores outlive the lease that the caller gives up on
    // return.
    Tensor out({B, F, d.classes});
    ops::linear(x, rows, in, classW_, classB_.data(), out.data());
    return out;
}

void SpeakerSegmenter::predict(const std::map<std::string, ArrayRef>& in,
                               const OutputAllocator& allocate) const {
    const auto& d = dims_;
    const ArrayRef& wave = input(in, inputs()[0]);
    const int64_t N = d.windows, L = d.window_samples, F = d.frames, S = d.speakers;
    std::vector<float> chunk(static_cast<size_t>(d.chunk_samples));
    wave.load(0, wave.strides[0], d.chunk_samples, chunk.data());
    // Done before the network runs, because one NaN would reach every window through the chunk's
    // mean.
    for (float& v : chunk)
        if (!std::isfinite(v)) v = 0.0f;
    const Tensor logit = chunkLogits(chunk.data());

    const auto specs = outputs();
    ArrayRef sliding = allocate(specs[0].name, specs[0].dtype, specs[0].shape);
    ArrayRef ids = allocate(specs[1].name, specs[1].dtype, specs[1].shape);
    ArrayRef activity = allocate(specs[2].name, specs[2].dtype, specs[2].shape);
    ArrayRef overlap = allocate(specs[3].name, specs[3].dtype, specs[3].shape);
    // If the windows share memory as the strides in outputs() lay them out, later windows rewrite
    // the common samples with equal values, so the order does not matter.
    for (int64_t w = 0; w < N; ++w)
        sliding.store(w * sliding.strides[0], sliding.strides[2], L, chunk.data() + w * d.step_samples);
    for (int64_t w = 0; w < N; ++w) {
        std::vector<float> count(static_cast<size_t>(S), 0.0f);
        for (int64_t f = 0; f < F; ++f) {
            const float* row = logit.data() + (w * F + f) * d.classes;
            // On a tie the first maximum wins, which is the class with the smaller index and so
            // never the larger set.
            const int64_t best = std::max_element(row, row + d.classes) - row;
            // With three speakers, class 5 is the mask 0b101: speakers 0 and 2 are on, speaker 1
            // is off, and the frame counts as overlapped.
            const unsigned set = classSpeakers_[static_cast<size_t>(best)];
            for (int64_t s = 0; s < S; ++s) {
                const float on = (set >> s) & 1u ? 1.0f : 0.0f;
                ids.set(w * ids.strides[0] + f * ids.strides[1] + s * ids.strides[2], on);
                count[static_cast<size_t>(s)] += on;
            }
            overlap.set(w * overlap.strides[0] + f * overlap.strides[1],
                        std::popcount(set) >= 2 ? 1.0f : 0.0f);
        }
        // Activity is the number of frames in which the speaker is on, from 0 to F, not a fraction
        // of the window.
        for (int64_t s = 0; s < S; ++s)
            activity.set(w * activity.strides[0] + s * activity.strides[1], count[static_cast<size_t>(s)]);
    }
}

}  // namespace platform::runtime
