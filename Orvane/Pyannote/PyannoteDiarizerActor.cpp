/*
 * Runs a diarization in two stages. A background thread cuts the audio into clips, and for each
 * clip one segmenter feeds a bounded stream that several embedding workers drain into the
 * clusterer. The calling thread waits for that, clusters the embeddings and turns the labelled
 * windows into speaker activity on a common frame grid. The stages share timings_ and the stored
 * task under lock_, while runLock_ admits one diarization at a time. Initialisation must come
 * before clustering, which joins the task and rethrows its error.
 */
#include "Orvane/Pyannote/PyannoteDiarizerActor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Narvox/Utilities/TaskCancellation.h"
#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/SpeakerEmbedderModel.h"
#include "Orvane/Pyannote/SpeakerSegmenterModel.h"
#include "Orvane/Pyannote/VBxClustering.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Progress.h"
#include "TessarCore/Logging.h"

namespace orvane {

using tessar::Logging;

namespace {

// Samples per second, used to convert between sample positions and seconds throughout the run.
constexpr int64_t kSampleRate = 16000;
// Length of one segmenter chunk on the output grid; the number of windows per chunk is derived
// from it.
constexpr float kChunkSeconds = 30.0f;

// Seconds on the same clock as the timings' pipelineStart.
double now() {
    return PyannoteDiarizationTimings::referenceDateNow();
}

double millisecondsSince(double start) {
    return (now() - start) * 1000.0;
}

// The format must consume exactly one double. Longer text is cut at 127 characters.
std::string formatMilliseconds(const char* format, double ms) {
    char text[128];
    std::snprintf(text, sizeof text, format, ms);
    return text;
}

// An exception_ptr cannot be inspected directly, so it is rethrown and caught again to reach its
// message. The pointer must not be null.
std::string describeException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Sums one clip's worker counts and times; shared by the clip's workers.
struct EmbeddingBatchCounter {
    // Guards the fields below while workers run; once they are joined, the run task reads the
    // totals without it.
    std::mutex lock;
    int64_t count = 0;
    double embedderTime = 0;
    double segmenterTime = 0;
};

}  // namespace

// Lives on the heap so that the thread can keep a plain pointer to it while ownership moves into
// the actor.
struct PyannoteDiarizerActor::RunTask {
    std::jthread thread;
    std::exception_ptr error;  // written by the task before it ends, read after the join
};

// The first stage's progress: raised by the embedding workers one at a time, never lowered.
class PyannoteDiarizerActor::ProgressReporter {
public:
    explicit ProgressReporter(DiarizationProgressCallback callback)
        : progress_(platform::Progress::make(100)), callback_(std::move(callback)) {}

