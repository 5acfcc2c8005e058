#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {
struct AudioHardwareDevice;
}

namespace sonavel {

// Four-character transport codes, as the ranking and the exclusions speak of them.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// One input device of the sound server that can record the user's voice.
struct InputDevice {
    std::uint32_t id = 0;  // the server's source index
    std::string name;      // "?" when the server gives none
    std::uint32_t transport = 0;
    bool running = false;  // some client is recording from it
    std::string serverName;

    static constexpr std::uint32_t builtIn = fourCC("bltn");
    static constexpr std::uint32_t aggregate = fourCC("grup");
    static constexpr std::uint32_t virtualDevice = fourCC("virt");
    static constexpr std::uint32_t usb = fourCC("usb ");
    static constexpr std::uint32_t bluetooth = fourCC("blue");

    // The server's inputs that are not monitors, have channels and are neither virtual nor
    // aggregate, in the server's order. Empty when the server cannot be asked.
    static std::vector<InputDevice> all();
    // all() ranked for recording: running before idle, the default input before others, external
    // before built-in; equal ranks keep the server's order.
    static std::vector<InputDevice> candidates();
    // The ranking itself, for a known list and default.
    static std::vector<InputDevice> rank(std::vector<InputDevice> devices, std::optional<std::uint32_t> defaultID);

    // What the server's properties say about the hardware, as a transport code (0 when unknown).
    static std::uint32_t transportOf(const platform::AudioHardwareDevice& device);
};

}  // namespace sonavel
