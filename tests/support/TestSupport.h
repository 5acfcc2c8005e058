#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <utility>

namespace sonavel::test {

// A process that is not this one's child (a daemon that forked, one the bus started), held by a
// pidfd taken while its number surely named it: a signal reaches it or nothing, never a process
// that took the number after it ended and was reaped elsewhere.
class HeldProcess {
public:
    HeldProcess() = default;
    // `pid` if it runs now and, unless `program` is empty, /proc names it `program`.
    HeldProcess(int pid, const std::string& program);
    HeldProcess(HeldProcess&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldProcess& operator=(HeldProcess&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    ~HeldProcess();

    bool held() const { return fd_ >= 0; }
    bool running() const;
    // False when it ended already (or none is held).
    bool signal(int number) const;

private:
    int fd_ = -1;
};

// The test fixtures: tests/data of the source tree, or the folder SONAVEL_TEST_DATA names.
std::filesystem::path sharedDataDir();

// Debian's interpreter, which has torch, numpy and scipy (a user's own python3 may not).
std::string python3();

// Runs a command through /bin/sh and returns its exit status; output goes to `output` if given.
int runCommand(const std::string& command, std::string* output = nullptr);

// The whole file, byte for byte; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The file a descriptor of this process is open on and its size now, or nothing when either cannot
// be read: what a test that wraps a sync call records of each call.
std::optional<std::pair<std::filesystem::path, long long>> openFileAndSize(int fd);
// Writes `content` as the whole file, making its folders first.
void writeFile(const std::filesystem::path& path, const std::string& content);

// A stand-in for the server `program`, written into `folder` (put first on PATH): it binds the
// server's socket, whose path the Python lines `findPath` set in `path` (the arguments are in
// `args`), holds it bound but not listening for `seconds`, as a real server does for a moment on a
// loaded machine, then runs the real server with the same arguments.
void writeSlowSocketStandIn(const std::filesystem::path& folder, const std::string& program, const std::string& findPath,
                            double seconds);

// The most memory this process has held resident so far, in kilobytes.
long peakResidentKilobytes();

// Looks at `condition` from this thread every `every` until it holds or `limit` has passed (one
// last look then); true when it held. Runs no event loop: for that, tests/support/EventLoop.h.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(20));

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

// For a test on a private session bus. The desktop's libraries keep one session-bus connection per
// process (and the calendar its registry), taken on the first bus they meet, so a test on a bus of
// its own runs in a process of its own when this process runs other tests too (a whole binary, or
// a filter that picks several); run alone (as CTest runs each test), it runs here. True when the
// test ran elsewhere and its result was reported here: the caller then returns at once. Use
// through SONAVEL_IN_OWN_PROCESS, first in the test body (and first in its fixture's SetUp, if that
// starts a bus), before anything touches a bus.
bool ranInOwnProcess();
#define SONAVEL_IN_OWN_PROCESS()                          \
    do {                                                  \
        if (::sonavel::test::ranInOwnProcess()) return;   \
    } while (false)

// True in a process that runs this one test only (alone, or as the own process above).
bool aloneInProcess();
// For the helpers that start a private session bus: fails the test when its process runs other
// tests too, where the bus would leak into them (the test lacks SONAVEL_IN_OWN_PROCESS).
void requireOwnProcess();

// The folder to name in LOCPATH for the locale `name` ("pt_BR.UTF-8"), made once for the build tree
// from the system's locale sources; nothing when localedef or the sources are missing.
std::optional<std::filesystem::path> localeFolder(const std::string& name);

// This process in the locale `name` for the life of the object, every category, as a program that
// called setlocale(LC_ALL, "") under LANG=name; the C locale again afterwards. `ok()` is false
// when the locale cannot be made (the process stays in C).
class ProcessLocale {
public:
    explicit ProcessLocale(const std::string& name);
    ~ProcessLocale();
    ProcessLocale(const ProcessLocale&) = delete;
    ProcessLocale& operator=(const ProcessLocale&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    std::optional<std::string> locpath_;
};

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

// Holds an environment variable at a value (none: unset) for the life of the object, then puts
// back what was there.
class EnvironmentValue {
public:
    EnvironmentValue(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvironmentValue() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// For as long as it lives, this process may write no file past `bytes` (writes beyond fail with
// EFBIG instead of a signal): a full disk, as the process meets it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes = 1000);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // Whether the limit took.
    bool set() const { return set_; }

private:
    void (*previous_)(int);
    rlimit old_{};
    bool set_ = false;
};

// A small disk of its own at `folder` (a tmpfs of `bytes`), that fills and frees as a real one does
// (writes fail with ENOSPC). It is mounted in a mount namespace of the calling thread's own, which
// the threads it starts afterwards share; files opened there stay on it for every thread. Needs
// root; `why()` says what failed.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Takes every byte left with a file of another program's (a download), and gives it back.
    bool fill();
    void freeRoom();
    // Unmounted while files on it are still open (`umount -l`, or a desktop cleaning up after a
    // disk it no longer sees): they go on being written, out of every path's reach, and the
    // folder shows what lay under the disk.
    bool detach();

private:
    std::filesystem::path folder_;
    int previous_ = -1;  // the mount namespace before
    bool mounted_ = false;
    std::string why_;
};

// For a test that waits on real servers and programs: should it not end within `limit`, the
// process ends, printing the step it was in and, where gdb is at hand, every thread's stack. A
// hang then fails in minutes and says where, not at the test entry's timeout with nothing to show.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // Names what the test does from now on, for the message.
    void step(const std::string& what);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::string step_ = "the start";
    std::thread thread_;
};

}  // namespace sonavel::test
