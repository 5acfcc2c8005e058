#include "Platform/Audio/AudioEngine.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace platform {

namespace {

// The server's default input, when it is one: with no microphone at all the server names the
// monitor of an output, and recording it would take what the machine plays for the user's voice.
std::optional<AudioHardwareDevice> findDefault(const std::vector<AudioHardwareDevice>& sources,
                                               const std::string& name) {
    for (const auto& d : sources) {
        if (d.serverName == name && !d.isMonitor && d.inputChannels > 0) return d;
    }
    return std::nullopt;
}

}  // namespace

struct AudioEngine::Impl {
    std::optional<AudioHardwareDevice> device;  // the chosen input; the default when not set
    std::unique_ptr<SoundRecording> recording;
    bool paused = false;

    // Tap state; touched on the server's thread while a recording exists.
    std::mutex tapMutex;
    TapBlock tap;
    uint32_t tapFrames = 0;
    std::optional<AudioFormat> tapFormat;
    std::shared_ptr<AudioPCMBuffer> pendingBuffer;
    AudioTime pendingTime;
    // The host time up to which the recording has delivered, and its rate.
    uint64_t capturedUntil = 0;
    uint32_t deliveryRate = 48000;
    std::condition_variable delivered;

    AudioHardwareDevice chosenDevice() {
        if (device) return *device;
        try {
            SoundServer& server = SoundServer::shared();
            auto sources = server.sources();
            if (auto d = findDefault(sources, server.info().defaultSource)) return *d;
        } catch (const SoundServerError& e) {
            throw AudioEngineError(e.what());
        }
        throw AudioEngineError("The sound server has no input device");
    }

    // Splits interleaved samples into the tap's fixed-size planar buffers.
    void deliver(const float* samples, uint32_t frameCount, uint64_t hostTime) {
        std::vector<std::pair<std::shared_ptr<AudioPCMBuffer>, AudioTime>> full;
        TapBlock block;
        {
            std::lock_guard lock(tapMutex);
            const uint64_t span = uint64_t(double(frameCount) * 1e9 / std::max<uint32_t>(deliveryRate, 1));
            if (hostTime != 0) {
                capturedUntil = hostTime + span;
            } else if (capturedUntil != 0) {
                capturedUntil += span;
            }
            delivered.notify_all();
            if (!tap || !tapFormat || tapFrames == 0) return;
            block = tap;
            const uint32_t channels = tapFormat->channelCount();
            const double rate = tapFormat->sampleRate();
            uint32_t frames = frameCount;
            uint32_t done = 0;
            while (frames > 0) {
                if (!pendingBuffer) {
                    pendingBuffer = AudioPCMBuffer::make(*tapFormat, tapFrames);
                    if (!pendingBuffer) return;
                    pendingTime = {};
                    if (hostTime != 0) {
                        pendingTime.hostTime = hostTime + uint64_t(double(done) * 1e9 / rate);
                        pendingTime.hostTimeValid = true;
                    }
                }
                const uint32_t have = pendingBuffer->frameLength();
                const uint32_t take = std::min(frames, tapFrames - have);
                for (uint32_t c = 0; c < channels; ++c) {
                    float* out = pendingBuffer->floatChannelData(c) + have;
                    for (uint32_t i = 0; i < take; ++i) out[i] = samples[size_t(i) * channels + c];
                }
                pendingBuffer->setFrameLength(have + take);
                samples += size_t(take) * channels;
                frames -= take;
                done += take;
                if (pendingBuffer->frameLength() == tapFrames) {
                    full.emplace_back(std::exchange(pendingBuffer, nullptr), pendingTime);
                }
            }
        }
        // Outside the lock: the tap may stop or reconfigure capture.
        for (const auto& [buffer, time] : full) block(buffer, time);
    }

    void open() {
        const AudioHardwareDevice input = chosenDevice();
        std::optional<AudioFormat> format;
        uint32_t frames = 1;
        {
            std::lock_guard tapLock(tapMutex);
            format = tapFormat;
            frames = tapFrames;
            pendingBuffer.reset();
        }
        SoundRecording::Options options;
        options.source = input.serverName;
        options.sampleRate = format ? uint32_t(format->sampleRate())
                                    : (input.sampleRate ? input.sampleRate : 48000);
        options.channels = format ? format->channelCount() : std::max<uint32_t>(1, input.inputChannels);
        // The server hands data over at least as often as a tap of this size at 48 kHz would fill:
        // a slow input (a headset's 8 kHz call profile) is not left waiting half a second.
        const uint32_t timely = std::max<uint32_t>(1, uint32_t(uint64_t(frames) * options.sampleRate / 48000));
        options.fragmentFrames = std::max<uint32_t>(std::min(frames, timely), 1);
        options.name = "capture";
        {
            std::lock_guard tapLock(tapMutex);
            deliveryRate = options.sampleRate;
            capturedUntil = 0;
        }
        try {
            recording = std::make_unique<SoundRecording>(
                options, [this](const float* s, uint32_t n, uint64_t host) { deliver(s, n, host); });
        } catch (const SoundServerError& e) {
            throw AudioEngineError(e.what());
        }
        paused = false;
    }
};

