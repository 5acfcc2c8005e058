#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Platform/Network/PathMonitor.h"
#include "TessarCore/External/Hub/HubNetworkMonitor.h"
#include "tests/support/TestSupport.h"

TEST(HubNetworkState, OfflineDecision) {
    const char* old = std::getenv("CI_DISABLE_NETWORK_MONITOR");
    std::string saved = old ? old : "";
    unsetenv("CI_DISABLE_NETWORK_MONITOR");
    tessar::HubNetworkState state;
    EXPECT_FALSE(state.shouldUseOfflineMode());  // nothing reported yet
    state.update({false, false, false});
    EXPECT_TRUE(state.shouldUseOfflineMode());
    setenv("CI_DISABLE_NETWORK_MONITOR", "true", 1);
    EXPECT_TRUE(state.shouldUseOfflineMode());
    setenv("CI_DISABLE_NETWORK_MONITOR", "1", 1);
    EXPECT_FALSE(state.shouldUseOfflineMode());
    unsetenv("CI_DISABLE_NETWORK_MONITOR");
    state.update({true, true, true});  // expensive and constrained play no part
    EXPECT_FALSE(state.shouldUseOfflineMode());
    if (old) setenv("CI_DISABLE_NETWORK_MONITOR", saved.c_str(), 1);
}

TEST(PathMonitor, ReportsOnStartAndStopsCleanly) {
    platform::PathMonitor monitor;
    std::atomic<int> reports{0};
    monitor.setUpdateHandler([&](const platform::NetworkPath&) { ++reports; });
    monitor.start();
    monitor.start();  // a second start keeps the one watcher
    EXPECT_TRUE(sonavel::test::pollUntil([&] { return reports.load() >= 1; }, std::chrono::seconds(30)));
    monitor.cancel();
    EXPECT_FALSE(monitor.isRunning());
    // The routing tables of this machine give an answer either way without failing.
    (void)platform::PathMonitor::currentPath();
}
