#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "Orvane/DiarizationResult.h"
#include "Orvane/Diarizer.h"
#include "Orvane/Pyannote/DiarizerConfig.h"
#include "Orvane/Pyannote/PyannoteDiarizationOptions.h"
#include "Orvane/Pyannote/PyannoteDiarizationTimings.h"

namespace orvane {

struct SpeakerEmbedding;

// Runs one Pyannote diarization at a time: cuts the audio into clips, streams every clip's
// segmenter outputs to a pool of embedding workers that fill the clusterer, then clusters and
// lays the clusters on one frame grid. Blocking operations; the fields take a lock, and one run
// at a time goes through diarize().
class PyannoteDiarizerActor {
public:
    // A stretch of the run's audio: sample indices, end exclusive.
    using SeekClip = std::pair<int64_t, int64_t>;

    // What post-processing needs of the segmenter to build the frame grid.
    struct FrameGrid {
        float frameRate = 0;      // output frames per second
        float windowsLength = 0;  // seconds of one segmenter window
        int64_t chunkCount = 0;   // 30-s chunks of the whole audio
        // Seconds of audio on the grid; the chunks' zero padding past it is never active. Unknown
        // when negative.
        float audioSeconds = -1;
    };

    explicit PyannoteDiarizerActor(DiarizerConfig config);
    // Cancels an unfinished run task and waits for it.
    ~PyannoteDiarizerActor();
    PyannoteDiarizerActor(const PyannoteDiarizerActor&) = delete;
    PyannoteDiarizerActor& operator=(const PyannoteDiarizerActor&) = delete;

    const DiarizerConfig& config() const { return config_; }
    int64_t audioLength() const;
    void setAudioLength(int64_t length);
    PyannoteDiarizationTimings timings() const;
    void setTimings(const PyannoteDiarizationTimings& timings);
    double modelLoadTime() const;
    void setModelLoadTime(double milliseconds);
    // True from the start of a run task until clusterSpeakers has waited for it successfully.
    bool hasDiarizationTask() const;

    // Loads the segmenter and the embedder unless both are loaded, and records the load time.
    void loadModels();
    // The clips to diarize: pairs of the options' clip timestamps as sample indices, clamped to the
    // audio; an odd count leaves the last clip open to the end; none means the whole audio.
    std::vector<SeekClip> prepareSeekClips(int64_t contentFrames, const PyannoteDiarizationOptions* options) const;
    // Cancels and waits for an unfinished run task, empties the clusterer and zeroes the timings.
    void reset();
    // Resets, loads the models and starts the run task (segmentation and embedding) without
    // waiting for it. The task keeps the samples alive.
    void initialize(std::shared_ptr<const std::vector<float>> audioArray, const PyannoteDiarizationOptions* options,
                    const DiarizationProgressCallback& progressCallback);
    // Waits for the run task (its failure is rethrown here), clusters the gathered embeddings and
    // builds the result with the run's timings.
    DiarizationResult clusterSpeakers(Clusterer& clusterer, const PyannoteDiarizationOptions* options,
                                      const DiarizationProgressCallback& progressCallback);
    // Lays the clustered embeddings on the frame grid of the whole audio and builds the result
    // with its segments (offset 0) and the given centroids; no timings.
    DiarizationResult postProcess(const std::vector<SpeakerEmbedding>& speakerEmbeddings,
                                  const std::map<int64_t, std::vector<float>>& speakerCentroids,
                                  int64_t originalLength, bool useExclusiveReconciliation) const;
    // The grid-level work of postProcess. Throws OrvaneError.invalidModelOutput when embeddings
    // exist but the grid has no usable window length or frame rate.
    static DiarizationResult postProcess(const std::vector<SpeakerEmbedding>& speakerEmbeddings,
                                         const std::map<int64_t, std::vector<float>>& speakerCentroids,
                                         const FrameGrid& grid, bool useExclusiveReconciliation);

    // One whole run. Options of a type other than PyannoteDiarizationOptions count as none.
    // Progress: 0, up to 85 while segmenting and embedding, then 92, 97 and 100; never backwards.
    DiarizationResult diarize(const std::vector<float>& audioArray, const DiarizationOptions* options = nullptr,
                              const DiarizationProgressCallback& progressCallback = {});

private:
    struct RunTask;
    class ProgressReporter;

    void runTask(std::stop_token stop, const std::vector<SeekClip>& clips, const std::vector<float>& samples,
                 ProgressReporter& reporter, double totalSeconds);
    void cancelRunTask();

    const DiarizerConfig config_;
    std::mutex runLock_;  // one diarize() at a time
    mutable std::mutex lock_;
    int64_t audioLength_ = 0;
    PyannoteDiarizationTimings timings_;
    double modelLoadTime_ = 0;
    std::unique_ptr<RunTask> diarizationTask_;
};

}  // namespace orvane
