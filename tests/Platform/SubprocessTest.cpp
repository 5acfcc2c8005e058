#include "Platform/Process/Subprocess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Foundation/FileLock.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Subprocess::Result sh(const std::string& script, double timeout, std::size_t outputLimit = 64u << 20) {
    Subprocess::Options o;
    o.program = "/bin/sh";
    o.arguments = {"-c", script};
    o.environment = {"PATH=/usr/bin:/bin"};
    o.timeout = timeout;
    o.outputLimit = outputLimit;
    return Subprocess::run(o);
}

std::set<std::string> descriptorsOf(pid_t pid) {
    std::set<std::string> out;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

pid_t pidIn(const fs::path& file) {
    // The script writes the number before it ends; a loaded machine may still be flushing it.
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// What a knowledge-base indexer does: the script hands its work to a process of its own that goes
// on after the script has answered. That process keeps the script's output open, and must get no
// descriptor of ours (a lock held through it would outlive us).
TEST(SubprocessDescendants, WhatTheChildLeavesRunningHoldsNothingOfOursAndDoesNotHoldTheCaller) {
    sonavel::test::TempDir dir;
    // Descriptors opened the way libraries open theirs, without close-on-exec: a socket (as a
    // network library does) and, in each case, a lock file we hold.
    const int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    const fs::path lockFile = dir / ".processing.lock";

    struct Case {
        const char* name;
        const char* start;  // how the script starts its background process
    };
    const Case cases[] = {
        {"a process of its own session", "setsid sleep 120 &"},
        {"a process of the script's group", "sleep 120 &"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pidFile = dir / "daemon.pid";
        fs::remove(pidFile);
        const int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(lockFd, 0);
        ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
        auto start = Clock::now();
        auto r = sh(std::string(c.start) + " echo $! > '" + pidFile.string() + "'; echo pronto", 60);
        const double took = since(start);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.standardOutput, "pronto\n");
        EXPECT_FALSE(r.timedOut);
        // The answer comes when the script ends, not at its time limit.
        EXPECT_LT(took, 20);
        const pid_t daemon = pidIn(pidFile);
        ASSERT_GT(daemon, 0);
        // Left running (it is the user's), with nothing of ours but the standard three.
        EXPECT_TRUE(alive(daemon));
        EXPECT_EQ(descriptorsOf(daemon), (std::set<std::string>{"0", "1", "2"}));
        // Our lock is ours alone: once we let go, the next holder gets it while that process runs.
        ::close(lockFd);
        EXPECT_TRUE(FileLock::tryLock(lockFile));
        ::kill(daemon, SIGKILL);
    }
    ::close(socketFd);
    // Every child was waited for: none is left as a zombie.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST(SubprocessDescendants, TheTimeLimitStillEndsWhatTheRunningChildStarted) {
    sonavel::test::TempDir dir;
    const fs::path pidFile = dir / "child.pid";
    auto start = Clock::now();
    auto r = sh("sleep 120 & echo $! > '" + pidFile.string() + "'; echo antes; wait", 1);
    EXPECT_LT(since(start), 10);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, SIGTERM);
    EXPECT_EQ(r.standardOutput, "antes\n");
    const pid_t child = pidIn(pidFile);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 100 && alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(alive(child));
}

// A program gone wrong may write without end: what is kept stays bounded, the first bytes of the
// answer and the last of the error text, and the child is read to its end rather than blocked.
TEST(SubprocessOutput, AFloodKeepsTheStartOfTheAnswerAndTheEndOfTheErrors) {
    const std::size_t limit = 1000;
    auto r = sh("printf INICIO; head -c 5000000 /dev/zero; printf 'erro antigo' >&2; head -c 5000000 /dev/zero >&2; "
                "printf 'erro final' >&2; exit 3",
                60, limit);
    EXPECT_EQ(r.status, 3);
    ASSERT_EQ(r.standardOutput.size(), limit);
    EXPECT_EQ(r.standardOutput.rfind("INICIO", 0), 0u);
    EXPECT_TRUE(r.outputCut);
    ASSERT_EQ(r.standardError.size(), limit);
    EXPECT_EQ(r.standardError.substr(limit - 10), "erro final");
    EXPECT_TRUE(r.errorCut);

    // Right at the limit nothing is cut.
    auto exact = sh("head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2", 60, limit);
    EXPECT_EQ(exact.standardOutput.size(), limit);
    EXPECT_EQ(exact.standardError.size(), limit);
    EXPECT_FALSE(exact.outputCut);
    EXPECT_FALSE(exact.errorCut);
}

TEST(SubprocessEnd, SignalsAndLaunchFailuresAreNeverSuccess) {
    sonavel::test::TempDir dir;
    auto killed = sh("echo parcial; kill -SEGV $$", 30);
    EXPECT_EQ(killed.status, SIGSEGV);
    EXPECT_EQ(killed.standardOutput, "parcial\n");
    EXPECT_FALSE(killed.timedOut);

    // A script whose interpreter is missing cannot be started: that is told, never a success.
    const fs::path script = dir / "script";
    std::ofstream(script) << "#!/no/such/python3\nprint('x')\n";
    fs::permissions(script, fs::perms::owner_all);
    Subprocess::Options o;
    o.program = script.string();
    auto r = Subprocess::run(o);
    EXPECT_FALSE(r.launched);
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.standardError.find(script.string()), std::string::npos) << r.standardError;
}


// Whether `pid` is a live process (not a zombie) of the process group `group`.
bool liveInGroup(pid_t pid, pid_t group) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    return state != 'Z' && state != 'X' && pgrp == group;
}

