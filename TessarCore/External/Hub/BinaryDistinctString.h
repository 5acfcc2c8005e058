#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessar {

// The UTF-16 code units of one character (one extended grapheme cluster).
class BinaryDistinctCharacter {
public:
    BinaryDistinctCharacter() = default;
    explicit BinaryDistinctCharacter(std::u16string bytes) : bytes_(std::move(bytes)) {}
    explicit BinaryDistinctCharacter(const std::vector<uint16_t>& bytes);
    // From UTF-8 text (ill-formed sequences become U+FFFD).
    BinaryDistinctCharacter(std::string_view text);
    BinaryDistinctCharacter(const char* text) : BinaryDistinctCharacter(std::string_view(text)) {}

    const std::u16string& bytes() const { return bytes_; }
    std::string string() const;
    // BinaryDistinctCharacter('<text>', bytes: ["0x0065", "0x0301"])
    std::string description() const;

    bool operator==(const BinaryDistinctCharacter&) const = default;

private:
    std::u16string bytes_;
};

// Text kept as its UTF-16 code units: compared, ordered and hashed unit by unit, never normalised, so
// keys that are canonically equivalent but encoded differently stay distinct.
class BinaryDistinctString {
public:
    BinaryDistinctString() = default;
    BinaryDistinctString(std::u16string value) : value_(std::move(value)) {}
    BinaryDistinctString(std::u16string_view value) : value_(value) {}
    BinaryDistinctString(const char16_t* value) : value_(value) {}
    explicit BinaryDistinctString(const std::vector<uint16_t>& units);
    // From UTF-8 text (ill-formed sequences become U+FFFD).
    BinaryDistinctString(std::string_view text);
    BinaryDistinctString(const std::string& text) : BinaryDistinctString(std::string_view(text)) {}
    BinaryDistinctString(const char* text) : BinaryDistinctString(std::string_view(text)) {}
    explicit BinaryDistinctString(const BinaryDistinctCharacter& character) : value_(character.bytes()) {}
    explicit BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters);

    const std::u16string& value() const { return value_; }
    std::vector<uint16_t> units() const { return {value_.begin(), value_.end()}; }

    // The text as UTF-8; unpaired surrogates become U+FFFD.
    std::string string() const;
    std::string description() const { return string(); }

    // Number of characters (extended grapheme clusters), not of code units.
    std::ptrdiff_t count() const;
    std::ptrdiff_t startIndex() const { return 0; }
    std::ptrdiff_t endIndex() const { return count(); }
    bool isEmpty() const { return value_.empty(); }

    bool operator==(const BinaryDistinctString&) const = default;
    // Lexicographic by unsigned code unit; a proper prefix is smaller.
    std::strong_ordering operator<=>(const BinaryDistinctString& other) const {
        return value_.compare(other.value_) <=> 0;
    }
    friend BinaryDistinctString operator+(const BinaryDistinctString& a, const BinaryDistinctString& b) {
        return BinaryDistinctString(a.value_ + b.value_);
    }

    // Full Unicode lowercase mapping, not locale dependent.
    BinaryDistinctString lowercased() const;
    // Replaces every occurrence of `of`, matching canonically equivalent encodings too.
    BinaryDistinctString replacingOccurrences(const BinaryDistinctString& of,
                                              const BinaryDistinctString& with) const;

    bool hasPrefix(const BinaryDistinctString& prefix) const;
    bool hasSuffix(const BinaryDistinctString& suffix) const;

    // Character positions. Stops the program with "Index out of bounds" when the result leaves 0...count.
    std::ptrdiff_t index(std::ptrdiff_t position, std::ptrdiff_t offset) const;
    // position + offset, or nothing when that passes `limit` (an upper bound whatever the offset's sign).
    std::optional<std::ptrdiff_t> index(std::ptrdiff_t position, std::ptrdiff_t offset,
                                        std::ptrdiff_t limit) const;
    // The whole characters at positions [lower, upper), and from lower to the end.
    BinaryDistinctString substring(std::ptrdiff_t lower, std::ptrdiff_t upper) const;
    BinaryDistinctString substring(std::ptrdiff_t lower) const;

    // The characters of the text, in order.
    std::vector<BinaryDistinctCharacter> characters() const;

private:
    std::u16string value_;
};

// Adds the other map's entries to `target`; for a key present in both, stores strategy(current, other).
template <typename Map, typename OtherMap, typename Strategy>
void merge(Map& target, const OtherMap& other, Strategy strategy) {
    for (const auto& [key, value] : other) {
        BinaryDistinctString converted(key);
        auto found = target.find(converted);
        if (found == target.end()) {
            target.emplace(std::move(converted), value);
        } else {
            found->second = strategy(found->second, value);
        }
    }
}

template <typename Map, typename OtherMap, typename Strategy>
Map merging(const Map& source, const OtherMap& other, Strategy strategy) {
    Map copy = source;
    merge(copy, other, strategy);
    return copy;
}

}  // namespace tessar

template <>
struct std::hash<tessar::BinaryDistinctString> {
    size_t operator()(const tessar::BinaryDistinctString& s) const noexcept {
        return std::hash<std::u16string>{}(s.value());
    }
};

template <>
struct std::hash<tessar::BinaryDistinctCharacter> {
    size_t operator()(const tessar::BinaryDistinctCharacter& c) const noexcept {
        return std::hash<std::u16string>{}(c.bytes());
    }
};
