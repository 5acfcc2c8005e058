#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Narvox/Core/DecodingOptions.h"
#include "Narvox/Core/TranscribeTask.h"
#include "Narvox/Core/TranscriptionProgress.h"
#include "Narvox/Core/TranscriptionSegment.h"

namespace narvox {

// Transcribes the microphone as it records: every pass re-transcribes the audio after the last
// confirmed segment; all but the last few segments of a pass become confirmed.
class AudioStreamTranscriber : public std::enable_shared_from_this<AudioStreamTranscriber> {
public:
    struct State {
        bool isRecording = false;
        int64_t currentFallbacks = 0;
        int64_t lastBufferSize = 0;
        float lastConfirmedSegmentEndSeconds = 0;
        std::vector<float> bufferEnergy;
        std::string currentText;
        std::vector<TranscriptionSegment> confirmedSegments;
        std::vector<TranscriptionSegment> unconfirmedSegments;
        std::vector<std::string> unconfirmedText;
    };
    using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;

    AudioStreamTranscriber(std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
                           std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                           std::shared_ptr<const WhisperTokenizer> tokenizer,
                           std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
                           int64_t requiredSegmentsForConfirmation = 2, float silenceThreshold = 0.3f,
                           int64_t compressionCheckWindow = 60, bool useVAD = true,
                           std::optional<AudioDeviceID> inputDeviceID = std::nullopt,
                           StateChangeCallback stateChangeCallback = nullptr);

    // Starts capture and runs passes on the calling thread until stopped. A start while
    // recording does nothing; each new run starts from a clean state.
    void startStreamTranscription();
    void stopStreamTranscription();

    // The early-stop answer for one progress report: false when the recent tokens repeat too
    // much or the average log-probability is too low, otherwise no answer.
    static std::optional<bool> shouldStopEarly(const TranscriptionProgress& progress, const DecodingOptions& options,
                                               int64_t compressionCheckWindow);

    State state() const;

private:
    void startRecordingAndTranscribing();
    void transcribeCurrentBuffer();
    std::shared_ptr<TranscriptionResult> transcribeAudioSamples(const std::vector<float>& samples);
    void onProgressCallback(const TranscriptionProgress& progress);
    // Every change of the state is one assignment, reported with the state before and after.
    template <typename Change>
    void update(Change&& change);

    mutable std::recursive_mutex mutex_;
    State state_;
    StateChangeCallback stateChangeCallback_;
    const int64_t requiredSegmentsForConfirmation_;
    const bool useVAD_;
    const float silenceThreshold_;
    const int64_t compressionCheckWindow_;
    std::shared_ptr<TranscribeTask> transcribeTask_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    const DecodingOptions decodingOptions_;
    const std::optional<AudioDeviceID> inputDeviceID_;
};

}  // namespace narvox
