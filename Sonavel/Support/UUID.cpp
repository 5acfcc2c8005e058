/*
 * Makes random version 4 UUIDs and converts their sixteen bytes to and from the 36-character text.
 * Parsing accepts either letter case, and both printers share one formatter that differs only in
 * its digit table.
 */
#include "Sonavel/Support/UUID.h"

#include <mutex>
#include <random>

namespace sonavel {

namespace {

std::uint64_t randomWord() {
    // One engine seeded from the system's entropy source, shared under a lock.
    static std::mutex mutex;
    static std::mt19937_64 engine = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    // Drawing a number changes the engine's state, so threads must take turns.
    std::lock_guard lock(mutex);
    return engine();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
        // fromString expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace

UUID::UUID() {
    std::uint64_t a = randomWord(), b = randomWord();
    for (int i = 0; i < 8; ++i) {
        bytes_[i] = static_cast<std::uint8_t>(a >> (8 * i));
        bytes_[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
    }
    // Byte 6 gets version 4 in its high half and byte 8 the variant bits 10 on top: 0xFF becomes
    // 0x4F and 0xBF. The other 122 bits stay random.
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    int byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Reading i + 1 stays in bounds: the length is 36 and the last pair starts at 34. A
        // misplaced dash yields -1 and is refused.
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const { return format(bytes_, "0123456789ABCDEF"); }

std::string UUID::lowercaseString() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace sonavel
