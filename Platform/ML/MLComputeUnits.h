#pragma once

#include <cstdint>

namespace platform {

// Where a model may run. Accepted and kept; this runtime always runs on the CPU.
enum class MLComputeUnits : std::int32_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

}  // namespace platform
