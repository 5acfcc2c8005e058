/*
 * Gives tests what they need from the system: shell commands run to their end, a child process for
 * a test that must be alone, and objects that change the process's surroundings while they live.
 * runCommand carries much of it: looking programs up, making locales, finding a real server and
 * dumping stacks all go through it. The scoped objects change state shared by the whole process
 * or, for mounts, by a thread, so two that touch the same state have to end in reverse order of
 * their making. A failed system call is mostly kept as a flag, an empty optional or -1 for the
 * caller to look at.
 */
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
#include <spawn.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <thread>
#include <sched.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sonavel::test {

std::filesystem::path sharedDataDir() {
    // A variable that is set but empty counts as unset, so the source tree's folder is used.
    if (const char* env = std::getenv("SONAVEL_TEST_DATA"); env && *env) return env;
    return std::filesystem::path(SONAVEL_SOURCE_DIR) / "tests" / "data";
}

std::string python3() {
    if (const char* env = std::getenv("SONAVEL_PYTHON"); env && *env) return env;
    return "/usr/bin/python3";
}

long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives this figure in kilobytes. It is a high-water mark: freeing memory does not lower
    // it, so a test compares it before and after a step.
    return usage.ru_maxrss;
}

std::optional<std::pair<std::filesystem::path, long long>> openFileAndSize(int fd) {
    char target[4096];
    // readlink writes no terminating zero, so the string below is built from `n`, not from the
    // buffer alone.
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    struct stat st {};
    if (n <= 0 || fstat(fd, &st) != 0) return std::nullopt;
    return std::pair(std::filesystem::path(std::string(target, std::size_t(n))), static_cast<long long>(st.st_size));
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void writeSlowSocketStandIn(const std::filesystem::path& folder, const std::string& program, const std::string& findPath,
                            double seconds) {
    std::string real;
    runCommand("command -v " + program, &real);
    real = real.substr(0, real.find('\n'));
    const auto file = folder / program;
    writeFile(file, "#!/usr/bin/python3\n"
                    "import os, re, socket, sys, time\n"
                    "args = sys.argv[1:]\n" +
                        findPath +
                        "s = socket.socket(socket.AF_UNIX)\n"
                        "s.bind(path)\n"
                        "time.sleep(" + std::to_string(seconds) + ")\n"
                        "s.close()\n"
                        "os.unlink(path)\n"
                        "os.execv('" + real + "', ['" + real + "'] + args)\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
    // The steady clock keeps the limit true when the system time is changed. With a limit of zero
    // the loop is skipped and the condition is looked at once, below. The call may overrun by one
    // `every` and the time the condition itself takes.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(every);
    }
    return condition();
}

int runCommand(const std::string& command, std::string* output) {
    // The redirection is appended to the text, so in a list such as `a; b` it covers only `b`.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    // The pipe is drained even when the caller wants no output; otherwise a talkative command
    // would block on a full pipe, or be ended by writing to a closed one.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        if (output) output->append(buffer.data(), n);
    }
    int status = pclose(pipe);
    // A shell ended by a signal gives -1, as a failed popen does. A program the shell cannot find
    // gives the shell's own 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveProgram(const std::string& name) {
    return runCommand("command -v '" + name + "' >/dev/null") == 0;
}

