/*
 * Holds a flock lock through a descriptor the object owns, where -1 means nothing is held. The
 * plain constructor waits in the kernel, while the stoppable constructor and the timed tryLock
 * repeat tryTake through pollUntilTaken. Until the lock is taken, the descriptor belongs to the
 * function that opened it and each failure path has to close it; afterwards unlock, also called by
 * the destructor and move assignment, does so.
 */
#include "Platform/Foundation/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/Foundation/CancellationError.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

int openLockFile(const fs::path& path) {
    int fd;
    do {
        // O_CLOEXEC matters for the lock itself: a started program that inherited the descriptor
        // would share the open file and keep it locked after this process closed its own.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("open", path, errno);
    return fd;
}

int operation(FileLock::Mode mode) { return mode == FileLock::Mode::shared ? LOCK_SH : LOCK_EX; }

// True when taken, false when another holder has it; throws on any other failure.
bool tryTake(int fd, FileLock::Mode mode, const fs::path& path) {
    while (::flock(fd, operation(mode) | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // errno is saved because close may change it. The descriptor is closed before the throw,
        // so callers must not close it again in that case.
        int error = errno;
        if (error == EWOULDBLOCK) return false;
        ::close(fd);
        fail("lock", path, error);
    }
    return true;
}

// Another process can only be waited for by polling; the step grows so that a long wait costs
// little and a short one ends soon.
template <typename KeepWaiting>
bool pollUntilTaken(int fd, FileLock::Mode mode, const fs::path& path, KeepWaiting keepWaiting) {
    // The sleeps run 2, 4, 8, 16, 32 and then 50 ms. The lock is tried before keepWaiting is
    // asked, so even a timeout of zero makes one attempt.
    auto step = std::chrono::milliseconds(2);
    while (!tryTake(fd, mode, path)) {
        if (!keepWaiting(step)) return false;
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

FileLock::FileLock(const fs::path& lockFile, Mode mode) : path_(lockFile), fd_(openLockFile(lockFile)) {
    while (::flock(fd_, operation(mode)) != 0) {
        if (errno == EINTR) continue;
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed by hand.
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        fail("lock", path_, error);
    }
}

FileLock::FileLock(const fs::path& lockFile, std::stop_token stop, Mode mode)
    : path_(lockFile), fd_(openLockFile(lockFile)) {
    int fd = std::exchange(fd_, -1);  // not ours until taken, so a throw below leaks nothing
    // A stop request is seen only between sleeps, so it can take about 50 ms to act. A free lock
    // is taken even when the stop was requested beforehand.
    pollUntilTaken(fd, mode, path_, [&](auto) {
        if (!stop.stop_requested()) return true;
        ::close(fd);
        throw CancellationError();
    });
    fd_ = fd;
}

std::optional<FileLock> FileLock::tryLock(const fs::path& lockFile, Mode mode) {
    int fd = openLockFile(lockFile);
    if (!tryTake(fd, mode, lockFile)) {
        ::close(fd);
        return std::nullopt;
    }
    return FileLock(lockFile, fd);
}

std::optional<FileLock> FileLock::tryLock(const fs::path& lockFile, std::chrono::milliseconds timeout,
                                          Mode mode) {
    int fd = openLockFile(lockFile);
    // The steady clock keeps the timeout right when the system time is changed. The wait can
    // overrun the deadline by one sleep.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool taken = pollUntilTaken(fd, mode, lockFile,
                                [&](auto) { return std::chrono::steady_clock::now() < deadline; });
    if (!taken) {
        ::close(fd);
        return std::nullopt;
    }
    return FileLock(lockFile, fd);
}

// The source is left with -1, so its destructor does not release the lock that moved here.
FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Without this check, self-assignment would release the lock it should keep.
    if (this != &other) {
        unlock();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { unlock(); }

// Compares device and inode of the open file with those of whatever is at the path now. lstat is
// used so that a symbolic link put there counts as a replacement, even if it leads to the locked
// file.
bool FileLock::inPlace() const noexcept {
    if (fd_ < 0) return false;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) != 0) return false;
    if (::lstat(path_.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void FileLock::unlock() noexcept {
    if (fd_ < 0) return;
    // Closing the only descriptor of the open file releases the lock.
    ::close(fd_);
    fd_ = -1;
}

bool FileLock::replaceContent(std::string_view text) noexcept {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    // pwrite takes explicit offsets, so each call starts at the beginning of the file again.
    // Cutting comes last: "ab" over "12345" gives "ab345", then "ab". A failure in between can
    // leave such a mixture.
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return ::ftruncate(fd_, off_t(text.size())) == 0;
}

}  // namespace platform
