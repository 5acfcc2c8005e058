#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Foundation/Folders.h"
#include "Platform/Process/Subprocess.h"
#include "Sonavel/App/CLI.h"
#include "Sonavel/Snapshot/Snapshot.h"
#include "Sonavel/App/SonavelApp.h"

// One executable: a command when the first argument starts with "--", otherwise the interface.
int main(int argc, char** argv) {
    // A standard descriptor the caller closed ("sonavel --process ... >&-") would go to the next
    // file opened, a database or a track, and the printed lines into it. /dev/null holds the place;
    // the output's is open for reading only, so the lines meant for it fail and the command says so.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", (fd == 2 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        } else if (held == fd) {
            // Inherited by the outside programs too, which expect their standard descriptors.
            ::fcntl(fd, F_SETFD, 0);
        }
    }
    platform::folders::dropRelativeBaseFolders();
    // Before anything else: a sonavel: link carries the refresh token, and a process's arguments
    // are readable by every local user.
    const std::string link = sonavel::SonavelApp::takeLink(argc, argv);
    // A Ctrl-C, a SIGTERM or an exit also ends the outside programs under way (the notes tool runs
    // for many minutes on the user's credit), which run in groups of their own that the terminal
    // does not reach. This process still ends as the signal ends it; the next start finishes a
    // meeting it cut short, as after any kill.
    platform::Subprocess::endChildrenWithProcess();
    if (!link.empty()) return sonavel::SonavelApp::run(argc, argv, link);
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() >= 3 && arguments[1] == "--snapshot") return sonavel::Snapshot::main(argc, argv, arguments[2]);
    if (arguments.size() >= 2 && arguments[1].rfind("--", 0) == 0) return sonavel::CLI::run(arguments);
    // The desktop app processes meeting after meeting in one process. With an arena for each of
    // its many threads, every run leaves its freed buffers scattered over the arenas and the
    // resident size climbs with the meetings; two arenas keep it near the idle size.
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 2);
#endif
    return sonavel::SonavelApp::run(argc, argv, {});
}
