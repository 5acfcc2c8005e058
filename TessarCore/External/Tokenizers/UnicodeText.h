#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text helpers over ICU for the tokenizer stages: normalisation forms, case
// mapping, characters (extended grapheme clusters) and character properties.
namespace tessar::unicode {

enum class Form { nfc, nfd, nfkc, nfkd };

std::string normalize(std::string_view text, Form form);
// Unicode default lowercase mapping, independent of locale.
std::string lowercase(std::string_view text);

// The text cut into characters (extended grapheme clusters), as views into `text`.
std::vector<std::string_view> characters(std::string_view text);
// Number of characters.
size_t characterCount(std::string_view text);

bool isWhiteSpace(char32_t c);  // the White_Space property
// General category as ICU's UCharCategory value.
int8_t generalCategory(char32_t c);
bool isPunctuation(char32_t c);  // categories Pc, Pd, Ps, Pe, Pi, Pf, Po
bool isChineseCharacter(char32_t c);

// Literal replacement of every occurrence, left to right.
std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);

}  // namespace tessar::unicode
