#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Sonavel/Support/AppLog.h"

namespace sonavel::test {

// The app log's lines while the object lives (every alert passes there as "title: body"). Taken
// down with the object, so a failed assertion cannot leave the log writing into a test that has
// already returned.
class AppLogLines {
public:
    AppLogLines() {
        appLog().setSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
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

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace sonavel::test
