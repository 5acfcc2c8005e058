#include "Platform/IPC/InstanceSocket.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "Platform/Foundation/FileLock.h"
#include "Platform/Foundation/Folders.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

struct FD {
    int fd = -1;
    FD() = default;
    explicit FD(int f) : fd(f) {}
    FD(FD&& o) noexcept : fd(o.fd) { o.fd = -1; }
    FD& operator=(FD&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~FD() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool makeAddress(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

std::optional<uid_t> peerUID(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

using Clock = std::chrono::steady_clock;

// Reads until the peer closes its side, the limit is passed or the deadline comes.
bool readAll(int fd, std::string& out, std::size_t limit, Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > limit) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool isPrivateFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
}

// The folder must be ours and closed to others' writes, or anyone could put a socket of theirs there.
void ensurePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    platform::folders::makeFolders(folder.parent_path(), ec);  // a cache home not made yet
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw InstanceSocketError(sysError("cannot make " + folder.string()));
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) throw InstanceSocketError(sysError("cannot read " + folder.string()));
    if (!isPrivateFolder(st))
        throw InstanceSocketError(folder.string() + " is not a folder of this user closed to others");
}

}  // namespace

fs::path InstanceSocket::defaultPath(const std::string& name) {
    // A runtime folder set to a shared one (/tmp, say) would make the path one that another user
    // can take first.
    if (auto runtime = folders::runtimeDir()) {
        struct stat st{};
        if (::lstat(runtime->c_str(), &st) == 0 && isPrivateFolder(st)) return *runtime / (name + ".sock");
    }
    const fs::path shared = fs::path("/tmp") / (name + "-" + std::to_string(::geteuid())) / (name + ".sock");
    // Another user can make that folder first, and would keep the app from starting; then a folder
    // in this user's home serves, where its path fits in a socket address.
    struct stat st{};
    if (::lstat(shared.parent_path().c_str(), &st) != 0 || isPrivateFolder(st)) return shared;
    const fs::path own = folders::cacheHome() / name / (name + ".sock");
    if (own.string().size() < sizeof(sockaddr_un::sun_path)) return own;
    return shared;
}

InstanceSocket::Delivery InstanceSocket::send(const fs::path& path, const std::string& message, double timeoutSeconds,
                                              std::string* reason) {
    auto refuse = [&](const std::string& why) {
        if (reason) *reason = why;
        return Delivery::refused;
    };
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return Delivery::noInstance;
    if (!S_ISSOCK(st.st_mode)) return refuse(path.string() + " is not a socket");
    if (st.st_uid != ::geteuid()) return refuse(path.string() + " belongs to another user");
    sockaddr_un addr{};
    if (!makeAddress(path, addr)) return refuse("socket path too long");
    FD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return refuse(sysError("socket"));
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) return Delivery::noInstance;
        return refuse(sysError("connect"));
    }
    auto uid = peerUID(fd.fd);
    if (!uid || *uid != ::geteuid()) return refuse("the listening process belongs to another user");
    if (message.size() > maxMessageBytes) return refuse("message too long");
    if (!writeAll(fd.fd, message)) return refuse(sysError("send"));
    ::shutdown(fd.fd, SHUT_WR);
    std::string answer;
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    if (!readAll(fd.fd, answer, 16, deadline) || answer != "ok\n") return refuse("the running instance gave no receipt");
    return Delivery::delivered;
}

struct InstanceSocket::Impl {
    std::optional<FileLock> claim;  // first member: let go last, after the socket file is gone
    FD listener;
    FD stopRead, stopWrite;
    std::function<void(const std::string&)> onMessage;
    std::thread thread;
    dev_t device = 0;
    ino_t inode = 0;

    void serve() {
        for (;;) {
            pollfd p[2] = {{listener.fd, POLLIN, 0}, {stopRead.fd, POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (p[1].revents & (POLLIN | POLLHUP))) return;
            if (!(p[0].revents & POLLIN)) continue;
            FD client(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (client.fd < 0) continue;
            auto uid = peerUID(client.fd);
            if (!uid || *uid != ::geteuid()) continue;  // another user's process: closed unanswered
            std::string message;
            if (!readAll(client.fd, message, maxMessageBytes, Clock::now() + std::chrono::seconds(5))) continue;
            if (message.empty()) continue;  // a probe of whether we are alive
            try {
                if (onMessage) onMessage(message);
            } catch (...) {
                continue;  // the sender learns it was not taken
            }
            writeAll(client.fd, "ok\n");
        }
    }
};

InstanceSocket::InstanceSocket(fs::path path, std::function<void(const std::string&)> onMessage)
    : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
    impl_->onMessage = std::move(onMessage);
    ensurePrivateFolder(path_.parent_path());

    sockaddr_un addr{};
    if (!makeAddress(path_, addr)) throw InstanceSocketError("socket path too long: " + path_.string());
    // Between its bind and its listen a new socket looks like one left behind: without the lock a
    // start at the same moment would take it over, and both would run.
    fs::path lockFile = path_;
    lockFile += ".lock";
    bool guarded = true;
    try {
        impl_->claim = FileLock::tryLock(lockFile);
    } catch (const fs::filesystem_error& e) {
        // A folder whose filesystem takes no locks (an NFS without its lock service): the socket
        // still serves, and only starts within the same instant can both take it. Without it
        // every start would run on its own, each recording the same call.
        const int code = e.code().value();
        if (e.code().category() != std::generic_category() || (code != ENOLCK && code != EOPNOTSUPP && code != ENOSYS))
            throw InstanceSocketError(std::string("cannot lock ") + lockFile.string() + ": " + e.code().message());
        guarded = false;
    }
    if (guarded && !impl_->claim) throw InstanceSocketTaken("another instance is starting at " + path_.string());
    impl_->listener = FD(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl_->listener.fd < 0) throw InstanceSocketError(sysError("socket"));

    for (int attempt = 0;; ++attempt) {
        if (::bind(impl_->listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno != EADDRINUSE || attempt > 0) throw InstanceSocketError(sysError("cannot listen at " + path_.string()));
        struct stat st{};
        if (::lstat(path_.c_str(), &st) != 0) continue;
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            throw InstanceSocketError(path_.string() + " exists and is not a socket of this user");
        // Ours, and left behind by a process that ended, unless a listener that takes no lock (an
        // older build) still answers there.
        FD probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.fd >= 0 && ::connect(probe.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            throw InstanceSocketTaken("another instance listens at " + path_.string());
        ::unlink(path_.c_str());
    }
    if (::chmod(path_.c_str(), 0600) != 0) {
        int saved = errno;
        ::unlink(path_.c_str());
        errno = saved;
        throw InstanceSocketError(sysError("chmod " + path_.string()));
    }
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) {
        impl_->device = st.st_dev;
        impl_->inode = st.st_ino;
    }
    if (::listen(impl_->listener.fd, 16) != 0) {
        ::unlink(path_.c_str());
        throw InstanceSocketError(sysError("listen"));
    }
    int pipes[2];
    if (::pipe2(pipes, O_CLOEXEC) != 0) {
        ::unlink(path_.c_str());
        throw InstanceSocketError(sysError("pipe"));
    }
    impl_->stopRead = FD(pipes[0]);
    impl_->stopWrite = FD(pipes[1]);
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

InstanceSocket::~InstanceSocket() {
    impl_->stopWrite.reset();  // wakes the thread with a hang-up
    if (impl_->thread.joinable()) impl_->thread.join();
    // Only our own file: a later instance may have replaced it.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == impl_->device && st.st_ino == impl_->inode)
        ::unlink(path_.c_str());
}

}  // namespace platform
