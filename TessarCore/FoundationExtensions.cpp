/*
 * Splits, trims, compares and cuts UTF-8 text, rounds floats, filters names by glob and makes
 * paths absolute. The cutting functions rest on boundaries(), whose byte offsets they use to slice
 * the caller's own bytes, so a result is an exact prefix of the input. Normalised and trimmed
 * copies serve just for comparing and token counting and are not what these functions return.
 * Where ICU fails, the text counts as one undivided piece and comparison falls back to equal
 * bytes.
 */
#include "TessarCore/FoundationExtensions.h"

#include <fnmatch.h>
#include <unistd.h>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Platform/Foundation/Folders.h"

namespace tessar {
namespace {

// Boundaries (byte offsets, from 0 to the end) of the text under a character or sentence break
// iterator; just {0, size} when ICU cannot make one.
std::vector<std::int32_t> boundaries(std::string_view text, bool sentences) {
    std::vector<std::int32_t> result;
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the caller's bytes in place, so the text must stay alive until the iterator
    // is done. Its positions are byte offsets for UTF-8 input, which is what lets callers pass
    // them straight to substr.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> utext(ut, &utext_close);
    // Sentence rules follow the user's locale, while characters use the root locale, so trimming
    // does not vary between users. ICU calls do nothing once status holds a failure, so one check
    // after setText covers all the steps.
    std::unique_ptr<icu::BreakIterator> it(
        sentences ? icu::BreakIterator::createSentenceInstance(icu::Locale::getDefault(), status)
                  : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && it) it->setText(ut, status);
    // Empty text gives just {0}, here and from the iterator. The result is therefore never empty,
    // and callers may compute size() - 1 without a test.
    if (U_FAILURE(status) || !it) {
        result.push_back(0);
        if (!text.empty()) result.push_back(static_cast<std::int32_t>(text.size()));
        return result;
    }
    for (std::int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) result.push_back(b);
    return result;
}

// Compares NFC forms, so "e" followed by U+0301 equals the single code point U+00E9. Equal bytes
// are settled first, without ICU; if ICU then fails, differing bytes count as unequal.
bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    icu::UnicodeString ua =
        nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), a.size())), status);
    icu::UnicodeString ub =
        nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), b.size())), status);
    return U_SUCCESS(status) && ua == ub;
}

// The code point that ends at `end`, and where it starts.
UChar32 previousCodePoint(std::string_view text, std::int32_t end, std::int32_t* start) {
    std::int32_t i = end;
    UChar32 c = 0;
    // U8_PREV reads the byte before i without first checking the lower limit, so end must be
    // greater than 0. It moves i to the start of the code point and gives a negative value for
    // ill-formed bytes.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
    *start = i;
    return c;
}

bool isWhitespace(UChar32 c) {
    // The negative value of ill-formed bytes is not whitespace, so trimming stops there and keeps
    // them.
    return c >= 0 && u_isUWhiteSpace(c);
}

bool isLineBreak(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isSentenceEnder(UChar32 c) {
    switch (c) {
        case 0x2E:
        case 0x21:
        case 0x3F:
        case 0x2026:
        case 0x3002:
        case 0xFF01:
        case 0xFF1F:
            return true;
        default:
            return false;
    }
}

// Takes a whole user-perceived character, so a comma carrying a combining mark does not match.
bool isClauseSeparator(std::string_view character) {
    return character == "," || character == ";" || character == ":" || character == "-" ||
           character == "\u2013";
}

bool isCloser(UChar32 c) {
    switch (c) {
        case 0x22:
        case 0x27:
        case 0x201D:
        case 0x2019:
        case 0x29:
        case 0x5D:
        case 0x7D:
        case 0xBB:
        case 0x300D:
            return true;
        default:
            return false;
    }
}

// A whole character is whitespace when its first code point is ("\r\n" included).
bool characterIsWhitespace(std::string_view character) {
    // U8_NEXT reads a byte before it looks at the length, so empty input has to leave here.
    if (character.empty()) return false;
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), i,
            static_cast<std::int32_t>(character.size()), c);
    return isWhitespace(c);
}

std::string trimmedWhitespace(std::string_view text) {
    std::int32_t begin = 0;
    std::int32_t end = static_cast<std::int32_t>(text.size());
    while (begin < end) {
        std::int32_t i = begin;
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, end, c);
        if (!isWhitespace(c)) break;
        begin = i;
    }
    // This loop stops at begin, so text made of whitespace alone ends with begin == end and gives
    // an empty string.
    while (end > begin) {
        std::int32_t start = 0;
        if (!isWhitespace(previousCodePoint(text, end, &start))) break;
        end = start;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace

// fnmatch returns non-zero both for no match and for an error, so a name it cannot judge is
// dropped.
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob) {
    std::vector<std::string> kept;
    for (const auto& name : names)
        if (fnmatch(glob.c_str(), name.c_str(), 0) == 0) kept.push_back(name);
    return kept;
}

