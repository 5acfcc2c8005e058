#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "TessarCore/Protected.h"

namespace tessar {

// One item of a log message, rendered as text only when the message passes the level filter.
// It refers to the caller's value, so it must not outlive the call it is passed to.
class LogItem {
public:
    template <typename T>
    LogItem(const T& value) : value_(&value), render_(&renderValue<T>) {}

    std::string render() const { return render_(value_); }

    // Floating-point numbers as their shortest round-trip form, always with a fraction or an
    // exponent ("2.5", "1.0", "1e-05").
    static std::string renderDouble(double value);
    static std::string renderFloat(float value);

private:
    template <typename T>
    static std::string renderValue(const void* p) {
        const T& v = *static_cast<const T*>(p);
        if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return std::string(std::string_view(v));
        } else if constexpr (std::is_same_v<T, char>) {
            return std::string(1, v);
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, long double>) {
            return renderDouble(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, float>) {
            return renderFloat(v);
        } else if constexpr (std::is_integral_v<T>) {
            return std::to_string(
                static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
        } else {
            std::ostringstream out;
            out << v;
            return out.str();
        }
    }

    const void* value_;
    std::string (*render_)(const void*);
};

// The one logger of the core, speech and speaker packages. A message that passes the level goes
// to the callback when one is set, else to the system log (syslog).
class Logging {
public:
    enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };

    // The level of a raw value; nothing for values outside 1...4.
    static std::optional<LogLevel> logLevel(int rawValue);

    // The system log's message types.
    enum class LogType { debug, info, default_, error, fault };

    using Callback = std::function<void(const std::string&)>;
    // Where messages go without a callback; the default writes to syslog.
    using SystemLogSink = std::function<void(LogType, const std::string&)>;

    static constexpr const char* subsystem = "com.tessar.tessarcore";
    static constexpr const char* category = "Tessar";

    static Logging& shared();

    LogLevel logLevel() const;
    void setLogLevel(LogLevel level);
    Callback loggingCallback() const;
    // An empty callback sends output back to the system log.
    void setLoggingCallback(Callback callback);

    // Joins the rendered items with the separator, appends the terminator, and writes the text
    // when the type passes the level. Never throws.
    void log(std::initializer_list<LogItem> items, std::string_view separator = " ",
             std::optional<std::string_view> terminator = std::nullopt, LogType type = LogType::default_);

    static bool isLoggingEnabled();
    static bool isLoggingEnabled(LogLevel level);

    template <typename... Items>
    static void debug(const Items&... items) {
        shared().log({LogItem(items)...}, " ", std::nullopt, LogType::debug);
    }
    template <typename... Items>
    static void info(const Items&... items) {
        shared().log({LogItem(items)...}, " ", std::nullopt, LogType::info);
    }
    template <typename... Items>
    static void error(const Items&... items) {
        shared().log({LogItem(items)...}, " ", std::nullopt, LogType::error);
    }
    static void debug(std::initializer_list<LogItem> items, std::string_view separator,
                      std::optional<std::string_view> terminator = std::nullopt) {
        shared().log(items, separator, terminator, LogType::debug);
    }
    static void info(std::initializer_list<LogItem> items, std::string_view separator,
                     std::optional<std::string_view> terminator = std::nullopt) {
        shared().log(items, separator, terminator, LogType::info);
    }
    static void error(std::initializer_list<LogItem> items, std::string_view separator,
                      std::optional<std::string_view> terminator = std::nullopt) {
        shared().log(items, separator, terminator, LogType::error);
    }

    static void updateLogLevel(LogLevel level);
    static void updateCallback(Callback callback);

    // Logs "<message> - Memory usage: <n> MB" at debug type.
    static void logCurrentMemoryUsage(const std::string& message);
    // Resident memory in whole mebibytes; 0 when it cannot be read.
    static std::uint64_t getMemoryUsage();
    // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of time (s), runs and total (ms).
    static std::string formatTimeWithPercentage(double time, double runs, double total);

    // Replaces the system-log writer (tests watch what reaches it); an empty sink restores syslog.
    void setSystemLogSink(SystemLogSink sink);

    // Writes one line to the system log whatever the level, without subsystem or category: the
    // hub client's own messages. Like every system-log line, it stays one line.
    static void untaggedSystemLog(LogType type, std::string_view text);

private:
    Logging() = default;

    struct State {
        LogLevel logLevel = LogLevel::none;
        Callback loggingCallback;
        SystemLogSink systemLogSink;
    };
    Protected<State> lock_;
};

}  // namespace tessar
