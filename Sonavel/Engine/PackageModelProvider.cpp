#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Narvox/Core/Constants.h"
#include "Narvox/Core/Narvox.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Engine/Pipelines.h"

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

}  // namespace

std::string modelHubEndpoint() {
    if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint && *endpoint) return endpoint;
    return std::string(narvox::Constants::defaultRemoteEndpoint);
}

ModelProvider packageModelProvider() {
    ModelProvider p;
    p.downloadSpeech = [](const std::string& variant, const fs::path& downloadBase,
                          const std::function<void(double)>& progress) -> fs::path {
        return narvox::Narvox::download(variant, downloadBase, false, Engine::speechRepo, std::nullopt,
                                        modelHubEndpoint(), [&progress](const platform::Progress& report) {
                                            if (progress) progress(report.fractionCompleted());
                                        });
    };
    p.loadSpeech = [](const std::string& variant, const fs::path& downloadBase,
                      const fs::path& folder) -> std::shared_ptr<SpeechPipeline> {
        auto narvox = std::make_unique<narvox::Narvox>(narvox::NarvoxConfig({.model = variant,
                                                                             .downloadBase = downloadBase,
                                                                             .modelFolder = folder.string(),
                                                                             .verbose = false,
                                                                             .logLevel = tessar::Logging::LogLevel::info,
                                                                             .prewarm = true,
                                                                             .load = true,
                                                                             .download = false}));
        return std::make_shared<NarvoxSpeech>(std::move(narvox));
    };
    p.loadSpeakers = [](const fs::path&, const std::optional<fs::path>&, bool) -> std::shared_ptr<SpeakerPipeline> {
        throw std::runtime_error("a separação de vozes ainda não faz parte desta versão");
    };
    return p;
}

}  // namespace sonavel
