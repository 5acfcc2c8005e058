#pragma once

#include <stdexcept>

namespace platform {

// The error of an operation that stopped because its caller asked it to.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

}  // namespace platform
