/*
 * Keeps the stop flags in one map behind one mutex, locked for the whole of each call, so threads
 * can set, read and remove flags concurrently.
 */
#include "TessarCore/EarlyStopActor.h"

namespace tessar {

void EarlyStopActor::set(bool shouldStop, const platform::UUID& window) {
    std::lock_guard<std::mutex> guard(mutex_);
    shouldStop_[window] = shouldStop;
}

bool EarlyStopActor::get(const platform::UUID& window) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = shouldStop_.find(window);
    // Using find keeps a read from inserting an entry.
    return it != shouldStop_.end() && it->second;
}

std::optional<bool> EarlyStopActor::remove(const platform::UUID& window) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = shouldStop_.find(window);
    if (it == shouldStop_.end()) return std::nullopt;
    bool flag = it->second;
    shouldStop_.erase(it);
    return flag;
}

}  // namespace tessar
