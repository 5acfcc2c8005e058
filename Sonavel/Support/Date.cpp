/*
 * Reads the wall clock, moves dates by seconds, and converts them to and from epoch seconds and
 * ISO 8601 text. Parsing works in whole seconds first, which hold more years than a Date, and only
 * then narrows to a Date after a range check. The current time goes through one shared offset,
 * zero unless a test shifts it.
 */
#include "Sonavel/Support/Date.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <sys/timex.h>

namespace sonavel {

namespace {

using namespace std::chrono;

// The caller guarantees that pos + count lies within s. On failure, value may hold the digits read
// so far.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

}  // namespace

namespace {
// Atomic because now() can run on one thread while another sets the shift.
std::atomic<std::int64_t> wallShiftNs{0};
}  // namespace

Date now() {
    return system_clock::now() +
           std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(wallShiftNs.load()));
}

void shiftWallClockForTesting(std::chrono::nanoseconds shift) { wallShiftNs = shift.count(); }

bool wallClockSynchronized() {
    struct timex state {};  // modes 0: only read
    const int answer = ::adjtimex(&state);
    // A failed call (-1) counts as not synchronized.
    return answer != -1 && answer != TIME_ERROR && (state.status & STA_UNSYNC) == 0;
}

Date addSeconds(Date date, double seconds) {
    if (std::isnan(seconds)) return date;
    // A time from elsewhere moved by centuries passes what the clock's 64 bits of ticks hold, and
    // wrapped around to another century: the move goes in halves that each fit them, and stops at
    // the first or last time a Date holds.
    const double ticks = duration<double, Date::period>(duration<double>(seconds)).count();
    constexpr double limit = 9223372036854775808.0;  // 2^63
    const Date edge = ticks > 0 ? Date::max() : Date::min();
    // An infinite move also ends here, before any cast to an integer.
    if (std::fabs(ticks) >= 2 * limit) return edge;
    // A move of 1.5 * 2^63 ticks does not fit one cast, but each half, 0.75 * 2^63, does. Starting
    // from Date::min(), both halves can be added without overflow.
    const int parts = std::fabs(ticks) < limit ? 1 : 2;
    Date::rep at = date.time_since_epoch().count();
    for (int i = 0; i < parts; ++i)
        if (__builtin_add_overflow(at, static_cast<Date::rep>(ticks / parts), &at)) return edge;
    return Date{Date::duration{at}};
}

double epochSeconds(Date date) { return duration<double>(date.time_since_epoch()).count(); }

Date dateFromEpochSeconds(double seconds) {
    // NaN and infinities become the epoch, 1970-01-01, as they cannot be cast to ticks.
    if (!std::isfinite(seconds)) return Date{};
    return Date{duration_cast<system_clock::duration>(duration<double>(seconds))};
}

std::string iso8601String(Date date) {
    // Rounding goes down before 1970 too: half a second before the epoch gives
    // 1969-12-31T23:59:59Z, where a plain cast would give 1970. Flooring the days as well keeps
    // the time of day from being negative.
    auto secs = floor<seconds>(date);
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    hh_mm_ss<seconds> tod{secs - days};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return buf;
}

std::optional<sys_seconds> parseISO8601Seconds(std::string_view s) {
    // 2025-03-01T14:05:09Z or 2025-03-01T14:05:09+03:00
    if (s.size() != 20 && s.size() != 25) return std::nullopt;
    int y, mo, d, h, mi, se;
    // The length check above makes each fixed index here valid; 20 characters is the "Z" form, 25
    // the one with an offset.
    if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    int offsetMinutes = 0;
    if (s.size() == 20) {
        if (s[19] != 'Z' && s[19] != 'z') return std::nullopt;
    } else {
        int oh, om;
        if ((s[19] != '+' && s[19] != '-') || !digits(s, 20, 2, oh) || s[22] != ':' || !digits(s, 23, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted below:
        // 14:05:09+03:00 gives 180 minutes and 11:05:09 UTC.
        offsetMinutes = (oh * 60 + om) * (s[19] == '-' ? -1 : 1);
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses dates such as February 30. A leap second written as :60 is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    // Whole seconds in 64 bits hold every four-digit year.
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offsetMinutes};
}

std::optional<Date> parseISO8601(std::string_view s) {
    auto t = parseISO8601Seconds(s);
    if (!t) return std::nullopt;
    // A Date counts nanoseconds in 64 bits (the years 1678 to 2261 whole); beyond that it would
    // wrap around, so such a text is refused.
    constexpr auto lowest = ceil<seconds>(Date::min().time_since_epoch());
    // Both bounds round inward, so a whole second that passes the test converts to ticks without
    // overflow.
    constexpr auto highest = floor<seconds>(Date::max().time_since_epoch());
    if (t->time_since_epoch() < lowest || t->time_since_epoch() > highest) return std::nullopt;
    return Date{duration_cast<system_clock::duration>(t->time_since_epoch())};
}

std::string localISO8601String(Date date) {
    std::time_t t = system_clock::to_time_t(floor<seconds>(date));
    std::tm tm{};
    // The reentrant call fills this function's own tm, so threads logging at once do not share a
    // buffer.
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char zone[48];
    long a = off < 0 ? -off : off;
    // An offset of -10800 seconds gives "-03:00", and 19800 gives "+05:30". The sign is printed
    // apart, so the divisions work on the absolute value.
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    return out + zone;
}

}  // namespace sonavel
