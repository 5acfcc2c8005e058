#include "Sonavel/Audio/TrackFile.h"

#include <algorithm>
#include <array>

#include <sndfile.h>

namespace sonavel {

TrackFile::TrackFile(const std::filesystem::path& path) : path_(path) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) {
        throw TrackFileError("não consegui criar o arquivo de áudio " + path.string() + ": " + sf_strerror(nullptr));
    }
    // Floats beyond [-1, 1] are clipped instead of wrapping around.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Keeps the header current after each write, so a crash leaves a readable track.
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

TrackFile::~TrackFile() { close(); }

bool TrackFile::write(const float* samples, std::int64_t count) {
    if (count <= 0) return true;
    if (!file_) {
        lastError_ = "arquivo fechado";
        return false;
    }
    sf_count_t written = sf_write_float(file_, samples, count);
    if (written != count) {
        lastError_ = sf_strerror(file_);
        if (lastError_.empty() || lastError_ == "No Error.") lastError_ = "escrita incompleta";
        return false;
    }
    return true;
}

bool TrackFile::writeZeros(std::int64_t count) {
    static const std::array<float, 16000> zeros{};
    bool ok = true;
    while (count > 0) {
        std::int64_t n = std::min<std::int64_t>(count, zeros.size());
        ok = write(zeros.data(), n) && ok;
        count -= n;
    }
    return ok;
}

bool TrackFile::close() {
    if (!file_) return true;
    int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0) {
        lastError_ = sf_error_number(status);
        return false;
    }
    return true;
}

}  // namespace sonavel
