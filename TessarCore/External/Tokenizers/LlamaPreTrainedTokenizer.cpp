/*
 * Adapts a general tokenizer to Llama-style configurations, mainly by rewriting the tokenizer data
 * before the base class reads it. The rewrite swaps the pre-tokenizer when the legacy flag is off
 * and may supply a template post-processor built from the begin and end token settings. At run
 * time, non-legacy text gets a boundary mark in front before the base class splits it. The factory
 * at the end picks the class by configured name.
 */
#include "TessarCore/External/Tokenizers/LlamaPreTrainedTokenizer.h"

#include "TessarCore/External/Tokenizers/TokenizerError.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"

namespace tessar {

namespace {

const char* const kBoundaryMark = "\xE2\x96\x81";  // U+2581

bool legacyFlag(const Config& tokenizerConfig) {
    // A missing flag counts as legacy.
    return tokenizerConfig["legacy"].boolean().value_or(true);
}

Config rewrittenData(const Config& tokenizerConfig, const Config& tokenizerData) {
    Config::Dictionary data;
    // Works on a copy, so the caller's configuration is unchanged. Data that is not a dictionary
    // starts as an empty one.
    if (const Config::Dictionary* original = tokenizerData.dictionary()) data = *original;
    if (!legacyFlag(tokenizerConfig)) {
        data.erase("normalizer");
        data.insert_or_assign("pre_tokenizer", Config{{"type", "Metaspace"},
                                                      {"replacement", kBoundaryMark},
                                                      {"add_prefix_space", true},
                                                      {"prepend_scheme", "first"}});
    }
    if (std::optional<Config> processor =
            maybeUpdatePostProcessor(tokenizerConfig, tokenizerData["postProcessor"])) {
        data.insert_or_assign("post_processor", *processor);
    }
    return Config(std::move(data));
}

}  // namespace

std::optional<Config> maybeUpdatePostProcessor(const Config& tokenizerConfig, const Config& processorConfig) {
    std::unique_ptr<PostProcessor> existing = PostProcessorFactory::fromConfig(processorConfig);
    // The cast also yields null when there is no existing processor, so that case goes on to build
    // a template.
    if (dynamic_cast<TemplateProcessing*>(existing.get())) return std::nullopt;

    const bool addBos = tokenizerConfig["addBosToken"].boolean().value_or(false);
    const std::optional<std::string> bos = addedTokenAsString(tokenizerConfig["bosToken"]);
    if (addBos && !bos) throw TokenizerError::mismatchedConfig("add_bos_token is True but bos_token is nil");
    const bool addEos = tokenizerConfig["addEosToken"].boolean().value_or(false);
    const std::optional<std::string> eos = addedTokenAsString(tokenizerConfig["eosToken"]);
    if (addEos && !eos) throw TokenizerError::mismatchedConfig("add_eos_token is True but eos_token is nil");

    auto item = [](const char* kind, const std::string& id, int typeId) {
        return Config{{kind, Config{{"id", id}, {"type_id", typeId}}}};
    };
    Config::Array single;
    if (addBos) single.push_back(item("SpecialToken", *bos, 0));
    single.push_back(item("Sequence", "A", 0));
    if (addEos) single.push_back(item("SpecialToken", *eos, 0));
    // The pair template starts as a copy of the finished single one, so this must come after the
    // end token is added. With begin token "<s>" and no end token, single is "<s> A" and pair is
    // "<s> A <s> B", with type ids 0, 0, 1, 1.
    Config::Array pair = single;
    if (addBos) pair.push_back(item("SpecialToken", *bos, 1));
    pair.push_back(item("Sequence", "B", 1));
    if (addEos) pair.push_back(item("SpecialToken", *eos, 1));
    return Config{{"type", "TemplateProcessing"}, {"single", Config(single)}, {"pair", Config(pair)}};
}

// The data is rewritten before the base constructor runs, so the flag is read from the
// configuration there; isLegacy_ is not yet initialised at that point.
LlamaPreTrainedTokenizer::LlamaPreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                                                   bool strict)
    : PreTrainedTokenizer(tokenizerConfig, rewrittenData(tokenizerConfig, tokenizerData), strict),
      isLegacy_(legacyFlag(tokenizerConfig)) {}

std::vector<std::string> LlamaPreTrainedTokenizer::tokenize(const std::string& text) const {
    // Empty text goes straight to the base class, so no lone mark is added to it.
    if (isLegacy_ || text.empty()) return PreTrainedTokenizer::tokenize(text);
    // Marks already in the text become spaces first, leaving the one in front as the sole mark
    // passed on: "Hi" is sent as the mark followed by "Hi".
    std::vector<std::string> tokens =
        PreTrainedTokenizer::tokenize(kBoundaryMark + unicode::replaceAll(text, kBoundaryMark, " "));
    // When the text opens with a special token, the added mark ends up alone before it and is
    // dropped. A lone mark followed by an ordinary token, or by nothing, is kept.
    if (tokens.size() >= 2 && tokens[0] == kBoundaryMark && specialTokens().contains(tokens[1])) {
        tokens.erase(tokens.begin());
    }
    return tokens;
}

namespace PreTrainedTokenizerClasses {

const std::unordered_map<std::string, Factory>& tokenizerClasses() {
    static const std::unordered_map<std::string, Factory> table = {
        {"LlamaTokenizer",
         [](const Config& tokenizerConfig, const Config& tokenizerData,
            bool strict) -> std::unique_ptr<PreTrainedTokenizer> {
             return std::make_unique<LlamaPreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
         }},
    };
    return table;
}

std::unique_ptr<PreTrainedTokenizer> make(const Config& tokenizerConfig, const Config& tokenizerData,
                                          bool strict) {
    if (std::optional<std::string> name = tokenizerConfig["tokenizerClass"].string()) {
        const auto& table = tokenizerClasses();
        // Removing "Fast" lets "LlamaTokenizerFast" and "LlamaTokenizer" share one table entry.
        if (auto found = table.find(unicode::replaceAll(*name, "Fast", "")); found != table.end()) {
            return found->second(tokenizerConfig, tokenizerData, strict);
        }
    }
    // Reached both when no class name is configured and when the name is not in the table.
    return std::make_unique<PreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
}

}  // namespace PreTrainedTokenizerClasses

}  // namespace tessar
