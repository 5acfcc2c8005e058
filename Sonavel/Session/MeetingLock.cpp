#include "Sonavel/Session/MeetingLock.h"

#include <filesystem>

#include "Sonavel/Support/Paths.h"

namespace sonavel {

std::optional<MeetingLock> MeetingLock::take(const std::string& meetingID, bool wait, const char* fileName) {
    if (!Paths::isValidMeetingID(meetingID)) return MeetingLock(std::nullopt);
    try {
        const auto file = Paths::meeting(meetingID) / fileName;
        if (wait) return MeetingLock(platform::FileLock(file));
        auto lock = platform::FileLock::tryLock(file);
        if (!lock) return std::nullopt;
        return MeetingLock(std::move(lock));
    } catch (const std::filesystem::filesystem_error&) {
        return MeetingLock(std::nullopt);
    } catch (const PathsError&) {
        return MeetingLock(std::nullopt);
    }
}

void MeetingLock::keepInPlace() {
    if (!lock_ || lock_->inPlace()) return;
    const std::filesystem::path file = lock_->path();
    std::error_code ec;
    // The folder goes on being missing until the tracks come back: the lock does not make it.
    if (!std::filesystem::is_directory(file.parent_path(), ec)) return;
    try {
        if (auto fresh = platform::FileLock::tryLock(file)) lock_ = std::move(fresh);
    } catch (const std::filesystem::filesystem_error&) {
    }
}

MeetingLock MeetingLock::acquire(const std::string& meetingID) { return *take(meetingID, true, fileName); }

std::optional<MeetingLock> MeetingLock::tryAcquire(const std::string& meetingID) {
    return take(meetingID, false, fileName);
}

std::optional<MeetingLock> MeetingLock::tryAcquireRecording(const std::string& meetingID) {
    return take(meetingID, false, recordingFileName);
}

}  // namespace sonavel
