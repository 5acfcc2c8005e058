/*
 * Turns the speaker networks' dimension structs and weights into bundle folders and back into
 * models. The overloads of fields pair each JSON key with a pointer to its member, and readDims
 * and writeDims walk that one table in opposite directions. buildSpeakerArchitecture takes the
 * JSON text and a weight set to a model; writeSpeaker serialises the dimensions, builds the model
 * through that same route, and then stores its weights and description. writeRandomSpeakerBundles
 * sits on top: it draws weights of matching shapes from one seeded generator and hands each
 * network to writeSpeaker, at the places speakerBundlePaths gives.
 */
#include "Platform/ML/Runtime/SpeakerBundles.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/Runtime/ModelBundle.h"
#include "Platform/ML/Runtime/PldaProjector.h"
#include "Platform/ML/Runtime/Safetensors.h"
#include "Platform/ML/Runtime/SpeakerEmbedder.h"
#include "Platform/ML/Runtime/SpeakerFbank.h"
#include "Platform/ML/Runtime/SpeakerSegmenter.h"

namespace platform::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The pointers lead into d, so the table must not outlive it. An entry added here is written to
// new descriptions and at the same time becomes mandatory on reading, because readCount throws on
// a missing key.
std::vector<std::pair<const char*, int64_t*>> fields(SpeakerSegmenterDims& d) {
    return {{"sample_rate", &d.sample_rate},
            {"chunk_samples", &d.chunk_samples},
            {"window_samples", &d.window_samples},
            {"step_samples", &d.step_samples},
            {"windows", &d.windows},
            {"frames", &d.frames},
            {"speakers", &d.speakers},
            {"max_speakers_per_frame", &d.max_speakers_per_frame},
            {"classes", &d.classes},
            {"sinc_filters", &d.sinc_filters},
            {"sinc_kernel", &d.sinc_kernel},
            {"sinc_stride", &d.sinc_stride},
            {"min_low_hz", &d.min_low_hz},
            {"min_band_hz", &d.min_band_hz},
            {"conv_channels", &d.conv_channels},
            {"conv_kernel", &d.conv_kernel},
            {"pool", &d.pool},
            {"lstm_hidden", &d.lstm_hidden},
            {"lstm_layers", &d.lstm_layers},
            {"linear_width", &d.linear_width},
            {"linear_layers", &d.linear_layers}};
}

// The same table serves SpeakerFbank and SpeakerEmbedder, so both descriptions carry the full set
// of keys.
std::vector<std::pair<const char*, int64_t*>> fields(SpeakerEmbedderDims& d) {
    return {{"sample_rate", &d.sample_rate}, {"chunk_samples", &d.chunk_samples},
            {"mel_bins", &d.mel_bins},       {"frame_length", &d.frame_length},
            {"frame_shift", &d.frame_shift}, {"fft_size", &d.fft_size},
            {"channels", &d.channels},       {"blocks1", &d.blocks1},
            {"blocks2", &d.blocks2},         {"blocks3", &d.blocks3},
            {"blocks4", &d.blocks4},         {"embedding", &d.embedding},
            {"mask_rows", &d.mask_rows},     {"mask_frames", &d.mask_frames}};
}

std::vector<std::pair<const char*, int64_t*>> fields(PldaDims& d) {
    return {{"embedding", &d.embedding}, {"lda", &d.lda}, {"rows", &d.rows}};
}

// Accepts integers from 0 to 2^31 inclusive; 16.0 is refused because JSON stores it as a
// floating-point number. The contains test has to come first, since operator[] on a const json
// object requires the key to exist. Zero passes, so a dimension that must be positive needs its
// own check elsewhere.
int64_t readCount(const json& h, const char* key, const fs::path& file) {
    if (!h.contains(key) || !h[key].is_number_integer() || h[key].get<int64_t>() < 0 ||
        h[key].get<int64_t>() > (int64_t{1} << 31))
        throw BundleError("Invalid model description " + file.string() + ": hyper-parameter '" + key +
                          "' is missing or not a valid count");
    return h[key].get<int64_t>();
}

// Each listed member is overwritten from the JSON, so the struct's defaults never stand in for an
// absent key. Members outside the table keep their defaults.
template <typename Dims>
Dims readDims(const json& h, const fs::path& file) {
    Dims d;
    for (auto& [key, ptr] : fields(d)) *ptr = readCount(h, key, file);
    return d;
}

