#pragma once

namespace platform {

// State a stateful model keeps between predictions; each model makes its own kind.
class MLState {
public:
    virtual ~MLState() = default;
};

}  // namespace platform
