#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/AudioPCMBuffer.h"

namespace platform {

// The sound server cannot be reached, or a capture stream cannot be set up or started.
class AudioEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An input device of the sound server (a PulseAudio source; PipeWire serves the same interface).
struct AudioHardwareDevice {
    uint32_t id = 0;  // the server's source index
    std::string name;  // display name; empty when the server gives none
    std::string serverName;
    uint32_t inputChannels = 0;
    bool isMonitor = false;  // the monitor of an output: what the machine plays
};

// Captures one input device through the sound server and hands fixed-size float buffers to a tap on the
// server connection's own thread.
class AudioEngine {
public:
    using TapBlock = std::function<void(const std::shared_ptr<AudioPCMBuffer>&)>;

    AudioEngine();
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Nothing when the server cannot be reached.
    static std::optional<std::vector<AudioHardwareDevice>> inputDevices();
    static std::optional<AudioHardwareDevice> defaultInputDevice();

    // Chooses the input by its id: 0 on success, a negative status when the server has no such source
    // (the default input is kept then). Throws AudioEngineError when the server cannot be reached.
    int setInputDevice(uint32_t deviceID);
    // The chosen input's format: float32, non-interleaved, its rate and channel count.
    // Throws AudioEngineError when the server cannot be reached.
    AudioFormat inputFormat();

    // The tap receives buffers of exactly bufferSize frames (at least 1) in the given format, which must have
    // the input's rate and channel count.
    void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block);
    void removeTap();

    void prepare() {}
    // Starts capture, or resumes it after pause(). Throws AudioEngineError.
    void start();
    void pause();
    // Ends capture; the tap stays installed for a later start.
    void stop();
    void reset();
    bool isRunning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
