#pragma once

#include <string_view>

namespace platform {

// Stops the process for a programming error (a wrong shape, an index outside its array...).
// These never depend on outside data, so there is nothing to recover.
[[noreturn]] void preconditionFailure(std::string_view message);

inline void precondition(bool condition, std::string_view message) {
    if (!condition) preconditionFailure(message);
}

}  // namespace platform
