/*
 * Loads and writes model bundle folders, fills Whisper bundles with random weights, and converts
 * checkpoints into them. On load, model.json is checked, the weights are read, the named
 * architecture is built over them, and its actual inputs and outputs are compared with the
 * declared ones. Writing runs the other way: the architecture is built first and its features are
 * copied into model.json. The random writer and the converter both gather weights in maps by name
 * and end in bundle::writeWhisper, so their tensor names and shapes must be those the
 * architectures ask for.
 */
#include "Platform/ML/Runtime/ModelBundle.h"

#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/ML/Runtime/Half.h"
#include "Platform/ML/Runtime/Layers.h"
#include "Platform/ML/Runtime/Safetensors.h"
#include "Platform/ML/Runtime/SpeakerBundles.h"
#include "Platform/ML/Runtime/WhisperAudioEncoder.h"
#include "Platform/ML/Runtime/WhisperMelSpectrogram.h"
#include "Platform/ML/Runtime/WhisperTextDecoder.h"

namespace platform::runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

[[noreturn]] void badModelJson(const fs::path& file, const std::string& what) {
    throw BundleError("Invalid model description " + file.string() + ": " + what);
}

// Compares with dtypeName instead of a table of its own, so the spellings accepted here are the
// ones specsToJson writes. A type outside this list gives nullopt, which readSpecs reports as a
// fault.
std::optional<DType> dtypeFromName(const std::string& name) {
    for (DType t : {DType::Float16, DType::Float32, DType::Float64, DType::Int32, DType::Int8})
        if (dtypeName(t) == name) return t;
    return std::nullopt;
}

// An absent optional key gives fallback, but a key that is present is checked even when optional.
// Values from 0 up to and including 2^31 pass; 1500.0 does not, because it is parsed as a float.
int64_t readInt(const json& h, const char* key, int64_t fallback, const fs::path& file, bool required) {
    if (!h.contains(key)) {
        if (required) badModelJson(file, std::string("hyper-parameter '") + key + "' is missing");
        return fallback;
    }
    const auto& v = h[key];
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > (int64_t{1} << 31))
        badModelJson(file, std::string("hyper-parameter '") + key + "' is not a valid count");
    return v.get<int64_t>();
}

// The last argument of each readInt call tells which architectures cannot do without the key. An
// encoder bundle, for example, may omit n_vocab but not n_audio_layer. Order matters where a
// fallback uses an earlier field, as kv_cache_length does with n_text_ctx.
WhisperDims dimsFromJson(const json& h, const std::string& architecture, const fs::path& file) {
    WhisperDims d;
    const bool mel = architecture == WhisperMelSpectrogram::kName;
    const bool enc = architecture == WhisperAudioEncoder::kName;
    const bool dec = architecture == WhisperTextDecoder::kName;
    d.n_mels = readInt(h, "n_mels", d.n_mels, file, mel || enc);
    d.n_samples = readInt(h, "n_samples", d.n_samples, file, mel);
    d.n_audio_ctx = readInt(h, "n_audio_ctx", d.n_audio_ctx, file, enc || dec);
    d.n_audio_state = readInt(h, "n_audio_state", d.n_audio_state, file, enc || dec);
    d.n_audio_head = readInt(h, "n_audio_head", d.n_audio_head, file, enc);
    d.n_audio_layer = readInt(h, "n_audio_layer", d.n_audio_layer, file, enc);
    // n_audio_state has to be read by now: a missing feed-forward width becomes four times it, so
    // 64 gives 256.
    d.n_audio_ffn = readInt(h, "n_audio_ffn", 4 * d.n_audio_state, file, false);
    d.n_vocab = readInt(h, "n_vocab", d.n_vocab, file, dec);
    d.n_text_ctx = readInt(h, "n_text_ctx", d.n_text_ctx, file, dec);
    d.n_text_state = readInt(h, "n_text_state", d.n_text_state, file, dec);
    d.n_text_head = readInt(h, "n_text_head", d.n_text_head, file, dec);
    d.n_text_layer = readInt(h, "n_text_layer", d.n_text_layer, file, dec);
    d.n_text_ffn = readInt(h, "n_text_ffn", 4 * d.n_text_state, file, false);
    d.kv_cache_length = readInt(h, "kv_cache_length", d.n_text_ctx, file, false);
    if (h.contains("alignment_heads")) {
        const auto& heads = h["alignment_heads"];
        if (!heads.is_array()) badModelJson(file, "alignment_heads is not a list");
        for (const auto& pair : heads) {
            // The size is tested before pair[0] and pair[1], because indexing a const json array
            // past its end is undefined.
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
                badModelJson(file, "alignment_heads holds an entry that is not a [layer, head] pair");
            d.alignment_heads.emplace_back(pair[0].get<int64_t>(), pair[1].get<int64_t>());
        }
    }
    return d;
}

