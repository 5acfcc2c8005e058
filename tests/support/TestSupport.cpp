#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <sys/wait.h>

namespace sonavel::test {

std::filesystem::path sharedDataDir() {
    if (const char* env = std::getenv("SONAVEL_TEST_DATA"); env && *env) return env;
    return std::filesystem::path(SONAVEL_SOURCE_DIR) / "tests" / "data";
}

std::string python3() {
    if (const char* env = std::getenv("SONAVEL_PYTHON"); env && *env) return env;
    return "/usr/bin/python3";
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(every);
    }
    return condition();
}

int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        if (output) output->append(buffer.data(), n);
    }
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveProgram(const std::string& name) {
    return runCommand("command -v '" + name + "' >/dev/null") == 0;
}

bool missingFails() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

void reportMissing(const std::string& what) {
    if (missingFails()) FAIL() << "missing under CI=true (scripts/install-deps installs it): " << what;
    GTEST_SKIP() << "missing: " << what;
}

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("sonavel-test-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace sonavel::test
