#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A request to the sound server that failed. `code` is the server library's error number (0 when it
// gave none); `stage` tells a server that cannot be reached from one that failed a request.
class SoundServerError : public std::runtime_error {
public:
    enum class Stage { connect, request, stream };
    SoundServerError(Stage stage, int code, const std::string& message)
        : std::runtime_error(message), stage_(stage), code_(code) {}
    Stage stage() const { return stage_; }
    int code() const { return code_; }
    // The server has no such device or stream (it went away meanwhile).
    bool isMissingEntity() const;
    // No server listens where the client looked (none running for this user, or its socket gone).
    bool isServerNotRunning() const;
    // The error the server gives for a device or stream it does not know.
    static SoundServerError missingEntity(Stage stage, const std::string& message);
    // The error of a request the server did not answer in time.
    static SoundServerError timedOut(Stage stage, const std::string& message);

private:
    Stage stage_;
    int code_;
};

// An input of the sound server (a PulseAudio source; PipeWire serves the same interface).
struct AudioHardwareDevice {
    uint32_t id = 0;   // the server's source index
    std::string name;  // display name; empty when the server gives none
    std::string serverName;
    uint32_t inputChannels = 0;
    uint32_t sampleRate = 0;
    bool isMonitor = false;  // the monitor of an output: what the machine plays
    bool running = false;    // some client is recording from it now
    bool muted = false;      // muted or turned down to 0 at the server (a mic-mute key, the desktop's
                             // settings): it delivers exact zeros
    // What the server says about the hardware behind it (empty when unknown).
    std::string bus;         // device.bus: "usb", "bluetooth", "pci", ...
    std::string formFactor;  // device.form_factor: "internal", "headset", "webcam", ...
    std::string deviceClass; // device.class: "sound", "filter", "monitor", "abstract", ...
    std::string mediaClass;  // media.class, set by PipeWire: "Audio/Source", "Audio/Source/Virtual", ...
};

// A client's stream: a playback stream (sink input) or a recording stream (source output).
struct SoundClientStream {
    uint32_t index = 0;
    uint32_t device = 0;        // the sink (playback) or source (recording) it is connected to
    std::string deviceName;     // that device's server name
    std::string monitorSource;  // playback only: the monitor source of its sink
    bool deviceIsMonitor = false;  // recording only: it records a monitor or no source, not an input
    bool corked = false;
    int32_t pid = 0;            // application.process.id, 0 when not given
    std::string binary;         // application.process.binary
    std::string appName;        // application.name
    std::string appID;          // application.id
    std::string flatpakID;      // the sandbox's application id, when the client runs in a Flatpak
};

struct SoundServerInfo {
    std::string defaultSink;
    std::string defaultSinkMonitor;  // the source that records what the default sink plays
    std::string defaultSource;
};

// What changed on the server.
struct SoundEvent {
    enum class Kind { source, sink, playbackStream, recordingStream, server };
    enum class Change { added, removed, changed };
    Kind kind;
    Change change;
    uint32_t index;
};

// The process's one connection to the sound server, with one event thread. It connects on first use
// and again after the server went away. Requests wait for the answer up to a time limit, so a wedged
// server cannot hang the caller; they throw SoundServerError. They must not be made from a listener.
class SoundServer {
public:
    static SoundServer& shared();

    std::vector<AudioHardwareDevice> sources();
    SoundServerInfo info();
    std::vector<SoundClientStream> playbackStreams();
    std::vector<SoundClientStream> recordingStreams();
    // Whether the connection is up now; asks nothing of the server and does not connect.
    bool connected();

    // Listeners run on the server's event thread: they must return quickly and make no requests.
    // After removeListener returns, that listener does not run again.
    using Listener = std::function<void(const SoundEvent&)>;
    uint64_t addListener(Listener listener);
    void removeListener(uint64_t id);

    // How long a request waits for the server (default 5 s).
    static void setRequestTimeout(std::chrono::milliseconds timeout);

    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;
    ~SoundServer();

private:
    SoundServer();
    friend class SoundRecording;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One recording stream of 32-bit float interleaved samples from a source, or from the monitor of one
// playback stream. The block runs on the server's event thread with the frames delivered and the
// monotonic-clock time (ns) of the first of them, 0 when unknown.
class SoundRecording {
public:
    struct Options {
        std::string source;                  // server name; empty for the default source
        std::optional<uint32_t> playbackStream;  // record only this playback stream of a monitor source
        uint32_t sampleRate = 48000;
        uint32_t channels = 1;
        uint32_t fragmentFrames = 1024;      // how much the server hands over at a time
        std::string name = "capture";
        bool follow = true;                  // may the server move it when the source goes away
    };
    using Block = std::function<void(const float* samples, uint32_t frames, uint64_t hostTime)>;

    // Connects and waits until the stream runs. Throws SoundServerError.
    SoundRecording(const Options& options, Block block);
    // Closes; no block runs after it returns.
    ~SoundRecording();
    SoundRecording(const SoundRecording&) = delete;
    SoundRecording& operator=(const SoundRecording&) = delete;

    void setPaused(bool paused);
    // The server ended the stream (its source or the monitored stream went away).
    bool ended() const;
    // The source the stream records from.
    std::string sourceName() const;

    // Tests: the next delivery of any recording of the process first holds the server's event
    // thread for `hold`, as a process starved of the processor stands still while the server goes
    // on. True once a delivery took it, false when none came `within`.
    static bool holdDeliveriesForTesting(std::chrono::milliseconds hold, std::chrono::milliseconds within);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Nanoseconds of the monotonic clock, the host clock of both captures.
uint64_t monotonicNanoseconds();

}  // namespace platform
