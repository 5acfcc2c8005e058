/*
 * Turns JSON into Config values by three recursive walks and writes Config back out as JSON by a
 * fourth. Two of the readers, convert over an nlohmann document and convertElement over a simdjson
 * one, must give equal results for the same text, so a change to a number, boolean or
 * duplicate-key rule in one belongs in the other. The third, decode, is the counterpart of
 * configToJSON: it keeps booleans and recognises tokens. The readers count depth from 0 at the
 * root and pass through checkDepth at each value, so excessive nesting ends in an exception. No
 * state is kept between calls.
 */
#include "TessarCore/External/Hub/ConfigJSON.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <simdjson.h>

#include "Platform/Foundation/JSONNesting.h"
#include "TessarCore/TessarCoreError.h"

namespace tessar {
namespace {

using json = nlohmann::json;

// Two to the 63rd, one more than the largest int64_t. A double cannot hold that largest value
// exactly, so the range tests compare against this bound and exclude it.
constexpr double kTwoTo63 = 9223372036854775808.0;

// A JSON number that is a whole number inside the signed 64-bit range.
std::optional<int64_t> exactInteger(const json& value) {
    switch (value.type()) {
        case json::value_t::number_integer:
            return value.get<int64_t>();
        // Unsigned values share the integer result only up to 9223372036854775807; one more gives
        // nothing, because the cast would turn it negative.
        case json::value_t::number_unsigned: {
            const uint64_t n = value.get<uint64_t>();
            if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return static_cast<int64_t>(n);
        }
        case json::value_t::number_float: {
            const double d = value.get<double>();
            // The tests come before the cast because converting a NaN, an infinity or an
            // out-of-range double to int64_t is undefined. The lower bound is inclusive, since
            // -2^63 itself fits. So 1e3 gives 1000, while 2.5 and 1e19 give nothing.
            if (!std::isfinite(d) || d != std::trunc(d) || d < -kTwoTo63 || d >= kTwoTo63)
                return std::nullopt;
            return static_cast<int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

// Expects a number: the callers have already matched one of the three number types, and
// get<double> throws on other types such as text.
Config numberFromJSON(const json& value) {
    if (auto n = exactInteger(value)) return Config(*n);
    // Not a whole number in range: the nearest single-precision value.
    return Config(static_cast<float>(value.get<double>()));
}

}  // namespace

namespace {

// Nesting deeper than any configuration file needs is refused before it can exhaust the stack.
constexpr int kMaxDepth = 512;

void checkDepth(int depth) {
    // Depth 512 still passes and 513 throws. With the root at 0, that allows 513 values one inside
    // another.
    if (depth > kMaxDepth) {
        throw TessarCoreError::invalidConfiguration("Configuration nested deeper than " +
                                                    std::to_string(kMaxDepth) + " levels");
    }
}

// Declared ahead so that the public entry points can call them; the definitions further down are
// in the same unnamed namespace.
Config convert(const json& value, int depth);
Config decode(const json& value, int depth);

}  // namespace

Config configFromJSON(const json& value) {
    return convert(value, 0);
}

Config configDecodedFromJSON(const json& value) {
    return decode(value, 0);
}

namespace {

Config convert(const json& value, int depth) {
    checkDepth(depth);
    switch (value.type()) {
        case json::value_t::object: {
            Config::Dictionary dictionary;
            dictionary.reserve(value.size());
            for (const auto& [key, member] : value.items()) {
                // Keys that collide after conversion (possible only for ill-formed text): the last wins.
                dictionary.insert_or_assign(BinaryDistinctString(key), convert(member, depth + 1));
            }
            return Config(std::move(dictionary));
        }
        case json::value_t::array: {
            Config::Array elements;
            elements.reserve(value.size());
            for (const auto& element : value) elements.push_back(convert(element, depth + 1));
            return Config(std::move(elements));
        }
        case json::value_t::string:
            return Config(BinaryDistinctString(value.get_ref<const std::string&>()));
        case json::value_t::boolean:
            // The int operands choose an integer Config here, where decode passes the bool itself
            // and keeps a boolean.
            return Config(value.get<bool>() ? 1 : 0);
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return numberFromJSON(value);
        // Null lands here, and so do nlohmann's binary and discarded values.
        default:
            return Config();
    }
}

}  // namespace

namespace {

// The value_unsafe calls skip simdjson's error check, which holds only because each case has just
// matched the element's type.
Config convertElement(simdjson::dom::element value, int depth) {
    checkDepth(depth);
    switch (value.type()) {
        case simdjson::dom::element_type::OBJECT: {
            simdjson::dom::object object = value.get_object().value_unsafe();
            Config::Dictionary dictionary;
            // simdjson caps the size it reports for very large containers, so this is a hint for
            // the reservation and not a count to rely on.
            dictionary.reserve(object.size());
            for (simdjson::dom::key_value_pair member : object) {
                // Keys that repeat: the last wins, as with the general route.
                dictionary.insert_or_assign(BinaryDistinctString(member.key), convertElement(member.value, depth + 1));
            }
            return Config(std::move(dictionary));
        }
        case simdjson::dom::element_type::ARRAY: {
            simdjson::dom::array array = value.get_array().value_unsafe();
            Config::Array elements;
            elements.reserve(array.size());
            for (simdjson::dom::element element : array) elements.push_back(convertElement(element, depth + 1));
            return Config(std::move(elements));
        }
        case simdjson::dom::element_type::STRING:
            return Config(BinaryDistinctString(value.get_string().value_unsafe()));
        case simdjson::dom::element_type::BOOL:
            return Config(value.get_bool().value_unsafe() ? 1 : 0);
        case simdjson::dom::element_type::INT64:
            return Config(value.get_int64().value_unsafe());
        case simdjson::dom::element_type::UINT64: {
            const uint64_t n = value.get_uint64().value_unsafe();
            if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Config(static_cast<int64_t>(n));
            // Goes through double first, as numberFromJSON does, so both routes round a value such
            // as 9223372036854775808 the same way.
            return Config(static_cast<float>(static_cast<double>(n)));
        }
        case simdjson::dom::element_type::DOUBLE: {
            const double d = value.get_double().value_unsafe();
            // The same test as in exactInteger, repeated for simdjson's double; the two must stay
            // in step.
            if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwoTo63 && d < kTwoTo63)
                return Config(static_cast<int64_t>(d));
            return Config(static_cast<float>(d));
        }
        case simdjson::dom::element_type::NULL_VALUE:
            return Config();
    }
    return Config();
}

}  // namespace

std::optional<Config> configFromJSONBytes(std::string_view bytes) {
    // The general parser skips a leading byte-order mark; leave such files to it.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    // The parser owns the document that root and its descendants point into, so it has to live
    // until convertElement has returned.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // A parse error gives nothing, but text that parses and is nested past kMaxDepth makes
    // convertElement throw instead.
    if (parser.parse(simdjson::padded_string(bytes)).get(root) != simdjson::SUCCESS) return std::nullopt;
    return convertElement(root, 0);
}

// The whole document is built before convert looks at its depth, so checkConfigNesting is of use
// only when called before this.
Config configFromJSONText(std::string_view text) {
    return configFromJSON(json::parse(text));
}

void checkConfigNesting(std::string_view text) {
    // Takes one off to match the readers' count from 0: a reported depth of 513 is checked as 512
    // and passes, 514 throws. The limit passed in is one above kMaxDepth for the same reason.
    checkDepth(int(platform::json::nestingDepth(text, std::size_t(kMaxDepth) + 1)) - 1);
}

namespace {

Config decode(const json& value, int depth) {
    checkDepth(depth);
    switch (value.type()) {
        case json::value_t::null:
            return Config();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return numberFromJSON(value);
        case json::value_t::boolean:
            return Config(value.get<bool>());
        case json::value_t::string:
            return Config(BinaryDistinctString(value.get_ref<const std::string&>()));
        case json::value_t::array: {
            // Only the shape is tested, so any stored pair like [7, "a"] is read as a token. A
            // pair with a negative or fractional number, such as [-1, "a"], falls through and
            // stays an array.
            if (value.size() == 2 && value[1].is_string()) {
                // Whole floats count too: [2.0, "a"] becomes the token with id 2.
                const auto id = exactInteger(value[0]);
                if (id && *id >= 0 && !value[0].is_boolean()) {
                    return Config(
                        Config::Token{static_cast<uint64_t>(*id),
                                      BinaryDistinctString(value[1].get_ref<const std::string&>())});
                }
                // Reached by ids above the int64_t maximum, which exactInteger turns down although
                // a token's unsigned id can hold them.
                if (value[0].is_number_unsigned()) {
                    return Config(
                        Config::Token{value[0].get<uint64_t>(),
                                      BinaryDistinctString(value[1].get_ref<const std::string&>())});
                }
            }
            Config::Array elements;
            elements.reserve(value.size());
            for (const auto& element : value) elements.push_back(decode(element, depth + 1));
            return Config(std::move(elements));
        }
        case json::value_t::object: {
            Config::Dictionary dictionary;
            for (const auto& [key, member] : value.items()) {
                dictionary.insert_or_assign(BinaryDistinctString(key), decode(member, depth + 1));
            }
            return Config(std::move(dictionary));
        }
        default:
            return Config();
    }
}

}  // namespace

// Reading the result with configDecodedFromJSON restores booleans and tokens, but a float of whole
// value, such as 2.0f, comes back as an integer.
json configToJSON(const Config& config) {
    switch (config.kind()) {
        case Config::Kind::null:
            return nullptr;
        case Config::Kind::string:
            return config.binaryString()->string();
        case Config::Kind::integer:
            return *config.integer();
        case Config::Kind::boolean:
            return *config.boolean();
        case Config::Kind::floating: {
            // Through the shortest text of the float, so 0.1f is written 0.1 and not 0.10000000149.
            const float f = *config.floating();
            // JSON has no way to write an infinity or NaN, so these become null.
            if (!std::isfinite(f)) return nullptr;
            // Read back without the process locale, which may take the point for the number's end.
            char buffer[64];
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, f);
            double wide = static_cast<double>(f);
            // to_chars writes no terminating zero, so the end is passed explicitly. Should
            // formatting fail, wide keeps the directly widened value.
            if (written.ec == std::errc()) std::from_chars(buffer, written.ptr, wide);
            return wide;
        }
        case Config::Kind::array: {
            json out = json::array();
            for (const Config& element : *config.array()) out.push_back(configToJSON(element));
            return out;
        }
        case Config::Kind::dictionary: {
            // Starting from an explicit object makes an empty dictionary come out as {} and not
            // null; the array case does likewise for [].
            json out = json::object();
            for (const auto& [key, value] : *config.dictionary()) out[key.string()] = configToJSON(value);
            return out;
        }
        case Config::Kind::token: {
            const Config::Token token = *config.token();
            return json::array({token.id, token.text.string()});
        }
    }
    return nullptr;
}

}  // namespace tessar
