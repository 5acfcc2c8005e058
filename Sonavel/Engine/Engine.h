#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Narvox/Core/DecodingOptions.h"
#include "Sonavel/Engine/Pipelines.h"
#include "Sonavel/Store/Meeting.h"

namespace sonavel {

// Owns the loaded speech and speaker pipelines for the life of the process: prepares them
// (download when the ready marker is missing, then load), transcribes with the hallucination
// filter and diarizes. Preparations are serialised: a call that finds one running waits for it.
// Transcriptions are not: a live chunk's goes on while a whole track's does.
class Engine {
public:
    using StatusCallback = std::function<void(const std::string& status, std::optional<double> progress)>;

    static Engine& shared();
    explicit Engine(ModelProvider provider);

    static void setOnStatus(StatusCallback callback);
    static bool hasOnStatus();
    static void status(const std::string& text, std::optional<double> progress);
    // Told after each preparation that ran (a pipeline already loaded runs none): whether it
    // loaded. A preparation started by a transcription (the models missing at launch, the network
    // back later) ends here too, where no caller of its own reports it.
    using PreparedCallback = std::function<void(bool loaded)>;
    static void setOnPrepared(PreparedCallback callback);

    std::shared_ptr<SpeechPipeline> prepareWhisper();
    std::shared_ptr<SpeakerPipeline> prepareSpeakers();
    void prepareAll();

    // None for 48,000 samples or fewer, or an RMS of at most 0.002.
    std::optional<Diarization> diarize(const std::vector<float>& samples);
    // Segments in meeting time (offset = time of sample 0); longForm changes nothing.
    std::vector<Segment> transcribe(const std::vector<float>& samples, double offset, Channel channel,
                                    bool longForm = false);

    // Replaces the provider and forgets loaded pipelines (tests, and the packages' late start).
    void setProvider(ModelProvider provider);

    // The fixed decoding options of every transcription.
    static narvox::DecodingOptions decodingOptions();
    // The segments kept by the filter, in meeting time.
    static std::vector<Segment> filter(const std::vector<narvox::TranscriptionSegment>& segments,
                                       const std::vector<float>& samples, double offset, Channel channel);

    static std::filesystem::path modelsBase();
    static std::filesystem::path speechFolder();
    static std::filesystem::path speakerFolder();
    static constexpr const char* readyMarker = ".sonavel-ok";
    static constexpr const char* speechRepo = "tessarinc/narvox-coreml";
    static constexpr const char* speakerRepo = "tessarinc/orvane-coreml";

private:
    std::mutex providerMutex_;
    ModelProvider provider_;
    std::mutex whisperMutex_;
    std::shared_ptr<SpeechPipeline> whisper_;
    std::mutex speakersMutex_;
    std::shared_ptr<SpeakerPipeline> speakers_;
    std::mutex diarizeMutex_;

    ModelProvider provider();
    // One preparation, its pipeline's lock held: download when the ready marker is missing, load.
    std::shared_ptr<SpeechPipeline> loadWhisper();
    std::shared_ptr<SpeakerPipeline> loadSpeakers();
};

}  // namespace sonavel
