/*
 * Lists the inputs worth recording from and puts the best first. all() reads the server's sources,
 * gives each a transport code through transportOf() and drops the unusable ones; candidates() adds
 * the current default input and lets rank() order the list. MicCapture starts from that list and
 * moves down it when an input stays silent.
 */
#include "Sonavel/Audio/InputDevice.h"

#include <algorithm>

#include "Platform/Audio/AudioEngine.h"

namespace sonavel {

namespace {

// How a source's properties map to a transport, first match wins. Virtual sources are what
// PipeWire marks as such and the server's abstract devices; a filter (echo cancelling, noise
// suppression) sits on a real microphone and stays usable.
struct TransportRule {
    enum class Field { mediaClass, deviceClass, bus, formFactor } field;
    const char* value;
    std::uint32_t transport;
};

// Row order matters: a source of class Audio/Source/Virtual on bus usb comes out virtual, not usb,
// and so is left out by all(). The form factor counts only when no row above it matched.
constexpr TransportRule transportRules[] = {
    {TransportRule::Field::mediaClass, "Audio/Source/Virtual", InputDevice::virtualDevice},
    {TransportRule::Field::deviceClass, "abstract", InputDevice::virtualDevice},
    {TransportRule::Field::bus, "usb", InputDevice::usb},
    {TransportRule::Field::bus, "bluetooth", InputDevice::bluetooth},
    {TransportRule::Field::bus, "firewire", fourCC("1394")},
    {TransportRule::Field::bus, "thunderbolt", fourCC("thun")},
    {TransportRule::Field::bus, "pci", InputDevice::builtIn},
    {TransportRule::Field::bus, "isa", InputDevice::builtIn},
    {TransportRule::Field::bus, "platform", InputDevice::builtIn},
    {TransportRule::Field::formFactor, "internal", InputDevice::builtIn},
};

}  // namespace

std::uint32_t InputDevice::transportOf(const platform::AudioHardwareDevice& device) {
    for (const auto& rule : transportRules) {
        const std::string* field = nullptr;
        // Every Field value needs a case here, because the pointer is dereferenced right after the
        // switch.
        switch (rule.field) {
        case TransportRule::Field::mediaClass: field = &device.mediaClass; break;
        case TransportRule::Field::deviceClass: field = &device.deviceClass; break;
        case TransportRule::Field::bus: field = &device.bus; break;
        case TransportRule::Field::formFactor: field = &device.formFactor; break;
        }
        if (*field == rule.value) return rule.transport;
    }
    // Unknown hardware is kept by all() and ranks like an external input.
    return 0;
}

std::vector<InputDevice> InputDevice::all() {
    std::vector<platform::AudioHardwareDevice> sources;
    try {
        sources = platform::AudioEngine::inputDevices();
    } catch (const platform::SoundServerError&) {
        // Empty can also mean there are no inputs; MicCapture::watchStream() asks the server again
        // to tell the two apart.
        return {};
    }
    std::vector<InputDevice> result;
    for (const auto& s : sources) {
        if (s.inputChannels == 0) continue;
        const std::uint32_t transport = transportOf(s);
        if (transport == aggregate || transport == virtualDevice) continue;
        // The values follow the declaration order of InputDevice's fields, so the two must change
        // together.
        result.push_back({s.id, s.name.empty() ? "?" : s.name, transport, s.running, s.serverName});
    }
    return result;
}

std::vector<InputDevice> InputDevice::rank(std::vector<InputDevice> devices, std::optional<std::uint32_t> defaultID) {
    auto score = [&](const InputDevice& d) {
        // Lower is better, and each weight exceeds the sum of those after it, so a later criterion
        // only breaks ties. A running built-in input that is not the default scores 0+2+1=3 and
        // beats an idle external default at 4+0+0=4. Without a default, all devices get the same
        // 2.
        return (d.running ? 0 : 4) + (defaultID && d.id == *defaultID ? 0 : 2) + (d.transport == builtIn ? 1 : 0);
    };
    std::stable_sort(devices.begin(), devices.end(),
                     [&](const InputDevice& a, const InputDevice& b) { return score(a) < score(b); });
    return devices;
}

std::vector<InputDevice> InputDevice::candidates() {
    std::optional<std::uint32_t> defaultID;
    // With no default input the optional stays empty and the other two criteria decide.
    if (auto d = platform::AudioEngine::defaultInputDevice()) defaultID = d->id;
    return rank(all(), defaultID);
}

}  // namespace sonavel
