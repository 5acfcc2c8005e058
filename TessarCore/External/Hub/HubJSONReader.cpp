#include "TessarCore/External/Hub/HubJSONReader.h"

#include <cstdint>

namespace tessar {

bool isValidUTF8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra = 0;
        uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string duplicatingBOMsAfterQuotes(std::string_view bytes) {
    static constexpr std::string_view mark = "\xEF\xBB\xBF";
    std::string out;
    out.reserve(bytes.size() + 1000);
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        out += bytes[i];
        if (bytes[i] == '"' && i + 3 < n && bytes.substr(i + 1, 3) == mark) {
            out += mark;
            out += mark;
            i += 4;
        } else {
            ++i;
        }
    }
    return out;
}

nlohmann::json bomPreservingJsonObject(std::string_view bytes) {
    // A mark that opens the whole document is not part of any value; the parser skips it.
    return nlohmann::json::parse(bytes.begin(), bytes.end());
}

}  // namespace tessar
