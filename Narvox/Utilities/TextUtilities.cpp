/*
 * Measures how repetitive a token list or a text is by dividing its raw byte count by its deflated
 * byte count. Both overloads hand their bytes to ratioOf, which calls rawDeflate and turns its
 * exceptions into infinity.
 */
#include "Narvox/Utilities/TextUtilities.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "TessarCore/Logging.h"

namespace narvox {

std::vector<uint8_t> TextUtilities::rawDeflate(const uint8_t* data, size_t size) {
    z_stream stream{};
    // Negative window bits select a raw stream without the zlib wrapper.
    if (deflateInit2(&stream, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflate initialisation failed");
    }
    // deflateBound covers the worst case for this stream, so a single deflate call with Z_FINISH
    // can end it without a loop that grows the buffer.
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(size)) + 16);
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const size_t produced = stream.total_out;
    // Comes before the check so that the throw below does not leak zlib's state.
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("deflate failed with code " + std::to_string(rc));
    }
    out.resize(produced);
    return out;
}

namespace {

float ratioOf(const uint8_t* data, size_t size) {
    try {
        const auto compressed = TextUtilities::rawDeflate(data, size);
        return static_cast<float>(size) / static_cast<float>(compressed.size());
    } catch (const std::exception& error) {
        tessar::Logging::debug(std::string("Compression error: ") + error.what());
        return std::numeric_limits<float>::infinity();
    }
}

}  // namespace

float TextUtilities::compressionRatio(const std::vector<int64_t>& tokens) {
    std::vector<uint8_t> bytes(tokens.size() * 4);
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The narrowing keeps the low 32 bits of each id; 258 becomes the bytes 2, 1, 0, 0.
        const auto value = static_cast<uint32_t>(static_cast<int32_t>(tokens[i]));
        bytes[4 * i] = static_cast<uint8_t>(value);
        bytes[4 * i + 1] = static_cast<uint8_t>(value >> 8);
        bytes[4 * i + 2] = static_cast<uint8_t>(value >> 16);
        bytes[4 * i + 3] = static_cast<uint8_t>(value >> 24);
    }
    // An empty list has no special case: zero bytes still deflate to a short stream, so the ratio
    // is 0, unlike the infinity of an empty text.
    return ratioOf(bytes.data(), bytes.size());
}

float TextUtilities::compressionRatio(const std::string& text) {
    if (text.empty()) {
        return std::numeric_limits<float>::infinity();
    }
    return ratioOf(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace narvox
