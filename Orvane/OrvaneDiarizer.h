#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Orvane/Diarizer.h"
#include "Orvane/Pyannote/PyannoteConfig.h"
#include "TessarCore/ModelDownloader.h"
#include "TessarCore/ModelManager.h"

namespace orvane {

// The package's default diarizer: the core model manager's download-and-load state machine, with a
// diarize operation fixed at construction.
class OrvaneDiarizer : public tessar::ModelManager, public Diarizer {
public:
    using DiarizeFunction = std::function<DiarizationResult(const std::vector<float>& audioArray,
                                                            const DiarizationOptions* options,
                                                            const DiarizationProgressCallback& progressCallback)>;

    // An empty `diarize` selects the default: every call builds a fresh Pyannote diarizer over the models
    // loaded at that moment, so the loader must then be a PyannoteModelLoader (else
    // OrvaneError.invalidConfiguration).
    OrvaneDiarizer(std::shared_ptr<tessar::ModelLoader> loader, std::shared_ptr<tessar::ModelDownloader> downloader,
                   DiarizeFunction diarize);

    // The Pyannote stack over `config`; without a downloader, one over the configuration's download settings.
    static std::shared_ptr<OrvaneDiarizer> pyannote(std::shared_ptr<PyannoteConfig> config,
                                                    tessar::ModelInfo segmenterModelInfo,
                                                    tessar::ModelInfo embedderModelInfo,
                                                    tessar::ModelInfo pldaModelInfo,
                                                    std::shared_ptr<tessar::ModelDownloader> downloader = nullptr);

    std::optional<std::filesystem::path> modelFolder() const override { return ModelManager::modelFolder(); }
    tessar::ModelState modelState() const override { return ModelManager::modelState(); }
    void downloadModels() override { ModelManager::downloadModels({}); }
    // The callback receives the hub download's progress.
    void downloadModels(const tessar::ModelDownloader::ProgressCallback& progressCallback) override {
        ModelManager::downloadModels(progressCallback);
    }
    void loadModels() override { ModelManager::loadModels(); }
    void unloadModels() override { ModelManager::unloadModels(); }
    DiarizationResult diarize(const std::vector<float>& audioArray, const DiarizationOptions* options,
                              const DiarizationProgressCallback& progressCallback) override;
    using Diarizer::diarize;

private:
    DiarizeFunction diarize_;
};

}  // namespace orvane
