/*
 * Resolves a model folder, loads the speaker models from it as one set, and builds diarizers over
 * that set. The loader publishes the set through a mutex-guarded shared pointer, so readers get
 * either a complete set or null. A diarizer takes the set as it stood when it was made, together
 * with a shared reference to the loader, which handles its folder, download, load and unload
 * calls. Its audio goes straight to its actor without passing through the loader. A set must
 * therefore be loaded before a diarizer can be made.
 */
#include "Orvane/Pyannote/PyannoteModelManager.h"

#include <utility>

#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/DiarizerConfig.h"
#include "Orvane/Pyannote/PyannoteDiarizerActor.h"
#include "Orvane/Pyannote/PyannoteModels.h"
#include "Orvane/Pyannote/SpeakerEmbedderModel.h"
#include "Orvane/Pyannote/SpeakerSegmenterModel.h"
#include "Orvane/Pyannote/VBxClustering.h"
#include "TessarCore/Logging.h"
#include "TessarCore/ModelUtilities.h"

namespace orvane {

namespace fs = std::filesystem;
using tessar::Logging;

PyannoteModelLoader::PyannoteModelLoader(std::shared_ptr<PyannoteConfig> config, tessar::ModelInfo segmenterModelInfo,
                                         tessar::ModelInfo embedderModelInfo, tessar::ModelInfo pldaModelInfo)
    : config_(std::move(config)),
      segmenterModelInfo_(std::move(segmenterModelInfo)),
      embedderModelInfo_(std::move(embedderModelInfo)),
      pldaModelInfo_(std::move(pldaModelInfo)) {
    // Tests the member, because the parameter has already been moved from. The other methods
    // dereference config_ unchecked and rely on this throw.
    if (!config_) throw OrvaneError::invalidConfiguration("PyannoteModelLoader needs a configuration");
}

PyannoteModelLoader::~PyannoteModelLoader() = default;

std::shared_ptr<const PyannoteModels> PyannoteModelLoader::models() const {
    std::lock_guard guard(lock_);
    return models_;
}

std::optional<std::string> PyannoteModelLoader::modelFolder() const { return config_->modelDownloadConfig.modelFolder; }

std::string PyannoteModelLoader::resolveModels(const tessar::ModelDownloader& downloader,
                                               const tessar::ModelDownloader::ProgressCallback& progressCallback) {
    // A configured folder wins outright: the downloader is not used and the progress callback is
    // never called.
    if (const auto folder = modelFolder()) {
        Logging::info("[Orvane] Using local models from: " + *folder);
        return *folder;
    }
    const std::vector<std::string> patterns = {segmenterModelInfo_.downloadPattern(),
                                               embedderModelInfo_.downloadPattern(),
                                               pldaModelInfo_.downloadPattern()};
    std::optional<fs::path> downloadBase;
    if (config_->modelDownloadConfig.downloadBase) downloadBase = fs::path(*config_->modelDownloadConfig.downloadBase);
    return downloader.resolveRepo(patterns, downloadBase, config_->download, progressCallback).string();
}

// All the slow work runs on local objects without the lock, so models() stays responsive during a
// load, and an exception at any step leaves models_ as it was.
void PyannoteModelLoader::load(const std::string& folder, bool prewarm) {
    using tessar::ModelUtilities::detectModelURL;
    const fs::path base(folder);
    const fs::path segmenterFolder = segmenterModelInfo_.modelURL(base);
    const fs::path embedderFolder = embedderModelInfo_.modelURL(base);
    const fs::path pldaFolder = pldaModelInfo_.modelURL(base);

    const fs::path segmenterURL = detectModelURL(segmenterFolder, PyannoteModelInfo::segmenterModelName);
    // The pre-embedder and the embedder are looked up in the same folder and differ only by model
    // name; the PLDA model has a folder of its own.
    const fs::path preEmbedderURL = detectModelURL(embedderFolder, PyannoteModelInfo::preEmbedderModelName);
    const fs::path embedderURL = detectModelURL(embedderFolder, PyannoteModelInfo::embedderModelName);
    const fs::path pldaURL = detectModelURL(pldaFolder, PyannoteModelInfo::pldaModelName);

    auto segmenter = std::make_shared<SpeakerSegmenterModel>(segmenterURL, 16000, config_->concurrentSegmenterWorkers,
                                                             config_->fullRedundancy, segmenterModelInfo_.computeUnits);
    Logging::info("[SpeakerSegmenter] initialized with " + segmenterURL.filename().string() + " model");
    // The filter bank and the projector are small: CPU only, whatever the descriptions say.
    auto preEmbedder = std::make_shared<SpeakerPreEmbedderModel>(preEmbedderURL, platform::MLComputeUnits::cpuOnly);
    auto plda = std::make_shared<PLDAEmbedderModel>(pldaURL, platform::MLComputeUnits::cpuOnly);
    // The embedder takes over both helpers, which is why only two loadModel calls follow for four
    // models.
    auto embedder = std::make_shared<SpeakerEmbedderModel>(embedderURL, embedderModelInfo_.computeUnits,
                                                           std::move(preEmbedder), std::move(plda));

    segmenter->loadModel(prewarm);
    embedder->loadModel(prewarm);
    if (prewarm) return;  // prewarming only lets the runtime prepare the models; nothing is kept
    // Models that do not fit together would fail every chunk, and a meeting would have no
    // speakers with nothing said about it.
    if (const auto segmenterModel = segmenter->model())
        if (auto why = embedder->misfitWith(*segmenterModel))
            throw OrvaneError::invalidModelOutput("The speaker models do not fit together: " + *why);

    auto models = std::make_shared<const PyannoteModels>(std::move(segmenter), std::move(embedder), config_,
                                                         segmenterModelInfo_, embedderModelInfo_, pldaModelInfo_);
    // The lock covers just the pointer swap. Callers that already hold the previous set keep it
    // alive until they drop it.
    std::lock_guard guard(lock_);
    models_ = std::move(models);
}

void PyannoteModelLoader::unload() {
    // The set is taken out under the lock and torn down after it is released, so models() returns
    // null before the first model is unloaded. A second unload finds null and returns.
    std::shared_ptr<const PyannoteModels> models;
    {
        std::lock_guard guard(lock_);
        models = std::move(models_);
        models_.reset();
    }
    if (!models) return;
    if (models->segmenter) {
        // This empties the segmenter object itself, not merely the loader's reference, so a
        // diarizer sharing it sees the change too. The state is set separately and has to be kept
        // in step with the pointer.
        models->segmenter->setModel(nullptr);
        models->segmenter->setModelState(tessar::ModelState::unloaded);
    }
    if (models->embedder) models->embedder->unloadModel();
}

std::shared_ptr<PyannoteDiarizer> PyannoteModelLoader::makeDiarizer() {
    // One snapshot serves the whole method, so the segmenter and the embedder come from the same
    // set even if a load or unload runs meanwhile.
    const auto models = this->models();
    if (!models) throw OrvaneError::modelUnavailable("Pyannote models are not loaded");
    DiarizerConfig diarizerConfig;
    diarizerConfig.segmenterModel = models->segmenter;
    diarizerConfig.embedderModel = models->embedder;
    // Runs fill the clusterer with embeddings, so each diarizer gets its own and two diarizers
    // cannot mix their speakers.
    diarizerConfig.clusterer = std::make_shared<VBxClustering>();
    diarizerConfig.concurrentEmbedderWorkers = config_->concurrentEmbedderWorkers;
    diarizerConfig.models = *models;
    auto downloader = std::make_shared<tessar::ModelDownloader>(config_->modelDownloadConfig);
    // shared_from_this throws std::bad_weak_ptr when no shared pointer owns the loader. The loader
    // keeps no reference back to the diarizer, so no ownership cycle forms.
    return std::make_shared<PyannoteDiarizer>(shared_from_this(), std::move(downloader),
                                              std::make_unique<PyannoteDiarizerActor>(std::move(diarizerConfig)));
}

PyannoteDiarizer::PyannoteDiarizer(std::shared_ptr<PyannoteModelLoader> loader,
                                   std::shared_ptr<tessar::ModelDownloader> downloader,
                                   std::unique_ptr<PyannoteDiarizerActor> diarizerActor)
    : loader_(std::move(loader)), downloader_(std::move(downloader)), diarizerActor_(std::move(diarizerActor)) {
    // The accessors and forwarding methods dereference these three without checking, so a null
    // must be stopped here.
    if (!loader_ || !downloader_ || !diarizerActor_) {
        throw OrvaneError::invalidConfiguration("PyannoteDiarizer needs a loader, a downloader and an actor");
    }
}

// Defined here because destroying the unique pointer needs the complete actor type, which the
// header only forward-declares.
PyannoteDiarizer::~PyannoteDiarizer() = default;

std::optional<fs::path> PyannoteDiarizer::modelFolder() const {
    if (const auto folder = loader_->modelFolder()) return fs::path(*folder);
    return std::nullopt;
}

// Answers for the loader, not for the set this diarizer was built with: after an unload and a new
// load it reports loaded again.
tessar::ModelState PyannoteDiarizer::modelState() const {
    return loader_->models() ? tessar::ModelState::loaded : tessar::ModelState::unloaded;
}

void PyannoteDiarizer::downloadModels() { loader_->resolveModels(*downloader_, {}); }

void PyannoteDiarizer::downloadModels(const tessar::ModelDownloader::ProgressCallback& progressCallback) {
    loader_->resolveModels(*downloader_, progressCallback);
}

// The new set goes to the loader; this diarizer's actor keeps the configuration it was built with,
// and makeDiarizer is what picks up the new set.
void PyannoteDiarizer::loadModels() {
    const std::string folder = loader_->resolveModels(*downloader_, {});
    loader_->load(folder, false);
}

void PyannoteDiarizer::unloadModels() { loader_->unload(); }

DiarizationResult PyannoteDiarizer::diarize(const std::vector<float>& audioArray, const DiarizationOptions* options,
                                            const DiarizationProgressCallback& progressCallback) {
    return diarizerActor_->diarize(audioArray, options, progressCallback);
}

}  // namespace orvane
