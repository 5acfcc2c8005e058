#include "Platform/Process/Subprocess.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <thread>
#include <spawn.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// SIGPIPE from writing to a child that closed its input is blocked on this thread while the child
// runs, and a SIGPIPE raised meanwhile is taken off again, so it never reaches the process.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        wasBlocked_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0 && sigismember(&previous_, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero{0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        if (!wasBlocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t previous_;
    bool wasPending_ = false;
    bool wasBlocked_ = false;
};

// The children run() is waiting on, for a signal handler to read. A slot holds a child's number
// from its launch until just before it is waited for, so a number read here still names that
// child's group and no one else's: the number of a child not yet waited for cannot be reused.
std::array<std::atomic<pid_t>, 64> running{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Launches between their spawn and the slot that names the child. An ending in another thread
// (an exit, a signal taken there) waits for them, or it would miss a child that already runs.
std::atomic<int> launching{0};
static_assert(std::atomic<int>::is_always_lock_free);

class RunningChild {
public:
    // A full table only means that child is not ended with us.
    explicit RunningChild(pid_t pid) {
        for (auto& slot : running) {
            pid_t free = 0;
            if (slot.compare_exchange_strong(free, pid)) {
                slot_ = &slot;
                return;
            }
        }
    }
    ~RunningChild() { release(); }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    void release() {
        if (slot_) slot_->store(0);
        slot_ = nullptr;
    }

private:
    std::atomic<pid_t>* slot_ = nullptr;
};

constexpr std::array<int, 3> endingSignals = {SIGINT, SIGTERM, SIGHUP};

// Holds the signals that end the process off this thread between the launch and the child's
// entry in the table: on a thread of its own, one arriving meanwhile then finds the child there.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : endingSignals) sigaddset(&set, s);
        held_ = pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
    }
    ~EndingSignalsHeld() {
        if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t previous_;
    bool held_ = false;
};

void endWithChildren(int signal) {
    const int saved = errno;
    Subprocess::signalRunning(SIGTERM);
    // The handler was reset to the default on entry, and the signal is held until it returns:
    // raised again, it then ends the process as it would have without us.
    ::raise(signal);
    errno = saved;
}

// Whether the child has ended, without waiting for it: its number stays its own until waited for.
bool hasEnded(pid_t pid, bool block) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    return rc == 0 && info.si_pid == pid;
}

// How long outputs are still read once the child has ended.
constexpr double afterExit = 2;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
    return -1;
}

}  // namespace

