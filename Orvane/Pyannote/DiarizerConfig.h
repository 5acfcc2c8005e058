#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Orvane/Pyannote/PyannoteModels.h"

namespace orvane {

class SpeakerSegmenterModel;
class SpeakerEmbedderModel;
class Clusterer;

// What one Pyannote diarizer runs on; fixed at construction.
struct DiarizerConfig {
    std::shared_ptr<SpeakerSegmenterModel> segmenterModel;
    // With its preprocessor and PLDA projector.
    std::shared_ptr<SpeakerEmbedderModel> embedderModel;
    // Gathers one run's embeddings and clusters them.
    std::shared_ptr<Clusterer> clusterer;
    // Embedding workers per clip; absent: one per 30 s of clip, at least 2 and at most 8.
    std::optional<int64_t> concurrentEmbedderWorkers;
    // The loaded set this configuration was made from; kept, not read by the pipeline.
    std::optional<PyannoteModels> models;
};

}  // namespace orvane
