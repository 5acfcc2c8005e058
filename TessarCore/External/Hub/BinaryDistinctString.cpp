/*
 * Works on raw UTF-16 units but counts positions in grapheme clusters. characterBoundaries turns
 * the units into a list of cluster offsets, and slicing, replacing and splitting work from that
 * list, so each such call scans the text again. Canonically equivalent encodings are matched only
 * in replacingOccurrences, through nfd; prefix and suffix tests compare raw units. ICU does the
 * segmentation, decomposition and lowercasing.
 */
#include "TessarCore/External/Hub/BinaryDistinctString.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Platform/Foundation/UTF8.h"

namespace tessar {
namespace {

// Ends the process rather than throwing, so callers can use their positions as offsets right after
// the check.
[[noreturn]] void indexOutOfBounds() {
    std::fputs("Index out of bounds\n", stderr);
    std::abort();
}

// Units below U+0300 other than CR never join with a neighbour into one grapheme cluster.
bool eachUnitIsACharacter(std::u16string_view units) {
    for (char16_t u : units) {
        // CR is excluded because CR followed by LF forms a single cluster, which needs the full
        // segmentation.
        if (u >= 0x300 || u == u'\r') return false;
    }
    return true;
}

// Offsets (in code units) of the character boundaries, 0 and the length included.
std::vector<int32_t> characterBoundaries(std::u16string_view units) {
    std::vector<int32_t> bounds;
    bounds.reserve(units.size() + 1);
    // With one unit per character the offsets simply count up: "abc" gives 0, 1, 2, 3, and empty
    // text gives the single offset 0.
    if (eachUnitIsACharacter(units)) {
        for (size_t i = 0; i <= units.size(); ++i) bounds.push_back(static_cast<int32_t>(i));
        return bounds;
    }
    // An iterator holds the text it is walking, so threads can't share one; each thread builds its
    // own on first use and keeps it. A failed creation is kept as null too, and that thread then
    // treats each code unit as a character.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    if (!iterator) {
        for (size_t i = 0; i <= units.size(); ++i) bounds.push_back(static_cast<int32_t>(i));
        return bounds;
    }
    // Aliases the caller's units without copying them, so they must stay alive and unchanged
    // during the walk below.
    icu::UnicodeString text(false, units.data(), static_cast<int32_t>(units.size()));
    iterator->setText(text);
    // The units e, U+0301, x yield 0, 2, 3, which means two characters.
    for (int32_t p = iterator->first(); p != icu::BreakIterator::DONE; p = iterator->next()) {
        bounds.push_back(p);
    }
    // Callers take size() - 1 as the number of characters, which would wrap around for an empty
    // list.
    if (bounds.empty()) bounds.push_back(0);
    return bounds;
}

// Canonical decomposition: U+00E9 becomes e followed by U+0301, the same units as the text already
// written that way. If ICU reports a failure the units come back unchanged, which leaves an exact
// comparison.
std::u16string nfd(std::u16string_view units) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::u16string(units);
    icu::UnicodeString source(false, units.data(), static_cast<int32_t>(units.size()));
    icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::u16string(units);
    return std::u16string(result.getBuffer(), static_cast<size_t>(result.length()));
}

}  // namespace

BinaryDistinctCharacter::BinaryDistinctCharacter(const std::vector<uint16_t>& bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

BinaryDistinctCharacter::BinaryDistinctCharacter(std::string_view text) : bytes_(platform::utf8::toUTF16(text)) {}

std::string BinaryDistinctCharacter::string() const {
    return platform::utf8::fromUTF16(bytes_);
}

std::string BinaryDistinctCharacter::description() const {
    std::string out = "BinaryDistinctCharacter('" + string() + "', bytes: [";
    bool first = true;
    for (char16_t unit : bytes_) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "0x%02X", static_cast<unsigned>(unit));
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += buffer;
        out += '"';
    }
    out += "])";
    return out;
}

BinaryDistinctString::BinaryDistinctString(const std::vector<uint16_t>& units)
    : value_(units.begin(), units.end()) {}

BinaryDistinctString::BinaryDistinctString(std::string_view text) : value_(platform::utf8::toUTF16(text)) {}

BinaryDistinctString::BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters) {
    for (const auto& c : characters) value_ += c.bytes();
}

std::string BinaryDistinctString::string() const {
    return platform::utf8::fromUTF16(value_);
}

std::ptrdiff_t BinaryDistinctString::count() const {
    // Avoids building the offset list for simple text; otherwise n characters have n + 1
    // boundaries.
    if (eachUnitIsACharacter(value_)) return static_cast<std::ptrdiff_t>(value_.size());
    return static_cast<std::ptrdiff_t>(characterBoundaries(value_).size()) - 1;
}

