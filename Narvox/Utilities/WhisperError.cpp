/*
 * Gives errors their text. errorDescription and what log the message and return it, while
 * textualForm joins the case name and the quoted message without logging. errorText picks between
 * textualForm and what for any standard exception.
 */
#include "Narvox/Utilities/WhisperError.h"

#include "Narvox/Utilities/PackageLog.h"

namespace narvox {

const char* caseName(WhisperError::Case errorCase) {
    // Without a default label, compilers can warn when a new case is not handled here. The return
    // after the switch serves values outside the enumerators.
    switch (errorCase) {
        case WhisperError::Case::tokenizerUnavailable:
            return "tokenizerUnavailable";
        case WhisperError::Case::modelsUnavailable:
            return "modelsUnavailable";
        case WhisperError::Case::audioProcessingFailed:
            return "audioProcessingFailed";
        case WhisperError::Case::decodingLogitsFailed:
            return "decodingLogitsFailed";
        case WhisperError::Case::segmentingFailed:
            return "segmentingFailed";
        case WhisperError::Case::loadAudioFailed:
            return "loadAudioFailed";
        case WhisperError::Case::prepareDecoderInputsFailed:
            return "prepareDecoderInputsFailed";
        case WhisperError::Case::transcriptionFailed:
            return "transcriptionFailed";
        case WhisperError::Case::decodingFailed:
            return "decodingFailed";
        case WhisperError::Case::microphoneUnavailable:
            return "microphoneUnavailable";
        case WhisperError::Case::initializationError:
            return "initializationError";
    }
    return "unknown";
}

std::string WhisperError::errorDescription() const {
    detail::logError(message_);
    return message_;
}

const char* WhisperError::what() const noexcept {
    try {
        detail::logError(message_);
    } catch (...) {
        // Reporting an error must never raise another.
    }
    // Points into message_, so the text is valid only as long as this error object lives.
    return message_.c_str();
}

std::string WhisperError::textualForm() const {
    // For example loadAudioFailed("no file"); quotes inside the message are not escaped.
    return std::string(caseName(case_)) + "(\"" + message_ + "\")";
}

std::string errorText(const std::exception& error) {
    // Tested first because what() on a WhisperError would log the message and leave out the case
    // name.
    if (const auto* whisper = dynamic_cast<const WhisperError*>(&error)) return whisper->textualForm();
    return error.what();
}

}  // namespace narvox
