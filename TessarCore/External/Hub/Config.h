#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TessarCore/External/Hub/BinaryDistinctString.h"

namespace tessar {

// The dynamic value of a JSON configuration file (config.json, tokenizer_config.json, tokenizer.json).
// Reads are forgiving: a missing key gives the null value, a camelCase key also finds the file's
// snake_case key, and a typed read of another kind gives nothing. Immutable; copies share storage, so
// passing a whole tokenizer.json around is cheap.
//
// Conversion from and to JSON text lives in ConfigJSON.h, to keep the JSON library out of this header.
class Config {
public:
    enum class Kind : uint8_t { string, integer, boolean, floating, dictionary, array, token, null };

    using Dictionary = std::unordered_map<BinaryDistinctString, Config>;
    using Array = std::vector<Config>;
    struct Token {
        uint64_t id = 0;
        BinaryDistinctString text;
        bool operator==(const Token&) const = default;
    };

    // The null value.
    Config() = default;

    Config(const BinaryDistinctString& text);
    Config(BinaryDistinctString&& text);
    Config(std::string_view text) : Config(BinaryDistinctString(text)) {}
    Config(const std::string& text) : Config(BinaryDistinctString(text)) {}
    Config(const char* text) : Config(BinaryDistinctString(text)) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Config(T number) : Config(static_cast<int64_t>(number), IntegerTag{}) {}
    Config(bool flag);
    Config(float number);
    Config(double number) : Config(static_cast<float>(number)) {}
    Config(Dictionary dictionary);
    Config(Array array);
    Config(Token token);
    // Dictionary literal; when a key repeats, the last pair wins.
    Config(std::initializer_list<std::pair<const BinaryDistinctString, Config>> pairs);

    // Array literal.
    static Config makeArray(std::initializer_list<Config> elements) { return Config(Array(elements)); }
    static const Config& null();

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }

    // Member lookup: the key itself, else its snake_case form, else the null value. Never fails; on
    // anything but a dictionary it gives the null value.
    const Config& operator[](const BinaryDistinctString& key) const;
    const Config& operator[](const char* key) const { return (*this)[BinaryDistinctString(key)]; }
    // The same, but nothing when the receiver is not a dictionary.
    std::optional<Config> member(const BinaryDistinctString& key) const;

    static BinaryDistinctString uncamelCase(const BinaryDistinctString& key);

    // Typed reads; nothing when the payload is of another kind.
    std::optional<std::string> string() const;  // UTF-8
    const BinaryDistinctString* binaryString() const;
    std::optional<int64_t> integer() const;
    std::optional<float> floating() const;
    // true/false for the texts "true", "t", "1", "false", "f", "0" (any case), for integers (1 is true)
    // and for booleans.
    std::optional<bool> boolean() const;
    const Array* array() const;
    const Dictionary* dictionary() const;
    // A token payload, or a two-element array [text, non-negative integer].
    std::optional<Token> token() const;
    // The texts of the string elements of an array, others skipped.
    std::optional<std::vector<std::string>> get() const;

    // Equality across kinds follows the configuration rules: integer 2 equals floating 2.0, integer 1
    // equals true, "t" equals true; NaN equals nothing.
    bool operator==(const Config& other) const;
    size_t hash() const;
    std::string description() const;

    struct Data;

private:
    struct IntegerTag {};
    Config(int64_t number, IntegerTag);
    explicit Config(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

    std::shared_ptr<const Data> data_;  // null value when empty
};

}  // namespace tessar

template <>
struct std::hash<tessar::Config> {
    size_t operator()(const tessar::Config& c) const noexcept { return c.hash(); }
};
