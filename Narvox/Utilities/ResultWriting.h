#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>

#include "Narvox/Core/TranscriptionResult.h"

namespace narvox {

// What a writer reports: the written file's URL ("file://..."), or why it failed.
struct ResultWritingOutcome {
    std::optional<std::string> url;
    std::string error;

    bool succeeded() const { return url.has_value(); }
    static ResultWritingOutcome success(std::string url) { return {std::move(url), {}}; }
    static ResultWritingOutcome failure(std::string error) { return {std::nullopt, std::move(error)}; }
};

// Writes one transcription result as a file in a fixed folder. Writers keep no state between calls.
class ResultWriting {
public:
    virtual ~ResultWriting() = default;

    virtual const std::string& outputDir() const = 0;
    // Writes the result to outputDir/<name>.<extension>; never throws. The options are accepted and ignored.
    virtual ResultWritingOutcome write(const TranscriptionResult& result, const std::string& name,
                                       const std::map<std::string, std::any>& options = {}) const = 0;

    // "mm:ss<marker>mmm", with hours ("hh:mm:ss<marker>mmm") when asked or from one hour on.
    // Throws std::invalid_argument for a time that is not finite or out of range.
    virtual std::string formatTime(float seconds, bool alwaysIncludeHours,
                                   const std::string& decimalMarker) const;
    // One SubRip block: index, times with hours and ",", text, blank line.
    std::string formatSegment(int64_t index, float start, float end, const std::string& text) const;
    // One WebVTT cue: times with "." , text, blank line.
    std::string formatTiming(float start, float end, const std::string& text) const;
};

class WriteJSON : public ResultWriting {
public:
    explicit WriteJSON(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    ResultWritingOutcome write(const TranscriptionResult& result, const std::string& name,
                               const std::map<std::string, std::any>& options = {}) const override;

private:
    std::string outputDir_;
};

class WriteSRT : public ResultWriting {
public:
    explicit WriteSRT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    ResultWritingOutcome write(const TranscriptionResult& result, const std::string& name,
                               const std::map<std::string, std::any>& options = {}) const override;

private:
    std::string outputDir_;
};

class WriteVTT : public ResultWriting {
public:
    explicit WriteVTT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    ResultWritingOutcome write(const TranscriptionResult& result, const std::string& name,
                               const std::map<std::string, std::any>& options = {}) const override;

private:
    std::string outputDir_;
};

}  // namespace narvox