// Counterpart of dimsFromJson: each branch has to write at least the keys required there for the
// same architecture, or the bundle would not load again.
json dimsToJson(const WhisperDims& d, const std::string& architecture) {
    json h = json::object();
    if (architecture == WhisperMelSpectrogram::kName) {
        h["n_mels"] = d.n_mels;
        h["n_samples"] = d.n_samples;
        return h;
    }
    h["n_mels"] = d.n_mels;
    h["n_audio_ctx"] = d.n_audio_ctx;
    // The decoder needs the audio width too, since its encoder_attn keys and values are projected
    // from it.
    h["n_audio_state"] = d.n_audio_state;
    if (architecture == WhisperAudioEncoder::kName) {
        h["n_audio_head"] = d.n_audio_head;
        h["n_audio_layer"] = d.n_audio_layer;
        h["n_audio_ffn"] = d.n_audio_ffn;
        return h;
    }
    h["n_vocab"] = d.n_vocab;
    h["n_text_ctx"] = d.n_text_ctx;
    h["n_text_state"] = d.n_text_state;
    h["n_text_head"] = d.n_text_head;
    h["n_text_layer"] = d.n_text_layer;
    h["n_text_ffn"] = d.n_text_ffn;
    h["kv_cache_length"] = d.kv_cache_length;
    json heads = json::array();
    // A braced list that starts with a number becomes a JSON array, so layer 1, head 0 is stored
    // as [1, 0], the form dimsFromJson reads.
    for (const auto& [l, hh] : d.alignment_heads) heads.push_back({l, hh});
    h["alignment_heads"] = heads;
    return h;
}

// Moves the weights into the model, which then owns them. A new Whisper architecture needs a
// branch here, in the name test of bundle::load, and in both dimension converters.
std::shared_ptr<Architecture> build(const std::string& architecture, const WhisperDims& dims, WeightSet weights,
                                    const fs::path& modelJson) {
    if (architecture == WhisperMelSpectrogram::kName) return std::make_shared<WhisperMelSpectrogram>(dims, std::move(weights));
    if (architecture == WhisperAudioEncoder::kName) return std::make_shared<WhisperAudioEncoder>(dims, std::move(weights));
    if (architecture == WhisperTextDecoder::kName) return std::make_shared<WhisperTextDecoder>(dims, std::move(weights));
    badModelJson(modelJson, "unknown architecture '" + architecture + "'");
}

// Stops at the first bad entry. A dimension of 0 passes, a negative one does not. strides stays
// empty, because the JSON form carries no layout.
std::vector<FeatureSpec> readSpecs(const json& list, const char* what, const fs::path& file) {
    if (!list.is_array()) badModelJson(file, std::string(what) + " is not a list");
    std::vector<FeatureSpec> specs;
    for (const auto& e : list) {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("data_type") ||
            !e["data_type"].is_string() || !e.contains("shape") || !e["shape"].is_array())
            badModelJson(file, std::string("an entry of ") + what + " lacks name, data_type or shape");
        FeatureSpec s;
        s.name = e["name"].get<std::string>();
        auto type = dtypeFromName(e["data_type"].get<std::string>());
        if (!type) badModelJson(file, "feature '" + s.name + "' has unknown data type " + e["data_type"].get<std::string>());
        s.dtype = *type;
        for (const auto& dim : e["shape"]) {
            if (!dim.is_number_integer() || dim.get<int64_t>() < 0) badModelJson(file, "feature '" + s.name + "' has an invalid shape");
            s.shape.push_back(dim.get<int64_t>());
        }
        specs.push_back(std::move(s));
    }
    return specs;
}

