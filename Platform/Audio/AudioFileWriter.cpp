#include "Platform/Audio/AudioFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/Audio/AudioFileError.h"
#include "Platform/Foundation/FileWriting.h"

namespace platform {

namespace {

// File header (8), audio description chunk (12 + 32), data chunk header (12) and its edit count (4).
constexpr off_t kDataSizeOffset = 8 + 12 + 32 + 4;
constexpr off_t kDataStart = kDataSizeOffset + 8 + 4;

void putBE(std::vector<unsigned char>& out, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back((unsigned char)((value >> shift) & 0xff));
}

void putTag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// The folders above `path` that are symbolic links now.
std::vector<std::filesystem::path> linksAbove(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> links;
    for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) links.push_back(folder);
        if (folder == folder.parent_path()) break;
    }
    return links;
}

}  // namespace

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, double sampleRate, uint32_t channels)
    : channels_(std::max<uint32_t>(1, channels)) {
    // Readable too: a file removed while it records is copied back from here.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ >= 0) linkedFolders_ = linksAbove(path);
    if (fd_ < 0) {
        const int code = errno;
        throw AudioFileError(AudioFileError::Reason::other,
                             "Cannot create audio file (" + std::string(std::strerror(code)) + "): " + path.string(),
                             path, code);
    }
    std::vector<unsigned char> header;
    putTag(header, "caff");
    putBE(header, 1, 2);  // version
    putBE(header, 0, 2);  // flags
    putTag(header, "desc");
    putBE(header, 32, 8);
    uint64_t rateBits = 0;
    std::memcpy(&rateBits, &sampleRate, 8);
    putBE(header, rateBits, 8);
    putTag(header, "lpcm");
    putBE(header, 2, 4);  // little-endian signed integers
    putBE(header, 2 * channels_, 4);  // bytes per packet
    putBE(header, 1, 4);  // frames per packet
    putBE(header, channels_, 4);
    putBE(header, 16, 4);
    putTag(header, "data");
    putBE(header, ~0ull, 8);  // size unknown until close
    putBE(header, 0, 4);  // edit count
    if (!writeBytes(header.data(), header.size())) {
        const std::string reason = lastError_;
        ::close(fd_);
        fd_ = -1;
        throw AudioFileError(AudioFileError::Reason::other, "Cannot write audio file (" + reason + "): " + path.string(),
                             path, lastErrorCode_);
    }
}

AudioFileWriter::~AudioFileWriter() { close(); }

bool AudioFileWriter::writeBytes(const unsigned char* bytes, size_t count) {
    if (platform::writeAll(fd_, bytes, count)) return true;
    lastErrorCode_ = errno;
    lastError_ = errno != 0 ? std::strerror(errno) : "nothing written";
    return false;
}

bool AudioFileWriter::write(const float* samples, int64_t frames) {
    if (frames <= 0) return true;
    if (fd_ < 0) {
        lastError_ = "file closed";
        lastErrorCode_ = 0;
        return false;
    }
    constexpr int64_t kPiece = 4096;
    unsigned char bytes[kPiece * 2];
    const int64_t total = frames * channels_;
    for (int64_t done = 0; done < total;) {
        const int64_t n = std::min(kPiece, total - done);
        for (int64_t i = 0; i < n; ++i) {
            float x = samples[done + i];
            x = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
            const auto v = int16_t(std::lrint(x * 32767.0f));
            bytes[2 * i] = (unsigned char)(uint16_t(v) & 0xff);
            bytes[2 * i + 1] = (unsigned char)(uint16_t(v) >> 8);
        }
        if (!writeBytes(bytes, size_t(n) * 2)) {
            // Back to the last whole frame, so what was written stays readable.
            const off_t end = ::lseek(fd_, 0, SEEK_END);
            if (end >= kDataStart) {
                const off_t whole = kDataStart + (end - kDataStart) / off_t(2 * channels_) * off_t(2 * channels_);
                if (::ftruncate(fd_, whole) == 0) ::lseek(fd_, whole, SEEK_SET);
                framesWritten_ = (whole - kDataStart) / off_t(2 * channels_);
            }
            return false;
        }
        done += n;
    }
    framesWritten_ += frames;
    return true;
}

bool AudioFileWriter::writeZeros(int64_t frames) {
    static const std::vector<float> zeros(16000, 0.0f);
    const int64_t per = int64_t(zeros.size()) / channels_;
    bool ok = true;
    while (frames > 0 && ok) {
        const int64_t n = std::min(frames, per);
        ok = write(zeros.data(), n);
        frames -= n;
    }
    return ok;
}

