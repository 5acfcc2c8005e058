/*
 * Turns a map of named weights into a bundle folder holding weights.safetensors and model.json.
 * Both public writers only turn their dims into hyperparameter text and hand over to one shared
 * function. That function writes the weights under a partial name, builds the architecture over
 * them as the check, renames the file and then describes the built model in the JSON. The mel
 * filter table is computed apart from that path, as a weight for a caller to put in its map.
 */
#include "tools/bundles/BundleWriter.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"

namespace platform::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json specsToJson(const std::vector<FeatureSpec>& specs) {
    // Starts as an explicit array, so that an empty list of specs gives [] and not null.
    ordered_json list = ordered_json::array();
    for (const auto& s : specs) list.push_back({{"name", s.name}, {"data_type", dtypeName(s.dtype)}, {"shape", s.shape}});
    return list;
}

void write(const fs::path& folder, const std::string& architecture, const std::string& hyperparameters,
           std::map<std::string, Weight> weights) {
    fs::create_directories(folder);
    const fs::path weightsFile = folder / "weights.safetensors", modelJson = folder / "model.json";
    // The weights go to the file as given, before the architecture that checks them packs its
    // products' weights for this processor (rounded to bfloat16 where it multiplies those). They
    // take the bundle's name only once the architecture has accepted them.
    const fs::path partial = folder / "weights.safetensors.part";
    {
        // Points into the map, so no tensor is copied for the list; the map must not be moved from
        // before this block ends.
        std::vector<std::pair<std::string, const Weight*>> list;
        for (const auto& [name, w] : weights) list.emplace_back(name, &w);
        safetensors::write(partial, list);
    }
    std::shared_ptr<Architecture> model;
    try {
        model = bundle::build(architecture, hyperparameters, WeightSet(std::move(weights), weightsFile), modelJson);
    } catch (...) {
        // With an error code a failed removal does not throw, so the caller gets the build's own
        // error.
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
    // Nothing of an earlier bundle in this folder is replaced until here, so weights that the
    // build rejects leave its two files as they were.
    fs::rename(partial, weightsFile);
    ordered_json j;
    j["format_version"] = bundle::kFormatVersion;
    j["architecture"] = architecture;
    // Parsed first, so that model.json holds a nested object and not a quoted string.
    j["hyperparameters"] = ordered_json::parse(hyperparameters);
    j["inputs"] = specsToJson(model->inputs());
    j["outputs"] = specsToJson(model->outputs());
    std::ofstream out(modelJson, std::ios::trunc);
    out << j.dump(2) << "\n";
    // Closing flushes the buffer, so the check below also catches a failure on the last bytes, as
    // well as one on opening.
    out.close();
    if (!out) throw BundleError("Cannot write " + modelJson.string());
}

}  // namespace

void bundle::writeWhisper(const fs::path& folder, const std::string& architecture, const WhisperDims& dims,
                          std::map<std::string, Weight> weights) {
    write(folder, architecture, hyperparameters(architecture, dims), std::move(weights));
}

void bundle::writeSpeaker(const fs::path& folder, const std::string& architecture, const SpeakerDims& dims,
                          std::map<std::string, Weight> weights) {
    write(folder, architecture, speakerHyperparameters(architecture, dims), std::move(weights));
}

Weight whisperMelFilters(int64_t nMels) {
    const double sr = 16000.0;
    const int64_t bins = WhisperDims::kFFT / 2 + 1;
    const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp, logStep = std::log(6.4) / 27.0;
    // Linear below 1000 Hz and logarithmic from there: 1000 Hz is mel 15, and 27 mels more
    // multiply the frequency by 6.4, so 6400 Hz is mel 42.
    auto hzToMel = [&](double f) { return f >= minLogHz ? minLogMel + std::log(f / minLogHz) / logStep : f / fSp; };
    auto melToHz = [&](double m) { return m >= minLogMel ? minLogHz * std::exp(logStep * (m - minLogMel)) : fSp * m; };
    // Filter m rises from edge m to its peak at edge m + 1 and falls to edge m + 2, so nMels
    // filters share nMels + 2 edges, evenly spaced in mels.
    std::vector<double> melF(static_cast<size_t>(nMels + 2));
    const double lo = hzToMel(0.0), hi = hzToMel(sr / 2.0);
    for (int64_t i = 0; i < nMels + 2; ++i) melF[i] = melToHz(lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(nMels + 1));
    Weight w(DType::Float32, {nMels, bins});
    float* out = w.mutableF32();
    for (int64_t m = 0; m < nMels; ++m) {
        // A triangle of this height has area one over its width in Hz, so the wide filters at high
        // frequencies do not outweigh the narrow ones.
        const double enorm = 2.0 / (melF[m + 2] - melF[m]);
        for (int64_t k = 0; k < bins; ++k) {
            const double f = sr / 2.0 * static_cast<double>(k) / static_cast<double>(bins - 1);
            const double lower = (f - melF[m]) / (melF[m + 1] - melF[m]);
            const double upper = (melF[m + 2] - f) / (melF[m + 2] - melF[m + 1]);
            // The smaller of the two slopes is the triangle; outside its edges one of them is
            // negative and the value becomes 0.
            out[m * bins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return w;
}

}  // namespace platform::runtime
