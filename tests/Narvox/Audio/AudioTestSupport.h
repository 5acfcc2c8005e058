#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "TessarCore/Logging.h"
#include "tests/support/TestSupport.h"

namespace narvox::test {

inline std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command and fails the test with its output when it does not succeed.
inline void sh(const std::string& command) {
    std::string output;
    ASSERT_EQ(sonavel::test::runCommand(command, &output), 0) << command << "\n" << output;
}

inline std::vector<float> readRawF32(const std::filesystem::path& path) {
    // In one read: byte by byte, a long file took many seconds in an unoptimised test.
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::vector<float> out(ec ? 0 : size / 4);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * 4));
    if (in.gcount() != std::streamsize(out.size() * 4)) out.resize(std::size_t(in.gcount()) / 4);
    return out;
}

inline void writeRawF32(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
}

inline float rms(const float* x, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
    return n ? float(std::sqrt(s / double(n))) : 0.0f;
}
inline float rms(const std::vector<float>& x) { return rms(x.data(), x.size()); }

// Collects what the shared logger writes while it lives, at debug level.
class LogCapture {
public:
    LogCapture() {
        tessar::Logging::updateLogLevel(tessar::Logging::LogLevel::debug);
        tessar::Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        tessar::Logging::shared().setLoggingCallback(nullptr);
        tessar::Logging::updateLogLevel(tessar::Logging::LogLevel::none);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const {
        auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    size_t count(const std::string& prefix) const {
        auto all = lines();
        return size_t(std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A message of a thrown error, or "" when nothing was thrown.
template <typename F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace narvox::test
