#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "TessarCore/External/Hub/Config.h"
#include "TessarCore/External/Tokenizers/Normalizer.h"
#include "TessarCore/External/Tokenizers/Regex.h"

namespace tessar {

// Turns the token strings of decoded ids back into text pieces. Immutable once built.
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual std::vector<std::string> decode(const std::vector<std::string>& tokens) const = 0;
    std::vector<std::string> operator()(const std::vector<std::string>& tokens) const {
        return decode(tokens);
    }
};

struct DecoderFactory {
    // Nothing for the null value or a missing or non-string `type`; an unknown type is a configuration
    // error ("Unsupported Decoder type: ..."). `addedTokens` reaches a top-level byte-level decoder.
    static std::unique_ptr<Decoder> fromConfig(const Config& config,
                                               const std::unordered_set<std::string>* addedTokens = nullptr);
};

class WordPieceDecoder : public Decoder {
public:
    explicit WordPieceDecoder(const Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::string cleanUp(const std::string& token) const;
    std::string prefix_;
    bool cleanup_;
    Regex re_;
};

class DecoderSequence : public Decoder {
public:
    explicit DecoderSequence(const Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::vector<std::unique_ptr<Decoder>> decoders_;
};

// Byte-alphabet symbols back to UTF-8; added tokens pass unchanged.
class ByteLevelDecoder : public Decoder {
public:
    explicit ByteLevelDecoder(std::unordered_set<std::string> addedTokens);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    bool isAdded(const std::string& token) const;
    std::unordered_set<std::string> addedTokens_;
    std::array<bool, 256> addedFirstByte_{};  // cheap pre-check before the set lookup
    // The alphabet's symbols are one or two UTF-8 bytes (U+0021 to U+0143): direct tables for both.
    std::array<int16_t, 128> oneByte_{};
    std::array<int16_t, 4 * 64> twoBytes_{};  // lead bytes 0xC2 to 0xC5
};

class ReplaceDecoder : public Decoder {
public:
    explicit ReplaceDecoder(const Config& config) : pattern_(StringReplacePattern::from(config)) {}
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::optional<StringReplacePattern> pattern_;
};

// Runs of "<0xNN>" tokens back to UTF-8 text.
class ByteFallbackDecoder : public Decoder {
public:
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;
};

class FuseDecoder : public Decoder {
public:
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;
};

class StripDecoder : public Decoder {
public:
    explicit StripDecoder(const Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::string content_;
    int64_t start_;
    int64_t stop_;
};

class MetaspaceDecoder : public Decoder {
public:
    explicit MetaspaceDecoder(const Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    bool addPrefixSpace_;
    std::string replacement_;
};

}  // namespace tessar
