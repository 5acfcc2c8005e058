#pragma once

#include <optional>

#include "Platform/ML/MLComputeUnits.h"

namespace narvox {

// The compute units each of the three models runs on.
struct ModelComputeOptions {
    platform::MLComputeUnits melCompute;
    platform::MLComputeUnits audioEncoderCompute;
    platform::MLComputeUnits textDecoderCompute;

    // An absent encoder setting means CPU and Neural Engine (the runtime here has no older OS to tell apart).
    explicit ModelComputeOptions(
        platform::MLComputeUnits melCompute = platform::MLComputeUnits::cpuAndGPU,
        std::optional<platform::MLComputeUnits> audioEncoderCompute = std::nullopt,
        platform::MLComputeUnits textDecoderCompute = platform::MLComputeUnits::cpuAndNeuralEngine)
        : melCompute(melCompute),
          audioEncoderCompute(audioEncoderCompute.value_or(platform::MLComputeUnits::cpuAndNeuralEngine)),
          textDecoderCompute(textDecoderCompute) {}
};

}  // namespace narvox
