#include "Sonavel/Support/TextUtil.h"

#include <cstdint>

namespace sonavel {

namespace {

// Decodes one UTF-8 sequence at i; returns its length, or 0 when it is not valid.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool isWhiteSpace(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    // Forward from the start.
    while (begin < end) {
        std::uint32_t cp;
        std::size_t len = decode(s, begin, cp);
        if (len == 0 || !isWhiteSpace(cp)) break;
        begin += len;
    }
    // Backward from the end: find the start of the last sequence.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::uint32_t cp;
        std::size_t len = decode(s, start, cp);
        if (len == 0 || start + len != end || !isWhiteSpace(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

bool isValidUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp;
        std::size_t len = decode(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string validUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp;
        std::size_t len = decode(s, i, cp);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string shownPart(std::string_view text, std::size_t maxCharacters, bool* cut) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters++ == maxCharacters) {
            if (cut) *cut = true;
            return std::string(text.substr(0, i)) + "\u2026";
        }
    }
    if (cut) *cut = false;
    return std::string(text);
}

}  // namespace sonavel
