#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Sonavel/Audio/Chunker.h"
#include "Sonavel/Audio/MicCapture.h"
#include "Sonavel/Audio/SystemCapture.h"
#include "Sonavel/Session/RecordingSession.h"
#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Support/Clock.h"

namespace sonavel {

class TrackWriter;

// One running recording: the microphone and call-audio captures, the writers of "eu.caf" and
// "outros.caf" in the meeting folder, a live chunker per track, a live loop that transcribes the
// ready chunks every 2 s, a level loop that publishes both meters every 0.15 s and every 2 s
// checks the tracks (silent, stalled, no longer written), and a loop that hands the tracks to the
// disk every 2 s. The loops run on threads of their own;
// the signals come from those threads (Qt queues them to receivers on other threads). The
// accessors may be called from any thread.
class Session : public QObject, public RecordingSession {
    Q_OBJECT
    Q_PROPERTY(float micLevel READ micLevel NOTIFY levelsChanged)
    Q_PROPERTY(float callLevel READ callLevel NOTIFY levelsChanged)

public:
    using Transcriber = std::function<std::vector<Segment>(const std::vector<float>& samples, double offset,
                                                           Channel channel)>;

    struct Options {
        std::chrono::milliseconds livePeriod{2000};  // also how often the tracks are checked and synced
        std::chrono::milliseconds levelPeriod{150};
        std::chrono::milliseconds silentAfter{90000};  // a track with no audio by then is warned about
        // A track that delivered and then took in nothing for this long is warned about.
        std::chrono::milliseconds stalledAfter{10000};
        // How much of each track a full disk may leave waiting in memory for room before the
        // recording ends.
        std::chrono::milliseconds heldOnFullDisk{60000};
        MicCapture::Timing mic;
        SystemCapture::Timing sys;
        std::size_t maxBacklog = Chunker::defaultMaxBacklog;
        Transcriber transcribe;  // the engine's live transcription when empty
        // Time since the machine started, its sleeps included, on a clock nobody sets: the
        // recording's length is measured on it, so that the wall clock set back or forward during
        // the call (a time server's correction) moves neither its end nor its length. The
        // system's own when empty.
        std::function<std::chrono::nanoseconds()> sinceBoot;
    };

    explicit Session(Meeting meeting);
    Session(Meeting meeting, Options options);
    // Stops the captures and waits for the loops; the owner stops (or discards) the recording
    // before it lets go of the session.
    ~Session() override;

    // Makes both track files, starts both captures and both loops. Throws the track file's error
    // when a file cannot be made (nothing started then), and SonavelError code 10 when neither
    // capture starts.
    void start() override;
    // Ends the recording: stops both captures (closing the files), waits for the live loop,
    // transcribes what is left and returns the meeting with its end time (when the captures
    // ended, by this call or an earlier endCaptures()) and live segments.
    Meeting stop() override;
    // Ends the recording without the final transcription (a discarded recording): stops both
    // captures and returns; the live loop ends after its current sleep or transcription.
    void discard() override;
    // The same, the captures stopped by endCapturesSoon().
    void discardSoon(std::function<void()> closed) override;
    // Sets `stopping` and stops both captures (closing the files) without waiting for the loops.
    void endCaptures() override;
    // Sets `stopping`, takes the end time and stops both captures on a thread of the session's
    // own, which then runs `closed`; returns at once. stop() and the destructor wait for it.
    void endCapturesSoon(std::function<void()> closed) override;
    // Both loops have ended (or never ran), and so has a stop of the captures begun by
    // endCapturesSoon().
    bool idle() const override;
    std::optional<double> callQuietSeconds() const override;
    std::optional<Date> endedAt() const override;
    std::optional<double> ranSeconds() const override { return runningTime().seconds(); }

    Meeting meeting() const override;
    Session* session() override { return this; }
    // The user's typed notes, written into the recording's meeting.
    void setNotes(const std::string& notes) override;
    std::vector<Segment> live() const override;
    float micLevel() const { return micLevel_.load(); }
    float callLevel() const { return callLevel_.load(); }
    Date origin() const { return origin_; }
    // How long the recording has run, on the clock its end is measured on (see `sinceBoot`): what
    // the clocks during the call show. Holds no reference to the session.
    RunningTime runningTime() const { return RunningTime(options_.sinceBoot, originBoot_); }
    std::uint64_t originHost() const { return originHost_; }
    bool stopping() const { return stopping_.load(); }
    bool running() const { return running_.load(); }

