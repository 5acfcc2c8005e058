#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessar {

// A copy of the bytes in which every double quote directly followed by a UTF-8 byte-order mark gets
// the mark twice. Readers whose parser drops a mark at the start of a string use it to keep one.
std::string duplicatingBOMsAfterQuotes(std::string_view bytes);

// Parses a JSON document so that a string value starting with U+FEFF keeps exactly one mark. This
// parser keeps marks inside strings already, so the bytes are parsed as they are. Parser errors pass
// through unchanged.
nlohmann::json bomPreservingJsonObject(std::string_view bytes);

}  // namespace tessar
