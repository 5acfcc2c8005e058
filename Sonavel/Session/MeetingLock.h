#pragma once

#include <optional>
#include <string>

namespace sonavel {

// Held while a meeting is processed, by the application and by the command line alike, so that
// two processes never work on one meeting at once: a lock file in the meeting's folder. The
// system releases it when the holder ends, also when it crashes.
class MeetingLock {
public:
    static constexpr const char* fileName = ".processing.lock";

    // Waits for the lock. Without a usable folder the holder proceeds unlocked (the store refuses
    // such ids anyway).
    static MeetingLock acquire(const std::string& meetingID);
    // None when another holder has it.
    static std::optional<MeetingLock> tryAcquire(const std::string& meetingID);

    MeetingLock(MeetingLock&& other) noexcept;
    MeetingLock& operator=(MeetingLock&& other) noexcept;
    MeetingLock(const MeetingLock&) = delete;
    MeetingLock& operator=(const MeetingLock&) = delete;
    ~MeetingLock();

    bool held() const { return fd_ >= 0; }

private:
    explicit MeetingLock(int fd) : fd_(fd) {}
    static std::optional<MeetingLock> take(const std::string& meetingID, bool wait);
    int fd_ = -1;
};

}  // namespace sonavel
