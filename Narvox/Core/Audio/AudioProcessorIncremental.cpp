// Incremental file loading of AudioProcessor: slices of a long file, cut into chunks, through a bounded stream.
#include <cmath>
#include <filesystem>
#include <thread>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Narvox/Core/Audio/IncrementalLoadController.h"
#include "Narvox/Core/Audio/VADAudioChunker.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Audio/AudioFile.h"
#include "TessarCore/Logging.h"

namespace narvox {

namespace {

// Handed to the chunker as its padding and used by loadFileIncrementally as the lower bound for
// maxChunkLength, so one change moves both.
constexpr int64_t kWindowPadding = 16000;

// Not derived from std::exception, so the handlers in produce can end a cancelled stream without
// an error.
struct Cancelled {};

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw Cancelled{};
}

// Runs on the producer thread. Each round tops up pending, has the chunker cut it, delivers the
// settled chunks and keeps the rest for the next round. A std::exception thrown on the way reaches
// the consumer through the stream.
void produce(std::stop_token stop, const std::string& path, const AudioInputOptions::ChannelMode& channelMode,
             double chunkDuration, int64_t maxChunkLength, const std::shared_ptr<VoiceActivityDetector>& vad,
             const std::shared_ptr<IncrementalLoadController>& controller,
             const IncrementalFileStream::Continuation& continuation) {
    try {
        platform::AudioFile file(path);
        const double rate = file.fileFormat().sampleRate();
        const double totalDuration = double(file.length()) / rate;
        VADAudioChunker chunker(kWindowPadding, vad);
        std::vector<float> pending;
        // Index in the whole file of pending[0].
        int64_t base = 0;
        double readTime = 0.0;
        checkCancellation(stop);
        for (;;) {
            // Reading past maxChunkLength, not just up to it, makes the chunker look for a real
            // cut: an array of at most that length comes back as one uncut chunk.
            while (int64_t(pending.size()) <= maxChunkLength && readTime < totalDuration) {
                // A 25 s file read in 10 s slices gives ranges ending at 10, 20 and 25, so the
                // last read lands exactly on totalDuration and ends the loop.
                const double rangeEnd = std::min(totalDuration, readTime + chunkDuration);
                AudioBufferPtr slice = AudioProcessor::loadAudio(file, channelMode, readTime, rangeEnd, std::nullopt);
                const std::vector<float> samples = AudioProcessor::convertBufferToArray(*slice, 1024);
                pending.insert(pending.end(), samples.begin(), samples.end());
                readTime = rangeEnd;
            }
            if (pending.empty()) {
                continuation.finish();
                return;
            }
            const std::vector<AudioChunk> chunks = chunker.chunkAll(pending, maxChunkLength, std::nullopt);
            const bool fileDone = totalDuration <= readTime;
            int64_t consumed = 0;
            // With 1000000 samples pending and a limit of 480000, chunks at 0 and 450000 go out,
            // while one at 900000 waits because 1380000 lies past the end.
            for (const AudioChunk& chunk : chunks) {
                // Until the file is done, a chunk that reaches the end of what is in memory was cut by that
                // end, not by a silence: it waits for more audio.
                if (!fileDone && chunk.seekOffsetIndex + maxChunkLength > int64_t(pending.size())) break;
                checkCancellation(stop);
                controller->requestChunkSlot(stop);
                // requestChunkSlot also returns without a slot on cancellation, so the stop is
                // tested again before anything is delivered.
                checkCancellation(stop);
                // The completion callback shares ownership of the controller, so it can still free
                // a slot after this thread has finished.
                IncrementalFileChunk delivered{AudioChunk(base + chunk.seekOffsetIndex, chunk.audioSamples),
                                               [controller] { controller->signalChunkConsumed(); }};
                continuation.yield(std::move(delivered));
                consumed = chunk.seekOffsetIndex + int64_t(chunk.audioSamples.size());
            }
            if (fileDone) {
                continuation.finish();
                return;
            }
            // Offset and buffer move together: once the first 900000 samples are consumed,
            // pending[0] is sample 900000 of the file, and delivered offsets stay file-wide.
            base += consumed;
            pending.erase(pending.begin(), pending.begin() + consumed);
            checkCancellation(stop);
        }
    } catch (const Cancelled&) {
        continuation.finish();
    } catch (const std::exception& e) {
        tessar::Logging::error("Error loading audio file incrementally: " + errorText(e));
        continuation.finish(std::current_exception());
    }
}

}  // namespace

IncrementalFileStream AudioProcessor::loadFileIncrementally(const std::string& path, const ChannelMode& channelMode,
                                                            double chunkDurationSeconds, int64_t maxBufferedChunks,
                                                            int64_t maxChunkLength,
                                                            std::shared_ptr<VoiceActivityDetector> vad) {
    if (!std::isfinite(chunkDurationSeconds) || !(chunkDurationSeconds > 0)) {
        throw WhisperError::loadAudioFailed("Incremental chunk duration must be greater than 0");
    }
    if (maxBufferedChunks < 1) {
        throw WhisperError::loadAudioFailed("Incremental chunk buffer size must be greater than 0");
    }
    // With a chunk length within the chunker's padding the chunker can return nothing for a full buffer,
    // and the loader would cut the same samples forever.
    if (maxChunkLength <= kWindowPadding) {
        throw WhisperError::loadAudioFailed("Incremental max chunk length must be greater than " +
                                            std::to_string(kWindowPadding) + " samples");
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        throw WhisperError::loadAudioFailed("Audio file not found at path: " + path);
    }
    if (!vad) vad = std::make_shared<EnergyVAD>();

    auto controller = std::make_shared<IncrementalLoadController>(maxBufferedChunks);
    auto [stream, continuation] = IncrementalFileStream::makeStream();
    std::jthread producer(
        [path, channelMode, chunkDurationSeconds, maxChunkLength, vad, controller, continuation](std::stop_token stop) {
            produce(stop, path, channelMode, chunkDurationSeconds, maxChunkLength, vad, controller, continuation);
        });
    std::stop_source stopSource = producer.get_stop_source();
    // Stop is requested before the waiters are woken, so a producer released from its wait finds
    // the request at its next check and delivers nothing more.
    continuation.setOnTermination([stopSource, controller]() mutable {
        stopSource.request_stop();
        controller->resumeWaitingProducers();
    });
    // The stream takes over the thread; a jthread still owned here would be stopped and joined on
    // return, blocking the caller.
    stream.adoptProducer(std::move(producer));
    return std::move(stream);
}

}  // namespace narvox
