// The cache's metadata files and file hashes.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <vector>

#include "Platform/Crypto/SHA256.h"
#include "Platform/Foundation/FileReading.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/UTF8.h"
#include "TessarCore/External/Hub/HubApi.h"
#include "TessarCore/External/Hub/HubJSONReader.h"
#include "TessarCore/Logging.h"

namespace tessar {

namespace fs = std::filesystem;

namespace {

// Splits at every newline character: LF, VT, FF, CR, NEL, LS and PS, each on its own.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            lines.emplace_back();
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
            lines.emplace_back();
            i += 1;
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            lines.emplace_back();
            i += 2;
        } else {
            lines.back() += c;
        }
    }
    return lines;
}

std::string trimmed(const std::string& s) {
    auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || (c >= 0x0A && c <= 0x0D); };
    size_t start = 0, end = s.size();
    while (start < end && isSpace(static_cast<unsigned char>(s[start]))) ++start;
    while (end > start && isSpace(static_cast<unsigned char>(s[end - 1]))) --end;
    return s.substr(start, end - start);
}

std::string fileURLText(const fs::path& path) {
    return "file://" + fs::absolute(path).string();
}

// Seconds since 1970 as the shortest text that reads back the same, in plain notation with a fraction.
std::string formatTimestamp(double seconds) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::optional<double> parseTimestamp(const std::string& text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The path holds a file name from the hub's listing: it goes to the log as one line, as any other.
void logError(const std::string& message) { Logging::untaggedSystemLog(Logging::LogType::error, message); }

}  // namespace

std::optional<HubApi::LocalDownloadFileMetadata> HubApi::readDownloadMetadata(
    const fs::path& metadataPath) const {
    std::error_code ec;
    if (!fs::exists(metadataPath, ec)) return std::nullopt;
    try {
        // Three short lines. A pipe at the name would hold the download until something wrote to
        // it, and a device (a link to /dev/zero) would be read without end.
        constexpr std::size_t kMaxMetadataBytes = 64 * 1024;
        int code = 0;
        const std::optional<std::string> read = platform::readRegularFile(metadataPath, kMaxMetadataBytes, code);
        if (!read) throw fs::filesystem_error("open", metadataPath, std::error_code(code, std::generic_category()));
        const std::string& text = *read;
        if (!platform::utf8::isValid(text)) throw std::runtime_error("The file isn’t in the correct format.");
        auto lines = splitLines(text);
        if (lines.size() < 3)
            throw EnvironmentError::invalidMetadataError("Metadata file is missing required fields");
        LocalDownloadFileMetadata metadata;
        metadata.commitHash = trimmed(lines[0]);
        metadata.etag = trimmed(lines[1]);
        auto timestamp = parseTimestamp(trimmed(lines[2]));
        if (!timestamp) throw EnvironmentError::invalidMetadataError("Invalid timestamp format");
        metadata.timestamp = *timestamp;
        std::string name = metadataPath.filename().string();
        for (size_t pos; (pos = name.find(".metadata")) != std::string::npos;) name.erase(pos, 9);
        metadata.filename = name;
        return metadata;
    } catch (const EnvironmentError& e) {
        logError("Invalid metadata file " + fileURLText(metadataPath) + ": " + e.what() +
                 ". Removing it from disk and continuing.");
    } catch (const std::exception& e) {
        logError("Error reading metadata file " + fileURLText(metadataPath) + ": " + e.what() +
                 ". Removing it from disk and continuing.");
    }
    fs::remove(metadataPath, ec);
    if (ec)
        throw EnvironmentError::invalidMetadataError("Could not remove corrupted metadata file: " +
                                                     ec.message());
    return std::nullopt;
}

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                   const fs::path& metadataPath) const {
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string text = commitHash + "\n" + etag + "\n" + formatTimestamp(now) + "\n";
    try {
        if (metadataPath.has_parent_path()) fs::create_directories(metadataPath.parent_path());
        // Replaced whole, so a reader never sees half a file.
        if (auto failure = platform::replaceFile(metadataPath, text))
            throw fs::filesystem_error(failure->step, metadataPath, failure->path,
                                       std::error_code(failure->code, std::generic_category()));
    } catch (const std::exception&) {
        // The cause rides along, so a caller can tell a full disk from a refused folder.
        std::throw_with_nested(EnvironmentError::fileWriteError("Failed to write metadata to " +
                                                                metadataPath.string() + ": " +
                                                                describeError(std::current_exception())));
    }
}

std::string HubApi::computeFileHash(const fs::path& file) const {
    // A pipe at the name would hold the check until something wrote to it, and a device would be
    // hashed without end: neither is a file of the model.
    int code = 0;
    const int fd = platform::openRegularFile(file, code);
    if (fd < 0) throw Hub::HubClientError::fileNotFound(file.filename().string());
    platform::SHA256 sha;
    std::vector<char> chunk(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file; a read error ends the hash quietly as well
        sha.update(chunk.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return platform::SHA256::hex(sha.finalize());
}

}  // namespace tessar
