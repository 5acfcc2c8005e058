#pragma once

#include <string>
#include <string_view>

// Small UTF-8 helpers shared by the word split and the punctuation merge.
namespace narvox::text {

// Unicode space separators (Zs) and the tab.
bool isWhitespace(char32_t c);
// Trims those characters from both ends.
std::string trimWhitespace(std::string_view s);
bool startsWithWhitespace(std::string_view s);
// True when `s` is non-empty and occurs in `set` as a substring.
bool containedIn(std::string_view s, std::string_view set);
// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string toUtf32(std::string_view s);

}  // namespace narvox::text
