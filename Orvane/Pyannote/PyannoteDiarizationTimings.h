#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// How long the stages of one diarization took; only its text forms are required.
class DiarizationTimings {
public:
    virtual ~DiarizationTimings() = default;
    virtual std::string description() const = 0;
    virtual std::string debugDescription() const = 0;

protected:
    DiarizationTimings() = default;
    DiarizationTimings(const DiarizationTimings&) = default;
    DiarizationTimings& operator=(const DiarizationTimings&) = default;
};

// Counts and stage times of one Pyannote run. Times are milliseconds except where noted.
class PyannoteDiarizationTimings : public DiarizationTimings {
public:
    PyannoteDiarizationTimings() = default;
    PyannoteDiarizationTimings(const PyannoteDiarizationTimings&) = default;
    PyannoteDiarizationTimings& operator=(const PyannoteDiarizationTimings&) = default;

    double inputAudioSeconds = 0;  // seconds: the summed length of all clips
    int64_t numberOfChunks = 0;
    int64_t numberOfEmbeddings = 0;
    int64_t numberOfSpeakers = 0;
    int64_t numberOfSegmenterWorkers = 0;
    int64_t numberOfEmbedderWorkers = 0;
    double pipelineStart = 0;  // seconds since 1 January 2001, UTC
    double modelLoading = 0;
    double segmenterTime = 0;
    double embedderTime = 0;
    double clusteringTime = 0;
    double fullPipeline = 0;

    // "DiarizationTimings({key: value, ...})" with eleven pairs; readers must not rely on their order.
    std::string description() const override;
    // The multi-line report logged after every run.
    std::string debugDescription() const override;

    // The shortest decimal that reads back to the same double, always with a fractional part ("60.0").
    static std::string shortestDecimal(double value);
    // Seconds since 1 January 2001, UTC, now.
    static double referenceDateNow();
};

}  // namespace orvane
