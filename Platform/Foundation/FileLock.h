#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

namespace platform {

// An advisory lock on a lock file, held for the lifetime of the object. Locks are per open file,
// so two holders in one process exclude each other as two processes do; the kernel drops the lock
// when its holder exits, however it exits. The lock file is created (mode 0600, symbolic links
// refused) and left in place: removing it would let a waiter lock a file that is no longer there.
class FileLock {
public:
    enum class Mode { exclusive, shared };

    // Waits as long as it takes. Throws std::filesystem::filesystem_error when the file cannot be
    // opened or locked.
    explicit FileLock(const std::filesystem::path& lockFile, Mode mode = Mode::exclusive);
    // Waits until the lock is free or `stop` is requested (then throws CancellationError).
    FileLock(const std::filesystem::path& lockFile, std::stop_token stop, Mode mode = Mode::exclusive);

    // Takes the lock only if nobody holds it; an empty result when someone does.
    static std::optional<FileLock> tryLock(const std::filesystem::path& lockFile,
                                           Mode mode = Mode::exclusive);
    // Waits at most `timeout`; an empty result when the lock stayed taken.
    static std::optional<FileLock> tryLock(const std::filesystem::path& lockFile,
                                           std::chrono::milliseconds timeout,
                                           Mode mode = Mode::exclusive);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Releases early; the destructor then does nothing.
    void unlock() noexcept;
    bool ownsLock() const noexcept { return fd_ >= 0; }
    // The lock file at path() is still the file locked: false once it was removed (its folder
    // deleted) or replaced, when a new holder could lock the file now at path() beside this one.
    bool inPlace() const noexcept;
    const std::filesystem::path& path() const noexcept { return path_; }
    // Makes `text` the whole content of the lock file (a small note to whoever finds the file
    // after the holder is gone). False when it could not be written, or the lock is not held.
    bool replaceContent(std::string_view text) noexcept;

private:
    FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace platform
