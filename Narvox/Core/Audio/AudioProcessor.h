#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Narvox/Core/Audio/AsyncThrowingStream.h"
#include "Narvox/Core/Audio/AudioChunk.h"
#include "Narvox/Core/Audio/AudioInputOptions.h"
#include "Narvox/Core/Audio/VoiceActivityDetector.h"
#include "Platform/Audio/AudioPCMBuffer.h"
#include "Platform/ML/MLMultiArray.h"

namespace platform {
class AudioConverter;
class AudioEngine;
class AudioFile;
}  // namespace platform

namespace narvox {

using AudioDeviceID = uint32_t;
using AudioBufferPtr = std::shared_ptr<platform::AudioPCMBuffer>;
using AudioBufferCallback = std::function<void(const std::vector<float>&)>;
using AudioSampleStream = AsyncThrowingStream<std::vector<float>>;
// The padded window handed to the log-mel feature extractor.
using AudioProcessorOutputType = platform::MLMultiArray;

// Measures of one captured buffer: relative energy (0...1), root mean square, largest and smallest |x|.
struct AudioEnergy {
    float rel = 0;
    float avg = 0;
    float max = 0;
    float min = 0;
    bool operator==(const AudioEnergy&) const = default;
};

struct AudioEnergyValues {
    float avg = 0;
    float max = 0;
    float min = 0;
};

// The outcome of loading one of several files: the samples, or the error that loading raised.
struct AudioLoadResult {
    std::vector<float> samples;
    std::exception_ptr error;
    bool isSuccess() const { return !error; }
};

// Raw pixel bytes: 32 bits per pixel, premultiplied alpha first, little-endian.
struct WaveformImage {
    int64_t width = 0;
    int64_t height = 0;
    int64_t bytesPerRow = 0;
    std::vector<uint8_t> pixels;
};

// A chunk handed out by the incremental loader, and the call that frees its slot once the consumer is done.
struct IncrementalFileChunk {
    AudioChunk audioChunk;
    std::function<void()> completionSignal;
};

using IncrementalFileStream = AsyncThrowingStream<IncrementalFileChunk>;

// How the speech package reaches audio: captured samples with their energy history, live capture, and the
// fitting of sample arrays to a model window. File loading is static on AudioProcessor.
class AudioProcessing {
public:
    virtual ~AudioProcessing() = default;

    virtual std::vector<float> audioSamples() const = 0;
    virtual void purgeAudioSamples(int64_t keepingLast) = 0;
    virtual std::vector<float> relativeEnergy() const = 0;
    virtual int64_t relativeEnergyWindow() const = 0;
    virtual void setRelativeEnergyWindow(int64_t window) = 0;

    virtual void startRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt,
                                    AudioBufferCallback callback = nullptr) = 0;
    virtual std::pair<AudioSampleStream, AudioSampleStream::Continuation> startStreamingRecordingLive(
        std::optional<AudioDeviceID> inputDeviceID = std::nullopt) = 0;
    virtual void pauseRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void resumeRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt,
                                     AudioBufferCallback callback = nullptr) = 0;

    // The samples from startAt, cut or zero-padded to toLength, as a float32 multi-array of shape [toLength].
    virtual std::optional<platform::MLMultiArray> padOrTrim(const std::vector<float>& audioArray, int64_t startAt,
                                                            int64_t toLength) = 0;
};

class AudioProcessor : public AudioProcessing {
public:
    using ChannelMode = AudioInputOptions::ChannelMode;

    AudioProcessor();
    ~AudioProcessor() override;
    AudioProcessor(const AudioProcessor&) = delete;
    AudioProcessor& operator=(const AudioProcessor&) = delete;

    // ---- Files and buffers (all 16 kHz mono 32-bit float on output) ----

