/*
 * Formats seconds as clock text and measures elapsed time, either between two readings of a
 * supplied clock or, when none was given, from a start on the wall clock.
 */
#include "Sonavel/Support/Clock.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace sonavel {

std::string clock(double seconds) {
    std::int64_t s = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        double f = std::floor(seconds);
        // Casting a double that 64 bits cannot hold is undefined, so the clamp begins just under
        // 2^63.
        s = f >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(f);
    }
    char buf[48];
    // For 90061.7 seconds, s is 90061 and the text is "25:01:01".
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>((s / 60) % 60), static_cast<long long>(s % 60));
    return buf;
}

}  // namespace sonavel

namespace sonavel {

RunningTime::RunningTime(Date start) : wallStart_(start) {}

RunningTime::RunningTime(std::function<std::chrono::nanoseconds()> clock, std::chrono::nanoseconds start)
    : clock_(std::move(clock)), start_(start) {}

double RunningTime::seconds() const {
    if (clock_) return std::chrono::duration<double>(clock_() - start_).count();
    return epochSeconds(now()) - epochSeconds(wallStart_);
}

}  // namespace sonavel
