#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "TessarCore/Logging.h"

namespace tessar::test {

// Routes the shared logger to a list for the life of the object, at the given level.
class LogCapture {
public:
    explicit LogCapture(tessar::Logging::LogLevel level = tessar::Logging::LogLevel::debug) {
        previousLevel_ = tessar::Logging::shared().logLevel();
        tessar::Logging::updateLogLevel(level);
        tessar::Logging::updateCallback([this](const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        tessar::Logging::updateCallback({});
        tessar::Logging::updateLogLevel(previousLevel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }
    bool contains(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    tessar::Logging::LogLevel previousLevel_;
};

}  // namespace tessar::test
