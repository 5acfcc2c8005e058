#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// Thrown when the socket cannot be set up (another instance listens, the folder is unsafe, a
// system call fails). The message says which.
class InstanceSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when another live instance of this user has the socket: it listens there, or it is
// starting and about to (a send to it may have to be tried again in a moment).
class InstanceSocketTaken : public InstanceSocketError {
public:
    using InstanceSocketError::InstanceSocketError;
};

// A per-user Unix socket through which a second start of the application hands a message (a URL
// it was opened with) to the running one. Only processes of the same user are served: the socket
// file is mode 0600, and each side checks the other's user id from the kernel (SO_PEERCRED).
// The listener holds a lock on "<path>.lock" for its life: of starts at the same moment one
// listens, and a socket found while holding it is one left by a process that ended. Where the
// filesystem takes no locks it listens without one.
class InstanceSocket {
public:
    // $XDG_RUNTIME_DIR/<name>.sock; without XDG_RUNTIME_DIR, or when that folder is not this
    // user's alone, a private folder /tmp/<name>-<uid>/, or <cache home>/<name>/ when another user
    // holds that one.
    static std::filesystem::path defaultPath(const std::string& name);

    enum class Delivery {
        delivered,   // the running instance took the message
        noInstance,  // nobody listens (no socket, or a stale one)
        refused,     // the socket or its listener belongs to another user, or gave no answer
    };
    // Hands one message to the instance listening at path and waits for its receipt (at most
    // timeoutSeconds). The reason of a refusal goes to `reason` when given.
    static Delivery send(const std::filesystem::path& path, const std::string& message, double timeoutSeconds = 5,
                         std::string* reason = nullptr);

    // Listens at path; each message is handed to onMessage on the socket's own thread. A stale
    // socket of this user is replaced; another instance, live or starting, throws
    // InstanceSocketTaken; a socket owned by another user throws.
    InstanceSocket(std::filesystem::path path, std::function<void(const std::string&)> onMessage);
    // Stops listening and removes the socket file.
    ~InstanceSocket();
    InstanceSocket(const InstanceSocket&) = delete;
    InstanceSocket& operator=(const InstanceSocket&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Largest message accepted; a longer one is dropped unanswered.
    static constexpr std::size_t maxMessageBytes = 64 * 1024;

private:
    struct Impl;
    std::filesystem::path path_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
