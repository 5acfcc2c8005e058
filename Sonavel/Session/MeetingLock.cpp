/*
 * Turns a meeting id into a held lock file in that meeting's folder, and uses the recording's lock
 * file also as a note of elapsed seconds. The acquiring functions go through take, which checks
 * the id and turns path and file errors into an object that holds nothing. noteRecorded writes
 * through the held lock, while recordedSeconds reads the file by path without taking the lock.
 */
#include "Sonavel/Session/MeetingLock.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "Platform/Foundation/FileReading.h"
#include "Sonavel/Support/Paths.h"

namespace sonavel {

// An empty optional means another holder has the lock; a MeetingLock whose held() is false means
// there was nothing usable to lock. With wait set, no branch returns the empty optional, and
// acquire relies on that when it dereferences the result.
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

bool MeetingLock::leftHere(const std::string& meetingID) {
    const auto folder = Paths::meetingFolderInside(Paths::support() / "meetings", meetingID);
    if (!folder) return false;
    std::error_code ec;
    // symlink_status does not follow links, so a link at a lock's name does not count as a lock
    // file.
    for (const char* lock : {fileName, recordingFileName})
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(*folder / lock, ec))) return true;
    return false;
}

void MeetingLock::keepInPlace() {
    if (!lock_ || lock_->inPlace()) return;
    const std::filesystem::path file = lock_->path();
    std::error_code ec;
    // The folder goes on being missing until the tracks come back: the lock does not make it.
    if (!std::filesystem::is_directory(file.parent_path(), ec)) return;
    try {
        // The old lock is replaced only once the new one is taken; on a refusal or an error lock_
        // stays as it was.
        if (auto fresh = platform::FileLock::tryLock(file)) lock_ = std::move(fresh);
    } catch (const std::filesystem::filesystem_error&) {
    }
}

bool MeetingLock::noteRecorded(double seconds) {
    if (!lock_ || !std::isfinite(seconds) || seconds < 0) return false;
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%.3f\n", seconds);
    // snprintf returns the length it needed, so a number too long for the buffer is refused rather
    // than written cut short. 12.5 becomes "12.500" and a newline, 7 characters.
    if (n <= 0 || std::size_t(n) >= sizeof text) return false;
    return lock_->replaceContent(std::string_view(text, std::size_t(n)));
}

std::optional<double> MeetingLock::recordedSeconds(const std::filesystem::path& folder) {
    // Read when an interrupted meeting is taken up at the start: a pipe at the mark's name (a
    // synced folder, another program) must not hold it.
    int code = 0;
    const int fd = platform::openRegularFile(folder / recordingFileName, code);
    if (fd < 0) return std::nullopt;
    char text[64] = {};
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text, text + got, seconds);
    // Past any recording (about 31 years), a note is no time this machine can add to a date.
    if (ec != std::errc() || end == text || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9)
        return std::nullopt;
    // The number must end the text or be followed by a newline: "12.500" passes with or without
    // one, "12.5x" is no note.
    if (end != text + got && *end != '\n') return std::nullopt;
    return seconds;
}

MeetingLock MeetingLock::acquire(const std::string& meetingID) { return *take(meetingID, true, fileName); }

std::optional<MeetingLock> MeetingLock::tryAcquire(const std::string& meetingID) {
    return take(meetingID, false, fileName);
}

std::optional<MeetingLock> MeetingLock::tryAcquireRecording(const std::string& meetingID) {
    return take(meetingID, false, recordingFileName);
}

}  // namespace sonavel
