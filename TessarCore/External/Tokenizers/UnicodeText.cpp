#include "TessarCore/External/Tokenizers/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>

namespace tessar::unicode {

std::u16string toUTF16(std::string_view text) {
    std::u16string out;
    if (text.empty()) return out;
    out.resize(text.size());
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return u"\uFFFD";
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string toUTF8(std::u16string_view text) {
    std::string out;
    if (text.empty()) return out;
    out.resize(text.size() * 3);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return "\xEF\xBF\xBD";
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string normalize(std::string_view text, Form form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = nullptr;
    switch (form) {
        case Form::nfc:
            normalizer = icu::Normalizer2::getNFCInstance(status);
            break;
        case Form::nfd:
            normalizer = icu::Normalizer2::getNFDInstance(status);
            break;
        case Form::nfkc:
            normalizer = icu::Normalizer2::getNFKCInstance(status);
            break;
        case Form::nfkd:
            normalizer = icu::Normalizer2::getNFKDInstance(status);
            break;
    }
    if (U_FAILURE(status) || !normalizer) return std::string(text);
    const std::u16string units = toUTF16(text);
    icu::UnicodeString source(false, units.data(), static_cast<int32_t>(units.size()));
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    status = U_ZERO_ERROR;
    icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    return toUTF8(std::u16string_view(result.getBuffer(), static_cast<size_t>(result.length())));
}

std::string lowercase(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    const std::u16string units = toUTF16(text);
    icu::UnicodeString copy(units.data(), static_cast<int32_t>(units.size()));
    copy.toLower(icu::Locale::getRoot());
    return toUTF8(std::u16string_view(copy.getBuffer(), static_cast<size_t>(copy.length())));
}

namespace {

// Scalars below U+0300 other than CR never join a neighbour in a grapheme cluster; their UTF-8 lead
// bytes are below 0xCC.
bool eachScalarIsACharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0xCC || c == '\r') return false;
    }
    return true;
}

icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    return iterator.get();
}

}  // namespace

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    icu::BreakIterator* iterator = eachScalarIsACharacter(text) ? nullptr : characterIterator();
    if (!iterator) {
        size_t i = 0;
        while (i < text.size()) {
            const size_t start = i;
            nextScalar(text, i);
            out.push_back(text.substr(start, i - start));
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        out.push_back(text);
        return out;
    }
    iterator->setText(ut, status);
    int32_t previous = iterator->first();
    for (int32_t p = iterator->next(); p != icu::BreakIterator::DONE; p = iterator->next()) {
        out.push_back(text.substr(static_cast<size_t>(previous), static_cast<size_t>(p - previous)));
        previous = p;
    }
    // Detach the iterator from the text before the UText goes away.
    icu::UnicodeString empty;
    iterator->setText(empty);
    utext_close(ut);
    return out;
}

size_t characterCount(std::string_view text) {
    if (eachScalarIsACharacter(text)) {
        size_t n = 0;
        for (unsigned char c : text) n += (c & 0xC0) != 0x80;
        return n;
    }
    return characters(text).size();
}

namespace {

// Length of the maximal well-formed prefix of a multi-byte sequence at s[i] (0 when the lead byte
// itself is invalid), and the full length the lead byte announces.
size_t wellFormedPrefix(std::string_view s, size_t i, size_t& expected) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        expected = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        expected = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        expected = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        expected = 1;
        return 0;
    }
    size_t k = 1;
    while (k < expected && i + k < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++k;
    }
    return k;
}

}  // namespace

char32_t nextScalar(std::string_view text, size_t& offset) {
    const auto b0 = static_cast<unsigned char>(text[offset]);
    if (b0 < 0x80) {
        ++offset;
        return b0;
    }
    size_t expected = 0;
    const size_t k = wellFormedPrefix(text, offset, expected);
    if (k != expected) {
        offset += k == 0 ? 1 : k;
        return 0xFFFD;
    }
    char32_t c = expected == 2 ? (b0 & 0x1F) : expected == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t j = 1; j < expected; ++j)
        c = (c << 6) | (static_cast<unsigned char>(text[offset + j]) & 0x3F);
    offset += expected;
    return c;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUTF8Lossy(std::string& out, std::string_view bytes) {
    size_t i = 0;
    size_t runStart = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t expected = 0;
        const size_t k = wellFormedPrefix(bytes, i, expected);
        if (k == expected) {
            i += k;
            continue;
        }
        out.append(bytes.substr(runStart, i - runStart));
        out += "\xEF\xBF\xBD";
        i += k == 0 ? 1 : k;
        runStart = i;
    }
    out.append(bytes.substr(runStart));
}

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    appendUTF8Lossy(out, bytes);
    return out;
}

bool isWhiteSpace(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

int8_t generalCategory(char32_t c) {
    return u_charType(static_cast<UChar32>(c));
}

bool isPunctuation(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

bool isChineseCharacter(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
    if (pattern.empty()) return std::string(text);
    std::string out;
    size_t start = 0;
    for (size_t found = text.find(pattern); found != std::string_view::npos;
         found = text.find(pattern, start)) {
        out.append(text.substr(start, found - start));
        out.append(replacement);
        start = found + pattern.size();
    }
    if (start == 0) return std::string(text);
    out.append(text.substr(start));
    return out;
}

}  // namespace tessar::unicode
