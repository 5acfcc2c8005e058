#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvane {

// Marks a value that can steer one diarization. A diarizer reads only the option types it knows; any
// other type counts as no options.
class DiarizationOptions {
public:
    virtual ~DiarizationOptions() = default;

protected:
    DiarizationOptions() = default;
    DiarizationOptions(const DiarizationOptions&) = default;
    DiarizationOptions& operator=(const DiarizationOptions&) = default;
};

// Which embeddings make up the centroid reported for each speaker.
enum class SpeakerCentroidSource {
    finalAssignment,  // every embedding carrying the speaker after the final reassignment
    trainableOnly,    // only embeddings with enough frames free of overlapped speech
};

// Options of the Pyannote pipeline. The defaults give an omitted field the same meaning as omitted options.
class PyannoteDiarizationOptions : public DiarizationOptions {
public:
    PyannoteDiarizationOptions(std::optional<int64_t> numberOfSpeakers = std::nullopt,
                               std::optional<float> minActiveOffset = std::nullopt,
                               std::optional<float> clusterDistanceThreshold = std::nullopt,
                               std::optional<int64_t> minClusterSize = std::nullopt,
                               bool useExclusiveReconciliation = true,
                               SpeakerCentroidSource centroidSource = SpeakerCentroidSource::finalAssignment,
                               std::vector<float> clipTimestamps = {})
        : numberOfSpeakers(numberOfSpeakers),
          minActiveOffset(minActiveOffset),
          clusterDistanceThreshold(clusterDistanceThreshold),
          minClusterSize(minClusterSize),
          useExclusiveReconciliation(useExclusiveReconciliation),
          centroidSource(centroidSource),
          clipTimestamps(std::move(clipTimestamps)) {}

    // Forces the result's speaker count (k-means) when present.
    std::optional<int64_t> numberOfSpeakers;
    // Seconds: runs of one speaker separated by at most this gap become one segment.
    std::optional<float> minActiveOffset;
    // Distance at which agglomerative clustering stops merging; absent means 0.6.
    std::optional<float> clusterDistanceThreshold;
    // Carried only; nothing reads it.
    std::optional<int64_t> minClusterSize;
    // Each frame goes to at most one speaker when true.
    bool useExclusiveReconciliation = true;
    SpeakerCentroidSource centroidSource = SpeakerCentroidSource::finalAssignment;
    // Start and end pairs in seconds; an odd count leaves the last stretch open; empty means the whole audio.
    std::vector<float> clipTimestamps;
};

}  // namespace orvane

template <>
struct std::hash<orvane::SpeakerCentroidSource> {
    size_t operator()(orvane::SpeakerCentroidSource source) const noexcept {
        return std::hash<int>()(static_cast<int>(source));
    }
};
