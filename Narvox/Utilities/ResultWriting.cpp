/*
 * Writes a transcription as JSON, SubRip or WebVTT and reports the file's URL or an error text.
 * Each write method builds its whole content in memory before it touches the disk, so a time that
 * formatTime refuses leaves an existing file alone. The subtitle writers flatten the result with
 * subtitleUnits and replace the target atomically, while WriteJSON truncates the target and writes
 * it in place.
 */
#include "Narvox/Utilities/ResultWriting.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/FileWriting.h"

namespace narvox {

namespace fs = std::filesystem;

namespace {

struct Unit {
    float start;
    float end;
    std::string text;
};

// A segment with word timings yields one unit per word, and its own times and text are then
// unused; a segment without words yields one unit for the whole segment.
std::vector<Unit> subtitleUnits(const TranscriptionResult& result) {
    std::vector<Unit> units;
    for (const auto& segment : result.segments()) {
        if (!segment.words || segment.words->empty()) {
            units.push_back({segment.start, segment.end, segment.text});
        } else {
            for (const auto& word : *segment.words) units.push_back({word.start, word.end, word.word});
        }
    }
    return units;
}

fs::path target(const std::string& outputDir, const std::string& fileName) {
    return fs::absolute(fs::path(outputDir)) / fileName;
}

// The file URL form of an absolute path, with characters outside the path set percent-encoded.
std::string fileURLString(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // The bytes are taken as unsigned so that the shift below gives an index from 0 to 15 even
    // from 0x80 up. A space becomes %20, and "é" in UTF-8 becomes %C3%A9.
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string systemError(const std::string& what, const fs::path& path, int code) {
    return what + " \"" + path.string() + "\": " + std::strerror(code);
}

// Plain write: create or replace the file's contents.
ResultWritingOutcome writeFile(const fs::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ResultWritingOutcome::failure(systemError("Cannot write", path, errno));
    const bool ok = platform::writeAll(fd, bytes);
    // Saved at once, because close may overwrite errno.
    const int code = errno;
    // A close error counts only when the write went through; otherwise the earlier write error is
    // the one reported.
    if (::close(fd) != 0 && ok)
        return ResultWritingOutcome::failure(systemError("Cannot write", path, errno));
    if (!ok) return ResultWritingOutcome::failure(systemError("Cannot write", path, code));
    return ResultWritingOutcome::success(fileURLString(path));
}

// Atomic write: a failure leaves an existing file as it was.
ResultWritingOutcome writeFileAtomically(const fs::path& path, const std::string& bytes) {
    if (auto failure = platform::replaceFile(path, bytes, {.mode = 0644, .exactMode = true}))
        return ResultWritingOutcome::failure(systemError("Cannot write", path, failure->code));
    return ResultWritingOutcome::success(fileURLString(path));
}

}  // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      const std::string& decimalMarker) const {
    // The bound keeps the conversions to long long below in range, as a cast from a larger float
    // would be undefined.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18f) {
        throw std::invalid_argument("time is not a finite number of seconds");
    }
    const auto hours = static_cast<long long>(seconds / 3600.0f);
    const auto minutes = static_cast<long long>(std::fmod(seconds, 3600.0f) / 60.0f);
    const auto secs = static_cast<long long>(std::fmod(seconds, 60.0f));
    // The fraction is cut, not rounded: 0.9996 gives 999, which avoids a carry into the seconds.
    const auto millis = static_cast<long long>((seconds - std::floor(seconds)) * 1000.0f);
    char head[96];
    // 75.25 without forced hours gives "01:15.250" with "." as marker, and 3661.5 gives
    // "01:01:01.500".
    if (!alwaysIncludeHours && hours < 1) {
        std::snprintf(head, sizeof(head), "%02lld:%02lld", minutes, secs);
    } else {
        std::snprintf(head, sizeof(head), "%02lld:%02lld:%02lld", hours, minutes, secs);
    }
    char tail[32];
    std::snprintf(tail, sizeof(tail), "%03lld", millis);
    return std::string(head) + decimalMarker + tail;
}

std::string ResultWriting::formatSegment(int64_t index, float start, float end,
                                         const std::string& text) const {
    // Index 1 from 0 to 1.5 seconds gives the time line "00:00:00,000 --> 00:00:01,500".
    return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " +
           formatTime(end, true, ",") + "\n" + text + "\n\n";
}

std::string ResultWriting::formatTiming(float start, float end, const std::string& text) const {
    return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + text + "\n\n";
}

ResultWritingOutcome WriteJSON::write(const TranscriptionResult& result, const std::string& name,
                                      const std::map<std::string, std::any>&) const {
    try {
        const std::string bytes = result.encode(true);
        return writeFile(target(outputDir_, name + ".json"), bytes);
    } catch (const std::exception& error) {
        return ResultWritingOutcome::failure(error.what());
    }
}

ResultWritingOutcome WriteSRT::write(const TranscriptionResult& result, const std::string& name,
                                     const std::map<std::string, std::any>&) const {
    // An exception from formatTime for a bad time ends up in the handler below and comes back as a
    // failure.
    try {
        std::string text;
        // Counts units, not segments: two segments of three timed words each are numbered 1 to 6.
        int64_t counter = 1;
        for (const auto& unit : subtitleUnits(result))
            text += formatSegment(counter++, unit.start, unit.end, unit.text);
        return writeFileAtomically(target(outputDir_, name + ".srt"), text);
    } catch (const std::exception& error) {
        return ResultWritingOutcome::failure(error.what());
    }
}

ResultWritingOutcome WriteVTT::write(const TranscriptionResult& result, const std::string& name,
                                     const std::map<std::string, std::any>&) const {
    try {
        // WebVTT requires this header and the blank line after it; a result without units still
        // gives a file holding just the header.
        std::string text = "WEBVTT\n\n";
        for (const auto& unit : subtitleUnits(result)) text += formatTiming(unit.start, unit.end, unit.text);
        return writeFileAtomically(target(outputDir_, name + ".vtt"), text);
    } catch (const std::exception& error) {
        return ResultWritingOutcome::failure(error.what());
    }
}

}  // namespace narvox
