#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

// A point in time. Stored forms keep whole seconds only.
using Date = std::chrono::system_clock::time_point;

Date now();
// Tests only: what now() reads moves by `shift` from here on, as when the system clock is set.
void shiftWallClockForTesting(std::chrono::nanoseconds shift);
// Whether a time server set the system clock and nobody set it by hand since. False just after a
// boot, before the time server answered (the clock may then be hours or years off), and on a
// machine that runs none.
bool wallClockSynchronized();
// `date` moved by a number of seconds, fractions kept to the clock's tick.
Date addSeconds(Date date, double seconds);

// Seconds since 1970-01-01 UTC, fractions kept.
double epochSeconds(Date date);
Date dateFromEpochSeconds(double seconds);

// "2025-03-01T14:05:09Z": UTC, whole seconds (a fraction is dropped, rounding down).
std::string iso8601String(Date date);

// Reads "YYYY-MM-DDThh:mm:ssZ" or the same with a "+hh:mm"/"-hh:mm" offset; anything else,
// including fractions of a second or impossible dates, gives no value.
// A text beyond what a Date holds (before 1678 or after 2261) gives no value either.
std::optional<Date> parseISO8601(std::string_view text);
// The same form read as whole seconds, which hold every four-digit year: for comparing stamps.
std::optional<std::chrono::sys_seconds> parseISO8601Seconds(std::string_view text);

// The machine's local time with its offset, "2025-03-04T14:05:09-03:00" ("Z" for UTC).
std::string localISO8601String(Date date);

}  // namespace sonavel
