/*
 * Decides which speech models a device may use, from a table of device rows read from JSON or
 * passed in. Construction may merge in the built-in fallback table, then derives the known models,
 * the default entry and each row's disabled list, in that order because each step reads the one
 * before. Lookups afterwards match a device name against the identifiers as prefixes. Encoding
 * writes just the source fields, since the derived ones are rebuilt on reading.
 */
#include "Narvox/Core/ModelSupportConfig.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "Narvox/Core/Constants.h"
#include "Narvox/Utilities/JSONCoding.h"
#include "Narvox/Utilities/PackageLog.h"

namespace narvox {

namespace {

using coding::Json;

// Upper bound for rows times distinct models in a decoded table. The test is strict: 1000 rows
// with 1000 models just pass.
constexpr double kMaxRowsTimesModels = 1e6;

// Drops repeats but keeps the order of first appearance: b, a, b becomes b, a. A plain std::set
// would sort the names instead.
std::vector<std::string> orderedSet(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& v : values) {
        if (seen.insert(v).second) out.push_back(v);
    }
    return out;
}

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. An "é"
// stored as two bytes counts once.
size_t characterCount(const std::string& text) {
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string bracketedList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + items[i] + "\"";
    }
    return out + "]";
}

// The disabled list is not read from the JSON; computeDisabledModels fills it once the whole table
// is known.
ModelSupport modelsFromJSON(const Json& value) {
    coding::requireObject(value, "models");
    return ModelSupport(coding::asString(coding::requireKey(value, "default"), "default"),
                        coding::asStringArray(coding::requireKey(value, "supported"), "supported"));
}

DeviceSupport deviceFromJSON(const Json& value) {
    coding::requireObject(value, "device_support");
    std::optional<std::string> chips;
    if (const Json* c = coding::optionalKey(value, "chips")) chips = coding::asString(*c, "chips");
    return DeviceSupport(std::move(chips),
                         coding::asStringArray(coding::requireKey(value, "identifiers"), "identifiers"),
                         modelsFromJSON(coding::requireKey(value, "models")));
}

}  // namespace

ModelSupportConfig::ModelSupportConfig(std::string repoName, std::string repoVersion,
                                       std::vector<DeviceSupport> deviceSupports, bool includeFallback)
    : repoName(std::move(repoName)),
      repoVersion(std::move(repoVersion)),
      deviceSupports(std::move(deviceSupports)) {
    build(includeFallback);
}

// The merge must come first, because the known models are gathered from the merged rows. The
// fallback table itself has to be built with includeFallback false, or its construction would ask
// for itself.
void ModelSupportConfig::build(bool includeFallback) {
    if (includeFallback) {
        const ModelSupportConfig& fallback = Constants::fallbackModelSupportConfig();
        // The fallback's name must contain this one, not the reverse: a fallback "team/models"
        // accepts a table named "models". Tables with unrelated names stay as given.
        if (fallback.repoName.find(repoName) != std::string::npos) {
            deviceSupports = mergeDeviceSupport(deviceSupports, fallback.deviceSupports);
        }
    }
    std::vector<std::string> all;
    for (const auto& row : deviceSupports)
        all.insert(all.end(), row.models.supported.begin(), row.models.supported.end());
    knownModels = orderedSet(all);
    // Used for devices that match no row: it supports each known model and disables none.
    defaultSupport = DeviceSupport(std::nullopt, {}, ModelSupport("openai_whisper-base", knownModels, {}));
    computeDisabledModels();
}

// Gives each row the known models it does not support, in knownModels order. With known a, b, c
// and supported b, the row gets a, c. Any earlier disabled list is replaced, so this must run
// again after the rows or knownModels change.
void ModelSupportConfig::computeDisabledModels() {
    for (auto& row : deviceSupports) {
        std::set<std::string> supported(row.models.supported.begin(), row.models.supported.end());
        std::vector<std::string> disabled;
        for (const auto& model : knownModels) {
            if (!supported.count(model)) disabled.push_back(model);
        }
        row.models.disabled = std::move(disabled);
    }
}

