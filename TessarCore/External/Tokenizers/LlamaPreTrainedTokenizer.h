#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "TessarCore/External/Tokenizers/PreTrainedTokenizer.h"

namespace tessar {

// The tokenizer of Llama-style configurations: honours the legacy flag (without it, Metaspace
// pre-tokenization and no normalizer) and derives a template post-processor from add_bos_token and
// add_eos_token when tokenizer.json has no template of its own.
class LlamaPreTrainedTokenizer : public PreTrainedTokenizer {
public:
    LlamaPreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict = true);

    std::vector<std::string> tokenize(const std::string& text) const override;
    bool isLegacy() const { return isLegacy_; }

private:
    bool isLegacy_;
};

// A replacement post_processor configuration, or nothing when the file's own is a template. Throws
// TokenizerError::mismatchedConfig when a token is asked for but not configured.
std::optional<Config> maybeUpdatePostProcessor(const Config& tokenizerConfig, const Config& processorConfig);

// Which tokenizer class to build for a tokenizer class name (without "Fast").
namespace PreTrainedTokenizerClasses {
using Factory = std::function<std::unique_ptr<PreTrainedTokenizer>(const Config& tokenizerConfig,
                                                                   const Config& tokenizerData, bool strict)>;
const std::unordered_map<std::string, Factory>& tokenizerClasses();
// The class for tokenizer_config.json's tokenizer_class; the plain PreTrainedTokenizer for any other.
std::unique_ptr<PreTrainedTokenizer> make(const Config& tokenizerConfig, const Config& tokenizerData,
                                          bool strict = true);
}  // namespace PreTrainedTokenizerClasses

}  // namespace tessar
