#pragma once

#include <memory>
#include <vector>

#include "Orvane/Diarizer.h"
#include "TessarCore/ModelDownloader.h"

namespace orvane {

class SpeakerSegmenterModel;
class SpeakerEmbedderModel;
class PyannoteConfig;

// One loaded set of Pyannote models. Copies share the model objects.
struct PyannoteModels : OrvaneModels {
    std::shared_ptr<SpeakerSegmenterModel> segmenter;
    // With its preprocessor and PLDA projector.
    std::shared_ptr<SpeakerEmbedderModel> embedder;
    // The configuration the set was loaded with.
    std::shared_ptr<const PyannoteConfig> config;
    tessar::ModelInfo segmenterModelInfo;
    tessar::ModelInfo embedderModelInfo;
    tessar::ModelInfo pldaModelInfo;

    PyannoteModels() = default;
    PyannoteModels(std::shared_ptr<SpeakerSegmenterModel> segmenter, std::shared_ptr<SpeakerEmbedderModel> embedder,
                   std::shared_ptr<const PyannoteConfig> config, tessar::ModelInfo segmenterModelInfo,
                   tessar::ModelInfo embedderModelInfo, tessar::ModelInfo pldaModelInfo)
        : segmenter(std::move(segmenter)),
          embedder(std::move(embedder)),
          config(std::move(config)),
          segmenterModelInfo(std::move(segmenterModelInfo)),
          embedderModelInfo(std::move(embedderModelInfo)),
          pldaModelInfo(std::move(pldaModelInfo)) {}

    // Segmenter, embedder and PLDA projector, in that order.
    std::vector<tessar::ModelInfo> modelInfos() const override {
        return {segmenterModelInfo, embedderModelInfo, pldaModelInfo};
    }
};

}  // namespace orvane
