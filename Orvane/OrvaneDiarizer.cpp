/*
 * Connects the model manager's download and load handling to a diarize function chosen at
 * construction. The pyannote factory builds the loader and leaves that function empty, which makes
 * the constructor derive one from the loader. Each diarize call then simply runs the stored
 * function.
 */
#include "Orvane/OrvaneDiarizer.h"

#include <utility>

#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/PyannoteModelManager.h"

namespace orvane {

namespace {

// Checks the loader type now, so an unsuitable loader fails at construction and not at the first
// recording. The returned function holds a shared pointer that keeps the loader alive.
OrvaneDiarizer::DiarizeFunction defaultDiarize(const std::shared_ptr<tessar::ModelLoader>& loader) {
    auto pyannoteLoader = std::dynamic_pointer_cast<PyannoteModelLoader>(loader);
    if (!pyannoteLoader) {
        throw OrvaneError::invalidConfiguration(
            "OrvaneDiarizer needs a diarize function unless its loader is a PyannoteModelLoader");
    }
    // Every call gets its own diarizer, actor and clusterer; only the model objects are shared.
    return [pyannoteLoader](const std::vector<float>& audioArray, const DiarizationOptions* options,
                            const DiarizationProgressCallback& progressCallback) {
        const auto diarizer = pyannoteLoader->makeDiarizer();
        return diarizer->diarize(audioArray, options, progressCallback);
    };
}

}  // namespace

// The loader is copied into the base rather than moved, because defaultDiarize still needs it
// afterwards: the base is initialized before diarize_.
OrvaneDiarizer::OrvaneDiarizer(std::shared_ptr<tessar::ModelLoader> loader,
                               std::shared_ptr<tessar::ModelDownloader> downloader, DiarizeFunction diarize)
    : ModelManager(loader, std::move(downloader)), diarize_(diarize ? std::move(diarize) : defaultDiarize(loader)) {}

std::shared_ptr<OrvaneDiarizer> OrvaneDiarizer::pyannote(std::shared_ptr<PyannoteConfig> config,
                                                         tessar::ModelInfo segmenterModelInfo,
                                                         tessar::ModelInfo embedderModelInfo,
                                                         tessar::ModelInfo pldaModelInfo,
                                                         std::shared_ptr<tessar::ModelDownloader> downloader) {
    // Checked here because the next lines read the configuration.
    if (!config) throw OrvaneError::invalidConfiguration("PyannoteModelLoader needs a configuration");
    // Has to happen before config is moved into the loader below, after which the pointer is
    // empty.
    if (!downloader) downloader = std::make_shared<tessar::ModelDownloader>(config->modelDownloadConfig);
    auto loader = std::make_shared<PyannoteModelLoader>(std::move(config), std::move(segmenterModelInfo),
                                                        std::move(embedderModelInfo), std::move(pldaModelInfo));
    // The null function selects defaultDiarize, whose type check passes because the loader was
    // just created as a PyannoteModelLoader.
    return std::make_shared<OrvaneDiarizer>(std::move(loader), std::move(downloader), nullptr);
}

DiarizationResult OrvaneDiarizer::diarize(const std::vector<float>& audioArray, const DiarizationOptions* options,
                                          const DiarizationProgressCallback& progressCallback) {
    // Does not trigger loading itself. Orvane::diarize calls ensureModelsLoaded first, and direct
    // callers have to do the same.
    return diarize_(audioArray, options, progressCallback);
}

}  // namespace orvane
