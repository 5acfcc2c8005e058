#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Opens `path` for reading only if it is a regular file, without waiting: a pipe at the name would
// hold a plain opening until something wrote to it, and a device (a link to /dev/zero) or a folder
// is no file to read. The descriptor, or -1 with `code` set: the opening's errno, EISDIR for a
// folder, EINVAL for a pipe, socket or device.
int openRegularFile(const std::filesystem::path& path, int& code);

// The whole of a regular file of at most `maxBytes`, opened as above; nothing with `code` set when
// it is not one, cannot be read, or is larger (EFBIG).
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes, int& code);
inline std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    int code = 0;
    return readRegularFile(path, maxBytes, code);
}

}  // namespace platform