    MicCapture& mic() { return *mic_; }
    SystemCapture& sys() { return *sys_; }
    std::shared_ptr<TrackWriter> micWriter() const;
    std::shared_ptr<TrackWriter> sysWriter() const;
    const Chunker& micChunker() const { return micChunker_; }
    const Chunker& sysChunker() const { return sysChunker_; }

signals:
    void liveChanged();
    void levelsChanged();
    // A track could not be written: both captures were stopped and the files closed with what they
    // hold. The owner stops the session to keep the meeting.
    void recordingFailed(const QString& message);

private:
    void liveLoop();
    void levelLoop();
    // Hands both tracks to the disk every live period.
    void syncLoop();
    // Transcribes ready chunks: one of each track, or with force all that is left. True when it took one.
    bool drain(bool force);
    void health();
    void tellWhatTheStopLost();  // after the loops have ended
    bool micMutedByUser();  // level loop only
    void warnOnce(const std::string& key, const std::string& title, const std::string& body);
    // Takes down the warning of that key, if one was given (once).
    void withdrawWarning(const std::string& key);
    static std::string warningNotice(const std::string& key, const std::string& meetingID);
    // The warnings that tell of a track while it records ("mic", "sys").
    static bool endsWithRecording(const std::string& key);
    // Whether the warning of that key is over once the recording has ended: those of the tracks,
    // and every one of a discarded recording (its meeting is gone). stateMutex_ held.
    bool endsWithThisRecording(const std::string& key) const;
    // At the end of the recording: takes down those warnings, and raises none of them from then on.
    void endWarnings();
    // The recording is not to be kept: every warning of it goes, and none comes from then on.
    void markDiscarded();
    void endLoops();
    void wakeLoops();
    // The present on the recording's clock: its wall-clock start plus the time gone since.
    Date sinceOrigin() const;

    Options options_;
    mutable std::mutex stateMutex_;  // meeting_, live_, warned_, told_, withdrawn_, recordingOver_, discarded_
    Meeting meeting_;
    std::vector<Segment> live_;
    std::set<std::string> warned_;
    std::set<std::string> told_;       // warnings whose notice has been handed over
    std::set<std::string> withdrawn_;  // warnings taken down
    bool recordingOver_ = false;       // the recording has ended (endWarnings)
    bool discarded_ = false;           // the user asked for the recording not to be kept
    std::atomic<float> micLevel_{0};
    std::atomic<float> callLevel_{0};
    const Date origin_;
    const std::chrono::nanoseconds originBoot_;
    const std::chrono::steady_clock::time_point originSteady_;
    const std::uint64_t originHost_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    bool writeFailed_ = false;  // level loop only
    // The track whose capture did not start ("eu.caf" or "outros.caf"), told as an incomplete
    // recording until it records; set before the loops start, then level loop only.
    std::string unstarted_;
    bool micMutedSeen_ = false;  // level loop only: the microphone was muted at the last check
    // Level loop only: each track's frames at the last look and when they last grew.
    struct Progress {
        std::int64_t frames = 0;
        std::chrono::steady_clock::time_point since;
    };
    Progress micProgress_;
    Progress sysProgress_;

    // The chunkers outlive the captures and writers: a capture's teardown still hands its last
    // samples through the writer to its chunker.
    Chunker micChunker_;
    Chunker sysChunker_;
    std::shared_ptr<TrackWriter> micWriter_;
    std::shared_ptr<TrackWriter> sysWriter_;
    std::unique_ptr<MicCapture> mic_;
    std::unique_ptr<SystemCapture> sys_;
    // Takes the end time and sets `stopping`, once.
    void markEnded();

    mutable std::mutex capturesMutex_;  // one stop of the captures at a time
    mutable std::mutex endMutex_;       // capturesEnded_, ender_
    std::optional<Date> capturesEnded_;  // under endMutex_: when the recording ended
    std::atomic<int> loopsRunning_{0};  // the loops, and the ender while it runs
    std::thread ender_;  // the stop of the captures begun by endCapturesSoon()

    std::mutex loopMutex_;
    std::condition_variable loopWake_;
    std::thread loop_;
    std::thread levels_;
    std::thread syncer_;
};

}  // namespace sonavel
