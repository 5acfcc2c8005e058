#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Orvane/Diarizer.h"
#include "Orvane/Pyannote/PyannoteConfig.h"
#include "TessarCore/ModelDownloader.h"
#include "TessarCore/ModelManager.h"

namespace orvane {

struct PyannoteModels;
class PyannoteDiarizer;
class PyannoteDiarizerActor;

// Finds, loads and releases the four Pyannote models for a ModelManager, and builds a fresh diarizer over
// whatever set is loaded.
class PyannoteModelLoader : public tessar::ModelLoader, public std::enable_shared_from_this<PyannoteModelLoader> {
public:
    // Stores the arguments; nothing is loaded. The configuration is shared, not copied.
    PyannoteModelLoader(std::shared_ptr<PyannoteConfig> config, tessar::ModelInfo segmenterModelInfo,
                        tessar::ModelInfo embedderModelInfo, tessar::ModelInfo pldaModelInfo);
    ~PyannoteModelLoader() override;

    const std::shared_ptr<PyannoteConfig>& pyannoteConfig() const { return config_; }
    // The loaded set, or null. A snapshot: a later load or unload does not change a set already taken.
    std::shared_ptr<const PyannoteModels> models() const;

    std::optional<std::string> modelFolder() const override;
    // The configured model folder unchanged (its contents are not checked); otherwise the repository folder
    // that holds the three models' patterns, from the local hub cache or, when allowed, a download.
    std::string resolveModels(const tessar::ModelDownloader& downloader,
                              const tessar::ModelDownloader::ProgressCallback& progressCallback) override;
    // Loads the segmenter, then the embedder with its preprocessor and PLDA projector, from `folder`.
    // Without prewarm the new set replaces the held one; with prewarm it is dropped. On failure the held
    // set is unchanged.
    void load(const std::string& folder, bool prewarm) override;
    void unload() override;

    // A new diarizer over the loaded set, with a fresh clusterer and the embedder worker count read now.
    // Throws OrvaneError.modelUnavailable("Pyannote models are not loaded") without a set. The loader must
    // be owned by a shared pointer (the diarizer keeps it).
    std::shared_ptr<PyannoteDiarizer> makeDiarizer();

private:
    std::shared_ptr<PyannoteConfig> config_;
    tessar::ModelInfo segmenterModelInfo_;
    tessar::ModelInfo embedderModelInfo_;
    tessar::ModelInfo pldaModelInfo_;
    mutable std::mutex lock_;
    std::shared_ptr<const PyannoteModels> models_;
};

// The Diarizer of one loaded Pyannote set: model handling goes to the loader, diarizations to its actor.
class PyannoteDiarizer : public Diarizer {
public:
    PyannoteDiarizer(std::shared_ptr<PyannoteModelLoader> loader, std::shared_ptr<tessar::ModelDownloader> downloader,
                     std::unique_ptr<PyannoteDiarizerActor> diarizerActor);
    ~PyannoteDiarizer() override;

    const std::shared_ptr<PyannoteModelLoader>& loader() const { return loader_; }
    const tessar::ModelDownloader& downloader() const { return *downloader_; }
    PyannoteDiarizerActor& diarizerActor() const { return *diarizerActor_; }

    std::optional<std::filesystem::path> modelFolder() const override;
    // Loaded while the loader holds a set, else unloaded.
    tessar::ModelState modelState() const override;
    void downloadModels() override;
    void downloadModels(const tessar::ModelDownloader::ProgressCallback& progressCallback);
    void loadModels() override;
    void unloadModels() override;
    DiarizationResult diarize(const std::vector<float>& audioArray, const DiarizationOptions* options,
                              const DiarizationProgressCallback& progressCallback) override;
    using Diarizer::diarize;

private:
    std::shared_ptr<PyannoteModelLoader> loader_;
    std::shared_ptr<tessar::ModelDownloader> downloader_;
    std::unique_ptr<PyannoteDiarizerActor> diarizerActor_;
};

}  // namespace orvane
