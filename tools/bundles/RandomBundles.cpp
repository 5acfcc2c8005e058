/*
 * Writes whole sets of Whisper and speaker bundles with made-up weights, whose names and shapes
 * follow from the dims. Each of the two writers seeds one generator and draws from it for bundle
 * after bundle, so the order of the draws is part of the result. For each bundle it fills a map
 * and moves it to the bundle writer, which builds the architecture over it and so rejects a map
 * that does not fit. Tables with a fixed form, such as the mel filters, position sinusoids and
 * window, are computed and not drawn.
 */
#include "tools/bundles/RandomBundles.h"

#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "Platform/ML/Runtime/Models/PldaProjector.h"
#include "Platform/ML/Runtime/Models/SpeakerEmbedder.h"
#include "Platform/ML/Runtime/Models/SpeakerFbank.h"
#include "Platform/ML/Runtime/Models/SpeakerSegmenter.h"
#include "Platform/ML/Runtime/Models/WhisperAudioEncoder.h"
#include "Platform/ML/Runtime/Models/WhisperMelSpectrogram.h"
#include "Platform/ML/Runtime/Models/WhisperTextDecoder.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "tools/bundles/BundleWriter.h"

namespace platform::runtime {
namespace {

namespace fs = std::filesystem;

// One stream of numbers for a whole set of bundles. Each value drawn advances it, so adding,
// removing or reordering a tensor, or changing its size, changes all that is drawn afterwards for
// the same seed.
class Random {
public:
    explicit Random(uint64_t seed) : rng_(seed) {}
    // Uniform in [center - bound, center + bound], stored as `type`.
    Weight uniform(std::vector<int64_t> shape, float bound, float center = 0.0f, DType type = DType::Float16) {
        Weight w(type, std::move(shape));
        std::uniform_real_distribution<float> dist(center - bound, center + bound);
        for (size_t i = 0; i < w.count(); ++i) {
            // Drawn as a float for either type, so both take the same draws and a half tensor
            // holds the rounded values. A type other than Float16 is written as 32-bit floats, so
            // only Float16 and Float32 fit here.
            const float v = dist(rng_);
            if (type == DType::Float16) w.mutableHalf()[i] = floatToHalf(v);
            else w.mutableF32()[i] = v;
        }
        return w;
    }
    Weight uniform32(std::vector<int64_t> shape, float bound, float center = 0.0f) {
        return uniform(std::move(shape), bound, center, DType::Float32);
    }

private:
    std::mt19937_64 rng_;
};

// A norm's scale about 1 and shift about 0, with running statistics for a batch norm.
void addNorm(std::map<std::string, Weight>& w, Random& r, const std::string& p, int64_t n, DType type, bool running = false) {
    w[p + ".weight"] = r.uniform({n}, 0.1f, 1.0f, type);
    w[p + ".bias"] = r.uniform({n}, 0.1f, 0.0f, type);
    if (running) {
        w[p + ".running_mean"] = r.uniform({n}, 0.1f, 0.0f, type);
        // Between 0.75 and 1.25, so a variance stays well above zero where the norm divides by its
        // root.
        w[p + ".running_var"] = r.uniform({n}, 0.25f, 1.0f, type);
    }
}

}  // namespace

// A network small enough to build and run quickly, with 64 / 4 = 16 values per attention head. The
// vocabulary keeps the size of the multilingual Whisper models, which makes the token embedding by
// far the largest tensor: 51865 x 64 values.
WhisperDims tinyWhisperDims() {
    WhisperDims d;
    d.n_mels = 80;
    d.n_audio_state = d.n_text_state = 64;
    d.n_audio_head = d.n_text_head = 4;
    d.n_audio_layer = d.n_text_layer = 2;
    d.n_audio_ffn = d.n_text_ffn = 256;
    d.n_vocab = 51865;
    // Pairs of layer and head, counted from 0: they must stay below the 2 text layers and 4 text
    // heads set above, so change them along with those counts.
    d.alignment_heads = {{1, 0}, {1, 2}};
    return d;
}

namespace {

// Whisper's fixed position table: each row holds the sines in its first half and the cosines in
// its second, so the channel count must be even to fill it.
Weight sinusoids(int64_t length, int64_t channels) {
    Weight w(DType::Float16, {length, channels});
    const int64_t half = channels / 2;
    // Makes the rate fall from 1 in the first column to 1/10000 in the last: with 64 channels, 32
    // columns in 31 equal steps of the exponent. The max keeps a half of one column from dividing
    // by zero.
    const double inc = std::log(10000.0) / static_cast<double>(std::max<int64_t>(1, half - 1));
    for (int64_t t = 0; t < length; ++t)
        for (int64_t i = 0; i < half; ++i) {
            const double a = static_cast<double>(t) * std::exp(-inc * static_cast<double>(i));
            w.mutableHalf()[t * channels + i] = floatToHalf(static_cast<float>(std::sin(a)));
            w.mutableHalf()[t * channels + half + i] = floatToHalf(static_cast<float>(std::cos(a)));
        }
    return w;
}

// The weight is stored as [out, in]. Its bound shrinks with the root of the inputs, 0.125 for 64
// of them, so that the sums do not grow with the width and activations stay in range through the
// layers.
void addLinear(std::map<std::string, Weight>& w, Random& r, const std::string& p, int64_t in, int64_t out, bool bias = true) {
    const float bound = 1.0f / std::sqrt(static_cast<float>(in));
    w[p + ".weight"] = r.uniform({out, in}, bound);
    if (bias) w[p + ".bias"] = r.uniform({out}, bound);
}

// Keys and values are projected from dKv to d, which differ only when the attention reads another
// sequence than its own. The key projection has no bias, as in Whisper.
void addAttention(std::map<std::string, Weight>& w, Random& r, const std::string& p, int64_t d, int64_t dKv) {
    addLinear(w, r, p + ".q_proj", d, d);
    addLinear(w, r, p + ".k_proj", dKv, d, false);
    addLinear(w, r, p + ".v_proj", dKv, d);
    addLinear(w, r, p + ".out_proj", d, d);
}

}  // namespace

// Writes the mel, encoder and decoder bundles into a folder each. The mel bundle draws nothing;
// the encoder draws before the decoder, so a changed audio dimension also changes the decoder's
// random weights.
void writeRandomWhisperBundles(const fs::path& folder, const WhisperDims& dims, uint64_t seed) {
    Random r(seed);
    {
        std::map<std::string, Weight> w;
        w["mel_filters"] = whisperMelFilters(dims.n_mels);
        bundle::writeWhisper(folder / WhisperBundleNames::kMel, WhisperMelSpectrogram::kName, dims, std::move(w));
    }
    {
        std::map<std::string, Weight> w;
        const int64_t d = dims.n_audio_state;
        // A convolution sums over channels and kernel, so both count as inputs: 80 mels by 3 taps
        // give 240 and a bound of about 0.065.
        w["encoder.conv1.weight"] = r.uniform({d, dims.n_mels, 3}, 1.0f / std::sqrt(static_cast<float>(dims.n_mels * 3)));
        w["encoder.conv1.bias"] = r.uniform({d}, 0.1f);
        w["encoder.conv2.weight"] = r.uniform({d, d, 3}, 1.0f / std::sqrt(static_cast<float>(d * 3)));
        w["encoder.conv2.bias"] = r.uniform({d}, 0.1f);
        // Computed for the encoder; the decoder's positions are learned in Whisper and so are
        // drawn below.
        w["encoder.embed_positions.weight"] = sinusoids(dims.n_audio_ctx, d);
        for (int64_t i = 0; i < dims.n_audio_layer; ++i) {
            const std::string p = "encoder.layers." + std::to_string(i);
            addAttention(w, r, p + ".self_attn", d, d);
            addNorm(w, r, p + ".self_attn_layer_norm", d, DType::Float16);
            addLinear(w, r, p + ".fc1", d, dims.n_audio_ffn);
            addLinear(w, r, p + ".fc2", dims.n_audio_ffn, d);
            addNorm(w, r, p + ".final_layer_norm", d, DType::Float16);
        }
        addNorm(w, r, "encoder.layer_norm", d, DType::Float16);
        bundle::writeWhisper(folder / WhisperBundleNames::kEncoder, WhisperAudioEncoder::kName, dims, std::move(w));
    }
    {
        std::map<std::string, Weight> w;
        const int64_t d = dims.n_text_state;
        // Whisper also uses this table to turn the decoder's output into token scores, so the map
        // has no separate output projection.
        w["decoder.embed_tokens.weight"] = r.uniform({dims.n_vocab, d}, 0.05f);
        w["decoder.embed_positions.weight"] = r.uniform({dims.n_text_ctx, d}, 0.05f);
        for (int64_t i = 0; i < dims.n_text_layer; ++i) {
            const std::string p = "decoder.layers." + std::to_string(i);
            addAttention(w, r, p + ".self_attn", d, d);
            addNorm(w, r, p + ".self_attn_layer_norm", d, DType::Float16);
            // Cross-attention: the queries come from the text side, while keys and values read the
            // encoder's output and so take its width.
            addAttention(w, r, p + ".encoder_attn", d, dims.n_audio_state);
            addNorm(w, r, p + ".encoder_attn_layer_norm", d, DType::Float16);
            addLinear(w, r, p + ".fc1", d, dims.n_text_ffn);
            addLinear(w, r, p + ".fc2", dims.n_text_ffn, d);
            addNorm(w, r, p + ".final_layer_norm", d, DType::Float16);
        }
        addNorm(w, r, "decoder.layer_norm", d, DType::Float16);
        bundle::writeWhisper(folder / WhisperBundleNames::kDecoder, WhisperTextDecoder::kName, dims, std::move(w));
    }
}

// Cuts down widths and depths only. What is not set here, such as the kernel sizes, the sample
// rate and the class count, keeps the default of its struct.
SpeakerDims tinySpeakerDims() {
    SpeakerDims d;
    d.segmenter.sinc_filters = 8;
    d.segmenter.conv_channels = 8;
    d.segmenter.lstm_hidden = 8;
    d.segmenter.lstm_layers = 2;
    d.segmenter.linear_width = 8;
    d.embedder.channels = 4;
    d.embedder.blocks1 = d.embedder.blocks2 = d.embedder.blocks3 = d.embedder.blocks4 = 1;
    return d;
}


// Writes the segmenter, preprocessor, embedder and PLDA bundles in that order, each at the path
// derived from the folder and the dims. The three with weights share one generator, so a change to
// the segmenter's shapes changes the weights of the two drawn after it.
void writeRandomSpeakerBundles(const fs::path& folder, const SpeakerDims& dims, uint64_t seed) {
    Random r(seed);
    const auto paths = speakerBundlePaths(folder, dims);
    {
        const auto& d = dims.segmenter;
        std::map<std::string, Weight> w;
        addNorm(w, r, "sincnet.wav_norm1d", 1, DType::Float32, false);
        // The filter bank stores one pair of cut-offs for two filters, and its time axis and
        // window for one side of the kernel only. The division rounds down, which leaves out the
        // centre of an odd kernel: 251 taps would give 125.
        const int64_t half = d.sinc_filters / 2, hk = d.sinc_kernel / 2;
        const std::string fb = "sincnet.conv1d.0.filterbank.";
        // Cut-offs spread over the band, as a trained front end has them.
        Weight low(DType::Float32, {half, 1}), band(DType::Float32, {half, 1}), n(DType::Float32, {1, hk}),
            win(DType::Float32, {hk});
        // With 8 filters, so 4 entries, the low cut-offs are 30, 1780, 3530 and 5280 Hz and the
        // bandwidths 100, 150, 200 and 250 Hz.
        for (int64_t i = 0; i < half; ++i) {
            low.mutableF32()[i] = 30.0f + 7000.0f * static_cast<float>(i) / static_cast<float>(half);
            band.mutableF32()[i] = 100.0f + 50.0f * static_cast<float>(i);
        }
        for (int64_t i = 0; i < hk; ++i) {
            // The angle per Hz at each tap left of the centre. i - hk runs from -hk to -1 and is
            // never 0, so a sinc can divide by these values.
            n.mutableF32()[i] = static_cast<float>(2.0 * std::numbers::pi * static_cast<double>(i - hk) /
                                                   static_cast<double>(d.sample_rate));
            // The rising side of a Hamming window over the whole kernel, hence the divisor from
            // sinc_kernel and not from hk: it starts at 0.08 and grows towards 1 at the centre.
            win.mutableF32()[i] =
                static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                          static_cast<double>(d.sinc_kernel - 1)));
        }
        w[fb + "low_hz_"] = std::move(low);
        w[fb + "band_hz_"] = std::move(band);
        w[fb + "n_"] = std::move(n);
        w[fb + "window_"] = std::move(win);
        for (int i = 1; i <= 2; ++i) {
            // The first of these convolutions reads the sinc filters' output, the second the
            // output of the first.
            const int64_t in = i == 1 ? d.sinc_filters : d.conv_channels;
            const float bound = 1.0f / std::sqrt(static_cast<float>(in * d.conv_kernel));
            w["sincnet.conv1d." + std::to_string(i) + ".weight"] =
                r.uniform32({d.conv_channels, in, d.conv_kernel}, bound);
            w["sincnet.conv1d." + std::to_string(i) + ".bias"] = r.uniform32({d.conv_channels}, bound);
        }
        addNorm(w, r, "sincnet.norm1d.0", d.sinc_filters, DType::Float32, false);
        addNorm(w, r, "sincnet.norm1d.1", d.conv_channels, DType::Float32, false);
        addNorm(w, r, "sincnet.norm1d.2", d.conv_channels, DType::Float32, false);
        const int64_t H = d.lstm_hidden;
        const float hb = 1.0f / std::sqrt(static_cast<float>(H));
        for (int64_t l = 0; l < d.lstm_layers; ++l)
            for (const char* suffix : {"", "_reverse"}) {
                const std::string k = std::to_string(l) + suffix;
                // Each layer passes on its forward and reverse outputs side by side, so the layers
                // after the first read 2 * H values: 16 for a hidden size of 8.
                const int64_t in = l == 0 ? d.conv_channels : 2 * H;
                // PyTorch's layout: the three gates and the cell candidate are stacked in one
                // tensor, hence 4 * H rows, with separate biases for the input and the hidden
                // part.
                w["lstm.weight_ih_l" + k] = r.uniform32({4 * H, in}, hb);
                w["lstm.weight_hh_l" + k] = r.uniform32({4 * H, H}, hb);
                w["lstm.bias_ih_l" + k] = r.uniform32({4 * H}, hb);
                w["lstm.bias_hh_l" + k] = r.uniform32({4 * H}, hb);
            }
        // Follows the width that the next layer reads. With no linear layers the classifier reads
        // the LSTM's 2 * H values directly.
        int64_t in = 2 * H;
        for (int64_t i = 0; i < d.linear_layers; ++i) {
            const float bound = 1.0f / std::sqrt(static_cast<float>(in));
            w["linear." + std::to_string(i) + ".weight"] = r.uniform32({d.linear_width, in}, bound);
            w["linear." + std::to_string(i) + ".bias"] = r.uniform32({d.linear_width}, bound);
            in = d.linear_width;
        }
        // Four times the bound of the layers before, so the class scores spread further apart and
        // vary with the input.
        w["classifier.weight"] = r.uniform32({d.classes, in}, 4.0f / std::sqrt(static_cast<float>(in)));
        // Kept within 0.05 of zero, small beside the 0.3 added below: the favoured biases end
        // between 0.25 and 0.35, above all the others. With 3 speakers and 7 classes these are
        // classes 1 to 3.
        Weight bias = r.uniform32({d.classes}, 0.05f);
        // Favour single speakers over silence and overlap, so random networks still "speak".
        for (int64_t c = 1; c <= d.speakers && c < d.classes; ++c) bias.mutableF32()[c] += 0.3f;
        w["classifier.bias"] = std::move(bias);
        bundle::writeSpeaker(paths.segmenter, SpeakerSegmenter::kName, dims, std::move(w));
    }
    // Has no weights of its own; the empty map takes the same path as the others, so the folder is
    // written and checked like theirs.
    bundle::writeSpeaker(paths.preprocessor, SpeakerFbank::kName, dims, {});
    {
        const auto& d = dims.embedder;
        std::map<std::string, Weight> w;
        auto conv = [&](const std::string& p, int64_t in, int64_t out, int64_t k) {
            // A uniform value within b of zero has variance b * b / 3, so this bound gives 1 /
            // inputs, which keeps the scale of the signal through a convolution. For 1 channel and
            // a 3 x 3 kernel it is about 0.58. There is no bias, since the norm after each
            // convolution adds a shift.
            w[p + ".weight"] = r.uniform32({out, in, k, k}, std::sqrt(3.0f / static_cast<float>(in * k * k)));
        };
        conv("resnet.conv1", 1, d.channels, 3);
        addNorm(w, r, "resnet.bn1", d.channels, DType::Float32, true);
        const int64_t counts[4] = {d.blocks1, d.blocks2, d.blocks3, d.blocks4};
        int64_t in = d.channels;
        for (int s = 0; s < 4; ++s) {
            // Doubles at each stage: 4 channels become 4, 8, 16 and 32.
            const int64_t planes = d.channels << s;
            for (int64_t b = 0; b < counts[s]; ++b) {
                const std::string p = "resnet.layer" + std::to_string(s + 1) + "." + std::to_string(b);
                // The stride is not written to the bundle; here it only decides whether the block
                // needs a shortcut, and must match what the embedder does.
                const int64_t stride = (b == 0 && s > 0) ? 2 : 1;
                conv(p + ".conv1", in, planes, 3);
                addNorm(w, r, p + ".bn1", planes, DType::Float32, true);
                conv(p + ".conv2", planes, planes, 3);
                addNorm(w, r, p + ".bn2", planes, DType::Float32, true);
                // A block adds its input to its output, so a 1 x 1 convolution is needed where
                // their shapes differ. That is the first block of stages 2 to 4; in stage 1 the
                // widths already agree and these names must be absent.
                if (stride != 1 || in != planes) {
                    conv(p + ".shortcut.0", in, planes, 1);
                    addNorm(w, r, p + ".shortcut.1", planes, DType::Float32, true);
                }
                in = planes;
            }
        }
        // Two statistics for each pair of frequency row and channel after the last stage: three
        // strides of 2 leave mel_bins / 8 rows, and the channels have grown eightfold. For 80 bins
        // and 4 channels that is 2 * 10 * 32 = 640.
        const int64_t stats = 2 * (d.mel_bins / 8) * d.channels * 8;
        w["resnet.seg_1.weight"] =
            r.uniform32({d.embedding, stats}, 1.0f / std::sqrt(static_cast<float>(stats)));
        w["resnet.seg_1.bias"] = r.uniform32({d.embedding}, 0.01f);
        bundle::writeSpeaker(paths.embedder, SpeakerEmbedder::kName, dims, std::move(w));
    }
    {
        const auto& d = dims.plda;
        std::map<std::string, Weight> w;
        w["mean1"] = r.uniform32({d.embedding}, 0.05f);
        w["mean2"] = r.uniform32({d.lda}, 0.05f);
        // Stored with the input dimension first, unlike the linear layers above, so the bound
        // comes from the first size.
        w["lda"] = r.uniform32({d.embedding, d.lda}, 1.0f / std::sqrt(static_cast<float>(d.embedding)));
        w["mu"] = r.uniform32({d.lda}, 0.05f);
        w["tr"] = r.uniform32({d.lda, d.lda}, 1.0f / std::sqrt(static_cast<float>(d.lda)));
        // Falling variances, as a trained model has them.
        Weight psi(DType::Float32, {d.lda});
        // Falls from 25.5 at the first entry towards about 1.06, since 25 * exp(-3.8) is about
        // 0.56. The 0.5 added keeps each variance clear of zero for any size.
        for (int64_t i = 0; i < d.lda; ++i)
            psi.mutableF32()[i] =
                25.0f * std::exp(-3.8f * static_cast<float>(i) / static_cast<float>(d.lda)) + 0.5f;
        w["psi"] = std::move(psi);
        bundle::writeSpeaker(paths.plda, PldaProjector::kName, dims, std::move(w));
    }
}

}  // namespace platform::runtime
