#pragma once

#include <cstddef>
#include <string_view>

namespace platform::json {

// The deepest nesting of arrays and objects in JSON text (brackets inside strings not counted);
// the scan stops once `limit` is passed. Parsers and copies of parsed documents recurse once per
// level, so text from a file is checked with this before it is parsed.
std::size_t nestingDepth(std::string_view text, std::size_t limit);

// Nesting no configuration or model description needs, and that every stack survives.
constexpr std::size_t kMaxNesting = 256;

// Whether JSON text nests deeper than kMaxNesting. A parsed level costs a value and a container:
// a program's answer of a few megabytes of brackets would take gigabytes before it failed.
inline bool nestedTooDeep(std::string_view text) { return nestingDepth(text, kMaxNesting) > kMaxNesting; }

}  // namespace platform::json
