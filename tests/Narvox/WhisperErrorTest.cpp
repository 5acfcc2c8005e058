/*
 * Checks how WhisperError compares, describes itself and prints. Both the case and the message
 * decide equality, and the message alone is what callers see through what().
 */
#include <gtest/gtest.h>

#include "Narvox/Utilities/WhisperError.h"

using namespace narvox;

TEST(WhisperError, EqualityByCaseAndMessage) {
    EXPECT_EQ(WhisperError::loadAudioFailed("x"), WhisperError::loadAudioFailed("x"));
    EXPECT_FALSE(WhisperError::loadAudioFailed("x") == WhisperError::loadAudioFailed("y"));
    EXPECT_FALSE(WhisperError::loadAudioFailed("x") == WhisperError::audioProcessingFailed("x"));
    EXPECT_EQ(WhisperError::decodingFailed("").errorDescription(), "");
}

TEST(WhisperError, DescriptionAndTextualForm) {
    // For a WhisperError, errorText gives the case name with the quoted message, so an inner error
    // stays recognizable inside an outer message. Other exceptions give their plain what() text.
    const std::string setup = "Model not found. Please check the model or repo name and try again.\nError: " +
                              errorText(WhisperError::modelsUnavailable("Models are unavailable"));
    WhisperError e = WhisperError::modelsUnavailable(setup);
    EXPECT_EQ(e.errorDescription(), setup);
    EXPECT_STREQ(e.what(), setup.c_str());
    EXPECT_NE(setup.find("try again.\nError: modelsUnavailable(\"Models are unavailable\")"),
              std::string::npos);
    EXPECT_EQ(errorText(std::runtime_error("plain")), "plain");
    EXPECT_EQ(caseName(WhisperError::Case::initializationError), std::string("initializationError"));
    try {
        throw WhisperError::transcriptionFailed("Audio samples are nil");
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "Audio samples are nil");
    }
}
