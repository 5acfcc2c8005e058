#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

// An audio file that cannot be opened, decoded or read. The message names the file; the reason,
// where one is known, lets the application tell the user in its own words.
class AudioFileError : public std::runtime_error {
public:
    enum class Reason {
        other,
        missing,       // nothing at the path
        folder,        // the path is a folder
        notRegular,    // a pipe, a device, a socket
        empty,         // a file of 0 bytes
        noPermission,  // the file may not be read
        notAudio,      // no audio this library can decode
        damaged,       // cut short, or broken inside
    };

    using std::runtime_error::runtime_error;
    AudioFileError(Reason reason, const std::string& message, std::filesystem::path path, int systemError = 0)
        : std::runtime_error(message), reason_(reason), path_(std::move(path)), systemError_(systemError) {}

    Reason reason() const { return reason_; }
    // The file concerned; empty when the error does not say.
    const std::filesystem::path& path() const { return path_; }
    // The system's error number behind it, 0 when there is none.
    int systemError() const { return systemError_; }

private:
    Reason reason_ = Reason::other;
    std::filesystem::path path_;
    int systemError_ = 0;
};

}  // namespace platform