json specsToJson(const std::vector<FeatureSpec>& specs) {
    json list = json::array();
    for (const auto& s : specs) list.push_back({{"name", s.name}, {"data_type", dtypeName(s.dtype)}, {"shape", s.shape}});
    return list;
}

// Entry i is compared with entry i, so the same features in another order are a mismatch. Strides
// are left out of the comparison, since readSpecs has none to give.
void checkDeclared(const std::vector<FeatureSpec>& declared, const std::vector<FeatureSpec>& actual, const char* what,
                   const fs::path& file) {
    if (declared.size() != actual.size())
        badModelJson(file, std::string("declares ") + std::to_string(declared.size()) + " " + what + ", the architecture has " +
                               std::to_string(actual.size()));
    for (size_t i = 0; i < actual.size(); ++i) {
        const auto& d = declared[i];
        const auto& a = actual[i];
        if (d.name != a.name || d.dtype != a.dtype || d.shape != a.shape)
            badModelJson(file, std::string(what) + " '" + d.name + "' " + dtypeName(d.dtype) + " " + shapeString(d.shape) +
                                   " does not match the architecture's '" + a.name + "' " + dtypeName(a.dtype) + " " +
                                   shapeString(a.shape));
    }
}

}  // namespace

// The folder, JSON syntax, version and declared features are checked before the weights file is
// opened, so faults there are reported without reading a tensor. The comparison of features comes
// last because it needs a built model to ask.
std::shared_ptr<Architecture> bundle::load(const fs::path& folder) {
    if (!fs::is_directory(folder)) throw BundleError("Model bundle " + folder.string() + " is not a folder");
    const fs::path modelJson = folder / "model.json";
    std::ifstream in(modelJson);
    if (!in) throw BundleError("Model bundle " + folder.string() + " has no readable model.json");
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, a syntax error yields a discarded value, so it is reported below
    // with the file's path like the other faults.
    json j = json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) badModelJson(modelJson, "not a JSON object");
    if (!j.contains("format_version") || !j["format_version"].is_number_integer() || j["format_version"].get<int>() != kFormatVersion)
        badModelJson(modelJson, "format_version must be " + std::to_string(kFormatVersion));
    if (!j.contains("architecture") || !j["architecture"].is_string()) badModelJson(modelJson, "architecture is missing");
    const std::string architecture = j["architecture"].get<std::string>();
    const json hyper = j.contains("hyperparameters") ? j["hyperparameters"] : json::object();
    if (!hyper.is_object()) badModelJson(modelJson, "hyperparameters is not an object");
    if (!j.contains("inputs") || !j.contains("outputs")) badModelJson(modelJson, "inputs or outputs are missing");
    const auto declaredInputs = readSpecs(j["inputs"], "inputs", modelJson);
    const auto declaredOutputs = readSpecs(j["outputs"], "outputs", modelJson);
    if (isSpeakerArchitecture(architecture)) {
        const fs::path weightsFile = folder / "weights.safetensors";
        auto model = buildSpeakerArchitecture(architecture, hyper.dump(), WeightSet(safetensors::read(weightsFile), weightsFile),
                                              modelJson);
        checkDeclared(declaredInputs, model->inputs(), "inputs", modelJson);
        checkDeclared(declaredOutputs, model->outputs(), "outputs", modelJson);
        return model;
    }
    // Repeats the test in build so that an unknown name fails before the weights are read.
    // dimsFromJson would let it through, as it requires no key for a name it does not know.
    if (architecture != WhisperMelSpectrogram::kName && architecture != WhisperAudioEncoder::kName &&
        architecture != WhisperTextDecoder::kName)
        badModelJson(modelJson, "unknown architecture '" + architecture + "'");
    const WhisperDims dims = dimsFromJson(hyper, architecture, modelJson);
    const fs::path weightsFile = folder / "weights.safetensors";
    auto model = build(architecture, dims, WeightSet(safetensors::read(weightsFile), weightsFile), modelJson);
    checkDeclared(declaredInputs, model->inputs(), "inputs", modelJson);
    checkDeclared(declaredOutputs, model->outputs(), "outputs", modelJson);
    return model;
}