bool missingFails() {
    // Only the exact word counts: CI=1 is treated as a developer's machine.
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

void reportMissing(const std::string& what) {
    // FAIL returns from this function, so the skip is reached only outside CI. Neither can return
    // from the test itself, which is why callers go through the macro.
    if (missingFails()) FAIL() << "missing under CI=true (scripts/install-deps installs it): " << what;
    GTEST_SKIP() << "missing: " << what;
}

bool aloneInProcess() {
    const auto* unit = ::testing::UnitTest::GetInstance();
    // The count is taken after gtest's filter: a binary of 40 tests with a filter matching one
    // gives 1. A repeated run does not count as alone, since its rounds share the process.
    return unit->test_to_run_count() <= 1 && GTEST_FLAG_GET(repeat) == 1;
}

void requireOwnProcess() {
    if (!aloneInProcess())
        ADD_FAILURE() << "a test on a private session bus starts with SONAVEL_IN_OWN_PROCESS(): this process runs "
                         "other tests too, which the bus and its environment would reach";
}

// Runs this same executable again with a filter naming the current test. In that child
// aloneInProcess() holds, so the same call returns false there and the body runs; this is what
// ends the recursion.
bool ranInOwnProcess() {
    if (aloneInProcess()) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Asked again by the same test (its fixture's SetUp, then its body): it ran once already.
    static const ::testing::TestInfo* ran = nullptr;
    if (test == ran) return true;
    ran = test;
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + name};
    // Without the flag the child would leave out a test whose name marks it disabled, and run
    // nothing.
    if (GTEST_FLAG_GET(also_run_disabled_tests)) args.emplace_back("--gtest_also_run_disabled_tests");
    // Without gtest's own variables: a shard, a filter or a report asked of this run is not the
    // child's, which runs exactly this test.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "GTEST_", 6) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    // The child's exit is not checked for leaks: each of these tests is checked for them in a run
    // of its own, and a child of this run is now and then told at its exit of 2 KiB the desktop
    // libraries allocated for themselves, which no run of the test alone has shown.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The leak setting goes last because the sanitizer lets a later value win: `abort_on_error=1`
    // becomes `abort_on_error=1:detect_leaks=0`. The inherited entry was dropped in the loop above
    // so that the variable appears once.
    env.emplace_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    // These point into the strings of `args` and `env`, so both must be complete by now: a vector
    // that grows moves its strings and would leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    // Both ends close on exec, so the child keeps only the copies made on its standard output and
    // error. This process closes its write end after the spawn, or the read loop would never see
    // the end of the pipe.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot start the test in a process of its own: no pipe";
        return true;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot start the test in a process of its own: " << std::strerror(rc);
        return true;
    }
    // Its report goes into this run's output as it comes, and is read for a skip.
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means every holder of the write end has closed it, including programs the child
        // started that kept its output.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
        std::fflush(stdout);
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << name << " failed in its own process ("
                      << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status)))
                      << "), its report above";
    } else if (text.find("[  SKIPPED ] " + name) != std::string::npos) {
        // GTEST_SKIP returns without a value, which a function returning bool cannot do; the
        // lambda takes that return, and the skip is still recorded for the current test.
        [] { GTEST_SKIP() << "skipped in its own process, its report above"; }();
    } else if (text.find("[       OK ] " + name) == std::string::npos) {
        // gtest also exits with 0 when the filter matched nothing, so a clean exit counts as a
        // pass only with the test's own OK line.
        ADD_FAILURE() << name << " did not run in its own process, its report above";
    }
    return true;
}

std::optional<std::filesystem::path> localeFolder(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(SONAVEL_BINARY_DIR) / "test-cache" / "locales";
    std::error_code ec;
    // One category's file stands for the whole locale, because a locale arrives here by a single
    // rename and not file by file.
    if (fs::exists(root / name / "LC_NUMERIC", ec)) return root;
    const auto dot = name.find('.');
    if (dot == std::string::npos) return std::nullopt;
    // "pt_BR.UTF-8" gives the source "pt_BR" and the charmap "UTF-8"; a name without a dot was
    // turned away above.
    const std::string source = name.substr(0, dot), charmap = name.substr(dot + 1);
    if (!haveProgram("localedef") || !fs::exists("/usr/share/i18n/locales/" + source, ec)) return std::nullopt;
    // Made aside and moved in whole: test processes running side by side may make it at once.
    const fs::path work = root / (".making-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(work, ec);
    const int status = runCommand("localedef -i '" + source + "' -f '" + charmap + "' '" + (work / name).string() +
                                  "' >/dev/null 2>&1");
    // localedef can exit non-zero over mere warnings and still write the locale, so the file
    // decides too. If another process moved its copy in first, this rename fails into `ec`, the
    // spare copy goes with `work`, and the check below finds the other one.
    if (status == 0 || fs::exists(work / name / "LC_NUMERIC", ec)) fs::rename(work / name, root / name, ec);
    fs::remove_all(work, ec);
    if (fs::exists(root / name / "LC_NUMERIC", ec)) return root;
    return std::nullopt;
}

ProcessLocale::ProcessLocale(const std::string& name) {
    const auto folder = localeFolder(name);
    if (!folder) return;
    if (const char* was = std::getenv("LOCPATH")) locpath_ = was;
    // Has to come before setlocale, which reads LOCPATH when it looks for the locale's files.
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
        // True only when this call made the folder. A name already taken gives false and another
        // number is drawn, so two test processes never share one.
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

// The signal is ignored before the limit drops, since its default action ends the process. Only
// the soft limit is lowered, so the old one can be put back without privileges. With 1000 bytes, a
// 300-byte write at offset 900 stores 100 and the next one fails.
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

SmallDisk::SmallDisk(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Opened before unshare, the descriptor keeps naming the old namespace. A mount namespace
    // belongs to a thread, hence thread-self, and hence the object should be destroyed on the
    // thread that made it.
    previous_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNS) != 0) {
        why_ = std::string("no mount namespace of the test's own: ") + std::strerror(errno);
        return;
    }
    // Nothing mounted here reaches the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = std::string("cannot mount a small disk: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    // Back in the machine's namespace where the thread can be (not while threads it started live).
    if (previous_ >= 0) {
        (void)::setns(previous_, CLONE_NEWNS);
        ::close(previous_);
    }
}

