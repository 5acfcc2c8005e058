/*
 * Builds text normalizers from configuration and runs them over UTF-8 strings. NormalizerFactory
 * picks a class by the `type` string, and a Sequence calls the factory again for its elements, so
 * sequences can nest. Settings are read in the constructors, where an unknown type or a bad
 * regular expression throws; normalize() is const and works on local strings, so nothing carries
 * over from one text to the next. The Unicode forms and lowercasing go straight to the unicode
 * helpers, while the Bert, Precompiled and Strip variants walk the text themselves and depend on
 * the order of their steps.
 */
#include "TessarCore/External/Tokenizers/Normalizer.h"

#include <unicode/uchar.h>

#include "Platform/Foundation/UTF8.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"
#include "TessarCore/TessarCoreError.h"

namespace tessar {

namespace {

// The fallback covers both a missing member and one that yields no boolean, so a mistyped setting
// is not reported.
bool flag(const Config& config, const char* member, bool fallback) {
    return config[member].boolean().value_or(fallback);
}

// Decodes just the leading scalar and discards the advanced offset: for "e" followed by U+0301 the
// result is U+0065.
char32_t firstScalar(std::string_view character) {
    size_t offset = 0;
    return platform::utf8::next(character, offset);
}

}  // namespace

StringReplacePattern StringReplacePattern::string(std::string pattern, std::string replacement) {
    return StringReplacePattern(std::nullopt, std::move(pattern), std::move(replacement));
}

StringReplacePattern StringReplacePattern::regexp(Regex regex, std::string replacement) {
    // The source must be copied out before the next line moves the regex away.
    std::string source = regex.pattern();
    return StringReplacePattern(std::move(regex), std::move(source), std::move(replacement));
}

std::optional<StringReplacePattern> StringReplacePattern::from(const Config& config) {
    std::optional<std::string> content = config["content"].string();
    if (!content) return std::nullopt;
    const Config& pattern = config["pattern"];
    // "String" is tried first, so it wins when a configuration holds both kinds of pattern.
    if (auto text = pattern["String"].string()) return string(std::move(*text), std::move(*content));
    if (auto source = pattern["Regex"].string()) {
        // Patterns from a downloaded file run under a time limit.
        std::optional<Regex> regex = Regex::compile(*source, /*timeLimited=*/true);
        if (!regex) throw TessarCoreError::invalidConfiguration("Cannot build regexp from " + *source);
        return regexp(std::move(*regex), std::move(*content));
    }
    return std::nullopt;
}

std::string StringReplacePattern::replace(const std::string& text) const {
    // The two paths read the replacement differently: the regex one expands group references such
    // as "$1", the plain one is given the search text as it stands.
    if (regex_) return regex_->replaceAll(text, replacement_);
    return unicode::replaceAll(text, pattern_, replacement_);
}

std::unique_ptr<Normalizer> NormalizerFactory::fromConfig(const Config& config) {
    std::optional<std::string> type = config["type"].string();
    if (!type) return nullptr;
    const std::string& t = *type;
    if (t == "Sequence") return std::make_unique<NormalizerSequence>(config);
    if (t == "Prepend") return std::make_unique<PrependNormalizer>(config);
    if (t == "Replace") return std::make_unique<ReplaceNormalizer>(config);
    if (t == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (t == "NFD") return std::make_unique<NFDNormalizer>();
    if (t == "NFC") return std::make_unique<NFCNormalizer>();
    if (t == "NFKD") return std::make_unique<NFKDNormalizer>();
    if (t == "NFKC") return std::make_unique<NFKCNormalizer>();
    if (t == "Bert" || t == "BertNormalizer") return std::make_unique<BertNormalizer>(config);
    if (t == "Precompiled") return std::make_unique<PrecompiledNormalizer>();
    if (t == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
    if (t == "Strip") return std::make_unique<StripNormalizer>(config);
    throw TessarCoreError::invalidConfiguration("Unsupported Normalizer type: " + t);
}

NormalizerSequence::NormalizerSequence(const Config& config) {
    const Config::Array* elements = config["normalizers"].array();
    // A missing list is an error, but an empty one is accepted and leaves the text unchanged.
    if (!elements) throw TessarCoreError::invalidConfiguration("No normalizers in Sequence");
    for (const Config& element : *elements) {
        // An element without a `type` gives a null pointer and is left out, so normalize() can
        // dereference the stored pointers unchecked. An unknown type inside the list still throws.
        if (auto normalizer = NormalizerFactory::fromConfig(element))
            normalizers_.push_back(std::move(normalizer));
    }
}

std::string NormalizerSequence::normalize(const std::string& text) const {
    std::string result = text;
    // Each step reads the output of the one before, so list order matters. Prepend "_" and then
    // Replace " " with "_" turns "a b" into "_a b" and then "_a_b".
    for (const auto& normalizer : normalizers_) result = (*normalizer)(result);
    return result;
}

PrependNormalizer::PrependNormalizer(const Config& config)
    : prepend_(config["prepend"].string().value_or("")) {}

std::string ReplaceNormalizer::normalize(const std::string& text) const {
    // Without a usable pattern in the configuration the step passes the text through.
    return pattern_ ? pattern_->replace(text) : text;
}

std::string LowercaseNormalizer::normalize(const std::string& text) const {
    return unicode::lowercase(text);
}
std::string NFDNormalizer::normalize(const std::string& text) const {
    return unicode::normalize(text, unicode::Form::nfd);
}
std::string NFCNormalizer::normalize(const std::string& text) const {
    return unicode::normalize(text, unicode::Form::nfc);
}
std::string NFKDNormalizer::normalize(const std::string& text) const {
    return unicode::normalize(text, unicode::Form::nfkd);
}
std::string NFKCNormalizer::normalize(const std::string& text) const {
    return unicode::normalize(text, unicode::Form::nfkc);
}
std::string StripAccentsNormalizer::normalize(const std::string& text) const {
    return unicode::normalize(text, unicode::Form::nfkc);
}

BertNormalizer::BertNormalizer(const Config& config)
    : shouldCleanText_(flag(config, "cleanText", true)),
      shouldHandleChineseChars_(flag(config, "handleChineseChars", true)),
      shouldLowercase_(flag(config, "lowercase", true)) {
    // Set in the body because shouldStripAccents_ is declared before shouldLowercase_. Members are
    // initialised in declaration order, so an initializer here would read shouldLowercase_ before
    // it had a value. With no `stripAccents` given, accents are stripped exactly when lowercasing
    // is on.
    shouldStripAccents_ = flag(config, "stripAccents", shouldLowercase_);
}

// Runs up to four passes in a fixed order: clean, space out Chinese characters, strip accents,
// lowercase. With the defaults "É\t" becomes "É ", then "E ", then "e ". Each pass builds a new
// string and replaces `result`, so a disabled pass simply leaves the previous text in place.
std::string BertNormalizer::normalize(const std::string& text) const {
    std::string result = text;
    if (shouldCleanText_) {
        std::string cleaned;
        cleaned.reserve(result.size());
        for (std::string_view character : unicode::characters(result)) {
            const char32_t c = firstScalar(character);
            // These three are control characters by category, so they must be turned into spaces
            // before the switch below, which would drop them and join the words on either side.
            if (c == '\t' || c == '\n' || c == '\r') {
                cleaned += ' ';
                continue;
            }
            // U+FFFD has to be named here because its category is a symbol, which the switch would
            // keep.
            if (c == 0 || c == 0xFFFD) continue;
            switch (unicode::generalCategory(c)) {
                case U_CONTROL_CHAR:
                case U_FORMAT_CHAR:
                case U_SURROGATE:
                case U_PRIVATE_USE_CHAR:
                case U_UNASSIGNED:
                    // Inside the switch this continues the loop, so the character is dropped.
                    continue;
                default:
                    // The category was judged on the first scalar only, but the whole character is
                    // copied, with whatever follows that scalar.
                    cleaned += character;
            }
        }
        result = std::move(cleaned);
    }
    if (shouldHandleChineseChars_) {
        std::string spaced;
        spaced.reserve(result.size());
        for (std::string_view character : unicode::characters(result)) {
            if (unicode::isChineseCharacter(firstScalar(character))) {
                // Spaces go on both sides without looking at the neighbours, so two such
                // characters in a row end up with two spaces between them.
                spaced += ' ';
                spaced += character;
                spaced += ' ';
            } else {
                spaced += character;
            }
        }
        result = std::move(spaced);
    }
    if (shouldStripAccents_) {
        // Form D splits "é" into "e" and U+0301, which makes the accent a scalar of its own that
        // can be left out. The text is not composed again afterwards, so other characters that
        // form D splits stay split.
        const std::string decomposed = unicode::normalize(result, unicode::Form::nfd);
        std::string stripped;
        stripped.reserve(decomposed.size());
        size_t i = 0;
        while (i < decomposed.size()) {
            const size_t start = i;
            const char32_t c = platform::utf8::next(decomposed, i);
            // Only U+0300 to U+036F is removed; combining marks from other blocks stay. The kept
            // scalars are copied as their original bytes, from `start` to `i`.
            if (c < 0x300 || c > 0x36F) stripped.append(decomposed, start, i - start);
        }
        result = std::move(stripped);
    }
    if (shouldLowercase_) result = unicode::lowercase(result);
    return result;
}

// Sends each scalar one of three ways: dropped, replaced by a space, or copied. Form KC is applied
// after this pass.
std::string PrecompiledNormalizer::normalize(const std::string& text) const {
    std::string rewritten;
    rewritten.reserve(text.size());
    bool sawTilde = false;
    size_t i = 0;
    while (i < text.size()) {
        const char32_t c = platform::utf8::next(text, i);
        // The gaps in these ranges are deliberate to the result: 0x9, 0xA, 0xC and 0xD fall
        // through to the next test and become spaces.
        if ((c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || c == 0x7F || c == 0x8F ||
            c == 0x9F) {
            continue;
        }
        // Zero-width characters from U+200B to U+200F become visible spaces here, not nothing, and
        // so does U+2581. Runs are not merged: two such scalars give two spaces.
        if (c == 0x9 || c == 0xA || c == 0xC || c == 0xD || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
            c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD) {
            rewritten += ' ';
            continue;
        }
        if (c == 0xFF5E) sawTilde = true;
        platform::utf8::append(rewritten, c);
    }
    if (!sawTilde) return unicode::normalize(rewritten, unicode::Form::nfkc);
    // Form KC would turn the fullwidth tilde into an ASCII one: normalise between the tildes.
    static const std::string tilde = "\xEF\xBD\x9E";
    std::string out;
    size_t start = 0;
    bool first = true;
    // Offsets are in bytes and the tilde takes three. For "a～b", 5 bytes long, the first round
    // finds the tilde at 1 and writes "a"; the second starts at 4, finds no more and writes the
    // tilde and "b". `start` then becomes 8, past the size, which ends the loop.
    while (start <= rewritten.size()) {
        size_t found = rewritten.find(tilde, start);
        if (found == std::string::npos) found = rewritten.size();
        if (found > start) {
            if (!first) out += tilde;
            out += unicode::normalize(std::string_view(rewritten).substr(start, found - start),
                                      unicode::Form::nfkc);
            first = false;
        }
        start = found + tilde.size();
    }
    return out;
}

StripNormalizer::StripNormalizer(const Config& config)
    : leftStrip_(flag(config, "stripLeft", true)), rightStrip_(flag(config, "stripRight", true)) {}

std::string StripNormalizer::normalize(const std::string& text) const {
    // The kept text is the byte range from `begin` up to, but not including, `end`. When white
    // space is all there is, the left pass moves `begin` up to `end`, the right pass has nothing
    // to do and the result is empty.
    size_t begin = 0;
    size_t end = text.size();
    if (leftStrip_) {
        while (begin < end) {
            // Decoding moves the offset it is given, so a copy is used and `begin` advances only
            // once the scalar is known to be white space.
            size_t next = begin;
            if (!unicode::isWhiteSpace(platform::utf8::next(text, next))) break;
            begin = next;
        }
    }
    if (rightStrip_) {
        while (end > begin) {
            // Walks back over continuation bytes (10xxxxxx) to the start of the last scalar.
            // U+3000 is E3 80 80, so two steps back reach E3. The `begin` bound keeps the walk out
            // of what the left pass removed.
            size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
            size_t probe = start;
            if (!unicode::isWhiteSpace(platform::utf8::next(text, probe))) break;
            end = start;
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace tessar