// Building the model before writing makes a missing or misshapen tensor throw while neither file
// has been touched, though the folder exists by then.
void bundle::writeWhisper(const fs::path& folder, const std::string& architecture, const WhisperDims& dims,
                          std::map<std::string, Weight> weights) {
    fs::create_directories(folder);
    const fs::path weightsFile = folder / "weights.safetensors";
    auto model = build(architecture, dims, WeightSet(std::move(weights), weightsFile), folder / "model.json");
    // Holds pointers into the model's WeightSet, so model must stay alive until safetensors::write
    // returns. The weights argument has been moved from and is empty of use here.
    std::vector<std::pair<std::string, const Weight*>> list;
    // The architecture keeps its WeightSet; write from it in name order.
    const WeightSet* set = nullptr;
    // The base class has no weightSet accessor, so the concrete type is found by casting. A type
    // added to build needs a line here too, since the loop below relies on set.
    if (auto* m = dynamic_cast<WhisperMelSpectrogram*>(model.get())) set = &m->weightSet();
    if (auto* e = dynamic_cast<WhisperAudioEncoder*>(model.get())) set = &e->weightSet();
    if (auto* t = dynamic_cast<WhisperTextDecoder*>(model.get())) set = &t->weightSet();
    for (const auto& [name, w] : set->all()) list.emplace_back(name, &w);
    safetensors::write(weightsFile, list);
    nlohmann::ordered_json j;
    j["format_version"] = kFormatVersion;
    j["architecture"] = architecture;
    j["hyperparameters"] = dimsToJson(dims, architecture);
    j["inputs"] = specsToJson(model->inputs());
    j["outputs"] = specsToJson(model->outputs());
    std::ofstream out(folder / "model.json", std::ios::trunc);
    out << j.dump(2) << "\n";
    // Closing flushes the buffer, so a disk that fills up during the last write is still caught by
    // the test below.
    out.close();
    if (!out) throw BundleError("Cannot write " + (folder / "model.json").string());
}

