#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Orvane/OrvaneConfig.h"
#include "Orvane/Pyannote/PyannoteDiarizationOptions.h"
#include "Orvane/Pyannote/PyannoteDiarizationTimings.h"
#include "Platform/ML/MLComputeUnits.h"
#include "TessarCore/ModelDownloader.h"

namespace orvane {

// The configuration of the Pyannote stack. The model loader keeps a shared reference to it, so a field
// changed later takes effect at the next resolution, load or diarization that reads it.
class PyannoteConfig : public OrvaneConfig {
public:
    // Note that `load` comes before `verbose` here, unlike in the base constructor.
    explicit PyannoteConfig(std::optional<tessar::ModelDownloadConfig> modelDownloadConfig = std::nullopt,
                            bool download = true, bool load = true, bool verbose = false,
                            tessar::Logging::LogLevel logLevel = tessar::Logging::LogLevel::info,
                            bool fullRedundancy = true, int64_t concurrentSegmenterWorkers = 4,
                            std::optional<int64_t> concurrentEmbedderWorkers = std::nullopt,
                            std::shared_ptr<Diarizer> diarizer = nullptr);

    // The hub fields one by one; the app builds its configuration this way.
    struct HubArguments {
        std::optional<std::string> downloadBase = std::nullopt;
        std::string modelRepo = defaultModelRepo;
        std::optional<std::string> modelToken = std::nullopt;
        std::optional<std::string> modelFolder = std::nullopt;
        bool download = true;
        bool useBackgroundDownloadSession = false;
        std::string modelEndpoint = defaultModelDownloadConfig().endpoint;
        std::string downloadRevision = defaultRevision;
        bool load = true;
        bool verbose = false;
        tessar::Logging::LogLevel logLevel = tessar::Logging::LogLevel::info;
        bool fullRedundancy = true;
        int64_t concurrentSegmenterWorkers = 4;
        std::optional<int64_t> concurrentEmbedderWorkers = std::nullopt;
        std::shared_ptr<Diarizer> diarizer = nullptr;
    };
    explicit PyannoteConfig(HubArguments arguments);

    // Consecutive segmenter chunks overlap by the model's stride when true.
    bool fullRedundancy = true;
    // Segmenter predictions allowed at once.
    int64_t concurrentSegmenterWorkers = 4;
    // Embedding workers at once; absent lets the pipeline choose per clip.
    std::optional<int64_t> concurrentEmbedderWorkers;
};

// The catalogue of the three Pyannote models: <name>/<version>/<variant> in the model repository.
struct PyannoteModelInfo {
    // File names of the model bundles inside their folders.
    static constexpr const char* segmenterModelName = "SpeakerSegmenter";
    static constexpr const char* preEmbedderModelName = "SpeakerEmbedderPreprocessor";
    static constexpr const char* embedderModelName = "SpeakerEmbedder";
    static constexpr const char* pldaModelName = "PldaProjector";

    // "speaker_segmenter", version "pyannote-v3", variant "W8A16" (the older systems' "W32A32" only when given).
    static tessar::ModelInfo segmenter(std::optional<std::string> version = std::nullopt,
                                       std::optional<std::string> variant = std::nullopt,
                                       platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuOnly);
    // "speaker_embedder", version "pyannote-v3", variant "W8A16" (the older systems' "W16A16" only when given).
    static tessar::ModelInfo embedder(
        std::optional<std::string> version = std::nullopt, std::optional<std::string> variant = std::nullopt,
        platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine);
    // "speaker_clusterer/pyannote-v4/W32A32", CPU only.
    static tessar::ModelInfo plda();
};

}  // namespace orvane
