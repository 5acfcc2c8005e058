#pragma once

#include <string>
#include <string_view>

namespace sonavel {

// Removes white space and line breaks (every Unicode White_Space character) from both ends of a
// UTF-8 text.
std::string trimWhitespaceAndNewlines(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or cut sequences).
bool isValidUTF8(std::string_view bytes);

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string validUTF8(std::string_view bytes);

}  // namespace sonavel
