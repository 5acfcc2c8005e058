/*
 * Checks, repairs, walks and converts UTF-8 held in byte strings. One routine measures how much of
 * a sequence is well-formed, and validation, repair, decoding and stepping all rest on it, so they
 * agree on what is ill-formed. The control-character filter steps through text one scalar at a
 * time and encodes again what it keeps, while the UTF-16 conversions go through ICU. The functions
 * keep no state between calls: a walk's position lives in the caller's offset.
 */
#include "Platform/Foundation/UTF8.h"

#include <unicode/ustring.h>

namespace platform::utf8 {

namespace {

// The length of the maximal well-formed prefix of the sequence at s[i] (0 when the lead byte itself
// is invalid), and the full length its lead byte announces.
std::size_t wellFormedPrefix(std::string_view s, std::size_t i, std::size_t& expected) {
    // Reads s[i] unchecked, so `i` must be below s.size().
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        expected = 1;
        return 1;
    }
    // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left to the invalid branch: as two-byte leads they could only spell values
    // below 0x80.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        expected = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        expected = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        expected = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // An announced length of 1 against a prefix of 0 keeps the two unequal, which is how
        // callers recognise a failure.
        expected = 1;
        return 0;
    }
    std::size_t k = 1;
    while (k < expected && i + k < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the second byte has the narrowed range. ED A0 80 stops at k = 1, since A0 is above
        // 9F; A0 and 80 are then judged on their own as bad lead bytes.
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++k;
    }
    return k;
}

}  // namespace

std::size_t decode(std::string_view s, std::size_t i, char32_t& scalar) {
    std::size_t expected = 0;
    // On failure `scalar` keeps its old value.
    if (wellFormedPrefix(s, i, expected) != expected) return 0;
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The mask strips the length marker from the lead byte, and each later byte adds six bits: E2
    // 82 AC goes 0x2, 0x82, 0x20AC.
    char32_t c = expected == 1 ? b0 : expected == 2 ? (b0 & 0x1F) : expected == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t j = 1; j < expected; ++j) c = (c << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    scalar = c;
    return expected;
}

namespace {

// The offset of the first ill-formed sequence at or after `from` (the size when there is none),
// with the length of its maximal subpart.
std::size_t findIllFormed(std::string_view s, std::size_t from, std::size_t& subpart) {
    std::size_t i = from;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t expected = 0;
        const std::size_t k = wellFormedPrefix(s, i, expected);
        if (k != expected) {
            // A bad lead byte has a prefix of 0 but must count as one byte, or the repair loop
            // would never move on.
            subpart = k == 0 ? 1 : k;
            return i;
        }
        i += k;
    }
    subpart = 0;
    return s.size();
}

}  // namespace

bool isValid(std::string_view s) {
    std::size_t subpart = 0;
    // An ill-formed sequence starts below the size, so equality means none was found; empty text
    // is valid.
    return findIllFormed(s, 0, subpart) == s.size();
}

void appendRepaired(std::string& out, std::string_view bytes, Replacement rule) {
    std::size_t runStart = 0;
    std::size_t subpart = 0;
    // For E2 82 41, eachByte resumes at 82, which is itself ill-formed, and writes two U+FFFD
    // before the "A"; maximalSubpart skips both bytes and writes one.
    for (std::size_t bad; (bad = findIllFormed(bytes, runStart, subpart)) < bytes.size();) {
        out.append(bytes.substr(runStart, bad - runStart));
        out += "\xEF\xBF\xBD";
        runStart = bad + (rule == Replacement::eachByte ? 1 : subpart);
    }
    // The subpart lies within the input, so runStart is at most the size and substr cannot throw.
    out.append(bytes.substr(runStart));
}

std::string repaired(std::string_view bytes, Replacement rule) {
    std::string out;
    out.reserve(bytes.size());
    appendRepaired(out, bytes, rule);
    return out;
}

char32_t next(std::string_view s, std::size_t& offset) {
    std::size_t expected = 0;
    // `offset` must be below s.size(); each call then moves it by at least one byte, so a loop up
    // to the size ends.
    const std::size_t k = wellFormedPrefix(s, offset, expected);
    if (k != expected) {
        offset += k == 0 ? 1 : k;
        return 0xFFFD;
    }
    char32_t c = 0;
    decode(s, offset, c);
    offset += expected;
    return c;
}