// Combines two tables with the remote one in the lead. Remote rows keep their order and come
// first; fallback rows follow only when none of their identifiers occurs in the remote table.
std::vector<DeviceSupport> ModelSupportConfig::mergeDeviceSupport(
    const std::vector<DeviceSupport>& remote, const std::vector<DeviceSupport>& fallback) {
    std::unordered_set<std::string> remoteIdentifiers;
    for (const auto& row : remote) remoteIdentifiers.insert(row.identifiers.begin(), row.identifiers.end());

    std::vector<DeviceSupport> merged;
    for (const auto& row : remote) {
        const DeviceSupport* match = nullptr;
        // Searches for the first fallback row that shares at least one identifier; later ones that
        // also share add nothing to this row.
        for (const auto& candidate : fallback) {
            bool shares =
                std::any_of(candidate.identifiers.begin(), candidate.identifiers.end(), [&](const auto& id) {
                    return std::find(row.identifiers.begin(), row.identifiers.end(), id) !=
                           row.identifiers.end();
                });
            if (shares) {
                match = &candidate;
                break;
            }
        }
        if (!match) {
            merged.push_back(row);
            continue;
        }
        std::vector<std::string> supported = row.models.supported;
        supported.insert(supported.end(), match->models.supported.begin(), match->models.supported.end());
        // Chips, identifiers and the default model stay those of the remote row; only the
        // supported list grows. Remote a, b with fallback b, c gives a, b, c. The disabled list is
        // empty until computeDisabledModels runs.
        merged.emplace_back(row.chips, row.identifiers,
                            ModelSupport(row.models.defaultModel, orderedSet(supported), {}));
    }
    for (const auto& row : fallback) {
        bool named = std::any_of(row.identifiers.begin(), row.identifiers.end(),
                                 [&](const auto& id) { return remoteIdentifiers.count(id) > 0; });
        if (!named) merged.push_back(row);
    }
    return merged;
}

// The longest identifier that is a prefix of the device name wins. For "Dev12,3", identifiers
// "Dev1" and "Dev12" both match, with lengths 4 and 5, so the row of "Dev12" is taken. On equal
// length the earlier row stays, as the comparison is strict.
ModelSupport ModelSupportConfig::modelSupport(const std::string& deviceName) const {
    const DeviceSupport* best = nullptr;
    size_t bestLength = 0;
    for (const auto& row : deviceSupports) {
        for (const auto& identifier : row.identifiers) {
            if (deviceName.compare(0, identifier.size(), identifier) != 0 ||
                deviceName.size() < identifier.size()) {
                continue;
            }
            size_t length = characterCount(identifier);
            if (!best || length > bestLength) {
                best = &row;
                bestLength = length;
            }
        }
    }
    if (best) {
        detail::logDebug("Matched " + deviceName + " to devices: " + bracketedList(best->identifiers));
        return best->models;
    }
    detail::logInfo("No device support found for " + deviceName + ", using default");
    return defaultSupport.models;
}

// Checks the size before constructing, because the constructor is what builds the long disabled
// lists. Wrong types and oversized tables throw CodingError.
ModelSupportConfig ModelSupportConfig::fromJSON(const nlohmann::ordered_json& object) {
    coding::requireObject(object, "model support");
    std::string name = coding::asString(coding::requireKey(object, "name"), "name");
    std::string version = coding::asString(coding::requireKey(object, "version"), "version");
    const Json& rows = coding::requireKey(object, "device_support");
    if (!rows.is_array()) {
        throw CodingError(CodingError::Kind::typeMismatch,
                          "Expected to decode Array for \"device_support\".");
    }
    std::vector<DeviceSupport> devices;
    for (const auto& row : rows) devices.push_back(deviceFromJSON(row));
    // Each row lists the known models it lacks: rows x models names. A table thousands of rows
    // long naming thousands of models would take gigabytes; the real one is a few dozen of each.
    std::unordered_set<std::string> models;
    for (const auto& row : devices) models.insert(row.models.supported.begin(), row.models.supported.end());
    // The product is taken in double, so it cannot wrap around as size_t could. 2000 rows with 600
    // distinct models give 1.2 million and are refused. Models from the fallback are not counted,
    // as the merge happens later.
    if (double(devices.size()) * double(models.size()) > kMaxRowsTimesModels) {
        throw CodingError(CodingError::Kind::dataCorrupted,
                          "The model support table is too large: " + std::to_string(devices.size()) + " rows, " +
                              std::to_string(models.size()) + " models.");
    }
    return ModelSupportConfig(std::move(name), std::move(version), std::move(devices), true);
}

ModelSupportConfig ModelSupportConfig::decode(std::string_view jsonText) {
    return fromJSON(coding::parse(jsonText));
}

// Writes the rows as they stand after any merge, so the output can hold more than the JSON it was
// read from. Disabled and known models are left out, as construction derives them again.
nlohmann::ordered_json ModelSupportConfig::toJSON() const {
    Json out = Json::object();
    out["name"] = repoName;
    out["version"] = repoVersion;
    Json rows = Json::array();
    for (const auto& row : deviceSupports) {
        Json r = Json::object();
        // An absent chips value leaves the key out instead of writing null, matching the optional
        // lookup in deviceFromJSON.
        if (row.chips) r["chips"] = *row.chips;
        r["identifiers"] = row.identifiers;
        Json models = Json::object();
        models["default"] = row.models.defaultModel;
        models["supported"] = row.models.supported;
        r["models"] = std::move(models);
        rows.push_back(std::move(r));
    }
    out["device_support"] = std::move(rows);
    return out;
}

std::string ModelSupportConfig::encode() const {
    return coding::dump(toJSON());
}

}  // namespace narvox
