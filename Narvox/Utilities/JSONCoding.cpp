/*
 * Turns speech values into JSON and back, reporting what cannot be converted as a CodingError.
 * Decoding starts at parse, picks members with requireKey or optionalKey, and hands them to the
 * typed readers, which test for null first, then for the type, then for the range where a number
 * is narrowed. The array readers apply the scalar readers to each element. Encoding goes through
 * the value builders, which refuse non-finite floating-point numbers, and ends in dump. The
 * functions share no state.
 */
#include "Narvox/Utilities/JSONCoding.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Platform/Foundation/JSONNesting.h"

namespace narvox::coding {

namespace {

// Names the value in error texts: the key start appears in quotes, an empty key becomes the bare
// word value.
std::string where(std::string_view key) {
    return key.empty() ? std::string("value") : "\"" + std::string(key) + "\"";
}

[[noreturn]] void mismatch(std::string_view key, std::string_view expected) {
    throw CodingError(CodingError::Kind::typeMismatch,
                      "Expected to decode " + std::string(expected) + " for " + where(key) + ".");
}

// The readers call this before their type test; otherwise a null would be reported as typeMismatch
// instead of valueNotFound.
void checkNotNull(const Json& value, std::string_view key, std::string_view expected) {
    if (value.is_null()) {
        throw CodingError(
            CodingError::Kind::valueNotFound,
            "Expected " + std::string(expected) + " value for " + where(key) + " but found null.");
    }
}

}  // namespace

Json floatValue(float value, std::string_view key) {
    if (!std::isfinite(value)) {
        throw CodingError(CodingError::Kind::invalidValue,
                          "Unable to encode a non-finite number for " + where(key) + ".");
    }
    // The float's shortest text read back as a double, so 0.1f is written 0.1; read without the
    // process locale, which may take the point for the end of the number.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
    // Plain widening is only the fallback: for 0.1f it gives about 0.10000000149, while reading
    // the text "0.1" back gives the double that prints as 0.1.
    double wide = static_cast<double>(value);
    if (written.ec == std::errc()) std::from_chars(buffer, written.ptr, wide);
    return Json(wide);
}

Json doubleValue(double value, std::string_view key) {
    if (!std::isfinite(value)) {
        throw CodingError(CodingError::Kind::invalidValue,
                          "Unable to encode a non-finite number for " + where(key) + ".");
    }
    return Json(value);
}

Json parse(std::string_view text) {
    // The ordered object copies its members as it grows, one call per level of what they hold.
    if (platform::json::nestingDepth(text, platform::json::kMaxNesting) > platform::json::kMaxNesting) {
        throw CodingError(CodingError::Kind::dataCorrupted,
                          "The given data was not valid JSON: nested deeper than " +
                              std::to_string(platform::json::kMaxNesting) + " levels.");
    }
    // Library exceptions are translated here, so callers have one error type to catch for both bad
    // syntax and excess depth.
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        throw CodingError(CodingError::Kind::dataCorrupted,
                          std::string("The given data was not valid JSON. ") + error.what());
    }
}

// An indent of 2 spreads the output over lines; -1 puts everything on one line.
std::string dump(const Json& value, bool pretty) {
    // Replacement keeps invalid UTF-8 in texts from throwing halfway through a write.
    return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) mismatch(what, "a keyed object");
    return value;
}

// The result points into the object, whose members sit in a vector, so adding or removing members
// or destroying the object invalidates it.
const Json& requireKey(const Json& object, std::string_view key) {
    requireObject(object, key);
    auto it = object.find(key);
    if (it == object.end()) {
        throw CodingError(CodingError::Kind::keyNotFound,
                          "No value associated with key \"" + std::string(key) + "\".");
    }
    return *it;
}

// A missing member and a null one both give nullptr, but a value that is not an object still
// throws typeMismatch.
const Json* optionalKey(const Json& object, std::string_view key) {
    requireObject(object, key);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

bool asBool(const Json& value, std::string_view key) {
    checkNotNull(value, key, "Bool");
    // Numbers are not taken as truth values: 0 and 1 end in typeMismatch.
    if (!value.is_boolean()) mismatch(key, "Bool");
    return value.get<bool>();
}

int64_t asInt(const Json& value, std::string_view key) {
    checkNotNull(value, key, "Int");
    if (value.is_number_integer()) {
        // The parser stores non-negative integers as unsigned 64-bit. Without this test
        // 9223372036854775808 would come out of the signed read as a negative number.
        if (value.is_number_unsigned() &&
            value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw CodingError(CodingError::Kind::dataCorrupted,
                              "Number for " + where(key) + " does not fit in Int.");
        }
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        // The limits below are -2^63 and 2^63 as doubles. The lower one is included because it
        // fits in int64_t, the upper one is not because the largest int64_t is 2^63 - 1. So 2.0
        // gives 2, while 2.5 and 1e19 are dataCorrupted.
        double d = value.get<double>();
        // Whole numbers written with a fraction part (2.0) are still integers.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 &&
            d < 9.2233720368547758e18) {
            return static_cast<int64_t>(d);
        }
        throw CodingError(CodingError::Kind::dataCorrupted,
                          "Number for " + where(key) + " does not fit in Int.");
    }
    mismatch(key, "Int");
}