    // Throws WhisperError (loadAudioFailed) for a missing path, platform::AudioFileError for a file that
    // cannot be opened or decoded.
    static AudioBufferPtr loadAudio(const std::string& path, const ChannelMode& channelMode = ChannelMode::sumChannels(),
                                    std::optional<double> startTime = std::nullopt,
                                    std::optional<double> endTime = std::nullopt,
                                    std::optional<uint32_t> maxReadFrameSize = std::nullopt);
    static AudioBufferPtr loadAudio(platform::AudioFile& file, const ChannelMode& channelMode = ChannelMode::sumChannels(),
                                    std::optional<double> startTime = std::nullopt,
                                    std::optional<double> endTime = std::nullopt,
                                    std::optional<uint32_t> maxReadFrameSize = std::nullopt);
    static std::vector<float> loadAudioAsFloatArray(const std::string& path,
                                                    const ChannelMode& channelMode = ChannelMode::sumChannels(),
                                                    std::optional<double> startTime = std::nullopt,
                                                    std::optional<double> endTime = std::nullopt);
    // Loads the files in parallel; entry i belongs to path i. Never throws.
    static std::vector<AudioLoadResult> loadAudio(const std::vector<std::string>& paths,
                                                  const ChannelMode& channelMode = ChannelMode::sumChannels());
    static std::future<AudioBufferPtr> loadAudioAsync(const std::string& path);

    static AudioBufferPtr resampleAudio(platform::AudioFile& file, double toSampleRate, uint32_t channelCount,
                                        const ChannelMode& channelMode, std::optional<uint32_t> frameCount,
                                        uint32_t maxReadFrameSize);
    static AudioBufferPtr resampleAudio(const AudioBufferPtr& buffer, double toSampleRate, uint32_t channelCount);
    static AudioBufferPtr resampleBuffer(const AudioBufferPtr& buffer, platform::AudioConverter& converter);
    static AudioBufferPtr convertToMono(const AudioBufferPtr& buffer, const ChannelMode& mode);
    // The first channel as an array; the buffer's first channel is cleared to zeros on the way.
    static std::vector<float> convertBufferToArray(platform::AudioPCMBuffer& buffer, int64_t chunkSize = 1024);
    static std::optional<platform::MLMultiArray> padOrTrimAudio(const std::vector<float>& audioArray,
                                                                int64_t startAt = 0, int64_t toLength = 480000,
                                                                bool saveSegment = false);
    static bool appendContents(platform::AudioPCMBuffer& destination, const platform::AudioPCMBuffer& source,
                               int64_t startingFrame, uint32_t frameCount);
    // Nothing (with an error log line) when the array holds fewer than width x height samples.
    static std::optional<WaveformImage> createWaveformImage(const std::vector<float>& samples, double width,
                                                            double height);

    std::optional<platform::MLMultiArray> padOrTrim(const std::vector<float>& audioArray, int64_t startAt,
                                                    int64_t toLength) override;

    // ---- Energy ----

    static float calculateAverageEnergy(const float* samples, size_t count);
    static float calculateAverageEnergy(const std::vector<float>& samples) {
        return calculateAverageEnergy(samples.data(), samples.size());
    }
    static AudioEnergyValues calculateEnergy(const float* samples, size_t count);
    static AudioEnergyValues calculateEnergy(const std::vector<float>& samples) {
        return calculateEnergy(samples.data(), samples.size());
    }
    static float calculateRelativeEnergy(const float* samples, size_t count, std::optional<float> reference);
    static float calculateRelativeEnergy(const std::vector<float>& samples, std::optional<float> reference) {
        return calculateRelativeEnergy(samples.data(), samples.size(), reference);
    }
    static bool isVoiceDetected(const std::vector<float>& energy, float nextBufferInSeconds, float silenceThreshold);

    // ---- Voice activity ----

    static std::vector<bool> calculateVoiceActivityInChunks(const std::vector<float>& samples, int64_t chunkCount,
                                                            int64_t frameLengthSamples, int64_t frameOverlapSamples,
                                                            float energyThreshold);
    static std::vector<SampleRange> calculateNonSilentChunks(const std::vector<float>& samples);

