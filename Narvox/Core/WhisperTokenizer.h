#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace narvox {

// The ids with fixed roles in Whisper's vocabulary. Every id at or above `specialTokenBegin`
// is special (control, language or timestamp); timestamps start at `timeTokenBegin`.
struct SpecialTokens {
    int64_t endToken = 50257;
    int64_t englishToken = 50259;
    int64_t noSpeechToken = 50362;
    int64_t noTimestampsToken = 50363;
    int64_t specialTokenBegin = 50257;
    int64_t startOfPreviousToken = 50361;
    int64_t startOfTranscriptToken = 50258;
    int64_t timeTokenBegin = 50364;
    int64_t transcribeToken = 50359;
    int64_t translateToken = 50358;
    int64_t whitespaceToken = 220;

    bool operator==(const SpecialTokens&) const = default;
};

// Words of a token sequence, each with the ids that make it (same length).
struct WordTokens {
    std::vector<std::string> words;
    std::vector<std::vector<int64_t>> wordTokens;
};

// What the speech pipeline needs of a tokenizer. Implementations must allow concurrent calls.
class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;
    virtual std::vector<int64_t> encode(const std::string& text) const = 0;
    virtual std::string decode(const std::vector<int64_t>& tokens) const = 0;
    virtual std::optional<int64_t> convertTokenToId(const std::string& token) const = 0;
    virtual std::optional<std::string> convertIdToToken(int64_t id) const = 0;
    virtual const SpecialTokens& specialTokens() const = 0;
    virtual const std::set<int64_t>& allLanguageTokens() const = 0;
    virtual WordTokens splitToWordTokens(const std::vector<int64_t>& tokenIds) const = 0;
};

}  // namespace narvox