// Takes its argument by value because fields needs a mutable reference. The ordered JSON type
// keeps insertion order, so the keys appear in the file in table order.
template <typename Dims>
nlohmann::ordered_json writeDims(Dims d) {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    for (auto& [key, ptr] : fields(d)) h[key] = *ptr;
    return h;
}

// Three name and value pairs in braces become one JSON object, so the result is an array of
// objects in the order of the specs.
nlohmann::ordered_json specsToJson(const std::vector<FeatureSpec>& specs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : specs)
        list.push_back({{"name", s.name}, {"data_type", dtypeName(s.dtype)}, {"shape", s.shape}});
    return list;
}

}  // namespace

// The comparison is by text, as std::string is on the left. buildSpeakerArchitecture relies on
// this list: a name added here without a branch there would be built as a PldaProjector.
bool isSpeakerArchitecture(const std::string& a) {
    return a == SpeakerSegmenter::kName || a == SpeakerFbank::kName || a == SpeakerEmbedder::kName ||
           a == PldaProjector::kName;
}

// A null result means the name belongs to no speaker network, while a malformed description throws
// BundleError. modelJson is used just to name the file in error messages.
std::shared_ptr<Architecture> buildSpeakerArchitecture(const std::string& architecture,
                                                       const std::string& hyperparameters, WeightSet weights,
                                                       const fs::path& modelJson) {
    if (!isSpeakerArchitecture(architecture)) return nullptr;
    // With exceptions turned off, a syntax error yields a discarded value, which the next test
    // turns into a BundleError that names the file.
    const json h = json::parse(hyperparameters, nullptr, false);
    if (h.is_discarded() || !h.is_object())
        throw BundleError("Invalid model description " + modelJson.string() + ": hyperparameters");
    if (architecture == SpeakerSegmenter::kName)
        return std::make_shared<SpeakerSegmenter>(readDims<SpeakerSegmenterDims>(h, modelJson),
                                                  std::move(weights));
    if (architecture == SpeakerFbank::kName)
        return std::make_shared<SpeakerFbank>(readDims<SpeakerEmbedderDims>(h, modelJson),
                                              std::move(weights));
    if (architecture == SpeakerEmbedder::kName)
        return std::make_shared<SpeakerEmbedder>(readDims<SpeakerEmbedderDims>(h, modelJson),
                                                 std::move(weights));
    // Needs no test of its own: the check at the top has left one possible name.
    return std::make_shared<PldaProjector>(readDims<PldaDims>(h, modelJson), std::move(weights));
}

// Takes the weights by value because they move into the model. The name picks which part of dims
// is serialised, and an unknown name throws before the file system is touched.
void bundle::writeSpeaker(const fs::path& folder, const std::string& architecture, const SpeakerDims& dims,
                          std::map<std::string, Weight> weights) {
    nlohmann::ordered_json hyper;
    if (architecture == SpeakerSegmenter::kName)
        hyper = writeDims(dims.segmenter);
    else if (architecture == SpeakerFbank::kName || architecture == SpeakerEmbedder::kName)
        hyper = writeDims(dims.embedder);
    else if (architecture == PldaProjector::kName)
        hyper = writeDims(dims.plda);
    else
        throw BundleError("Unknown speaker architecture '" + architecture + "'");
    fs::create_directories(folder);
    const fs::path weightsFile = folder / "weights.safetensors";
    // The dimensions go through their JSON text, just as a reader would receive them. Building
    // comes before either file is written, so an exception from a constructor leaves files already
    // in the folder as they were.
    auto model = buildSpeakerArchitecture(architecture, hyper.dump(),
                                          WeightSet(std::move(weights), weightsFile), folder / "model.json");
    // The weights now belong to the model, so they are fetched back from it. The architecture name
    // was checked above, so the model has one of these four types and set does not stay null.
    const WeightSet* set = nullptr;
    if (auto* m = dynamic_cast<SpeakerSegmenter*>(model.get())) set = &m->weightSet();
    if (auto* m = dynamic_cast<SpeakerFbank*>(model.get())) set = &m->weightSet();
    if (auto* m = dynamic_cast<SpeakerEmbedder*>(model.get())) set = &m->weightSet();
    if (auto* m = dynamic_cast<PldaProjector*>(model.get())) set = &m->weightSet();
    // Holds pointers to the weights instead of copies, so the model has to stay alive until the
    // write has finished.
    std::vector<std::pair<std::string, const Weight*>> list;
    for (const auto& [name, w] : set->all()) list.emplace_back(name, &w);
    safetensors::write(weightsFile, list);
    nlohmann::ordered_json j;
    j["format_version"] = kFormatVersion;
    j["architecture"] = architecture;
    j["hyperparameters"] = hyper;
    j["inputs"] = specsToJson(model->inputs());
    j["outputs"] = specsToJson(model->outputs());
    std::ofstream out(folder / "model.json", std::ios::trunc);
    out << j.dump(2) << "\n";
    // Closing flushes the buffer, so the test that follows also catches errors that appear only
    // when the last bytes reach the disk.
    out.close();
    if (!out) throw BundleError("Cannot write " + (folder / "model.json").string());
}

