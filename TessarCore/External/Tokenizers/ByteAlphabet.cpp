/*
 * Builds the two-way mapping between byte values and printable characters, and answers lookups
 * from it. The accessors share one constant Tables object, created on the first call to any of
 * them.
 */
#include "TessarCore/External/Tokenizers/ByteAlphabet.h"

#include <array>

#include "Platform/Foundation/UTF8.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"

namespace tessar {
namespace {

struct Tables {
    std::array<char32_t, 256> scalarOfByte{};
    std::array<std::string, 256> symbolOfByte;
    // 188 bytes stand for themselves and the other 68 take U+0100 to U+0143, so 0x144 slots cover
    // the largest scalar. Slots left at -1 are outside the alphabet.
    std::array<int16_t, 0x144> byteOfScalar{};
    std::unordered_map<uint8_t, std::string> encoder;
    std::unordered_map<std::string, uint8_t> decoder;

    Tables() {
        byteOfScalar.fill(-1);
        auto printable = [](int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174); };
        // Non-printable bytes take the next free scalar in byte order: the space, 32, has 32 such
        // bytes before it and becomes U+0120.
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) scalarOfByte[b] = printable(b) ? static_cast<char32_t>(b) : next++;
        for (int b = 0; b < 256; ++b) {
            platform::utf8::append(symbolOfByte[b], scalarOfByte[b]);
            byteOfScalar[scalarOfByte[b]] = static_cast<int16_t>(b);
            encoder.emplace(static_cast<uint8_t>(b), symbolOfByte[b]);
        }
        decoder = Utils::invert(encoder);
    }
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

}  // namespace

const std::unordered_map<uint8_t, std::string>& byteEncoder() {
    return tables().encoder;
}
const std::unordered_map<std::string, uint8_t>& byteDecoder() {
    return tables().decoder;
}

namespace byte_alphabet {

std::string_view symbol(uint8_t byte) {
    return tables().symbolOfByte[byte];
}

void appendSymbols(std::string& out, std::string_view bytes) {
    const Tables& t = tables();
    // The cast matters where char is signed, since a byte above 127 would otherwise give a
    // negative index.
    for (char c : bytes) out += t.symbolOfByte[static_cast<uint8_t>(c)];
}

int byteOf(char32_t scalar) {
    return scalar < 0x144 ? tables().byteOfScalar[scalar] : -1;
}

}  // namespace byte_alphabet
}  // namespace tessar
