/*
 * Writes one track through platform::AudioFileWriter and turns its failures into Portuguese text
 * for the user. file_ doubles as the open state: calls go through while it is set, and close()
 * empties it for good. A failed write, restore or close goes through noteFailure(), which needs
 * the writer still there to read its code. syncToDisk() touches no member, only the handle it is
 * given.
 */
#include "Sonavel/Audio/TrackFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Audio/AudioFileError.h"
#include "Platform/Audio/AudioFileWriter.h"
#include "Sonavel/Support/ErrorText.h"
#include "Sonavel/Support/Paths.h"

namespace sonavel {

TrackFile::TrackFile(const std::filesystem::path& path) {
    try {
        file_ = std::make_unique<platform::AudioFileWriter>(path, 16000.0, 1);
    } catch (const platform::AudioFileError& e) {
        // Tested ahead of the folder check, which takes every nonzero code.
        if (isDiskFull(e.systemError())) throw TrackFileError(diskFullText(path));
        // A folder that could not be made or may not be written: the one at fault.
        if (e.systemError() != 0) {
            if (auto why = Paths::whyNotWritable(path, false)) throw TrackFileError(*why);
        }
        throw TrackFileError("não consegui criar o arquivo de áudio " + path.string() + ": " + e.what());
    }
}

namespace {

// Why the disk took no more of the track, told to the user: the system's own text is English.
std::string writeFailureText(int code, const std::string& system) {
    if (isDiskFull(code)) return diskFullText();
    switch (code) {
        case EROFS:
            return "o disco passou a aceitar só leitura";
        case EIO:
            return "o disco falhou ao gravar (erro de entrada e saída)";
        case EFBIG:
            return "o arquivo chegou ao maior tamanho que o disco aceita";
        case EACCES:
        case EPERM:
            return "sem permissão para gravar no disco";
        case ELOOP:  // only from putting a removed track back (platform::AudioFileWriter::restore)
            return "uma pasta no caminho dela foi trocada por um link para outro lugar";
        case ENODEV:
        case ENXIO:
        case ENOTCONN:
            return "o disco foi desconectado";
        default:
            break;
    }
    return "erro do sistema ao gravar (" + system + ")";
}

}  // namespace

// Needs file_ set. Flag and text come from the same code and replace the previous failure's, so
// diskFull() speaks for the latest one only.
void TrackFile::noteFailure() {
    diskFull_ = isDiskFull(file_->lastErrorCode());
    lastError_ = writeFailureText(file_->lastErrorCode(), file_->lastError());
}

TrackFile::~TrackFile() { close(); }

int TrackFile::syncHandle() const { return file_ ? file_->duplicateHandle() : -1; }

std::optional<std::string> TrackFile::syncToDisk(int handle) {
    if (handle < 0) return std::nullopt;
    // errno is kept before ::close, which may overwrite it.
    const int code = ::fdatasync(handle) == 0 ? 0 : errno;
    ::close(handle);
    // EINVAL: a file system that keeps nothing back to sync.
    if (code == 0 || code == EINVAL) return std::nullopt;
    return writeFailureText(code, std::strerror(code));
}

// TrackWriter subtracts this from its own count: 16000 frames on the track and 12000 here leave
// 4000 to catch up. It falls to 0 once closed.
std::int64_t TrackFile::frames() const { return file_ ? file_->framesWritten() : 0; }

// A failed write may still have stored the first part of the samples; the caller learns how many
// by comparing frames() before and after.
bool TrackFile::write(const float* samples, std::int64_t count) {
    if (count <= 0) return true;
    // noteFailure() would dereference the missing writer, so the text is set directly.
    if (!file_) {
        lastError_ = "arquivo fechado";
        return false;
    }
    if (file_->write(samples, count)) return true;
    noteFailure();
    return false;
}

bool TrackFile::writeZeros(std::int64_t count) {
    if (count <= 0) return true;
    if (!file_) {
        lastError_ = "arquivo fechado";
        return false;
    }
    if (file_->writeZeros(count)) return true;
    noteFailure();
    return false;
}

TrackFile::Placement TrackFile::restore(const std::filesystem::path& path) {
    if (!file_) return Placement::inPlace;
    switch (file_->restore(path)) {
        case platform::AudioFileWriter::Placement::inPlace:
            return Placement::inPlace;
        case platform::AudioFileWriter::Placement::restored:
            return Placement::restored;
        case platform::AudioFileWriter::Placement::failed:
            break;
    }
    noteFailure();
    return Placement::failed;
}

// The writer is released even when finishing fails, so that failure is returned once and a second
// call gives true.
bool TrackFile::close() {
    if (!file_) return true;
    const bool ok = file_->close();
    if (!ok) noteFailure();
    file_.reset();
    return ok;
}

}  // namespace sonavel
