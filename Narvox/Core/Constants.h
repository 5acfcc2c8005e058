#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace narvox {

class ModelSupportConfig;

// Fixed values shared by the layers of the speech package.
struct Constants {
    Constants() = delete;

    static constexpr int64_t defaultWindowSamples = 480000;  // 30 s at 16 kHz
    static constexpr int64_t maxTokenContext = 224;
    static constexpr uint32_t defaultAudioReadFrameSize = 1323000;  // 30 s at 44.1 kHz
    static constexpr std::string_view defaultLanguageCode = "en";

    // UTF-8 texts; each character is one punctuation mark.
    static constexpr std::string_view defaultPrependPunctuations = "\"'\u201C\u00A1\u00BF([{-";
    static constexpr std::string_view defaultAppendPunctuations =
        "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";
    static constexpr std::string_view specialTokenCharacters = "<|>";

    static constexpr std::string_view defaultRemoteConfigName = "config.json";
    static constexpr std::string_view defaultRemoteEndpoint = "https://huggingface.co";

    // Lower-case English language name to Whisper language code (112 names, 100 codes).
    static const std::map<std::string, std::string>& languages();
    static const std::set<std::string>& languageCodes();
    // The built-in table's known models, in its order.
    static const std::vector<std::string>& knownModels();
    // The built-in device model-support table.
    static const ModelSupportConfig& fallbackModelSupportConfig();
};

}  // namespace narvox
