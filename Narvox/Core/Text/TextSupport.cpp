/*
 * Decodes UTF-8 one code point at a time and builds whitespace trimming and conversion to UTF-32
 * on that decoder. Malformed bytes become U+FFFD one at a time, so the scans move forward on every
 * call and end on broken text too.
 */
#include "Narvox/Core/Text/TextSupport.h"

namespace narvox::text {

bool isWhitespace(char32_t c) {
    // Line breaks are not in this set, so trimming leaves them in place.
    return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// Decodes one code point at `i`, advancing it; malformed input yields U+FFFD for one byte.
char32_t next(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0) {
        ++i;
        return 0xFFFD;
    }
    // All continuation bytes are checked before decoding, which also catches a sequence cut off by
    // the end of the text.
    for (int k = 1; k < len; ++k) {
        if (!cont(i + static_cast<size_t>(k))) {
            ++i;
            return 0xFFFD;
        }
    }
    // The shift clears the length bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6)
    // | 0x29 gives U+00E9.
    char32_t c = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    i += static_cast<size_t>(len);
    return c;
}

}  // namespace

std::u32string toUtf32(std::string_view s) {
    std::u32string out;
    size_t i = 0;
    while (i < s.size()) out.push_back(next(s, i));
    return out;
}

std::string trimWhitespace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t i = begin;
        if (!isWhitespace(next(s, i))) break;
        begin = i;
    }
    size_t end = begin;
    // Remembers the end of the last non-space character, so inner spaces survive.
    size_t lastNonSpaceEnd = begin;
    while (end < s.size()) {
        const char32_t c = next(s, end);
        if (!isWhitespace(c)) lastNonSpaceEnd = end;
    }
    return std::string(s.substr(begin, lastNonSpaceEnd - begin));
}

bool startsWithWhitespace(std::string_view s) {
    if (s.empty()) return false;
    size_t i = 0;
    return isWhitespace(next(s, i));
}

bool containedIn(std::string_view s, std::string_view set) {
    return !s.empty() && set.find(s) != std::string_view::npos;
}

}  // namespace narvox::text