// The runner of the test below: this test binary started again for that test alone, told its part
// by this variable ("<how> <ids file>"). A fork of the binary itself would not do: it carries the
// state of the threads earlier tests left (a thread pool waiting on its condition) without the
// threads, and its exit then waits on them for ever.
constexpr const char* kRunnerPart = "SUBPROCESS_TEST_RUNNER";

// The tool and something it started, in the group it leads; their numbers go to `ids`.
std::string toolScript(const fs::path& ids) {
    return "sleep 300 & echo $$ $! > '" + ids.string() + ".tmp' && mv '" + ids.string() + ".tmp' '" + ids.string() +
           "'; wait";
}

constexpr int kExits = 0;

[[noreturn]] void playTheRunner(const char* part) {
    std::istringstream in(part);
    int how = -1;
    std::string ids;
    in >> how >> ids;
    // As a freshly started program, whatever this test runner was given.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    Subprocess::endChildrenWithProcess();
    const std::string script = toolScript(ids);
    if (how == kExits) {
        std::thread([script] { sh(script, 600); }).detach();
        for (int i = 0; i < 60000 && !fs::exists(ids); ++i) ::usleep(1000);
        std::exit(0);
    }
    sh(script, 600);
    ::_exit(0);
}

// Starts the runner with its output in `log`; 0 when it cannot be started.
pid_t startRunner(int how, const fs::path& ids, const fs::path& log) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = {"/proc/self/exe",
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    // Without gtest's own variables: a shard or a report asked of this run is not the runner's.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kRunnerPart, std::strlen(kRunnerPart)) != 0 && std::strncmp(*e, "GTEST_", 6) != 0)
            env.emplace_back(*e);
    env.push_back(std::string(kRunnerPart) + "=" + std::to_string(how) + " " + ids.string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

// A program that runs outside programs (a notes tool that runs for many minutes on the user's
// credit) and is stopped with Ctrl-C, a SIGTERM or a closed terminal, or simply exits, takes them
// along: nothing it started keeps going alone. It still ends as the signal says.
TEST(SubprocessEnd, TheRunningChildrenEndWithTheProcessThatStartedThem) {
    if (const char* part = std::getenv(kRunnerPart)) playTheRunner(part);
    for (const int how : {SIGINT, SIGTERM, SIGHUP, kExits}) {
        SCOPED_TRACE(how == kExits ? std::string("exit") : std::string(strsignal(how)));
        sonavel::test::TempDir dir;
        const fs::path ids = dir / "ids";
        const fs::path log = dir / "runner.log";
        const pid_t runner = startRunner(how, ids, log);
        ASSERT_GT(runner, 0);
        const bool started = sonavel::test::pollUntil([&] { return fs::exists(ids); }, std::chrono::seconds(60));
        pid_t tool = 0, grandchild = 0;
        std::ifstream(ids) >> tool >> grandchild;
        if (how != kExits) ::kill(runner, how);
        int status = 0;
        pid_t w;
        do {
            w = ::waitpid(runner, &status, 0);
        } while (w < 0 && errno == EINTR);
        const auto told = [&] {
            std::ifstream in(log);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        ASSERT_TRUE(started) << told();
        ASSERT_GT(tool, 0);
        ASSERT_GT(grandchild, 0);
        if (how == kExits) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << told();
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == how) << status << "\n" << told();
        }
        const bool gone = sonavel::test::pollUntil(
            [&] { return !liveInGroup(tool, tool) && !liveInGroup(grandchild, tool); }, std::chrono::seconds(30));
        EXPECT_TRUE(gone);
        // Left running by a failure: ended here, only while it is still that group.
        if (liveInGroup(tool, tool) || liveInGroup(grandchild, tool)) ::kill(-tool, SIGKILL);
    }
}


// The desktop's handler for an address may start a browser or a file manager that runs for days.
TEST(SubprocessDetached, TheProgramGetsNothingOfOursAndIsNotLeftForUsToWaitFor) {
    sonavel::test::TempDir dir;
    const fs::path marker = dir / "marca-do-app";
    const int leaky = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // as a library opens it
    ASSERT_GE(leaky, 0);
    std::ofstream(dir / "abridor") << "#!/bin/sh\n"
                                      "sleep 120 &\n"
                                      "echo $! > \"$1.pid\"\n"
                                      "ls -l /proc/$!/fd > \"$1.fds\"\n"
                                      "mv \"$1.fds\" \"$1\"\n";
    fs::permissions(dir / "abridor", fs::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    const std::string path = dir.path().string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    std::string error;
    const fs::path out = dir / "saida";
    const bool started = Subprocess::startDetached("abridor", {out.string()}, &error);
    std::string missingError;
    const bool missing = Subprocess::startDetached("nao-existe-este-abridor", {}, &missingError);
    ::setenv("PATH", oldPath ? oldPath : "/usr/bin:/bin", 1);
    ::close(leaky);

    EXPECT_TRUE(started) << error;
    for (int i = 0; i < 300 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(out);
    std::stringstream listing;
    listing << in.rdbuf();
    EXPECT_NE(listing.str().find("/dev/null"), std::string::npos) << listing.str();
    EXPECT_EQ(listing.str().find(marker.string()), std::string::npos) << listing.str();
    if (pid_t daemon = pidIn(dir / "saida.pid")) ::kill(daemon, SIGKILL);

    EXPECT_FALSE(missing);
    EXPECT_EQ(missingError, "nao-existe-este-abridor: not found");
    // The shell in between was waited for, and what it started is not our child.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
}  // namespace platform
