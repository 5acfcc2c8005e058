#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// Writes every byte to `fd`, going on after interrupted and short writes. False on failure, with
// errno set (0 when the file took nothing).
bool writeAll(int fd, const void* data, std::size_t size);
inline bool writeAll(int fd, std::string_view bytes) { return writeAll(fd, bytes.data(), bytes.size()); }

// Syncs a folder's entries (the names renamed into it) to the disk. False on failure, with errno set.
bool syncFolder(const std::filesystem::path& folder);

struct FileReplacing {
    mode_t mode = 0644;
    // The mode exactly as given; otherwise the process's umask takes its bits away, as for any
    // file created.
    bool exactMode = false;
};

// Why a file was not replaced: the step ("create", "write" or "rename"), the file it failed on (the
// temporary file, or the target for "rename") and errno.
struct FileReplacingFailure {
    const char* step;
    std::filesystem::path path;
    int code;
};

// Replaces the file at `path` with `bytes`: a new file beside it (created fresh, never through a
// link) is written, synced and renamed over it, so a reader sees the old file or the new one, and
// a failure leaves the old one as it was and no temporary file behind. Nothing on success.
std::optional<FileReplacingFailure> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                                                FileReplacing options = {});

// The same for the file `name` (a plain name) in the folder open as `folder`: it goes into that very
// folder, wherever its path leads by then (another program may have put a link there meanwhile).
// `shownFolder` is the folder's path, for the failure told.
std::optional<FileReplacingFailure> replaceFileIn(int folder, const std::filesystem::path& shownFolder,
                                                  const std::string& name, std::string_view bytes,
                                                  FileReplacing options = {});

}  // namespace platform
