#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TessarCore/External/Hub/Config.h"

namespace tessar {

// A parsed JSON value as a configuration value, the way configuration files are read: JSON true and
// false become the integers 1 and 0, whole numbers (also 2.0 or 1e3) become integers, other numbers
// single-precision floats, keys and texts keep their exact UTF-16 code units.
Config configFromJSON(const nlohmann::json& json);

// Parses JSON text and converts it as above. A parser error passes through as nlohmann's exception.
Config configFromJSONText(std::string_view text);

// Parses JSON bytes straight into a configuration value, as configFromJSON would convert them, without
// an intermediate document (large tokenizer files load several times faster). Gives nothing for
// anything that fast parser does not take (malformed text, numbers beyond 64 bits, a leading byte-order
// mark): the caller then takes the general route, which accepts or refuses exactly as before.
std::optional<Config> configFromJSONBytes(std::string_view bytes);

// Refuses, as converting would, text nested deeper than a configuration may be; checked before the
// general route parses it, whose document of a file of brackets alone took gigabytes.
void checkConfigNesting(std::string_view text);

// The decoding route for stored configuration values: booleans stay booleans, and a two-element array
// [unsigned integer, text] becomes a token. Never fails; what fits no shape is the null value.
Config configDecodedFromJSON(const nlohmann::json& json);

// Writes a configuration value as JSON; a token becomes [id, text].
nlohmann::json configToJSON(const Config& config);

}  // namespace tessar