BinaryDistinctString BinaryDistinctString::lowercased() const {
    icu::UnicodeString text(false, value_.data(), static_cast<int32_t>(value_.size()));
    // toLower edits in place, so it gets a second string, and value_, which the first one only
    // aliases, stays as it is. The length may change: U+0130 lowercases to two units.
    icu::UnicodeString copy(text);
    copy.toLower(icu::Locale::getRoot());
    return BinaryDistinctString(std::u16string(copy.getBuffer(), static_cast<size_t>(copy.length())));
}

// Scans left to right by whole characters, so a match can't start or end inside a cluster: the
// target "e" isn't found in e followed by U+0301. Unmatched characters keep their original
// encoding, and inserted text isn't searched again.
BinaryDistinctString BinaryDistinctString::replacingOccurrences(const BinaryDistinctString& of,
                                                                const BinaryDistinctString& with) const {
    if (of.value_.empty() || value_.empty()) return *this;
    const std::u16string target = nfd(of.value_);
    const std::vector<int32_t> bounds = characterBoundaries(value_);
    const size_t characters = bounds.size() - 1;
    std::u16string out;
    size_t i = 0;
    while (i < characters) {
        // Grow a run of whole characters from i until its decomposition reaches the target's length.
        size_t matchEnd = 0;
        std::u16string run;
        for (size_t j = i; j < characters; ++j) {
            run += nfd(std::u16string_view(value_).substr(bounds[j], bounds[j + 1] - bounds[j]));
            // Gives up once the run overshoots the target or differs from its start. For "ab" in
            // "aab", the run from 0 becomes "aa" and fails, so one "a" is copied; the run from 1
            // reaches "ab" and sets matchEnd to 3.
            if (run.size() > target.size() || target.compare(0, run.size(), run) != 0) break;
            if (run.size() == target.size()) {
                matchEnd = j + 1;
                break;
            }
        }
        // Zero can mean "no match" because a match ends at i + 1 or later.
        if (matchEnd != 0) {
            out += with.value_;
            i = matchEnd;
        } else {
            out.append(value_, bounds[i], bounds[i + 1] - bounds[i]);
            ++i;
        }
    }
    return BinaryDistinctString(std::move(out));
}

// An empty prefix matches, and a prefix may end inside a cluster: "e" is a prefix of e followed by
// U+0301.
bool BinaryDistinctString::hasPrefix(const BinaryDistinctString& prefix) const {
    return prefix.value_.size() <= value_.size() &&
           value_.compare(0, prefix.value_.size(), prefix.value_) == 0;
}

bool BinaryDistinctString::hasSuffix(const BinaryDistinctString& suffix) const {
    // The size test must come first, since the unsigned subtraction below would wrap for a longer
    // suffix.
    return suffix.value_.size() <= value_.size() &&
           value_.compare(value_.size() - suffix.value_.size(), suffix.value_.size(), suffix.value_) == 0;
}

std::ptrdiff_t BinaryDistinctString::index(std::ptrdiff_t position, std::ptrdiff_t offset) const {
    const std::ptrdiff_t result = position + offset;
    // A result equal to count() is allowed as the end position.
    if (result < 0 || result > count()) indexOutOfBounds();
    return result;
}

std::optional<std::ptrdiff_t> BinaryDistinctString::index(std::ptrdiff_t position, std::ptrdiff_t offset,
                                                          std::ptrdiff_t limit) const {
    const std::ptrdiff_t result = position + offset;
    if (result > limit) return std::nullopt;
    return result;
}

// Equal positions give empty text. With boundaries 0, 2, 3, the range [1, 2) takes one unit from
// offset 2.
BinaryDistinctString BinaryDistinctString::substring(std::ptrdiff_t lower, std::ptrdiff_t upper) const {
    const std::vector<int32_t> bounds = characterBoundaries(value_);
    const auto characters = static_cast<std::ptrdiff_t>(bounds.size()) - 1;
    if (lower < 0 || upper > characters || lower > upper) indexOutOfBounds();
    return BinaryDistinctString(value_.substr(bounds[lower], bounds[upper] - bounds[lower]));
}

BinaryDistinctString BinaryDistinctString::substring(std::ptrdiff_t lower) const {
    const std::vector<int32_t> bounds = characterBoundaries(value_);
    const auto characters = static_cast<std::ptrdiff_t>(bounds.size()) - 1;
    if (lower < 0 || lower > characters) indexOutOfBounds();
    return BinaryDistinctString(value_.substr(bounds[lower]));
}

std::vector<BinaryDistinctCharacter> BinaryDistinctString::characters() const {
    const std::vector<int32_t> bounds = characterBoundaries(value_);
    std::vector<BinaryDistinctCharacter> out;
    out.reserve(bounds.size() - 1);
    // The last boundary serves only as an end, so empty text, with its single boundary, gives no
    // characters.
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        out.emplace_back(value_.substr(bounds[i], bounds[i + 1] - bounds[i]));
    }
    return out;
}

}  // namespace tessar
