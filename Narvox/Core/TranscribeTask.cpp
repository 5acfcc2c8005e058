/*
 * Turns an array of 16 kHz samples into text and timed segments, working through the requested
 * clips one window at a time. Each window is padded, turned into mel features, encoded, decoded
 * and cut into segments, and the position found at the end decides where the next window starts.
 * Decoding is tried at one temperature after another until a result no longer asks for a fallback.
 * The decoder inputs are carried from window to window and reset in between, while the timings add
 * up in a member that the steps share. Control enters through run, which checks the tokenizer that
 * the later steps dereference without checking.
 */
#include "Narvox/Core/TranscribeTask.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Narvox/Core/Constants.h"
#include "Narvox/Core/Text/TokenSampler.h"
#include "Narvox/Utilities/AbsoluteTime.h"
#include "Narvox/Utilities/SpeechSignposts.h"
#include "Narvox/Utilities/TaskCancellation.h"
#include "Narvox/Utilities/WhisperError.h"
#include "TessarCore/Logging.h"

namespace narvox {

using tessar::Logging;

namespace {

// Converts between seconds and sample positions. It is an integer, so sample counts are cast to a
// floating type before dividing by it, or fractions of a second would be lost.
constexpr int64_t kSampleRate = 16000;

// The pattern must consume exactly one double. Output longer than 63 characters is cut off rather
// than overflowing the buffer.
std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// The time is broken down as UTC, which is what makes the literal +0000 in the pattern correct.
std::string dateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return buffer;
}

// Strips only spaces and tabs, so newlines at the ends survive. Text made of nothing else gives an
// empty string. For a space, a tab, "Hi" and a space, begin is 2 and end is 3, so two characters
// are kept.
std::string trimSpacesAndTabs(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Callers test this before building a debug message, so the string work and token lookups are
// skipped when debug logging is off.
bool debugEnabled() { return Logging::isLoggingEnabled(Logging::LogLevel::debug); }

}  // namespace

// Only the progress and the audio processor have defaults: a null progress becomes a fresh one
// with zero units, and a null processor becomes a plain AudioProcessor. The other collaborators
// are stored as given, and a null tokenizer is not rejected until run.
TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<platform::Progress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor,
                               std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                               std::shared_ptr<const WhisperTokenizer> tokenizer)
    : timings_(std::move(currentTimings)),
      progress_(progress ? std::move(progress) : platform::Progress::make(0)),
      audioEncoder_(std::move(audioEncoder)),
      featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)),
      textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(tokenizer)) {}

// Does nothing here. It is called with the padded audio, the window's start sample and its length
// before padding, ahead of the mel computation.
void TranscribeTask::windowPreprocess(const platform::MLMultiArray&, int64_t, int64_t) {}

// Hands the segments back unchanged. Whatever it returns is what the discovery callback sees and
// what goes into the final result, but the next seek position is already settled by then.
std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(int64_t, int64_t,
                                                                    std::vector<TranscriptionSegment> originalSegments) {
    return originalSegments;
}

// Renders the prompt as quoted tokens for the log. An id the tokenizer can't convert shows as
// empty quotes, so the number of entries still matches the prompt. Needs a non-null tokenizer.
std::string TranscribeTask::promptDescription(const std::vector<int64_t>& prompt) const {
    std::string out = "[";
    for (size_t i = 0; i < prompt.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + tokenizer_->convertIdToToken(prompt[i]).value_or("") + "\"";
    }
    return out + "]";
}