// The preprocessor and the embedder share one version and variant folder. The four paths are
// returned by position, so their order must match the members of SpeakerBundlePaths. Each path
// names a folder, which writeSpeaker creates, despite its file-like extension.
SpeakerBundlePaths speakerBundlePaths(const fs::path& folder, const SpeakerDims& d) {
    const fs::path seg = folder / "speaker_segmenter" / d.segmenterVersion / d.segmenterVariant;
    const fs::path emb = folder / "speaker_embedder" / d.embedderVersion / d.embedderVariant;
    const fs::path plda = folder / "speaker_clusterer" / d.pldaVersion / d.pldaVariant;
    return {seg / "SpeakerSegmenter.mlmodelc", emb / "SpeakerEmbedderPreprocessor.mlmodelc",
            emb / "SpeakerEmbedder.mlmodelc", plda / "PldaProjector.mlmodelc"};
}

// Shrinks the layer widths and depths and leaves the other dimensions at their defaults. With 4
// channels, the embedder's four stages are 4, 8, 16 and 32 wide.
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

namespace {

// One generator feeds all the draws, so the values depend on the seed and on the order of calls.
// Adding, removing or resizing a draw changes the ones that come after it.
class Random {
public:
    explicit Random(uint64_t seed) : rng_(seed) {}
    // Fills a float32 weight with values from center - bound up to, but not including, center +
    // bound.
    Weight uniform(std::vector<int64_t> shape, float bound, float center = 0.0f) {
        Weight w(DType::Float32, std::move(shape));
        std::uniform_real_distribution<float> dist(center - bound, center + bound);
        for (size_t i = 0; i < w.count(); ++i) w.mutableF32()[i] = dist(rng_);
        return w;
    }

private:
    std::mt19937_64 rng_;
};

// Scales are drawn from 0.9 to 1.1 and shifts from -0.1 to 0.1, so a layer starts close to the
// identity. The running statistics are added for the embedder's norms alone; their variances lie
// between 0.75 and 1.25 and thus stay positive.
void addNorm(std::map<std::string, Weight>& w, Random& r, const std::string& p, int64_t n, bool running) {
    w[p + ".weight"] = r.uniform({n}, 0.1f, 1.0f);
    w[p + ".bias"] = r.uniform({n}, 0.1f);
    if (running) {
        w[p + ".running_mean"] = r.uniform({n}, 0.1f);
        w[p + ".running_var"] = r.uniform({n}, 0.25f, 1.0f);
    }
}

}  // namespace

