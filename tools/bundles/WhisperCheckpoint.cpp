#include "tools/bundles/WhisperCheckpoint.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSONNesting.h"
#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Models/WhisperAudioEncoder.h"
#include "Platform/ML/Runtime/Models/WhisperMelSpectrogram.h"
#include "Platform/ML/Runtime/Models/WhisperTextDecoder.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "tools/bundles/BundleWriter.h"

namespace platform::runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json readJsonFile(const fs::path& file, bool required) {
    std::ifstream in(file);
    if (!in) {
        if (required) throw BundleError("Cannot read " + file.string());
        return json::object();
    }
    std::stringstream text;
    text << in.rdbuf();
    // A downloaded file of brackets would take gigabytes to parse before it failed.
    if (platform::json::nestingDepth(text.str(), platform::json::kMaxNesting) > platform::json::kMaxNesting)
        throw BundleError("Invalid JSON in " + file.string() + ": nested deeper than " +
                          std::to_string(platform::json::kMaxNesting) + " levels");
    json j = json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw BundleError("Invalid JSON in " + file.string());
    return j;
}

int64_t configInt(const json& c, const char* key, const fs::path& file) {
    // The same bound as a bundle's own description: sizes are multiplied together below.
    if (!c.contains(key) || !c[key].is_number_integer() || c[key].get<int64_t>() <= 0 ||
        c[key].get<int64_t>() > (int64_t{1} << 31))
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

WhisperDims convertWhisperCheckpoint(const fs::path& checkpoint, const fs::path& outputFolder,
                                     const std::optional<std::set<std::string>>& revisionFiles) {
    // A hub cache keeps what earlier revisions left (a single model.safetensors beside the shards
    // that replaced it, say): with the revision's listing, only the files it names are read.
    const auto present = [&](const std::string& name) {
        return fs::exists(checkpoint / name) && (!revisionFiles || revisionFiles->count(name) != 0);
    };
    const fs::path configFile = checkpoint / "config.json";
    if (!present("config.json")) throw BundleError("Cannot read " + configFile.string());
    const json config = readJsonFile(configFile, true);
    const json generation =
        present("generation_config.json") ? readJsonFile(checkpoint / "generation_config.json", false) : json::object();
    WhisperDims d;
    d.n_mels = configInt(config, "num_mel_bins", configFile);
    d.n_audio_ctx = configInt(config, "max_source_positions", configFile);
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
    if (generation.contains("alignment_heads") && generation["alignment_heads"].is_array()) {
        for (const auto& pair : generation["alignment_heads"])
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() && pair[1].is_number_integer())
                d.alignment_heads.emplace_back(pair[0].get<int64_t>(), pair[1].get<int64_t>());
    }

    // The weights: one model.safetensors, or the shards an index names, each tensor read from
    // the shard the index gives for it.
    std::map<std::string, Weight> encoder, decoder;
    const auto keep = [&](const std::string& name, const Weight& w) {
        std::string n = name.rfind("model.", 0) == 0 ? name.substr(6) : name;
        if (n.rfind("encoder.", 0) == 0) encoder[n] = toHalf(w);
        else if (n.rfind("decoder.", 0) == 0) decoder[n] = toHalf(w);
        // proj_out is tied to the token embedding; nothing else is used.
    };
    if (present("model.safetensors")) {
        for (auto& [name, w] : safetensors::read(checkpoint / "model.safetensors")) keep(name, w);
    } else {
        const fs::path indexFile = checkpoint / "model.safetensors.index.json";
        if (!present("model.safetensors.index.json")) throw BundleError("No model.safetensors in " + checkpoint.string());
        const json index = readJsonFile(indexFile, true);
        std::map<std::string, std::vector<std::string>> tensorsOfShard;
        if (index.contains("weight_map") && index["weight_map"].is_object())
            for (const auto& [tensor, v] : index["weight_map"].items())
                if (v.is_string()) tensorsOfShard[v.get<std::string>()].push_back(tensor);
        if (tensorsOfShard.empty()) throw BundleError("No model.safetensors in " + checkpoint.string());
        for (const auto& [s, tensors] : tensorsOfShard) {
            // Shards sit beside the index; a name with a path in it could point anywhere.
            if (s.empty() || s.find('/') != std::string::npos || s == "." || s == "..")
                throw BundleError("Invalid checkpoint index " + indexFile.string() + ": shard '" + s + "' is outside the folder");
            if (!present(s))
                throw BundleError("Invalid checkpoint index " + indexFile.string() + ": shard '" + s +
                                  "' is not in the checkpoint");
            auto shard = safetensors::read(checkpoint / s);
            for (const auto& tensor : tensors) {
                const auto it = shard.find(tensor);
                if (it == shard.end())
                    throw BundleError("Invalid checkpoint shard " + (checkpoint / s).string() + ": no tensor '" + tensor +
                                      "', which the index places there");
                keep(tensor, it->second);
            }
        }
    }
    fs::create_directories(outputFolder);
    // The encoder and decoder check the config against their weights; the filter bank is made
    // by the config alone, so only once the encoder's first layer has borne out its mel count.
    bundle::writeWhisper(outputFolder / WhisperBundleNames::kEncoder, WhisperAudioEncoder::kName, d, std::move(encoder));
    bundle::writeWhisper(outputFolder / WhisperBundleNames::kDecoder, WhisperTextDecoder::kName, d, std::move(decoder));
    {
        std::map<std::string, Weight> w;
        w["mel_filters"] = whisperMelFilters(d.n_mels);
        bundle::writeWhisper(outputFolder / WhisperBundleNames::kMel, WhisperMelSpectrogram::kName, d, std::move(w));
    }
    return d;
}

}  // namespace platform::runtime