// Loops over the clips and, inside each, over windows, collecting tokens and segments until all
// clips are done. A failed stage throws, so segments gathered so far are not returned, though the
// discovery callback may already have received them.
std::shared_ptr<TranscriptionResult> TranscribeTask::run(const std::vector<float>& audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions,
                                                         const TranscriptionCallback& callback) {
    SignpostScope interval("TranscribeAudio", SpeechLogging::TranscribeTask::signposter());
    if (!tokenizer_) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const SpecialTokens special = tokenizer_->specialTokens();

    // Keeps the earlier of the two times, so a start already recorded by the caller, for instance
    // before model loading, still counts towards the full pipeline time.
    timings_.pipelineStart = std::min(currentAbsoluteTime(), timings_.pipelineStart);
    if (debugEnabled()) Logging::debug("Starting pipeline at: " + dateNow());

    DecodingOptions options = decodeOptions.value_or(DecodingOptions());
    // The caller's verbose setting is overwritten by the global logging state.
    options.verbose = Logging::isLoggingEnabled();

    const auto sampleCount = static_cast<int64_t>(audioArray.size());
    timings_.inputAudioSeconds = static_cast<double>(sampleCount) / kSampleRate;
    // Only the first clip timestamp is subtracted, as the audio before it is skipped: 480000
    // samples are 30 s, and a first timestamp of 5 leaves 25 s.
    if (decodeOptions && !decodeOptions->clipTimestamps.empty()) {
        timings_.inputAudioSeconds -= decodeOptions->clipTimestamps.front();
    }

    std::vector<int64_t> allTokens;
    std::vector<TranscriptionSegment> allSegments;
    std::optional<std::string> detectedLanguage;

    const double initStart = currentAbsoluteTime();
    // The inputs start with just the start-of-transcript token as prompt. The prefill below then
    // builds the full prompt from the options, if enabled.
    auto decoderInputs = textDecoder_->prepareDecoderInputs({special.startOfTranscriptToken});
    timings_.decodingInit = currentAbsoluteTime() - initStart;
    if (debugEnabled()) Logging::debug("Decoder init time: " + std::to_string(timings_.decodingInit));

    if (options.usePrefillPrompt) decoderInputs = textDecoder_->prefillDecoderInputs(decoderInputs, options);
    if (debugEnabled()) Logging::debug("Prefill prompt: " + promptDescription(decoderInputs->initialPrompt));

    const auto clips = options.prepareSeekClips(sampleCount);
    if (debugEnabled()) {
        std::string list = "[";
        for (size_t i = 0; i < clips.size(); ++i)
            list += (i ? ", (" : "(") + std::to_string(clips[i].start) + ", " + std::to_string(clips[i].end) + ")";
        Logging::debug("Decoding seek clips: " + list + "]");
    }
    // Progress is counted in samples across all clips: clips (0, 160000) and (320000, 480000) give
    // 320000 units.
    int64_t total = 0;
    for (const auto& clip : clips) total += clip.end - clip.start;
    progress_->setTotalUnitCount(total);

    const double loopStart = currentAbsoluteTime();
    for (const auto& clip : clips) {
        // Units finished by earlier clips, read once per clip so that each window can set an
        // absolute count on top of it.
        const int64_t progressBase = progress_->completedUnitCount();
        // A remainder no longer than this at the end of a clip is not decoded. With windowClipTime
        // at 1, the margin is 16000 samples, so a clip ending at 480000 stops once seek reaches
        // 464000.
        const auto tailMargin = static_cast<int64_t>(options.windowClipTime * static_cast<float>(kSampleRate));
        const int64_t windowLength = featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);

        int64_t seek = clip.start;
        while (seek < clip.end - tailMargin) {
            // Every window decodes from a clean cache position, whatever the window before it left.
            decoderInputs->reset(Constants::maxTokenContext);

            // Keeps the iterators below inside the array. A clip that starts at or beyond the end
            // of the audio ends the run with this error.
            if (seek >= sampleCount || seek < 0) throw WhisperError::transcriptionFailed("Audio samples are nil");
            // The real audio in this window, limited by the window length, the end of the audio
            // and the end of the clip. With a window of 480000, seek at 480000 and 720000 samples
            // in all, it is 240000.
            const int64_t segmentSize = std::min({windowLength, sampleCount - seek, clip.end - seek});
            const int64_t windowEnd = seek + segmentSize;
            if (debugEnabled()) {
                Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" +
                               format("%.2f", static_cast<float>(seek) / kSampleRate) + "s)");
                Logging::debug("Decoding Window Size: " + std::to_string(segmentSize) + " (" +
                               format("%.2f", static_cast<float>(windowEnd) / kSampleRate -
                                                  static_cast<float>(seek) / kSampleRate) +
                               "s)");
            }

            double stepStart = currentAbsoluteTime();
            const std::vector<float> windowSamples(audioArray.begin() + seek, audioArray.begin() + windowEnd);
            // Brings the slice to the full window length for the feature extractor. The seeking
            // code is still given segmentSize, so padding does not count as audio.
            const auto audio = audioProcessor_->padOrTrim(windowSamples, 0, windowLength);
            if (!audio) throw WhisperError::transcriptionFailed("Audio samples are nil");
            windowPreprocess(*audio, seek, segmentSize);
            timings_.audioProcessing += currentAbsoluteTime() - stepStart;
            timings_.totalAudioProcessingRuns += 1;
            // Cancellation is checked between the costly stages, so a cancelled task stops before
            // starting the next one.
            TaskCancellation::checkCancellation();

            stepStart = currentAbsoluteTime();
            const auto mel = featureExtractor_->logMelSpectrogram(*audio);
            if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
            timings_.logmels += currentAbsoluteTime() - stepStart;
            timings_.totalLogmelRuns += 1;
            TaskCancellation::checkCancellation();

            stepStart = currentAbsoluteTime();
            const auto encoded = audioEncoder_->encodeFeatures(*mel);
            if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
            timings_.encoding += currentAbsoluteTime() - stepStart;
            timings_.totalEncodingRuns += 1;

            Logging::info("Decoding " + format("%.2f", static_cast<float>(seek) / kSampleRate) + "s - " +
                          format("%.2f", static_cast<float>(windowEnd) / kSampleRate) + "s");

            const auto windowId = static_cast<int64_t>(timings_.totalDecodingWindows - timings_.totalDecodingFallbacks);
            // Stays empty when the caller gave no callback. Otherwise it stamps the window id on a
            // copy of the progress, and the caller's return value is passed back to the decoder.
            TranscriptionCallback wrapper;
            if (callback) {
                wrapper = [callback, windowId](const TranscriptionProgress& progress) {
                    TranscriptionProgress copy = progress;
                    copy.windowId = windowId;
                    return callback(copy);
                };
            }
            TaskCancellation::checkCancellation();

            const DecodingResult result =
                decodeWithFallback(*encoded, options, decoderInputs, detectedLanguage, wrapper);

            // This span also covers word alignment, post-processing and the discovery callback, so
            // a slow callback shows up as windowing time.
            const double windowingStart = currentAbsoluteTime();
            SeekResult found = segmentSeeker_->findSeekPointAndSegments(result, options,
                                                                        static_cast<int64_t>(allSegments.size()), seek,
                                                                        segmentSize, kSampleRate, special.timeTokenBegin,
                                                                        special.specialTokenBegin, *tokenizer_);
            // The seeker can't move the position backwards. The number of segments collected so
            // far is passed in above, so it can take earlier windows into account.
            int64_t nextSeek = std::max(found.seek, seek);
            std::optional<std::vector<TranscriptionSegment>> windowSegments = std::move(found.segments);

            // Word timing needs alignment weights from the decoder. Without them the seeker's
            // segments are used as they are, even if the option is on.
            if (options.wordTimestamps && result.cache && result.cache->alignmentWeights) {
                const double wordStart = currentAbsoluteTime();
                auto withWords = segmentSeeker_->addWordTimestamps(
                    windowSegments.value_or(std::vector<TranscriptionSegment>{}), *result.cache->alignmentWeights,
                    *tokenizer_, seek, segmentSize, std::string(Constants::defaultPrependPunctuations),
                    std::string(Constants::defaultAppendPunctuations),
                    static_cast<float>(static_cast<double>(seek) / kSampleRate), options, timings_);
                timings_.decodingWordTimestamps += currentAbsoluteTime() - wordStart;
                timings_.totalTimestampAlignmentRuns += 1;
                // No result from the alignment discards the window's segments, whereas an empty
                // list is kept and goes through the normal path below.
                if (!withWords) {
                    windowSegments.reset();
                } else {
                    std::vector<TranscriptionSegment> kept;
                    // Alignment can leave segments without any duration; these are dropped before
                    // the last end time is used for seeking.
                    for (auto& s : *withWords)
                        if (s.start < s.end) kept.push_back(std::move(s));
                    if (!kept.empty()) {
                        // Moves the next window to at least the end of the last kept segment, so
                        // aligned speech is not decoded twice. An end of 12.5 s is sample 200000.
                        nextSeek = std::max(nextSeek, static_cast<int64_t>(kept.back().end * kSampleRate));
                    }
                    if (options.verbose && debugEnabled()) {
                        Logging::debug("Word timestamps:");
                        for (const auto& s : kept) {
                            for (const auto& w : s.words.value_or(std::vector<WordTiming>{})) {
                                Logging::debug("[" + format("%.3g", w.start) + " -> " + format("%.3g", w.end) +
                                               "] prob: " + tessar::LogItem::renderFloat(w.probability) +
                                               ", word: " + w.word);
                            }
                        }
                    }
                    windowSegments = std::move(kept);
                }
            }

            // Applied after word alignment, so the cap overrides both earlier positions. With seek
            // at 160000, a cap of 80000 and a found position of 400000, the next window starts at
            // 240000. A cap of zero falls through to the check below and advances a whole segment.
            if (options.maxWindowSeek) nextSeek = std::min(seek + *options.maxWindowSeek, nextSeek);
            // The loop always moves forward, whatever the seeker or the options say.
            if (nextSeek <= seek) nextSeek = seek + segmentSize;

            // Without a segment list there is nothing to report or store, so the loop moves
            // straight on. The window count and the progress stay as they were.
            if (!windowSegments) {
                seek = nextSeek;
                continue;
            }

            std::vector<TranscriptionSegment> segments = windowPostProcess(seek, segmentSize, std::move(*windowSegments));
            if (options.verbose && debugEnabled()) {
                Logging::debug("Segments for window:");
                for (const auto& s : segments) {
                    Logging::debug("[" + format("%.2f", s.start) + " --> " + format("%.2f", s.end) + "] " + s.text);
                }
            }
            // Receives only this window's segments, after post-processing and before the run is
            // complete.
            if (segmentDiscoveryCallback_) segmentDiscoveryCallback_(segments);
            for (const auto& s : segments) allTokens.insert(allTokens.end(), s.tokens.begin(), s.tokens.end());
            allSegments.insert(allSegments.end(), segments.begin(), segments.end());
            timings_.decodingWindowing += currentAbsoluteTime() - windowingStart;
            timings_.totalDecodingWindows += 1;

            decoderInputs->reset(Constants::maxTokenContext);
            // The position may lie beyond the clip, so it is capped at the clip's end. With a base
            // of 160000 and a clip from 320000 to 480000, a next seek of 400000 gives 240000.
            progress_->setCompletedUnitCount(progressBase + (std::min(nextSeek, clip.end) - clip.start));
            seek = nextSeek;
        }
    }

    // Tails skipped by the margin and windows without segments can leave the count short, so it is
    // set to the total here.
    progress_->setCompletedUnitCount(progress_->totalUnitCount());
    timings_.decodingLoop = currentAbsoluteTime() - loopStart;
    timings_.fullPipeline = currentAbsoluteTime() - timings_.pipelineStart;
    return finalizeTranscriptionResult(allTokens, allSegments, detectedLanguage, timings_);
}