void writeRandomSpeakerBundles(const fs::path& folder, const SpeakerDims& dims, uint64_t seed) {
    Random r(seed);
    const auto paths = speakerBundlePaths(folder, dims);
    {
        const auto& d = dims.segmenter;
        std::map<std::string, Weight> w;
        addNorm(w, r, "sincnet.wav_norm1d", 1, false);
        // Half of the filters suffices because sincFilters derives a cosine and a sine filter from
        // each cut-off pair. The kernel half rounds down: a kernel of 251 gives 125 points.
        const int64_t half = d.sinc_filters / 2, hk = d.sinc_kernel / 2;
        const std::string fb = "sincnet.conv1d.0.filterbank.";
        // Cut-offs spread over the band, as a trained front end has them.
        Weight low(DType::Float32, {half, 1}), band(DType::Float32, {half, 1}), n(DType::Float32, {1, hk}),
            win(DType::Float32, {hk});
        // For 8 filters, half is 4: the low cut-offs are 30, 1780, 3530 and 5280 Hz and the bands
        // 100, 150, 200 and 250 Hz.
        for (int64_t i = 0; i < half; ++i) {
            low.mutableF32()[i] = 30.0f + 7000.0f * static_cast<float>(i) / static_cast<float>(half);
            band.mutableF32()[i] = 100.0f + 50.0f * static_cast<float>(i);
        }
        // The time axis runs from -hk to -1, so it stops one sample before zero. The window is the
        // rising half of a Hamming window: 0.08 at i = 0 and, for a kernel of 251, almost 1 at i =
        // 124.
        for (int64_t i = 0; i < hk; ++i) {
            n.mutableF32()[i] = static_cast<float>(2.0 * std::numbers::pi * static_cast<double>(i - hk) /
                                                   static_cast<double>(d.sample_rate));
            win.mutableF32()[i] =
                static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                          static_cast<double>(d.sinc_kernel - 1)));
        }
        w[fb + "low_hz_"] = std::move(low);
        w[fb + "band_hz_"] = std::move(band);
        w[fb + "n_"] = std::move(n);
        w[fb + "window_"] = std::move(win);
        for (int i = 1; i <= 2; ++i) {
            const int64_t in = i == 1 ? d.sinc_filters : d.conv_channels;
            // One over the root of the inputs per output keeps sums at a similar size whatever the
            // width: 8 channels with a kernel of 5 give 1 / sqrt(40), about 0.158.
            const float bound = 1.0f / std::sqrt(static_cast<float>(in * d.conv_kernel));
            w["sincnet.conv1d." + std::to_string(i) + ".weight"] =
                r.uniform({d.conv_channels, in, d.conv_kernel}, bound);
            w["sincnet.conv1d." + std::to_string(i) + ".bias"] = r.uniform({d.conv_channels}, bound);
        }
        addNorm(w, r, "sincnet.norm1d.0", d.sinc_filters, false);
        addNorm(w, r, "sincnet.norm1d.1", d.conv_channels, false);
        addNorm(w, r, "sincnet.norm1d.2", d.conv_channels, false);
        const int64_t H = d.lstm_hidden;
        const float hb = 1.0f / std::sqrt(static_cast<float>(H));
        for (int64_t l = 0; l < d.lstm_layers; ++l)
            for (const char* suffix : {"", "_reverse"}) {
                const std::string k = std::to_string(l) + suffix;
                // Layers after the first read both directions of the layer below, hence 2H inputs.
                // With H = 8 and 8 convolution channels, the input weights are [32, 8] in layer 0
                // and [32, 16] in layer 1.
                const int64_t in = l == 0 ? d.conv_channels : 2 * H;
                w["lstm.weight_ih_l" + k] = r.uniform({4 * H, in}, hb);
                w["lstm.weight_hh_l" + k] = r.uniform({4 * H, H}, hb);
                w["lstm.bias_ih_l" + k] = r.uniform({4 * H}, hb);
                w["lstm.bias_hh_l" + k] = r.uniform({4 * H}, hb);
            }
        // Tracks the width of the current features. It starts at the two LSTM directions, and with
        // no linear layers the classifier reads those directly.
        int64_t in = 2 * H;
        for (int64_t i = 0; i < d.linear_layers; ++i) {
            const float bound = 1.0f / std::sqrt(static_cast<float>(in));
            w["linear." + std::to_string(i) + ".weight"] = r.uniform({d.linear_width, in}, bound);
            w["linear." + std::to_string(i) + ".bias"] = r.uniform({d.linear_width}, bound);
            in = d.linear_width;
        }
        w["classifier.weight"] = r.uniform({d.classes, in}, 4.0f / std::sqrt(static_cast<float>(in)));
        // The draws stay within 0.05 of zero, so after the 0.3 added below even the lowest raised
        // bias, 0.25, exceeds the highest of the others.
        Weight bias = r.uniform({d.classes}, 0.05f);
        // Favour single speakers over silence and overlap, so random networks still "speak".
        for (int64_t c = 1; c <= d.speakers && c < d.classes; ++c) bias.mutableF32()[c] += 0.3f;
        w["classifier.bias"] = std::move(bias);
        bundle::writeSpeaker(paths.segmenter, SpeakerSegmenter::kName, dims, std::move(w));
    }
    // This network is written with an empty weight map; its description holds the embedder's
    // dimensions.
    bundle::writeSpeaker(paths.preprocessor, SpeakerFbank::kName, dims, {});
    {
        const auto& d = dims.embedder;
        std::map<std::string, Weight> w;
        // A uniform draw has variance bound * bound / 3, so this bound gives each weight variance
        // 1 / (in * k * k). For 4 input channels and a 3 x 3 kernel it is sqrt(3 / 36), about
        // 0.289. No bias is created.
        auto conv = [&](const std::string& p, int64_t in, int64_t out, int64_t k) {
            w[p + ".weight"] = r.uniform({out, in, k, k}, std::sqrt(3.0f / static_cast<float>(in * k * k)));
        };
        conv("resnet.conv1", 1, d.channels, 3);
        addNorm(w, r, "resnet.bn1", d.channels, true);
        const int64_t counts[4] = {d.blocks1, d.blocks2, d.blocks3, d.blocks4};
        int64_t in = d.channels;
        for (int s = 0; s < 4; ++s) {
            const int64_t planes = d.channels << s;
            for (int64_t b = 0; b < counts[s]; ++b) {
                const std::string p = "resnet.layer" + std::to_string(s + 1) + "." + std::to_string(b);
                // Used here only to decide whether a block needs a shortcut projection; the stride
                // itself is not stored.
                const int64_t stride = (b == 0 && s > 0) ? 2 : 1;
                conv(p + ".conv1", in, planes, 3);
                addNorm(w, r, p + ".bn1", planes, true);
                conv(p + ".conv2", planes, planes, 3);
                addNorm(w, r, p + ".bn2", planes, true);
                // The residual can be added directly only if input and output agree in shape.
                // Otherwise a 1 x 1 convolution and its norm adapt it, as in the first block of
                // the second stage, which goes from d.channels to twice as many.
                if (stride != 1 || in != planes) {
                    conv(p + ".shortcut.0", in, planes, 1);
                    addNorm(w, r, p + ".shortcut.1", planes, true);
                }
                in = planes;
            }
        }
        // Three stages of stride 2 divide the mel bins by 8, the last stage has 8 times the base
        // channels, and the factor 2 covers mean and standard deviation. For 80 bins and 4
        // channels: 2 * 10 * 32 = 640.
        const int64_t stats = 2 * (d.mel_bins / 8) * d.channels * 8;
        w["resnet.seg_1.weight"] =
            r.uniform({d.embedding, stats}, 1.0f / std::sqrt(static_cast<float>(stats)));
        w["resnet.seg_1.bias"] = r.uniform({d.embedding}, 0.01f);
        bundle::writeSpeaker(paths.embedder, SpeakerEmbedder::kName, dims, std::move(w));
    }
    {
        const auto& d = dims.plda;
        std::map<std::string, Weight> w;
        w["mean1"] = r.uniform({d.embedding}, 0.05f);
        w["mean2"] = r.uniform({d.lda}, 0.05f);
        w["lda"] = r.uniform({d.embedding, d.lda}, 1.0f / std::sqrt(static_cast<float>(d.embedding)));
        w["mu"] = r.uniform({d.lda}, 0.05f);
        w["tr"] = r.uniform({d.lda, d.lda}, 1.0f / std::sqrt(static_cast<float>(d.lda)));
        // Falling variances, as a trained model has them.
        Weight psi(DType::Float32, {d.lda});
        // Computed, not drawn: the values start at 25.5 and fall steadily to about 1.1 for large
        // lda, never reaching the 0.5 floor.
        for (int64_t i = 0; i < d.lda; ++i)
            psi.mutableF32()[i] =
                25.0f * std::exp(-3.8f * static_cast<float>(i) / static_cast<float>(d.lda)) + 0.5f;
        w["psi"] = std::move(psi);
        bundle::writeSpeaker(paths.plda, PldaProjector::kName, dims, std::move(w));
    }
}

}  // namespace platform::runtime
