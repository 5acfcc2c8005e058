#pragma once

// For a helper that must not outlive the test's process (a bus, a sound server, should the test
// die without stopping them): a child started with passEndOfThisProcess() finds on descriptor
// kEndOfThisProcessFd a pipe whose only writer is this process, so a read there returns once this
// process has ended, and only then. Watching this process's number instead (kill -0) goes on for as
// long as any later process holds that number.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace sonavel::test {

inline constexpr int kEndOfThisProcessFd = 9;

// The read end, made once for each process: a forked child that asks makes its own and lets go of
// the write end it inherited, so that what it starts ends with it and not with its parent. Both
// ends are closed on exec and kept far from the low numbers a child's actions move things to.
inline int endOfThisProcess() {
    static std::mutex mutex;
    static pid_t owner = 0;
    static int readEnd = -1;
    static int writeEnd = -1;
    const std::lock_guard lock(mutex);
    if (owner == ::getpid()) return readEnd;
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
    readEnd = writeEnd = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    readEnd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 100);
    writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 100);
    ::close(fds[0]);
    ::close(fds[1]);
    owner = ::getpid();
    return readEnd;
}

// Gives a child about to be spawned the read end as kEndOfThisProcessFd.
inline void passEndOfThisProcess(posix_spawn_file_actions_t* actions) {
    const int fd = endOfThisProcess();
    if (fd >= 0) posix_spawn_file_actions_adddup2(actions, fd, kEndOfThisProcessFd);
}

// Shell words, for such a child, that return once this process has ended. A program in the
// foreground, not the shell's own `read`: the shell reaps what it started in the background while
// it waits for one, and a bus that ended meanwhile does not linger as a zombie that still answers
// to its number.
inline std::string untilThisProcessEnds() {
    return "cat <&" + std::to_string(kEndOfThisProcessFd) + " >/dev/null";
}

}  // namespace sonavel::test