// Builds the text from tokens below the special range only, while the segments are passed on
// untouched. With specialBegin at 50257, token 50364 is left out. The language falls back to "en"
// when none was found.
std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<int64_t>& tokens, const std::vector<TranscriptionSegment>& segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) {
    const int64_t specialBegin = tokenizer_->specialTokens().specialTokenBegin;
    std::vector<int64_t> textTokens;
    for (int64_t t : tokens)
        if (t < specialBegin) textTokens.push_back(t);
    const std::string text = trimSpacesAndTabs(tokenizer_->decode(textTokens));
    return std::make_shared<TranscriptionResult>(text, segments, language.value_or("en"), timings, std::nullopt);
}

// Runs the decoder on one encoded window, going through the temperatures in order and stopping at
// the first result that needs no fallback. The encoder output is reused, so a retry repeats only
// detection and decoding. decoderInputs and detectedLanguage are references because both may be
// replaced for the caller.
DecodingResult TranscribeTask::decodeWithFallback(const platform::MLMultiArray& encoderSegment,
                                                  const DecodingOptions& options,
                                                  std::shared_ptr<DecodingInputs>& decoderInputs,
                                                  std::optional<std::string>& detectedLanguage,
                                                  const TranscriptionCallback& callback) {
    SignpostScope interval("Decode", SpeechLogging::TranscribeTask::signposter());
    const auto temperatures = options.fallbackTemperatures();
    if (debugEnabled()) {
        std::string list = "[";
        for (size_t i = 0; i < temperatures.size(); ++i)
            list += (i ? ", " : "") + tessar::LogItem::renderFloat(static_cast<float>(temperatures[i]));
        Logging::debug("Decoding with temperatures " + list + "]");
    }

    std::optional<DecodingResult> current;
    for (size_t i = 0; i < temperatures.size(); ++i) {
        const platform::Float16 t = temperatures[i];
        Logging::info("Decoding Temperature: " + tessar::LogItem::renderFloat(static_cast<float>(t)));
        const double attemptStart = currentAbsoluteTime();
        GreedyTokenSampler sampler(t, tokenizer_->specialTokens().endToken, options);
        // A fresh copy for each attempt, so a language detected in one attempt does not leak into
        // the next.
        DecodingOptions attemptOptions = options;

        // Tests the caller's options, not the attempt's copy, so detection runs again for each
        // window and each retry unless a language was fixed.
        if (textDecoder_->isModelMultilingual() && !options.language && options.detectLanguage) {
            std::optional<DecodingResult> detection;
            try {
                detection = textDecoder_->detectLanguage(encoderSegment, *decoderInputs, sampler, options, t);
            } catch (const platform::CancellationError&) {
                // Cancellation must end the run, so it is rethrown before the general handler can
                // treat it as a failed detection.
                throw;
            } catch (const std::exception&) {
                // A failed detection is not fatal: the language is left unset and decoding goes
                // ahead.
                detection.reset();
            }
            attemptOptions.language = detection ? std::optional<std::string>(detection->language) : std::nullopt;
            detectedLanguage = attemptOptions.language;
            if (options.usePrefillPrompt) {
                // The prompt was built before the language was known, so it is rebuilt from the
                // attempt's options before decoding.
                decoderInputs = textDecoder_->prefillDecoderInputs(decoderInputs, attemptOptions);
            }
            if (debugEnabled()) Logging::debug("Prefill prompt updated to: " + promptDescription(decoderInputs->initialPrompt));
            if (detection && detection->timings) {
                timings_.decodingPredictions += detection->timings->decodingPredictions;
                timings_.decodingSampling += detection->timings->decodingSampling;
            }
        }

        current = textDecoder_->decodeText(encoderSegment, *decoderInputs, sampler, attemptOptions, callback);
        // Only fills a gap, so a detected language takes precedence over the one reported by
        // decoding.
        if (!detectedLanguage) detectedLanguage = current->language;

        // Added before the fallback check, so the time spent on rejected attempts is included. The
        // first token time keeps the earliest value instead of a sum.
        if (current->timings) {
            const auto& r = *current->timings;
            timings_.firstTokenTime = std::min(timings_.firstTokenTime, r.firstTokenTime);
            timings_.decodingNonPrediction += r.decodingNonPrediction;
            timings_.decodingPredictions += r.decodingPredictions;
            timings_.decodingFiltering += r.decodingFiltering;
            timings_.decodingSampling += r.decodingSampling;
            timings_.decodingKvCaching += r.decodingKvCaching;
            timings_.totalDecodingLoops += r.totalDecodingLoops;
            timings_.totalKVUpdateRuns += r.totalKVUpdateRuns;
        }

        if (current->fallback && current->fallback->needsFallback) {
            timings_.decodingFallback += currentAbsoluteTime() - attemptStart;
            timings_.totalDecodingFallbacks = static_cast<double>(i);
            // Clears what the rejected attempt left in the decoder state, so the next temperature
            // starts afresh.
            decoderInputs->reset(Constants::maxTokenContext);
            Logging::info("Fallback #" + std::to_string(i + 1) + " (" + current->fallback->fallbackReason + ")");
            continue;
        }
        break;
    }
    // Reached only if the temperature list was empty. When every attempt asks for a fallback, the
    // last result is still returned: with three temperatures, that is the third.
    if (!current) throw WhisperError::decodingFailed("Decoding failed");
    return *current;
}

}  // namespace narvox
