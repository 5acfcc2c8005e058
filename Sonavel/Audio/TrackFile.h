#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {
class AudioFileWriter;
}

namespace sonavel {

// A track file that cannot be made or written (a missing folder, a full disk).
class TrackFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A track file open for writing: CAF, 16 kHz, mono, 16-bit signed little-endian PCM. Its data size
// stays "unknown" until it is closed and every sample goes straight to the file, so a file whose
// writer never closed (a crash, a kill) still reads up to its last whole sample. Not thread-safe;
// the owner locks.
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
    // Finishes the file; false when its header could not be completed. Idempotent; the destructor
    // calls it.
    bool close();

    enum class Placement { inPlace, restored, failed };
    // A file removed while it records is written again at `path` with all it holds (see
    // platform::AudioFileWriter::restore). A failure is no write failure: the reason is in
    // lastError(), and a later call tries again.
    Placement restore(const std::filesystem::path& path);

    // A handle on the open file for syncToDisk(), or -1 (closed, or no descriptor to spare).
    int syncHandle() const;
    // Hands what the file behind `handle` holds to the disk, then closes the handle. Apart from
    // the writer's lock, as the disk may take a while and the capture writes on meanwhile. No
    // value when done (or when the file system has nothing to sync); otherwise why the disk did
    // not take it, as lastError() tells a write failure.
    static std::optional<std::string> syncToDisk(int handle);

    // Samples the file holds.
    std::int64_t frames() const;
    const std::string& lastError() const { return lastError_; }
    // The last failure was the disk's want of room.
    bool diskFull() const { return diskFull_; }

private:
    void noteFailure();

    std::unique_ptr<platform::AudioFileWriter> file_;
    std::string lastError_;
    bool diskFull_ = false;
};

}  // namespace sonavel
