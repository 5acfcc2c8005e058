#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Narvox/Core/Constants.h"
#include "Narvox/Core/Narvox.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Orvane/Orvane.h"
#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/PyannoteConfig.h"
#include "Platform/Foundation/FileReading.h"
#include "Platform/ML/MLModelError.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Engine/Pipelines.h"
#include "TessarCore/External/Hub/HubErrors.h"

namespace sonavel {

namespace fs = std::filesystem;

namespace {

// The loaded speech package: the segments of every result, in audio order.
class NarvoxSpeech : public SpeechPipeline {
public:
    explicit NarvoxSpeech(std::unique_ptr<narvox::Narvox> narvox) : narvox_(std::move(narvox)) {}

    std::vector<narvox::TranscriptionSegment> transcribe(const std::vector<float>& samples,
                                                         const narvox::DecodingOptions& options) override {
        std::vector<narvox::TranscriptionSegment> all;
        for (const auto& result : narvox_->transcribe(samples, options)) {
            if (!result) continue;
            auto segments = result->segments();
            all.insert(all.end(), std::make_move_iterator(segments.begin()),
                       std::make_move_iterator(segments.end()));
        }
        return all;
    }

private:
    std::unique_ptr<narvox::Narvox> narvox_;
};

// The loaded speaker package: turns in seconds from the first sample, and the clusters' centroids.
class OrvaneSpeakers : public SpeakerPipeline {
public:
    explicit OrvaneSpeakers(std::unique_ptr<orvane::Orvane> orvane) : orvane_(std::move(orvane)) {}

    Diarization diarize(const std::vector<float>& samples) override {
        const orvane::DiarizationResult result = orvane_->diarize(samples);
        Diarization out;
        out.segments.reserve(result.segments.size());
        for (const auto& segment : result.segments) {
            std::optional<int> cluster;
            if (auto id = segment.speaker.speakerId(); id && *id >= 0 && *id <= INT_MAX) cluster = int(*id);
            out.segments.push_back({cluster, segment.startTime, segment.endTime});
        }
        for (const auto& [id, centroid] : result.speakerCentroidEmbeddings) {
            if (id >= 0 && id <= INT_MAX) out.speakerCentroidEmbeddings.emplace(int(id), centroid);
        }
        return out;
    }

private:
    std::unique_ptr<orvane::Orvane> orvane_;
};

// Builds a pipeline, turning the failures that come from the model files themselves into
// ModelFolderDamaged; every other failure (network, hub, configuration) passes unchanged.
template <typename Build>
auto classifyingFolderDamage(Build&& build) -> decltype(build()) {
    try {
        return build();
    } catch (const platform::MLModelError& error) {
        if (error.code() == platform::MLModelError::Code::predictionCancelled) throw;
        throw ModelFolderDamaged(error.what());
    } catch (const narvox::WhisperError& error) {
        if (error.errorCase() != narvox::WhisperError::Case::modelsUnavailable) throw;
        throw ModelFolderDamaged(error.what());
    } catch (const orvane::OrvaneError& error) {
        if (error.kind() != orvane::OrvaneError::Kind::modelUnavailable &&
            error.kind() != orvane::OrvaneError::Kind::invalidModelOutput)
            throw;
        throw ModelFolderDamaged(error.what());
    }
}

// Whether a tokenizer file of the folder is there but holds no JSON object (the zeros or the empty
// file a power cut leaves of a file not yet on the disk): the package passes over it and asks the
// hub for the tokenizer, and where the hub cannot give it (no network, a mirror of our models only)
// the load fails on every start while the folder stays as it is.
bool holdsDamagedTokenizer(const fs::path& folder) {
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder / name, ec))) continue;
        const auto text = platform::readRegularFile(folder / name, std::size_t(256) << 20);
        if (!text) return true;
        const auto json = nlohmann::json::parse(*text, nullptr, false);
        if (json.is_discarded() || !json.is_object()) return true;
    }
    return false;
}

