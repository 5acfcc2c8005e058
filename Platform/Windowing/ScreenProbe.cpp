/*
 * Probes each display server by opening a real connection and dropping it at once: xcb goes
 * through the X setup, while the Wayland check stops at the socket and exchanges no protocol
 * message.
 */
#include "Platform/Windowing/ScreenProbe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <xcb/xcb.h>

namespace platform {

bool ScreenProbe::x11Answers(const std::string& display) {
    if (display.empty()) return false;
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // xcb reports failure through the connection object, which must be disconnected even then.
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return ok;
}

bool ScreenProbe::waylandAnswers(const std::string& display, const std::string& runtimeDir, std::string* where) {
    const std::string name = display.empty() ? "wayland-0" : display;
    std::string path;
    if (name.front() == '/') {
        path = name;
    } else if (!runtimeDir.empty()) {
        path = runtimeDir + "/" + name;
    }
    // Set ahead of every failure return; a relative name without a runtime directory is reported
    // bare.
    if (where) *where = path.empty() ? name : path;
    sockaddr_un address{};
    // An equal size is refused too, keeping one byte of the zeroed array as terminator.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    // A socket file nobody listens on refuses the connection, so its presence alone does not
    // count.
    return rc == 0;
}

}  // namespace platform
