/*
 * Turns token strings back into text pieces, with one decoder class for each supported `type` in
 * the configuration. The factory picks the class, and a sequence builds its children through that
 * same factory, then feeds the output list of each child to the next. WordPiece, Replace, Strip
 * and Metaspace give one piece per token, whereas the byte decoders merge runs and Fuse joins the
 * whole list, so the order of stages changes the result. Bad configuration throws during
 * construction; decoding keeps its working state in locals.
 */
#include "TessarCore/External/Tokenizers/Decoder.h"

#include "TessarCore/External/Tokenizers/ByteAlphabet.h"
#include "Platform/Foundation/UTF8.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"
#include "TessarCore/TessarCoreError.h"

namespace tessar {

namespace {

// Group 1 holds the punctuation or contraction without the whitespace before it, so replacing a
// match by "$1" drops just that whitespace: " n't" becomes "n't".
const char* const kWordPieceCleanUpPattern = "\\s(\\.|\\?|\\!|\\,|'\\s|n't|'m|'s|'ve|'re)";

// Removes at most `upto` leading matches: two spaces and "a" with a limit of 1 keep one space. A
// zero or negative limit removes nothing.
std::string trimmingFromStart(const std::string& text, char character, int64_t upto) {
    size_t n = 0;
    while (static_cast<int64_t>(n) < upto && n < text.size() && text[n] == character) ++n;
    return text.substr(n);
}

std::string trimmingFromEnd(const std::string& text, char character, int64_t upto) {
    size_t n = 0;
    while (static_cast<int64_t>(n) < upto && n < text.size() && text[text.size() - 1 - n] == character) ++n;
    return text.substr(0, text.size() - n);
}

// The byte of a "<0xNN>" token.
std::optional<uint8_t> fallbackByte(const std::string& token) {
    // The length test comes first so that the fixed indexes 3 and 4 below are in range.
    if (unicode::characterCount(token) != 6 || token.size() != 6 || token.compare(0, 3, "<0x") != 0 ||
        token.back() != '>') {
        return std::nullopt;
    }
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int hi = hex(token[3]);
    const int lo = hex(token[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "<0xE2>" the digits are 14 and 2, giving 14 * 16 + 2 = 226.
    return static_cast<uint8_t>(hi * 16 + lo);
}

}  // namespace

std::unique_ptr<Decoder> DecoderFactory::fromConfig(const Config& config,
                                                    const std::unordered_set<std::string>* addedTokens) {
    std::optional<std::string> type = config["type"].string();
    if (!type) return nullptr;
    const std::string& t = *type;
    if (t == "Sequence") return std::make_unique<DecoderSequence>(config);
    if (t == "WordPiece") return std::make_unique<WordPieceDecoder>(config);
    if (t == "ByteLevel") {
        // Without a set, the decoder gets an empty one and treats no token as added. This is what
        // happens inside a Sequence, which passes no set on.
        return std::make_unique<ByteLevelDecoder>(addedTokens ? *addedTokens
                                                              : std::unordered_set<std::string>{});
    }
    if (t == "Replace") return std::make_unique<ReplaceDecoder>(config);
    if (t == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
    if (t == "Fuse") return std::make_unique<FuseDecoder>();
    if (t == "Strip") return std::make_unique<StripDecoder>(config);
    if (t == "Metaspace") return std::make_unique<MetaspaceDecoder>(config);
    throw TessarCoreError::invalidConfiguration("Unsupported Decoder type: " + t);
}

WordPieceDecoder::WordPieceDecoder(const Config& config)
    : cleanup_(config["cleanup"].boolean().value_or(false)), re_(*Regex::compile(kWordPieceCleanUpPattern)) {
    // The prefix is mandatory, unlike `cleanup`, which defaults to off.
    std::optional<std::string> prefix = config["prefix"].string();
    if (!prefix)
        throw TessarCoreError::invalidConfiguration("Missing `prefix` configuration for WordPieceDecoder.");
    prefix_ = std::move(*prefix);
}

std::string WordPieceDecoder::cleanUp(const std::string& token) const {
    return unicode::replaceAll(re_.replaceAll(token, "$1"), " do not", " don't");
}

std::vector<std::string> WordPieceDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string token = tokens[i];
        // The first token is left without a leading space, and a prefix on it stays. Later tokens
        // either lose the prefix and attach to the previous piece, or gain a space. An empty
        // prefix matches every token, so no spaces are added then.
        if (i > 0) {
            if (token.compare(0, prefix_.size(), prefix_) == 0) {
                token.erase(0, prefix_.size());
            } else {
                token = " " + token;
            }
        }
        // Cleanup has to follow the added space, because that space is what it removes: "," first
        // becomes " ," and then "," again.
        out.push_back(cleanup_ ? cleanUp(token) : std::move(token));
    }
    return out;
}

DecoderSequence::DecoderSequence(const Config& config) {
    const Config::Array* elements = config["decoders"].array();
    if (!elements) throw TessarCoreError::invalidConfiguration("No decoders in Sequence");
    for (const Config& element : *elements) {
        // An element for which the factory returns null is skipped, while an unsupported type
        // still throws from the factory.
        if (auto d = DecoderFactory::fromConfig(element)) decoders_.push_back(std::move(d));
    }
}

std::vector<std::string> DecoderSequence::decode(const std::vector<std::string>& tokens) const {
    // With no child decoders the tokens come back unchanged.
    std::vector<std::string> current = tokens;
    for (const auto& d : decoders_) current = (*d)(current);
    return current;
}

ByteLevelDecoder::ByteLevelDecoder(std::unordered_set<std::string> addedTokens)
    : addedTokens_(std::move(addedTokens)) {
    // Marks the first byte of each added token, so that isAdded can reject many ordinary tokens
    // without hashing them. The empty token uses slot 0 both here and in the lookup.
    for (const std::string& token : addedTokens_) {
        addedFirstByte_[token.empty() ? 0 : static_cast<unsigned char>(token[0])] = true;
    }
    oneByte_.fill(-1);
    twoBytes_.fill(-1);
    for (int b = 0; b < 256; ++b) {
        const std::string_view symbol = byte_alphabet::symbol(static_cast<uint8_t>(b));
        if (symbol.size() == 1) {
            oneByte_[static_cast<unsigned char>(symbol[0])] = static_cast<int16_t>(b);
        } else {
            // Each lead byte selects a block of 64 entries, and the low six bits of the second
            // byte select the entry. The space's symbol U+0120 is C4 A0, so its index is 2 * 64 +
            // 32 = 160, and that entry holds byte 32.
            const int lead = static_cast<unsigned char>(symbol[0]) - 0xC2;
            twoBytes_[static_cast<size_t>(lead * 64 + (static_cast<unsigned char>(symbol[1]) & 0x3F))] =
                static_cast<int16_t>(b);
        }
    }
}

bool ByteLevelDecoder::isAdded(const std::string& token) const {
    if (!addedFirstByte_[token.empty() ? 0 : static_cast<unsigned char>(token[0])]) return false;
    return addedTokens_.contains(token);
}

std::vector<std::string> ByteLevelDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    // Bytes gather across tokens because one character may be split between them: C3 from one
    // token and A9 from the next form a single "é". Repairing each token separately would damage
    // such characters.
    std::string bytes;  // the bytes of the current run
    auto closeRun = [&] {
        if (bytes.empty()) return;
        out.push_back(platform::utf8::repaired(bytes, platform::utf8::Replacement::maximalSubpart));
        bytes.clear();
    };
    bool runOpen = false;
    for (const std::string& token : tokens) {
        // An added token closes the run first, so the text before it is emitted ahead of it and
        // its own characters are not read as byte symbols.
        if (isAdded(token)) {
            if (runOpen) closeRun();
            runOpen = false;
            out.push_back(token);
            continue;
        }
        runOpen = true;
        size_t i = 0;
        while (i < token.size()) {
            const auto c0 = static_cast<unsigned char>(token[i]);
            if (c0 < 0x80 && oneByte_[c0] >= 0) {
                bytes += static_cast<char>(oneByte_[c0]);
                ++i;
                continue;
            }
            // The second byte must exist and be a continuation byte before it is used. Anything
            // else falls through to the general path below.
            if (c0 >= 0xC2 && c0 <= 0xC5 && i + 1 < token.size() &&
                (static_cast<unsigned char>(token[i + 1]) & 0xC0) == 0x80) {
                const int16_t byte = twoBytes_[static_cast<size_t>(
                    (c0 - 0xC2) * 64 + (static_cast<unsigned char>(token[i + 1]) & 0x3F))];
                if (byte >= 0) {
                    bytes += static_cast<char>(byte);
                    i += 2;
                    continue;
                }
            }
            const size_t start = i;
            // This call moves i past the scalar just read; the loop depends on that to advance,
            // and start to i marks the text to keep when there is no byte for it.
            const char32_t c = platform::utf8::next(token, i);
            const int byte = byte_alphabet::byteOf(c);
            if (byte >= 0) {
                bytes += static_cast<char>(byte);
            } else {
                // Outside the alphabet (a special token inside a Sequence, say): kept as written.
                bytes.append(token, start, i - start);
            }
        }
    }
    if (runOpen) closeRun();
    return out;
}

std::vector<std::string> ReplaceDecoder::decode(const std::vector<std::string>& tokens) const {
    // Without a usable pattern this stage passes tokens through.
    if (!pattern_) return tokens;
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const std::string& token : tokens) out.push_back(pattern_->replace(token));
    return out;
}

