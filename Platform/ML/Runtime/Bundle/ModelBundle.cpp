/*
 * Turns a bundle folder into a ready model, and Whisper dimensions into the JSON text a bundle
 * stores. Loading first limits the size and nesting of model.json, then parses it, reads the
 * declared features and the hyper-parameters, and reads the weights to build the named
 * architecture. The finished model's own inputs and outputs are then compared with the declared
 * ones and held to a size limit. Speaker architectures take their hyper-parameters as JSON text,
 * while Whisper ones go through WhisperDims. Faults found here are thrown as BundleError.
 */
#include "Platform/ML/Runtime/Bundle/ModelBundle.h"

#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSONNesting.h"
#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "Platform/ML/Runtime/Layers/WeightSet.h"
#include "Platform/ML/Runtime/Models/WhisperAudioEncoder.h"
#include "Platform/ML/Runtime/Models/WhisperMelSpectrogram.h"
#include "Platform/ML/Runtime/Models/WhisperTextDecoder.h"

namespace platform::runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

[[noreturn]] void badModelJson(const fs::path& file, const std::string& what) {
    throw BundleError("Invalid model description " + file.string() + ": " + what);
}

// Inverts dtypeName by trying each listed type, so the spelling accepted in model.json is the one
// dtypeName gives. A type absent from the list is unknown to a bundle.
std::optional<DType> dtypeFromName(const std::string& name) {
    for (DType t : {DType::Float16, DType::Float32, DType::Float64, DType::Int32, DType::Int8})
        if (dtypeName(t) == name) return t;
    return std::nullopt;
}

// Reads one count between 0 and 2^31, both included. The fallback is returned as given, and only
// when the key is absent: a key that is present with a bad value is an error even if it is
// optional. The upper bound also leaves ample room for the fallbacks computed as four times a
// count.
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

// The architecture decides which keys are required. The others are still read and checked when
// present, and otherwise keep the WhisperDims default or a derived value. The order of the lines
// matters: n_audio_ffn and n_text_ffn fall back to four times the state size read just before (384
// gives 1536), and kv_cache_length falls back to n_text_ctx.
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
    d.n_audio_ffn = readInt(h, "n_audio_ffn", 4 * d.n_audio_state, file, false);
    d.n_vocab = readInt(h, "n_vocab", d.n_vocab, file, dec);
    d.n_text_ctx = readInt(h, "n_text_ctx", d.n_text_ctx, file, dec);
    d.n_text_state = readInt(h, "n_text_state", d.n_text_state, file, dec);
    d.n_text_head = readInt(h, "n_text_head", d.n_text_head, file, dec);
    d.n_text_layer = readInt(h, "n_text_layer", d.n_text_layer, file, dec);
    d.n_text_ffn = readInt(h, "n_text_ffn", 4 * d.n_text_state, file, false);
    d.kv_cache_length = readInt(h, "kv_cache_length", d.n_text_ctx, file, false);
    // The list is optional; without it the alignment heads stay as WhisperDims has them. Pairs are
    // appended in file order, layer first.
    if (h.contains("alignment_heads")) {
        const auto& heads = h["alignment_heads"];
        if (!heads.is_array()) badModelJson(file, "alignment_heads is not a list");
        for (const auto& pair : heads) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
                badModelJson(file, "alignment_heads holds an entry that is not a [layer, head] pair");
            d.alignment_heads.emplace_back(pair[0].get<int64_t>(), pair[1].get<int64_t>());
        }
    }
    return d;
}

// Writes at least the keys that dimsFromJson requires for the same architecture, so its text can
// be read back there. The derived sizes are written out too, which keeps a value that differs from
// its fallback. A name that is neither the spectrogram nor the encoder gets the decoder's keys.
json dimsToJson(const WhisperDims& d, const std::string& architecture) {
    json h = json::object();
    if (architecture == WhisperMelSpectrogram::kName) {
        h["n_mels"] = d.n_mels;
        h["n_samples"] = d.n_samples;
        return h;
    }
    h["n_mels"] = d.n_mels;
    h["n_audio_ctx"] = d.n_audio_ctx;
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
    for (const auto& [l, hh] : d.alignment_heads) heads.push_back({l, hh});
    h["alignment_heads"] = heads;
    return h;
}

bool isWhisperArchitecture(const std::string& architecture) {
    return architecture == WhisperMelSpectrogram::kName || architecture == WhisperAudioEncoder::kName ||
           architecture == WhisperTextDecoder::kName;
}

