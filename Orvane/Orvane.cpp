/*
 * Prepares a diarizer from a configuration, runs recordings through it and turns results into RTTM
 * lines. The constructor chooses or builds the diarizer, and the later calls all go through that
 * one shared pointer. generateRTTM is independent of it: it works from a finished result, alone or
 * joined with transcriptions.
 */
#include "Orvane/Orvane.h"

#include <utility>

#include "Orvane/OrvaneDiarizer.h"
#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/PyannoteConfig.h"
#include "TessarCore/Logging.h"
#include "TessarCore/ModelManager.h"

namespace orvane {

using tessar::Logging;

Orvane::Orvane(std::shared_ptr<OrvaneConfig> config) {
    // Must come first, since the next statement already reads the configuration.
    if (!config) throw OrvaneError::invalidConfiguration("Config must be PyannoteConfig or provide custom diarizer");
    // The logger is shared with the other packages; the component built last decides.
    Logging::shared().setLogLevel(config->verbose ? config->logLevel : Logging::LogLevel::none);

    std::shared_ptr<Diarizer> diarizer = config->diarizer;
    if (!diarizer) {
        // Yields null for a configuration of another type, which is acceptable only when it
        // brought its own diarizer.
        auto pyannoteConfig = std::dynamic_pointer_cast<PyannoteConfig>(config);
        if (!pyannoteConfig) {
            throw OrvaneError::invalidConfiguration("Config must be PyannoteConfig or provide custom diarizer");
        }
        diarizer = OrvaneDiarizer::pyannote(
            pyannoteConfig, PyannoteModelInfo::segmenter(std::nullopt, std::nullopt, platform::MLComputeUnits::cpuOnly),
            PyannoteModelInfo::embedder(std::nullopt, std::nullopt, platform::MLComputeUnits::cpuAndNeuralEngine),
            PyannoteModelInfo::plda(), std::make_shared<tessar::ModelDownloader>(config->modelDownloadConfig));
    }
    // A failure below releases the diarizer with this half-built object.
    if (config->download) diarizer->downloadModels();
    // Runs after the download so that freshly fetched models can be loaded. The two flags are
    // independent: with download off, loading is still attempted.
    if (config->load) diarizer->loadModels();
    diarizer_ = std::move(diarizer);
}

void Orvane::ensureModelsLoaded() {
    // Casts sideways from Diarizer to ModelManager, which are separate bases of OrvaneDiarizer. A
    // custom diarizer without that base, or a null pointer, gives null and nothing happens.
    if (auto* manager = dynamic_cast<tessar::ModelManager*>(diarizer_.get())) manager->ensureModelsLoaded();
}

void Orvane::unloadModels() {
    // The pointer can be null because setDiarizer accepts any value.
    if (diarizer_) diarizer_->unloadModels();
}

DiarizationResult Orvane::diarize(const std::vector<float>& audioArray, const DiarizationOptions* options,
                                  const DiarizationProgressCallback& progressCallback) {
    // Checked before ensureModelsLoaded, which passes over a null diarizer silently.
    if (!diarizer_) throw OrvaneError::modelUnavailable("No diarizer");
    ensureModelsLoaded();
    return diarizer_->diarize(audioArray, options, progressCallback);
}

std::vector<RTTMLine> Orvane::generateRTTM(
    const DiarizationResult& result, const SpeakerInfoStrategy& strategy,
    const std::optional<std::vector<std::shared_ptr<narvox::TranscriptionResult>>>& transcription,
    const std::string& fileName) {
    std::vector<RTTMLine> lines;
    if (!transcription) {
        // The rebuild changes the segment list, and the caller's result is const, so it works on a
        // copy.
        DiarizationResult copy = result;
        copy.updateSegments(0.0f);
        for (const auto& segment : copy.segments) {
            const auto id = segment.speaker.speakerId();
            // RTTM wants a duration rather than an end: a segment from 1.5 to 4.0 is written with
            // start 1.5 and length 2.5. Segments without a single speaker id get -1.
            lines.emplace_back(fileName, id.value_or(-1), segment.startTime, segment.endTime - segment.startTime,
                               "<NA>");
        }
        return lines;
    }
    std::vector<std::vector<narvox::TranscriptionSegment>> segmentLists;
    segmentLists.reserve(transcription->size());
    for (const auto& transcriptionResult : *transcription) {
        // A null transcription becomes an empty list, so the remaining lists keep their positions.
        segmentLists.push_back(transcriptionResult ? transcriptionResult->segments()
                                                   : std::vector<narvox::TranscriptionSegment>{});
    }
    std::vector<WordWithSpeaker> words;
    for (const auto& speakerSegments : result.addSpeakerInfo(segmentLists, strategy)) {
        for (const auto& segment : speakerSegments) {
            for (const auto& word : segment.speakerWords) {
                // Here a missing id stays an empty optional instead of becoming -1, and fromWords
                // receives it that way. Segments without speaker words add nothing.
                words.push_back({word.wordTiming, word.speaker.speakerId()});
            }
        }
    }
    return RTTMLine::fromWords(words, fileName);
}

}  // namespace orvane
