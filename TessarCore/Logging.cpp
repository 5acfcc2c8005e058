/*
 * Filters log messages by level, renders them and sends each to one destination: the callback,
 * else the replacement sink, else syslog. Settings live in one lock-protected State; log() takes
 * what it needs from it in a single step and does the rendering and writing afterwards, so a
 * callback may itself log or change settings. The level starts at none, so log() writes nothing
 * until it is raised, while untaggedSystemLog bypasses both level and callback. Memory and timing
 * helpers supply ready-made lines.
 */
#include "TessarCore/Logging.h"

#include <syslog.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

#include "Platform/Foundation/UTF8.h"

namespace tessar {
namespace {

using LogLevel = Logging::LogLevel;
using LogType = Logging::LogType;

// Folds five types into three levels: default_ filters as info and fault as error. A threshold of
// error therefore lets error and fault through.
LogLevel levelOf(LogType type) {
    switch (type) {
        case LogType::debug:
            return LogLevel::debug;
        case LogType::info:
            return LogLevel::info;
        case LogType::error:
        case LogType::fault:
            return LogLevel::error;
        case LogType::default_:
            return LogLevel::info;
    }
    return LogLevel::info;
}

// Unlike the level filter, this keeps default_ apart from info, so a process mask that stops at
// LOG_NOTICE still shows default_ messages and drops info ones.
int syslogPriority(LogType type) {
    switch (type) {
        case LogType::debug:
            return LOG_DEBUG;
        case LogType::info:
            return LOG_INFO;
        case LogType::default_:
            return LOG_NOTICE;
        case LogType::error:
            return LOG_ERR;
        case LogType::fault:
            return LOG_CRIT;
    }
    return LOG_NOTICE;
}

// Messages quote what came from outside (a model's file names, a language token, a server's
// error): in the system log each stays one line, so none can forge another entry or send escape
// sequences to whoever reads the log in a terminal.
std::string oneLine(std::string_view text) { return platform::utf8::plainText(text); }

void writeToSyslog(LogType type, const std::string& text, bool tagged = true) {
    const int priority = syslogPriority(type);
    // setlogmask(0) only reads the mask: skip types the process has masked out.
    if ((setlogmask(0) & LOG_MASK(priority)) == 0) return;
    // The text is an argument, never the format.
    if (tagged) {
        syslog(LOG_USER | priority, "[%s:%s] %s", Logging::subsystem, Logging::category, text.c_str());
    } else {
        syslog(LOG_USER | priority, "%s", text.c_str());
    }
}

// Shortest round-trip digits, in fixed notation for exponents -4...15 and scientific otherwise;
// integral values keep ".0".
template <typename F>
std::string renderFloating(F value) {
    // NaN and infinity leave first because their text has no exponent for the search below to
    // find.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // The scientific form is made first to learn the decimal exponent: 0.00001 gives "1e-05" and
    // stays so, while 2.5 gives "2.5e+00" and is redone as "2.5". Since fixed notation is kept to
    // small exponents, its text fits the buffer; 1e300 would need over 300 digits.
    auto sci = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, sci.ptr);
    const auto e = scientific.find('e');
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    if (value != 0 && (exponent < -4 || exponent >= 16)) return scientific;
    auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, fixed.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string LogItem::renderDouble(double value) {
    return renderFloating(value);
}
std::string LogItem::renderFloat(float value) {
    // Must not widen to double: 0.1f renders as "0.1" here, but as "0.10000000149011612" after
    // widening.
    return renderFloating(value);
}

std::optional<LogLevel> Logging::logLevel(int rawValue) {
    // The range is tested before the cast, so 0 or 5 never becomes a LogLevel that has no
    // enumerator.
    if (rawValue < 1 || rawValue > 4) return std::nullopt;
    return static_cast<LogLevel>(rawValue);
}

Logging& Logging::shared() {
    static Logging instance;
    return instance;
}

Logging::LogLevel Logging::logLevel() const {
    return lock_.get().logLevel;
}

void Logging::setLogLevel(LogLevel level) {
    lock_.modify([&](State& s) { s.logLevel = level; });
}

Logging::Callback Logging::loggingCallback() const {
    return lock_.get().loggingCallback;
}

void Logging::setLoggingCallback(Callback callback) {
    // The old callback is destroyed outside the lock: it may hold objects that log.
    Callback old =
        lock_.modify([&](State& s) { return std::exchange(s.loggingCallback, std::move(callback)); });
}

// As with the callback, the old sink is moved into a local so that it is destroyed after the lock
// is released.
void Logging::setSystemLogSink(SystemLogSink sink) {
    SystemLogSink old =
        lock_.modify([&](State& s) { return std::exchange(s.systemLogSink, std::move(sink)); });
}

void Logging::untaggedSystemLog(LogType type, std::string_view text) {
    SystemLogSink sink = shared().lock_.get().systemLogSink;
    try {
        if (sink) {
            sink(type, oneLine(text));
        } else {
            writeToSyslog(type, oneLine(text), false);
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

void Logging::log(std::initializer_list<LogItem> items, std::string_view separator,
                  std::optional<std::string_view> terminator, LogType type) {
    LogLevel threshold = LogLevel::none;
    Callback callback;
    SystemLogSink sink;
    // Level and destination are read in one locked step, so a message cannot combine the level of
    // one moment with the callback of another. The functions are copied only for a message that
    // passes, and the sink only when no callback is set.
    lock_.modify([&](State& s) {
        threshold = s.logLevel;
        if (threshold == LogLevel::none || static_cast<int>(levelOf(type)) < static_cast<int>(threshold))
            return;
        callback = s.loggingCallback;
        if (!callback) sink = s.systemLogSink;
    });
    // The return inside the lambda leaves just the lambda, so the test is repeated here to stop
    // before any rendering. For default_ under a threshold of error, 2 < 3 drops the message.
    if (threshold == LogLevel::none || static_cast<int>(levelOf(type)) < static_cast<int>(threshold)) return;
    // The try block covers rendering too, since an item's own stream operator may throw just as a
    // callback may.
    try {
        std::string text;
        bool first = true;
        for (const LogItem& item : items) {
            if (!first) text += separator;
            first = false;
            text += item.render();
        }
        if (terminator) text += *terminator;
        if (callback) {
            // The callback gets the text with its line breaks intact; only the system-log routes
            // reduce it to one line.
            callback(text);
        } else if (sink) {
            sink(type, oneLine(text));
        } else {
            writeToSyslog(type, oneLine(text));
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

bool Logging::isLoggingEnabled() {
    return shared().logLevel() != LogLevel::none;
}

bool Logging::isLoggingEnabled(LogLevel level) {
    LogLevel threshold = shared().logLevel();
    // With a threshold of info (2), debug (1) is off while info and error (3) are on.
    return threshold != LogLevel::none && static_cast<int>(threshold) <= static_cast<int>(level);
}

void Logging::updateLogLevel(LogLevel level) {
    shared().setLogLevel(level);
}

void Logging::updateCallback(Callback callback) {
    shared().setLoggingCallback(std::move(callback));
}

std::uint64_t Logging::getMemoryUsage() {
    // The first two fields of statm are the total and the resident size, both counted in pages.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t sizePages = 0;
    std::uint64_t residentPages = 0;
    // Extraction also fails when the file could not be opened, so a system without it reports 0.
    if (!(statm >> sizePages >> residentPages)) return 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return 0;
    // Shifting by 20 divides by 1048576 and rounds down: 51200 pages of 4096 bytes give 200.
    return (residentPages * static_cast<std::uint64_t>(pageSize)) >> 20;
}

void Logging::logCurrentMemoryUsage(const std::string& message) {
    // Memory is read and the line built before the level is tested, so a call costs a file read
    // even when logging is off.
    const std::uint64_t megabytes = getMemoryUsage();
    const std::string line = message + " - Memory usage: " + std::to_string(megabytes) + " MB";
    shared().log({LogItem(line)}, " ", std::nullopt, LogType::debug);
}

std::string Logging::formatTimeWithPercentage(double time, double runs, double total) {
    // time is in seconds but total already in milliseconds, so only time is scaled. A time of 0.5
    // with 10 runs and a total of 2000 gives 500 ms, 50 ms per run and 25 percent.
    const double ms = time * 1000;
    // Zero runs show as 0 ms per run instead of dividing by zero.
    const double perRun = runs > 0 ? ms / runs : 0;
    const double share = ms / total * 100;
    char buffer[160];
    // snprintf cuts text that is too long at the end of the buffer and still terminates it.
    std::snprintf(buffer, sizeof buffer, "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", ms, runs, perRun,
                  share);
    return buffer;
}

}  // namespace tessar
