/*
 * Loads a model's configuration on a background task and answers questions about it once it has
 * arrived. Both constructors copy the hub client and start one task; the repository one fetches a
 * snapshot first, and both then run loadConfig on a folder. loadConfig reads the JSON files and
 * merges the chat template into the tokenizer configuration. The result or the exception lands in
 * configPromise, so modelType and tokenizerConfig block until the load ends and rethrow its
 * failure.
 */
#include "TessarCore/External/Hub/LanguageModelConfigurationFromHub.h"

#include <limits>
#include <system_error>

#include "Platform/Foundation/ASCII.h"
#include "Platform/Foundation/FileReading.h"
#include "Platform/Net/URLError.h"
#include "Platform/Foundation/UTF8.h"
#include "TessarCore/External/Hub/HubJSONReader.h"
#include "TessarCore/HubApiWrapper.h"

namespace tessar {

namespace fs = std::filesystem;
using Hub::HubClientError;

namespace {

// The error_code overload turns a failed lookup, such as a folder that may not be searched, into
// false instead of an exception.
bool fileExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Word capitalisation: first letter of each word upper case, the rest lower case.
std::string capitalized(const std::string& text) {
    // Only white space starts a new word, so "xlm roberta" becomes "Xlm Roberta" but "xlm-roberta"
    // becomes "Xlm-roberta".
    std::string out = text;
    bool startOfWord = true;
    for (auto& c : out) {
        // ASCII case only: in a Turkish locale the C library's would leave "idefics" as it is.
        if (platform::ascii::isSpace(c)) {
            startOfWord = true;
            continue;
        }
        c = startOfWord ? platform::ascii::upper(c) : platform::ascii::lower(c);
        startOfWord = false;
    }
    return out;
}

// The .jinja file wins over the .json one. Once it exists the choice is made: if it cannot be read
// or is not valid UTF-8, the result is empty and the .json file is not tried.
std::optional<std::string> chatTemplate(const fs::path& folder, const HubApi& hub) {
    if (fileExists(folder / "chat_template.jinja")) {
        // A pipe at the name would hold the loading until something wrote to it, and a device
        // would be read without end.
        std::optional<std::string> text =
            platform::readRegularFile(folder / "chat_template.jinja", HubApi::maxSettingsFileBytes);
        if (!text || !platform::utf8::isValid(*text)) return std::nullopt;
        return text;
    }
    if (fileExists(folder / "chat_template.json")) {
        // A template is optional, so a JSON file that fails to load counts as no template and does
        // not fail the whole load.
        try {
            return hub.configuration(folder / "chat_template.json", HubApi::maxSettingsFileBytes)["chatTemplate"]
                .string();
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

LanguageModelConfigurationFromHub::Configurations LanguageModelConfigurationFromHub::loadConfig(
    const fs::path& modelFolder, const HubApi& hubApi) {
    Configurations result;
    try {
        if (fileExists(modelFolder / "config.json"))
            result.modelConfig = hubApi.configuration(modelFolder / "config.json", HubApi::maxSettingsFileBytes);
        // This is the one required file; config.json and tokenizer_config.json just leave their
        // optional empty when absent.
        if (!fileExists(modelFolder / "tokenizer.json"))
            throw HubClientError::configurationMissing("tokenizer.json");
        result.tokenizerData = hubApi.configuration(modelFolder / "tokenizer.json");
        if (fileExists(modelFolder / "tokenizer_config.json")) {
            result.tokenizerConfig = hubApi.configuration(modelFolder / "tokenizer_config.json");
        }
    } catch (const HubClientError&) {
        // Rethrown as it is, so that the handler below does not wrap an error that already names
        // its problem, such as the missing tokenizer.json.
        throw;
    } catch (...) {
        throw HubClientError::fileSystemError(std::current_exception());
    }
    if (auto text = chatTemplate(modelFolder, hubApi)) {
        if (result.tokenizerConfig && result.tokenizerConfig->dictionary()) {
            Config::Dictionary entries = *result.tokenizerConfig->dictionary();
            // The text from the template file replaces an entry already under this key; the other
            // entries are kept.
            entries.insert_or_assign(BinaryDistinctString("chat_template"), Config(*text));
            result.tokenizerConfig = Config(std::move(entries));
        } else {
            result.tokenizerConfig = Config({{BinaryDistinctString("chat_template"), Config(*text)}});
        }
    }
    return result;
}

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(const std::string& modelName,
                                                                     const std::string& revision,
                                                                     const HubApiWrapper& hubApi) {
    // The task captures this copy by value, because the wrapper is only borrowed and may be gone
    // before the task ends.
    HubApi hub = hubApi.impl;
    configPromise =
        std::async(std::launch::async, [modelName, revision, hub]() -> Configurations {
            try {
                std::vector<std::string> globs(std::begin(fileNames), std::end(fileNames));
                auto folder = hub.snapshot({modelName, HubApi::RepoType::models}, revision, globs);
                return loadConfig(folder, hub);
            } catch (const platform::URLError& e) {
                // Only URL errors are translated here; other exceptions, including those of
                // loadConfig, reach the future unchanged.
                if (e.code() == platform::URLError::Code::resourceUnavailable) {
                    throw HubClientError::resourceNotFound(modelName);
                }
                throw HubClientError::networkError(std::current_exception());
            }
        }).share();
}

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(const fs::path& modelFolder,
                                                                     const HubApiWrapper& hubApi) {
    HubApi hub = hubApi.impl;
    configPromise =
        std::async(std::launch::async, [modelFolder, hub]() { return loadConfig(modelFolder, hub); }).share();
}

std::optional<std::string> LanguageModelConfigurationFromHub::modelType() const {
    const auto& configurations = configPromise.get();
    if (!configurations.modelConfig) return std::nullopt;
    return (*configurations.modelConfig)["modelType"].string();
}

std::optional<Config> LanguageModelConfigurationFromHub::tokenizerConfig() const {
    const auto& configurations = configPromise.get();
    if (!configurations.tokenizerConfig) return std::nullopt;
    const Config& config = *configurations.tokenizerConfig;
    if (config["tokenizerClass"].string()) return config;
    auto type = modelType();
    if (!type) return config;
    // A model type of "whisper" gives "WhisperTokenizer". The entry goes into a copy, so the
    // shared result stays as loaded, and a configuration that is not a dictionary is replaced by
    // one holding just this entry.
    Config::Dictionary entries = config.dictionary() ? *config.dictionary() : Config::Dictionary{};
    entries.insert_or_assign(BinaryDistinctString("tokenizer_class"),
                             Config(capitalized(*type) + "Tokenizer"));
    return Config(std::move(entries));
}

}  // namespace tessar
