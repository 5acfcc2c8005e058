#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Narvox/Core/DecodingOptions.h"
#include "Narvox/Core/TranscriptionSegment.h"

namespace sonavel {

// One turn of the speaker package's answer: times in seconds from the first diarized sample;
// the cluster when exactly one speaker talks.
struct SpeakerTurn {
    std::optional<int> speakerId;
    float startTime = 0;
    float endTime = 0;
};

// What the application reads of a diarization: turns sorted by start, and each cluster's centroid.
struct Diarization {
    std::vector<SpeakerTurn> segments;
    std::map<int, std::vector<float>> speakerCentroidEmbeddings;
};

// A loaded speech pipeline. Returns the segments of every result, results in audio order.
class SpeechPipeline {
public:
    virtual ~SpeechPipeline() = default;
    virtual std::vector<narvox::TranscriptionSegment> transcribe(const std::vector<float>& samples,
                                                                 const narvox::DecodingOptions& options) = 0;
};

// A loaded speaker pipeline (16 kHz mono in, the package's default options).
class SpeakerPipeline {
public:
    virtual ~SpeakerPipeline() = default;
    virtual Diarization diarize(const std::vector<float>& samples) = 0;
};

// A model folder's own files failed to load (missing, truncated or inconsistent bundles): the one
// failure for which the engine removes the folder and fetches it again. Anything else (no network,
// a hub error, no memory) leaves the folder where it is.
class ModelFolderDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the engine gets its pipelines; the packages behind it are swapped here (tests use fakes).
struct ModelProvider {
    // Downloads a speech variant into the hub cache under downloadBase and returns its folder;
    // progress gets the completed fraction.
    std::function<std::filesystem::path(const std::string& variant, const std::filesystem::path& downloadBase,
                                        const std::function<void(double)>& progress)>
        downloadSpeech;
    // Loads and prewarms the three speech models and the tokenizer from a folder. Throws
    // ModelFolderDamaged when the folder's own files are at fault.
    std::function<std::shared_ptr<SpeechPipeline>(const std::string& variant, const std::filesystem::path& downloadBase,
                                                  const std::filesystem::path& folder)>
        loadSpeech;
    // Builds the speaker pipeline: from folder when given, downloading into downloadBase when asked.
    // Throws ModelFolderDamaged when the models' files are at fault.
    std::function<std::shared_ptr<SpeakerPipeline>(const std::filesystem::path& downloadBase,
                                                   const std::optional<std::filesystem::path>& folder, bool download)>
        loadSpeakers;
};

// The provider over the speech and speaker packages of this build.
ModelProvider packageModelProvider();

// The model hub both packages download from: HF_ENDPOINT when set (a mirror, or a local server),
// else the public hub.
std::string modelHubEndpoint();

}  // namespace sonavel
