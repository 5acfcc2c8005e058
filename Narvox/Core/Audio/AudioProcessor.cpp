// File loading, resampling and buffer operations of AudioProcessor.
#include "Narvox/Core/Audio/AudioProcessor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "Narvox/Core/Constants.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Audio/AudioConverter.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Foundation/Processors.h"
#include "TessarCore/Logging.h"

namespace narvox {

namespace {

using platform::AudioFormat;
using platform::AudioPCMBuffer;

std::string fixed2(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string number(double value) { return tessar::LogItem::renderDouble(value); }

std::string describe(const std::exception& error) { return errorText(error); }

// The error_code overload gives false when the lookup itself fails instead of throwing, so callers
// raise their own load error in that case too.
bool pathExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The longest range loadAudioAsFloatArray decodes in one pass. At 16 kHz mono it is 9.6 million
// samples, about 38 MB of floats, held beside the result.
constexpr double kArrayLoadSegmentSeconds = 600.0;

// Converts one buffer with a converter; with endOfStream the converter's held-back tail is included.
AudioBufferPtr convertWith(const AudioBufferPtr& buffer, platform::AudioConverter& converter, bool endOfStream) {
    const double inRate = converter.inputFormat().sampleRate();
    const double outRate = converter.outputFormat().sampleRate();
    // The frame count that the ratio of the rates gives: 1000 frames going from 44100 to 16000 Hz
    // make 362.81, which is rounded to 363 below.
    double capacity = outRate * double(buffer->frameLength()) / inRate;
    if (capacity != std::floor(capacity)) {
        const double rounded = std::max(1.0, std::nearbyint(capacity));
        tessar::Logging::debug("Rounding buffer frame capacity from " + number(capacity) + " to " + number(rounded) +
                               " to better fit new sample rate");
        capacity = rounded;
    }
    // A stream converter may hold back a few frames from earlier calls; room for them keeps it from lagging.
    capacity = std::max(capacity, double(converter.maxOutputFrames(buffer->frameLength())));
    // Checked before the cast, because converting a double beyond the range of uint32_t is
    // undefined.
    if (capacity > double(std::numeric_limits<uint32_t>::max())) {
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    }
    auto output = AudioPCMBuffer::make(converter.outputFormat(), uint32_t(capacity));
    if (!output) throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    try {
        // A buffer without frames is handed over as null, meaning no new input. Together with
        // endOfStream this is how resampleFile draws out the tail after its last window.
        converter.convert(buffer->frameLength() > 0 ? buffer.get() : nullptr, *output, endOfStream);
    } catch (const std::exception& e) {
        throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + e.what());
    }
    return output;
}

// A buffer in the same format holding `buffer`'s frames, with room for `capacity`; none when
// the platform refuses.
AudioBufferPtr grown(const AudioPCMBuffer& buffer, uint32_t capacity) {
    auto larger = AudioPCMBuffer::make(buffer.format(), capacity);
    if (!larger) return nullptr;
    const uint32_t channels = buffer.format().isInterleaved() ? 1 : buffer.format().channelCount();
    // Interleaved samples lie in one plane, so a single copy moves k floats per frame: stereo
    // floats take 8 bytes per frame, giving k = 2. Otherwise each channel has its own plane and k
    // is 1.
    const size_t k = buffer.format().isInterleaved() ? buffer.format().bytesPerFrame() / 4 : 1;
    for (uint32_t c = 0; c < channels && buffer.frameLength() > 0; ++c) {
        std::memcpy(larger->floatChannelData(c), buffer.floatChannelData(c),
                    k * size_t(buffer.frameLength()) * sizeof(float));
    }
    // The length has to be carried over as well, since appendContents and readFully write behind
    // the frames it counts.
    larger->setFrameLength(buffer.frameLength());
    return larger;
}

// The windowed file resampler; a read error is handed back through `readError` (the file named in it).
AudioBufferPtr resampleFile(platform::AudioFile& file, double toSampleRate, uint32_t channelCount,
                            const AudioInputOptions::ChannelMode& channelMode, std::optional<uint32_t> frameCount,
                            uint32_t maxReadFrameSize, std::exception_ptr* readError) {
    const double rate = file.fileFormat().sampleRate();
    // The range begins wherever the file stands now, so a caller that wants another start must
    // seek first, as loadAudio does.
    const int64_t startPos = file.framePosition();
    const int64_t total = frameCount ? int64_t(*frameCount) : file.length();
    const int64_t endPos = std::min(startPos + total, file.length() + 1);

    const auto outputFormat = AudioFormat::standard(toSampleRate, channelCount);
    if (!outputFormat) {
        tessar::Logging::error("Failed to create output audio format");
        return nullptr;
    }
    tessar::Logging::debug("Resampling " + fixed2(double(total) / rate) + " seconds of audio");
    // Room for what the file can hold, not for what its header claims; grown, up to the whole
    // range, as more comes.
    const double fullCapacity = double(total) / rate * toSampleRate;
    // Written as a negated range test so that NaN, for which each comparison is false, is refused
    // too. The cast to uint32_t below depends on it.
    if (!(fullCapacity >= 0 && fullCapacity <= double(std::numeric_limits<uint32_t>::max()))) {
        tessar::Logging::error("Failed to create output buffer");
        return nullptr;
    }
    const auto outputCapacity = uint32_t(fullCapacity);
    const int64_t trusted = std::min<int64_t>(total, std::max<int64_t>(0, file.lengthToSetAsideFor() - startPos));
    // The first allocation, as opposed to the upper limit in outputCapacity. If 1,000,000 frames
    // at 48 kHz are asked for from position 0 but lengthToSetAsideFor gives 200,000, room is
    // 66,666 frames at 16 kHz while outputCapacity is 333,333.
    const auto room = uint32_t(std::min(double(outputCapacity), double(trusted) / rate * toSampleRate));
    auto output = AudioPCMBuffer::make(*outputFormat, room);
    if (!output) {
        tessar::Logging::error("Failed to create output buffer");
        return nullptr;
    }
    // A window of every channel the file declares, no longer than what its bytes hold: 30 s of
    // hundreds of channels is a gigabyte, though the file may hold a fraction of a second.
    // A compressed file's, no longer than the room, but never of a frame or two, which past the
    // room would take hours.
    const int64_t held = std::min<int64_t>(total, std::max<int64_t>(0, file.lengthTheBytesHold() - startPos));
    // Takes the trusted count, raises it to at least 65,536 and then caps it at held. With trusted
    // at 500, a held of 1,000,000 gives 65,536 frames and a held of 300 gives 300.
    const int64_t windowFrames = std::min<int64_t>(held, std::max<int64_t>(trusted, int64_t(1) << 16));
    // The inner max keeps the upper bound from falling below the lower one when maxReadFrameSize
    // is 0, which std::clamp does not allow. The window has at least one frame.
    const auto window = uint32_t(std::clamp<int64_t>(windowFrames, 1, std::max<uint32_t>(1, maxReadFrameSize)));
    auto readBuffer = AudioPCMBuffer::make(file.processingFormat(), window);
    if (!readBuffer) {
        tessar::Logging::error("Failed to create output buffer");
        return nullptr;
    }
    // One converter for the whole range: the filter runs on across window boundaries, so windows join
    // without a seam and the frame count does not drift.
    std::unique_ptr<platform::AudioConverter> converter;

    auto appendAll = [&](const AudioBufferPtr& resampled) {
        // Counted in 64 bits, since the sum of two 32-bit frame counts may not fit in 32.
        const uint64_t needed = uint64_t(output->frameLength()) + resampled->frameLength();
        if (needed > output->frameCapacity() && output->frameCapacity() < outputCapacity) {
            // Doubling keeps the number of copies small on long files. With a capacity of 66,666,
            // 60,000 frames held and 16,000 arriving, 76,000 are needed and 133,332 are allocated,
            // unless outputCapacity is lower.
            const uint64_t wanted = std::max<uint64_t>(uint64_t(output->frameCapacity()) * 2, needed);
            output = grown(*output, uint32_t(std::min<uint64_t>(outputCapacity, wanted)));
            if (!output) {
                tessar::Logging::error("Failed to create output buffer");
                return false;
            }
        }
        // Once the output has reached outputCapacity, appendContents shortens the piece to what
        // fits instead of failing, so frames gained by rounding or from the tail cannot run past
        // the end.
        if (!AudioProcessor::appendContents(*output, *resampled, 0, resampled->frameLength())) {
            tessar::Logging::error("Failed to append audio chunk");
            return false;
        }
        return true;
    };

    int64_t planned = startPos;
    while (planned < endPos) {
        // Asked of the file rather than taken from planned, so that after a read that gave less
        // than requested the next window starts where the file really stands.
        const int64_t pos = file.framePosition();
        const int64_t count = std::min<int64_t>({endPos - pos, maxReadFrameSize, readBuffer->frameCapacity()});
        planned = pos + count;
        tessar::Logging::debug("Resampling " + fixed2(double(pos) / rate) + "s - " + fixed2(double(planned) / rate) +
                               "s");
        try {
            file.read(*readBuffer, uint32_t(count));
        } catch (const std::exception& e) {
            tessar::Logging::error("Error reading audio file: " + describe(e));
            // loadAudio passes a slot here and builds its own error from it. The public
            // resampleAudio passes null, and its caller gets just the null buffer and the log.
            if (readError) *readError = std::current_exception();
            return nullptr;
        }
        // The data ended before the planned range did. What has come so far is kept, and the
        // converter's tail is still added below.
        if (readBuffer->frameLength() == 0) break;
        const AudioBufferPtr mono = AudioProcessor::convertToMono(readBuffer, channelMode);
        if (!mono) {
            tessar::Logging::error("Failed to process audio channels");
            return nullptr;
        }
        // Made at the first window, because the input rate and channel count come from the mono
        // buffer. If none can be made, resampled stays null and the check below ends the run.
        if (!converter) {
            const auto monoFormat = AudioFormat::standard(mono->format().sampleRate(), mono->format().channelCount());
            if (monoFormat) converter = platform::AudioConverter::make(*monoFormat, *outputFormat);
        }
        AudioBufferPtr resampled;
        try {
            // No end of stream yet: the frames the converter holds back here belong with the next
            // window, and ending the stream at each window would break the join.
            if (converter) resampled = convertWith(mono, *converter, false);
        } catch (const std::exception& e) {
            tessar::Logging::error("Failed to resample buffer: " + describe(e));
        }
        if (!resampled) {
            tessar::Logging::error("Failed to resample audio chunk");
            return nullptr;
        }
        if (!appendAll(resampled)) return nullptr;
    }
    // There is no converter when not a single frame was read; the result is then an empty buffer,
    // not null.
    if (converter) {
        // An empty buffer with endOfStream set asks for the held-back frames alone. Without this
        // step the end of the audio would be missing.
        auto empty = AudioPCMBuffer::make(converter->inputFormat(), 0);
        AudioBufferPtr tail;
        try {
            tail = convertWith(empty, *converter, true);
        } catch (const std::exception& e) {
            tessar::Logging::error("Failed to resample buffer: " + describe(e));
        }
        if (!tail) {
            tessar::Logging::error("Failed to resample audio chunk");
            return nullptr;
        }
        if (!appendAll(tail)) return nullptr;
    }
    return output;
}

// Reads frameCount frames, or fails as the file's reads do when fewer are there.
AudioBufferPtr readFully(platform::AudioFile& file, uint32_t frameCount) {
    // Room for what the file can hold, not for what its header claims; grown as more comes.
    const auto room = uint32_t(std::clamp<int64_t>(file.lengthToSetAsideFor() - file.framePosition(), 0, frameCount));
    auto buffer = AudioPCMBuffer::make(file.processingFormat(), room);
    if (!buffer) throw WhisperError::loadAudioFailed("Unable to create audio buffer");
    file.read(*buffer, room);
    // Runs until the count is reached or a read brings nothing. The size asked for grows with what
    // has already arrived, so a header that claims too much does not lead to one huge allocation.
    while (buffer->frameLength() < frameCount) {
        const uint32_t held = buffer->frameLength();
        // The rest of the room; past it, as much again as has come so far.
        const uint32_t ask =
            std::min(frameCount - held, std::max({buffer->frameCapacity() - held, held, uint32_t(1) << 16}));
        // For 1,000,000 frames with a room of 200,000, full reads ask for 200,000, then 400,000,
        // then the last 200,000.
        auto more = AudioPCMBuffer::make(file.processingFormat(), ask);
        if (!more) throw WhisperError::loadAudioFailed("Unable to create audio buffer");
        file.read(*more, more->frameCapacity());
        if (more->frameLength() == 0) break;
        if (!buffer->hasFloatChannelData() || !more->hasFloatChannelData()) {
            throw WhisperError::loadAudioFailed("Audio buffer is missing float channel data");
        }
        if (held + more->frameLength() > buffer->frameCapacity()) {
            // At least doubled, as in resampleFile, but never beyond frameCount, which the loop
            // cannot exceed.
            const uint64_t wanted = std::max<uint64_t>(uint64_t(buffer->frameCapacity()) * 2, held + more->frameLength());
            buffer = grown(*buffer, uint32_t(std::min<uint64_t>(frameCount, wanted)));
            if (!buffer) throw WhisperError::loadAudioFailed("Unable to create audio buffer");
        }
        // Copying channel 0 is enough because loadAudio takes this route just for files with one
        // channel.
        std::memcpy(buffer->floatChannelData(0) + held, more->floatChannelData(0),
                    size_t(more->frameLength()) * sizeof(float));
        // Must follow the copy: the next pass takes both its write position and its remaining
        // count from this length.
        buffer->setFrameLength(held + more->frameLength());
    }
    return buffer;
}

}  // namespace

AudioBufferPtr AudioProcessor::loadAudio(const std::string& path, const ChannelMode& channelMode,
                                         std::optional<double> startTime, std::optional<double> endTime,
                                         std::optional<uint32_t> maxReadFrameSize) {
    // Tested before opening, so a missing path gets its own message instead of whatever the file
    // reader reports.
    if (!pathExists(path)) throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
    platform::AudioFile file(path);
    return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

// Turns the time range into frames, seeks there, and reads either directly or through
// resampleFile; both ways give 16 kHz mono. It moves the file's position, so calls that share one
// open file must follow each other.
AudioBufferPtr AudioProcessor::loadAudio(platform::AudioFile& file, const ChannelMode& channelMode,
                                         std::optional<double> startTime, std::optional<double> endTime,
                                         std::optional<uint32_t> maxReadFrameSize) {
    platform::requireLoadableSampleRate(file);
    const double rate = file.fileFormat().sampleRate();
    const uint32_t channels = file.fileFormat().channelCount();
    const int64_t length = file.length();
    const double startSeconds = startTime.value_or(0.0);
    const double startProduct = startSeconds * rate;
    const double endProduct = endTime ? *endTime * rate : double(length);
    // Rules out NaN, infinity and a negative start before the casts to int64_t, whose result would
    // be undefined for the first two.
    if (!std::isfinite(startProduct) || !std::isfinite(endProduct) || startProduct < 0) {
        throw WhisperError::loadAudioFailed("Requested audio range is outside the file " + file.path().string());
    }
    const auto startFrame = int64_t(startProduct);
    // Fractions of a frame are dropped and an end past the file is pulled back to its length. At
    // 44.1 kHz, 0.5 s to 2 s becomes frames 22,050 to 88,200, so 66,150 frames. The 9.2e18 limit
    // keeps the product inside int64_t for the cast.
    const int64_t endFrame = endTime ? std::min<int64_t>(length, int64_t(std::min(endProduct, 9.2e18))) : length;
    const int64_t frameCount = endFrame - startFrame;
    // Negative when the start lies behind the end or behind the file's last frame. Zero passes and
    // asks for an empty range. The upper limit is there because buffers count their frames in
    // uint32_t.
    if (frameCount < 0 || frameCount > int64_t(std::numeric_limits<uint32_t>::max())) {
        throw WhisperError::loadAudioFailed("Requested audio range is outside the file " + file.path().string());
    }
    // Has to come before either reader, as both start from the current position.
    file.setFramePosition(startFrame);

    AudioBufferPtr buffer;
    // Already in the target format, so nothing is mixed or converted, and neither channelMode nor
    // maxReadFrameSize plays a part.
    if (rate == 16000 && channels == 1) {
        try {
            buffer = readFully(file, uint32_t(frameCount));
        } catch (const std::exception& e) {
            throw WhisperError::loadAudioFailed("Failed to read audio file: " + describe(e));
        }
    } else {
        std::exception_ptr readError;
        buffer = resampleFile(file, 16000, 1, channelMode, uint32_t(frameCount),
                              maxReadFrameSize.value_or(Constants::defaultAudioReadFrameSize), &readError);
        if (!buffer && readError) {
            // The reader's own message names the file; keep it rather than a bare "failed".
            try {
                std::rethrow_exception(readError);
            } catch (const std::exception& e) {
                throw WhisperError::loadAudioFailed("Failed to read audio file: " + describe(e));
            }
        }
        // Reached for failures that resampleFile has logged without handing back an exception,
        // such as an allocation or a conversion that failed.
        if (!buffer) throw WhisperError::loadAudioFailed("Failed to process audio buffer");
    }
    tessar::Logging::debug("Audio source details - Sample Rate: " + number(rate) + " Hz, Channel Count: " +
                           std::to_string(channels) + ", Frame Length: " + std::to_string(length) +
                           ", Duration: " + number(double(length) / rate) + "s");
    tessar::Logging::debug("Audio buffer details - Sample Rate: " + number(buffer->format().sampleRate()) +
                           " Hz, Channel Count: " + std::to_string(buffer->format().channelCount()) +
                           ", Frame Length: " + std::to_string(buffer->frameLength()) + ", Duration: " +
                           number(double(buffer->frameLength()) / buffer->format().sampleRate()) + "s");
    tessar::Logging::logCurrentMemoryUsage("After loadAudio function");
    return buffer;
}

// Opens the file once and loads it piece by piece, so that only one decoded segment exists beside
// the growing result. An error in a later segment leaves as an exception and the samples gathered
// before it are lost.
std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& path, const ChannelMode& channelMode,
                                                         std::optional<double> startTime,
                                                         std::optional<double> endTime) {
    if (!pathExists(path)) throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
    platform::AudioFile file(path);
    // Needed here although loadAudio checks again, because the duration is divided by this rate
    // first.
    platform::requireLoadableSampleRate(file);
    const double rate = file.fileFormat().sampleRate();
    const double duration = double(file.length()) / rate;
    double current = startTime.value_or(0.0);
    // Clipped to the file, so an end that is too late is harmless. A start at or behind this end
    // skips the loop and gives an empty array, where loadAudio throws for a start behind the end.
    const double end = std::min(duration, endTime.value_or(duration));
    std::vector<float> result;
    if (current < end) {
        // Sized once for the whole range, so the array never reallocates (and briefly doubles) on the
        // way; no further than the file's bytes can hold, nor past 4 hours a header may only claim.
        const double held = std::min(end, double(file.lengthToSetAsideFor()) / rate) - current;
        // For the first 10 minutes this reserves 9,600,016 samples. The clamp also turns a
        // negative span into 0, which arises when the start lies behind the frames set aside for.
        result.reserve(size_t(std::clamp(held, 0.0, 3600.0 * 4) * 16000.0) + 16);
    }
    // Segments share their borders: 1500 s are loaded as 0 to 600, 600 to 1200 and 1200 to 1500.
    while (current < end) {
        const double next = std::min(end, current + kArrayLoadSegmentSeconds);
        AudioBufferPtr buffer = loadAudio(file, channelMode, current, next);
        // This zeroes the buffer while copying, which does no harm here since the buffer belongs
        // to this pass alone.
        const std::vector<float> samples = convertBufferToArray(*buffer, 1024);
        result.insert(result.end(), samples.begin(), samples.end());
        current = next;
    }
    return result;
}

// Results keep the order of the paths, whichever file is done first. A file that fails stores its
// exception in its own entry and the others carry on, so callers must look at each entry's error.
std::vector<AudioLoadResult> AudioProcessor::loadAudio(const std::vector<std::string>& paths,
                                                       const ChannelMode& channelMode) {
    std::vector<AudioLoadResult> results(paths.size());
    std::atomic<size_t> nextIndex{0};
    auto worker = [&] {
        // The atomic increment hands each index to exactly one worker, so no two of them write the
        // same entry and no lock is needed.
        for (size_t i = nextIndex++; i < paths.size(); i = nextIndex++) {
            try {
                results[i].samples = loadAudioAsFloatArray(paths[i], channelMode, 0.0, std::nullopt);
            } catch (...) {
                // An exception that left a thread's function would end the whole program, so it is
                // kept for the caller instead.
                results[i].error = std::current_exception();
            }
        }
    };
    // Files load in parallel on a bounded set of workers rather than one thread per file.
    const size_t workers = std::min<size_t>(paths.size(), platform::usableProcessors());
    std::vector<std::jthread> pool;
    // Counts from 1 because the calling thread works too: 8 files on 4 usable processors start 3
    // threads.
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(worker);
    if (!paths.empty()) worker();
    return results;
}

// Runs on its own thread, with the path captured by value because the caller's string may be gone
// by then. Errors surface from the future's get(). A future from std::async waits for the work
// when it is destroyed, so dropping it blocks.
std::future<AudioBufferPtr> AudioProcessor::loadAudioAsync(const std::string& path) {
    return std::async(std::launch::async, [path] {
        if (!pathExists(path)) throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
        platform::AudioFile file(path);
        return loadAudio(file, ChannelMode::sumChannels(), 0.0, std::nullopt, std::nullopt);
    });
}

// Reads from the file's current position and reports failure as null with a log entry, not as an
// exception.
AudioBufferPtr AudioProcessor::resampleAudio(platform::AudioFile& file, double toSampleRate, uint32_t channelCount,
                                             const ChannelMode& channelMode, std::optional<uint32_t> frameCount,
                                             uint32_t maxReadFrameSize) {
    return resampleFile(file, toSampleRate, channelCount, channelMode, frameCount, maxReadFrameSize, nullptr);
}

AudioBufferPtr AudioProcessor::resampleAudio(const AudioBufferPtr& buffer, double toSampleRate,
                                             uint32_t channelCount) {
    const auto outputFormat = AudioFormat::standard(toSampleRate, channelCount);
    if (!outputFormat) {
        tessar::Logging::error("Failed to create output audio format");
        return nullptr;
    }
    // A null buffer is treated like a converter that could not be made: logged, then null.
    auto converter = buffer ? platform::AudioConverter::make(buffer->format(), *outputFormat) : nullptr;
    if (!converter) {
        tessar::Logging::error("Failed to create audio converter");
        return nullptr;
    }
    try {
        // A whole buffer: the filter's tail belongs to it.
        return convertWith(buffer, *converter, true);
    } catch (const std::exception& e) {
        tessar::Logging::error("Failed to resample buffer: " + describe(e));
        return nullptr;
    }
}

// For audio that arrives in pieces. The converter keeps its held-back frames between calls, so the
// same one must be passed for the whole stream, with the pieces in order. Failures are thrown,
// unlike in resampleAudio.
AudioBufferPtr AudioProcessor::resampleBuffer(const AudioBufferPtr& buffer, platform::AudioConverter& converter) {
    return convertWith(buffer, converter, false);
}

AudioBufferPtr AudioProcessor::convertToMono(const AudioBufferPtr& buffer, const ChannelMode& mode) {
    if (!buffer) return nullptr;
    const uint32_t C = buffer->format().channelCount();
    const uint32_t n = buffer->frameLength();
    // Handed back as it is, not copied, whatever the mode says; changing the result would change
    // the input as well.
    if (C <= 1) return buffer;
    // The code below reads one separate plane per channel, which interleaved data does not have.
    if (!buffer->hasFloatChannelData() || buffer->format().isInterleaved()) {
        tessar::Logging::error("Buffer did not contain floatChannelData.");
        return nullptr;
    }
    const auto monoFormat = AudioFormat::standard(buffer->format().sampleRate(), 1);
    if (!monoFormat) {
        tessar::Logging::error("Failed to create AVAudioFormat object.");
        return nullptr;
    }
    auto mono = AudioPCMBuffer::make(*monoFormat, buffer->frameCapacity());
    if (!mono) {
        tessar::Logging::error("Failed to create mono buffer.");
        return nullptr;
    }
    mono->setFrameLength(n);
    float* out = mono->floatChannelData(0);
    // The summing below adds onto these samples, so they must start at zero.
    std::fill(out, out + n, 0.0f);

    if (mode.kind() == ChannelMode::Kind::specificChannel) {
        const int64_t i = mode.channel();
        const uint32_t k = (i >= 0 && i < int64_t(C)) ? uint32_t(i) : 0;
        std::memcpy(out, buffer->floatChannelData(k), size_t(n) * sizeof(float));
        return mono;
    }

    std::vector<uint32_t> indices;
    const auto& list = mode.channels();
    if (!list || list->empty()) {
        for (uint32_t c = 0; c < C; ++c) indices.push_back(c);
    } else {
        for (int64_t entry : *list) {
            // Entries outside the file's channels are dropped, but repeats stay and count again:
            // {1, 5, 1} on a stereo buffer becomes {1, 1}, which sums channel 1 twice.
            if (entry >= 0 && entry < int64_t(C)) indices.push_back(uint32_t(entry));
        }
        if (indices.empty()) {
            std::memcpy(out, buffer->floatChannelData(0), size_t(n) * sizeof(float));
            tessar::Logging::debug("No valid channel indices provided, defaulting to first channel");
            return mono;
        }
    }
    auto maxMagnitude = [n](const float* x) {
        float peak = 0;
        for (uint32_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
        return peak;
    };
    float peak = 0;
    // Taken over the chosen channels alone, before summing; it is the level the mix is brought
    // back to.
    for (uint32_t c : indices) peak = std::max(peak, maxMagnitude(buffer->floatChannelData(c)));
    for (uint32_t c : indices) {
        const float* x = buffer->floatChannelData(c);
        for (uint32_t i = 0; i < n; ++i) out[i] += x[i];
    }
    const float sumPeak = maxMagnitude(out);
    // Two equal channels peaking at 0.5 sum to 1.0, and the scale of 0.5 brings them back to 0.5.
    // The floor of 1e-4 avoids dividing by zero when the channels are silent or cancel each other
    // out.
    const float scale = peak / (sumPeak > 1e-4f ? sumPeak : 1e-4f);
    for (uint32_t i = 0; i < n; ++i) out[i] *= scale;
    return mono;
}

// Moves channel 0 into an array and overwrites the source with zeros as it goes, so a buffer can
// be converted just once. A buffer without float data gives an empty array.
std::vector<float> AudioProcessor::convertBufferToArray(platform::AudioPCMBuffer& buffer, int64_t chunkSize) {
    std::vector<float> result;
    if (!buffer.hasFloatChannelData()) return result;
    const int64_t n = buffer.frameLength();
    // A size of 0 or less becomes 1, as otherwise the loop would not advance. With 2500 frames and
    // a size of 1024 the steps are 1024, 1024 and 452.
    const int64_t step = std::max<int64_t>(1, chunkSize);
    result.reserve(size_t(n));
    float* data = buffer.floatChannelData(0);
    for (int64_t offset = 0; offset < n; offset += step) {
        const int64_t m = std::min(step, n - offset);
        result.insert(result.end(), data + offset, data + offset + m);
        std::fill(data + offset, data + offset + m, 0.0f);
    }
    return result;
}

// Gives exactly toLength samples, starting at startAt. With 10 samples, startAt 4 and toLength 8,
// six samples are copied and two zeros follow. The unnamed last argument has no effect.
std::optional<platform::MLMultiArray> AudioProcessor::padOrTrimAudio(const std::vector<float>& audioArray,
                                                                     int64_t startAt, int64_t toLength, bool) {
    const auto count = int64_t(audioArray.size());
    // An empty array is refused for any start, since even 0 is not below its count.
    if (startAt < 0 || startAt >= count) {
        tessar::Logging::error("startIndex is outside the buffer size");
        return std::nullopt;
    }
    if (toLength < 1) {
        tessar::Logging::error("Window length must be at least 1");
        return std::nullopt;
    }
    const int64_t end = std::min(startAt + toLength, count);
    const int64_t m = end - startAt;
    platform::MLMultiArray array({toLength}, platform::MLMultiArrayDataType::float32);
    float* out = array.data<float>();
    std::memcpy(out, audioArray.data() + startAt, size_t(m) * sizeof(float));
    std::fill(out + m, out + toLength, 0.0f);
    return array;
}

std::optional<platform::MLMultiArray> AudioProcessor::padOrTrim(const std::vector<float>& audioArray, int64_t startAt,
                                                                int64_t toLength) {
    return padOrTrimAudio(audioArray, startAt, toLength, false);
}

// Adds frames behind those the destination already holds. On false the destination is unchanged;
// true does not promise that the full count was copied, because the count is cut to the free
// space.
bool AudioProcessor::appendContents(platform::AudioPCMBuffer& destination, const platform::AudioPCMBuffer& source,
                                    int64_t startingFrame, uint32_t frameCount) {
    if (!(destination.format() == source.format())) {
        tessar::Logging::debug("Format mismatch");
        return false;
    }
    if (startingFrame < 0 || startingFrame + int64_t(frameCount) > int64_t(source.frameLength())) {
        tessar::Logging::error("Insufficient audio in buffer");
        return false;
    }
    if (!destination.hasFloatChannelData() || !source.hasFloatChannelData()) {
        tessar::Logging::error("Failed to access float channel data");
        return false;
    }
    // With room for 100 more frames, a request for 160 copies 100; a full destination takes none
    // and the call still succeeds. resampleFile relies on this at the end of its output.
    if (uint64_t(destination.frameLength()) + frameCount > destination.frameCapacity()) {
        tessar::Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        frameCount = destination.frameCapacity() - destination.frameLength();
    }
    // Floats per frame, which turns the frame positions below into offsets within the float data.
    const size_t k = destination.format().bytesPerFrame() / 4;
    if (frameCount > 0) {
        std::memcpy(destination.floatChannelData(0) + k * destination.frameLength(),
                    source.floatChannelData(0) + k * size_t(startingFrame), k * frameCount * sizeof(float));
    }
    destination.setFrameLength(destination.frameLength() + frameCount);
    return true;
}

// Draws nothing: the four bytes of each float are taken as one pixel, row by row, so the caller
// must supply samples that already hold pixel data. Samples beyond width times height are ignored.
std::optional<WaveformImage> AudioProcessor::createWaveformImage(const std::vector<float>& samples, double width,
                                                                 double height) {
    // The limit of 1e9 on each side keeps their product at 1e18 or less, which fits the 64-bit
    // count below.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0 || width > 1e9 || height > 1e9) {
        tessar::Logging::error("Invalid waveform image size");
        return std::nullopt;
    }
    WaveformImage image;
    // Fractions are cut off, so 10.9 becomes 10, and a size below 1 gives an image without pixels.
    image.width = int64_t(width);
    image.height = int64_t(height);
    image.bytesPerRow = 4 * image.width;
    const uint64_t needed = uint64_t(image.width) * uint64_t(image.height);
    if (samples.size() < needed) {
        tessar::Logging::error("Waveform image needs " + std::to_string(needed) + " samples, got " +
                               std::to_string(samples.size()));
        return std::nullopt;
    }
    // Four bytes per pixel: 100 by 50 needs 5000 samples and fills 20,000 bytes.
    image.pixels.resize(size_t(needed) * 4);
    if (needed > 0) std::memcpy(image.pixels.data(), samples.data(), image.pixels.size());
    return image;
}

}  // namespace narvox
