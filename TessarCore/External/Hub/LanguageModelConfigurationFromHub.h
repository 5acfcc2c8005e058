#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "TessarCore/External/Hub/Config.h"
#include "TessarCore/External/Hub/HubApi.h"

namespace tessar {

class HubApiWrapper;

// A model's configuration files (config.json, tokenizer_config.json, tokenizer.json and a chat
// template), read once in the background from a hub repository or a local folder.
class LanguageModelConfigurationFromHub {
public:
    struct Configurations {
        std::optional<Config> modelConfig;
        std::optional<Config> tokenizerConfig;  // with the chat template merged in
        Config tokenizerData;
    };

    // Fetches the files of `modelName` at `revision` into the cache first.
    LanguageModelConfigurationFromHub(const std::string& modelName, const std::string& revision,
                                      const HubApiWrapper& hubApi);
    LanguageModelConfigurationFromHub(const std::filesystem::path& modelFolder, const HubApiWrapper& hubApi);

    static Configurations loadConfig(const std::filesystem::path& modelFolder, const HubApi& hubApi);

    // The tokenizer configuration; gains "tokenizer_class" from the model type when it names none.
    std::optional<Config> tokenizerConfig() const;
    std::optional<std::string> modelType() const;

    // Every reader waits on the same load and sees the same result or error.
    std::shared_future<Configurations> configPromise;

    static constexpr const char* fileNames[] = {"config.json", "tokenizer_config.json", "chat_template.jinja",
                                                "chat_template.json", "tokenizer.json"};
};

}  // namespace tessar
