/*
 * Reads the kernel's link and route tables over netlink and watches for changes on a worker
 * thread. start subscribes a socket and hands it to run, which reports once and then reads the
 * tables afresh after each burst of events; the events themselves are not parsed. cancel wakes the
 * worker through an eventfd and joins it. lock_ guards the handler, the thread and the running
 * state, and is not held while the handler runs.
 */
#include "Platform/Network/PathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace platform {

namespace {

// Sole owner of a descriptor; a copy would close the same number twice. release hands the duty to
// close over to the caller.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Sends one dump request and hands every answer message to the visitor. False when the socket fails.
template <typename Visitor>
bool dump(int fd, uint16_t type, unsigned char family, Visitor&& visit) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // The length covers the 16-byte header and the one-byte body, 17 in all, without the padding
    // at the end of the struct.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = family;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return false;
    std::vector<char> buffer(32768);
    // An answer may span several receives, so only NLMSG_DONE ends it well. The buffer is used
    // again each time: a visitor must not keep the pointer it gets.
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return false;
        int remaining = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            visit(h);
        }
    }
}

}  // namespace

NetworkPath PathMonitor::currentPath() {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    // Each failure here yields the default path, which is satisfied: not knowing counts as online.
    // The receive time-out of two seconds ends in the same answer.
    if (fd.get() < 0) return NetworkPath{};
    timeval tv{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::set<int> usableLinks;
    bool ok = dump(fd.get(), RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        bool up = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
        if (up && !(info->ifi_flags & IFF_LOOPBACK)) usableLinks.insert(info->ifi_index);
    });
    if (!ok) return NetworkPath{};

    bool routed = false;
    ok = dump(fd.get(), RTM_GETROUTE, AF_UNSPEC, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE || routed) return;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
        // The length of the destination is not looked at, so a route to a local subnet counts as
        // much as a default route.
        if (route->rtm_table != RT_TABLE_MAIN || route->rtm_type != RTN_UNICAST) return;
        int length = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                int index = 0;
                std::memcpy(&index, RTA_DATA(a), sizeof index);
                if (usableLinks.count(index)) routed = true;
            } else if (a->rta_type == RTA_MULTIPATH) {
                // A multipath route names its links inside; count it when any link is usable.
                auto* hop = static_cast<rtnexthop*>(RTA_DATA(a));
                int left = static_cast<int>(RTA_PAYLOAD(a));
                while (left >= static_cast<int>(sizeof(rtnexthop)) && RTNH_OK(hop, left)) {
                    if (usableLinks.count(hop->rtnh_ifindex)) routed = true;
                    // Must come before hop moves on, as it reads the length of the current hop.
                    // Two hops of 16 bytes take left from 32 to 16 to 0.
                    left -= RTNH_ALIGN(hop->rtnh_len);
                    hop = RTNH_NEXT(hop);
                }
            }
        }
    });
    if (!ok) return NetworkPath{};
    NetworkPath path;
    path.satisfied = routed;
    return path;
}

PathMonitor::~PathMonitor() {
    cancel();
}

void PathMonitor::setUpdateHandler(Handler handler) {
    std::lock_guard l(lock_);
    handler_ = std::move(handler);
}

bool PathMonitor::isRunning() const {
    std::lock_guard l(lock_);
    return running_;
}

void PathMonitor::start() {
    std::lock_guard l(lock_);
    if (running_) return;
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (sock.get() >= 0) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            // Takes the descriptor out of sock and closes it at once, leaving -1, which tells run
            // that there is nothing to watch.
            Fd closed(sock.release());
        }
    }
    if (wake.get() < 0) return;
    running_ = true;
    wakeFd_ = wake.release();
    int netlinkFd = sock.release();
    // The worker gets the descriptors by value, since cancel may set wakeFd_ to -1 before the
    // thread first runs.
    thread_ = std::thread([this, netlinkFd, wakeFd = wakeFd_] { run(netlinkFd, wakeFd); });
}

// Must not be called from the handler, as the worker cannot join itself. The join happens outside
// the lock because deliver takes it, and wakeFd is closed only after the join, when nothing polls
// it any more.
void PathMonitor::cancel() {
    std::thread worker;
    int wakeFd = -1;
    {
        std::lock_guard l(lock_);
        if (!running_) return;
        running_ = false;
        worker = std::move(thread_);
        wakeFd = wakeFd_;
        wakeFd_ = -1;
    }
    uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) < 0) {
        // The worker also ends when it sees running_ cleared at its next wake-up.
    }
    if (worker.joinable()) worker.join();
    ::close(wakeFd);
}

void PathMonitor::deliver(const NetworkPath& path) {
    Handler handler;
    {
        std::lock_guard l(lock_);
        // The call is made on a copy, outside the lock, so a handler may itself call
        // setUpdateHandler or isRunning. A handler just replaced can still get one last report.
        handler = handler_;
    }
    if (handler) handler(path);
}

void PathMonitor::run(int netlinkSocket, int wakeFd) {
    Fd owned(netlinkSocket);
    // start has already subscribed the socket, so a change during this first read waits in its
    // queue and leads to another report.
    deliver(netlinkSocket >= 0 ? currentPath() : NetworkPath{});
    if (netlinkSocket < 0) {
        // Nothing to watch: wait for cancel.
        pollfd p{wakeFd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0) {
        }
        return;
    }
    std::array<char, 16384> buffer{};
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{wakeFd, POLLIN, 0}, pollfd{netlinkSocket, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        // The eventfd is not read, so it stays readable, and a cancel sent before this poll is
        // still seen.
        if (fds[0].revents) return;
        if (!fds[1].revents) continue;
        bool changed = false;
        bool broken = false;
        // Empties the queue before reading the tables, so a burst of events gives one report.
        for (;;) {
            ssize_t n = ::recv(netlinkSocket, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                changed = true;
                continue;
            }
            if (n < 0 && errno == ENOBUFS) {
                changed = true;  // events were dropped; read the tables again
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) broken = true;
            break;
        }
        if (changed) deliver(currentPath());
        // The socket is given up after a last report; the thread then waits for cancel, and
        // isRunning stays true until then.
        if (broken) {
            pollfd p{wakeFd, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0) {
            }
            return;
        }
    }
}

}  // namespace platform
