#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "TessarCore/External/Tokenizers/Regex.h"

namespace tessar {

// How split(by:behavior:) treats the delimiters it finds.
enum class SplitDelimiterBehavior { removed, isolated, mergedWithPrevious, mergedWithNext };

// Plain text search or regular-expression search.
enum class SearchOptions { literal, regularExpression };

// All matches, in text order. A regular-expression pattern that does not compile matches nothing.
std::vector<TextRange> ranges(std::string_view text, std::string_view pattern, SearchOptions options);
std::vector<TextRange> ranges(std::string_view text, const Regex& regex);

// Cuts at every match, never producing empty pieces; matches themselves become pieces when asked.
std::vector<std::string> split(std::string_view text, std::string_view pattern, SearchOptions options,
                               bool includeSeparators, bool omittingEmptySubsequences = true);
std::vector<std::string> split(std::string_view text, const Regex& regex, bool includeSeparators);

std::vector<std::string> split(std::string_view text, std::string_view pattern, SearchOptions options,
                               SplitDelimiterBehavior behavior);
std::vector<std::string> split(std::string_view text, const Regex& regex, SplitDelimiterBehavior behavior);

// Cuts at the matches of a compiled expression; each match contributes the text of its
// highest-numbered participating capture group (or the whole match when none took part).
std::vector<std::string> split(std::string_view text, const Regex& regex);

}  // namespace tessar
