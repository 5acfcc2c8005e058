#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace sonavel {

// The application's logger: error lines to the system log under the subsystem
// "dev.tarnel.sonavel" and the category "app", and time-stamped entries to the app's log file.
class AppLog {
public:
    static constexpr const char* subsystem = "dev.tarnel.sonavel";
    static constexpr const char* category = "app";

    // Writes one error line to the system log (and to the sink, when one is set), with each run of
    // line breaks and other control characters in the message made one space. Callers never pass
    // secrets here.
    void error(std::string_view message);

    // Appends "<local ISO 8601 time> <text>\n" to logs/sonavel.log in the support folder, with each
    // run of line breaks and other control characters in the text made one space. The
    // file is opened for appending and created when missing (mode 0600), and each entry goes out
    // in one write, so several processes can append to it at once. Failures are swallowed.
    void appendEntry(std::string_view text);
    // The same, to a file of the caller's choosing.
    static void appendEntry(const std::filesystem::path& file, std::string_view text);

    // Receives every error line as well (tests, or a callback of the host). Empty to remove.
    void setSink(std::function<void(const std::string&)> sink);

private:
    std::mutex mutex_;
    std::function<void(const std::string&)> sink_;
};

// The process-wide app logger, made on first use.
AppLog& appLog();

}  // namespace sonavel