// Builds triangular filters over the FFT bins. nMels + 2 edges are spaced evenly in mel from 0 to
// 8000 Hz; filter m rises from edge m to edge m + 1 and falls to zero at edge m + 2, so neighbours
// overlap.
Weight whisperMelFilters(int64_t nMels) {
    const double sr = 16000.0;
    const int64_t bins = WhisperDims::kFFT / 2 + 1;
    const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp, logStep = std::log(6.4) / 27.0;
    // Linear below 1000 Hz and logarithmic above: 500 Hz is 7.5 mel, 1000 Hz is 15, and 6400 Hz is
    // 15 + 27 = 42. Both branches give 15 at 1000 Hz, so the scale has no jump, and melToHz must
    // switch at the same point.
    auto hzToMel = [&](double f) { return f >= minLogHz ? minLogMel + std::log(f / minLogHz) / logStep : f / fSp; };
    auto melToHz = [&](double m) { return m >= minLogMel ? minLogHz * std::exp(logStep * (m - minLogMel)) : fSp * m; };
    std::vector<double> melF(static_cast<size_t>(nMels + 2));
    const double lo = hzToMel(0.0), hi = hzToMel(sr / 2.0);
    // With 80 filters the top is about 45.25 mel and the step about 0.559 mel, which puts the
    // first three edges at 0, 37.2 and 74.5 Hz.
    for (int64_t i = 0; i < nMels + 2; ++i) melF[i] = melToHz(lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(nMels + 1));
    Weight w(DType::Float32, {nMels, bins});
    float* out = w.mutableF32();
    for (int64_t m = 0; m < nMels; ++m) {
        // Gives each triangle an area of 1 over Hz: a base of 74.5 Hz with a peak of 2 / 74.5.
        const double enorm = 2.0 / (melF[m + 2] - melF[m]);
        for (int64_t k = 0; k < bins; ++k) {
            const double f = sr / 2.0 * static_cast<double>(k) / static_cast<double>(bins - 1);
            const double lower = (f - melF[m]) / (melF[m + 1] - melF[m]);
            const double upper = (melF[m + 2] - f) / (melF[m + 2] - melF[m + 1]);
            // The smaller slope forms the triangle, and the floor at 0 clears bins outside it.
            // Bins are 40 Hz apart, so for m = 0 and k = 1 lower is about 1.07, upper about 0.93,
            // and the result 0.93 * 2 / 74.5, about 0.025.
            out[m * bins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return w;
}

WhisperDims tinyWhisperDims() {
    WhisperDims d;
    d.n_mels = 80;
    d.n_audio_state = d.n_text_state = 64;
    d.n_audio_head = d.n_text_head = 4;
    d.n_audio_layer = d.n_text_layer = 2;
    d.n_audio_ffn = d.n_text_ffn = 256;
    d.n_vocab = 51865;
    // Each pair is a layer and a head counted from 0, so these are heads 0 and 2 of the second
    // text layer. A caller who lowers the layer or head count has to adjust them.
    d.alignment_heads = {{1, 0}, {1, 2}};
    return d;
}

namespace {

// One generator feeds the tensors in turn, so a tensor's values depend on how many numbers were
// drawn before it. Adding, removing or reordering uniform calls changes the later weights for the
// same seed.
class RandomWeights {
public:
    explicit RandomWeights(uint64_t seed) : rng_(seed) {}
    Weight uniform(std::vector<int64_t> shape, float bound, float center = 0.0f) {
        Weight w(DType::Float16, std::move(shape));
        std::uniform_real_distribution<float> dist(center - bound, center + bound);
        uint16_t* p = w.mutableHalf();
        for (size_t i = 0; i < w.count(); ++i) p[i] = floatToHalf(dist(rng_));
        return w;
    }

private:
    std::mt19937_64 rng_;
};

// Fixed position table with sines in the first half of each row and cosines in the second, so row
// 0 is zeros followed by ones. The rates fall geometrically from 1 to 1/10000 across a half.
Weight sinusoids(int64_t length, int64_t channels) {
    Weight w(DType::Float16, {length, channels});
    const int64_t half = channels / 2;
    // The max keeps the divisor at 1 for 2 or 3 channels, where half - 1 would be 0.
    const double inc = std::log(10000.0) / static_cast<double>(std::max<int64_t>(1, half - 1));
    for (int64_t t = 0; t < length; ++t)
        for (int64_t i = 0; i < half; ++i) {
            const double a = static_cast<double>(t) * std::exp(-inc * static_cast<double>(i));
            w.mutableHalf()[t * channels + i] = floatToHalf(static_cast<float>(std::sin(a)));
            w.mutableHalf()[t * channels + half + i] = floatToHalf(static_cast<float>(std::cos(a)));
        }
    return w;
}

// The matrix has one row per output. The bound shrinks as the input width grows, 0.125 for 64
// inputs, so wider sums keep a similar spread.
void addLinear(std::map<std::string, Weight>& w, RandomWeights& r, const std::string& p, int64_t in, int64_t out, bool bias = true) {
    const float bound = 1.0f / std::sqrt(static_cast<float>(in));
    w[p + ".weight"] = r.uniform({out, in}, bound);
    if (bias) w[p + ".bias"] = r.uniform({out}, bound);
}

void addNorm(std::map<std::string, Weight>& w, RandomWeights& r, const std::string& p, int64_t d) {
    w[p + ".weight"] = r.uniform({d}, 0.1f, 1.0f);
    w[p + ".bias"] = r.uniform({d}, 0.1f);
}

// d is the query and output width, dKv the width that keys and values are projected from. They can
// differ in the decoder's encoder_attn, which reads audio states. k_proj gets no bias tensor.
void addAttention(std::map<std::string, Weight>& w, RandomWeights& r, const std::string& p, int64_t d, int64_t dKv) {
    addLinear(w, r, p + ".q_proj", d, d);
    addLinear(w, r, p + ".k_proj", dKv, d, false);
    addLinear(w, r, p + ".v_proj", dKv, d);
    addLinear(w, r, p + ".out_proj", d, d);
}

}  // namespace

// The encoder and decoder blocks draw from one generator in this order, so changing the encoder's
// dimensions also changes the decoder's random values.
void writeRandomWhisperBundles(const fs::path& folder, const WhisperDims& dims, uint64_t seed) {
    RandomWeights r(seed);
    {
        std::map<std::string, Weight> w;
        w["mel_filters"] = whisperMelFilters(dims.n_mels);
        bundle::writeWhisper(folder / WhisperBundleNames::kMel, WhisperMelSpectrogram::kName, dims, std::move(w));
    }
    {
        std::map<std::string, Weight> w;
        const int64_t d = dims.n_audio_state;
        // Each convolution output sums n_mels * 3 products, so 80 mels give a bound of 1 /
        // sqrt(240), about 0.065.
        w["encoder.conv1.weight"] = r.uniform({d, dims.n_mels, 3}, 1.0f / std::sqrt(static_cast<float>(dims.n_mels * 3)));
        w["encoder.conv1.bias"] = r.uniform({d}, 0.1f);
        w["encoder.conv2.weight"] = r.uniform({d, d, 3}, 1.0f / std::sqrt(static_cast<float>(d * 3)));
        w["encoder.conv2.bias"] = r.uniform({d}, 0.1f);
        w["encoder.embed_positions.weight"] = sinusoids(dims.n_audio_ctx, d);
        for (int64_t i = 0; i < dims.n_audio_layer; ++i) {
            const std::string p = "encoder.layers." + std::to_string(i);
            addAttention(w, r, p + ".self_attn", d, d);
            addNorm(w, r, p + ".self_attn_layer_norm", d);
            addLinear(w, r, p + ".fc1", d, dims.n_audio_ffn);
            addLinear(w, r, p + ".fc2", dims.n_audio_ffn, d);
            addNorm(w, r, p + ".final_layer_norm", d);
        }
        addNorm(w, r, "encoder.layer_norm", d);
        bundle::writeWhisper(folder / WhisperBundleNames::kEncoder, WhisperAudioEncoder::kName, dims, std::move(w));
    }
    {
        std::map<std::string, Weight> w;
        const int64_t d = dims.n_text_state;
        // The output projection is tied to this table, so its bound also scales the logits; 0.05
        // is below the 0.125 that addLinear would use at width 64.
        w["decoder.embed_tokens.weight"] = r.uniform({dims.n_vocab, d}, 0.05f);
        w["decoder.embed_positions.weight"] = r.uniform({dims.n_text_ctx, d}, 0.05f);
        for (int64_t i = 0; i < dims.n_text_layer; ++i) {
            const std::string p = "decoder.layers." + std::to_string(i);
            addAttention(w, r, p + ".self_attn", d, d);
            addNorm(w, r, p + ".self_attn_layer_norm", d);
            addAttention(w, r, p + ".encoder_attn", d, dims.n_audio_state);
            addNorm(w, r, p + ".encoder_attn_layer_norm", d);
            addLinear(w, r, p + ".fc1", d, dims.n_text_ffn);
            addLinear(w, r, p + ".fc2", dims.n_text_ffn, d);
            addNorm(w, r, p + ".final_layer_norm", d);
        }
        addNorm(w, r, "decoder.layer_norm", d);
        bundle::writeWhisper(folder / WhisperBundleNames::kDecoder, WhisperTextDecoder::kName, dims, std::move(w));
    }
}

namespace {

// required matters just for a file that cannot be opened: an optional one then gives an empty
// object. A file that opens but does not hold a JSON object throws either way.
json readJsonFile(const fs::path& file, bool required) {
    std::ifstream in(file);
    if (!in) {
        if (required) throw BundleError("Cannot read " + file.string());
        return json::object();
    }
    std::stringstream text;
    text << in.rdbuf();
    json j = json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw BundleError("Invalid JSON in " + file.string());
    return j;
}

int64_t configInt(const json& c, const char* key, const fs::path& file) {
    if (!c.contains(key) || !c[key].is_number_integer() || c[key].get<int64_t>() <= 0)
        throw BundleError("Invalid checkpoint config " + file.string() + ": '" + key + "' is missing or invalid");
    return c[key].get<int64_t>();
}

Weight toHalf(const Weight& w) {
    if (w.dtype() == DType::Float16) return w;
    Weight h(DType::Float16, w.shape());
    floatToHalf(w.f32(), h.mutableHalf(), w.count());
    return h;
}

}  // namespace

// Takes dimensions from config.json and sorts the tensors into encoder and decoder maps; the mel
// filters are computed, not read. A missing tensor shows up when writeWhisper builds the
// architecture, by which time earlier bundles may already be on disk.
WhisperDims convertWhisperCheckpoint(const fs::path& checkpoint, const fs::path& outputFolder) {
    const fs::path configFile = checkpoint / "config.json";
    const json config = readJsonFile(configFile, true);
    const json generation = readJsonFile(checkpoint / "generation_config.json", false);
    WhisperDims d;
    d.n_mels = configInt(config, "num_mel_bins", configFile);
    d.n_audio_ctx = configInt(config, "max_source_positions", configFile);
    // Two hops of samples per audio position, so 1500 positions cover 3000 hops.
    d.n_samples = d.n_audio_ctx * 2 * WhisperDims::kHop;
    d.n_audio_state = d.n_text_state = configInt(config, "d_model", configFile);
    d.n_audio_head = configInt(config, "encoder_attention_heads", configFile);
    d.n_audio_layer = configInt(config, "encoder_layers", configFile);
    d.n_audio_ffn = configInt(config, "encoder_ffn_dim", configFile);
    d.n_text_head = configInt(config, "decoder_attention_heads", configFile);
    d.n_text_layer = configInt(config, "decoder_layers", configFile);
    d.n_text_ffn = configInt(config, "decoder_ffn_dim", configFile);
    d.n_vocab = configInt(config, "vocab_size", configFile);
    d.n_text_ctx = configInt(config, "max_target_positions", configFile);
    d.kv_cache_length = d.n_text_ctx;
    // A malformed pair is skipped here, while dimsFromJson treats one as a fault.
    if (generation.contains("alignment_heads") && generation["alignment_heads"].is_array()) {
        for (const auto& pair : generation["alignment_heads"])
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() && pair[1].is_number_integer())
                d.alignment_heads.emplace_back(pair[0].get<int64_t>(), pair[1].get<int64_t>());
    }

    // The weight files: one model.safetensors, or the shards an index names.
    std::vector<fs::path> files;
    if (fs::exists(checkpoint / "model.safetensors")) {
        files.push_back(checkpoint / "model.safetensors");
    } else {
        const fs::path indexFile = checkpoint / "model.safetensors.index.json";
        const json index = readJsonFile(indexFile, true);
        // The index maps tensors to shards, so one file name can appear many times; the set makes
        // sure each shard is read once.
        std::set<std::string> shards;
        if (index.contains("weight_map") && index["weight_map"].is_object())
            for (const auto& [_, v] : index["weight_map"].items())
                if (v.is_string()) shards.insert(v.get<std::string>());
        for (const auto& s : shards) {
            // Shards sit beside the index; a name with a path in it could point anywhere.
            if (s.empty() || s.find('/') != std::string::npos || s == "." || s == "..")
                throw BundleError("Invalid checkpoint index " + indexFile.string() + ": shard '" + s + "' is outside the folder");
            files.push_back(checkpoint / s);
        }
        if (files.empty()) throw BundleError("No model.safetensors in " + checkpoint.string());
    }
    std::map<std::string, Weight> encoder, decoder;
    for (const auto& f : files) {
        for (auto& [name, w] : safetensors::read(f)) {
            // rfind at position 0 is a prefix test. The six characters of "model." are dropped if
            // present, so model.encoder.conv1.weight and encoder.conv1.weight end up under the
            // same key.
            std::string n = name.rfind("model.", 0) == 0 ? name.substr(6) : name;
            if (n.rfind("encoder.", 0) == 0) encoder[n] = toHalf(w);
            else if (n.rfind("decoder.", 0) == 0) decoder[n] = toHalf(w);
            // proj_out is tied to the token embedding; nothing else is used.
        }
    }
    fs::create_directories(outputFolder);
    {
        std::map<std::string, Weight> w;
        w["mel_filters"] = whisperMelFilters(d.n_mels);
        bundle::writeWhisper(outputFolder / WhisperBundleNames::kMel, WhisperMelSpectrogram::kName, d, std::move(w));
    }
    bundle::writeWhisper(outputFolder / WhisperBundleNames::kEncoder, WhisperAudioEncoder::kName, d, std::move(encoder));
    bundle::writeWhisper(outputFolder / WhisperBundleNames::kDecoder, WhisperTextDecoder::kName, d, std::move(decoder));
    return d;
}

}  // namespace platform::runtime
