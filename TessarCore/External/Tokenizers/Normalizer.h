#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessarCore/External/Hub/Config.h"
#include "TessarCore/External/Tokenizers/Regex.h"

namespace tessar {

// The search-and-replace rule of the Replace normalizer and the Replace decoder.
class StringReplacePattern {
public:
    // A plain search text.
    static StringReplacePattern string(std::string pattern, std::string replacement);
    // A regular expression; the replacement is a template ("$1" is group 1).
    static StringReplacePattern regexp(Regex regex, std::string replacement);

    // From `content` (the replacement) and `pattern` {"String": ...} or {"Regex": ...}; nothing when
    // either is missing. A Regex that does not compile is a configuration error.
    static std::optional<StringReplacePattern> from(const Config& config);

    std::string replace(const std::string& text) const;

private:
    StringReplacePattern(std::optional<Regex> regex, std::string pattern, std::string replacement)
        : regex_(std::move(regex)), pattern_(std::move(pattern)), replacement_(std::move(replacement)) {}

    std::optional<Regex> regex_;
    std::string pattern_;
    std::string replacement_;
};

// Rewrites input text before it is cut into pieces. Immutable once built.
class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual std::string normalize(const std::string& text) const = 0;
    std::string operator()(const std::string& text) const { return normalize(text); }
};

struct NormalizerFactory {
    // Nothing for the null value or a missing or non-string `type`; an unknown type is a configuration
    // error ("Unsupported Normalizer type: ...").
    static std::unique_ptr<Normalizer> fromConfig(const Config& config);
};

class NormalizerSequence : public Normalizer {
public:
    explicit NormalizerSequence(const Config& config);
    std::string normalize(const std::string& text) const override;

private:
    std::vector<std::unique_ptr<Normalizer>> normalizers_;
};

class PrependNormalizer : public Normalizer {
public:
    explicit PrependNormalizer(const Config& config);
    std::string normalize(const std::string& text) const override { return prepend_ + text; }

private:
    std::string prepend_;
};

class ReplaceNormalizer : public Normalizer {
public:
    explicit ReplaceNormalizer(const Config& config) : pattern_(StringReplacePattern::from(config)) {}
    std::string normalize(const std::string& text) const override;

private:
    std::optional<StringReplacePattern> pattern_;
};

class LowercaseNormalizer : public Normalizer {
public:
    std::string normalize(const std::string& text) const override;
};

class NFDNormalizer : public Normalizer {
public:
    std::string normalize(const std::string& text) const override;
};

class NFCNormalizer : public Normalizer {
public:
    std::string normalize(const std::string& text) const override;
};

class NFKDNormalizer : public Normalizer {
public:
    std::string normalize(const std::string& text) const override;
};

class NFKCNormalizer : public Normalizer {
public:
    std::string normalize(const std::string& text) const override;
};

// Brings the text to form KC; it removes no accent.
class StripAccentsNormalizer : public Normalizer {
public:
    std::string normalize(const std::string& text) const override;
};

class BertNormalizer : public Normalizer {
public:
    explicit BertNormalizer(const Config& config);
    std::string normalize(const std::string& text) const override;

private:
    bool shouldCleanText_;
    bool shouldHandleChineseChars_;
    bool shouldStripAccents_;
    bool shouldLowercase_;
};

// Fixed control-character and space rules, then form KC, keeping fullwidth tildes.
class PrecompiledNormalizer : public Normalizer {
public:
    std::string normalize(const std::string& text) const override;
};

class StripNormalizer : public Normalizer {
public:
    explicit StripNormalizer(const Config& config);
    std::string normalize(const std::string& text) const override;

private:
    bool leftStrip_;
    bool rightStrip_;
};

}  // namespace tessar
