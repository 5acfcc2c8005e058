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
