#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>

#include "Platform/Foundation/UUID.h"

namespace tessar {

// Stop flags, one per decoding window; operations run one at a time.
class EarlyStopActor {
public:
    void set(bool shouldStop, const platform::UUID& window);
    // The flag, false when the window has none.
    bool get(const platform::UUID& window) const;
    // Removes the window's flag and returns it; nothing when there was none.
    std::optional<bool> remove(const platform::UUID& window);

private:
    mutable std::mutex mutex_;
    std::unordered_map<platform::UUID, bool> shouldStop_;
};

}  // namespace tessar
