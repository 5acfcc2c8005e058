#pragma once

#include <filesystem>
#include <string>

namespace sonavel::test {

// The test fixtures: tests/data of the source tree, or the folder SONAVEL_TEST_DATA names.
std::filesystem::path sharedDataDir();

// Debian's interpreter, which has torch, numpy and scipy (a user's own python3 may not).
std::string python3();

// Runs a command through /bin/sh and returns its exit status; output goes to `output` if given.
int runCommand(const std::string& command, std::string* output = nullptr);

// True when every named program is on PATH.
bool haveProgram(const std::string& name);

// True under CI=true, where every program, service and fixture the tests use is installed
// (scripts/install-deps): a missing one is a failed install step, not a reason to skip.
bool missingFails();
// Records that the running test lacks `what` (a program, a service, a fixture): a skip naming it,
// or under CI=true a fatal failure naming it. Use through SONAVEL_SKIP_MISSING, which also returns.
void reportMissing(const std::string& what);

// In a test body, a fixture's SetUp or a void helper of either: skips the test for a missing
// program, service or fixture, or fails it under CI=true.
#define SONAVEL_SKIP_MISSING(what) return ::sonavel::test::reportMissing(what)

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace sonavel::test