AudioEngine::AudioEngine() : impl_(std::make_unique<Impl>()) {}

AudioEngine::~AudioEngine() { impl_->recording.reset(); }

std::vector<AudioHardwareDevice> AudioEngine::inputDevices() {
    std::vector<AudioHardwareDevice> devices = SoundServer::shared().sources();
    std::erase_if(devices, [](const AudioHardwareDevice& d) { return d.isMonitor || d.inputChannels == 0; });
    return devices;
}

std::optional<AudioHardwareDevice> AudioEngine::defaultInputDevice() {
    try {
        SoundServer& server = SoundServer::shared();
        auto sources = server.sources();
        return findDefault(sources, server.info().defaultSource);
    } catch (const SoundServerError&) {
        return std::nullopt;
    }
}

int AudioEngine::setInputDevice(uint32_t deviceID) {
    std::vector<AudioHardwareDevice> sources;
    try {
        sources = SoundServer::shared().sources();
    } catch (const SoundServerError& e) {
        throw AudioEngineError(e.what());
    }
    for (auto& device : sources) {
        if (device.id == deviceID && device.inputChannels > 0 && !device.isMonitor) {
            impl_->device = device;
            return 0;
        }
    }
    // An input chosen before and gone now (unplugged, a headset's profile switch) would only fail to open.
    impl_->device.reset();
    return -1;
}

std::optional<AudioHardwareDevice> AudioEngine::inputDevice() const { return impl_->device; }

AudioFormat AudioEngine::inputFormat() {
    const AudioHardwareDevice input = impl_->chosenDevice();
    // The source's own rate, so the server does not resample before we do.
    const uint32_t rate = input.sampleRate > 0 ? input.sampleRate : 48000;
    return *AudioFormat::standard(rate, std::max<uint32_t>(1, input.inputChannels));
}

void AudioEngine::installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
    std::lock_guard lock(impl_->tapMutex);
    impl_->tap = std::move(block);
    impl_->tapFrames = std::max<uint32_t>(1, bufferSize);
    impl_->tapFormat = format;
    impl_->pendingBuffer.reset();
}

void AudioEngine::removeTap() {
    std::lock_guard lock(impl_->tapMutex);
    impl_->tap = nullptr;
    impl_->pendingBuffer.reset();
}

void AudioEngine::start() {
    if (impl_->recording && !impl_->recording->ended()) {
        impl_->recording->setPaused(false);
        impl_->paused = false;
        return;
    }
    impl_->recording.reset();
    impl_->open();
}

void AudioEngine::pause() {
    if (!impl_->recording) return;
    impl_->recording->setPaused(true);
    impl_->paused = true;
}

void AudioEngine::stop() {
    // Once the recording is gone nothing is delivered any more: the rest goes to the tap in order.
    impl_->recording.reset();
    std::shared_ptr<AudioPCMBuffer> rest;
    AudioTime time;
    TapBlock block;
    {
        std::lock_guard lock(impl_->tapMutex);
        if (!impl_->tap || !impl_->pendingBuffer || impl_->pendingBuffer->frameLength() == 0) return;
        rest = std::exchange(impl_->pendingBuffer, nullptr);
        time = impl_->pendingTime;
        block = impl_->tap;
    }
    block(rest, time);
}

void AudioEngine::reset() {}

bool AudioEngine::waitForCaptured(uint64_t hostTime, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(impl_->tapMutex);
    while (impl_->capturedUntil < hostTime) {
        if (!isRunning() || std::chrono::steady_clock::now() >= deadline) return !isRunning();
        // In slices: the server ending the recording wakes nobody here.
        impl_->delivered.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
    return true;
}

bool AudioEngine::isRunning() const { return impl_->recording && !impl_->paused && !impl_->recording->ended(); }

bool AudioEngine::ended() const { return impl_->recording && impl_->recording->ended(); }

std::string AudioEngine::sourceName() const { return impl_->recording ? impl_->recording->sourceName() : ""; }

}  // namespace platform
