#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Narvox/Core/ModelSupportConfig.h"
#include "Narvox/Core/ModelVariant.h"

namespace narvox::ModelUtilities {

// The variant from the decoder's logits width (vocabulary size) and the encoder's embedding width.
// An unknown vocabulary size logs an error line and gives `base`.
ModelVariant detectVariant(int64_t logitsDim, int64_t encoderDim);

// The hub repository of the variant's tokenizer: "openai/whisper-" + description.
std::string tokenizerNameForVariant(ModelVariant variant);

// The sorted model folder names of a repository's file list.
std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles);

// The device's entry in the given table, or in the built-in one when none is given.
ModelSupport modelSupport(const std::string& deviceName,
                          const std::optional<ModelSupportConfig>& config = std::nullopt);

}  // namespace narvox::ModelUtilities