double asDouble(const Json& value, std::string_view key) {
    checkNotNull(value, key, "Double");
    // Integers pass too, so 3 is read as 3.0; above 2^53 an integer may be rounded to the nearest
    // double.
    if (!value.is_number()) mismatch(key, "Double");
    return value.get<double>();
}

float asFloat(const Json& value, std::string_view key) {
    checkNotNull(value, key, "Float");
    if (!value.is_number()) mismatch(key, "Float");
    double d = value.get<double>();
    // Tested before the cast, since converting a double outside the float range is undefined
    // behaviour; 1e39 is refused here.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw CodingError(CodingError::Kind::dataCorrupted,
                          "Number for " + where(key) + " does not fit in Float.");
    }
    return static_cast<float>(d);
}

std::string asString(const Json& value, std::string_view key) {
    checkNotNull(value, key, "String");
    if (!value.is_string()) mismatch(key, "String");
    return value.get<std::string>();
}

// Elements are read under the array's own key, so an error names the array and not the position.
// One bad element throws, and no partial array is returned.
std::vector<int64_t> asIntArray(const Json& value, std::string_view key) {
    checkNotNull(value, key, "Array");
    if (!value.is_array()) mismatch(key, "Array");
    std::vector<int64_t> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(asInt(element, key));
    return out;
}

std::vector<float> asFloatArray(const Json& value, std::string_view key) {
    checkNotNull(value, key, "Array");
    if (!value.is_array()) mismatch(key, "Array");
    std::vector<float> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(asFloat(element, key));
    return out;
}

std::vector<std::string> asStringArray(const Json& value, std::string_view key) {
    checkNotNull(value, key, "Array");
    if (!value.is_array()) mismatch(key, "Array");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(asString(element, key));
    return out;
}

Json intArray(const std::vector<int64_t>& values) {
    Json out = Json::array();
    for (auto v : values) out.push_back(v);
    return out;
}

// A single non-finite element makes the whole array fail, with the error naming the given key.
Json floatArray(const std::vector<float>& values, std::string_view key) {
    Json out = Json::array();
    for (auto v : values) out.push_back(floatValue(v, key));
    return out;
}

Json tokenLogProbsValue(const std::vector<std::map<int64_t, float>>& maps) {
    Json out = Json::array();
    for (const auto& map : maps) {
        // The map yields ids in ascending numeric order and the ordered object keeps insertion
        // order, so ids 11 and 2 are written as "2", then "11".
        Json object = Json::object();
        for (const auto& [token, logProb] : map)
            object[std::to_string(token)] = floatValue(logProb, "tokenLogProbs");
        out.push_back(std::move(object));
    }
    return out;
}

std::vector<std::map<int64_t, float>> asTokenLogProbs(const Json& value, std::string_view key) {
    checkNotNull(value, key, "Array");
    if (!value.is_array()) mismatch(key, "Array");
    std::vector<std::map<int64_t, float>> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        // A null element is a typeMismatch here, unlike a null in place of the whole array, which
        // is valueNotFound.
        if (!element.is_object()) mismatch(key, "Dictionary<Int, Float>");
        std::map<int64_t, float> map;
        for (auto it = element.begin(); it != element.end(); ++it) {
            const std::string& text = it.key();
            int64_t token = 0;
            // The number must use up the entire key: "-7" is accepted, while "12a", "+5" and " 5"
            // are refused, as is an id beyond int64_t.
            auto parsed = std::from_chars(text.data(), text.data() + text.size(), token);
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || text.empty()) {
                throw CodingError(CodingError::Kind::dataCorrupted,
                                  "Expected Int key but found String key instead: \"" + text + "\".");
            }
            // Different spellings of one id, such as "7" and "07", fall on the same entry, and the
            // later one wins.
            map[token] = asFloat(it.value(), key);
        }
        out.push_back(std::move(map));
    }
    return out;
}

}  // namespace narvox::coding
