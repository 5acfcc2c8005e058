/*
 * Turns one segmenter output into speaker embeddings by running up to three models in a row: a
 * filter bank over the chunk's audio, an embedder over features plus speaker masks, and an
 * optional PLDA projector over the embedder's rows. embed validates the tensors and gathers them
 * in a SpeakerEmbedderContext, whose geometry maps window frames to chunk frames; processChunk
 * then builds the masks, runs the predictions and assembles the results. Row w * S + s stands for
 * window w and local speaker s in the masks, the embedder's output and the projector's output
 * alike, so the three must keep one order. The models have to be loaded before embed is called,
 * and misfitWith can compare their declared shapes ahead of the first chunk.
 */
#include "Orvane/Pyannote/SpeakerEmbedderModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/SpeakerSegmenterModel.h"
#include "Platform/Foundation/Precondition.h"
#include "Platform/ML/Float16.h"
#include "TessarCore/Logging.h"
#include "TessarCore/ModelUtilities.h"

namespace orvane {

namespace {

using platform::MLModel;
using platform::MLMultiArray;

// Wraps each item in a LogItem and logs them as one line. The items are passed with an empty
// string as second argument, so callers put the spaces they want inside their own text.
template <typename... Items>
void debugLine(const Items&... items) {
    tessar::Logging::debug({tessar::LogItem(items)...}, "");
}

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lists name and shape of the multi-array features only; a feature without a value or of another
// kind is left out, and the separator depends on what was printed, not on the position in the name
// set.
std::string featuresDescription(const std::string& type, const platform::MLFeatureProvider& provider) {
    std::string text = "[" + type + ": features=";
    bool first = true;
    for (const auto& name : provider.featureNames()) {
        auto value = provider.featureValue(name);
        if (!value) continue;
        auto array = value->multiArrayValue();
        if (!array) continue;
        if (!first) text += ", ";
        first = false;
        text += name + ": " + shapeDescription(array->shape());
    }
    return text + "]";
}

std::shared_ptr<MLModel> loadBundle(const std::filesystem::path& url, platform::MLComputeUnits units) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return MLModel::load(url, configuration);
}

// The declared shape of a multi-array input, if it has one.
std::optional<std::vector<int64_t>> declaredInputShape(const MLModel& model, const std::string& name) {
    // Nothing comes back both for an unknown name and for an input without an array constraint, so
    // callers cannot tell the two apart.
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    auto it = inputs.find(name);
    if (it == inputs.end() || !it->second.multiArrayConstraint) return std::nullopt;
    return it->second.multiArrayConstraint->shape;
}

// Empty when the feature is missing as well as when its value holds no array; callers turn either
// case into the same error.
std::optional<MLMultiArray> multiArray(const platform::MLFeatureProvider& provider, const std::string& name) {
    auto value = provider.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// Dense row-major floats of an array.
std::vector<float> dense(const MLMultiArray& array) {
    // A placeholder gives an empty vector instead of having its storage read.
    return array.isPlaceholder() ? std::vector<float>{} : array.toVector<float>();
}

}  // namespace

// ---- Feature providers ----

std::optional<platform::MLFeatureValue> SpeakerEmbedderPreprocessorInput::featureValue(const std::string& name) const {
    // The name has to match the one waveformSize and misfitWith look up in the filter bank's
    // declared inputs.
    if (name == "waveforms") return platform::MLFeatureValue(waveforms_);
    return std::nullopt;
}

std::optional<platform::MLFeatureValue> SpeakerEmbedderInput::featureValue(const std::string& name) const {
    // Both names are the model's own input names; the mask name is also the key under which the
    // declared mask shape is found.
    if (name == "speaker_masks") return platform::MLFeatureValue(speakerMasks_);
    if (name == "preprocessor_output_1") return platform::MLFeatureValue(preprocessorOutput_);
    return std::nullopt;
}
std::string SpeakerEmbedderInput::debugDescription() const {
    return featuresDescription("SpeakerEmbedderInput", *this);
}

std::optional<platform::MLFeatureValue> SpeakerPLDAEmbedderInput::featureValue(const std::string& name) const {
    if (name == "embeddings") return platform::MLFeatureValue(embedderOutput_);
    return std::nullopt;
}
std::string SpeakerPLDAEmbedderInput::debugDescription() const {
    return featuresDescription("SpeakerPLDAEmbedderInput", *this);
}

// A null provider acts as an output without features: the name set is empty and every lookup gives
// nothing.
std::set<std::string> SpeakerEmbedderPreprocessorOutput::featureNames() const {
    return provider_ ? provider_->featureNames() : std::set<std::string>{};
}
std::optional<platform::MLFeatureValue> SpeakerEmbedderPreprocessorOutput::featureValue(const std::string& name) const {
    return provider_ ? provider_->featureValue(name) : std::nullopt;
}
std::string SpeakerEmbedderPreprocessorOutput::debugDescription() const {
    return featuresDescription("SpeakerEmbedderPreprocessorOutput", *this);
}

std::set<std::string> SpeakerEmbedderOutput::featureNames() const {
    return provider_ ? provider_->featureNames() : std::set<std::string>{};
}
std::optional<platform::MLFeatureValue> SpeakerEmbedderOutput::featureValue(const std::string& name) const {
    return provider_ ? provider_->featureValue(name) : std::nullopt;
}
std::string SpeakerEmbedderOutput::debugDescription() const {
    return featuresDescription("SpeakerEmbedderOutput", *this);
}

// Splits the first batch entry into one vector per row. A missing array or a wrong rank logs an
// error and gives no rows instead of throwing; processChunk then throws once it needs a row that
// is not there.
std::vector<std::vector<float>> SpeakerEmbedderOutput::floatArrays(const std::optional<MLMultiArray>& array) {
    if (!array) {
        tessar::Logging::error("[SpeakerEmbedder] No embeddings to convert to float arrays");
        return {};
    }
    const auto& shape = array->shape();
    // Only [1 or more, R, D] arrays have rows to read; anything else has none.
    if (shape.size() != 3 || shape[0] < 1) {
        tessar::Logging::error("[SpeakerEmbedder] Embeddings of shape " + shapeDescription(shape) +
                               " are not [1, rows, width]");
        return {};
    }
    // Row r starts at r * D in the row-major copy. For shape [1, 2, 3], row 0 takes values 0 to 2
    // and row 1 takes values 3 to 5. With a larger first dimension the values behind R * D are
    // ignored.
    const int64_t R = shape[1], D = shape[2];
    const std::vector<float> values = array->toVector<float>();
    std::vector<std::vector<float>> rows(static_cast<size_t>(R));
    for (int64_t r = 0; r < R; ++r) rows[size_t(r)].assign(values.begin() + r * D, values.begin() + (r + 1) * D);
    return rows;
}

// ---- Model wrappers ----

SpeakerPreEmbedderModel::SpeakerPreEmbedderModel(std::filesystem::path modelURL, platform::MLComputeUnits computeUnits)
    : modelURL_(std::move(modelURL)), computeUnits_(computeUnits) {}

// The bundle is loaded in both modes, but prewarming keeps no reference: the holder is set to null
// and the loaded model is released on return. If loading throws, the model held before stays in
// place.
void SpeakerPreEmbedderModel::loadModel(bool prewarmMode) {
    auto loaded = loadBundle(modelURL_, computeUnits_);
    model_.set(prewarmMode ? nullptr : std::move(loaded));
}

// The sample count the filter bank accepts, read from its declaration. The 0 given for an unknown
// shape makes embed reject the chunk, since no window length is below it.
int64_t SpeakerPreEmbedderModel::waveformSize() const {
    auto m = model();
    std::optional<std::vector<int64_t>> shape;
    if (m) shape = declaredInputShape(*m, "waveforms");
    if (!shape || shape->size() < 2) {
        tessar::Logging::error("Failed to get waveform shape for PreEmbedderModel");
        return 0;
    }
    return (*shape)[1];
}

PLDAEmbedderModel::PLDAEmbedderModel(std::filesystem::path modelURL, platform::MLComputeUnits computeUnits)
    : modelURL_(std::move(modelURL)), computeUnits_(computeUnits) {}

// Follows the same pattern as the filter bank: load first, then store the model, or null when
// prewarming.
void PLDAEmbedderModel::loadModel(bool prewarmMode) {
    auto loaded = loadBundle(modelURL_, computeUnits_);
    model_.set(prewarmMode ? nullptr : std::move(loaded));
}

SpeakerEmbedderModel::SpeakerEmbedderModel(std::filesystem::path modelURL, platform::MLComputeUnits computeUnits,
                                           std::shared_ptr<SpeakerPreEmbedderModel> preprocessorModel,
                                           std::shared_ptr<PLDAEmbedderModel> pldaModel)
    : modelURL_(std::move(modelURL)),
      computeUnits_(computeUnits),
      preprocessorModel_(std::move(preprocessorModel)),
      pldaModel_(std::move(pldaModel)) {
    // Only the projector may be null. The filter-bank wrapper is dereferenced without a check
    // throughout this class.
    platform::precondition(preprocessorModel_ != nullptr, "the embedder needs its filter-bank model");
}

// The state changes only after all three loads have returned. If one throws, modelState keeps its
// former value although models loaded earlier in the call may already have been replaced.
void SpeakerEmbedderModel::loadModel(bool prewarmMode) {
    if (pldaModel_) pldaModel_->loadModel(prewarmMode);
    preprocessorModel_->loadModel(prewarmMode);
    auto loaded = loadBundle(modelURL_, computeUnits_);
    if (prewarmMode) {
        // Drops the last local reference before the state reports prewarmed, so no embedder is
        // held at that point and embed still throws modelUnavailable.
        loaded.reset();
        model_.set(nullptr);
        modelState_.set(tessar::ModelState::prewarmed);
    } else {
        model_.set(std::move(loaded));
        modelState_.set(tessar::ModelState::loaded);
    }
}

// A prediction already running keeps its own shared pointer to its model. A chunk that has yet to
// fetch one of the models finds null and throws modelUnavailable.
void SpeakerEmbedderModel::unloadModel() {
    if (pldaModel_) pldaModel_->setModel(nullptr);
    preprocessorModel_->setModel(nullptr);
    model_.set(nullptr);
    modelState_.set(tessar::ModelState::unloaded);
}

// The number of mask rows the embedder takes in one call. It must hold windows x speakers, which
// geometryMisfit checks; the 0 for an unknown shape fails that check.
int64_t SpeakerEmbedderModel::speakerDimensionForMasks() const {
    auto m = model();
    std::optional<std::vector<int64_t>> shape;
    if (m) shape = declaredInputShape(*m, "speaker_masks");
    if (!shape || shape->size() < 2) {
        tessar::Logging::error("Failed to get speaker_masks shape for EmbedderModel");
        return 0;
    }
    return (*shape)[1];
}

MLMultiArray SpeakerEmbedderModel::reshapeMultiArray(const MLMultiArray& array, const std::vector<int64_t>& shape) {
    int64_t product = 1;
    // A negative dimension resets the product to -1 instead of being multiplied in, so two of them
    // cannot cancel out: {-2, -3} gives -1, not 6, and never matches an element count.
    for (int64_t d : shape) product = d < 0 ? -1 : product * d;
    if (product != array.count() || array.isPlaceholder())
        throw OrvaneError::invalidModelOutput("Cannot reshape " + shapeDescription(array.shape()) + " to " +
                                              shapeDescription(shape));
    // A view shares the storage only when the source is dense; otherwise it gets a dense copy.
    MLMultiArray source = array.isContiguous() ? array : array.contiguousCopy();
    // The view receives this heap copy of the array object as its owner, which keeps the storage
    // behind the raw data pointer alive for as long as the view exists.
    auto owner = std::make_shared<MLMultiArray>(source);
    void* data = owner->dataPointer();
    return MLMultiArray(std::shared_ptr<void>(owner), data, shape, source.dataType(), MLMultiArray::denseStrides(shape));
}

// One value per frame of the window for a single local speaker; a tensor that is not of rank 3
// gives an empty vector. processChunk fills the activeFrames of an embedding with the same values
// from its dense copy.
std::vector<float> SpeakerEmbedderModel::activeFrames(const MLMultiArray& speakerIds, int64_t windowIndex,
                                                      int64_t speakerIndex) {
    const int64_t frames = speakerIds.shape().size() == 3 ? speakerIds.shape()[1] : 0;
    std::vector<float> out(size_t(std::max<int64_t>(0, frames)));
    for (int64_t f = 0; f < frames; ++f) out[size_t(f)] = float(speakerIds.scalar({windowIndex, f, speakerIndex}));
    return out;
}

// Fetches the four tensors by name and checks their ranks. Later code indexes the shapes directly,
// such as dimension 2 of the waveform in embed, and relies on this check. A missing tensor and one
// of the wrong rank raise the same error.
SpeakerEmbedderModel::SegmenterTensors SpeakerEmbedderModel::validateSegmenterOutput(
    const SpeakerSegmenterOutput& output) {
    auto take = [&](const std::string& name, size_t rank) {
        auto value = multiArray(output, name);
        if (!value || value->shape().size() != rank)
            throw OrvaneError::invalidModelOutput("Missing required segmenter model output");
        return *value;
    };
    SegmenterTensors t;
    t.slidingWindowWaveform = take("sliding_window_waveform", 3);
    t.speakerActivity = take("speaker_activity", 2);
    t.speakerIds = take("speaker_ids", 3);
    t.overlappedSpeakerActivity = take("overlapped_speaker_activity", 2);
    return t;
}

// ---- Context geometry ----

int64_t SpeakerEmbedderContext::speakerCount() const {
    // The 0 for any other rank lets geometryMisfit report a missing speaker before it indexes this
    // shape.
    return speakerActivity.shape().size() == 2 ? speakerActivity.shape()[1] : 0;
}

int64_t SpeakerEmbedderContext::framesPerWindow() const {
    return speakerIds.shape().size() == 3 ? speakerIds.shape()[1] : 0;
}

// Scales the frames of a window up to the whole chunk and drops the fraction. With 500 frames per
// 10 s window and a 30 s chunk this is 30 * 500 / 10 = 1500.
int64_t SpeakerEmbedderContext::framesPerChunk() const {
    const float frames = (secondsPerChunk * float(framesPerWindow())) / secondsPerWindow;
    // A non-finite or huge value (no window length) has no frame count.
    if (!std::isfinite(frames) || frames < 0 || frames > 1e9f) return 0;
    return int64_t(frames);
}

// Spreads the windows evenly so that the first starts at 0 and the last ends with the chunk. For
// 21 windows of 10 s in 30 s the step is (30 - 10) / 20 = 1 s.
float SpeakerEmbedderContext::windowStep() const {
    if (windowsCount < 2) return 0;
    return (secondsPerChunk - secondsPerWindow) / float(windowsCount - 1);
}

// Builds one row of consecutive chunk frames per window. With 500 frames per 10 s window and a 1 s
// step, the hop is 50 frames: row 0 holds frames 0 to 499, row 1 holds 50 to 549, and so on. An
// empty table means there is no usable geometry, and geometryMisfit rejects it.
std::vector<std::vector<int64_t>> SpeakerEmbedderContext::chunkIndices() const {
    const int64_t F = framesPerWindow();
    const float step = windowStep();
    const float hopFrames = (float(F) / secondsPerWindow) * step;
    std::vector<std::vector<int64_t>> table;
    auto row = [&](float start) {
        std::vector<int64_t> frames(size_t(std::max<int64_t>(0, F)));
        // A fractional start is cut to a whole frame, then the row counts up by one, so its front
        // and back bound every index in it.
        const auto first = int64_t(start);
        for (int64_t f = 0; f < F; ++f) frames[size_t(f)] = first + f;
        table.push_back(std::move(frames));
    };
    // A single window (no step) covers the start of the chunk.
    if (windowsCount < 2 || !(hopFrames > 0) || !std::isfinite(hopFrames)) {
        if (F >= 1) row(0);
        return table;
    }
    // How many hops fit behind the first window, plus one. In a chunk of 1500 frames with 500 per
    // window and a hop of 50, this is 1000 / 50 + 1 = 21.
    const float count = float(framesPerChunk() - F) / hopFrames + 1;
    // Written as a negation so that NaN also ends with an empty table.
    if (!(count > 0)) return table;
    // A fractional count rounds up: 20.5 gives rows 0 to 20. Each start is multiplied out from i
    // rather than summed, so rounding errors do not build up over the rows. Rows beyond the window
    // count do no harm, because callers read only the first windowsCount of them.
    for (int64_t i = 0; i == 0 || float(i) < count; ++i) row(hopFrames * float(i));
    return table;
}

// A speaker counts as active when its activity value exceeds 2. The frame length scales both sides
// of the comparison, so a value of 2 is left out and 3 is taken whatever the window length.
// processChunk applies the same test to its dense copy, and the two must stay in step.
std::vector<int64_t> SpeakerEmbedderContext::activeSpeakerIndices(int64_t window) const {
    const float frameSeconds = secondsPerWindow / float(framesPerWindow());
    std::vector<int64_t> active;
    for (int64_t s = 0; s < speakerCount(); ++s) {
        const float value = float(speakerActivity.scalar({window, s})) * frameSeconds;
        if (value > 2 * frameSeconds) active.push_back(s);
    }
    return active;
}

// The share of the window's frames in which this speaker is marked and no overlap is. The divisor
// is the whole window, not the speaker's own frames: 80 such frames out of 500 give 0.16 even if
// the speaker is marked in only 100.
float SpeakerEmbedderContext::nonOverlappedFrameRatio(int64_t window, int64_t speakerIndex) const {
    const int64_t F = framesPerWindow();
    if (F < 1) return 0;
    int64_t count = 0;
    for (int64_t f = 0; f < F; ++f)
        if (speakerIds.scalar({window, f, speakerIndex}) != 0 && overlappedSpeakerActivity.scalar({window, f}) == 0)
            ++count;
    return float(count) / float(F);
}

// ---- Embedding ----

namespace {

// Why the segmenter output and the embedder's declared mask input do not fit together, or
// nothing. Every index the mask filling and the assembly use is covered here.
std::optional<std::string> geometryMisfit(const SpeakerEmbedderContext& c, const std::vector<int64_t>& maskShape,
                                          const std::vector<std::vector<int64_t>>& indices) {
    // The checks are ordered so that each can rely on those before it. Speaker and frame counts of
    // 0 cover wrong ranks of the first two tensors; the rank of the overlap tensor must have been
    // checked by the caller.
    const int64_t windows = c.windowsCount, S = c.speakerCount(), F = c.framesPerWindow();
    const auto& activity = c.speakerActivity.shape();
    const auto& ids = c.speakerIds.shape();
    const auto& overlap = c.overlappedSpeakerActivity.shape();
    if (windows < 1) return std::string("the segmenter output has no window");
    if (F < 1 || S < 1) return std::string("the segmenter output has no frame or no speaker");
    if (activity[0] != windows || ids[0] != windows || overlap[0] != windows)
        return "the segmenter tensors count " + std::to_string(activity[0]) + ", " + std::to_string(ids[0]) + " and " +
               std::to_string(overlap[0]) + " windows, not " + std::to_string(windows);
    if (ids[2] != S) return "speaker_ids has " + std::to_string(ids[2]) + " speakers, speaker_activity " + std::to_string(S);
    if (overlap[1] != F)
        return "overlapped_speaker_activity has " + std::to_string(overlap[1]) + " frames, speaker_ids " +
               std::to_string(F);
    // The negated comparison also catches NaN. A window longer than the chunk would make the step
    // between windows negative.
    if (!(c.secondsPerWindow > 0) || c.secondsPerWindow > c.secondsPerChunk)
        return "a window of " + tessar::LogItem::renderFloat(c.secondsPerWindow) + " s does not fit a chunk";
    const int64_t frames = c.framesPerChunk();
    if (frames < F) return "a chunk of " + std::to_string(frames) + " frames is shorter than a window";
    if (int64_t(indices.size()) < windows)
        return std::to_string(windows) + " windows but only " + std::to_string(indices.size()) + " frame rows";
    // Only the rows of real windows are tested. Frames in a row ascend, so looking at the first
    // and the last is enough to keep every mask write inside its row.
    for (int64_t w = 0; w < windows; ++w) {
        const auto& row = indices[size_t(w)];
        if (!row.empty() && (row.front() < 0 || row.back() >= frames))
            return "window frames reach frame " + std::to_string(row.back()) + " of a " + std::to_string(frames) +
                   "-frame chunk";
    }
    if (maskShape.size() != 3 || maskShape[0] != 1)
        return "speaker_masks is declared as " + shapeDescription(maskShape) + ", not [1, rows, frames]";
    // Spare rows are accepted and stay zero. 21 windows of 3 speakers need 63 rows, so a model
    // declaring 64 fits.
    if (maskShape[1] < windows * S)
        return "speaker_masks has " + std::to_string(maskShape[1]) + " rows for " + std::to_string(windows) +
               " windows of " + std::to_string(S) + " speakers";
    // The frame count has to match exactly, since it is both the width of the allocated mask and
    // the distance from one row to the next.
    if (maskShape[2] != frames)
        return "speaker_masks has " + std::to_string(maskShape[2]) + " frames, the chunk " + std::to_string(frames);
    return std::nullopt;
}

// Logs the embedding time of a chunk however embed ends.
struct EmbedTimer {
    int64_t chunkIndex;
    // Set when the timer is built with just a chunk index. The destructor also runs while an
    // exception unwinds, so a failed chunk logs its time too.
    double start = now();
    ~EmbedTimer() {
        char text[64];
        std::snprintf(text, sizeof text, " time: %.2f ms", (now() - start) * 1000);
        debugLine("[Orvane] Embedder model inference for chunk ", chunkIndex, std::string(text));
    }
};

}  // namespace

// Checks the models and the tensors, fills the context and hands over to processChunk. It changes
// no member, and everything specific to the chunk lives in locals.
std::vector<SpeakerEmbedding> SpeakerEmbedderModel::embed(const SpeakerSegmenterOutput& segmenterOutput) const {
    // Tested first so that the description of the tensors is not built when debug logging is off.
    if (tessar::Logging::isLoggingEnabled(tessar::Logging::LogLevel::debug))
        debugLine("[SpeakerEmbedder] segmenterOutput: ", segmenterOutput.debugDescription());
    if (!model() || !preprocessorModel_->model())
        throw OrvaneError::modelUnavailable("Speaker embedder model is unavailable");
    // Created after the availability check, so a call rejected there logs no time.
    EmbedTimer timer{segmenterOutput.chunkIndex()};

    const SegmenterTensors tensors = validateSegmenterOutput(segmenterOutput);
    const int64_t N = preprocessorModel_->waveformSize();
    const int64_t W = tensors.slidingWindowWaveform.shape()[2];
    // The filter bank has to take more samples than one window, because processChunk passes it the
    // whole chunk at once. A window of 160000 samples passes with N = 480000 and is rejected with
    // N = 160000.
    if (W >= N)
        throw OrvaneError::invalidModelOutput("SpeakerEmbedderModel requires a per-chunk preprocessor (expected waveform size " +
                                              std::to_string(N) + " must exceed sliding window size " +
                                              std::to_string(W) + ")");
    SpeakerEmbedderContext context;
    context.speakerActivity = tensors.speakerActivity;
    context.speakerIds = tensors.speakerIds;
    context.overlappedSpeakerActivity = tensors.overlappedSpeakerActivity;
    context.windowsCount = segmenterOutput.windowsCount();
    context.secondsPerWindow = segmenterOutput.secondsPerWindow();
    // misfitWith uses the same chunk length. The two values must change together, or the check on
    // loading would no longer predict what happens here.
    context.secondsPerChunk = 30.0f;
    context.chunkStride = segmenterOutput.chunkStride();
    context.waveformLength = segmenterOutput.waveformLength();

    debugLine("Processing chunk ", segmenterOutput.chunkIndex() * segmenterOutput.chunkStride());
    auto embeddings = processChunk(context, segmenterOutput.chunkIndex(), segmenterOutput.audioChunk());
    debugLine("[SpeakerEmbedder] Chunk ", segmenterOutput.chunkIndex(), " created ", int64_t(embeddings.size()),
              " embeddings");
    return embeddings;
}

// Runs in four stages: check the geometry, fill the masks, run the models, assemble the
// embeddings. The models run even if no speaker is active; the result is then empty.
std::vector<SpeakerEmbedding> SpeakerEmbedderModel::processChunk(const SpeakerEmbedderContext& context,
                                                                 int64_t chunkIndex,
                                                                 const MLMultiArray& audioChunk) const {
    const int64_t windows = context.windowsCount;
    const int64_t S = context.speakerCount();
    const int64_t F = context.framesPerWindow();
    const int64_t framesPerChunk = context.framesPerChunk();
    debugLine("[SpeakerEmbedder] Processing single chunk ", chunkIndex, " with ", windows, " windows, ", framesPerChunk,
              " frames per chunk");

    // The declared mask shape sizes the mask and bounds every row and frame written into it.
    const int64_t maskRows = speakerDimensionForMasks();
    std::vector<int64_t> maskShape;
    if (auto m = model()) maskShape = declaredInputShape(*m, "speaker_masks").value_or(std::vector<int64_t>{});
    // The model is fetched anew for this shape, so its row count is overwritten with the one the
    // mask is allocated with. The check below then covers the number really used.
    if (maskShape.size() == 3) maskShape[1] = maskRows;
    const auto indices = context.chunkIndices();
    if (auto why = geometryMisfit(context, maskShape, indices))
        throw OrvaneError::invalidModelOutput("Segmenter output does not fit the speaker embedder: " + *why);

    // Every row starts at zero, also the rows beyond windows x speakers that no window fills.
    MLMultiArray masks({1, maskRows, framesPerChunk}, platform::MLMultiArrayDataType::float16);
    auto* mask = masks.data<platform::Float16>();
    std::fill(mask, mask + masks.count(), platform::Float16(0));

    // Row-major copies for direct indexing: ids at window w, frame f, speaker s sits at (w * F +
    // f) * S + s. With F = 500 and S = 3, window 1, frame 2, speaker 1 is element 1507.
    const std::vector<float> activity = dense(context.speakerActivity);
    const std::vector<float> ids = dense(context.speakerIds);
    const std::vector<float> overlapped = dense(context.overlappedSpeakerActivity);
    const float frameSeconds = context.secondsPerWindow / float(F);
    std::vector<std::vector<int64_t>> active(static_cast<size_t>(windows));
    // Speakers that fail the activity test keep an all-zero mask row and get no embedding later,
    // but their row stays reserved so that the numbering holds.
    for (int64_t w = 0; w < windows; ++w) {
        for (int64_t s = 0; s < S; ++s)
            if (activity[size_t(w * S + s)] * frameSeconds > 2 * frameSeconds) active[size_t(w)].push_back(s);
        if (active[size_t(w)].empty()) {
            debugLine("[SpeakerEmbedder] No active speakers for chunk ", chunkIndex, " in window ", w, ", continue");
            continue;
        }
        for (int64_t s : active[size_t(w)]) {
            // Window 2, speaker 1 of 3 uses row 7, which starts at element 10500 when a row has
            // 1500 frames.
            platform::Float16* row = mask + (w * S + s) * framesPerChunk;
            for (int64_t f = 0; f < F; ++f) {
                // An overlap value of 1 zeroes the frame, so the mask keeps only frames where the
                // speaker is marked without overlap.
                const float value = ids[size_t((w * F + f) * S + s)] * (1 - overlapped[size_t(w * F + f)]);
                // Written at the chunk frame, not the window frame: with a hop of 50, frame 10 of
                // window 2 lands at 110.
                row[indices[size_t(w)][size_t(f)]] = platform::toFloat16(value);
            }
        }
    }

    // The filter bank takes a batch dimension of 1 in front of the samples.
    const MLMultiArray waveforms = reshapeMultiArray(audioChunk, {1, audioChunk.count()});

    // Each model is fetched again right before use, since it may have been unloaded after the
    // check in embed. The local pointer keeps it alive during the prediction.
    auto preModel = preprocessorModel_->model();
    if (!preModel)
        throw OrvaneError::modelUnavailable("SpeakerPreEmbedderModel not loaded. Call loadModel() first.");
    auto preResult = tessar::asyncPrediction(*preModel, SpeakerEmbedderPreprocessorInput(waveforms));
    auto features = multiArray(*preResult, "preprocessor_output_1");
    if (!features) throw OrvaneError::invalidModelOutput("Missing required pre embedder model output");

    auto embedderModel = model();
    if (!embedderModel)
        throw OrvaneError::modelUnavailable("SpeakerEmbedderModel not loaded. Call loadModel() first.");
    // One call covers every window and speaker: the chunk's features are passed once and each mask
    // row selects its own frames.
    auto result = tessar::asyncPrediction(*embedderModel, SpeakerEmbedderInput(masks, *features));
    const auto speakerEmbeddings = multiArray(*result, "speaker_embeddings");
    const auto embeddingRows = SpeakerEmbedderOutput::floatArrays(speakerEmbeddings);

    // Stays empty without a projector, and the embeddings then keep the default pldaEmbedding.
    std::vector<std::vector<float>> pldaRows;
    if (pldaModel_ && speakerEmbeddings) {
        auto pldaModel = pldaModel_->model();
        if (!pldaModel) throw OrvaneError::modelUnavailable("PLDAEmbedderModel not loaded. Call loadModel() first.");
        auto pldaResult = tessar::asyncPrediction(*pldaModel, SpeakerPLDAEmbedderInput(*speakerEmbeddings));
        pldaRows = SpeakerEmbedderOutput::floatArrays(multiArray(*pldaResult, "plda_embeddings"));
    }

    // windowIndex counts on from chunk to chunk. With a stride of 21 and a 1 s step, window 5 of
    // chunk 2 gets 2 * 21 + 5 = 47.
    const int64_t base = chunkIndex * context.chunkStride;
    const float step = context.windowStep();
    std::vector<SpeakerEmbedding> embeddings;
    for (int64_t w = 0; w < windows; ++w) {
        // Window 0 is always kept. A later one is kept only if the window before it ends before
        // the audio does. With 10 s windows, a 1 s step and 12.5 s of audio, 10 + w < 13.5 keeps
        // windows 0 to 3; window 4 would cover padding that window 3 already reaches into.
        if (w > 0 && !(context.secondsPerWindow + step * float(w) < context.waveformLength + step)) continue;
        for (int64_t s : active[size_t(w)]) {
            const int64_t row = w * S + s;
            // Every row the assembly takes must have come back from the embedder.
            if (row >= int64_t(embeddingRows.size()))
                throw OrvaneError::invalidModelOutput("Speaker embedder gave " + std::to_string(embeddingRows.size()) +
                                                      " embeddings, row " + std::to_string(row) + " is missing");
            SpeakerEmbedding e;
            e.embedding = embeddingRows[size_t(row)];
            // Unlike a missing embedding, a missing projected row is no error.
            if (row < int64_t(pldaRows.size())) e.pldaEmbedding = pldaRows[size_t(row)];
            e.activeFrames.assign(size_t(F), 0.0f);
            int64_t clean = 0;
            for (int64_t f = 0; f < F; ++f) {
                const float id = ids[size_t((w * F + f) * S + s)];
                // Overlapped frames stay in activeFrames; only the ratio below leaves them out.
                e.activeFrames[size_t(f)] = id;
                if (id != 0 && overlapped[size_t(w * F + f)] == 0) ++clean;
            }
            e.windowIndex = base + int64_t(std::round(step * float(w)));
            e.speakerIndex = s;
            // No cluster is assigned at this stage.
            e.clusterId = -1;
            e.nonOverlappedFrameRatio = float(clean) / float(F);
            embeddings.push_back(std::move(e));
        }
    }
    debugLine("[SpeakerEmbedder] Single chunk ", chunkIndex, " created ", int64_t(embeddings.size()), " embeddings");
    return embeddings;
}

namespace {

// The output counterpart of declaredInputShape, with the same empty result for an unknown name or
// a missing array constraint.
std::optional<std::vector<int64_t>> declaredOutputShape(const MLModel& model, const std::string& name) {
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    auto it = outputs.find(name);
    if (it == outputs.end() || !it->second.multiArrayConstraint) return std::nullopt;
    return it->second.multiArrayConstraint->shape;
}

// An array of `shape` with one element behind every index: the geometry reads only shapes, and a
// declared shape may be large.
MLMultiArray shapeOnly(const std::vector<int64_t>& shape) {
    return MLMultiArray(shape, platform::MLMultiArrayDataType::float32, std::vector<int64_t>(shape.size(), 0));
}

}  // namespace

// Compares declared shapes only and returns the first mismatch. A shape that is not declared skips
// its comparison, so an empty result means that no misfit was found, not that every chunk will
// fit; embed checks the real tensors again.
std::optional<std::string> SpeakerEmbedderModel::misfitWith(const MLModel& segmenter) const {
    const auto embedder = model();
    const auto pre = preprocessorModel_->model();
    // Without both loaded models there is nothing to compare, which is also the case after
    // prewarming.
    if (!embedder || !pre) return std::nullopt;
    const auto windows = declaredOutputShape(segmenter, "sliding_window_waveform");
    const auto activity = declaredOutputShape(segmenter, "speaker_activity");
    const auto ids = declaredOutputShape(segmenter, "speaker_ids");
    const auto overlap = declaredOutputShape(segmenter, "overlapped_speaker_activity");
    if (windows && activity && ids && overlap && windows->size() == 3 && activity->size() == 2 && ids->size() == 3 &&
        overlap->size() == 2) {
        const int64_t window = (*windows)[2];
        const int64_t taken = preprocessorModel_->waveformSize();
        if (window >= taken)
            return "the filter bank takes " + std::to_string(taken) + " samples, not more than a window of " +
                   std::to_string(window);
        SpeakerEmbedderContext context;
        // These arrays carry shapes but no meaningful values, so the context may only go to code
        // that reads geometry.
        context.speakerActivity = shapeOnly(*activity);
        context.speakerIds = shapeOnly(*ids);
        context.overlappedSpeakerActivity = shapeOnly(*overlap);
        context.windowsCount = (*windows)[0];
        // The declared waveform width is in samples, so the sample rate turns it into seconds.
        context.secondsPerWindow = float(window) / SpeakerSegmenterModel::audioSampleRate;
        context.secondsPerChunk = 30.0f;
        const auto maskShape = declaredInputShape(*embedder, "speaker_masks").value_or(std::vector<int64_t>{});
        if (auto why = geometryMisfit(context, maskShape, context.chunkIndices())) return why;
    }
    // The same [1, samples] layout that processChunk gives the audio before the filter bank runs.
    const std::vector<int64_t> chunk = {1, SpeakerSegmenterModel::chunkSamples};
    if (const auto waveforms = declaredInputShape(*pre, "waveforms"); waveforms && *waveforms != chunk)
        return "the filter bank takes waveforms of " + shapeDescription(*waveforms) + ", a chunk is " +
               shapeDescription(chunk);
    const auto features = declaredOutputShape(*pre, "preprocessor_output_1");
    const auto featuresIn = declaredInputShape(*embedder, "preprocessor_output_1");
    if (features && featuresIn && *features != *featuresIn)
        return "the filter bank gives features of " + shapeDescription(*features) + ", the embedder takes " +
               shapeDescription(*featuresIn);
    // A projector that is absent or not loaded is passed over here, whereas processChunk throws if
    // one is configured but not loaded.
    if (const auto plda = pldaModel_ ? pldaModel_->model() : nullptr) {
        const auto embeddings = declaredOutputShape(*embedder, "speaker_embeddings");
        const auto embeddingsIn = declaredInputShape(*plda, "embeddings");
        if (embeddings && embeddingsIn && *embeddings != *embeddingsIn)
            return "the embedder gives embeddings of " + shapeDescription(*embeddings) + ", the projector takes " +
                   shapeDescription(*embeddingsIn);
    }
    return std::nullopt;
}

}  // namespace orvane
