#pragma once

#include <memory>
#include <mutex>

#include "Platform/Network/PathMonitor.h"

namespace tessar {

// The network state the hub client decides online or offline work from. Updates are applied one at a
// time, in the order the path monitor reports them.
class HubNetworkState {
public:
    void update(const platform::NetworkPath& path);
    // False when CI_DISABLE_NETWORK_MONITOR is exactly "1"; otherwise whether the last path was unusable.
    bool shouldUseOfflineMode() const;

    bool isConnected() const;
    bool isExpensive() const;
    bool isConstrained() const;

private:
    mutable std::mutex lock_;
    bool isConnected_ = true;
    bool isExpensive_ = false;
    bool isConstrained_ = false;
};

// Watches the machine's network path and feeds a HubNetworkState.
class HubNetworkMonitor {
public:
    HubNetworkMonitor();
    ~HubNetworkMonitor();
    HubNetworkMonitor(const HubNetworkMonitor&) = delete;
    HubNetworkMonitor& operator=(const HubNetworkMonitor&) = delete;

    // The process-wide monitor whose state makes the offline decision; created on first use.
    static HubNetworkMonitor& shared();

    // Starts watching; a monitor that already runs goes on.
    void startMonitoring();

    const std::shared_ptr<HubNetworkState>& state() const { return state_; }

private:
    std::shared_ptr<HubNetworkState> state_;
    platform::PathMonitor monitor_;
};

}  // namespace tessar
