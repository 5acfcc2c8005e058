#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

typedef struct sf_private_tag SNDFILE;

namespace sonavel {

// A track file that cannot be made or written (a missing folder, a full disk).
class TrackFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A track file open for writing: CAF, 16 kHz, mono, 16-bit signed little-endian PCM. The header
// is brought up to date after every write, so a file whose writer never closed (a crash) still
// reads up to its last whole sample. Not thread-safe; the owner locks.
class TrackFile {
public:
    // Creates (or truncates) the file. Throws TrackFileError.
    explicit TrackFile(const std::filesystem::path& path);
    ~TrackFile();
    TrackFile(const TrackFile&) = delete;
    TrackFile& operator=(const TrackFile&) = delete;

    // Writes float samples in [-1, 1] (clipped beyond). Returns false when not every sample was
    // written; the reason is in lastError().
    bool write(const float* samples, std::int64_t count);
    // Writes `count` zeros.
    bool writeZeros(std::int64_t count);
    // Finishes the file; false when its last header update failed. Idempotent; the destructor
    // calls it.
    bool close();

    const std::string& lastError() const { return lastError_; }

private:
    SNDFILE* file_ = nullptr;
    std::filesystem::path path_;
    std::string lastError_;
};

}  // namespace sonavel
