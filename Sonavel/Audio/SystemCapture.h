#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {
struct SoundClientStream;
}

namespace sonavel {

class TrackWriter;
struct AudioProcess;

// Records the other side of a call: the mix of every playback stream of the machine except this
// process's own and the media players', one server recording per playback stream, following
// streams as they come and go. Where the server refuses per-stream recording, it records the
// default output's monitor instead (and says so once in the log). The mix runs on the capture's
// own thread on the monotonic clock, so the track keeps time while nothing plays, also while the
// sound server is gone: every `reconnect` it looks for streams the server ended or for a lost
// server, and records anew once the server is back.
class SystemCapture {
public:
    struct Timing {
        std::chrono::milliseconds latency{300};  // how long the mix waits for late streams
        std::chrono::milliseconds tick{50};
        std::chrono::milliseconds reconnect{500};
        // False records the whole output from the start, as where the server refuses to record
        // one application at a time.
        bool perStream = true;
    };

    SystemCapture();
    explicit SystemCapture(Timing timing);
    ~SystemCapture();
    SystemCapture(const SystemCapture&) = delete;
    SystemCapture& operator=(const SystemCapture&) = delete;

    // Throws SonavelError: "não consegui <step> (PulseAudio n)" with code n, or code 3 "saída de
    // áudio sem UID" when the server has no output; the capture then goes on trying every
    // `reconnect` until it records, or it is stopped.
    void start(std::shared_ptr<TrackWriter> writer);
    // Tears everything down and closes the writer's file. Any state, any number of times.
    void stop();

    // A 1.5-second trial capture into a throw-away file; an alert when it cannot start.
    static void probe();
    // The same, telling the caller too: the reason the capture could not start, or none.
    static std::optional<std::string> tryProbe();

    // True when this application's process or a media player plays the stream.
    static bool excluded(const AudioProcess& process);

    // Tests: the next `count` recordings of one playback stream are refused as the server refuses
    // a stream it does not know (yet), though the stream goes on playing.
    static void refuseStreamOpensForTesting(int count);
    // Tests: the next `count` recordings of one playback stream fail as an open whose request the
    // server did not answer in time.
    static void failStreamOpensForTesting(int count);

    // Tests: the call mix of one stream's blocks laid in turn, each with its stamp (in frames from
    // the mix's start, at most a few seconds on), from the start to the furthest frame laid.
    struct StampedBlock {
        std::vector<float> samples;
        std::int64_t stamp = 0;
    };
    static std::vector<float> mixForTesting(const std::vector<StampedBlock>& blocks);

    bool recordsWholeOutput() const;
    // The playback streams recorded now.
    std::vector<std::uint32_t> recordedStreams() const;

    struct Tap;

private:
    void run(std::stop_token stop);
    void refresh();
    // A recording the server ended, or no connection to the server at all.
    bool lostStreams() const;
    void openWholeOutput();
    // Hands the mix up to `host` to the writer, or only as far as the streams have delivered.
    void mixUntil(std::uint64_t host, bool everything, bool delivered = false);
    void add(Tap& tap, const float* samples, std::uint32_t frames, std::uint64_t hostTime);
    // mixMutex_ held, for the rest: a stream's block placed by its stamp (in frames of the mix,
    // none when unknown), held while it may be a backlog, or laid.
    void addLocked(Tap& tap, const float* samples, std::uint32_t frames, std::uint64_t hostTime, std::uint64_t now);
    void place(Tap& tap, const float* samples, std::uint32_t frames, std::optional<std::int64_t> at, std::uint64_t now);
    void hold(Tap& tap, const float* samples, std::uint32_t frames, std::optional<std::int64_t> at, std::uint64_t now);
    // Lays what the stream holds where it turned out to belong.
    void settle(Tap& tap, std::uint64_t now);
    void lay(Tap& tap, const float* samples, std::uint32_t frames, std::uint64_t now);

    const Timing timing_;
    std::shared_ptr<TrackWriter> writer_;
    std::uint64_t listener_ = 0;
    std::string wholeOutputSource_;

    mutable std::mutex tapsMutex_;  // the set of taps (changed on the capture's thread and by stop)
    std::map<std::uint32_t, std::unique_ptr<Tap>> taps_;  // by playback stream; UINT32_MAX: whole output
    bool wholeOutput_ = false;
    std::map<std::uint32_t, int> failedOpens_;  // by playback stream: opens failed in a row

    std::mutex mixMutex_;  // the mix below, added to on the server's thread
    std::uint64_t startHost_ = 0;
    std::int64_t emitted_ = 0;  // frames handed to the writer
    std::vector<float> pending_;  // mixed frames from `emitted_` on
    std::int64_t reached_ = 0;    // the furthest frame any stream has delivered
    std::set<Tap*> mixing_;       // every tap there is

    std::mutex queueMutex_;
    std::condition_variable_any wake_;
    bool refreshPending_ = false;
    // A listing failed (the server was gone): the streams are listed again once it answers, even
    // when another capture reconnected first and its connection's reports began after a call's
    // stream had already started.
    std::atomic<bool> listingOwed_{false};
    std::jthread worker_;
    std::mutex stopMutex_;  // one stop at a time
    bool started_ = false;
};

}  // namespace sonavel
