/*
 * Builds the Pyannote configuration and the descriptors that identify its three models. Both
 * constructors end in the same base initialisation; the hub form first packs its separate fields
 * into a download configuration. The segmenter and embedder descriptors accept overrides, while
 * the clusterer's is fixed.
 */
#include "Orvane/Pyannote/PyannoteConfig.h"

#include <utility>

#include "Orvane/Diarizer.h"

namespace orvane {

namespace {

// Leaves out the fields that concern loading, logging and workers, which travel to the main
// constructor as separate arguments.
tessar::ModelDownloadConfig downloadConfigOf(const PyannoteConfig::HubArguments& a) {
    tessar::ModelDownloadConfig config;
    config.downloadBase = a.downloadBase;
    config.modelRepo = a.modelRepo;
    config.modelToken = a.modelToken;
    config.modelFolder = a.modelFolder;
    config.useBackgroundSession = a.useBackgroundDownloadSession;
    config.endpoint = a.modelEndpoint;
    config.revision = a.downloadRevision;
    return config;
}

// The weight variants were chosen by the running system's version. Every system this package supports
// runs the newer, smaller variants, so the older ones are used only when a caller names them.
constexpr bool kSystemRunsNewerVariants = true;

}  // namespace

// The base constructor takes verbose and logLevel before load. The flags are all bool, so swapping
// them would still compile.
PyannoteConfig::PyannoteConfig(std::optional<tessar::ModelDownloadConfig> modelDownloadConfig, bool download,
                               bool load, bool verbose, tessar::Logging::LogLevel logLevel, bool fullRedundancy,
                               int64_t concurrentSegmenterWorkers, std::optional<int64_t> concurrentEmbedderWorkers,
                               std::shared_ptr<Diarizer> diarizer)
    : OrvaneConfig(std::move(modelDownloadConfig), download, verbose, logLevel, load, std::move(diarizer)),
      fullRedundancy(fullRedundancy),
      concurrentSegmenterWorkers(concurrentSegmenterWorkers),
      concurrentEmbedderWorkers(concurrentEmbedderWorkers) {}

// Only the diarizer is moved out of the arguments. The order in which arguments are evaluated is
// unspecified, so nothing else read here may be moved from.
PyannoteConfig::PyannoteConfig(HubArguments a)
    : PyannoteConfig(downloadConfigOf(a), a.download, a.load, a.verbose, a.logLevel, a.fullRedundancy,
                     a.concurrentSegmenterWorkers, a.concurrentEmbedderWorkers, std::move(a.diarizer)) {}

tessar::ModelInfo PyannoteModelInfo::segmenter(std::optional<std::string> version,
                                               std::optional<std::string> variant,
                                               platform::MLComputeUnits computeUnits) {
    tessar::ModelInfo info;
    // Only an absent value gets the default; an empty string passed by the caller is kept.
    info.version = version ? std::move(version) : std::optional<std::string>("pyannote-v3");
    info.variant = variant ? std::move(variant) : std::optional<std::string>(kSystemRunsNewerVariants ? "W8A16" : "W32A32");
    info.name = "speaker_segmenter";
    info.computeUnits = computeUnits;
    return info;
}

// Resolves its defaults as segmenter does, but its alternative variant is W16A16, not W32A32.
tessar::ModelInfo PyannoteModelInfo::embedder(std::optional<std::string> version,
                                              std::optional<std::string> variant,
                                              platform::MLComputeUnits computeUnits) {
    tessar::ModelInfo info;
    info.version = version ? std::move(version) : std::optional<std::string>("pyannote-v3");
    info.variant = variant ? std::move(variant) : std::optional<std::string>(kSystemRunsNewerVariants ? "W8A16" : "W16A16");
    info.name = "speaker_embedder";
    info.computeUnits = computeUnits;
    return info;
}

// Takes no overrides: version, variant and CPU execution are the same for every caller.
tessar::ModelInfo PyannoteModelInfo::plda() {
    tessar::ModelInfo info;
    info.version = "pyannote-v4";
    info.variant = "W32A32";
    info.name = "speaker_clusterer";
    info.computeUnits = platform::MLComputeUnits::cpuOnly;
    return info;
}

}  // namespace orvane
