#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Foundation/FileLock.h"
#include "Sonavel/Support/Paths.h"

namespace sonavel {

// Held while a meeting is processed, by the application and by the command line alike, so that
// two processes never work on one meeting at once: a lock file in the meeting's folder. The
// system releases it when the holder ends, also when it crashes.
class MeetingLock {
public:
    static constexpr const char* fileName = Paths::processingLockFile;
    // Held by the application from the start of a recording until the recording's processing
    // holds the meeting: a recording under way is no run cut short, here or in another process.
    static constexpr const char* recordingFileName = Paths::recordingLockFile;

    // Waits for the lock. Without a usable folder or lock file the holder proceeds unlocked (the
    // store refuses such ids anyway).
    static MeetingLock acquire(const std::string& meetingID);
    // None when another holder has it.
    static std::optional<MeetingLock> tryAcquire(const std::string& meetingID);

    // The recording lock; none when another holder has it.
    static std::optional<MeetingLock> tryAcquireRecording(const std::string& meetingID);

    // Whether the meeting's folder holds a lock file of either kind: the meeting was recorded or
    // processed on this machine, whatever became of its tracks since. Nothing is made.
    static bool leftHere(const std::string& meetingID);

    bool held() const { return lock_.has_value(); }
    // A lock file removed with its folder (deleted by hand while the meeting records, and put
    // back with the tracks) is made and locked again, so that another process still finds the
    // meeting taken. Nothing when the folder is not back, or another holder took the new file.
    void keepInPlace();
    // The recording lock notes how long the recording has run so far, in seconds on the clock its
    // end is measured on: after a crash its tracks tell only the time the machine was awake, and
    // the wall clock may have been set since the start. False when it could not be written.
    bool noteRecorded(double seconds);
    // What the recording lock of the meeting in `folder` last noted; none without a readable note.
    static std::optional<double> recordedSeconds(const std::filesystem::path& folder);
    // Lets go before the object ends.
    void release() { lock_.reset(); }

private:
    explicit MeetingLock(std::optional<platform::FileLock> lock) : lock_(std::move(lock)) {}
    static std::optional<MeetingLock> take(const std::string& meetingID, bool wait, const char* file);
    std::optional<platform::FileLock> lock_;
};

}  // namespace sonavel
