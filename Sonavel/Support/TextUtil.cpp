#include "Sonavel/Support/TextUtil.h"

#include <vector>

#include <unicode/uchar.h>

#include "Platform/Foundation/UTF8.h"

namespace sonavel {

namespace {

bool isWhiteSpace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// White space as the regular-expression class \s reads it: the Unicode White_Space property.
bool isPatternBlank(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

}  // namespace

bool showsNothing(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<UChar32>(platform::utf8::next(text, i));
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) && !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            return false;
    }
    return true;
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    // Forward from the start.
    while (begin < end) {
        char32_t cp;
        std::size_t len = platform::utf8::decode(s, begin, cp);
        if (len == 0 || !isWhiteSpace(cp)) break;
        begin += len;
    }
    // Backward from the end: find the start of the last sequence.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t cp;
        std::size_t len = platform::utf8::decode(s, start, cp);
        if (len == 0 || start + len != end || !isWhiteSpace(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string withoutAsides(std::string_view text, std::string_view pairs, bool blanksBefore) {
    const std::string whole = platform::utf8::repaired(text, platform::utf8::Replacement::maximalSubpart);
    // Where the next closing character of each pair is; once none is left, none is looked for again.
    std::vector<std::size_t> nextClose(pairs.size() / 2, 0);
    std::string out;
    out.reserve(whole.size());
    std::size_t blanksFrom = 0;  // where the blanks that end `out` begin
    std::size_t i = 0;
    while (i < whole.size()) {
        const std::size_t at = pairs.find(whole[i]);
        if (at != std::string_view::npos && at % 2 == 0 && at + 1 < pairs.size()) {
            std::size_t& close = nextClose[at / 2];
            if (close != std::string::npos && close <= i) close = whole.find(pairs[at + 1], i + 1);
            if (close != std::string::npos) {
                if (blanksBefore) out.resize(blanksFrom);
                i = close + 1;
                blanksFrom = out.size();
                continue;
            }
        }
        char32_t cp = 0;
        std::size_t length = platform::utf8::decode(whole, i, cp);
        if (length == 0) length = 1;  // not after the repair; stepped over all the same
        out.append(whole, i, length);
        if (!isPatternBlank(cp)) blanksFrom = out.size();
        i += length;
    }
    return out;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isTokenLetter(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

}  // namespace

std::string withoutBotTokens(const std::string& text) {
    constexpr std::size_t idDigits = 6, secretLetters = 30;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!isDigit(text[i]) || (i > 0 && isDigit(text[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isDigit(text[end])) ++end;
        std::size_t secret = end;
        if (text.compare(end, 1, ":") == 0) {
            secret = end + 1;
        } else if (text.size() - end >= 3 && text[end] == '%' && text[end + 1] == '3' &&
                   (text[end + 2] == 'A' || text[end + 2] == 'a')) {
            secret = end + 3;
        }
        std::size_t last = secret;
        while (last < text.size() && isTokenLetter(text[last])) ++last;
        if (end - i >= idDigits && secret > end && last - secret >= secretLetters) {
            out.append(text, copied, i - copied);
            out += "***";
            copied = last;
            i = last;
        } else {
            i = end;
        }
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

std::string withoutSecret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

std::string withoutControlCharacters(std::string_view text, bool keepLineBreaks) {
    return platform::utf8::withoutControlCharacters(text, keepLineBreaks);
}

std::string isolated(std::string_view text) {
    bool needed = false;
    for (std::size_t i = 0; i < text.size() && !needed;) {
        switch (u_charDirection(static_cast<UChar32>(platform::utf8::next(text, i)))) {
            case U_RIGHT_TO_LEFT:
            case U_RIGHT_TO_LEFT_ARABIC:
            case U_ARABIC_NUMBER:
            case U_LEFT_TO_RIGHT_EMBEDDING:
            case U_LEFT_TO_RIGHT_OVERRIDE:
            case U_RIGHT_TO_LEFT_EMBEDDING:
            case U_RIGHT_TO_LEFT_OVERRIDE:
            case U_POP_DIRECTIONAL_FORMAT:
            case U_LEFT_TO_RIGHT_ISOLATE:
            case U_RIGHT_TO_LEFT_ISOLATE:
            case U_FIRST_STRONG_ISOLATE:
            case U_POP_DIRECTIONAL_ISOLATE: needed = true; break;
            default: break;
        }
    }
    if (!needed) return std::string(text);
    constexpr char32_t firstStrongIsolate = 0x2068, popIsolate = 0x2069;
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t open = 0;  // isolates the text opened and has not closed
    bool isolating = false;
    auto close = [&] {
        for (; open > 0; --open) platform::utf8::append(out, popIsolate);
        platform::utf8::append(out, popIsolate);
        isolating = false;
    };
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = platform::utf8::next(text, i);
        // A line break ends the isolate with its paragraph, and with it every override the text
        // opened: each line of the text is set apart on its own.
        if (u_charDirection(static_cast<UChar32>(c)) == U_BLOCK_SEPARATOR) {
            if (isolating) close();
            platform::utf8::append(out, c);
            continue;
        }
        if (!isolating) {
            platform::utf8::append(out, firstStrongIsolate);
            isolating = true;
        }
        if (c == 0x2066 || c == 0x2067 || c == 0x2068) {
            ++open;
        } else if (c == popIsolate) {
            if (open == 0) continue;  // it would close the isolate around the text
            --open;
        }
        platform::utf8::append(out, c);
    }
    if (isolating) close();
    return out;
}

std::string readableJSON(std::string_view text) {
    return platform::utf8::jsonWithoutLoneSurrogates(platform::utf8::repaired(text, platform::utf8::Replacement::maximalSubpart));
}

namespace {

bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

// Where the first run of more than `marksShownOnALetter` combining marks in `text` goes past
// them, or npos.
std::size_t firstMarkPile(std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Every mark lies outside ASCII: a letter of it ends a run at once.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            run = 0;
            ++i;
            continue;
        }
        const std::size_t at = i;
        if (!isMark(platform::utf8::next(text, i))) run = 0;
        else if (++run > marksShownOnALetter) return at;
    }
    return std::string_view::npos;
}

// The first `maxCharacters` characters of `text` kept, of each run of marks its first
// `marksShownOnALetter`; `rest` tells whether characters were left after them.
std::string withFewMarks(std::string_view text, std::size_t maxCharacters, bool& rest) {
    std::string out;
    std::size_t kept = 0, run = 0, i = 0;
    while (i < text.size() && kept < maxCharacters) {
        const std::size_t at = i;
        if (!isMark(platform::utf8::next(text, i))) run = 0;
        else if (++run > marksShownOnALetter) continue;
        out.append(text.substr(at, i - at));
        ++kept;
    }
    rest = i < text.size();
    return out;
}

}  // namespace

std::string shownPart(std::string_view text, std::size_t maxCharacters, bool* cut) {
    const std::size_t length = platform::utf8::prefixLength(text, maxCharacters);
    if (firstMarkPile(text.substr(0, length)) != std::string_view::npos) {
        bool rest = false;
        std::string out = withFewMarks(text, maxCharacters, rest);
        if (cut) *cut = true;
        if (rest) out += "\u2026";
        return out;
    }
    if (cut) *cut = length < text.size();
    if (length < text.size()) return std::string(text.substr(0, length)) + "\u2026";
    return std::string(text);
}

std::string shownEnd(std::string_view text, std::size_t maxCharacters, bool* cut) {
    // Back from the end over whole characters: a continuation byte never starts one.
    std::size_t from = text.size();
    for (std::size_t characters = 0; from > 0 && characters < maxCharacters; ++characters) {
        --from;
        while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    }
    const std::string_view shown = text.substr(from);
    const bool piled = firstMarkPile(shown) != std::string_view::npos;
    if (cut) *cut = from > 0 || piled;
    bool rest = false;
    const std::string out = piled ? withFewMarks(shown, std::string_view::npos, rest) : std::string(shown);
    return from > 0 ? "\u2026" + out : out;
}

}  // namespace sonavel
