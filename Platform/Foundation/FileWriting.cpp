/*
 * Replaces files by way of a temporary one: createTemporary opens it under a fresh name, writeAll
 * fills it, and replaceIn syncs, closes and renames it. replaceFile and replaceFileIn share that
 * path and differ in what names are resolved against, the working folder or an open folder
 * descriptor. The rename is not synced here; a caller that needs it on disk calls syncFolder
 * afterwards.
 */
#include "Platform/Foundation/FileWriting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace platform {

namespace fs = std::filesystem;

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // write sets no errno when it returns 0, so an older value is cleared lest it be told
            // as the cause.
            errno = 0;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// A fresh file named .<name>.XXXXXX beside `path` (relative to `folder`, a descriptor or AT_FDCWD),
// opened for writing; -1 with errno on failure.
int createTemporary(int folder, const fs::path& path, mode_t mode, fs::path& temporary) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // Appended piece by piece: GCC 12 takes "." + name + "." for overlapping copies (-Wrestrict).
    std::string prefix;
    prefix += '.';
    prefix += path.filename().native();
    prefix += '.';
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        // The subtraction leaves out the array's terminating NUL, so the index runs over the 62
        // letters and digits.
        for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
        // Staying in the target's folder keeps both names on one filesystem, which rename
        // requires.
        temporary = path.parent_path() / name;
        // O_EXCL makes an existing name, even a dangling link, fail with EEXIST; only that error
        // leads to another name, any other is returned at once.
        const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// `path` relative to `folder`; `shown` is the folder's path in the failures told.
std::optional<FileReplacingFailure> replaceIn(int folder, const fs::path& shown, const fs::path& path,
                                              std::string_view bytes, FileReplacing options) {
    fs::path temporary;
    const int fd = createTemporary(folder, path, options.mode, temporary);
    if (fd < 0) return FileReplacingFailure{"create", shown / temporary, errno};
    // openat's mode passes through the umask: 0666 under 022 gives 0644, and fchmod restores 0666.
    // The sync has to come before the rename, or a crash could leave the target's name on
    // incomplete content.
    bool ok =
        writeAll(fd, bytes) && (!options.exactMode || ::fchmod(fd, options.mode) == 0) && ::fsync(fd) == 0;
    // Saved before close and unlinkat can overwrite it; it means something only when ok is false.
    int code = errno;
    // close can report a write error late. It counts only if no earlier step failed, so the first
    // cause is the one told.
    if (::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return FileReplacingFailure{"write", shown / temporary, code};
    }
    if (::renameat(folder, temporary.c_str(), folder, path.c_str()) != 0) {
        code = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return FileReplacingFailure{"rename", shown / path, code};
    }
    return std::nullopt;
}

}  // namespace

bool syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    // Keeps the error of fsync for the caller, since close may change errno.
    const int code = errno;
    ::close(fd);
    errno = code;
    return ok;
}

std::optional<FileReplacingFailure> replaceFile(const fs::path& path, std::string_view bytes,
                                                FileReplacing options) {
    // An empty shown folder leaves the path in a failure just as the caller gave it.
    return replaceIn(AT_FDCWD, fs::path(), path, bytes, options);
}

std::optional<FileReplacingFailure> replaceFileIn(int folder, const fs::path& shownFolder, const std::string& name,
                                                  std::string_view bytes, FileReplacing options) {
    // A slash or ".." would lead out of the open folder, and an empty name or "." names no file in
    // it.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return FileReplacingFailure{"create", shownFolder / name, EINVAL};
    }
    return replaceIn(folder, shownFolder, name, bytes, options);
}

}  // namespace platform
