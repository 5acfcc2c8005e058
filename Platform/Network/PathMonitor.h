#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

struct NetworkPath {
    bool satisfied = true;     // some interface other than loopback is up and has a route
    bool isExpensive = false;  // the routing tables do not say whether a link is metered; always false
    bool isConstrained = false;
};

// Watches the kernel's routing socket and reports the network path: once when started, then after
// every change of links, addresses or routes. Reports come from one thread, in the order they happen.
// Where no routing socket can be opened, it reports one satisfied path.
class PathMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;

    PathMonitor() = default;
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    void setUpdateHandler(Handler handler);
    // Starts watching; on a monitor that already runs it does nothing.
    void start();
    void cancel();
    bool isRunning() const;

    // The path as the routing tables give it now.
    static NetworkPath currentPath();

private:
    void run(int netlinkSocket, int wakeFd);
    void deliver(const NetworkPath& path);

    mutable std::mutex lock_;
    Handler handler_;
    std::thread thread_;
    int wakeFd_ = -1;
    bool running_ = false;
};

}  // namespace platform
