/*
 * Keeps the latest network path report and derives the offline decision from it. The monitor's
 * handler writes into a shared state under a mutex, and readers take the same mutex. Until a first
 * report arrives, the state counts as connected.
 */
#include "TessarCore/External/Hub/HubNetworkMonitor.h"

#include <cstdlib>
#include <cstring>

namespace tessar {

void HubNetworkState::update(const platform::NetworkPath& path) {
    std::lock_guard l(lock_);
    isConnected_ = path.satisfied;
    isExpensive_ = path.isExpensive;
    isConstrained_ = path.isConstrained;
}

bool HubNetworkState::shouldUseOfflineMode() const {
    // Read on each call, before the lock, so the override works whatever path was reported.
    const char* ci = std::getenv("CI_DISABLE_NETWORK_MONITOR");
    if (ci && std::strcmp(ci, "1") == 0) return false;
    std::lock_guard l(lock_);
    return !isConnected_;
}

bool HubNetworkState::isConnected() const {
    std::lock_guard l(lock_);
    return isConnected_;
}

bool HubNetworkState::isExpensive() const {
    std::lock_guard l(lock_);
    return isExpensive_;
}

bool HubNetworkState::isConstrained() const {
    std::lock_guard l(lock_);
    return isConstrained_;
}

HubNetworkMonitor::HubNetworkMonitor() : state_(std::make_shared<HubNetworkState>()) {
    // The handler holds only a weak pointer, so a report arriving after the state is gone is
    // dropped.
    std::weak_ptr<HubNetworkState> weak = state_;
    monitor_.setUpdateHandler([weak](const platform::NetworkPath& path) {
        if (auto state = weak.lock()) state->update(path);
    });
    startMonitoring();
}

HubNetworkMonitor::~HubNetworkMonitor() {
    monitor_.cancel();
}

HubNetworkMonitor& HubNetworkMonitor::shared() {
    static HubNetworkMonitor monitor;
    return monitor;
}

void HubNetworkMonitor::startMonitoring() {
    monitor_.start();
}

}  // namespace tessar
