#include "Sonavel/Session/MeetingLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Sonavel/Support/Paths.h"

namespace sonavel {

std::optional<MeetingLock> MeetingLock::take(const std::string& meetingID, bool wait) {
    if (!Paths::isValidMeetingID(meetingID)) return MeetingLock(-1);
    std::error_code ec;
    const auto file = Paths::meeting(meetingID) / fileName;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return MeetingLock(-1);
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return MeetingLock(fd);
        if (errno == EINTR) continue;
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        if (busy) return std::nullopt;
        return MeetingLock(-1);
    }
}

MeetingLock MeetingLock::acquire(const std::string& meetingID) { return *take(meetingID, true); }

std::optional<MeetingLock> MeetingLock::tryAcquire(const std::string& meetingID) { return take(meetingID, false); }

MeetingLock::MeetingLock(MeetingLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

MeetingLock& MeetingLock::operator=(MeetingLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

MeetingLock::~MeetingLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace sonavel