// Walks back over character boundaries and cuts once at the end. For "wait...", "." and upto 2, k
// goes from 7 to 5 and the result is "wait.".
std::string trimmingFromEnd(std::string_view text, std::string_view character, int upto) {
    if (upto < 1) return std::string(text);
    const auto bounds = boundaries(text, false);
    std::size_t k = bounds.size() - 1;  // bounds[k] is the current end
    for (int removed = 0; removed < upto && k > 0; ++removed) {
        std::string_view last = text.substr(static_cast<std::size_t>(bounds[k - 1]),
                                            static_cast<std::size_t>(bounds[k] - bounds[k - 1]));
        if (!canonicallyEqual(last, character)) break;
        --k;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(bounds[k])));
}

// For 1.26 and 1 place, p is 10, about 12.6 rounds to 13 and the result is 1.3. For 1234 and -2
// places, p is 0.01, so 12.34 rounds to 12 and gives about 1200.
float rounded(float value, int places) {
    const float p = std::pow(10.0f, static_cast<float>(places));
    return std::round(value * p) / p;
}

// Tries three kinds of cut in order and moves to the next kind only when no candidate of the
// former has enough tokens. Within the first two, the longest prefix comes first. Each candidate
// tried costs one encode call, and the accepted one is returned untrimmed.
std::optional<std::string> lastNaturalBoundary(
    const std::string& text, int minTokenCount,
    const std::function<std::vector<int>(const std::string&)>& encode) {
    auto accepted = [&](const std::string& candidate) {
        // The count is made signed before comparing; otherwise a negative minTokenCount would turn
        // into a huge unsigned number and reject everything.
        return static_cast<std::int64_t>(encode(trimmedWhitespace(candidate)).size()) >= minTokenCount;
    };

    // Sentences, last first; the last one only when complete.
    const auto sentences = boundaries(text, true);
    // The test runs before the decrement, so three boundaries give k = 2, then 1, and a single
    // boundary gives no pass at all.
    for (std::size_t k = sentences.size(); k-- > 1;) {
        const std::int32_t start = sentences[k - 1];
        const std::int32_t end = sentences[k];
        // Only the last sentence can end merely because the text does. Its trailing whitespace and
        // closing quotes or brackets are skipped, so in (He left.) the walk passes the bracket and
        // stops after the full stop.
        if (k == sentences.size() - 1) {
            std::int32_t pos = end;
            bool lineBreak = false;
            while (pos > start) {
                std::int32_t before = 0;
                UChar32 c = previousCodePoint(text, pos, &before);
                if (!isWhitespace(c) && !isCloser(c)) break;
                lineBreak = lineBreak || isLineBreak(c);
                pos = before;
            }
            bool complete = lineBreak;
            // A line break among the skipped characters already completes the sentence. The pos >
            // start test keeps a sentence of nothing but skipped characters from being judged by
            // the one before it.
            if (!complete && pos > start) {
                std::int32_t before = 0;
                complete = isSentenceEnder(previousCodePoint(text, pos, &before));
            }
            if (!complete) continue;
        }
        std::string candidate = text.substr(0, static_cast<std::size_t>(end));
        if (accepted(candidate)) return candidate;
    }

    // Clause separators followed by whitespace or the end.
    const auto chars = boundaries(text, false);
    const std::size_t m = chars.size() - 1;
    auto character = [&](std::size_t i) {
        return std::string_view(text).substr(static_cast<std::size_t>(chars[i]),
                                             static_cast<std::size_t>(chars[i + 1] - chars[i]));
    };
    // i is the boundary just after the tested character. In "one, two" the comma is character 3,
    // so i = 4 and the cut gives "one,"; in "3,5" no whitespace follows, so the comma is passed
    // over. The i == m test must come first, because character(m) would read past the last
    // boundary.
    for (std::size_t i = m; i >= 1; --i) {
        if (isClauseSeparator(character(i - 1)) && (i == m || characterIsWhitespace(character(i)))) {
            std::string candidate = text.substr(0, static_cast<std::size_t>(chars[i]));
            if (accepted(candidate)) return candidate;
        }
    }

    // The last space.
    const auto space = text.rfind(' ');
    // The space itself is left out of the candidate, and no earlier space is tried.
    if (space != std::string::npos) {
        std::string candidate = text.substr(0, space);
        if (accepted(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string resolveAbsolutePath(const std::string& path) {
    const std::string expanded = platform::folders::expandTilde(path);
    if (!expanded.empty() && expanded[0] == '/') return expanded;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // The error_code overload does not throw for an unreadable working folder; the caller then
    // gets the relative path back.
    if (ec) return expanded;
    // The join does not normalise, so "../x" keeps its dots.
    return (cwd / expanded).string();
}

}  // namespace tessar