    // Workers finish out of order, so a lower or equal value is dropped; a first call with 0
    // therefore reports nothing. The lock stays held during the callback, which keeps calls from
    // overlapping but means the callback must not call back into advance.
    void advance(int64_t units) {
        std::lock_guard guard(lock_);
        if (progress_->completedUnitCount() >= units) return;
        progress_->setCompletedUnitCount(units);
        if (!callback_) return;
        // Runs on a worker thread, where an escaping exception would end the process.
        try {
            callback_(*progress_);
        } catch (...) {
            Logging::error({"[PyannoteDiarizer] Progress callback failed: ", describeException(std::current_exception())},
                           "");
        }
    }

private:
    std::mutex lock_;
    std::shared_ptr<platform::Progress> progress_;
    DiarizationProgressCallback callback_;
};

PyannoteDiarizerActor::PyannoteDiarizerActor(DiarizerConfig config) : config_(std::move(config)) {}

// The task uses this object through a plain pointer, so it has to end before the members are
// destroyed.
PyannoteDiarizerActor::~PyannoteDiarizerActor() {
    cancelRunTask();
}

int64_t PyannoteDiarizerActor::audioLength() const {
    std::lock_guard guard(lock_);
    return audioLength_;
}

void PyannoteDiarizerActor::setAudioLength(int64_t length) {
    std::lock_guard guard(lock_);
    audioLength_ = length;
}

// Returns a copy made under the lock, because the run task may be updating the fields at the same
// time.
PyannoteDiarizationTimings PyannoteDiarizerActor::timings() const {
    std::lock_guard guard(lock_);
    return timings_;
}

void PyannoteDiarizerActor::setTimings(const PyannoteDiarizationTimings& timings) {
    std::lock_guard guard(lock_);
    timings_ = timings;
}

double PyannoteDiarizerActor::modelLoadTime() const {
    std::lock_guard guard(lock_);
    return modelLoadTime_;
}

void PyannoteDiarizerActor::setModelLoadTime(double milliseconds) {
    std::lock_guard guard(lock_);
    modelLoadTime_ = milliseconds;
}

bool PyannoteDiarizerActor::hasDiarizationTask() const {
    std::lock_guard guard(lock_);
    return diarizationTask_ != nullptr;
}

// Taking the pointer out under the lock leaves null behind, so a second caller finds nothing to
// join. The call blocks until the task has ended, and an error the task stored is discarded with
// it.
void PyannoteDiarizerActor::cancelRunTask() {
    std::unique_ptr<RunTask> task;
    {
        std::lock_guard guard(lock_);
        task = std::move(diarizationTask_);
    }
    // Joined outside the lock: the task writes the timings under it.
    if (task && task->thread.joinable()) {
        task->thread.request_stop();
        task->thread.join();
    }
}

// Loads only what is missing. If both models are ready, the time of the last load is copied into
// the timings again, because reset has just cleared them.
void PyannoteDiarizerActor::loadModels() {
    auto& segmenter = *config_.segmenterModel;
    auto& embedder = *config_.embedderModel;
    if (segmenter.modelState() == tessar::ModelState::loaded && embedder.modelState() == tessar::ModelState::loaded) {
        std::lock_guard guard(lock_);
        timings_.modelLoading = modelLoadTime_;
        return;
    }
    const double start = now();
    if (segmenter.modelState() != tessar::ModelState::loaded) segmenter.loadModel(false);
    if (embedder.modelState() != tessar::ModelState::loaded) embedder.loadModel(false);
    const double elapsed = millisecondsSince(start);
    std::lock_guard guard(lock_);
    modelLoadTime_ = elapsed;
    timings_.modelLoading = elapsed;
}

// Converts second pairs to half-open sample ranges. With 10 s of audio, {1.5, 4} gives (24000,
// 64000), {2} gives (32000, 160000), and no timestamps give (0, 160000).
std::vector<PyannoteDiarizerActor::SeekClip> PyannoteDiarizerActor::prepareSeekClips(
    int64_t contentFrames, const PyannoteDiarizationOptions* options) const {
    std::vector<int64_t> points;
    if (options) {
        for (float seconds : options->clipTimestamps) {
            const float position = seconds * static_cast<float>(kSampleRate);
            // NaN must be refused before the conversion to an integer, which has no defined result
            // for it. Infinite values are fine, because the clamp below brings them to an end of
            // the audio.
            if (std::isnan(position)) {
                throw OrvaneError::invalidConfiguration("Clip timestamps must be numbers");
            }
            // Clamped to the audio so that every clip indexes inside the samples.
            const double rounded = std::round(static_cast<double>(position));
            points.push_back(static_cast<int64_t>(std::clamp(rounded, 0.0, static_cast<double>(contentFrames))));
        }
    }
    if (points.empty()) points.push_back(0);
    if (points.size() % 2 == 1) points.push_back(contentFrames);
    std::vector<SeekClip> clips;
    for (size_t i = 0; i + 1 < points.size(); i += 2) {
        // Checked after clamping, so a pair lying wholly past the end becomes an empty clip and
        // passes; only a reversed pair is refused.
        if (points[i + 1] < points[i]) {
            throw OrvaneError::invalidConfiguration("Clip timestamps must come in increasing pairs: (" +
                                                    std::to_string(points[i]) + ", " + std::to_string(points[i + 1]) +
                                                    ")");
        }
        clips.emplace_back(points[i], points[i + 1]);
    }
    return clips;
}

// The task must end first, since its workers add embeddings to the clusterer and would otherwise
// refill it after the reset.
void PyannoteDiarizerActor::reset() {
    cancelRunTask();
    config_.clusterer->reset();
    std::lock_guard guard(lock_);
    timings_ = PyannoteDiarizationTimings();
}

// Prepares a run and returns as soon as the background task has started; clusterSpeakers later
// waits for that task. Loading and clip errors are thrown here, before any thread exists.
void PyannoteDiarizerActor::initialize(std::shared_ptr<const std::vector<float>> audioArray,
                                       const PyannoteDiarizationOptions* options,
                                       const DiarizationProgressCallback& progressCallback) {
    reset();
    {
        // Set after reset, which clears the timings, and before loading, so that the full pipeline
        // time includes model loading.
        std::lock_guard guard(lock_);
        timings_.pipelineStart = now();
    }
    loadModels();
    const auto sampleCount = static_cast<int64_t>(audioArray->size());
    setAudioLength(sampleCount);
    const auto clips = prepareSeekClips(sampleCount, options);

    std::string clipList;
    double totalSeconds = 0;
    for (const auto& [start, end] : clips) {
        if (!clipList.empty()) clipList += ", ";
        clipList += "(" + std::to_string(start) + ", " + std::to_string(end) + ")";
        totalSeconds += static_cast<double>(end - start) / static_cast<double>(kSampleRate);
    }
    Logging::debug({"[PyannoteDiarizer] audioArray: ", sampleCount, ", seekClips: [", clipList, "]"}, "");
    {
        std::lock_guard guard(lock_);
        timings_.numberOfSegmenterWorkers = config_.segmenterModel->concurrentWorkers();
    }

    auto reporter = std::make_shared<ProgressReporter>(progressCallback);
    auto task = std::make_unique<RunTask>();
    RunTask* handle = task.get();
    // An exception leaving a thread's function ends the process, so it is stored for the thread
    // that joins. The captured shared pointers and the copied clip list keep their data available
    // for the thread's lifetime.
    task->thread = std::jthread([this, handle, clips, audioArray, reporter, totalSeconds](std::stop_token stop) {
        try {
            runTask(stop, clips, *audioArray, *reporter, totalSeconds);
        } catch (...) {
            handle->error = std::current_exception();
        }
    });
    std::lock_guard guard(lock_);
    diarizationTask_ = std::move(task);
}

// Handles the clips one after another; only the work inside a clip is parallel. Each clip gets its
// own stream, counter and stop source, and all its threads are joined before its totals are added.
void PyannoteDiarizerActor::runTask(std::stop_token stop, const std::vector<SeekClip>& clips,
                                    const std::vector<float>& samples, ProgressReporter& reporter,
                                    double totalSeconds) {
    auto& segmenter = *config_.segmenterModel;
    auto& embedder = *config_.embedderModel;
    auto& clusterer = *config_.clusterer;
    double processedSeconds = 0;

    for (const auto& [start, end] : clips) {
        if (stop.stop_requested()) throw platform::CancellationError();

        std::vector<float> copy;
        const std::vector<float>* clip = &samples;
        // A clip covering the whole audio is read in place; only a partial clip pays for a copy.
        if (start != 0 || end != static_cast<int64_t>(samples.size())) {
            copy.assign(samples.begin() + start, samples.begin() + end);
            clip = &copy;
        }
        const auto count = static_cast<int64_t>(clip->size());
        const double clipSeconds = static_cast<double>(count) / static_cast<double>(kSampleRate);
        // At least 1, because the progress calculation divides by it.
        const int64_t chunkTotal = std::max<int64_t>(1, segmenter.maxChunks(count));
        int64_t workers = 0;
        if (config_.concurrentEmbedderWorkers) {
            workers = std::max<int64_t>(0, *config_.concurrentEmbedderWorkers);
        } else {
            // Without a configured count, one worker per 30 s of clip is used, between 2 and 8: 45
            // s gives 2, 150 s gives 5, and 600 s gives 8.
            workers = std::clamp<int64_t>(static_cast<int64_t>(clipSeconds / 30.0), 2, 8);
        }
        {
            std::lock_guard guard(lock_);
            timings_.inputAudioSeconds += clipSeconds;
            timings_.numberOfEmbedderWorkers = workers;
        }
        // Window indices count from the clip's start; moving them by the clip's start puts every
        // clip at its own place on the frame grid of the whole audio.
        const int64_t windowOffset = std::llround(static_cast<double>(start) / static_cast<double>(kSampleRate));

        EmbeddingBatchCounter counter;
        // The segmenter runs well ahead of the embedders, and each of its outputs holds a padded
        // chunk and the chunk's windows: queued without bound, a long meeting's would all be held at
        // once. A few for each worker keep the workers fed (the clustering sorts what they add).
        const size_t queued = workers > 0 ? static_cast<size_t>(2 * workers) : 0;
        auto [stream, continuation] = SpeakerSegmenterStream::makeStream(queued);
        // A separate stop source per clip lets a failing segmenter end the workers without
        // touching the caller's token. The callback below passes an outer stop request on, and
        // runs at once if the request has already been made.
        std::stop_source group;
        // A segmenter waiting for room must not wait for workers that have stopped.
        std::stop_callback wakeSegmenter(group.get_token(), [&stream] { stream.cancel(); });
        std::stop_callback linkCancellation(stop, [&group] { group.request_stop(); });
        std::exception_ptr segmenterError;

        // Each worker takes outputs until the stream ends or a stop is requested; an output
        // received after the request is dropped.
        auto embeddingWorker = [&, token = group.get_token()] {
            for (;;) {
                std::optional<SpeakerSegmenterOutput> output;
                try {
                    output = stream.next();
                } catch (...) {
                    return;
                }
                if (!output || token.stop_requested()) return;
                const double t0 = now();
                // A chunk whose embedding fails is logged and skipped without ending the clip. It
                // still counts as done below, so progress does not stall and the chunk total
                // includes it.
                try {
                    auto embeddings = embedder.embed(*output);
                    if (windowOffset != 0) {
                        for (auto& embedding : embeddings) embedding.windowIndex += windowOffset;
                    }
                    clusterer.add(std::move(embeddings));
                } catch (...) {
                    Logging::error({"[PyannoteDiarizer] Error processing embeddings: ",
                                    describeException(std::current_exception())},
                                   "");
                }
                int64_t done = 0;
                {
                    std::lock_guard guard(counter.lock);
                    done = ++counter.count;
                    counter.embedderTime += millisecondsSince(t0);
                }
                // With clips of 60 s and 30 s, one finished chunk out of two in the first gives 30
                // / 90, or 33 units. The cap at 99 leaves 100 for the end of the whole run.
                double fraction = processedSeconds + clipSeconds * static_cast<double>(done) /
                                                         static_cast<double>(chunkTotal);
                if (totalSeconds > 1.0) fraction /= totalSeconds;
                const double units = fraction > 0 ? std::min(fraction, 0.99) * 100.0 : 0.0;
                reporter.advance(static_cast<int64_t>(units));
            }
        };
        // Feeds the stream for the whole clip. A failure is kept for the run task and stops the
        // group, so the workers do not go on embedding chunks of a run that will be reported as
        // failed. The segmenter's time is added only on success.
        auto segmenterTask = [&, token = group.get_token()] {
            narvox::TaskCancellation::Scope scope(token);
            const double t0 = now();
            try {
                segmenter.predict(*clip, continuation, 0);
                std::lock_guard guard(counter.lock);
                counter.segmenterTime += millisecondsSince(t0);
            } catch (...) {
                segmenterError = std::current_exception();
                group.request_stop();
            }
            // The segmenter finishes the stream itself; this only guards the workers against a
            // segmenter that does not.
            continuation.finish();
        };
        {
            // The vector's own scope forces the joins: jthread joins on destruction, so the
            // stream, counter and error captured by reference outlive every thread using them.
            std::vector<std::jthread> tasks;
            try {
                for (int64_t w = 0; w < workers; ++w) tasks.emplace_back(embeddingWorker);
                tasks.emplace_back(segmenterTask);
            } catch (...) {
                // A thread could not start: end the started workers before the error leaves.
                group.request_stop();
                continuation.finish();
                throw;
            }
        }  // waits for every task of the clip
        // Reading the error without a lock is sound only here, after the segmenter thread has been
        // joined.
        if (segmenterError) std::rethrow_exception(segmenterError);

        std::lock_guard guard(lock_);
        timings_.segmenterTime += counter.segmenterTime;
        timings_.embedderTime += counter.embedderTime;
        timings_.numberOfChunks += counter.count;
        // Workers read this value without a lock, so it may change only between clips, when none
        // are running.
        processedSeconds += clipSeconds;
    }
    reporter.advance(100);
}

// Runs the second stage on the calling thread: wait for the task, cluster, build the frame grid
// and complete the timings. Its progress goes through 0, 50, 80 and 100.
DiarizationResult PyannoteDiarizerActor::clusterSpeakers(Clusterer& clusterer,
                                                         const PyannoteDiarizationOptions* options,
                                                         const DiarizationProgressCallback& progressCallback) {
    auto stageProgress = platform::Progress::make(100);
    auto report = [&](int64_t units) {
        stageProgress->setCompletedUnitCount(units);
        if (progressCallback) progressCallback(*stageProgress);
    };

    RunTask* task = nullptr;
    {
        std::lock_guard guard(lock_);
        task = diarizationTask_.get();
    }
    if (task) {
        // The join makes the task's error and all its embeddings visible to this thread. On an
        // error the finished task stays stored until the next reset or the destructor removes it.
        if (task->thread.joinable()) task->thread.join();
        if (task->error) std::rethrow_exception(task->error);
        std::lock_guard guard(lock_);
        diarizationTask_.reset();
    }
    // Reported once the run task has ended: reported before the wait, this stage's start would
    // lift the caller's overall progress to 85 % while segmentation has only begun, and the
    // first stage's progress could never show.
    report(0);
    report(50);

    // A separate clusterer needs the embeddings gathered by this run; the actor's own already
    // holds them, and adding them again would duplicate them.
    if (!clusterer.isEqual(*config_.clusterer)) clusterer.add(config_.clusterer->speakerEmbeddings());

    const double start = now();
    const PyannoteDiarizationOptions defaults;
    const auto clusteringConfig = clusterer.clusteringConfig(options ? *options : defaults);
    const ClusteringResult clustered = clusterer.update(clusteringConfig);
    {
        std::lock_guard guard(lock_);
        timings_.numberOfEmbeddings = static_cast<int64_t>(clustered.speakerEmbeddings.size());
        timings_.clusteringTime = millisecondsSince(start);
    }
    report(80);

    auto result = postProcess(clustered.speakerEmbeddings, clustered.centroids, audioLength(),
                              options ? options->useExclusiveReconciliation : defaults.useExclusiveReconciliation);
    // A copy taken under the lock lets logging and the result work with one consistent set of
    // values after the lock is released.
    PyannoteDiarizationTimings finished;
    {
        std::lock_guard guard(lock_);
        timings_.numberOfSpeakers = result.speakerCount();
        timings_.fullPipeline = millisecondsSince(timings_.pipelineStart);
        finished = timings_;
    }
    Logging::debug(finished.debugDescription());
    result.timings = std::make_shared<PyannoteDiarizationTimings>(finished);
    report(100);
    return result;
}

// Derives the grid from the segmenter and the audio length, then hands over to the static
// overload, which needs no models. A negative length counts as 0 seconds.
DiarizationResult PyannoteDiarizerActor::postProcess(const std::vector<SpeakerEmbedding>& speakerEmbeddings,
                                                     const std::map<int64_t, std::vector<float>>& speakerCentroids,
                                                     int64_t originalLength, bool useExclusiveReconciliation) const {
    const auto& segmenter = *config_.segmenterModel;
    FrameGrid grid;
    grid.frameRate = segmenter.modelSampleRate();
    grid.windowsLength = segmenter.windowsLength();
    grid.chunkCount = segmenter.maxChunks(originalLength);
    grid.audioSeconds = static_cast<float>(static_cast<double>(std::max<int64_t>(0, originalLength)) / kSampleRate);
    return postProcess(speakerEmbeddings, speakerCentroids, grid, useExclusiveReconciliation);
}

// Lays overlapping windows on one time line. Votes per speaker and the number of windows over each
// frame are summed first; their quotient then decides how many speakers are active in a frame and
// which ones.
DiarizationResult PyannoteDiarizerActor::postProcess(const std::vector<SpeakerEmbedding>& speakerEmbeddings,
                                                     const std::map<int64_t, std::vector<float>>& speakerCentroids,
                                                     const FrameGrid& grid, bool useExclusiveReconciliation) {
    const auto started = std::chrono::steady_clock::now();
    auto logTime = [&] {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        Logging::debug(formatMilliseconds("[Orvane] Post processing time: %.2f ms", ms));
    };

    // With nothing to place there are no speaker rows, and the window length is not checked.
    if (speakerEmbeddings.empty()) {
        DiarizationResult empty(std::vector<std::vector<int64_t>>{}, grid.frameRate);
        empty.updateSegments(0);
        logTime();
        return empty;
    }

    int64_t speakerCount = 0;
    // Rows are indexed by cluster id, so the count is the largest id plus one: ids 0, 2 and 2 give
    // three rows, with row 1 silent.
    for (const auto& e : speakerEmbeddings) speakerCount = std::max(speakerCount, e.clusterId + 1);
    // The first embedding sets the frame count assumed for every window.
    const auto framesPerWindow = static_cast<int64_t>(speakerEmbeddings.front().activeFrames.size());
    const float windowLength = grid.windowsLength;
    if (!(windowLength > 0) || !std::isfinite(windowLength)) {
        throw OrvaneError::invalidModelOutput("Speaker segmenter window length must be positive");
    }
    // Rounded down: a 10 s window gives 3 per chunk. With 500 frames per window and 2 chunks, the
    // grid has 500 * 3 * 2 = 3000 frames, or 50 per second.
    const auto windowsPerChunk = static_cast<int64_t>(kChunkSeconds / windowLength);
    const int64_t chunkCount = std::max<int64_t>(0, grid.chunkCount);
    // A frame grid finer than the samples comes from a malformed model; refuse it before it sizes the
    // matrices below.
    const double framesPerSecond =
        static_cast<double>(framesPerWindow) * static_cast<double>(windowsPerChunk) / kChunkSeconds;
    if (framesPerSecond > static_cast<double>(kSampleRate)) {
        throw OrvaneError::invalidModelOutput("Speaker segmenter frame grid is finer than the audio: " +
                                              std::to_string(framesPerWindow) + " frames per " +
                                              tessar::LogItem::renderFloat(windowLength) + " s window");
    }
    const int64_t totalFrames = framesPerWindow * windowsPerChunk * chunkCount;
    Logging::debug({"[PyannoteDiarizer] Speakers: ", speakerCount, ", maxChunks: ", chunkCount, ", framesPerWindow ",
                    framesPerWindow},
                   "");

    std::vector<std::vector<float>> aggregated(static_cast<size_t>(speakerCount),
                                               std::vector<float>(static_cast<size_t>(totalFrames), 0.0f));
    std::vector<float> frameCounter(static_cast<size_t>(totalFrames), 0.0f);
    std::set<int64_t> countedStarts;
    const float framesPerSecondOfWindow = static_cast<float>(framesPerWindow) / windowLength;

    for (const auto& e : speakerEmbeddings) {
        // At 50 frames per second, window 4 starts at frame 200. Neighbouring windows overlap, so
        // a frame usually collects votes from several of them.
        const float startPosition = framesPerSecondOfWindow * static_cast<float>(e.windowIndex);
        // Out of the int64 range only for absurd window indices; such a window lies off the grid.
        const int64_t startFrame = std::fabs(startPosition) < 9.0e18f ? static_cast<int64_t>(startPosition)
                                                                      : static_cast<int64_t>(-totalFrames - 1);
        if (e.clusterId < 0 || e.clusterId >= speakerCount) {
            Logging::error({"[PyannoteDiarizer] Invalid clusterId: ", e.clusterId, ", speakerCount: ", speakerCount},
                           "");
            continue;
        }
        // Several speakers of one window arrive as separate embeddings with the same start. The
        // window may raise the coverage count only once, or their shares would come out too small.
        // The start is therefore recorded only after the embedding's frames are done.
        const bool windowCounted = countedStarts.count(startFrame) > 0;
        auto& row = aggregated[static_cast<size_t>(e.clusterId)];
        for (size_t f = 0; f < e.activeFrames.size(); ++f) {
            const int64_t pos = startFrame + static_cast<int64_t>(f);
            if (pos < 0 || pos >= totalFrames) {
                Logging::error({"Frame counter index out of range: ", pos, " not in [0, ", totalFrames,
                                "), startOffset: ", startFrame, ", index: ", f, ", windowIndex: ", e.windowIndex},
                               "");
                continue;
            }
            if (e.activeFrames[f] != 0) row[static_cast<size_t>(pos)] += 1.0f;
            if (!windowCounted) frameCounter[static_cast<size_t>(pos)] += 1.0f;
        }
        countedStarts.insert(startFrame);
    }

    std::vector<std::vector<int64_t>> binary(static_cast<size_t>(speakerCount),
                                             std::vector<int64_t>(static_cast<size_t>(totalFrames), 0));
    std::vector<std::pair<size_t, float>> ranked;
    ranked.reserve(static_cast<size_t>(speakerCount));
    // The grid is whole 30-s chunks; frames that start after the audio ends lie on zero padding.
    int64_t audioFrames = totalFrames;
    if (grid.audioSeconds >= 0 && grid.frameRate > 0) {
        const double frames = std::ceil(static_cast<double>(grid.audioSeconds) * grid.frameRate);
        // A 45 s recording at 50 frames per second ends at frame 2250 of 3000, and later frames
        // stay silent. The inner limit keeps the conversion to an integer in range, and a negative
        // duration keeps the whole grid.
        audioFrames = std::min<int64_t>(totalFrames, static_cast<int64_t>(std::min(frames, 9.0e18)));
    }
    for (size_t t = 0; t < static_cast<size_t>(audioFrames); ++t) {
        const float windows = frameCounter[t];
        if (!(windows > 0)) continue;  // no window covers t: nobody speaks there
        int64_t active = 0;
        ranked.clear();
        for (size_t s = 0; s < aggregated.size(); ++s) {
            const float share = aggregated[s][t] / windows;
            // A speaker counts as active from half of the covering windows upwards. With 4 windows
            // and votes 3 and 2, the shares 0.75 and 0.5 both round to 1, so two speakers are
            // active.
            active += static_cast<int64_t>(std::round(share));
            ranked.emplace_back(s, share);
        }
        // Exclusive mode reduces overlap to one speaker; in the example above only the one with
        // share 0.75 keeps the frame.
        if (useExclusiveReconciliation && active >= 2) active = 1;
        if (active <= 0) continue;
        // Largest shares first; equal shares keep the lower speaker id first.
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        // The cap keeps the loop inside ranked, since two embeddings of one window with the same
        // cluster id can push a single share up to 2.
        const auto take = std::min(ranked.size(), static_cast<size_t>(active));
        for (size_t i = 0; i < take; ++i) binary[ranked[i].first][t] = 1;
    }

    DiarizationResult result(std::move(binary), grid.frameRate, speakerCentroids);
    if (grid.audioSeconds >= 0) result.setAudioDuration(grid.audioSeconds);
    result.updateSegments(0);
    logTime();
    return result;
}

// Runs both stages for one recording and returns when the result is complete. The samples must
// stay unchanged during the call, as the background task reads them directly.
DiarizationResult PyannoteDiarizerActor::diarize(const std::vector<float>& audioArray,
                                                 const DiarizationOptions* options,
                                                 const DiarizationProgressCallback& progressCallback) {
    // Runs share the clusterer, the timings and the stored task, so a second caller waits here for
    // the first to finish.
    std::lock_guard run(runLock_);
    // Null options and options of another type both give null here, which selects the defaults
    // further down.
    const auto* pyannoteOptions = dynamic_cast<const PyannoteDiarizationOptions*>(options);

    // The run task reads the caller's samples without a copy; this guard makes sure it has ended
    // before they can go away, whichever way diarize leaves.
    struct TaskGuard {
        PyannoteDiarizerActor& actor;
        // On success clusterSpeakers has already removed the task and nothing happens. After an
        // early exception the task is stopped and joined while the run lock is still held, because
        // this guard was declared after it.
        ~TaskGuard() {
            RunTask* task = nullptr;
            {
                std::lock_guard guard(actor.lock_);
                task = actor.diarizationTask_.get();
            }
            if (task && task->thread.joinable()) {
                task->thread.request_stop();
                task->thread.join();
            }
        }
    } taskGuard{*this};
    // The aliasing constructor with an empty owner gives a shared pointer that neither owns nor
    // frees the samples.
    const std::shared_ptr<const std::vector<float>> samples(std::shared_ptr<const void>(), &audioArray);

    DiarizationProgressCallback stageOne, stageTwo;
    if (progressCallback) {
        auto overall = platform::Progress::make(100);
        auto overallLock = std::make_shared<std::mutex>();
        progressCallback(*overall);
        // Maps a stage's fraction onto its part of the overall scale: stage one halfway gives 42
        // units, stage two halfway gives 85 + 7 = 92. The lock is needed because stage one reports
        // from worker threads, and values that do not rise are not passed on.
        auto stage = [=](int64_t base, double span) {
            return [=](const platform::Progress& stageProgress) {
                const int64_t units = base + static_cast<int64_t>(stageProgress.fractionCompleted() * span);
                std::lock_guard guard(*overallLock);
                if (overall->completedUnitCount() < units) {
                    overall->setCompletedUnitCount(units);
                    progressCallback(*overall);
                }
            };
        };
        stageOne = stage(0, 85.0);
        stageTwo = stage(85, 15.0);
    }
    initialize(samples, pyannoteOptions, stageOne);
    auto result = clusterSpeakers(*config_.clusterer, pyannoteOptions, stageTwo);
    if (pyannoteOptions && pyannoteOptions->minActiveOffset) {
        // The segments were first cut with a gap of 0; this cuts them again with the requested
        // gap, leaving the clustering as it is.
        result.updateSegments(*pyannoteOptions->minActiveOffset);
    }
    return result;
}

}  // namespace orvane