// The weights are moved into the one model that is built. No return is needed after the last line,
// because badModelJson does not return.
std::shared_ptr<Architecture> buildWhisper(const std::string& architecture, const WhisperDims& dims, WeightSet weights,
                                           const fs::path& modelJson) {
    if (architecture == WhisperMelSpectrogram::kName) return std::make_shared<WhisperMelSpectrogram>(dims, std::move(weights));
    if (architecture == WhisperAudioEncoder::kName) return std::make_shared<WhisperAudioEncoder>(dims, std::move(weights));
    if (architecture == WhisperTextDecoder::kName) return std::make_shared<WhisperTextDecoder>(dims, std::move(weights));
    badModelJson(modelJson, "unknown architecture '" + architecture + "'");
}

// Keeps the order of the list, on which checkDeclared relies when it compares by position. An
// empty shape and a dimension of 0 are both accepted.
std::vector<FeatureSpec> readSpecs(const json& list, const char* what, const fs::path& file) {
    if (!list.is_array()) badModelJson(file, std::string(what) + " is not a list");
    std::vector<FeatureSpec> specs;
    for (const auto& e : list) {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("data_type") ||
            !e["data_type"].is_string() || !e.contains("shape") || !e["shape"].is_array())
            badModelJson(file, std::string("an entry of ") + what + " lacks name, data_type or shape");
        FeatureSpec s;
        s.name = e["name"].get<std::string>();
        // The type is resolved before the shape is read, and an unknown name stops the load
        // instead of falling back to some default type.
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

// Compares by position, so the same features in another order do not match. The counts are
// compared first, which keeps the index valid for both lists in the loop below.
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

// The callers allocate each input and output by its declared shape, and no weight bounds the sizes
// a chunk, a window or a cache has: a description could ask for terabytes. The largest a model of
// ours declares is a decoder's cache, under 19 million values.
constexpr int64_t kMaxFeatureValues = int64_t{1} << 27;

void checkFeatureSizes(const std::vector<FeatureSpec>& specs, const char* what, const fs::path& file) {
    for (const auto& s : specs) {
        int64_t values = 1;
        for (int64_t dim : s.shape) {
            // Dividing the limit avoids a product that could overflow. With the limit at 2^27,
            // {65536, 2048} passes because 65536 is not above 2^27 / 2048 = 65536, while {65536,
            // 4096} is refused because the quotient is only 32768. A dimension of 0 skips the
            // division and makes the product 0, but cannot rescue a shape whose earlier dimensions
            // are already over the limit.
            if (dim > 0 && values > kMaxFeatureValues / dim) {
                values = kMaxFeatureValues + 1;
                break;
            }
            values *= dim;
        }
        if (values > kMaxFeatureValues)
            badModelJson(file, std::string(what) + " '" + s.name + "' " + shapeString(s.shape) + " holds more than " +
                                   std::to_string(kMaxFeatureValues) + " values");
    }
}

// The declared lists are matched first. After that they equal the model's own, so checking the
// sizes of the model's features covers the declared ones as well.
void checkModel(const Architecture& model, const std::vector<FeatureSpec>& declaredInputs,
                const std::vector<FeatureSpec>& declaredOutputs, const fs::path& file) {
    checkDeclared(declaredInputs, model.inputs(), "inputs", file);
    checkDeclared(declaredOutputs, model.outputs(), "outputs", file);
    checkFeatureSizes(model.inputs(), "input", file);
    checkFeatureSizes(model.outputs(), "output", file);
}

// 1 MiB, or 1048576 bytes; a file of exactly this size is still accepted.
constexpr std::uintmax_t kMaxModelJsonBytes = std::uintmax_t{1} << 20;

}  // namespace

