/*
 * Builds the configuration object and supplies the stock download settings when the caller gives
 * none.
 */
#include "Orvane/OrvaneConfig.h"

#include <utility>

#include "Orvane/Diarizer.h"
#include "TessarCore/External/Hub/HubApi.h"

namespace orvane {

// Supplied download settings replace the defaults as a whole. Nothing is merged, so a caller who
// sets only a token does not get defaultModelRepo filled in here.
OrvaneConfig::OrvaneConfig(std::optional<tessar::ModelDownloadConfig> modelDownloadConfig, bool download,
                           bool verbose, tessar::Logging::LogLevel logLevel, bool load,
                           std::shared_ptr<Diarizer> diarizer)
    : diarizer(std::move(diarizer)),
      modelDownloadConfig(modelDownloadConfig ? std::move(*modelDownloadConfig) : defaultModelDownloadConfig()),
      verbose(verbose),
      logLevel(logLevel),
      download(download),
      load(load) {}

tessar::ModelDownloadConfig OrvaneConfig::defaultModelDownloadConfig() {
    // The optional fields are cleared explicitly, so the result does not depend on the initial
    // values in ModelDownloadConfig.
    tessar::ModelDownloadConfig config;
    config.downloadBase = std::nullopt;
    config.modelRepo = defaultModelRepo;
    config.modelToken = std::nullopt;
    config.modelFolder = std::nullopt;
    config.useBackgroundSession = false;
    config.endpoint = tessar::HubApi::defaultEndpoint;
    config.revision = defaultRevision;
    return config;
}

}  // namespace orvane
