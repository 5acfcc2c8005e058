#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessar {

// The byte alphabet of byte-level tokenizers: each of the 256 byte values written as one printable
// character (the printable bytes as themselves, the others from U+0100 on).
const std::unordered_map<uint8_t, std::string>& byteEncoder();
const std::unordered_map<std::string, uint8_t>& byteDecoder();

// Fast forms of the same tables, for the encode and decode loops.
namespace byte_alphabet {
// The UTF-8 text of the symbol of one byte.
std::string_view symbol(uint8_t byte);
// Appends the symbols of every byte of `bytes`.
void appendSymbols(std::string& out, std::string_view bytes);
// The byte of one scalar of the alphabet, or -1 when the scalar is outside it.
int byteOf(char32_t scalar);
}  // namespace byte_alphabet

namespace Utils {
// The inverse map; when several keys share a value, one of them is kept.
template <typename Map,
          typename Inverse = std::unordered_map<typename Map::mapped_type, typename Map::key_type>>
Inverse invert(const Map& map) {
    Inverse inverse;
    inverse.reserve(map.size());
    for (const auto& [key, value] : map) inverse.insert_or_assign(value, key);
    return inverse;
}
}  // namespace Utils

}  // namespace tessar
