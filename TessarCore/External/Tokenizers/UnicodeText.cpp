/*
 * Wraps ICU so that tokenizer stages can pass and receive UTF-8. Normalisation and non-ASCII
 * lowercasing go through UTF-16 and back, while grapheme segmentation runs on the UTF-8 bytes
 * directly and returns views into the caller's text. Cheap byte scans come first, so that simple
 * text skips ICU's case mapping and break iterator. The break iterator is the only state kept
 * between calls, one for each thread.
 */
#include "TessarCore/External/Tokenizers/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>

#include "Platform/Foundation/UTF8.h"

namespace tessar::unicode {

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
    // An ICU failure returns the text unchanged; no error reaches the caller.
    if (U_FAILURE(status) || !normalizer) return std::string(text);
    const std::u16string units = platform::utf8::toUTF16(text);
    // This constructor aliases the buffer without copying (false means it is not NUL-terminated),
    // so units must outlive source and stay unmodified.
    icu::UnicodeString source(false, units.data(), static_cast<int32_t>(units.size()));
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing when handed a failed status, so an error from the isNormalized check
    // has to be cleared before normalize runs.
    status = U_ZERO_ERROR;
    icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    return platform::utf8::fromUTF16(std::u16string_view(result.getBuffer(), static_cast<size_t>(result.length())));
}

std::string lowercase(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    // ASCII needs only the A to Z shift, which keeps the length; other text takes the full mapping
    // below, which may change it.
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    const std::u16string units = platform::utf8::toUTF16(text);
    icu::UnicodeString copy(units.data(), static_cast<int32_t>(units.size()));
    copy.toLower(icu::Locale::getRoot());
    return platform::utf8::fromUTF16(std::u16string_view(copy.getBuffer(), static_cast<size_t>(copy.length())));
}

namespace {

// Scalars below U+0300 other than CR never join a neighbour in a grapheme cluster; their UTF-8 lead
// bytes are below 0xCC.
bool eachScalarIsACharacter(std::string_view text) {
    for (unsigned char c : text) {
        // U+0300, the first combining mark, is encoded as CC 80, hence the 0xCC limit. CR is
        // excluded because CR LF forms a single cluster.
        if (c >= 0xCC || c == '\r') return false;
    }
    return true;
}

icu::BreakIterator* characterIterator() {
    // A BreakIterator holds its current text and position, so threads cannot share one; keeping it
    // per thread also avoids creating it on each call. If creation fails, the stored null makes
    // characters() fall back to single scalars.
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
            // Advances i past one scalar, so each piece spans the bytes from start to the new i.
            platform::utf8::next(text, i);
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
    // Over a UTF-8 UText the boundaries are byte offsets, so they cut the view directly. For e,
    // U+0301, x the boundaries are 0, 3 and 4, giving one piece of three bytes and one of one
    // byte.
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
        // Counts the bytes that are not of the continuation form 10xxxxxx, which is one per scalar
        // and here one per character.
        for (unsigned char c : text) n += (c & 0xC0) != 0x80;
        return n;
    }
    return characters(text).size();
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
    // Covers ideograph blocks only: kana such as U+3042 and Hangul syllables give false.
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
    // An empty pattern would be found at the same place forever, so the loop must not start with
    // one.
    if (pattern.empty()) return std::string(text);
    std::string out;
    size_t start = 0;
    for (size_t found = text.find(pattern); found != std::string_view::npos;
         found = text.find(pattern, start)) {
        out.append(text.substr(start, found - start));
        out.append(replacement);
        // Resuming after the match keeps matches from overlapping and leaves inserted text
        // unsearched: replacing aa with b in aaa gives ba.
        start = found + pattern.size();
    }
    // A match always moves start past zero because the pattern is not empty, so zero means nothing
    // was found.
    if (start == 0) return std::string(text);
    out.append(text.substr(start));
    return out;
}

}  // namespace tessar::unicode
