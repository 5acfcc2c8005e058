#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Failures of the model framework: creating arrays, loading bundles, running predictions.
class MLModelError : public std::runtime_error {
public:
    enum class Code {
        generic = 0,
        featureType = 1,
        io = 3,
        customLayer = 4,
        customModel = 5,
        update = 6,
        parameters = 7,
        predictionCancelled = 11,
    };

    MLModelError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}

    Code code() const { return code_; }

private:
    Code code_;
};

}  // namespace platform
