#pragma once

#include <string>
#include <string_view>

// Case of ASCII letters only, whatever the process's locale: the desktop app runs in the user's,
// and in a Turkish one the C library's tolower leaves 'I' as it is (its lower case is the dotless
// ı) and toupper leaves 'i', so schemes, hosts, header names and e-mail addresses would no longer
// compare equal.
namespace platform::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string lower(std::string text) {
    for (char& c : text) c = lower(c);
    return text;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace platform::ascii
