#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Writes a Core Audio Format file of 16-bit signed little-endian linear PCM. The data chunk is
// declared with an unknown size (-1, "to the end of the file") until close() writes the real one,
// and samples go straight to the file without a buffer of our own, so a writer that is killed leaves
// a file that reads up to its last whole frame. A failed write leaves the file at whole frames.
// Not thread-safe; the owner locks.
class AudioFileWriter {
public:
    // Creates (or truncates) the file, readable by its owner only. Throws AudioFileError.
    AudioFileWriter(const std::filesystem::path& path, double sampleRate, uint32_t channels);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Writes interleaved float frames; values beyond [-1, 1] are clipped. False when not every frame
    // was written; the reason is in lastError().
    bool write(const float* samples, int64_t frames);
    bool writeZeros(int64_t frames);
    // Writes the data size into the header and closes. Idempotent; the destructor calls it.
    bool close();
    enum class Placement { inPlace, restored, failed };
    // The file is no longer at `path` while open (its folder deleted or moved to the trash by
    // hand, the disk under it unmounted): writes it anew at `path`, its folders made again (the
    // owner's only), with everything it holds, and goes on writing there.
    // `failed`, with the reason in lastError(), when it could not be put back: the writer goes on
    // as before, and a later call tries again.
    Placement restore(const std::filesystem::path& path);

    // A file of this writer's layout whose writer never closed it (a crash, a kill), or whose
    // header promises more than the file holds (the end of its samples lost in a power cut after
    // the close): drops a trailing partial frame and writes the data size of what is there into
    // the header, so that every reader takes it. Returns the frames the file holds (a closed
    // whole file is left as it is); no value when the file is missing, cannot be written or is
    // not of this layout.
    static std::optional<int64_t> completeInterrupted(const std::filesystem::path& path);

    bool isOpen() const { return fd_ >= 0; }
    // A second descriptor of the open file (close-on-exec), or -1: what the file holds can be
    // handed to the disk through it from another thread while writes go on. The caller closes it.
    int duplicateHandle() const;
    int64_t framesWritten() const { return framesWritten_; }
    const std::string& lastError() const { return lastError_; }
    // The system's error number behind lastError(), 0 when there is none.
    int lastErrorCode() const { return lastErrorCode_; }

private:
    bool writeBytes(const unsigned char* bytes, size_t count);

    int fd_ = -1;
    // The folders above the file that were links when it was made: any other link found in its
    // way when it is put back was put there since.
    std::vector<std::filesystem::path> linkedFolders_;
    uint32_t channels_;
    int64_t framesWritten_ = 0;
    std::string lastError_;
    int lastErrorCode_ = 0;
};

}  // namespace platform
