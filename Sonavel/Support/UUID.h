#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

// A 128-bit identifier. Its text form is 8-4-4-4-12 hexadecimal digits, upper case.
class UUID {
public:
    // A fresh random (version 4) identifier.
    UUID();
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Reads the 36-character text form, in either letter case; anything else gives no value.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;  // upper case
    std::string lowercaseString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace sonavel

template <>
struct std::hash<sonavel::UUID> {
    std::size_t operator()(const sonavel::UUID& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
