#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/AudioPCMBuffer.h"
#include "Platform/Audio/SoundServer.h"

namespace platform {

// The sound server cannot be reached, or a capture stream cannot be set up or started.
class AudioEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// When a tapped buffer was captured.
struct AudioTime {
    uint64_t hostTime = 0;  // monotonic-clock nanoseconds of its first frame
    bool hostTimeValid = false;
};

// Captures one input device through the sound server and hands fixed-size float buffers to a tap on the
// server connection's own thread.
class AudioEngine {
public:
    using TapBlock = std::function<void(const std::shared_ptr<AudioPCMBuffer>&, const AudioTime&)>;

    AudioEngine();
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // The server's inputs, monitors of its outputs left out, in the server's order. Throws
    // SoundServerError: stage connect when the server cannot be reached, request when the list fails.
    static std::vector<AudioHardwareDevice> inputDevices();
    // Nothing when the server cannot be reached or names no default input (the monitor of an output,
    // which the server names when it has no input, is not one).
    static std::optional<AudioHardwareDevice> defaultInputDevice();

    // Chooses the input by its id: 0 on success, a negative status when the server has no such input
    // (the default input is used then). Throws AudioEngineError when the server cannot be reached.
    int setInputDevice(uint32_t deviceID);
    // The chosen input (the default one when none was chosen); nothing before the server was asked.
    std::optional<AudioHardwareDevice> inputDevice() const;
    // The chosen input's format: float32, non-interleaved, its rate and channel count.
    // Throws AudioEngineError when the server cannot be reached or has no input.
    AudioFormat inputFormat();

    // The tap receives buffers of exactly bufferSize frames (at least 1) in the given format, which must have
    // the input's rate and channel count; only the last one of a capture, handed over by stop(), may be
    // shorter.
    void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block);
    void removeTap();

    void prepare() {}
    // Starts capture, or resumes it after pause(). Throws AudioEngineError.
    void start();
    void pause();
    // Ends capture, and hands the tap what it holds of a buffer not yet full: the last moment captured.
    // The tap stays installed for a later start.
    void stop();
    void reset();
    // Waits, at most `bound`, until the running capture has handed over what its input captured up
    // to `hostTime` (monotonic-clock nanoseconds): a server starved of the processor can hold a
    // second or two of it. False when it did not all come in time; true at once when nothing runs.
    bool waitForCaptured(uint64_t hostTime, std::chrono::milliseconds bound);
    bool isRunning() const;
    // The server ended a running capture (its input went away).
    bool ended() const;
    // The server name of the input the running capture records; empty when none runs.
    std::string sourceName() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
