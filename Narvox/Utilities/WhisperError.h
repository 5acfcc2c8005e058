#pragma once

#include <exception>
#include <string>

namespace narvox {

// The one error type of the speech package: the case names the stage that failed, the message says why.
class WhisperError : public std::exception {
public:
    enum class Case {
        tokenizerUnavailable,
        modelsUnavailable,
        audioProcessingFailed,
        decodingLogitsFailed,
        segmentingFailed,
        loadAudioFailed,
        prepareDecoderInputsFailed,
        transcriptionFailed,
        decodingFailed,
        microphoneUnavailable,
        initializationError,
    };

    WhisperError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

    static WhisperError tokenizerUnavailable(std::string m) {
        return {Case::tokenizerUnavailable, std::move(m)};
    }
    static WhisperError modelsUnavailable(std::string m) { return {Case::modelsUnavailable, std::move(m)}; }
    static WhisperError audioProcessingFailed(std::string m) {
        return {Case::audioProcessingFailed, std::move(m)};
    }
    static WhisperError decodingLogitsFailed(std::string m) {
        return {Case::decodingLogitsFailed, std::move(m)};
    }
    static WhisperError segmentingFailed(std::string m) { return {Case::segmentingFailed, std::move(m)}; }
    static WhisperError loadAudioFailed(std::string m) { return {Case::loadAudioFailed, std::move(m)}; }
    static WhisperError prepareDecoderInputsFailed(std::string m) {
        return {Case::prepareDecoderInputsFailed, std::move(m)};
    }
    static WhisperError transcriptionFailed(std::string m) {
        return {Case::transcriptionFailed, std::move(m)};
    }
    static WhisperError decodingFailed(std::string m) { return {Case::decodingFailed, std::move(m)}; }
    static WhisperError microphoneUnavailable(std::string m) {
        return {Case::microphoneUnavailable, std::move(m)};
    }
    static WhisperError initializationError(std::string m) {
        return {Case::initializationError, std::move(m)};
    }

    Case errorCase() const { return case_; }
    // The message, without logging it.
    const std::string& message() const { return message_; }

    // The message; every read also logs it at the error level.
    std::string errorDescription() const;
    // The exception's text: the same as errorDescription(), logging included.
    const char* what() const noexcept override;

    // The default textual form used where a caught error is folded into a message:
    // the case name, then the message in parentheses and double quotes.
    std::string textualForm() const;

    bool operator==(const WhisperError& other) const {
        return case_ == other.case_ && message_ == other.message_;
    }

private:
    Case case_;
    std::string message_;
};

const char* caseName(WhisperError::Case errorCase);

// The default textual form of any caught error: a WhisperError's textualForm(), else what().
std::string errorText(const std::exception& error);

}  // namespace narvox