// The value is encoded by its size alone, so the caller must pass a real scalar, not a surrogate.
// U+20AC gives E2 82 AC.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u16string toUTF16(std::string_view text) {
    std::u16string out;
    if (text.empty()) return out;
    // One unit per byte is enough: sequences of one to three bytes give one unit, four bytes give
    // two, and a replacement takes one for at least one byte.
    out.resize(text.size());
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return u"\uFFFD";
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string fromUTF16(std::u16string_view units) {
    std::string out;
    if (units.empty()) return out;
    // A single unit needs at most three bytes, and a surrogate pair needs four for its two units.
    out.resize(units.size() * 3);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units.data(),
                       static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return "\xEF\xBF\xBD";
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string fromWindows1252(std::string_view bytes) {
    // 0x80 to 0x9F; 0 where the code page has no character.
    static constexpr char16_t high[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char b : bytes) {
        const auto c = static_cast<unsigned char>(b);
        if (c < 0x80) {
            out.push_back(b);
        } else if (c < 0xA0) {
            // Byte 0x80 reads high[0] and gives U+20AC; 0x81 finds 0 and gives U+FFFD.
            append(out, high[c - 0x80] ? char32_t(high[c - 0x80]) : char32_t(0xFFFD));
        } else {
            // From 0xA0 up the byte equals the code point: E7 becomes U+00E7, written C3 A7.
            append(out, char32_t(c));
        }
    }
    return out;
}

std::size_t prefixLength(std::string_view s, std::size_t count) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        // Stops at the start of the code point after the last one counted, so that one keeps its
        // continuation bytes: for C3 A9 61 and a count of 1 the result is 2.
        if (characters++ == count) return i;
    }
    return s.size();
}

namespace {

// The explicit direction controls: embeddings and overrides (U+202A to U+202E) and isolates with
// their pop (U+2066 to U+2069). The marks (U+200E, U+200F, U+061C) are left: they reorder nothing.
bool isDirectionControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

std::string filtered(std::string_view text, bool keepLineBreaks, bool dropDirectionControls) {
    std::string out;
    out.reserve(text.size());
    // Set while a dropped run awaits its space. The space is written only when a kept character
    // follows, so a run at the end leaves nothing.
    bool broken = false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next(text, i);
        if (keepLineBreaks && (c == '\n' || c == '\t')) {
            out.push_back(char(c));
            // The line break or tab already separates, so a pending space is cancelled.
            broken = false;
            continue;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            broken = true;
            continue;
        }
        // Dropped without touching `broken`: the neighbours join with no space, and a space
        // already pending stays pending.
        if (dropDirectionControls && isDirectionControl(c)) continue;
        // No space goes at the start or beside an existing one: "a", a control and "b" give "a b",
        // and so do "a ", a control and "b".
        if (broken && !out.empty() && out.back() != ' ' && out.back() != '\n' && out.back() != '\t' && c != ' ')
            out.push_back(' ');
        broken = false;
        append(out, c);
    }
    return out;
}

}  // namespace

std::string withoutControlCharacters(std::string_view text, bool keepLineBreaks) {
    return filtered(text, keepLineBreaks, false);
}

std::string plainText(std::string_view text, bool keepLineBreaks) { return filtered(text, keepLineBreaks, true); }

std::string jsonWithoutLoneSurrogates(std::string out) {
    auto unit = [&](std::size_t at) -> int {  // the code unit of a "\uXXXX" at `at`, or -1
        // The bounds check lets the caller ask past the end. The -1 is below 0xD800, so a
        // malformed or different escape is passed over like any non-surrogate.
        if (at + 6 > out.size() || out[at] != '\\' || out[at + 1] != 'u') return -1;
        int v = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const char c = out[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    // Backslashes stand only inside strings, each starting an escape.
    for (std::size_t i = out.find('\\'); i != std::string::npos && i < out.size(); i = out.find('\\', i)) {
        const int v = unit(i);
        if (v < 0xD800 || v > 0xDFFF) {
            i += 2;
            continue;
        }
        if (v <= 0xDBFF) {
            // A high surrogate is kept only when its low half follows directly. Otherwise it alone
            // is replaced and the next escape is judged afresh.
            const int low = unit(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        // Both escapes are six characters long, so the text keeps its length.
        out.replace(i, 6, "\\ufffd");
        i += 6;
    }
    return out;
}

}  // namespace platform::utf8