Subprocess::Result Subprocess::run(const Options& options) {
    Result result;
    Pipe out, err, in;
    if (!out.open() || !err.open() || !in.open()) {
        result.standardError = std::string("cannot make pipes: ") + std::strerror(errno);
        return result;
    }

    SpawnAttributes spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, in.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, err.write.get(), STDERR_FILENO);
    // Nothing else goes across: descriptors that libraries open without close-on-exec (network
    // sockets, streams) would otherwise live on in whatever the child leaves running.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&spawn.actions, options.workingDirectory.c_str());
    // Its own process group, so a time-out reaches whatever it started; default signal handling
    // and an empty mask, whatever this process has set for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&spawn.attr, 0);
    posix_spawnattr_setsigmask(&spawn.attr, &none);
    posix_spawnattr_setsigdefault(&spawn.attr, &all);
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    SigpipeGuard sigpipe;
    pid_t pid = -1;
    std::optional<EndingSignalsHeld> held(std::in_place);
    launching.fetch_add(1);
    int rc = posix_spawn(&pid, options.program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
    std::optional<RunningChild> child;
    if (rc == 0) child.emplace(pid);
    launching.fetch_sub(1);
    held.reset();
    if (rc != 0) {
        // Every descriptor closes with its holder; nothing else was started.
        result.standardError = "cannot run " + options.program + ": " + std::strerror(rc);
        return result;
    }
    auto launchedAt = Clock::now();
    result.launched = true;
    in.read.reset();
    out.write.reset();
    err.write.reset();

    const std::string input = options.input.value_or("");
    std::size_t written = 0;
    if (input.empty()) {
        in.write.reset();
    } else {
        ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
    }

    bool exited = false;
    int waitStatus = 0;
    bool termSent = false, killSent = false;
    Clock::time_point termAt{}, exitedAt{};
    std::array<char, 65536> buffer{};
    const std::size_t limit = options.outputLimit;

    for (;;) {
        if (!exited && hasEnded(pid, false)) {
            child->release();
            if (::waitpid(pid, &waitStatus, 0) == pid) {
                exited = true;
                exitedAt = Clock::now();
            }
        }
        if (exited && !out.read && !err.read) break;
        // Something the child left running (an indexer gone to the background) still holds an
        // output: what was written is in by now, and the caller's wait ends with the child's.
        if (exited && secondsSince(exitedAt) >= afterExit) break;

        // The time limit: first a request to end, then no choice. Only while the child runs: its
        // group then holds what it started, and its number cannot belong to anyone else.
        if (!exited && !termSent && secondsSince(launchedAt) >= options.timeout) {
            ::kill(-pid, SIGTERM);
            termSent = true;
            termAt = Clock::now();
            result.timedOut = true;
        }
        if (!exited && termSent && !killSent && secondsSince(termAt) >= options.killGrace) {
            ::kill(-pid, SIGKILL);
            killSent = true;
        }

        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int outIx = -1, errIx = -1, inIx = -1;
        if (out.read) outIx = static_cast<int>(n), fds[n++] = {out.read.get(), POLLIN, 0};
        if (err.read) errIx = static_cast<int>(n), fds[n++] = {err.read.get(), POLLIN, 0};
        if (in.write) inIx = static_cast<int>(n), fds[n++] = {in.write.get(), POLLOUT, 0};

        // Wake often enough to notice the exit (no descriptor tells us) and the deadlines.
        int waitMs = 20;
        if (::poll(fds.data(), n, waitMs) < 0 && errno != EINTR) break;

        auto drain = [&](int ix, Fd& fd) -> std::string_view {
            if (ix < 0 || !(fds[ix].revents & (POLLIN | POLLHUP | POLLERR))) return {};
            ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
            if (got > 0) return {buffer.data(), static_cast<std::size_t>(got)};
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
            return {};
        };
        // A child that floods its outputs is still read to the end, so it never blocks on a full
        // pipe, but only the limit is kept.
        std::string_view got = drain(outIx, out.read);
        std::string& so = result.standardOutput;
        if (so.size() + got.size() > limit) result.outputCut = true;
        so.append(got.substr(0, limit - std::min(limit, so.size())));
        got = drain(errIx, err.read);
        std::string& se = result.standardError;
        se.append(got);
        // Trimmed in steps, so the flood is copied about twice, not once a read.
        if (se.size() > limit + limit / 2 + buffer.size()) {
            se.erase(0, se.size() - limit);
            result.errorCut = true;
        }
        if (inIx >= 0 && (fds[inIx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in.write.get(), input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            // A child that closed its input or ended early simply gets no more of it.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.reset();
        }
        if (exited && in.write) in.write.reset();
    }
    if (result.standardError.size() > limit) {
        result.standardError.erase(0, result.standardError.size() - limit);
        result.errorCut = true;
    }
    if (!exited) {
        hasEnded(pid, true);
        child->release();
        if (::waitpid(pid, &waitStatus, 0) == pid) exited = true;
    }
    result.status = exited ? statusOf(waitStatus) : -1;
    result.inputCut = written < input.size();
    return result;
}

void Subprocess::signalRunning(int signal) noexcept {
    // Bounded: a launch takes milliseconds, and an ending must not hang on one that never returns.
    for (int i = 0; i < 2000 && launching.load() > 0; ++i) {
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    for (auto& slot : running) {
        const pid_t pid = slot.load();
        if (pid > 0) ::kill(-pid, signal);
    }
}

void Subprocess::endChildrenWithProcess() {
    for (int s : endingSignals) {
        struct sigaction current {};
        // One the process was started ignoring (a background job's SIGINT, nohup's SIGHUP) stays so.
        if (::sigaction(s, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction ending {};
        ending.sa_handler = endWithChildren;
        sigemptyset(&ending.sa_mask);
        ending.sa_flags = SA_RESETHAND | SA_RESTART;
        ::sigaction(s, &ending, nullptr);
    }
    std::atexit([] { signalRunning(SIGTERM); });
}

namespace {

// The end a program asked for at its first ending signal: the pipe its watcher reads, and whether
// that signal came.
std::atomic<int> askPipe{-1};
std::atomic<bool> endAsked{false};
std::atomic<int> askedBy{SIGTERM};

void endNow(int signal) {
    // As endWithChildren, with the handler put back to the default by hand.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    Subprocess::signalRunning(SIGTERM);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

void askOrEnd(int signal) {
    const int saved = errno;
    if (endAsked.exchange(true)) {
        endNow(signal);
    } else {
        askedBy = signal;
        const unsigned char byte = 1;
        if (::write(askPipe.load(), &byte, 1) != 1) endNow(signal);
    }
    errno = saved;
}

}  // namespace

void Subprocess::askToEndOnSignals(std::function<void()> ask, std::chrono::milliseconds bound) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // the signals keep ending the process at once
    askPipe = fds[1];
    // The watcher lives as long as the process: it is what ends it should the asked end not come.
    std::thread([read = fds[0], ask = std::move(ask), bound] {
        unsigned char byte = 0;
        while (::read(read, &byte, 1) < 0 && errno == EINTR) {
        }
        if (ask) ask();
        std::this_thread::sleep_for(bound);
        endNow(askedBy.load());
    }).detach();
    for (int s : endingSignals) {
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL && current.sa_handler != endWithChildren) continue;
        struct sigaction asking {};
        asking.sa_handler = askOrEnd;
        sigemptyset(&asking.sa_mask);
        asking.sa_flags = SA_RESTART;
        ::sigaction(s, &asking, nullptr);
    }
}

bool Subprocess::startDetached(const std::string& program, const std::vector<std::string>& arguments,
                               std::string* error) {
    // A shell in between starts the program in the background and ends at once, so the program
    // is nobody's child here; a program it cannot find is told by its status.
    std::vector<std::string> args = {"sh", "-c",
                                     "command -v \"$0\" >/dev/null 2>&1 || exit 127\n"
                                     "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &",
                                     program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnAttributes spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&spawn.attr, &none);
    posix_spawnattr_setsigdefault(&spawn.attr, &all);
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &spawn.actions, &spawn.attr, argv.data(), environ);
    if (rc != 0) {
        if (error) *error = "cannot run /bin/sh: " + std::string(std::strerror(rc));
        return false;
    }
    int waitStatus = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &waitStatus, 0);
    } while (w < 0 && errno == EINTR);
    if (w == pid && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) return true;
    if (error) *error = program + ": " + (w == pid && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 127
                                              ? std::string("not found")
                                              : std::string("could not be started"));
    return false;
}

}  // namespace platform
