/*
 * Splits a clip into chunks of up to 480,000 samples, runs a segmentation model on them in
 * parallel and streams the outputs. Loading checks the shapes the model declares, and the same
 * shapes later give the window length, the frame rate and the overlap between chunks. predict
 * plans its chunks first, then its workers draw indices from one shared counter and yield as they
 * finish, so a consumer that needs time order must sort by chunk index. A model has to be in
 * place, through loadModel without prewarm or through setModel, before predict can run.
 */
#include "Orvane/Pyannote/SpeakerSegmenterModel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "Narvox/Utilities/TaskCancellation.h"
#include "Orvane/OrvaneError.h"
#include "TessarCore/Logging.h"
#include "TessarCore/ModelUtilities.h"

namespace orvane {

namespace {

using platform::MLFeatureType;
using platform::MLModel;
using platform::MLMultiArray;

// The declared shape of a multi-array feature of exactly `rank` dimensions, if there is one.
std::optional<std::vector<int64_t>> declaredShape(const std::map<std::string, platform::MLFeatureDescription>& features,
                                                  const std::string& name, size_t rank) {
    auto it = features.find(name);
    // Callers index the returned shape up to rank - 1 without a size check, so a missing feature,
    // another type, no constraint and another rank must all end as nothing.
    if (it == features.end() || it->second.type != MLFeatureType::multiArray || !it->second.multiArrayConstraint)
        return std::nullopt;
    const auto& shape = it->second.multiArrayConstraint->shape;
    if (shape.size() != rank) return std::nullopt;
    return shape;
}

// Samples two consecutive windows share: trunc(L - (W - L) / (N - 1)) in single precision.
// Nothing when the shapes are missing or give no usable offset (fewer than two windows, a value
// that is not finite or does not leave a positive step between chunks).
std::optional<int64_t> strideOffset(const MLModel& model) {
    const auto& description = model.modelDescription();
    auto waveform = declaredShape(description.inputDescriptionsByName, "waveform", 1);
    auto windows = declaredShape(description.outputDescriptionsByName, "sliding_window_waveform", 3);
    if (!waveform || !windows) return std::nullopt;
    const float W = float((*waveform)[0]);
    const float N = float((*windows)[0]);
    const float L = float((*windows)[2]);
    // A single window has no neighbour to overlap, and N - 1 would be a zero divisor.
    if (!(N >= 2)) return std::nullopt;
    // Windows are taken as evenly spread over the waveform. With W = 480,000, L = 160,000 and N =
    // 21 the step is 320,000 / 20 = 16,000, so neighbours share 144,000 samples. With N = 2 the
    // step is 320,000 and the result -160,000, a gap instead of an overlap, which the check below
    // turns into nothing.
    const float offset = std::trunc(L - (W - L) / (N - 1));
    if (!std::isfinite(offset) || offset < 0 || offset >= float(SpeakerSegmenterModel::chunkSamples))
        return std::nullopt;
    return int64_t(offset);
}

// Why the declared shapes do not fit a chunk, or nothing when they fit. Shapes the model does
// not declare (or declares with another rank) are not checked: they only turn the derived
// window length, rate and offset to 0.
std::optional<std::string> misfit(const MLModel& model) {
    const auto& description = model.modelDescription();
    const auto& in = description.inputDescriptionsByName;
    const auto& out = description.outputDescriptionsByName;
    auto waveform = declaredShape(in, "waveform", 1);
    auto windows = declaredShape(out, "sliding_window_waveform", 3);
    // As compared below, the layouts are speaker_ids [windows, frames, speakers], speaker_activity
    // [windows, speakers] and overlapped_speaker_activity [windows, frames].
    auto ids = declaredShape(out, "speaker_ids", 3);
    auto activity = declaredShape(out, "speaker_activity", 2);
    auto overlap = declaredShape(out, "overlapped_speaker_activity", 2);
    const auto chunk = SpeakerSegmenterModel::chunkSamples;
    // This runs first so that the later checks and their messages deal with positive dimensions
    // only.
    for (const auto* shape : {&waveform, &windows, &ids, &activity, &overlap}) {
        if (!*shape) continue;
        for (int64_t d : **shape)
            if (d < 1) return "a declared dimension is " + std::to_string(d);
    }
    if (waveform && (*waveform)[0] != chunk)
        return "input waveform holds " + std::to_string((*waveform)[0]) + " samples, not " + std::to_string(chunk);
    if (windows) {
        const int64_t N = (*windows)[0], L = (*windows)[2];
        if (L > chunk) return "a window of " + std::to_string(L) + " samples is longer than the chunk";
        // Only two or more windows need an overlap. A model with one window passes and later works
        // with offset 0.
        if (waveform && N >= 2 && !strideOffset(model))
            return std::to_string(N) + " windows of " + std::to_string(L) + " samples give no usable overlap";
        if (ids && (*ids)[0] != N) return "speaker_ids has " + std::to_string((*ids)[0]) + " windows, not " + std::to_string(N);
        if (activity && (*activity)[0] != N)
            return "speaker_activity has " + std::to_string((*activity)[0]) + " windows, not " + std::to_string(N);
        if (overlap && (*overlap)[0] != N)
            return "overlapped_speaker_activity has " + std::to_string((*overlap)[0]) + " windows, not " +
                   std::to_string(N);
    }
    if (ids && activity && (*ids)[2] != (*activity)[1])
        return "speaker_ids has " + std::to_string((*ids)[2]) + " speakers, speaker_activity " +
               std::to_string((*activity)[1]);
    if (ids && overlap && (*ids)[1] != (*overlap)[1])
        return "speaker_ids has " + std::to_string((*ids)[1]) + " frames, overlapped_speaker_activity " +
               std::to_string((*overlap)[1]);
    return std::nullopt;
}

template <typename... Items>
void debugLine(const Items&... items) {
    tessar::Logging::debug({tessar::LogItem(items)...}, "");
}

// Wall-clock seconds, used here only as differences in log lines.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One planned piece of the clip, as the half-open sample range [start, end). The index is its
// place in the plan and travels with the output, because workers finish in no fixed order.
struct Chunk {
    int64_t index;
    int64_t start;
    int64_t end;
};

}  // namespace

std::optional<platform::MLFeatureValue> SpeakerSegmenterInput::featureValue(const std::string& name) const {
    if (name == "waveform") return platform::MLFeatureValue(waveform_);
    return std::nullopt;
}

SpeakerSegmenterModel::SpeakerSegmenterModel(std::filesystem::path modelURL, int64_t sampleRate,
                                             int64_t concurrentWorkers, bool useFullRedundancy,
                                             platform::MLComputeUnits computeUnits)
    : modelURL_(std::move(modelURL)),
      computeUnits_(computeUnits),
      sampleRate_(sampleRate),
      concurrentWorkers_(concurrentWorkers),
      useFullRedundancy_(useFullRedundancy) {}

std::filesystem::path SpeakerSegmenterModel::modelURL() const { return modelURL_.get(); }
void SpeakerSegmenterModel::setModelURL(std::filesystem::path url) { modelURL_.set(std::move(url)); }
platform::MLComputeUnits SpeakerSegmenterModel::computeUnits() const { return computeUnits_.get(); }
// Takes effect at the next loadModel, the one place that reads it; a model already loaded is left
// as it is.
void SpeakerSegmenterModel::setComputeUnits(platform::MLComputeUnits units) { computeUnits_.set(units); }
std::shared_ptr<platform::MLModel> SpeakerSegmenterModel::model() const { return model_.get(); }
void SpeakerSegmenterModel::setModel(std::shared_ptr<platform::MLModel> model) { model_.set(std::move(model)); }
tessar::ModelState SpeakerSegmenterModel::modelState() const { return modelState_.get(); }
void SpeakerSegmenterModel::setModelState(tessar::ModelState state) { modelState_.set(state); }
int64_t SpeakerSegmenterModel::concurrentWorkers() const { return concurrentWorkers_.get(); }
// predict reads this once per call before starting its threads, so a change does not alter the
// worker count of a running call.
void SpeakerSegmenterModel::setConcurrentWorkers(int64_t workers) { concurrentWorkers_.set(workers); }

void SpeakerSegmenterModel::loadModel(bool prewarmMode) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits();
    auto loaded = MLModel::load(modelURL(), configuration);
    // Checked before any member is touched, so a rejected bundle leaves the previous model and
    // state in place.
    if (auto why = misfit(*loaded))
        throw OrvaneError::invalidModelOutput("Speaker segmenter model does not fit a 30-second chunk: " + *why);
    // Prewarming also drops a model that was loaded earlier, so predict throws until a normal load
    // follows.
    if (prewarmMode) {
        loaded.reset();
        setModel(nullptr);
        setModelState(tessar::ModelState::prewarmed);
    } else {
        setModel(std::move(loaded));
        setModelState(tessar::ModelState::loaded);
    }
}