std::optional<int64_t> AudioFileWriter::completeInterrupted(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    auto done = [fd](std::optional<int64_t> result) {
        ::close(fd);
        return result;
    };
    unsigned char header[kDataStart];
    if (::pread(fd, header, sizeof header, 0) != ssize_t(sizeof header)) return done(std::nullopt);
    auto tagAt = [&](off_t at, const char* tag) { return std::memcmp(header + at, tag, 4) == 0; };
    auto beAt = [&](off_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | header[at + i];
        return v;
    };
    // The layout the constructor writes: file header, audio description of 32 bytes, data chunk.
    if (!tagAt(0, "caff") || !tagAt(8, "desc") || beAt(12, 8) != 32 || !tagAt(28, "lpcm") ||
        !tagAt(kDataSizeOffset - 4, "data"))
        return done(std::nullopt);
    // A description damaged on disk would have the samples cut to a multiple of a size no frame has
    // (a flipped top bit: all of them): only the coding this writer uses is completed.
    const uint64_t channels = beAt(44, 4);
    if (beAt(32, 4) != 2 || beAt(40, 4) != 1 || beAt(48, 4) != 16 || channels == 0 || beAt(36, 4) != 2 * channels)
        return done(std::nullopt);
    const auto frameBytes = off_t(2 * channels);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < kDataStart) return done(std::nullopt);
    const uint64_t declared = beAt(kDataSizeOffset, 8);
    const off_t whole = (st.st_size - kDataStart) / frameBytes * frameBytes;
    if (declared != ~0ull) {
        // Closed by its writer: the header tells, unless it promises more than the file holds.
        // That is a file whose size reached the disk before the end of its samples did (a power
        // cut right after the writer closed it) or a copy cut short; other audio programs refuse
        // it as malformed, and the size is brought down to the whole frames that are there.
        const uint64_t promised = declared > 4 ? declared - 4 : 0;
        if (promised <= uint64_t(st.st_size - kDataStart)) {
            return done(int64_t(std::min<off_t>(off_t(promised), whole) / frameBytes));
        }
    }
    if (whole != st.st_size - kDataStart && ::ftruncate(fd, kDataStart + whole) != 0) return done(std::nullopt);
    std::vector<unsigned char> size;
    putBE(size, uint64_t(whole + 4), 8);  // the edit count belongs to the chunk
    if (::pwrite(fd, size.data(), size.size(), kDataSizeOffset) != ssize_t(size.size())) return done(std::nullopt);
    return done(int64_t(whole / frameBytes));
}

AudioFileWriter::Placement AudioFileWriter::restore(const std::filesystem::path& path) {
    if (fd_ < 0) return Placement::inPlace;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Placement::inPlace;
    auto failed = [&](int code) {
        lastErrorCode_ = code;
        lastError_ = std::strerror(code);
        return Placement::failed;
    };
    if (st.st_nlink > 0) {
        // Still linked, yet maybe no longer at its name: its folder moved to the trash (what a
        // file manager's delete does), or the disk under it unmounted while it was open. Written
        // on there, the track would be out of the meeting's reach, or gone once it is closed. A
        // name that cannot be looked at now (a folder made unreadable) says nothing.
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0) {
            if (named.st_dev == st.st_dev && named.st_ino == st.st_ino) return Placement::inPlace;
            return failed(EEXIST);  // another file took its name: never written over
        }
        if (errno != ENOENT) return Placement::inPlace;
    }
    // A folder that went and came back as a link (a synced folder, another program) would take
    // the copy somewhere else, outside the folders the track was made in.
    for (const auto& link : linksAbove(path))
        if (std::find(linkedFolders_.begin(), linkedFolders_.end(), link) == linkedFolders_.end()) return failed(ELOOP);
    // The folders above that went with it, made again as the owner's only.
    std::vector<std::filesystem::path> missing;
    for (auto folder = path.parent_path(); !folder.empty() && ::access(folder.c_str(), F_OK) != 0;
         folder = folder.parent_path()) {
        if (folder == folder.parent_path()) break;
        missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno);
    std::vector<unsigned char> buffer(1 << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
        if (n == 0) break;
        int code = 0;
        if (n < 0) {
            code = errno;
        } else if (!platform::writeAll(fd, buffer.data(), size_t(n))) {
            code = errno != 0 ? errno : EIO;
        }
        if (code != 0) {
            // Half a copy is no track: the next look tries again.
            ::close(fd);
            ::unlink(path.c_str());
            return failed(code);
        }
        at += n;
    }
    ::close(fd_);
    fd_ = fd;
    return Placement::restored;
}

int AudioFileWriter::duplicateHandle() const { return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1; }

bool AudioFileWriter::close() {
    if (fd_ < 0) return true;
    bool ok = true;
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= kDataStart) {
        std::vector<unsigned char> size;
        putBE(size, uint64_t(end - kDataStart + 4), 8);  // the edit count belongs to the chunk
        if (::pwrite(fd_, size.data(), size.size(), kDataSizeOffset) != ssize_t(size.size())) {
            lastErrorCode_ = errno;
            lastError_ = std::strerror(errno);
            ok = false;
        }
    }
    if (::close(fd_) != 0) {
        lastErrorCode_ = errno;
        lastError_ = std::strerror(errno);
        ok = false;
    }
    fd_ = -1;
    return ok;
}

}  // namespace platform