// The checks run from cheap to costly: file type, size and nesting before the parse, and the
// description's fields before the weights are read. Keep that order when adding a check, so that a
// bad description is refused before the large file is touched.
std::shared_ptr<Architecture> bundle::load(const fs::path& folder) {
    if (!fs::is_directory(folder)) throw BundleError("Model bundle " + folder.string() + " is not a folder");
    const fs::path modelJson = folder / "model.json";
    // Not a pipe: it would hold the load until something wrote to it.
    std::error_code ec;
    if (!fs::is_regular_file(modelJson, ec))
        throw BundleError("Model bundle " + folder.string() + " has no readable model.json");
    // A description is a few kilobytes. Parsed, a file of small nested lists takes twenty times
    // its size: one of 95 MB took 1.9 GB.
    const std::uintmax_t bytes = fs::file_size(modelJson, ec);
    if (ec) throw BundleError("Model bundle " + folder.string() + " has no readable model.json");
    if (bytes > kMaxModelJsonBytes)
        badModelJson(modelJson, std::to_string(bytes) + " bytes, more than the " + std::to_string(kMaxModelJsonBytes) +
                                    " a model description may take");
    std::ifstream in(modelJson);
    if (!in) throw BundleError("Model bundle " + folder.string() + " has no readable model.json");
    std::stringstream text;
    text << in.rdbuf();
    // The depth is measured on the raw text, so a deeply nested description is refused before any
    // JSON value is built from it.
    if (platform::json::nestingDepth(text.str(), platform::json::kMaxNesting) > platform::json::kMaxNesting)
        badModelJson(modelJson, "nested deeper than " + std::to_string(platform::json::kMaxNesting) + " levels");
    // With exceptions switched off, a syntax error yields a discarded value, which the next line
    // turns into a BundleError naming the file.
    json j = json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) badModelJson(modelJson, "not a JSON object");
    // The type is tested before the value is read, so a version written as 1.0 or "1" is refused
    // like a wrong number.
    if (!j.contains("format_version") || !j["format_version"].is_number_integer() || j["format_version"].get<int>() != kFormatVersion)
        badModelJson(modelJson, "format_version must be " + std::to_string(kFormatVersion));
    if (!j.contains("architecture") || !j["architecture"].is_string()) badModelJson(modelJson, "architecture is missing");
    const std::string architecture = j["architecture"].get<std::string>();
    // A missing object counts as an empty one. For a Whisper architecture the first required key
    // is then reported as missing by name.
    const json hyper = j.contains("hyperparameters") ? j["hyperparameters"] : json::object();
    if (!hyper.is_object()) badModelJson(modelJson, "hyperparameters is not an object");
    if (!j.contains("inputs") || !j.contains("outputs")) badModelJson(modelJson, "inputs or outputs are missing");
    const auto declaredInputs = readSpecs(j["inputs"], "inputs", modelJson);
    const auto declaredOutputs = readSpecs(j["outputs"], "outputs", modelJson);
    if (isSpeakerArchitecture(architecture)) {
        const fs::path weightsFile = folder / "weights.safetensors";
        // The hyper-parameters go over as text, the same form that bundle::build receives. The
        // weights are read in this same expression, so a fault in the weights file surfaces before
        // the architecture is built.
        auto model = buildSpeakerArchitecture(architecture, hyper.dump(), WeightSet(safetensors::read(weightsFile), weightsFile),
                                              modelJson);
        checkModel(*model, declaredInputs, declaredOutputs, modelJson);
        return model;
    }
    // Tested here although buildWhisper refuses unknown names too, because by then the weights
    // would have been read.
    if (!isWhisperArchitecture(architecture)) badModelJson(modelJson, "unknown architecture '" + architecture + "'");
    const WhisperDims dims = dimsFromJson(hyper, architecture, modelJson);
    const fs::path weightsFile = folder / "weights.safetensors";
    auto model = buildWhisper(architecture, dims, WeightSet(safetensors::read(weightsFile), weightsFile), modelJson);
    // The model must exist before this check, since its inputs and outputs are asked of the built
    // object.
    checkModel(*model, declaredInputs, declaredOutputs, modelJson);
    return model;
}

// Unlike load, this gets no declared inputs or outputs, so there is nothing for checkModel to
// compare and it does not run. On the Whisper path modelJson is not opened; it only names the
// description in error messages.
std::shared_ptr<Architecture> bundle::build(const std::string& architecture, const std::string& hyperparameters, WeightSet weights,
                                            const fs::path& modelJson) {
    if (isSpeakerArchitecture(architecture))
        return buildSpeakerArchitecture(architecture, hyperparameters, std::move(weights), modelJson);
    if (!isWhisperArchitecture(architecture)) badModelJson(modelJson, "unknown architecture '" + architecture + "'");
    // The text must hold a JSON object; an empty string fails to parse and is refused, whereas
    // load lets the whole object be absent.
    const json hyper = json::parse(hyperparameters, nullptr, false);
    if (hyper.is_discarded() || !hyper.is_object()) badModelJson(modelJson, "hyperparameters is not an object");
    return buildWhisper(architecture, dimsFromJson(hyper, architecture, modelJson), std::move(weights), modelJson);
}

// The name should be a Whisper one, since dimsToJson treats a name it does not test for as the
// decoder's.
std::string bundle::hyperparameters(const std::string& architecture, const WhisperDims& dims) {
    return dimsToJson(dims, architecture).dump();
}

}  // namespace platform::runtime
