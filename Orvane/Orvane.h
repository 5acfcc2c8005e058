#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Orvane/DiarizationResult.h"
#include "Orvane/Diarizer.h"
#include "Orvane/OrvaneConfig.h"
#include "Orvane/RTTMLine.h"
#include "Narvox/Core/TranscriptionResult.h"

namespace orvane {

// The speaker package's entry point: prepares the models from a configuration and hands whole recordings
// (16 kHz mono) to its diarizer. Not locked: the diarizer is set at construction and then only read.
class Orvane {
public:
    // Sets the shared log level (config.logLevel when verbose, else none) before anything can fail, picks
    // config.diarizer or builds the Pyannote stack for a PyannoteConfig (anything else is
    // OrvaneError.invalidConfiguration), then downloads and loads as the flags say. Errors pass through.
    explicit Orvane(std::shared_ptr<OrvaneConfig> config);

    const std::shared_ptr<Diarizer>& diarizer() const { return diarizer_; }
    void setDiarizer(std::shared_ptr<Diarizer> diarizer) { diarizer_ = std::move(diarizer); }

    // Downloads and loads once when the diarizer manages its models; otherwise nothing.
    void ensureModelsLoaded();
    void unloadModels();
    // Makes sure the models are loaded, then runs the diarizer with the arguments unchanged.
    DiarizationResult diarize(const std::vector<float>& audioArray, const DiarizationOptions* options = nullptr,
                              const DiarizationProgressCallback& progressCallback = {});

    // RTTM lines of a result: one per segment (rebuilt without gap merging, orthography "<NA>") without a
    // transcription; one per speaker turn of the attributed words with one.
    static std::vector<RTTMLine> generateRTTM(
        const DiarizationResult& result, const SpeakerInfoStrategy& strategy,
        const std::optional<std::vector<std::shared_ptr<narvox::TranscriptionResult>>>& transcription,
        const std::string& fileName);

private:
    std::shared_ptr<Diarizer> diarizer_;
};

}  // namespace orvane
