/*
 * Turns a model's configuration files into a wrapped tokenizer, from a hub repository or a local
 * folder. Both paths load the configuration, throw if the tokenizer part is absent, then construct
 * from that part and the tokenizer data. Only the hub path picks a class by name.
 */
#include "TessarCore/AutoTokenizerWrapper.h"

#include <memory>

#include "TessarCore/External/Hub/LanguageModelConfigurationFromHub.h"
#include "TessarCore/External/Tokenizers/LlamaPreTrainedTokenizer.h"
#include "TessarCore/External/Tokenizers/PreTrainedTokenizer.h"
#include "TessarCore/External/Tokenizers/TokenizerError.h"

namespace tessar {

TokenizerWrapper AutoTokenizerWrapper::fromPretrained(const std::string& pretrained,
                                                      const HubApiWrapper& hubApi, bool strict) {
    LanguageModelConfigurationFromHub configuration(pretrained, "main", hubApi);
    auto tokenizerConfig = configuration.tokenizerConfig();
    if (!tokenizerConfig) throw TokenizerError::missingConfig();
    const Config& tokenizerData = configuration.configPromise.get().tokenizerData;
    std::shared_ptr<const Tokenizer> tokenizer;
    if (auto className = (*tokenizerConfig)["tokenizerClass"].string()) {
        std::string lookup = *className;
        // Erases each "Fast" so both spellings of a class share one table entry:
        // "LlamaTokenizerFast" is looked up as "LlamaTokenizer".
        for (size_t pos; (pos = lookup.find("Fast")) != std::string::npos;) lookup.erase(pos, 4);
        const auto& classes = PreTrainedTokenizerClasses::tokenizerClasses();
        if (auto found = classes.find(lookup); found != classes.end()) {
            tokenizer = found->second(*tokenizerConfig, tokenizerData, strict);
        }
    }
    // Reached when the class name is absent, is not a string or has no table entry; an unknown
    // class therefore falls back instead of failing.
    if (!tokenizer)
        tokenizer = std::make_shared<PreTrainedTokenizer>(*tokenizerConfig, tokenizerData, strict);
    return TokenizerWrapper(std::move(tokenizer));
}

TokenizerWrapper AutoTokenizerWrapper::fromModelFolder(const std::filesystem::path& modelFolder,
                                                       const HubApiWrapper& hubApi, bool strict) {
    LanguageModelConfigurationFromHub configuration(modelFolder, hubApi);
    auto tokenizerConfig = configuration.tokenizerConfig();
    if (!tokenizerConfig) throw TokenizerError::missingConfig();
    const Config& tokenizerData = configuration.configPromise.get().tokenizerData;
    // tokenizerClass is not consulted here, so a model can get another class than through
    // fromPretrained.
    return TokenizerWrapper(std::make_shared<PreTrainedTokenizer>(*tokenizerConfig, tokenizerData, strict));
}

}  // namespace tessar
