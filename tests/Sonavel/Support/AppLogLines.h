#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sonavel/Support/AppLog.h"

namespace sonavel::test {

// The app log's lines while the object lives (every alert passes there as "title: body"). Taken
// down with the object, so a failed assertion cannot leave the log writing into a test that has
// already returned. Each line keeps the moment it was written, for a test of when an alert came.
class AppLogLines {
public:
    using Clock = std::chrono::steady_clock;

    AppLogLines() {
        appLog().setSink([this](const std::string& line) {
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            times_.push_back(now);
        });
    }
    ~AppLogLines() { appLog().setSink({}); }
    AppLogLines(const AppLogLines&) = delete;
    AppLogLines& operator=(const AppLogLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Every line, each ended by a line break.
    std::string all() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }
    // Lines that start with the prefix.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // When the first line that starts with the prefix was written; none before one is.
    std::optional<Clock::time_point> firstAt(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].rfind(prefix, 0) == 0) return times_[i];
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> times_;
};

}  // namespace sonavel::test
