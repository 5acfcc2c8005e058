#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sonavel/Audio/InputDevice.h"

namespace platform {
class AudioEngine;
}

namespace sonavel {

class TrackWriter;

// Records the user's side of a call into the microphone track. Starts on the best-ranked input;
// when that input has delivered nothing but exact zeros after `silenceCheck`, moves on to the next
// one, unless the user muted it at the sound server (then it stays and checks again). When the
// default input changes or its input goes away, it ranks the inputs anew and starts on the best
// (the new default, or the one the call app records). When the sound server ends its stream (a
// restart of the server), when it cannot start at all, or when the next input fails to start, it
// tries again every `reconnect` until an input records; the track writer fills the gap with
// silence. Its checks run on a thread of its own, one at a time, as the application's main queue
// would run them.
class MicCapture {
public:
    struct Timing {
        std::chrono::milliseconds silenceCheck{6000};
        std::chrono::milliseconds reconnect{500};
        // How long a stop waits for what the server still holds of the time before it.
        std::chrono::milliseconds drain{3000};
    };

    MicCapture();
    explicit MicCapture(Timing timing);
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // Throws SonavelError code 1 "nenhum microfone disponível" when the input has no usable format,
    // and the sound server's error when capture cannot start; the capture then goes on trying
    // every `reconnect` until an input records or it is stopped.
    void start(std::shared_ptr<TrackWriter> writer);
    // Stops capturing and closes the writer's file, the track reaching the moment of the stop: what
    // the server still holds of the time before it is taken first (for at most `drain`), and
    // what it never delivered is silence. Any state, any number of times.
    void stop();

    std::vector<InputDevice> candidates() const;
    // Index into candidates() of the input in use.
    int current() const;
    // The server name of the input in use (empty before start).
    std::string currentSource() const;
    // Whether the server reports the input in use muted (the user's mute key, or turned all the
    // way down): it then delivers exact zeros. Asks the server; false when it cannot be asked.
    bool mutedNow() const;

private:
    void installAndStart();  // engineMutex_ held
    void run(std::stop_token stop);
    void silenceCheck();
    void configurationChange();
    void watchStream();
    void scheduleSilenceCheck();

    const Timing timing_;
    std::unique_ptr<platform::AudioEngine> engine_;
    std::shared_ptr<TrackWriter> writer_;
    std::uint64_t listener_ = 0;
    std::vector<InputDevice> candidates_;
    int current_ = 0;
    std::string defaultSource_;
    std::atomic<float> devicePeak_{0};
    bool stopped_ = false;
    bool lost_ = false;    // nothing records (the server ended our stream, or a start failed) until the watch
                           // gets one back
    std::string source_;   // the server name of the input last started
    bool mutedSeen_ = false;  // source_ was muted when installed or at the last silence check
    bool moveFailed_ = false;  // the last move of the silence check failed and was alerted
    bool neverStarted_ = false;  // start failed, and no input has recorded since
    // The notices of this capture that an input recording again makes untrue ("Microfone parou
    // durante a gravação", "Microfone não trocou"): shown under these identifiers, and taken down
    // once an input starts again.
    const std::string stoppedNotice_, notMovedNotice_;
    bool stoppedTold_ = false, notMovedTold_ = false;
    std::uint64_t started_ = 0;  // under the notices' lock: its number among the captures started (0: none)
    // engine_, candidates_, current_, stopped_, defaultSource_, lost_, mutedSeen_, moveFailed_, neverStarted_,
    // stoppedTold_, notMovedTold_
    mutable std::mutex engineMutex_;

    // The checks' queue.
    std::mutex queueMutex_;
    std::condition_variable_any wake_;
    bool checkPending_ = false;
    std::chrono::steady_clock::time_point checkAt_;
    bool configChanged_ = false;
    std::jthread worker_;
    std::mutex stopMutex_;  // one stop at a time
};

}  // namespace sonavel
