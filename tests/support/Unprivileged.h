#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace sonavel::test {

// Root reads and writes any file whatever its mode, so a test of a file the user cannot read or
// write runs its part in a child process that is bound by the modes: the user "nobody" when the
// tests run as root, else the test's own user. The child's exit code is body's result (100 when
// it did not exit).
inline uid_t unprivilegedUser() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

template <typename F>
int withoutPrivileges(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(101);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Gives the folder (not its contents) to that user, so the child can make and replace files in it.
inline bool handToUnprivileged(const std::filesystem::path& folder) {
    return ::chown(folder.c_str(), unprivilegedUser(), static_cast<gid_t>(-1)) == 0;
}

}  // namespace sonavel::test
