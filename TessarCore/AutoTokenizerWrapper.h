#pragma once

#include <filesystem>
#include <string>

#include "TessarCore/HubApiWrapper.h"
#include "TessarCore/TokenizerWrapper.h"

namespace tessar {

// Builds a ready tokenizer from a model's configuration files.
class AutoTokenizerWrapper {
public:
    AutoTokenizerWrapper() = delete;

    // From a hub repository at revision "main": its configuration files are fetched into the cache (or,
    // offline, verified there). The tokenizer class named by the configuration is honoured.
    static TokenizerWrapper fromPretrained(const std::string& pretrained, const HubApiWrapper& hubApi,
                                           bool strict = true);
    // From a local folder; always the plain pre-trained tokenizer.
    static TokenizerWrapper fromModelFolder(const std::filesystem::path& modelFolder,
                                            const HubApiWrapper& hubApi, bool strict = true);
};

}  // namespace tessar
