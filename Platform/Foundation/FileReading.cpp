/*
 * Opens and reads regular files under a size bound, without getting stuck on a pipe.
 * readRegularFile leaves the type check to openRegularFile, then applies the bound twice: to the
 * reported size and to the bytes that really arrive.
 */
#include "Platform/Foundation/FileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

int openRegularFile(const std::filesystem::path& path, int& code) {
    code = 0;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        code = errno;
        return -1;
    }
    // The type is checked on the open descriptor, not the path, so the file checked is the file
    // read even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes, int& code) {
    const int fd = openRegularFile(path, code);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // This only spares reading a file known to be too large. A reported size of 0 proves nothing,
    // as files under /proc show, so the loop below decides.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && std::size_t(st.st_size) > maxBytes) {
        code = EFBIG;
        return std::nullopt;
    }
    std::string bytes;
    // A file still growing is read only up to one byte past the bound, which tells it is larger.
    for (char buffer[65536];;) {
        const std::size_t left = maxBytes - bytes.size();
        // With maxBytes 10 and 10 bytes read, left is 0 and one byte is asked for: end of file
        // accepts the 10, another byte makes 11 and gives EFBIG. Adding 1 only to a small left
        // avoids overflow for a huge bound.
        const std::size_t want = left >= sizeof buffer ? sizeof buffer : left + 1;
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            code = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, std::size_t(n));
        if (bytes.size() > maxBytes) {
            code = EFBIG;
            return std::nullopt;
        }
    }
    return bytes;
}

}  // namespace platform
