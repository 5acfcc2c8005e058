#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/Runtime/Models/WhisperDims.h"

namespace platform::runtime {

// Converts a checkpoint folder in the usual hub layout (config.json, generation_config.json,
// model.safetensors or a sharded index) into the three bundles under `outputFolder`.
// Returns the dimensions it read. With `revisionFiles` (a hub revision's listing) only the files
// it names are read; any other file in the folder counts as absent.
WhisperDims convertWhisperCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& outputFolder,
                                     const std::optional<std::set<std::string>>& revisionFiles = std::nullopt);

}  // namespace platform::runtime
