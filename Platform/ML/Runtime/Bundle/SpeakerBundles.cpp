/*
 * Turns the hyper-parameters of the speaker networks into dims structs and back, and builds the
 * network a bundle names. The overloads of fields() pair each JSON key with the struct member it
 * fills, and both readDims and writeDims walk that one list, so the two directions agree on keys.
 * When loading, the name is checked first, then the JSON text is parsed, each count is validated,
 * and the weights are moved into the chosen network. Unusable hyper-parameters raise BundleError
 * naming the model description. Bundle locations are composed here too, purely as paths without
 * touching the disk.
 */
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Models/PldaProjector.h"
#include "Platform/ML/Runtime/Models/SpeakerEmbedder.h"
#include "Platform/ML/Runtime/Models/SpeakerFbank.h"
#include "Platform/ML/Runtime/Models/SpeakerSegmenter.h"

namespace platform::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The pointers lead into the caller's struct, so the list must not outlive d. A member left out
// here would be neither read from nor written to the JSON, and renaming a key makes bundles that
// use the old one unreadable.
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

// Accepts integers from 0 up to and including 2^31: 2147483648 passes, 2147483649 is refused, and
// so is 16000.0, which JSON parsing stores as a float. The test for the key has to come first,
// because indexing a const json object with an absent key is undefined.
int64_t readCount(const json& h, const char* key, const fs::path& file) {
    if (!h.contains(key) || !h[key].is_number_integer() || h[key].get<int64_t>() < 0 ||
        h[key].get<int64_t>() > (int64_t{1} << 31))
        throw BundleError("Invalid model description " + file.string() + ": hyper-parameter '" + key +
                          "' is missing or not a valid count");
    return h[key].get<int64_t>();
}

template <typename Dims>
Dims readDims(const json& h, const fs::path& file) {
    Dims d;
    // Writes through the pointers into d. The first bad or absent key throws, so a partly filled
    // struct is not returned; extra keys in h are ignored.
    for (auto& [key, ptr] : fields(d)) *ptr = readCount(h, key, file);
    return d;
}

// Takes the struct by value because fields() needs a mutable reference. The ordered JSON type
// keeps the keys in the order fields() lists them.
template <typename Dims>
nlohmann::ordered_json writeDims(Dims d) {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    for (auto& [key, ptr] : fields(d)) h[key] = *ptr;
    return h;
}

}  // namespace

bool isSpeakerArchitecture(const std::string& a) {
    return a == SpeakerSegmenter::kName || a == SpeakerFbank::kName || a == SpeakerEmbedder::kName ||
           a == PldaProjector::kName;
}

// Null means the name belongs to some other kind of network, while a known name with bad
// hyper-parameters throws, so callers can tell the two apart. The weights are taken by value and
// moved into the one network that gets built.
std::shared_ptr<Architecture> buildSpeakerArchitecture(const std::string& architecture,
                                                       const std::string& hyperparameters, WeightSet weights,
                                                       const fs::path& modelJson) {
    if (!isSpeakerArchitecture(architecture)) return nullptr;
    // With exceptions switched off, malformed text yields a discarded value, which the next check
    // turns into a BundleError along with valid JSON that is not an object, such as an array.
    const json h = json::parse(hyperparameters, nullptr, false);
    if (h.is_discarded() || !h.is_object())
        throw BundleError("Invalid model description " + modelJson.string() + ": hyperparameters");
    if (architecture == SpeakerSegmenter::kName)
        return std::make_shared<SpeakerSegmenter>(readDims<SpeakerSegmenterDims>(h, modelJson),
                                                  std::move(weights));
    // The filter bank reads the same dims struct as the embedder, so its bundle must carry all the
    // embedder's keys, including ones such as blocks1.
    if (architecture == SpeakerFbank::kName)
        return std::make_shared<SpeakerFbank>(readDims<SpeakerEmbedderDims>(h, modelJson),
                                              std::move(weights));
    if (architecture == SpeakerEmbedder::kName)
        return std::make_shared<SpeakerEmbedder>(readDims<SpeakerEmbedderDims>(h, modelJson),
                                                 std::move(weights));
    // No comparison is needed here: the check at the top admitted four names and three are already
    // handled. A fifth name added to isSpeakerArchitecture would wrongly land here unless it gets
    // its own branch above.
    return std::make_shared<PldaProjector>(readDims<PldaDims>(h, modelJson), std::move(weights));
}

// Unlike the builder, this throws for an unknown name, since there is no text to return.
std::string bundle::speakerHyperparameters(const std::string& architecture, const SpeakerDims& dims) {
    if (architecture == SpeakerSegmenter::kName) return writeDims(dims.segmenter).dump();
    if (architecture == SpeakerFbank::kName || architecture == SpeakerEmbedder::kName) return writeDims(dims.embedder).dump();
    if (architecture == PldaProjector::kName) return writeDims(dims.plda).dump();
    throw BundleError("Unknown speaker architecture '" + architecture + "'");
}

SpeakerBundlePaths speakerBundlePaths(const fs::path& folder, const SpeakerDims& d) {
    const fs::path seg = folder / "speaker_segmenter" / d.segmenterVersion / d.segmenterVariant;
    const fs::path emb = folder / "speaker_embedder" / d.embedderVersion / d.embedderVariant;
    const fs::path plda = folder / "speaker_clusterer" / d.pldaVersion / d.pldaVariant;
    // The order must follow the members of SpeakerBundlePaths, which are filled by position. The
    // preprocessor and the embedder share one folder, so they share a version and a variant.
    return {seg / "SpeakerSegmenter.mlmodelc", emb / "SpeakerEmbedderPreprocessor.mlmodelc",
            emb / "SpeakerEmbedder.mlmodelc", plda / "PldaProjector.mlmodelc"};
}

}  // namespace platform::runtime
