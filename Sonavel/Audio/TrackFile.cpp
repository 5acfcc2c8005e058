#include "Sonavel/Audio/TrackFile.h"

#include "Platform/Audio/AudioFileError.h"
#include "Platform/Audio/AudioFileWriter.h"

namespace sonavel {

TrackFile::TrackFile(const std::filesystem::path& path) {
    try {
        file_ = std::make_unique<platform::AudioFileWriter>(path, 16000.0, 1);
    } catch (const platform::AudioFileError& e) {
        throw TrackFileError("não consegui criar o arquivo de áudio " + path.string() + ": " + e.what());
    }
}

TrackFile::~TrackFile() { close(); }

bool TrackFile::write(const float* samples, std::int64_t count) {
    if (count <= 0) return true;
    if (!file_) {
        lastError_ = "arquivo fechado";
        return false;
    }
    if (file_->write(samples, count)) return true;
    lastError_ = file_->lastError();
    return false;
}

bool TrackFile::writeZeros(std::int64_t count) {
    if (count <= 0) return true;
    if (!file_) {
        lastError_ = "arquivo fechado";
        return false;
    }
    if (file_->writeZeros(count)) return true;
    lastError_ = file_->lastError();
    return false;
}

bool TrackFile::close() {
    if (!file_) return true;
    const bool ok = file_->close();
    if (!ok) lastError_ = file_->lastError();
    file_.reset();
    return ok;
}

}  // namespace sonavel
