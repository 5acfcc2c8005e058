#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessarCore/External/Hub/Config.h"
#include "TessarCore/External/Tokenizers/Regex.h"

namespace tessar {

// Options for one call: whether the text is the first section of the input (only Metaspace looks).
struct PreTokenizerOptions {
    bool firstSection = false;
};

// Cuts a normalised text into the pieces that the model tokenizes. Immutable once built.
class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual std::vector<std::string> preTokenize(const std::string& text,
                                                 PreTokenizerOptions options) const = 0;
    // Each text in order, the results concatenated.
    std::vector<std::string> preTokenize(const std::vector<std::string>& texts,
                                         PreTokenizerOptions options) const;
    std::vector<std::string> operator()(const std::string& text, PreTokenizerOptions options = {}) const {
        return preTokenize(text, options);
    }
    std::vector<std::string> operator()(const std::vector<std::string>& texts,
                                        PreTokenizerOptions options = {}) const {
        return preTokenize(texts, options);
    }
};

struct PreTokenizerFactory {
    // Nothing for the null value or a missing or non-string `type`; an unknown type is a configuration
    // error ("Unsupported PreTokenizer type: ...").
    static std::unique_ptr<PreTokenizer> fromConfig(const Config& config);
};

// The pattern of the Split pre-tokenizer.
class StringSplitPattern {
public:
    enum class Kind { regexp, string };
    static std::optional<StringSplitPattern> from(const Config& config);
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    StringSplitPattern(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

class PreTokenizerSequence : public PreTokenizer {
public:
    using PreTokenizer::preTokenize;
    explicit PreTokenizerSequence(const Config& config);
    std::vector<std::string> preTokenize(const std::string& text, PreTokenizerOptions options) const override;

private:
    std::vector<std::unique_ptr<PreTokenizer>> preTokenizers_;
};

// Cuts with the GPT-2 word pattern and writes every piece in the byte alphabet.
class ByteLevelPreTokenizer : public PreTokenizer {
public:
    using PreTokenizer::preTokenize;
    explicit ByteLevelPreTokenizer(const Config& config);
    std::vector<std::string> preTokenize(const std::string& text, PreTokenizerOptions options) const override;

    static const char* const kPattern;

private:
    bool addPrefixSpace_;
    bool trimOffsets_;
    bool useRegex_;
};

class MetaspacePreTokenizer : public PreTokenizer {
public:
    enum class PrependScheme { first, never, always };
    using PreTokenizer::preTokenize;
    explicit MetaspacePreTokenizer(const Config& config);
    std::vector<std::string> preTokenize(const std::string& text, PreTokenizerOptions options) const override;

private:
    bool addPrefixSpace_;
    std::string replacement_;
    std::string stringReplacement_;
    PrependScheme prependScheme_;
    std::optional<Regex> replacementRegex_;
};

class SplitPreTokenizer : public PreTokenizer {
public:
    using PreTokenizer::preTokenize;
    explicit SplitPreTokenizer(const Config& config);
    std::vector<std::string> preTokenize(const std::string& text, PreTokenizerOptions options) const override;

private:
    std::optional<StringSplitPattern> pattern_;
    std::optional<Regex> regex_;
    bool invert_;
};

// The matches of a fixed pattern are the pieces; text no match covers is dropped.
class PatternPreTokenizer : public PreTokenizer {
public:
    using PreTokenizer::preTokenize;
    explicit PatternPreTokenizer(const std::string& pattern);
    std::vector<std::string> preTokenize(const std::string& text, PreTokenizerOptions options) const override;

private:
    Regex re_;
};

class WhitespacePreTokenizer : public PatternPreTokenizer {
public:
    WhitespacePreTokenizer() : PatternPreTokenizer("\\S+") {}
};

class PunctuationPreTokenizer : public PatternPreTokenizer {
public:
    PunctuationPreTokenizer();
};

class DigitsPreTokenizer : public PatternPreTokenizer {
public:
    explicit DigitsPreTokenizer(const Config& config);
};

class BertPreTokenizer : public PatternPreTokenizer {
public:
    BertPreTokenizer();
};

}  // namespace tessar
