#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace narvox {

// Repetition measure of decoded text: how much better than ordinary speech it compresses.
struct TextUtilities {
    // Ratio of the raw byte count (4 bytes per id, little-endian) to its raw DEFLATE size at
    // level 5. Any failure answers +infinity, which every threshold reads as "too repetitive".
    static float compressionRatio(const std::vector<int64_t>& tokens);
    // Same measure over the UTF-8 bytes of a text; an empty text answers +infinity.
    static float compressionRatio(const std::string& text);

    // Raw DEFLATE (no zlib header or checksum) at level 5; throws std::runtime_error on failure.
    static std::vector<uint8_t> rawDeflate(const uint8_t* data, size_t size);
};

}  // namespace narvox
