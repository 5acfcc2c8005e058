#include "Orvane/TextTrimming.h"

#include <array>

namespace orvane {

namespace {

// Byte length of the space separator or tab starting at position i, or 0.
size_t spaceLengthAt(std::string_view t, size_t i) {
    static const std::array<std::string_view, 20> spaces = {
        "\t", " ", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xE3\x80\x80", "\xE3\x80\x80"};
    for (auto s : spaces)
        if (t.substr(i, s.size()) == s) return s.size();
    return 0;
}

}  // namespace

std::string trimSpacesAndTabs(std::string_view t) {
    size_t b = 0;
    while (b < t.size()) {
        size_t n = spaceLengthAt(t, b);
        if (!n) break;
        b += n;
    }
    size_t e = t.size();
    while (e > b) {
        // Look back for a separator ending exactly at e.
        size_t found = 0;
        for (size_t len = 1; len <= 3 && len <= e - b; ++len)
            if (spaceLengthAt(t, e - len) == len) {
                found = len;
                break;
            }
        if (!found) break;
        e -= found;
    }
    return std::string(t.substr(b, e - b));
}

}  // namespace orvane
