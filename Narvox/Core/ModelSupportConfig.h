#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace narvox {

// What one kind of device can run: its default model folder and the folders it supports.
struct ModelSupport {
    std::string defaultModel;  // "default" in the coded form
    std::vector<std::string> supported;
    // Known models the device cannot run; derived, never coded.
    std::vector<std::string> disabled;

    ModelSupport() = default;
    ModelSupport(std::string defaultModel, std::vector<std::string> supported,
                 std::vector<std::string> disabled = {})
        : defaultModel(std::move(defaultModel)),
          supported(std::move(supported)),
          disabled(std::move(disabled)) {}

    bool operator==(const ModelSupport&) const = default;
};

// One row of the table: hardware model identifier prefixes and what they support.
struct DeviceSupport {
    std::optional<std::string> chips;
    std::vector<std::string> identifiers;
    ModelSupport models;

    DeviceSupport() = default;
    DeviceSupport(std::optional<std::string> chips, std::vector<std::string> identifiers, ModelSupport models)
        : chips(std::move(chips)), identifiers(std::move(identifiers)), models(std::move(models)) {}
};

// The device model-support table, as published in a model repository's "config.json" or built in.
class ModelSupportConfig {
public:
    ModelSupportConfig(std::string repoName, std::string repoVersion,
                       std::vector<DeviceSupport> deviceSupports, bool includeFallback = true);

    // Reads the model-support file's object; always merges with the built-in table when the name asks for it.
    static ModelSupportConfig fromJSON(const nlohmann::ordered_json& object);
    static ModelSupportConfig decode(std::string_view jsonText);
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;

    // The row whose identifier is the longest prefix of the device name, else the catch-all entry.
    ModelSupport modelSupport(const std::string& deviceName) const;

    static std::vector<DeviceSupport> mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                                                         const std::vector<DeviceSupport>& fallback);
    void computeDisabledModels();

    std::string repoName;
    std::string repoVersion;
    std::vector<DeviceSupport> deviceSupports;
    std::vector<std::string> knownModels;
    DeviceSupport defaultSupport;

private:
    void build(bool includeFallback);
};

}  // namespace narvox
