/*
 * Holds a configuration value as an immutable variant behind a shared pointer, with an empty
 * pointer standing for null. The constructors with a payload go through makeData, where the
 * argument's type picks the alternative; kind() reads the variant's index back as a Kind, and the
 * typed reads use it to offer a payload or nothing. Lookups return references into the shared
 * storage or to one static null value, so chained lookups through absent keys keep working.
 * Equality, hashing and description recurse through dictionaries and arrays.
 */
#include "TessarCore/External/Hub/Config.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <variant>

namespace tessar {

struct Config::Data {
    // Alternatives in the order of Kind; the null value has no Data at all.
    std::variant<BinaryDistinctString, int64_t, bool, float, Dictionary, Array, Token> payload;
};

namespace {

// T must be exactly one of the payload types, so that the variant selects the intended
// alternative. An lvalue is copied into the new storage and an rvalue is moved.
template <typename T>
std::shared_ptr<const Config::Data> makeData(T&& value) {
    return std::make_shared<const Config::Data>(Config::Data{std::forward<T>(value)});
}

bool isUppercaseScalar(UChar32 c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    // Title-case letters such as U+01C5 count as uppercase too, so they also start a new word in
    // uncamelCase.
    const int8_t type = u_charType(c);
    return type == U_UPPERCASE_LETTER || type == U_TITLECASE_LETTER;
}

std::optional<bool> booleanOfText(const BinaryDistinctString& text) {
    // The longest accepted text, "false", has five units, so longer texts are turned away before
    // the cost of lowercasing.
    if (text.value().size() > 5) return std::nullopt;
    const std::u16string lower = text.lowercased().value();
    if (lower == u"true" || lower == u"t" || lower == u"1") return true;
    if (lower == u"false" || lower == u"f" || lower == u"0") return false;
    return std::nullopt;
}

std::string floatDescription(float value) {
    // NaN and the infinities are handled first because their texts may hold neither "." nor "e"
    // and would get ".0" appended below.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same float.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Keeps whole floats distinguishable from integers: 2 is written "2" and becomes "2.0", while
    // "1e+20" already shows its kind.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Not symmetric in its arguments, so folding values in a different order generally gives a
// different hash.
size_t mix(size_t seed, size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

Config::Config(const BinaryDistinctString& text) : data_(makeData(text)) {}
Config::Config(BinaryDistinctString&& text) : data_(makeData(std::move(text))) {}
Config::Config(int64_t number, IntegerTag) : data_(makeData(number)) {}
Config::Config(bool flag) : data_(makeData(flag)) {}
Config::Config(float number) : data_(makeData(number)) {}
Config::Config(Dictionary dictionary) : data_(makeData(std::move(dictionary))) {}
Config::Config(Array array) : data_(makeData(std::move(array))) {}
Config::Config(Token token) : data_(makeData(std::move(token))) {}

Config::Config(std::initializer_list<std::pair<const BinaryDistinctString, Config>> pairs) {
    Dictionary dictionary;
    // insert_or_assign is what lets the last pair win; emplace would keep the first. Copying a
    // value here only shares its storage.
    for (const auto& [key, value] : pairs) dictionary.insert_or_assign(key, value);
    data_ = makeData(std::move(dictionary));
}

// A function-local static lives until the program ends, so operator[] can return it by reference
// for a miss.
const Config& Config::null() {
    static const Config nullValue;
    return nullValue;
}

Config::Kind Config::kind() const {
    if (!data_) return Kind::null;
    // This cast holds only while the variant's alternatives and the enumerators of Kind stay in
    // the same order; a new kind must be added to both at the same place, ahead of null.
    return static_cast<Kind>(data_->payload.index());
}

// The exact spelling wins when both forms are present; only on a miss is the key converted,
// "modelType" to "model_type", and looked up again. The reference points into shared storage, so
// it stays valid only while some Config still holds that storage.
const Config& Config::operator[](const BinaryDistinctString& key) const {
    const Dictionary* entries = dictionary();
    if (!entries) return null();
    if (auto found = entries->find(key); found != entries->end()) return found->second;
    if (auto found = entries->find(uncamelCase(key)); found != entries->end()) return found->second;
    return null();
}

// An absent key in a dictionary gives a present optional holding the null value, not an empty
// optional.
std::optional<Config> Config::member(const BinaryDistinctString& key) const {
    if (!dictionary()) return std::nullopt;
    return (*this)[key];
}

// Puts an underscore before an uppercase letter that follows anything not uppercase, and
// lowercases the letter. "modelType" becomes "model_type" and "layer2Norm" becomes "layer2_norm",
// while a run of capitals stays together: "HTTPServer" becomes "httpserver".
BinaryDistinctString Config::uncamelCase(const BinaryDistinctString& key) {
    const std::u16string& units = key.value();
    std::u16string out;
    out.reserve(units.size() + 4);
    // Starting with false keeps a leading capital from getting an underscore in front.
    bool previousNotUppercase = false;
    size_t i = 0;
    while (i < units.size()) {
        UChar32 c;
        // Advances i by one unit, or by two for a surrogate pair, so that letters outside the BMP
        // are classified whole.
        U16_NEXT(units.data(), i, units.size(), c);
        const bool upper = isUppercaseScalar(c);
        if (upper) {
            if (previousNotUppercase) out += u'_';
            if (c < 0x80) {
                out += static_cast<char16_t>(c - 'A' + 'a');
            } else {
                // One letter can lowercase to several units, as U+0130 does, so the whole result
                // is appended.
                icu::UnicodeString scalar(c);
                scalar.toLower(icu::Locale::getRoot());
                out.append(scalar.getBuffer(), static_cast<size_t>(scalar.length()));
            }
        } else {
            // Unpaired surrogates pass through as the unit they are.
            if (U_IS_BMP(c)) {
                out += static_cast<char16_t>(c);
            } else {
                out += U16_LEAD(c);
                out += U16_TRAIL(c);
            }
        }
        previousNotUppercase = !upper;
    }
    return BinaryDistinctString(std::move(out));
}

std::optional<std::string> Config::string() const {
    if (const auto* text = binaryString()) return text->string();
    return std::nullopt;
}

// Points into the shared storage without copying; the pointer must not outlive the last Config
// that shares it.
const BinaryDistinctString* Config::binaryString() const {
    return data_ ? std::get_if<BinaryDistinctString>(&data_->payload) : nullptr;
}

std::optional<int64_t> Config::integer() const {
    if (data_) {
        if (const auto* n = std::get_if<int64_t>(&data_->payload)) return *n;
    }
    return std::nullopt;
}

std::optional<float> Config::floating() const {
    if (data_) {
        if (const auto* f = std::get_if<float>(&data_->payload)) return *f;
    }
    return std::nullopt;
}

std::optional<bool> Config::boolean() const {
    if (!data_) return std::nullopt;
    const auto& p = data_->payload;
    if (const auto* b = std::get_if<bool>(&p)) return *b;
    // Integers other than 1 read as false, not as nothing.
    if (const auto* n = std::get_if<int64_t>(&p)) return *n == 1;
    if (const auto* s = std::get_if<BinaryDistinctString>(&p)) return booleanOfText(*s);
    return std::nullopt;
}

const Config::Array* Config::array() const {
    return data_ ? std::get_if<Array>(&data_->payload) : nullptr;
}

const Config::Dictionary* Config::dictionary() const {
    return data_ ? std::get_if<Dictionary>(&data_->payload) : nullptr;
}

std::optional<Config::Token> Config::token() const {
    if (!data_) return std::nullopt;
    if (const auto* t = std::get_if<Token>(&data_->payload)) return *t;
    if (const auto* a = std::get_if<Array>(&data_->payload)) {
        if (a->size() != 2) return std::nullopt;
        const BinaryDistinctString* text = (*a)[0].binaryString();
        const std::optional<int64_t> id = (*a)[1].integer();
        // The sign is checked before the cast to unsigned below, which would turn -1 into a huge
        // id.
        if (!text || !id || *id < 0) return std::nullopt;
        return Token{static_cast<uint64_t>(*id), *text};
    }
    return std::nullopt;
}

// An array without strings gives an empty list, and only a non-array gives nothing. Since other
// elements are dropped, ["a", 1, "b"] gives two texts whose positions no longer match the array's.
std::optional<std::vector<std::string>> Config::get() const {
    const Array* elements = array();
    if (!elements) return std::nullopt;
    std::vector<std::string> texts;
    for (const Config& element : *elements) {
        if (auto text = element.string()) texts.push_back(std::move(*text));
    }
    return texts;
}

bool Config::operator==(const Config& other) const {
    const Kind a = kind();
    const Kind b = other.kind();
    // Null equals only null; past this line both sides have data, so the dereferences below are
    // valid.
    if (a == Kind::null || b == Kind::null) return a == b;
    const auto& p = data_->payload;
    const auto& q = other.data_->payload;
    if (a == b) {
        switch (a) {
            case Kind::floating:
                return std::get<float>(p) == std::get<float>(q);
            case Kind::dictionary: {
                const Dictionary& x = std::get<Dictionary>(p);
                const Dictionary& y = std::get<Dictionary>(q);
                // With equal sizes, finding each key of x in y is enough. Values are compared with
                // this same operator, so {a: 1} equals {a: 1.0}.
                if (x.size() != y.size()) return false;
                for (const auto& [key, value] : x) {
                    auto found = y.find(key);
                    if (found == y.end() || !(found->second == value)) return false;
                }
                return true;
            }
            default:
                return p == q;
        }
    }
    if (a == Kind::integer && b == Kind::floating) {
        // The integer is rounded to float precision first, so 16777217 equals the float 16777216.
        return static_cast<float>(std::get<int64_t>(p)) == std::get<float>(q);
    }
    // Swapping the operands lands in the branch above, so this recursion goes one step deep; the
    // boolean case further down works the same way.
    if (a == Kind::floating && b == Kind::integer) return other == *this;
    if (a == Kind::boolean && (b == Kind::string || b == Kind::integer)) {
        const std::optional<bool> reading = other.boolean();
        return reading && *reading == std::get<bool>(p);
    }
    if (b == Kind::boolean && (a == Kind::string || a == Kind::integer)) return other == *this;
    return false;
}

size_t Config::hash() const {
    const Kind k = kind();
    // Kind numbers in the order null, string, integer, boolean, floating, dictionary, array, token.
    const size_t kindNumber = k == Kind::null ? 0 : static_cast<size_t>(k) + 1;
    size_t seed = std::hash<size_t>{}(kindNumber);
    if (k == Kind::null) return seed;
    const auto& p = data_->payload;
    switch (k) {
        case Kind::string:
            return mix(seed, std::hash<BinaryDistinctString>{}(std::get<BinaryDistinctString>(p)));
        case Kind::integer:
            return mix(seed, std::hash<int64_t>{}(std::get<int64_t>(p)));
        case Kind::boolean:
            return mix(seed, std::get<bool>(p) ? 1 : 0);
        case Kind::floating: {
            float f = std::get<float>(p);
            // Negative zero equals positive zero but has different bits, and the bits are what
            // gets hashed.
            if (f == 0.0f) f = 0.0f;  // both zeros hash alike
            return mix(seed, std::bit_cast<uint32_t>(f));
        }
        case Kind::dictionary: {
            size_t sum = 0;  // order independent
            for (const auto& [key, value] : std::get<Dictionary>(p)) {
                // Key and value are mixed before summing, which ties each value to its key; the
                // plain sum then makes the map's iteration order irrelevant.
                sum += mix(std::hash<BinaryDistinctString>{}(key), value.hash());
            }
            return mix(seed, sum);
        }
        case Kind::array:
            // Folding through the seed makes the order of the elements count, as it does in array
            // equality.
            for (const Config& element : std::get<Array>(p)) seed = mix(seed, element.hash());
            return seed;
        case Kind::token: {
            const Token& t = std::get<Token>(p);
            return mix(mix(seed, std::hash<uint64_t>{}(t.id)), std::hash<BinaryDistinctString>{}(t.text));
        }
        case Kind::null:
            break;
    }
    return seed;
}

// Gives readable text, not JSON: strings aren't escaped and dictionary keys have no quotes.
// Entries follow the map's unspecified order, so don't compare or store the result as a stable
// form. The dereferences in the cases rely on the kind just switched on.
std::string Config::description() const {
    switch (kind()) {
        case Kind::null:
            return "null";
        case Kind::string:
            return "\"" + binaryString()->string() + "\"";
        case Kind::integer:
            return std::to_string(*integer());
        case Kind::boolean:
            return *boolean() ? "true" : "false";
        case Kind::floating:
            return floatDescription(*floating());
        case Kind::dictionary: {
            const Dictionary& entries = *dictionary();
            if (entries.empty()) return "{[:]}";
            std::string out = "{[";
            bool first = true;
            for (const auto& [key, value] : entries) {
                if (!first) out += ", ";
                first = false;
                out += key.string() + ": " + value.description();
            }
            return out + "]}";
        }
        case Kind::array: {
            std::string out = "[[";
            bool first = true;
            for (const Config& element : *array()) {
                if (!first) out += ", ";
                first = false;
                out += element.description();
            }
            return out + "]]";
        }
        case Kind::token: {
            const Token t = *token();
            return "(" + std::to_string(t.id) + ", " + t.text.string() + ")";
        }
    }
    return "null";
}

}  // namespace tessar
