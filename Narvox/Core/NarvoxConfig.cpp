/*
 * Moves the caller's arguments into the configuration and works out the values the pipeline falls
 * back to when a setting is absent. The effective getters compute their answer on each call, so
 * later edits to the public fields take effect there.
 */
#include "Narvox/Core/NarvoxConfig.h"

#include "Narvox/Core/Constants.h"
#include "Narvox/Utilities/WhisperError.h"
#include "TessarCore/RepoId.h"

namespace narvox {

// Each member reads only its own argument, so the moves don't depend on the order in which members
// are declared.
NarvoxConfig::NarvoxConfig(Arguments a)
    : model(std::move(a.model)),
      downloadBase(std::move(a.downloadBase)),
      modelRepo(std::move(a.modelRepo)),
      modelToken(std::move(a.modelToken)),
      modelEndpoint(std::move(a.modelEndpoint)),
      modelFolder(std::move(a.modelFolder)),
      tokenizerFolder(std::move(a.tokenizerFolder)),
      computeOptions(a.computeOptions),
      audioInputConfigStorage(std::move(a.audioInputConfig)),
      audioProcessor(std::move(a.audioProcessor)),
      featureExtractor(std::move(a.featureExtractor)),
      audioEncoder(std::move(a.audioEncoder)),
      textDecoder(std::move(a.textDecoder)),
      logitsFilters(std::move(a.logitsFilters)),
      segmentSeeker(std::move(a.segmentSeeker)),
      voiceActivityDetector(std::move(a.voiceActivityDetector)),
      verbose(a.verbose),
      logLevel(a.logLevel),
      prewarm(a.prewarm),
      load(a.load),
      download(a.download),
      useBackgroundDownloadSession(a.useBackgroundDownloadSession) {}

std::optional<std::filesystem::path> NarvoxConfig::effectiveTokenizerFolder() const {
    if (tokenizerFolder) return tokenizerFolder;
    return downloadBase;
}

tessar::Logging::LogLevel NarvoxConfig::effectiveLogLevel() const {
    // A false verbose wins over any logLevel, even one set explicitly.
    return verbose ? logLevel : tessar::Logging::LogLevel::none;
}

std::string NarvoxConfig::effectiveModelEndpoint() const {
    // Only an absent endpoint gets the default; a string that was set is returned unchanged.
    return modelEndpoint.value_or(std::string(Constants::defaultRemoteEndpoint));
}

std::string NarvoxConfig::effectiveModelRepo() const {
    const std::string repo = modelRepo.value_or(defaultModelRepo);
    // Checked after the fallback, so the default repository has to pass as well.
    if (!tessar::isValidRepoId(repo)) {
        throw WhisperError::modelsUnavailable("Invalid model repository '" + repo + "': expected owner/name");
    }
    return repo;
}

}  // namespace narvox
