#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// An audio file that cannot be opened, decoded or read. The message names the file.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace platform
