/*
 * Checks which log lines the error, model lookup and result types write, and their exact text.
 * Each test puts a LogCapture in place, calls the code and compares the captured lines. Lines add
 * up over the life of a capture, so later checks in a test count from the earlier ones.
 */
#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "Narvox/Core/Constants.h"
#include "Narvox/Core/ModelSupportConfig.h"
#include "Narvox/Core/TranscriptionResult.h"
#include "Narvox/Utilities/ModelUtilities.h"
#include "Narvox/Utilities/WhisperError.h"

using namespace narvox;
using tessar::test::LogCapture;
using Level = tessar::Logging::LogLevel;

TEST(SpeechLogging, WhisperErrorLogsEachDescriptionRead) {
    {
        LogCapture capture(Level::error);
        WhisperError e = WhisperError::loadAudioFailed("Resource path does not exist /x.wav");
        EXPECT_EQ(e.errorDescription(), "Resource path does not exist /x.wav");
        EXPECT_STREQ(e.what(), "Resource path does not exist /x.wav");
        // One line comes from errorDescription and one from what(), so reading an error twice logs
        // it twice.
        EXPECT_EQ(capture.lines(), (std::vector<std::string>(2, "Resource path does not exist /x.wav")));
        (void)e.message();  // the plain accessor does not log
        EXPECT_EQ(capture.lines().size(), 2u);
    }
    // At this level the description is still returned, but no line is recorded.
    LogCapture off(Level::none);
    EXPECT_EQ(WhisperError::decodingFailed("Decoding failed").errorDescription(), "Decoding failed");
    EXPECT_TRUE(off.lines().empty());
}

TEST(SpeechLogging, VariantAndDeviceLookups) {
    LogCapture capture;
    // A known vocabulary size logs nothing; only the fallback to the base variant does.
    ModelUtilities::detectVariant(51865, 640);
    EXPECT_TRUE(capture.lines().empty());
    ModelUtilities::detectVariant(50000, 384);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"Unrecognized vocabulary size: 50000, defaulting to base variant"}));

    const auto& table = Constants::fallbackModelSupportConfig();
    table.modelSupport("iPad13,18");
    table.modelSupport("Linux Box");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[1],
        R"(Matched iPad13,18 to devices: ["iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"])");
    EXPECT_EQ(lines[2], "No device support found for Linux Box, using default");
}

TEST(SpeechLogging, ResultLogs) {
    LogCapture capture;
    TranscriptionSegment s;
    s.start = 0.5f;
    s.end = 2.25f;
    s.text = " Olá";
    TranscriptionResult r(" Olá", {s, s});
    r.logSegments();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The number is the position in the list: both entries are copies of one segment, so its id
    // could not tell them apart. The second space before the text belongs to the text itself.
    EXPECT_EQ(lines[0], "[Segment 0] [0.50 --> 2.25]  Olá");
    EXPECT_EQ(lines[1], "[Segment 1] [0.50 --> 2.25]  Olá");
    r.logTimings();
    ASSERT_EQ(capture.lines().size(), 3u);
    // The whole report arrives as a single entry.
    EXPECT_EQ(capture.lines()[2], r.timingReport());

    TranscriptionResult().logSegments();
    // An empty result has no segments to log, so the count stays at 3.
    EXPECT_EQ(capture.lines().size(), 3u);
}
