#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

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

std::optional<std::filesystem::path> localeFolder(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(SONAVEL_BINARY_DIR) / "test-cache" / "locales";
    std::error_code ec;
    if (fs::exists(root / name / "LC_NUMERIC", ec)) return root;
    const auto dot = name.find('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string source = name.substr(0, dot), charmap = name.substr(dot + 1);
    if (!haveProgram("localedef") || !fs::exists("/usr/share/i18n/locales/" + source, ec)) return std::nullopt;
    // Made aside and moved in whole: test processes running side by side may make it at once.
    const fs::path work = root / (".making-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(work, ec);
    const int status = runCommand("localedef -i '" + source + "' -f '" + charmap + "' '" + (work / name).string() +
                                  "' >/dev/null 2>&1");
    if (status == 0 || fs::exists(work / name / "LC_NUMERIC", ec)) fs::rename(work / name, root / name, ec);
    fs::remove_all(work, ec);
    if (fs::exists(root / name / "LC_NUMERIC", ec)) return root;
    return std::nullopt;
}

ProcessLocale::ProcessLocale(const std::string& name) {
    const auto folder = localeFolder(name);
    if (!folder) return;
    if (const char* was = std::getenv("LOCPATH")) locpath_ = was;
    setenv("LOCPATH", folder->c_str(), 1);
    ok_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
}

ProcessLocale::~ProcessLocale() {
    std::setlocale(LC_ALL, "C");
    if (locpath_) setenv("LOCPATH", locpath_->c_str(), 1);
    else unsetenv("LOCPATH");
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

FileSizeLimit::FileSizeLimit(rlim_t bytes) : previous_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit tight = old_;
    tight.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &tight) == 0;
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
}

}  // namespace sonavel::test
