#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Orvane/Pyannote/SpeakerEmbedding.h"
#include "Orvane/Pyannote/SpeakerSegmenterOutput.h"
#include "Platform/ML/MLComputeUnits.h"
#include "Platform/ML/MLFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLMultiArray.h"
#include "TessarCore/ModelState.h"
#include "TessarCore/Protected.h"

namespace orvane {

// Input of the filter-bank model: the chunk's samples as [1, n].
class SpeakerEmbedderPreprocessorInput : public platform::MLFeatureProvider {
public:
    explicit SpeakerEmbedderPreprocessorInput(platform::MLMultiArray waveforms) : waveforms_(std::move(waveforms)) {}
    std::set<std::string> featureNames() const override { return {"waveforms"}; }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    platform::MLMultiArray waveforms_;
};

// Input of the embedding model: one mask row per (window, local speaker) and the chunk's features.
class SpeakerEmbedderInput : public platform::MLFeatureProvider {
public:
    SpeakerEmbedderInput(platform::MLMultiArray speakerMasks, platform::MLMultiArray preprocessorOutput)
        : speakerMasks_(std::move(speakerMasks)), preprocessorOutput_(std::move(preprocessorOutput)) {}
    std::set<std::string> featureNames() const override { return {"speaker_masks", "preprocessor_output_1"}; }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;
    std::string debugDescription() const;

private:
    platform::MLMultiArray speakerMasks_;
    platform::MLMultiArray preprocessorOutput_;
};

// Input of the PLDA projector: the embedder's rows.
class SpeakerPLDAEmbedderInput : public platform::MLFeatureProvider {
public:
    explicit SpeakerPLDAEmbedderInput(platform::MLMultiArray embedderOutput)
        : embedderOutput_(std::move(embedderOutput)) {}
    std::set<std::string> featureNames() const override { return {"embeddings"}; }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;
    std::string debugDescription() const;

private:
    platform::MLMultiArray embedderOutput_;
};

// A model result seen through its provider.
class SpeakerEmbedderPreprocessorOutput : public platform::MLFeatureProvider {
public:
    explicit SpeakerEmbedderPreprocessorOutput(std::shared_ptr<const platform::MLFeatureProvider> provider)
        : provider_(std::move(provider)) {}
    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;
    std::string debugDescription() const;

private:
    std::shared_ptr<const platform::MLFeatureProvider> provider_;
};

class SpeakerEmbedderOutput : public platform::MLFeatureProvider {
public:
    explicit SpeakerEmbedderOutput(std::shared_ptr<const platform::MLFeatureProvider> provider)
        : provider_(std::move(provider)) {}
    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;
    std::string debugDescription() const;

    // Rows [array[0, r, 0..D-1]] for r < R of a [1, R, D] array; empty (with an error log) when
    // there is no array.
    static std::vector<std::vector<float>> floatArrays(const std::optional<platform::MLMultiArray>& array);

private:
    std::shared_ptr<const platform::MLFeatureProvider> provider_;
};

// The filter-bank model that turns a chunk's samples into features.
class SpeakerPreEmbedderModel {
public:
    SpeakerPreEmbedderModel(std::filesystem::path modelURL, platform::MLComputeUnits computeUnits);

    const std::filesystem::path& modelURL() const { return modelURL_; }
    platform::MLComputeUnits computeUnits() const { return computeUnits_; }
    std::shared_ptr<platform::MLModel> model() const { return model_.get(); }
    void setModel(std::shared_ptr<platform::MLModel> model) { model_.set(std::move(model)); }

    void loadModel(bool prewarmMode = false);
    // Dimension 1 of the declared "waveforms" input; 0 (with an error log) when unknown.
    int64_t waveformSize() const;

private:
    std::filesystem::path modelURL_;
    platform::MLComputeUnits computeUnits_;
    tessar::Protected<std::shared_ptr<platform::MLModel>> model_;
};

// The PLDA projector.
class PLDAEmbedderModel {
public:
    PLDAEmbedderModel(std::filesystem::path modelURL, platform::MLComputeUnits computeUnits);

    const std::filesystem::path& modelURL() const { return modelURL_; }
    platform::MLComputeUnits computeUnits() const { return computeUnits_; }
    std::shared_ptr<platform::MLModel> model() const { return model_.get(); }
    void setModel(std::shared_ptr<platform::MLModel> model) { model_.set(std::move(model)); }

