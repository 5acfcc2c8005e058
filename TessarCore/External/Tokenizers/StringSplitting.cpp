/*
 * Cuts text into pieces around the matches of a literal string or a regular expression. Each form
 * of split first gets a list of byte ranges, in text order and without overlaps, and then walks it
 * with a start position that marks how far the text has been used up. The forms differ in what
 * becomes of the separators and of empty pieces. The last one serves patterns whose capture group
 * marks the part to keep.
 */
#include "TessarCore/External/Tokenizers/StringSplitting.h"

#include <optional>

namespace tessar {
namespace {

std::vector<TextRange> literalRanges(std::string_view text, std::string_view pattern) {
    std::vector<TextRange> out;
    // An empty pattern would be found at every position without moving the search on, so the loop
    // would not end.
    if (pattern.empty()) return out;
    // The search resumes after the whole match, so matches do not overlap: "aa" in "aaa" is found
    // once, at 0 to 2.
    for (size_t found = text.find(pattern); found != std::string_view::npos;
         found = text.find(pattern, found + pattern.size())) {
        out.push_back({found, found + pattern.size()});
    }
    return out;
}

std::vector<TextRange> splitRanges(std::string_view text, std::string_view pattern, SearchOptions options) {
    if (options == SearchOptions::literal) return literalRanges(text, pattern);
    const std::optional<Regex> regex = Regex::compile(pattern);
    // A pattern that does not compile gives no ranges, the same as one that matches nothing, so
    // the text stays uncut.
    if (!regex) return {};
    return ranges(text, *regex);
}

// Leaves out empty pieces. For "a--b" cut at each "-", the result is "a", "b", or "a", "-", "-",
// "b" with separators. An empty text gives an empty list.
std::vector<std::string> splitAt(std::string_view text, const std::vector<TextRange>& matches,
                                 bool includeSeparators) {
    std::vector<std::string> out;
    size_t start = 0;
    for (const TextRange& m : matches) {
        if (m.start > start) out.emplace_back(text.substr(start, m.start - start));
        if (includeSeparators && m.end > m.start) out.emplace_back(text.substr(m.start, m.end - m.start));
        start = std::max(start, m.end);
    }
    if (start < text.size()) out.emplace_back(text.substr(start));
    return out;
}

std::vector<std::string> splitWithBehavior(std::string_view text, const std::vector<TextRange>& matches,
                                           SplitDelimiterBehavior behavior) {
    switch (behavior) {
        case SplitDelimiterBehavior::removed:
            return splitAt(text, matches, false);
        case SplitDelimiterBehavior::isolated:
            return splitAt(text, matches, true);
        // Each piece runs to the end of a match, so "a-b-c" cut at "-" gives "a-", "b-", "c".
        case SplitDelimiterBehavior::mergedWithPrevious: {
            std::vector<std::string> out;
            size_t start = 0;
            for (const TextRange& m : matches) {
                // An empty match at the current start would add an empty piece.
                if (m.end <= start) continue;
                out.emplace_back(text.substr(start, m.end - start));
                start = m.end;
            }
            if (start < text.size()) out.emplace_back(text.substr(start));
            return out;
        }
        // Each piece runs up to the start of the next match, so "a-b-c" cut at "-" gives "a",
        // "-b", "-c".
        case SplitDelimiterBehavior::mergedWithNext: {
            std::vector<std::string> out;
            size_t start = 0;
            for (const TextRange& m : matches) {
                // A match at the current start has no text before it to cut off. In "-a-b" the
                // first "-" is passed over and stays at the head of "-a".
                if (m.start == 0 || m.start <= start) continue;
                out.emplace_back(text.substr(start, m.start - start));
                start = m.start;
            }
            if (start < text.size()) out.emplace_back(text.substr(start));
            return out;
        }
    }
    // Reached for a behavior that has no case above; the text is then dropped and the result is
    // empty.
    return {};
}

}  // namespace

std::vector<TextRange> ranges(std::string_view text, std::string_view pattern, SearchOptions options) {
    return splitRanges(text, pattern, options);
}

std::vector<TextRange> ranges(std::string_view text, const Regex& regex) {
    std::vector<TextRange> out;
    for (const Regex::Match& m : regex.findAll(text)) out.push_back(m.range);
    return out;
}

std::vector<std::string> split(std::string_view text, std::string_view pattern, SearchOptions options,
                               bool includeSeparators, bool omittingEmptySubsequences) {
    std::vector<TextRange> matches = splitRanges(text, pattern, options);
    if (omittingEmptySubsequences) return splitAt(text, matches, includeSeparators);
    // Here empty pieces are kept: "a,,b" cut at "," gives "a", "", "b".
    std::vector<std::string> out;
    size_t start = 0;
    for (const TextRange& m : matches) {
        out.emplace_back(text.substr(start, m.start - start));
        if (includeSeparators) out.emplace_back(text.substr(m.start, m.end - m.start));
        start = m.end;
    }
    // The rest is added even when it is empty, so a text ending in a separator ends with an empty
    // piece, and an empty text gives one empty piece.
    out.emplace_back(text.substr(start));
    return out;
}

std::vector<std::string> split(std::string_view text, const Regex& regex, bool includeSeparators) {
    return splitAt(text, ranges(text, regex), includeSeparators);
}

std::vector<std::string> split(std::string_view text, std::string_view pattern, SearchOptions options,
                               SplitDelimiterBehavior behavior) {
    return splitWithBehavior(text, splitRanges(text, pattern, options), behavior);
}

std::vector<std::string> split(std::string_view text, const Regex& regex, SplitDelimiterBehavior behavior) {
    return splitWithBehavior(text, ranges(text, regex), behavior);
}

// Keeps the matches as pieces, but cut down to their last capture group. With the pattern
// \s*(\<s\>), "a <s>b" gives "a", "<s>", "b", and the space is lost.
std::vector<std::string> split(std::string_view text, const Regex& regex) {
    const std::vector<Regex::Match> matches = regex.findAll(text);
    // With no match the text comes back whole, even when empty, so the caller gets at least one
    // piece.
    if (matches.empty()) return {std::string(text)};
    std::vector<std::string> out;
    size_t start = 0;
    for (const Regex::Match& m : matches) {
        if (m.range.start > start) out.emplace_back(text.substr(start, m.range.start - start));
        const TextRange piece = m.lastGroup.value_or(m.range);
        out.emplace_back(text.substr(piece.start, piece.end - piece.start));
        // Moves on to the end of the full match, not of the group, so that text matched outside
        // the group does not turn up in the next piece.
        start = std::max(start, m.range.end);
    }
    if (start < text.size()) out.emplace_back(text.substr(start));
    return out;
}

}  // namespace tessar
