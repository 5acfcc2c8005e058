#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "tests/support/Threads.h"

namespace sonavel::test {

// Root reads and writes any file whatever its mode, so a test of a file the user cannot read or
// write runs its part in a child process that is bound by the modes: the user "nobody" when the
// tests run as root, else the test's own user. The child's exit code is body's result (100 when
// it did not exit, 103 when another thread of this process ran on, whose locks the child would
// take: see otherThreadsAsleep).
inline uid_t unprivilegedUser() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

template <typename F>
int withoutPrivileges(F body) {
    if (!otherThreadsAsleep()) return 103;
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

// The program at `binary` as that user can start it: itself when every folder above it lets the
// user through; else a link to it (a copy across filesystems) in a folder of its own, removed when
// the process ends. A checkout in /root, or in a home of mode 0700 as Debian 12 makes them, is
// closed to that user, and the run would end in "Permission denied" before the program started.
inline std::filesystem::path runnableByUnprivileged(const std::filesystem::path& binary) {
    if (withoutPrivileges([&] { return ::access(binary.c_str(), X_OK) == 0 ? 0 : 1; }) == 0) return binary;
    struct Folder {
        std::filesystem::path path;
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static std::mutex mutex;
    static Folder folder;
    std::lock_guard lock(mutex);
    if (folder.path.empty()) {
        std::string name = (std::filesystem::temp_directory_path() / "sonavel-run-XXXXXX").string();
        if (!::mkdtemp(name.data())) return binary;
        folder.path = name;
        ::chmod(name.c_str(), 0755);
    }
    const std::filesystem::path runnable = folder.path / binary.filename();
    std::error_code ec;
    if (std::filesystem::exists(runnable, ec)) return runnable;
    std::filesystem::create_hard_link(binary, runnable, ec);
    if (ec) std::filesystem::copy_file(binary, runnable, ec);
    return ec ? binary : runnable;
}

}  // namespace sonavel::test
