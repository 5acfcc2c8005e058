/*
 * Turns a growing microphone buffer into confirmed and provisional text. A blocking loop on the
 * caller's thread waits for more than a second of new audio, with voice in it when detection is
 * on, then transcribes from the last confirmed end and sorts the segments. Energy and progress
 * reports are applied through a shared work queue. Loop and queue change one state under one
 * recursive lock, and each change goes to the callback as a before and after pair.
 */
#include "Narvox/Core/Audio/AudioStreamTranscriber.h"

#include <chrono>
#include <numeric>
#include <thread>

#include "Narvox/Utilities/TextUtilities.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Foundation/WorkQueue.h"
#include "TessarCore/Logging.h"

namespace narvox {

using tessar::Logging;

namespace {

constexpr const char* kWaiting = "Waiting for speech...";

// Counts UTF-8 code points by skipping continuation bytes, so a two-byte letter such as é counts
// once.
size_t characterCount(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// The task gets a copy of audioProcessor before the pointer is moved into its own member; members
// initialize in declaration order, so transcribeTask_ has to stay declared ahead of
// audioProcessor_.
AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, int64_t requiredSegmentsForConfirmation, float silenceThreshold,
    int64_t compressionCheckWindow, bool useVAD, std::optional<AudioDeviceID> inputDeviceID,
    StateChangeCallback stateChangeCallback)
    : stateChangeCallback_(std::move(stateChangeCallback)),
      requiredSegmentsForConfirmation_(requiredSegmentsForConfirmation),
      useVAD_(useVAD),
      silenceThreshold_(silenceThreshold),
      compressionCheckWindow_(compressionCheckWindow),
      transcribeTask_(std::make_shared<TranscribeTask>(TranscriptionTimings{}, platform::Progress::make(0), audioProcessor,
                                                       std::move(audioEncoder), std::move(featureExtractor),
                                                       std::move(segmentSeeker), std::move(textDecoder),
                                                       std::move(tokenizer))),
      audioProcessor_(std::move(audioProcessor)),
      decodingOptions_(std::move(decodingOptions)),
      inputDeviceID_(inputDeviceID) {}

// The callback runs with the lock held, so it sees changes in order and may call state() on the
// same thread, as the mutex is recursive; a slow callback holds up other threads that need the
// state.
template <typename Change>
void AudioStreamTranscriber::update(Change&& change) {
    std::lock_guard lock(mutex_);
    State before = state_;
    change(state_);
    if (stateChangeCallback_) stateChangeCallback_(before, state_);
}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void AudioStreamTranscriber::startStreamTranscription() {
    {
        std::lock_guard lock(mutex_);
        if (state_.isRecording) return;
    }
    if (!AudioProcessor::requestRecordPermission()) {
        Logging::error("Microphone access was not granted.");
        return;
    }
    // A new run starts clean: nothing of an earlier run is confirmed again or decoded from.
    update([](State& s) { s = State{}; });
    startRecordingAndTranscribing();
    Logging::info("Realtime transcription has started");
    // A stop from another thread takes effect once the pass in progress returns, since the flag is
    // read only between passes.
    while (state().isRecording) {
        try {
            transcribeCurrentBuffer();
        } catch (const std::exception& error) {
            Logging::error(std::string("Error: ") + errorText(error));
            stopStreamTranscription();
            break;
        }
    }
}

void AudioStreamTranscriber::startRecordingAndTranscribing() {
    update([](State& s) { s.isRecording = true; });
    // A weak pointer keeps the capture callback from owning the transcriber. It is empty unless a
    // shared_ptr owns this object, and then no energy updates arrive.
    std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
    auto processor = audioProcessor_;
    try {
        audioProcessor_->startRecordingLive(inputDeviceID_, [weak, processor](const std::vector<float>&) {
            platform::WorkQueue::shared().post([weak, processor] {
                if (auto self = weak.lock()) {
                    auto energy = processor->relativeEnergy();
                    self->update([&](State& s) { s.bufferEnergy = std::move(energy); });
                }
            });
        });
    } catch (...) {
        update([](State& s) { s.isRecording = false; });
        throw;
    }
}

void AudioStreamTranscriber::stopStreamTranscription() {
    update([](State& s) { s.isRecording = false; });
    audioProcessor_->stopRecording();
    Logging::info("Realtime transcription has ended");
}

void AudioStreamTranscriber::transcribeCurrentBuffer() {
    const std::vector<float> samples = audioProcessor_->audioSamples();
    const auto count = static_cast<int64_t>(samples.size());
    const State current = state();
    // Measured from the buffer size at the last pass: 72000 samples now against 48000 then is
    // 24000 / 16000 = 1.5 s, enough to go on.
    const float newSeconds = static_cast<float>(count - current.lastBufferSize) / 16000.0f;
    auto waitForMore = [&] {
        update([](State& s) {
            if (s.currentText.empty()) s.currentText = kWaiting;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    if (newSeconds <= 1.0f) {
        waitForMore();
        return;
    }
    // lastBufferSize stays put on this path, so silent audio keeps counting as new and the stretch
    // examined grows until voice is found.
    if (useVAD_ && !AudioProcessor::isVoiceDetected(audioProcessor_->relativeEnergy(), newSeconds, silenceThreshold_)) {
        Logging::debug("No voice detected, skipping transcribe");
        waitForMore();
        return;
    }
    // Set before the pass to the size of the copy being transcribed, so audio recorded meanwhile
    // counts as new for the next one.
    update([&](State& s) { s.lastBufferSize = count; });

    const auto result = transcribeAudioSamples(samples);

    update([](State& s) { s.currentText.clear(); });
    update([](State& s) { s.unconfirmedText.clear(); });
    const auto segments = result->segments();
    // A negative setting would wrap to a huge size_t, so it is clamped to 0, which leaves no
    // segment waiting for confirmation.
    const auto required = static_cast<size_t>(std::max<int64_t>(requiredSegmentsForConfirmation_, 0));
    // With 5 segments and 2 required, the first 3 are up for confirmation and the last 2 stay
    // provisional; with 2 or fewer, none is confirmed.
    if (segments.size() > required) {
        const std::vector<TranscriptionSegment> toConfirm(segments.begin(),
                                                          segments.end() - static_cast<std::ptrdiff_t>(required));
        const std::vector<TranscriptionSegment> remaining(segments.end() - static_cast<std::ptrdiff_t>(required),
                                                          segments.end());
        // Within a run the mark only moves forward: a batch whose last segment ends no later than
        // it is not added, and the next clip start does not go back.
        if (!toConfirm.empty() && toConfirm.back().end > state().lastConfirmedSegmentEndSeconds) {
            update([&](State& s) { s.lastConfirmedSegmentEndSeconds = toConfirm.back().end; });
            const auto confirmed = state().confirmedSegments;
            const bool alreadyThere =
                std::search(confirmed.begin(), confirmed.end(), toConfirm.begin(), toConfirm.end()) != confirmed.end();
            if (!alreadyThere) {
                update([&](State& s) {
                    s.confirmedSegments.insert(s.confirmedSegments.end(), toConfirm.begin(), toConfirm.end());
                });
            }
        }
        // Replaced, not appended: the next pass starts at the confirmed end and transcribes these
        // again.
        update([&](State& s) { s.unconfirmedSegments = remaining; });
    } else {
        update([&](State& s) { s.unconfirmedSegments = segments; });
    }
}

std::shared_ptr<TranscriptionResult> AudioStreamTranscriber::transcribeAudioSamples(const std::vector<float>& samples) {
    DecodingOptions options = decodingOptions_;
    options.clipTimestamps = {state().lastConfirmedSegmentEndSeconds};
    std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
    const int64_t window = compressionCheckWindow_;
    return transcribeTask_->run(samples, options, [weak, options, window](const TranscriptionProgress& progress) {
        platform::WorkQueue::shared().post([weak, progress] {
            if (auto self = weak.lock()) self->onProgressCallback(progress);
        });
        return shouldStopEarly(progress, options, window);
    });
}

void AudioStreamTranscriber::onProgressCallback(const TranscriptionProgress& progress) {
    const auto fallbacks = static_cast<int64_t>(progress.timings.totalDecodingFallbacks);
    const State current = state();
    // Shorter text means decoding began anew. With the same fallback count the old text is kept as
    // unconfirmed, such as 40 characters followed by 3; with a changed count the decoder has
    // retried, and the old attempt is dropped.
    if (characterCount(progress.text) < characterCount(current.currentText)) {
        if (fallbacks == current.currentFallbacks) {
            update([&](State& s) { s.unconfirmedText.push_back(current.currentText); });
        } else {
            Logging::info("Fallback occured: " + std::to_string(fallbacks));
        }
    }
    update([&](State& s) { s.currentText = progress.text; });
    update([&](State& s) { s.currentFallbacks = fallbacks; });
}

std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options,
                                                            int64_t compressionCheckWindow) {
    // Without a compression threshold the repetition test is off, as everywhere else.
    if (options.compressionRatioThreshold && compressionCheckWindow >= 0 &&
        static_cast<int64_t>(progress.tokens.size()) > compressionCheckWindow) {
        // Only the tail is tested, and with a window of 60 not before 61 tokens, so repetition
        // further back does not count.
        const std::vector<int64_t> recent(progress.tokens.end() - compressionCheckWindow, progress.tokens.end());
        if (TextUtilities::compressionRatio(recent) > *options.compressionRatioThreshold) return false;
    }
    if (progress.avgLogprob && options.logProbThreshold && *progress.avgLogprob < *options.logProbThreshold) return false;
    return std::nullopt;
}

}  // namespace narvox
