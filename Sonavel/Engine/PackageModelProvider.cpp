#include <stdexcept>

#include "Sonavel/Engine/Pipelines.h"

namespace sonavel {

// The speech facade and the speaker package are not part of this build yet: every preparation
// ends with this clear error instead of a pipeline.
ModelProvider packageModelProvider() {
    ModelProvider p;
    p.downloadSpeech = [](const std::string&, const std::filesystem::path&,
                          const std::function<void(double)>&) -> std::filesystem::path {
        throw std::runtime_error("o reconhecimento de fala ainda não faz parte desta versão");
    };
    p.loadSpeech = [](const std::string&, const std::filesystem::path&,
                      const std::filesystem::path&) -> std::shared_ptr<SpeechPipeline> {
        throw std::runtime_error("o reconhecimento de fala ainda não faz parte desta versão");
    };
    p.loadSpeakers = [](const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                        bool) -> std::shared_ptr<SpeakerPipeline> {
        throw std::runtime_error("a separação de vozes ainda não faz parte desta versão");
    };
    return p;
}

}  // namespace sonavel
