#pragma once

// Helpers shared by the coded forms of the speech types. Include only from .cpp files:
// it pulls in the full JSON library.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Narvox/Utilities/CodingError.h"

namespace narvox::coding {

using Json = nlohmann::ordered_json;

// A 32-bit float written with its shortest decimal form (0.2f is written 0.2, not 0.20000000298...).
// Non-finite values cannot be coded.
Json floatValue(float value, std::string_view key = {});
Json doubleValue(double value, std::string_view key = {});

// Parses text; malformed JSON is a dataCorrupted error.
Json parse(std::string_view text);
std::string dump(const Json& value, bool pretty = false);

const Json& requireObject(const Json& value, std::string_view what);
// The member, or a keyNotFound error (null counts as present here; the typed readers reject it).
const Json& requireKey(const Json& object, std::string_view key);
// The member when present and not null.
const Json* optionalKey(const Json& object, std::string_view key);

bool asBool(const Json& value, std::string_view key);
int64_t asInt(const Json& value, std::string_view key);
float asFloat(const Json& value, std::string_view key);
double asDouble(const Json& value, std::string_view key);
std::string asString(const Json& value, std::string_view key);
std::vector<int64_t> asIntArray(const Json& value, std::string_view key);
std::vector<float> asFloatArray(const Json& value, std::string_view key);
std::vector<std::string> asStringArray(const Json& value, std::string_view key);

Json intArray(const std::vector<int64_t>& values);
Json floatArray(const std::vector<float>& values, std::string_view key = {});

// Maps keyed by integers are written as objects keyed by the decimal ids.
Json tokenLogProbsValue(const std::vector<std::map<int64_t, float>>& maps);
std::vector<std::map<int64_t, float>> asTokenLogProbs(const Json& value, std::string_view key);

}  // namespace narvox::coding