std::vector<std::string> ByteFallbackDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    std::string bytes;
    auto flush = [&] {
        if (bytes.empty()) return;
        out.push_back(platform::utf8::repaired(bytes, platform::utf8::Replacement::maximalSubpart));
        bytes.clear();
    };
    for (const std::string& token : tokens) {
        // The test is for presence, not value, so "<0x00>" counts as a byte too. "<0xE2>",
        // "<0x96>", "<0x81>" collect into the one character U+2581.
        if (std::optional<uint8_t> byte = fallbackByte(token)) {
            bytes += static_cast<char>(*byte);
            continue;
        }
        flush();
        out.push_back(token);
    }
    // Emits a run that reaches the end of the list, which no ordinary token has closed.
    flush();
    return out;
}

std::vector<std::string> FuseDecoder::decode(const std::vector<std::string>& tokens) const {
    std::string joined;
    for (const std::string& token : tokens) joined += token;
    // The result has exactly one element, an empty string when there are no tokens.
    return {joined};
}

StripDecoder::StripDecoder(const Config& config) {
    // All three settings are required, and the fields are assigned after every check has passed.
    std::optional<std::string> content = config["content"].string();
    if (!content) {
        throw TessarCoreError::invalidConfiguration(
            "Incorrect StripDecoder configuration: can't parse `content`.");
    }
    std::optional<int64_t> start = config["start"].integer();
    if (!start) {
        throw TessarCoreError::invalidConfiguration(
            "Incorrect StripDecoder configuration: can't parse `start`.");
    }
    std::optional<int64_t> stop = config["stop"].integer();
    if (!stop) {
        throw TessarCoreError::invalidConfiguration(
            "Incorrect StripDecoder configuration: can't parse `stop`.");
    }
    content_ = std::move(*content);
    start_ = *start;
    stop_ = *stop;
}

// The end is trimmed on what the start left over: three spaces with limits 1 and 1 become one
// space. Tokens trimmed to nothing stay in the list as empty pieces.
std::vector<std::string> StripDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    // Only the space is removed, whatever `content` holds.
    for (const std::string& token : tokens)
        out.push_back(trimmingFromEnd(trimmingFromStart(token, ' ', start_), ' ', stop_));
    return out;
}

MetaspaceDecoder::MetaspaceDecoder(const Config& config)
    : addPrefixSpace_(config["addPrefixSpace"].boolean().value_or(false)),
      replacement_(config["replacement"].string().value_or("_")) {}

std::vector<std::string> MetaspaceDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const std::string& token : tokens) out.push_back(unicode::replaceAll(token, replacement_, " "));
    // Just the first piece loses one space. With "_" as the replacement, "_Hi" and "_you" become
    // "Hi" and " you". The emptiness checks must come before front() is called.
    if (addPrefixSpace_ && !out.empty() && !out.front().empty() && out.front().front() == ' ')
        out.front().erase(0, 1);
    return out;
}

}  // namespace tessar
