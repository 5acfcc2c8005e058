#include "Sonavel/Support/TextUtil.h"

#include "Platform/Foundation/UTF8.h"

namespace sonavel {

namespace {

bool isWhiteSpace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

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

std::string shownPart(std::string_view text, std::size_t maxCharacters, bool* cut) {
    const std::size_t length = platform::utf8::prefixLength(text, maxCharacters);
    if (cut) *cut = length < text.size();
    if (length < text.size()) return std::string(text.substr(0, length)) + "\u2026";
    return std::string(text);
}

}  // namespace sonavel