// A predict call already running holds its own shared pointer, so the model lives on until that
// call returns.
void SpeakerSegmenterModel::unloadModel() {
    setModel(nullptr);
    setModelState(tessar::ModelState::unloaded);
}

float SpeakerSegmenterModel::windowsLength() const {
    auto m = model();
    if (!m) return 0;
    auto windows = declaredShape(m->modelDescription().outputDescriptionsByName, "sliding_window_waveform", 3);
    if (!windows) return 0;
    // For example, 160,000 samples / 16,000 per second = 10 seconds. The divisor is the class
    // constant, not the sampleRate given to the constructor.
    return float((*windows)[2]) / audioSampleRate;
}

float SpeakerSegmenterModel::framesPerWindow(const MLModel& model) const {
    auto ids = declaredShape(model.modelDescription().outputDescriptionsByName, "speaker_ids", 3);
    return ids ? float((*ids)[1]) : 0.0f;
}

float SpeakerSegmenterModel::modelSampleRate() const {
    auto m = model();
    if (!m) return 0;
    const float length = windowsLength();
    // An unknown window length reads as 0 and must not become a divisor.
    if (!(length > 0)) return 0;
    return framesPerWindow(*m) / length;
}

int64_t SpeakerSegmenterModel::modelChunkStrideOffset() const {
    auto m = model();
    if (!m) return 0;
    return strideOffset(*m).value_or(0);
}