// The hub's listing of a repository's revision was not found: a mirror without the repository, or
// the proxy of a closed network answering 404 to every address. The hub's error names only the
// revision ("main"), which the user would read as the missing model.
bool listingNotFound(const tessar::Hub::HubClientError& error, const std::string& revision) {
    return error.errorCase() == tessar::Hub::HubClientError::Case::fileNotFound && error.detail() == revision;
}

}  // namespace

std::string modelHubEndpoint() {
    if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint && *endpoint) return endpoint;
    return std::string(narvox::Constants::defaultRemoteEndpoint);
}

ModelProvider packageModelProvider() {
    ModelProvider p;
    p.downloadSpeech = [](const std::string& variant, const fs::path& downloadBase,
                          const std::function<void(double)>& progress) -> fs::path {
        try {
            return narvox::Narvox::download(variant, downloadBase, false, Engine::speechRepo, std::nullopt,
                                            modelHubEndpoint(), [progress](const platform::Progress& report) {
                                                if (progress) progress(report.fractionCompleted());
                                            });
        } catch (const narvox::WhisperError& error) {
            // The hub's listing has no folder of that name (a mirror without it, a name mistyped
            // in the settings), or more than one.
            if (error.errorCase() != narvox::WhisperError::Case::modelsUnavailable) throw;
            if (std::string_view(error.what()).find("Multiple") != std::string_view::npos)
                throw std::runtime_error("o servidor de modelos tem mais de um modelo de transcrição com o nome " +
                                         variant);
            throw std::runtime_error("o servidor de modelos não tem o modelo de transcrição " + variant);
        } catch (const tessar::Hub::HubClientError& error) {
            if (!listingNotFound(error, "main")) throw;
            throw std::runtime_error("o servidor de modelos não tem o modelo de transcrição " + variant);
        }
    };
    p.loadSpeech = [](const std::string& variant, const fs::path& downloadBase,
                      const fs::path& folder) -> std::shared_ptr<SpeechPipeline> {
        try {
            return classifyingFolderDamage([&]() -> std::shared_ptr<SpeechPipeline> {
                auto narvox = std::make_unique<narvox::Narvox>(
                    narvox::NarvoxConfig({.model = variant,
                                          .downloadBase = downloadBase,
                                          .modelFolder = folder.string(),
                                          .verbose = false,
                                          .logLevel = tessar::Logging::LogLevel::info,
                                          .prewarm = true,
                                          .load = true,
                                          .download = false}));
                return std::make_shared<NarvoxSpeech>(std::move(narvox));
            });
        } catch (const ModelFolderDamaged&) {
            throw;
        } catch (const std::exception&) {
            if (holdsDamagedTokenizer(folder))
                throw ModelFolderDamaged("o tokenizador do modelo de transcrição está danificado");
            throw;
        }
    };
    p.loadSpeakers = [](const fs::path& downloadBase, const std::optional<fs::path>& folder,
                        bool download) -> std::shared_ptr<SpeakerPipeline> {
        orvane::PyannoteConfig::HubArguments a;
        a.downloadBase = downloadBase.string();
        a.modelRepo = Engine::speakerRepo;
        a.modelToken = std::nullopt;
        if (folder) a.modelFolder = folder->string();
        a.download = download;
        a.useBackgroundDownloadSession = false;
        a.modelEndpoint = modelHubEndpoint();
        a.downloadRevision = "main";
        a.load = true;
        a.verbose = false;
        a.logLevel = tessar::Logging::LogLevel::info;
        a.fullRedundancy = true;
        a.concurrentSegmenterWorkers = 4;
        a.concurrentEmbedderWorkers = std::nullopt;
        a.diarizer = nullptr;
        try {
            return classifyingFolderDamage([&]() -> std::shared_ptr<SpeakerPipeline> {
                auto orvane =
                    std::make_unique<orvane::Orvane>(std::make_shared<orvane::PyannoteConfig>(std::move(a)));
                return std::make_shared<OrvaneSpeakers>(std::move(orvane));
            });
        } catch (const tessar::Hub::HubClientError& error) {
            if (!download || !listingNotFound(error, "main")) throw;
            throw std::runtime_error("o servidor de modelos não tem os modelos de separação de vozes");
        }
    };
    return p;
}

}  // namespace sonavel
