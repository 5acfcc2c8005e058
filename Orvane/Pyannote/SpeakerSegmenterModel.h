#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Narvox/Core/Audio/AsyncThrowingStream.h"
#include "Orvane/Pyannote/SpeakerSegmenterOutput.h"
#include "Platform/ML/MLComputeUnits.h"
#include "Platform/ML/MLFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "TessarCore/ModelState.h"
#include "TessarCore/Protected.h"

namespace orvane {

// Where the segmenter's outputs go: an unbounded stream that the caller consumes.
using SpeakerSegmenterStream = narvox::AsyncThrowingStream<SpeakerSegmenterOutput>;

// The segmentation model's input: one padded chunk.
class SpeakerSegmenterInput : public platform::MLFeatureProvider {
public:
    explicit SpeakerSegmenterInput(platform::MLMultiArray waveform) : waveform_(std::move(waveform)) {}

    const platform::MLMultiArray& waveform() const { return waveform_; }
    void setWaveform(platform::MLMultiArray waveform) { waveform_ = std::move(waveform); }

    std::set<std::string> featureNames() const override { return {"waveform"}; }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    platform::MLMultiArray waveform_;
};

// Wraps the segmentation model: cuts a clip into 30-second chunks, runs the model on them on
// several workers and streams one output per chunk.
class SpeakerSegmenterModel {
public:
    static constexpr int64_t chunkSamples = 480000;
    static constexpr float audioSampleRate = 16000.0f;

    // Loads nothing: the model is none and the state unloaded.
    SpeakerSegmenterModel(std::filesystem::path modelURL, int64_t sampleRate, int64_t concurrentWorkers,
                          bool useFullRedundancy, platform::MLComputeUnits computeUnits);
    virtual ~SpeakerSegmenterModel() = default;
    SpeakerSegmenterModel(const SpeakerSegmenterModel&) = delete;
    SpeakerSegmenterModel& operator=(const SpeakerSegmenterModel&) = delete;

    virtual std::filesystem::path modelURL() const;
    virtual void setModelURL(std::filesystem::path url);
    virtual platform::MLComputeUnits computeUnits() const;
    virtual void setComputeUnits(platform::MLComputeUnits units);
    virtual std::shared_ptr<platform::MLModel> model() const;
    virtual void setModel(std::shared_ptr<platform::MLModel> model);
    virtual tessar::ModelState modelState() const;
    virtual void setModelState(tessar::ModelState state);
    int64_t sampleRate() const { return sampleRate_; }
    int64_t concurrentWorkers() const;
    void setConcurrentWorkers(int64_t workers);
    bool useFullRedundancy() const { return useFullRedundancy_; }

    // Loads the bundle at modelURL. A bundle whose declared shapes do not fit a 480,000-sample
    // chunk fails with OrvaneError.invalidModelOutput; load failures of the model runtime pass
    // through. On any failure model and state stay as they were. Prewarm mode loads and drops.
    virtual void loadModel(bool prewarmMode = false);
    virtual void unloadModel();

    // From the loaded model's declared shapes, on every read; 0 without a model or shape.
    virtual float windowsLength() const;       // seconds of one window
    virtual float modelSampleRate() const;     // output frames per second
    virtual int64_t modelChunkStrideOffset() const;  // samples two consecutive windows share

    // Chunks the clip, predicts every chunk and yields one output per chunk into the
    // continuation (in completion order), then finishes it. Workers stop early when the
    // calling thread's task is cancelled (narvox::TaskCancellation). Without a model the stream
    // is finished and OrvaneError.modelUnavailable is thrown. A failed chunk yields a
    // placeholder output (no features) for its index.
    virtual void predict(const std::vector<float>& audioArray,
                         const SpeakerSegmenterStream::Continuation& outputContinuation,
                         int64_t windowPadding = 0);

    // The number of chunks predict makes of n samples (n >= 1, no window padding).
    virtual int64_t maxChunks(int64_t sampleCount) const;

private:
    float framesPerWindow(const platform::MLModel& model) const;

    tessar::Protected<std::filesystem::path> modelURL_;
    tessar::Protected<platform::MLComputeUnits> computeUnits_;
    tessar::Protected<std::shared_ptr<platform::MLModel>> model_;
    tessar::Protected<tessar::ModelState> modelState_{tessar::ModelState::unloaded};
    int64_t sampleRate_;
    tessar::Protected<int64_t> concurrentWorkers_;
    bool useFullRedundancy_;
};

}  // namespace orvane
