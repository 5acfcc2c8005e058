#include "TessarCore/External/Hub/HubJSONReader.h"

#include <cstdint>

namespace tessar {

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
