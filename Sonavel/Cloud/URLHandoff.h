#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace platform {
class InstanceSocket;
}

namespace sonavel {

class Cloud;

// The browser opens sonavel:// URLs by starting the application again; that second process hands
// the URL to the running one over the user's instance socket and ends. The URL carries the
// refresh token, so it travels only over that socket and is never logged.
class URLHandoff {
public:
    URLHandoff() = delete;

    // $XDG_RUNTIME_DIR/sonavel.sock.
    static std::filesystem::path socketPath();

    enum class Result { delivered, noInstance, refused };
    // In a second start: gives the URL to the running instance.
    static Result send(const std::string& url, const std::filesystem::path& socket = socketPath());

    // In the running application: every URL received goes to cloud.handle. Throws
    // platform::InstanceSocketError when another instance listens or the socket cannot be made.
    static std::unique_ptr<platform::InstanceSocket> listen(Cloud& cloud,
                                                            const std::filesystem::path& socket = socketPath());
};

}  // namespace sonavel
