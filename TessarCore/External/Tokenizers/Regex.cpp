/*
 * Runs ICU regular expressions over UTF-8 text. ICU works on UTF-16, so each search first converts
 * the text and records which byte every UTF-16 index came from; match positions are then
 * translated back to byte offsets. A compiled pattern is shared, while each search makes its own
 * matcher, so no search state is kept between calls. ICU reports failures through a status code,
 * which is turned into a configuration error once the search has ended.
 */
#include "TessarCore/External/Tokenizers/Regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Platform/Foundation/UTF8.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"
#include "TessarCore/TessarCoreError.h"

namespace tessar {

namespace {

// ICU counts its time limit per match attempt in ticks of ten thousand engine steps; this allows
// benign patterns to scan long texts while a runaway backtracking pattern stops within about a second.
constexpr int32_t kTimeLimitSteps = 5000;

// UTF-16 text with, for every UTF-16 index (and the end), the UTF-8 offset it came from.
struct MappedText {
    icu::UnicodeString text;
    std::vector<uint32_t> offsets;
};

// Builds the text and its offsets together, one entry for each UTF-16 unit plus one for the end.
// For "a", U+1F600, "b", which take 1, 4 and 1 bytes, the offsets are 0, 1, 1, 5, 6.
MappedText mapText(std::string_view utf8) {
    MappedText mapped;
    std::u16string units;
    units.reserve(utf8.size());
    mapped.offsets.reserve(utf8.size() + 1);
    size_t i = 0;
    while (i < utf8.size()) {
        const auto start = static_cast<uint32_t>(i);
        const char32_t c = platform::utf8::next(utf8, i);
        if (c < 0x10000) {
            units += static_cast<char16_t>(c);
            mapped.offsets.push_back(start);
        } else {
            // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 that surrogate pairs leave
            // out. U+1F600 gives 0xD7C0 + 0x7D = 0xD83D and then 0xDC00 | 0x200 = 0xDE00.
            units += static_cast<char16_t>(0xD7C0 + (c >> 10));
            units += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
            mapped.offsets.push_back(start);
            // Both halves of a pair point to the start of the character, so the offsets stay
            // aligned with the units.
            mapped.offsets.push_back(start);
        }
    }
    // A match may end at the end of the text, and its end index needs an entry too.
    mapped.offsets.push_back(static_cast<uint32_t>(utf8.size()));
    mapped.text = icu::UnicodeString(units.data(), static_cast<int32_t>(units.size()));
    return mapped;
}

}  // namespace

struct Regex::Impl {
    std::string source;
    std::unique_ptr<icu::RegexPattern> pattern;
    bool timeLimited = false;

    // The matcher refers to the given text without copying it, so the caller must keep the text
    // alive as long as the matcher.
    std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& text) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(text, status));
        if (U_FAILURE(status) || !m) {
            throw TessarCoreError::invalidConfiguration("Cannot build regexp from " + source);
        }
        if (timeLimited) m->setTimeLimit(kTimeLimitSteps, status);
        return m;
    }

    void check(UErrorCode status) const {
        // A timeout is tested first because it is also a failure code and would otherwise get the
        // general message.
        if (status == U_REGEX_TIME_OUT) {
            throw TessarCoreError::invalidConfiguration("Regular expression took too long: " + source);
        }
        if (U_FAILURE(status)) {
            throw TessarCoreError::invalidConfiguration("Regular expression failed: " + source + " (" +
                                                        u_errorName(status) + ")");
        }
    }
};

std::optional<Regex> Regex::compile(std::string_view pattern, bool timeLimited, std::string* error) {
    auto impl = std::make_shared<Impl>();
    impl->source = std::string(pattern);
    impl->timeLimited = timeLimited;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    const std::u16string units = platform::utf8::toUTF16(pattern);
    // ICU hands over ownership of the compiled pattern, and the unique_ptr takes it.
    impl->pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())), 0, parseError, status));
    if (U_FAILURE(status) || !impl->pattern) {
        // The reason is written only on failure; on success the caller's string is left untouched.
        if (error) *error = u_errorName(status);
        return std::nullopt;
    }
    return Regex(std::move(impl));
}

// Puts a backslash before every ASCII character that is not a letter or digit, so "<|a|>" becomes
// \<\|a\|\>. Letters and digits stay bare because a backslash would give them a meaning, as in \s
// or \1. Bytes from 0x80 up are parts of UTF-8 sequences and must not be separated.
std::string Regex::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain =
            u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) out += '\\';
        out += c;
    }
    return out;
}

const std::string& Regex::pattern() const {
    return impl_->source;
}

std::vector<Regex::Match> Regex::findAll(std::string_view text) const {
    std::vector<Match> matches;
    const MappedText mapped = mapText(text);
    auto m = impl_->matcher(mapped.text);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t groups = m->groupCount();
    // An error ends the loop just as running out of matches does. The check after the loop tells
    // the two apart and throws, so a partial list is not returned.
    while (m->find(status) && U_SUCCESS(status)) {
        Match match;
        const int32_t start = m->start(status);
        const int32_t end = m->end(status);
        match.range = {mapped.offsets[start], mapped.offsets[end]};
        // Searches from the highest group down. ICU gives -1 as the start of a group that took no
        // part: for (a)|(b), matching "b" yields group 2 and matching "a" falls back to group 1.
        for (int32_t g = groups; g >= 1; --g) {
            const int32_t gs = m->start(g, status);
            if (gs >= 0) {
                match.lastGroup = TextRange{mapped.offsets[gs], mapped.offsets[m->end(g, status)]};
                break;
            }
        }
        matches.push_back(match);
    }
    impl_->check(status);
    return matches;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
    const MappedText mapped = mapText(text);
    auto m = impl_->matcher(mapped.text);
    UErrorCode status = U_ZERO_ERROR;
    const std::u16string replacement = platform::utf8::toUTF16(replacementTemplate);
    icu::UnicodeString result = m->replaceAll(
        icu::UnicodeString(replacement.data(), static_cast<int32_t>(replacement.size())), status);
    impl_->check(status);
    // The length is passed along because ICU's buffer need not end in a null character.
    return platform::utf8::fromUTF16(std::u16string_view(result.getBuffer(), static_cast<size_t>(result.length())));
}

}  // namespace tessar
