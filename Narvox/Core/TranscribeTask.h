/*
 * Declares a task that turns one array of samples into a shared TranscriptionResult through run.
 * The stages it works with come in through the constructor as shared pointers, so other owners can
 * hold the same objects. A subclass can replace run, the window hooks and the final assembly,
 * while the temperature fallback stays private. The class has no lock, so its setters must not
 * race with a run or with the getters.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Narvox/Core/AudioEncoder.h"
#include "Narvox/Core/DecodingInputs.h"
#include "Narvox/Core/DecodingOptions.h"
#include "Narvox/Core/DecodingResult.h"
#include "Narvox/Core/FeatureExtractor.h"
#include "Narvox/Core/Text/SegmentSeeker.h"
#include "Narvox/Core/TextDecoder.h"
#include "Narvox/Core/TranscriptionProgress.h"
#include "Narvox/Core/TranscriptionResult.h"
#include "Narvox/Core/TranscriptionTimings.h"
#include "Narvox/Core/WhisperTokenizer.h"
#include "Platform/Foundation/Progress.h"

namespace narvox {

// A forward declaration is enough here because the class is only held through a shared_ptr, which
// takes its deleter when the pointer is first made.
class AudioProcessing;

using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

// One transcription of one array of 16 kHz samples: walks it in windows of at most 30 s,
// decodes each with temperature fallback and joins the segments. One run at a time per task.
class TranscribeTask {
public:
    // The audio processor is the third argument but its member is declared after the decoder;
    // members are initialised in declaration order, not in this order.
    TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<platform::Progress> progress,
                   std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                   std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
                   std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);
    virtual ~TranscribeTask() = default;

    // Returns a reference to the member, so a later setTimings shows through it; copy the value to
    // keep a snapshot.
    const TranscriptionTimings& timings() const { return timings_; }
    void setTimings(TranscriptionTimings timings) { timings_ = std::move(timings); }
    const std::shared_ptr<platform::Progress>& progress() const { return progress_; }
    // Returned by value, so the caller's pointer keeps the tokenizer alive even after setTokenizer
    // puts another in its place.
    std::shared_ptr<const WhisperTokenizer> tokenizer() const { return tokenizer_; }
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) { tokenizer_ = std::move(tokenizer); }
    const SegmentDiscoveryCallback& segmentDiscoveryCallback() const { return segmentDiscoveryCallback_; }
    void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) { segmentDiscoveryCallback_ = std::move(callback); }

    // Hooks around each window; the task's own versions do nothing.
    virtual void windowPreprocess(const platform::MLMultiArray& audio, int64_t seek, int64_t segmentSize);
    // The segments arrive by value, so an override can edit its own copy and move it into the
    // return value.
    virtual std::vector<TranscriptionSegment> windowPostProcess(int64_t seek, int64_t segmentSize,
                                                                std::vector<TranscriptionSegment> originalSegments);

    // Default arguments follow the static type of the caller's pointer, so an override should
    // repeat the same ones. The default callback is an empty std::function, which throws if called
    // untested.
    virtual std::shared_ptr<TranscriptionResult> run(const std::vector<float>& audioArray,
                                                     const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                     const TranscriptionCallback& callback = nullptr);

    virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
        const std::vector<int64_t>& tokens, const std::vector<TranscriptionSegment>& segments,
        const std::optional<std::string>& language, const TranscriptionTimings& timings);

private:
    // The options are read-only here, so trying another temperature takes a copy of them. The
    // decoder inputs and detected language are passed by mutable reference, which lets the call
    // replace them for the caller.
    DecodingResult decodeWithFallback(const platform::MLMultiArray& encoderSegment, const DecodingOptions& options,
                                      std::shared_ptr<DecodingInputs>& decoderInputs,
                                      std::optional<std::string>& detectedLanguage,
                                      const TranscriptionCallback& callback);
    std::string promptDescription(const std::vector<int64_t>& prompt) const;

    TranscriptionTimings timings_;
    std::shared_ptr<platform::Progress> progress_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<TextDecoding> textDecoder_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    SegmentDiscoveryCallback segmentDiscoveryCallback_;
};

}  // namespace narvox
