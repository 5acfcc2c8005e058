#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TessarCore/Logging.h"
#include "TessarCore/ModelDownloader.h"

namespace orvane {

class Diarizer;

// What every diarizer needs: where the models come from, logging, what to do at construction, and an
// optional ready-made diarizer. Fields may be changed after construction; the readers named on each field
// see the change at their next use.
class OrvaneConfig {
public:
    static constexpr const char* defaultModelRepo = "tessarinc/orvane-coreml";
    static constexpr const char* defaultRevision = "main";

    // Absent download settings become defaultModelDownloadConfig().
    explicit OrvaneConfig(std::optional<tessar::ModelDownloadConfig> modelDownloadConfig = std::nullopt,
                          bool download = true, bool verbose = false,
                          tessar::Logging::LogLevel logLevel = tessar::Logging::LogLevel::info, bool load = true,
                          std::shared_ptr<Diarizer> diarizer = nullptr);
    virtual ~OrvaneConfig() = default;

    // The public hub, the package's repository, revision "main"; no base, token, folder or background session.
    static tessar::ModelDownloadConfig defaultModelDownloadConfig();

    // Used by the facade in place of the built-in stack when present.
    std::shared_ptr<Diarizer> diarizer;
    tessar::ModelDownloadConfig modelDownloadConfig;
    // The package logs at logLevel when verbose, else nothing.
    bool verbose = false;
    tessar::Logging::LogLevel logLevel = tessar::Logging::LogLevel::info;
    // Download at construction; also whether resolving the models may contact the hub.
    bool download = true;
    // Load at construction.
    bool load = true;

protected:
    OrvaneConfig(const OrvaneConfig&) = default;
    OrvaneConfig& operator=(const OrvaneConfig&) = default;
};

}  // namespace orvane
