// Microphone capture of AudioProcessor, over the sound server.
#include <string>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Audio/AudioConverter.h"
#include "Platform/Audio/AudioEngine.h"
#include "TessarCore/Logging.h"

namespace narvox {

// Captures microphone input and stores it as 16 kHz samples. setupEngine builds and starts an
// engine whose tap runs tapBuffer, which resamples, flattens and if asked silences a buffer before
// processBuffer stores it and calls the callback. Start, resume, pause and stop swap or drive
// audioEngine_ under engineMutex_, while samples and callback sit behind stateMutex_; where both
// are held, engineMutex_ is taken first. Streaming is the same live capture with a callback that
// feeds a stream, and liveness_ lets the stream's end reach a processor that may already be gone.
AudioProcessor::AudioProcessor() : liveness_(std::make_shared<Liveness>()) { liveness_->processor = this; }

// Clears the liveness pointer under its mutex before stopping capture, so a stream termination
// handler has either finished with this object or finds null. Capture must then stop here, because
// the tap holds a bare this pointer.
AudioProcessor::~AudioProcessor() {
    {
        std::lock_guard lock(liveness_->mutex);
        liveness_->processor = nullptr;
    }
    stopRecording();
}

bool AudioProcessor::requestRecordPermission() { return true; }

// An empty result can mean no input device or a failed listing; the log line is what tells them
// apart. Exceptions other than SoundServerError pass through to the caller.
std::vector<AudioDevice> AudioProcessor::getAudioDevices() {
    std::vector<platform::AudioHardwareDevice> devices;
    try {
        devices = platform::AudioEngine::inputDevices();
    } catch (const platform::SoundServerError& e) {
        // A server that cannot be reached has no device count; one that fails the listing has no ids.
        tessar::Logging::error(e.stage() == platform::SoundServerError::Stage::connect
                                   ? "Error: Unable to get the number of audio devices."
                                   : "Error: Unable to get the audio device IDs.");
        return {};
    }
    std::vector<AudioDevice> result;
    for (const auto& device : devices) result.emplace_back(device.id, device.name);
    return result;
}

std::optional<AudioDevice> AudioProcessor::getDefaultAudioDevice() {
    const auto device = platform::AudioEngine::defaultInputDevice();
    if (!device) return std::nullopt;
    return AudioDevice(device->id, device->name);
}

// A refused device is logged and not thrown, so setupEngine carries on with the engine after a
// failure here.
void AudioProcessor::assignAudioInput(platform::AudioEngine& engine, AudioDeviceID inputDeviceID) {
    const int status = engine.setInputDevice(inputDeviceID);
    if (status != 0) {
        tessar::Logging::error("Error setting Audio Unit property: " + std::to_string(int32_t(status)));
    } else {
        tessar::Logging::info("Successfully set input device.");
    }
}

std::shared_ptr<platform::AudioEngine> AudioProcessor::setupEngine(std::optional<AudioDeviceID> inputDeviceID) {
    auto engine = std::make_shared<platform::AudioEngine>();
    // The device is chosen before the input format is read, because the tap and the converter are
    // both built from that format.
    if (inputDeviceID) assignAudioInput(*engine, *inputDeviceID);
    const platform::AudioFormat input = engine->inputFormat();
    const auto nodeFormat = platform::AudioFormat::standard(input.sampleRate(), input.channelCount());
    if (!nodeFormat) throw WhisperError::audioProcessingFailed("Failed to create node format");
    const auto desiredFormat = platform::AudioFormat::standard(16000, 1);
    if (!desiredFormat) throw WhisperError::audioProcessingFailed("Failed to create desired format");
    std::shared_ptr<platform::AudioConverter> converter = platform::AudioConverter::make(*nodeFormat, *desiredFormat);
    if (!converter) throw WhisperError::audioProcessingFailed("Failed to create audio converter");

    // minBufferLength() locks stateMutex_, so setupEngine must not be called with that mutex held.
    // The range check guards the narrowing cast below: 4294967296 frames would otherwise wrap to
    // 0.
    const int64_t frames = minBufferLength();
    if (frames < 0 || frames > int64_t(UINT32_MAX)) {
        throw WhisperError::audioProcessingFailed("Failed to create node format");
    }
    // The processor stops capture before it goes away, and no tap call runs past a stop, so the tap
    // may point at it directly.
    engine->installTap(uint32_t(frames), *nodeFormat,
                       [this, converter](const AudioBufferPtr& buffer, const platform::AudioTime&) {
                           tapBuffer(buffer, converter.get());
                       });
    // The tap is in place before the engine starts. The lambda shares ownership of the converter,
    // which therefore lives as long as the tap does.
    engine->prepare();
    engine->start();
    return engine;
}

void AudioProcessor::tapBuffer(const AudioBufferPtr& buffer, platform::AudioConverter* converter) {
    AudioBufferPtr converted = buffer;
    // Input already at 16000 Hz skips the converter, and converted then aliases the engine's own
    // buffer, which convertBufferToArray clears to zeros as it reads.
    if (buffer->format().sampleRate() != 16000) {
        try {
            converted = resampleBuffer(buffer, *converter);
        } catch (const std::exception& e) {
            // A buffer that fails to convert is dropped whole, so neither the samples nor the
            // energy history gains an entry for it.
            tessar::Logging::error("Failed to resample buffer: " + errorText(e));
            return;
        }
    }
    std::vector<float> samples = convertBufferToArray(*converted, 1024);
    // Silencing comes before processBuffer, so the stored samples, the energy record and the
    // callback all see zeros, while the sample count still advances with time.
    suppressInputIfNeeded(samples);
    processBuffer(samples);
}

void AudioProcessor::startRecordingLive(std::optional<AudioDeviceID> inputDeviceID, AudioBufferCallback callback) {
    {
        // This lock ends before setupEngine runs, since setupEngine takes stateMutex_ again. The
        // old history is gone even if the new engine then fails to start.
        std::lock_guard lock(stateMutex_);
        audioSamples_.clear();
        audioEnergy_.clear();
    }
    std::lock_guard engineLock(engineMutex_);
    auto engine = setupEngine(inputDeviceID);
    // The swap happens once the new engine has started, so an exception from setupEngine leaves
    // the earlier engine, callback and device in place.
    std::shared_ptr<platform::AudioEngine> previous = std::exchange(audioEngine_, engine);
    setAudioBufferCallback(std::move(callback));
    lastInputDevice_ = inputDeviceID;
    if (previous) {
        previous->removeTap();
        previous->stop();
    }
}

// Continues a capture without clearing the collected samples. Two absent device IDs compare equal,
// so resuming the default input restarts the existing engine; after stopRecording there is no
// engine and that branch does nothing.
void AudioProcessor::resumeRecordingLive(std::optional<AudioDeviceID> inputDeviceID, AudioBufferCallback callback) {
    std::lock_guard engineLock(engineMutex_);
    const bool sameDevice = inputDeviceID == lastInputDevice_;
    if (sameDevice) {
        if (audioEngine_) audioEngine_->start();
    } else {
        auto engine = setupEngine(inputDeviceID);
        std::shared_ptr<platform::AudioEngine> previous = std::exchange(audioEngine_, engine);
        // The device now capturing is the one a later resume compares against.
        lastInputDevice_ = inputDeviceID;
        if (previous) {
            previous->removeTap();
            previous->stop();
        }
    }
    // An empty callback keeps the one already set, unlike startRecordingLive, which replaces it
    // even with an empty one.
    if (callback) setAudioBufferCallback(std::move(callback));
}

void AudioProcessor::pauseRecording() {
    std::lock_guard engineLock(engineMutex_);
    // The engine and its tap are kept, which is what lets a resume on the same device simply start
    // it again.
    if (audioEngine_) audioEngine_->pause();
}

void AudioProcessor::stopRecording() {
    std::shared_ptr<platform::AudioEngine> engine;
    {
        std::lock_guard engineLock(engineMutex_);
        // Taking the engine out under the lock makes repeated or concurrent stops harmless: the
        // later one finds null and returns. The teardown then runs without engineMutex_, so
        // isCapturing() need not wait for it.
        engine = std::exchange(audioEngine_, nullptr);
    }
    if (!engine) return;
    engine->removeTap();
    engine->stop();
    engine->reset();
}

bool AudioProcessor::isCapturing() const {
    std::lock_guard engineLock(engineMutex_);
    return audioEngine_ && audioEngine_->isRunning();
}

std::optional<AudioDeviceID> AudioProcessor::lastInputDevice() const {
    std::lock_guard engineLock(engineMutex_);
    return lastInputDevice_;
}

std::pair<AudioSampleStream, AudioSampleStream::Continuation> AudioProcessor::startStreamingRecordingLive(
    std::optional<AudioDeviceID> inputDeviceID) {
    auto [stream, continuation] = AudioSampleStream::makeStream();
    std::weak_ptr<Liveness> weak = liveness_;
    // The handler holds a weak reference, so a stream may outlive the processor. It keeps the
    // liveness mutex until the stop is complete, which makes a destructor running meanwhile wait
    // before the members go away.
    continuation.setOnTermination([weak] {
        if (auto liveness = weak.lock()) {
            std::lock_guard lock(liveness->mutex);
            if (AudioProcessor* processor = liveness->processor) {
                processor->setAudioBufferCallback(nullptr);
                processor->stopRecording();
            }
        }
    });
    try {
        startRecordingLive(inputDeviceID,
                           [continuation](const std::vector<float>& samples) { continuation.yield(samples); });
    } catch (...) {
        // A failed start is not thrown to the caller; the pair is still returned, and the error is
        // handed to the stream as its ending.
        continuation.finish(std::current_exception());
    }
    return {std::move(stream), continuation};
}

}  // namespace narvox
