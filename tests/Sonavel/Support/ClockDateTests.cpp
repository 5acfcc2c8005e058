#include <cmath>
#include <ctime>
#include <limits>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/Date.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Support/UUID.h"

namespace sonavel {
namespace {

TEST(Clock, FormatsWholeSecondsWithoutWrappingHours) {
    const std::pair<double, const char*> cases[] = {
        {0, "00:00:00"},       {59.9, "00:00:59"},    {3600, "01:00:00"},
        {3725.5, "01:02:05"},  {-5, "00:00:00"},      {90000, "25:00:00"},
        {360000, "100:00:00"}, {std::nan(""), "00:00:00"}, {-std::numeric_limits<double>::infinity(), "00:00:00"},
    };
    for (auto [seconds, text] : cases) EXPECT_EQ(clock(seconds), text) << seconds;
    EXPECT_FALSE(clock(std::numeric_limits<double>::infinity()).empty());
}

TEST(Date, ISO8601WritesUTCWholeSecondsAndReadsOnlyThatForm) {
    Date d = *parseISO8601("2025-03-01T14:05:09Z");
    EXPECT_EQ(epochSeconds(d), 1740837909);
    EXPECT_EQ(iso8601String(d + std::chrono::milliseconds(999)), "2025-03-01T14:05:09Z");
    EXPECT_EQ(iso8601String(dateFromEpochSeconds(-0.5)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(parseISO8601("2025-03-01T11:05:09-03:00"), d);
    for (const char* bad : {"2025-03-01 14:05:09Z", "2025-03-01T14:05:09", "2025-03-01T14:05:09.1Z",
                            "2025-13-01T14:05:09Z", "2024-02-30T00:00:00Z", "2025-03-01T24:00:00Z", "", "x"})
        EXPECT_FALSE(parseISO8601(bad)) << bad;
    EXPECT_TRUE(parseISO8601("2024-02-29T23:59:59Z"));
    setenv("TZ", "America/Sao_Paulo", 1);
    tzset();
    EXPECT_EQ(localISO8601String(d), "2025-03-01T11:05:09-03:00");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(localISO8601String(d), "2025-03-01T14:05:09Z");
    unsetenv("TZ");
    tzset();
}

TEST(UUIDText, ParsesEitherCaseAndWritesUpperCase) {
    auto u = UUID::fromString("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->uuidString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(UUID::fromString(u->uuidString()), u);
    for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bxd9cb-469f-a165-70867728950e",
                            "0f8fad5b-d9cb-469f-a165-70867728950g"})
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    UUID a, b;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.uuidString()[14], '4');
}

TEST(TextUtil, TrimsUnicodeWhiteSpaceAndKeepsInnerText) {
    EXPECT_EQ(trimWhitespaceAndNewlines(" \t\n reunião \r\n"), "reunião");
    EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\xA0\xE3\x80\x80" "a b" "\xE2\x80\xA8"), "a b");
    EXPECT_EQ(trimWhitespaceAndNewlines("   "), "");
    EXPECT_EQ(trimWhitespaceAndNewlines("ção"), "ção");
    EXPECT_EQ(validUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace sonavel