// Gives the size of predict's plan by arithmetic instead of by looping. With 1,000,000 samples and
// offset 144,000 the step is 336,000, so the result is 1 + ceil(520,000 / 336,000) = 3. A clip
// shorter than one chunk makes the quotient negative or zero, and the max keeps the answer at 1.
// strideOffset accepts only offsets below the chunk size, which keeps the step positive.
int64_t SpeakerSegmenterModel::maxChunks(int64_t sampleCount) const {
    const double n = double(sampleCount);
    const double chunk = double(chunkSamples);
    if (!useFullRedundancy_) return int64_t(std::ceil(n / chunk));
    const double step = chunk - double(modelChunkStrideOffset());
    return 1 + int64_t(std::max(0.0, std::ceil((n - chunk) / step)));
}

void SpeakerSegmenterModel::predict(const std::vector<float>& audioArray,
                                    const SpeakerSegmenterStream::Continuation& outputContinuation,
                                    int64_t windowPadding) {
    // This shared pointer keeps the model alive for the whole call, even if another thread unloads
    // or replaces it.
    auto model = this->model();
    if (!model) {
        // The guard that finishes the stream is not built yet, so this early exit has to do it by
        // hand.
        outputContinuation.finish();
        throw OrvaneError::modelUnavailable("Speaker segmenter model is unavailable");
    }
    const double start = now();
    // However this call ends, the consumer's iteration must end too.
    struct FinishOnExit {
        const SpeakerSegmenterStream::Continuation& continuation;
        ~FinishOnExit() { continuation.finish(); }
    } finishOnExit{outputContinuation};

    // Chunk plan: chunk k starts at k * (480,000 - offset); every chunk but the last is full.
    const int64_t n = int64_t(audioArray.size());
    // Planning stops once a chunk reaches this limit, so up to windowPadding samples at the tail
    // may lie in no chunk. Negative padding counts as 0.
    const int64_t limit = n - std::max<int64_t>(0, windowPadding);
    const int64_t offset = useFullRedundancy_ ? modelChunkStrideOffset() : 0;
    std::vector<Chunk> chunks;
    // An empty clip, or one no longer than its padding, gives no chunks; the stream then ends
    // without an output.
    if (limit >= 1) {
        int64_t end = 0;
        int64_t index = 0;
        do {
            // Each new chunk steps back by the offset from the previous end. With n = 1,000,000,
            // offset 144,000 and no padding the ranges are 0 to 480,000, 336,000 to 816,000 and
            // 672,000 to 1,000,000. The loop ends because the offset is smaller than a chunk, so
            // each end lies beyond the last until it reaches n.
            const int64_t chunkStart = std::max<int64_t>(0, end - offset);
            end = std::min(chunkStart + chunkSamples, n);
            chunks.push_back({index++, chunkStart, end});
        } while (end < limit);
    }
    debugLine("[SpeakerSegmenter] split ", n, " into ", int64_t(chunks.size()), " chunks with stride offset ", offset);

    // Output frames per second of the model, unrelated to the sampleRate_ member. It stays 0 when
    // the shapes do not tell.
    float sampleRate = 0;
    if (const float length = windowsLength(); length > 0) sampleRate = framesPerWindow(*model) / length;
    const int64_t requested = concurrentWorkers();
    // A worker is a thread here, so there are never more of them than chunks.
    const int64_t workers = std::max<int64_t>(1, std::min<int64_t>(requested > 1 ? requested : 1, int64_t(chunks.size())));
    // The fraction of a second is dropped: offset 144,000 gives 336,000 / 16,000 = 21, and offset
    // 0 gives 30.
    const auto chunkStride = int64_t(std::trunc(float(chunkSamples - offset) / audioSampleRate));

    // fetch_add hands each index to exactly one worker, so the chunks need no lock.
    std::atomic<size_t> next{0};
    // Taken on the calling thread, since the token belongs to its task. Each worker installs it
    // through the Scope, so that isCancelled answers for the caller's task there too.
    const std::stop_token cancellation = narvox::TaskCancellation::current();
    auto work = [&](int64_t w) {
        narvox::TaskCancellation::Scope scope(cancellation);
        for (;;) {
            const size_t taken = next.fetch_add(1);
            // Cancellation is looked at between chunks. An index drawn after it gets no output,
            // not even a placeholder, so a cancelled stream can hold fewer outputs than there are
            // chunks.
            if (taken >= chunks.size() || narvox::TaskCancellation::isCancelled()) {
                debugLine("[SpeakerSegmenter][", w, "] all chunks finished.");
                return;
            }
            const Chunk& chunk = chunks[taken];
            const int64_t count = chunk.end - chunk.start;
            debugLine("[SpeakerSegmenter][", w, "] inferring chunk ", chunk.index, " count: ", count);
            // Real audio only: the last chunk in the example above has 328,000 samples, which is
            // 20.5 seconds.
            const float waveformLength = float(count) / audioSampleRate;
            try {
                if (count < 1) throw OrvaneError::generic("Segmentation Failed: Audio samples are nil");
                // The array always has the full chunk length, and a short last chunk fills only
                // its front.
                MLMultiArray padded({chunkSamples}, platform::MLMultiArrayDataType::float32);
                std::memcpy(padded.data<float>(), audioArray.data() + chunk.start, size_t(count) * sizeof(float));
                SpeakerSegmenterInput input(padded);
                const double t0 = now();
                std::shared_ptr<const platform::MLFeatureProvider> features = tessar::asyncPrediction(*model, input);
                SpeakerSegmenterOutput output(std::move(features), chunk.index, std::move(padded), chunkStride,
                                              waveformLength, sampleRate, audioSampleRate);
                debugLine("[SpeakerSegmenter][", w, "] inference for chunk ", chunk.index, " took ", now() - t0);
                outputContinuation.yield(std::move(output));
            } catch (const std::exception& error) {
                debugLine("[SpeakerSegmenter][", w, "] inference for chunk ", chunk.index,
                          " encountered an error: ", error.what());
                // The failure stays with this chunk and the worker goes on to the next. Letting
                // the exception leave a jthread's function would end the program through
                // std::terminate.
                outputContinuation.yield(SpeakerSegmenterOutput(nullptr, chunk.index, MLMultiArray(), chunkStride,
                                                                waveformLength, sampleRate, audioSampleRate));
            }
        }
    };
    {
        // The calling thread is worker 0, so one thread fewer is started: 4 requested workers and
        // 2 chunks give 2 workers and 1 new thread. Leaving this block joins the threads, which
        // must happen before the locals that work captures by reference go away and before the
        // guard finishes the stream.
        std::vector<std::jthread> threads;
        threads.reserve(size_t(workers - 1));
        for (int64_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
        work(0);
    }

    char line[96];
    std::snprintf(line, sizeof line, "[Orvane] Total segmenter model inference time: %.2f ms", (now() - start) * 1000);
    tessar::Logging::debug(line);
}

}  // namespace orvane
