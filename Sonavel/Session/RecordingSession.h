#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Sonavel/Store/Meeting.h"

namespace sonavel {

class Session;

// What the application model needs of one running recording. The recording session is the real
// one; tests stand in for it.
class RecordingSession {
public:
    virtual ~RecordingSession() = default;
    // The recording's meeting as it stands (the live view may have written its notes).
    virtual Meeting meeting() const = 0;
    // The notes the user types during the recording, kept in its meeting (stop() hands them back).
    virtual void setNotes(const std::string& notes) = 0;
    // Starts both captures and the track files; throws std::exception whose what() tells the
    // user why nothing could be recorded.
    virtual void start() = 0;
    // Ends the captures, drains the live transcription and returns the finished meeting (end
    // time, offsets, live segments). Blocks; the model calls it off the main thread.
    virtual Meeting stop() = 0;
    // Marks the session stopping and stops both captures at once, draining nothing. Returns at
    // once; the live loop ends on its own (see idle()).
    virtual void discard() = 0;
    // The same, without waiting for the captures: they let go of the sound server on a thread of
    // the session's own, and `closed` runs there once the track files are closed.
    virtual void discardSoon(std::function<void()> closed) {
        discard();
        if (closed) closed();
    }
    // Marks the session stopping and stops both captures at once: the track files are closed when
    // it returns. Nothing waits for the live loop; stop() then drains.
    virtual void endCaptures() {}
    // The same, without waiting: the recording ends now (its end time is taken and nothing more
    // is recorded), while the captures let go of the sound server on a thread of the session's
    // own (a server that hangs holds a capture's stop for as long as its requests may wait), and
    // `closed` runs there once the track files are closed. stop() waits for them.
    virtual void endCapturesSoon(std::function<void()> closed) {
        endCaptures();
        if (closed) closed();
    }
    // Nothing of the session runs any more (its loops have ended): letting go of it waits for
    // nothing.
    virtual bool idle() const { return true; }
    // How long the call track has heard nothing but silence, in seconds of the track; none when
    // it cannot tell.
    virtual std::optional<double> callQuietSeconds() const { return std::nullopt; }
    // How long the recording has run, in seconds on the clock its end is measured on (a sleep
    // counts, a wall clock set meanwhile does not); none when it cannot tell.
    virtual std::optional<double> ranSeconds() const { return std::nullopt; }
    // When the captures ended, measured from the recording's start; none while they run.
    virtual std::optional<Date> endedAt() const { return std::nullopt; }
    // The live transcript so far.
    virtual std::vector<Segment> live() const { return {}; }
    // The session object the views observe; none for a stand-in.
    virtual Session* session() { return nullptr; }
};

using SessionFactory = std::function<std::unique_ptr<RecordingSession>(const Meeting&)>;

}  // namespace sonavel
