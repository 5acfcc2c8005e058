#pragma once

#include <filesystem>

#include "Platform/ML/Runtime/Models/WhisperDims.h"

namespace platform::runtime {

// Converts a checkpoint folder in the usual hub layout (config.json, generation_config.json,
// model.safetensors or a sharded index) into the three bundles under `outputFolder`.
// Returns the dimensions it read.
WhisperDims convertWhisperCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& outputFolder);

}  // namespace platform::runtime