    void loadModel(bool prewarmMode = false);

private:
    std::filesystem::path modelURL_;
    platform::MLComputeUnits computeUnits_;
    tessar::Protected<std::shared_ptr<platform::MLModel>> model_;
};

// What embed reads of one segmenter output, with the chunk's geometry.
struct SpeakerEmbedderContext {
    platform::MLMultiArray speakerActivity;            // [window, local speaker]
    platform::MLMultiArray speakerIds;                 // [window, frame, local speaker]
    platform::MLMultiArray overlappedSpeakerActivity;  // [window, frame]
    int64_t windowsCount = 0;
    float secondsPerWindow = 0;
    float secondsPerChunk = 30.0f;
    int64_t chunkStride = 0;
    float waveformLength = 0;

    int64_t speakerCount() const;     // S: dimension 1 of speakerActivity
    int64_t framesPerWindow() const;  // F: dimension 1 of speakerIds
    int64_t framesPerChunk() const;
    // Seconds between consecutive windows; 0 with fewer than two windows.
    float windowStep() const;
    // For each window, the chunk frame of each of its frames.
    std::vector<std::vector<int64_t>> chunkIndices() const;
    std::vector<int64_t> activeSpeakerIndices(int64_t window) const;
    float nonOverlappedFrameRatio(int64_t window, int64_t speakerIndex) const;
};

// Turns segmenter outputs into speaker embeddings with the filter-bank, embedding and PLDA
// models. embed may run on several threads at once.
class SpeakerEmbedderModel {
public:
    // `pldaModel` may be null (no projection).
    SpeakerEmbedderModel(std::filesystem::path modelURL, platform::MLComputeUnits computeUnits,
                         std::shared_ptr<SpeakerPreEmbedderModel> preprocessorModel,
                         std::shared_ptr<PLDAEmbedderModel> pldaModel);

    const std::filesystem::path& modelURL() const { return modelURL_; }
    platform::MLComputeUnits computeUnits() const { return computeUnits_; }
    std::shared_ptr<platform::MLModel> model() const { return model_.get(); }
    void setModel(std::shared_ptr<platform::MLModel> model) { model_.set(std::move(model)); }
    tessar::ModelState modelState() const { return modelState_.get(); }
    const std::shared_ptr<SpeakerPreEmbedderModel>& preprocessorModel() const { return preprocessorModel_; }
    const std::shared_ptr<PLDAEmbedderModel>& pldaModel() const { return pldaModel_; }

    // Loads the PLDA projector (when present), the filter bank, then the embedder.
    void loadModel(bool prewarmMode = false);
    void unloadModel();

    // One embedding per active local speaker of every window that starts inside the chunk's
    // real audio; ordered by window, then local speaker. Throws OrvaneError for missing models,
    // missing segmenter features and shapes that do not fit together; platform errors pass.
    std::vector<SpeakerEmbedding> embed(const SpeakerSegmenterOutput& segmenterOutput) const;

    // Dimension 1 of the embedder's declared "speaker_masks"; 0 (with an error log) when unknown.
    int64_t speakerDimensionForMasks() const;

    // Why the loaded models cannot embed what the segmenter model declares it gives, or nothing:
    // the segmenter's windows, frames and speakers against the declared masks, its chunk and
    // window against the filter bank, and the features each model hands to the next. A misfit
    // fails every chunk, so it is found when the models load.
    std::optional<std::string> misfitWith(const platform::MLModel& segmenter) const;

    // A view of `array` with a new shape over the same storage; invalidModelOutput when the
    // element counts differ.
    static platform::MLMultiArray reshapeMultiArray(const platform::MLMultiArray& array,
                                                    const std::vector<int64_t>& shape);
    static std::vector<float> activeFrames(const platform::MLMultiArray& speakerIds, int64_t windowIndex,
                                           int64_t speakerIndex);

    struct SegmenterTensors {
        platform::MLMultiArray slidingWindowWaveform, speakerActivity, speakerIds, overlappedSpeakerActivity;
    };
    static SegmenterTensors validateSegmenterOutput(const SpeakerSegmenterOutput& output);

    std::vector<SpeakerEmbedding> processChunk(const SpeakerEmbedderContext& context, int64_t chunkIndex,
                                               const platform::MLMultiArray& audioChunk) const;

private:
    std::filesystem::path modelURL_;
    platform::MLComputeUnits computeUnits_;
    tessar::Protected<std::shared_ptr<platform::MLModel>> model_;
    tessar::Protected<tessar::ModelState> modelState_{tessar::ModelState::unloaded};
    std::shared_ptr<SpeakerPreEmbedderModel> preprocessorModel_;
    std::shared_ptr<PLDAEmbedderModel> pldaModel_;
};

}  // namespace orvane
