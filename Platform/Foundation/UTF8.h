#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 bytes: checking, repairing, walking and cutting them. Well-formed means no overlong forms,
// no surrogates, nothing past U+10FFFF and no sequence cut short.
namespace platform::utf8 {

// The length of the well-formed sequence that starts at s[i] (1 to 4) with its scalar in `scalar`,
// or 0 when none starts there.
std::size_t decode(std::string_view s, std::size_t i, char32_t& scalar);

bool isValid(std::string_view bytes);

// How ill-formed bytes become U+FFFD.
enum class Replacement {
    // One U+FFFD for each byte at which no well-formed sequence starts: a 3-byte sequence cut
    // after 2 bytes gives two.
    eachByte,
    // One U+FFFD for each maximal subpart of an ill-formed sequence (the rule the Unicode standard
    // recommends, and ICU's): a 3-byte sequence cut after 2 bytes gives one.
    maximalSubpart,
};

// The bytes with every ill-formed sequence replaced by U+FFFD; well-formed text comes back as it was.
std::string repaired(std::string_view bytes, Replacement rule);
void appendRepaired(std::string& out, std::string_view bytes, Replacement rule);

// The scalar at `offset`, which is moved past it; an ill-formed sequence reads as U+FFFD and is
// stepped over by its maximal subpart.
char32_t next(std::string_view s, std::size_t& offset);
void append(std::string& out, char32_t scalar);

// UTF-8 to UTF-16 and back; ill-formed input (an unpaired surrogate on the way back) becomes
// U+FFFD by the maximal-subpart rule.
std::u16string toUTF16(std::string_view text);
std::string fromUTF16(std::u16string_view units);

// Bytes of Windows-1252 (of which Latin-1's letters are a part) as UTF-8: what an editor that does
// not write UTF-8 saves Portuguese text in. The five bytes the code page leaves out become U+FFFD.
std::string fromWindows1252(std::string_view bytes);

// How many bytes the first `count` code points take, a code point starting at each byte that is not
// a continuation byte; the whole length when the text has no more than `count`.
std::size_t prefixLength(std::string_view s, std::size_t count);

// The text with each run of control characters (C0, DEL, C1) and of line or paragraph separators
// made one space, and none left at either end of the text (or of a line); ill-formed bytes read as
// U+FFFD. With `keepLineBreaks`, "\n" and tabs stay where they are.
std::string withoutControlCharacters(std::string_view text, bool keepLineBreaks = false);

// The same, and without the direction controls (embeddings, overrides, isolates and their pops):
// the text of a log line or of a terminal, where nothing sets an outside text apart and a U+202E in
// a title would show the rest of the line reversed.
std::string plainText(std::string_view text, bool keepLineBreaks = false);

// JSON text with each escape of a lone UTF-16 surrogate ("\ud800" without its other half) made
// "\ufffd". The grammar allows such an escape, and programs that decode bytes leniently write it,
// but the JSON reader refuses it, and with it the whole text.
std::string jsonWithoutLoneSurrogates(std::string text);

}  // namespace platform::utf8
