#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <memory>

#include "Narvox/Core/ModelVariant.h"
#include "Narvox/Core/WhisperTokenizer.h"
#include "TessarCore/TokenizerWrapper.h"

namespace narvox::ModelUtilities {

// A loaded tokenizer and the folder its files came from.
struct LoadedTokenizer {
    tessar::TokenizerWrapper tokenizer;
    std::filesystem::path folder;
};

// Finds the variant's tokenizer on disk (the hub client's folder for its repository, then the given
// tokenizer folder, then the further search paths), else downloads it from the hub. A local copy that
// fails to load is passed over for the hub. Throws what the hub load throws.
LoadedTokenizer loadTokenizerFiles(ModelVariant variant,
                                   const std::optional<std::filesystem::path>& tokenizerFolder,
                                   const std::vector<std::filesystem::path>& additionalSearchPaths = {},
                                   bool useBackgroundSession = false);

// The variant's tokenizer as the speech package's Whisper tokenizer, remembering the folder it came from.
std::shared_ptr<WhisperTokenizer> loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
    const std::vector<std::filesystem::path>& additionalSearchPaths = {}, bool useBackgroundSession = false);

}  // namespace narvox::ModelUtilities
