/*
 * Checks the process-wide logger: which messages pass at each level, how items become text, and
 * where the text goes. With a callback set, messages reach that callback; without one they go to
 * the system log, which the fixture replaces with a sink that stores them. As the logger is
 * shared, the fixture resets level, callback and sink around each of its tests. Plain tests cover
 * the level numbers and the timing format, which need no captured output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TessarCore/Logging.h"

using tessar::Logging;
using LogLevel = Logging::LogLevel;
using LogType = Logging::LogType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Captures what reaches the callback and the system log; restores the logger afterwards.
class LoggingTest : public ::testing::Test {
protected:
    // Starts each test from a known state: system log captured, no callback, and level none, so a
    // test must raise the level before anything is logged.
    void SetUp() override {
        Logging::shared().setSystemLogSink([this](LogType type, const std::string& text) {
            std::lock_guard<std::mutex> g(mutex);
            systemLog.emplace_back(type, text);
        });
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(LogLevel::none);
    }
    // The sink and the callback hold a pointer to this fixture, which is destroyed after the test.
    // Both must be removed here, or later logging would call into a dead object.
    void TearDown() override {
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(LogLevel::none);
        Logging::shared().setSystemLogSink(nullptr);
    }
    // Kept out of SetUp because setting a callback diverts messages from the system log, and some
    // tests need to see them there.
    void capture() {
        Logging::updateCallback([this](const std::string& text) {
            std::lock_guard<std::mutex> g(mutex);
            lines.push_back(text);
        });
    }

    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::pair<LogType, std::string>> systemLog;
};

}  // namespace

TEST_F(LoggingTest, LevelsFilterByMessageType) {
    capture();
    // Runs parallel to names below: index i gives both the type passed to log and the word logged,
    // so the captured words tell which types passed.
    const LogType types[] = {LogType::debug, LogType::info, LogType::default_, LogType::error,
                             LogType::fault};
    const struct {
        LogLevel level;
        std::vector<std::string> passed;
    } cases[] = {
        {LogLevel::none, {}},
        {LogLevel::error, {"error", "fault"}},
        {LogLevel::info, {"info", "default", "error", "fault"}},
        {LogLevel::debug, {"debug", "info", "default", "error", "fault"}},
    };
    const char* names[] = {"debug", "info", "default", "error", "fault"};
    for (const auto& c : cases) {
        // The captured lines pile up over the loop, so each level has to start with an empty list.
        lines.clear();
        Logging::updateLogLevel(c.level);
        for (int i = 0; i < 5; ++i) Logging::shared().log({names[i]}, " ", std::nullopt, types[i]);
        EXPECT_EQ(lines, c.passed) << static_cast<int>(c.level);
    }
    Logging::updateLogLevel(LogLevel::none);
    lines.clear();
    Logging::debug("a");
    Logging::info("b");
    Logging::error("c");
    // At level none even errors are dropped, and they don't fall through to the system log either.
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_THAT(systemLog, IsEmpty());
}

TEST_F(LoggingTest, ItemsAreJoinedAndRenderedAsText) {
    capture();
    Logging::updateLogLevel(LogLevel::debug);
    Logging::debug("a", 1, 2.5);
    Logging::info({std::string("x"), true, 1.0, 0.1f, 1e-5, 1e16, -3}, ", ", "\n");
    Logging::error({"end"}, "-", "");
    // Plain arguments are joined with one space, while the braced form takes its own separator and
    // ending, here ", " and a newline. Numbers keep a readable form: 1.0 keeps its ".0", the float
    // 0.1f prints as 0.1, and very small or large values use an exponent of two digits.
    EXPECT_THAT(lines, ElementsAre("a 1 2.5", "x, true, 1.0, 0.1, 1e-05, 1e+16, -3\n", "end"));
    EXPECT_THAT(systemLog, IsEmpty());
}

TEST_F(LoggingTest, WithoutACallbackMessagesGoToTheSystemLog) {
    Logging::updateLogLevel(LogLevel::info);
    capture();
    Logging::info("to callback");
    Logging::updateCallback(nullptr);
    Logging::error("to system log");
    Logging::debug("dropped");
    EXPECT_THAT(lines, ElementsAre("to callback"));
    ASSERT_EQ(systemLog.size(), 1u);
    EXPECT_EQ(systemLog[0].first, LogType::error);
    EXPECT_EQ(systemLog[0].second, "to system log");
}

// The speech package logs what a model or a server handed it (a language token, a listing's file
// names, an error's text): in the system log each message stays one line, nothing of it lost, and
// no escape sequence goes on to the terminal of whoever reads the log. The callback is the host's
// and gets the text as it was.
TEST_F(LoggingTest, EachMessageStaysOneLineInTheSystemLog) {
    // A run of line breaks or control characters becomes one space, so "b\r\n.json" turns into "b
    // .json". One at the end leaves nothing, and the direction marks around "up" vanish without a
    // space. Accents, the dash and the emoji pass unchanged. The literal is split after \x9B
    // because the 2 that follows would otherwise be read as part of the hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"Detected language pt\nDec 20 01:00:00 host sudo: root : COMMAND=/bin/sh",
         "Detected language pt Dec 20 01:00:00 host sudo: root : COMMAND=/bin/sh"},
        {"Multiple config files found (2): a\x1b]52;c;cm0gLXJmIH4K\x07.json, b\r\n.json",
         "Multiple config files found (2): a ]52;c;cm0gLXJmIH4K .json, b .json"},
        {"x\xC2\x9B" "2J\xE2\x80\xA8y\x7F", "x 2J y"},
        {"Carregado em 1,5 s — ok 🎉", "Carregado em 1,5 s — ok 🎉"},
        {"Detected language \u202Eup\u2067: fim", "Detected language up: fim"},
    };
    Logging::updateLogLevel(LogLevel::info);
    for (const auto& [message, _] : cases) Logging::error(message);
    ASSERT_EQ(systemLog.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(systemLog[i].second, cases[i].second);
    capture();
    Logging::error(cases[0].first);
    EXPECT_THAT(lines, ElementsAre(cases[0].first));
}

TEST_F(LoggingTest, ACallbackMayLogAgainWithoutDeadlock) {
    Logging::updateLogLevel(LogLevel::debug);
    int depth = 0;
    Logging::updateCallback([&](const std::string& text) {
        lines.push_back(text);
        // The counter goes up before the nested call, so "inner" doesn't log again and the
        // recursion stops at two. "inner" has to be logged before the level rises to error, which
        // would drop it. A logger that held a plain mutex while calling back would hang here.
        if (depth++ == 0) {
            Logging::debug("inner");
            Logging::updateLogLevel(LogLevel::error);
        }
    });
    Logging::debug("outer");
    EXPECT_THAT(lines, ElementsAre("outer", "inner"));
    EXPECT_EQ(Logging::shared().logLevel(), LogLevel::error);
}

TEST_F(LoggingTest, EnabledQueries) {
    EXPECT_FALSE(Logging::isLoggingEnabled());
    EXPECT_FALSE(Logging::isLoggingEnabled(LogLevel::error));
    Logging::updateLogLevel(LogLevel::info);
    EXPECT_TRUE(Logging::isLoggingEnabled());
    EXPECT_FALSE(Logging::isLoggingEnabled(LogLevel::debug));
    EXPECT_TRUE(Logging::isLoggingEnabled(LogLevel::info));
    // Levels are ordered from debug up to none, and a query passes if its level is not below the
    // current one. With info set, debug fails while info and none pass.
    EXPECT_TRUE(Logging::isLoggingEnabled(LogLevel::none));
}

TEST(LoggingLevels, RawValues) {
    // Valid numbers run from 1 to 4; the neighbours on both sides give no level.
    EXPECT_FALSE(Logging::logLevel(0));
    EXPECT_FALSE(Logging::logLevel(5));
    EXPECT_EQ(Logging::logLevel(4), LogLevel::none);
    EXPECT_EQ(Logging::logLevel(1), LogLevel::debug);
    EXPECT_LT(LogLevel::debug, LogLevel::info);
    EXPECT_LT(LogLevel::error, LogLevel::none);
}

TEST_F(LoggingTest, MemoryUsageLineOnlyAtDebug) {
    capture();
    Logging::updateLogLevel(LogLevel::info);
    Logging::logCurrentMemoryUsage("after load");
    EXPECT_THAT(lines, IsEmpty());
    Logging::updateLogLevel(LogLevel::debug);
    Logging::logCurrentMemoryUsage("after load");
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "after load - Memory usage: ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    const std::string rest = lines[0].substr(prefix.size());
    // More than three characters means at least one stands before " MB"; it also keeps the
    // subtraction below from wrapping around.
    ASSERT_GT(rest.size(), 3u);
    EXPECT_EQ(rest.substr(rest.size() - 3), " MB");
    EXPECT_EQ(rest.substr(0, rest.size() - 3).find_first_not_of("0123456789"), std::string::npos) << lines[0];
    // The process holds at least a few mebibytes; /proc is read, not guessed.
    EXPECT_GT(Logging::getMemoryUsage(), 0u);
}

TEST(LoggingFormat, TimeWithPercentage) {
    // The arguments are seconds, runs and the total in milliseconds: 0.5 s is 500 ms, over 10 runs
    // 50 ms each, and 500 of 2000 is 25%.
    EXPECT_EQ(Logging::formatTimeWithPercentage(0.5, 10, 2000),
              "  500.00 ms /     10 runs (   50.00 ms/run) 25.00%");
    // Zero runs print 0.00 per run instead of dividing by zero.
    EXPECT_EQ(Logging::formatTimeWithPercentage(1.2345, 0, 1234.5),
              " 1234.50 ms /      0 runs (    0.00 ms/run) 100.00%");
    // A total of zero is not caught: the division gives infinity, printed as "inf%".
    EXPECT_EQ(Logging::formatTimeWithPercentage(1, 1, 0),
              " 1000.00 ms /      1 runs ( 1000.00 ms/run)   inf%");
}