bool SmallDisk::fill() {
    const int fd = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::vector<char> block(65536, 'x');
    // A refused write halves the size, from 65536 down to 1, and a successful one keeps it. The
    // disk counts as full only once a single byte is refused; an error other than a lack of room
    // or an interruption gives false.
    bool full = false;
    // Down to single bytes, so that not even a part of a page is left.
    for (std::size_t size = block.size(); size > 0 && !full;) {
        const ssize_t n = ::write(fd, block.data(), size);
        if (n < 0 && errno == ENOSPC) {
            if (size == 1) full = true;
            size /= 2;
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return full;
}

bool SmallDisk::detach() {
    if (!mounted_ || ::umount2(folder_.c_str(), MNT_DETACH) != 0) return false;
    // Keeps the destructor from unmounting whatever is then found at the folder's path.
    mounted_ = false;
    return true;
}

void SmallDisk::freeRoom() {
    std::error_code ec;
    // fill() has closed its descriptor, so removing the name releases the room at once.
    std::filesystem::remove(folder_ / ".filler", ec);
}

Watchdog::Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, so step() can get in. The predicate covers a test that ended
        // before the wait began, and wake-ups without cause.
        if (wake_.wait_for(lock, limit, [&] { return done_; })) return;
        std::fprintf(stderr, "the test did not end within %lld s; it was at: %s\n", (long long)limit.count(),
                     step_.c_str());
        // Released before gdb runs, so that a thread calling step() meanwhile is not shown stuck
        // on this mutex.
        lock.unlock();
        if (haveProgram("gdb")) {
            std::string stacks;
            // gdb gets 120 seconds, then a kill 5 seconds later, so a stuck debugger cannot keep
            // the process from ending.
            runCommand("timeout -k 5 120 gdb -p " + std::to_string(::getpid()) +
                           " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 2>&1",
                       &stacks);
            std::fprintf(stderr, "%s\n", stacks.c_str());
        }
        std::fflush(stderr);
        std::abort();
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    // The thread uses this object's members, so it must have ended before they are destroyed.
    thread_.join();
}

void Watchdog::step(const std::string& what) {
    std::lock_guard lock(mutex_);
    step_ = what;
}

HeldProcess::HeldProcess(int pid, const std::string& program) {
    if (pid <= 0) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    fd_ = fd;
    if (program.empty()) return;
    std::string name;
    // The kernel keeps at most 15 characters of a name here, hence the cut below:
    // "xdg-desktop-portal" is compared as "xdg-desktop-por".
    std::ifstream(std::filesystem::path("/proc") / std::to_string(pid) / "comm") >> name;
    // Read while the held process still runs, the name is its own, not a later holder's.
    if (name != program.substr(0, 15) || !running()) {
        ::close(fd_);
        fd_ = -1;
    }
}

HeldProcess::~HeldProcess() {
    if (fd_ >= 0) ::close(fd_);
}

bool HeldProcess::running() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A pidfd becomes readable when its process ends, even before it is reaped, so a poll that
    // finds nothing at once means it still runs.
    return ::poll(&p, 1, 0) == 0;
}

bool HeldProcess::signal(int number) const {
    return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, number, nullptr, 0) == 0;
}

}  // namespace sonavel::test