    // ---- Incremental loading ----

    // Reads the file in slices of chunkDurationSeconds, cuts them with the VAD chunker and hands the chunks
    // out through a stream; at most maxBufferedChunks chunks are out and not yet signalled done.
    // Throws WhisperError (loadAudioFailed) for bad arguments or a missing file.
    static IncrementalFileStream loadFileIncrementally(
        const std::string& path, const ChannelMode& channelMode = ChannelMode::sumChannels(),
        double chunkDurationSeconds = AudioInputOptions::AudioLoadingMode::defaultChunkDurationSeconds,
        int64_t maxBufferedChunks = AudioInputOptions::AudioLoadingMode::defaultMaxBufferedChunks,
        int64_t maxChunkLength = 480000, std::shared_ptr<VoiceActivityDetector> vad = nullptr);

    // ---- Captured samples ----

    std::vector<float> audioSamples() const override;
    std::vector<AudioEnergy> audioEnergy() const;
    std::vector<float> relativeEnergy() const override;
    int64_t relativeEnergyWindow() const override;
    void setRelativeEnergyWindow(int64_t window) override;
    AudioBufferCallback audioBufferCallback() const;
    void setAudioBufferCallback(AudioBufferCallback callback);
    int64_t minBufferLength() const;
    void setMinBufferLength(int64_t frames);
    bool isInputSuppressed() const;
    void setInputSuppressed(bool suppressed);
    void purgeAudioSamples(int64_t keepingLast) override;
    // Appends and measures one captured buffer, then hands it to the callback.
    void processBuffer(const std::vector<float>& buffer);
    void suppressInputIfNeeded(std::vector<float>& buffer) const;

    // ---- Microphone capture ----

    // Always granted here: the sound server has no per-application permission.
    static bool requestRecordPermission();
    // Input-capable devices, in the server's order; empty (with an error log line) when it cannot be asked.
    static std::vector<AudioDevice> getAudioDevices();
    // The server's default input, when it can be asked.
    static std::optional<AudioDevice> getDefaultAudioDevice();

    void startRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt,
                            AudioBufferCallback callback = nullptr) override;
    std::pair<AudioSampleStream, AudioSampleStream::Continuation> startStreamingRecordingLive(
        std::optional<AudioDeviceID> inputDeviceID = std::nullopt) override;
    void resumeRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt,
                             AudioBufferCallback callback = nullptr) override;
    void pauseRecording() override;
    void stopRecording() override;
    bool isCapturing() const;
    std::optional<AudioDeviceID> lastInputDevice() const;

    std::shared_ptr<platform::AudioEngine> setupEngine(std::optional<AudioDeviceID> inputDeviceID);
    void assignAudioInput(platform::AudioEngine& engine, AudioDeviceID inputDeviceID);
    // Nothing to prepare: the sound server needs no audio session set up before a capture.
    void setupAudioSessionForDevice() {}

private:
    void tapBuffer(const AudioBufferPtr& buffer, platform::AudioConverter* converter);

    // Everything the capture thread touches.
    mutable std::mutex stateMutex_;
    std::vector<float> audioSamples_;
    std::vector<AudioEnergy> audioEnergy_;
    int64_t relativeEnergyWindow_ = 20;
    AudioBufferCallback audioBufferCallback_;
    int64_t minBufferLength_ = 1600;
    bool isInputSuppressed_ = false;

    // The engine and its device; start, stop, pause and resume take this lock one at a time.
    mutable std::mutex engineMutex_;
    std::shared_ptr<platform::AudioEngine> audioEngine_;
    std::optional<AudioDeviceID> lastInputDevice_;

    // Lets stream termination handlers find out whether this processor still exists.
    struct Liveness {
        std::mutex mutex;
        AudioProcessor* processor = nullptr;
    };
    std::shared_ptr<Liveness> liveness_;
};

}  // namespace narvox
