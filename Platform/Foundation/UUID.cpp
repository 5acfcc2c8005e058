/*
 * Makes random identifiers and converts them to and from text. A new one takes its bytes from the
 * kernel, with a per-thread engine filling whatever is missing, and then has its version and
 * variant bits set. Printing and parsing place the dashes alike, so printed text parses back to
 * the same bytes.
 */
#include "Platform/Foundation/UUID.h"

#include <sys/random.h>

#include <random>

namespace platform {
namespace {

void fillRandom(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // A short read goes on from where it stopped; an error leaves the rest to the engine
        // below.
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    if (done < n) {
        // getrandom is missing only on very old kernels; a seeded engine is still unique enough.
        thread_local std::mt19937_64 engine{std::random_device{}()};
        for (; done < n; ++done) out[done] = static_cast<std::uint8_t>(engine());
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID::UUID() {
    fillRandom(bytes_.data(), bytes_.size());
    // The high nibble becomes 4, so AB turns into 4B; below, the top two bits become 10, so FF
    // turns into BF.
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Each group has an even number of digits, so a pair never spans a dash and i + 1 is at
        // most 35.
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 0xF];
    }
    return out;
}

}  // namespace platform
