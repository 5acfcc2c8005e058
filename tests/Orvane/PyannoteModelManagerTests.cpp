/*
 * Checks how the Pyannote loader turns a bundle folder into a held set of models, and how
 * OrvaneDiarizer drives such a loader through its states. The tests build a configuration with
 * folderConfig, hand it to makeLoader or OrvaneDiarizer::pyannote, then load, unload or diarize
 * while comparing states, object identities and error texts. Small random bundles take the place
 * of trained models and are shared through bundleFolder, so a test that needs a damaged or
 * mismatched set writes its own temporary folder. A set must be loaded before makeDiarizer can
 * succeed, and a load with true as its second argument leaves no set behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Orvane/OrvaneDiarizer.h"
#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/DiarizerConfig.h"
#include "Orvane/Pyannote/PyannoteConfig.h"
#include "Orvane/Pyannote/PyannoteDiarizerActor.h"
#include "Orvane/Pyannote/PyannoteModelManager.h"
#include "Orvane/Pyannote/PyannoteModels.h"
#include "Orvane/Pyannote/SpeakerEmbedderModel.h"
#include "Orvane/Pyannote/SpeakerSegmenterModel.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "TessarCore/Logging.h"
#include "TessarCore/TessarCoreError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

using namespace orvane;
namespace fs = std::filesystem;
using tessar::Logging;
using tessar::ModelState;

namespace {

// Tiny random bundles in the repository layout, written once for the whole file.
const fs::path& bundleFolder() {
    // Static, because the function hands out a reference to the path and later tests still read
    // the files under it.
    static sonavel::test::TempDir dir;
    // The lambda runs on the first call and is skipped afterwards, as written is then initialized.
    // If the writing throws, written stays uninitialized and the next call tries again in the same
    // folder.
    static const bool written = [] {
        platform::runtime::writeRandomSpeakerBundles(dir.path(), platform::runtime::tinySpeakerDims(), 11);
        return true;
    }();
    (void)written;
    return dir.path();
}

// Without a folder the default model folder setting is left as it is. The configuration comes back
// as a shared pointer, so a test can go on changing worker counts after a loader has taken it.
std::shared_ptr<PyannoteConfig> folderConfig(const std::optional<fs::path>& folder) {
    tessar::ModelDownloadConfig download = OrvaneConfig::defaultModelDownloadConfig();
    if (folder) download.modelFolder = folder->string();
    download.endpoint = "http://127.0.0.1:9";  // nothing listens: any network use fails fast
    return std::make_shared<PyannoteConfig>(download, false, false);
}

// The descriptions go in as segmenter, embedder, plda. The load test expects modelInfos() to list
// speaker_segmenter, speaker_embedder and speaker_clusterer in this order.
std::shared_ptr<PyannoteModelLoader> makeLoader(std::shared_ptr<PyannoteConfig> config) {
    return std::make_shared<PyannoteModelLoader>(std::move(config), PyannoteModelInfo::segmenter(),
                                                 PyannoteModelInfo::embedder(), PyannoteModelInfo::plda());
}

using CapturedLog = tessar::test::LogCapture;

// Runs f and returns the text of the OrvaneError it throws, so callers can compare the whole
// message. A wrong kind marks the test as failed but the text still comes back; no throw at all
// adds a failure and gives an empty string. Exceptions of other types are not caught here.
template <typename F>
std::string orvaneErrorOf(F&& f, OrvaneError::Kind kind) {
    try {
        f();
    } catch (const OrvaneError& e) {
        // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not
        // compile in a function that returns a string.
        EXPECT_EQ(e.kind(), kind);
        return e.what();
    }
    ADD_FAILURE() << "no OrvaneError";
    return {};
}

}  // namespace

// The folder does not exist, and neither modelFolder() nor resolveModels() may object: the
// configured path comes back unchanged. A missing folder is an error for load(), as the
// failed-load test shows.
TEST(PyannoteModelLoaderTest, ModelFolderIsUsedAsGivenWithoutLookingInside) {
    // The capture has to exist before the resolving starts, or the message about local models
    // would be logged without being recorded.
    CapturedLog log;
    auto loader = makeLoader(folderConfig(fs::path("/no/such/folder")));
    const tessar::ModelDownloader downloader(loader->pyannoteConfig()->modelDownloadConfig);
    EXPECT_EQ(loader->modelFolder(), "/no/such/folder");
    EXPECT_EQ(loader->resolveModels(downloader, {}), "/no/such/folder");
    EXPECT_TRUE(log.contains("[Orvane] Using local models from: /no/such/folder"));
}

// Follows one loader through load, reload, prewarm and unload. The sets in first and second are
// kept while the loader moves on, which shows whether a step replaces the model objects or changes
// them in place.
TEST(PyannoteModelLoaderTest, LoadKeepsAFullSetAndUnloadReleasesIt) {
    CapturedLog log;
    auto config = folderConfig(bundleFolder());
    // Set before the load, because the loaded segmenter is asked below for 3 workers and no full
    // redundancy.
    config->concurrentSegmenterWorkers = 3;
    config->fullRedundancy = false;
    auto loader = makeLoader(config);
    EXPECT_EQ(loader->models(), nullptr);

    loader->load(bundleFolder().string(), false);
    const auto first = loader->models();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(log.contains("[SpeakerSegmenter] initialized with SpeakerSegmenter.mlmodelc model"));

    // The set: the descriptions in order, the configuration itself, loaded models on the right files.
    const auto infos = first->modelInfos();
    // Fatal on a wrong count, since the next checks index up to infos[2].
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].name, "speaker_segmenter");
    EXPECT_EQ(infos[1].name, "speaker_embedder");
    EXPECT_EQ(infos[2].name, "speaker_clusterer");
    EXPECT_EQ(first->config, config);
    // The dimensions must be the ones bundleFolder() wrote with, because the paths are worked out
    // from them as well as from the folder.
    const auto paths = platform::runtime::speakerBundlePaths(bundleFolder(), platform::runtime::tinySpeakerDims());
    ASSERT_NE(first->segmenter, nullptr);
    ASSERT_NE(first->embedder, nullptr);
    EXPECT_EQ(first->segmenter->modelURL(), paths.segmenter);
    EXPECT_EQ(first->segmenter->modelState(), ModelState::loaded);
    EXPECT_NE(first->segmenter->model(), nullptr);
    EXPECT_EQ(first->segmenter->concurrentWorkers(), 3);
    EXPECT_FALSE(first->segmenter->useFullRedundancy());
    EXPECT_EQ(first->segmenter->sampleRate(), 16000);
    EXPECT_EQ(first->segmenter->computeUnits(), platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(first->embedder->modelURL(), paths.embedder);
    // The embedder alone is expected on cpuAndNeuralEngine; the segmenter, the preprocessor and
    // the plda model are expected on the CPU.
    EXPECT_EQ(first->embedder->computeUnits(), platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(first->embedder->modelState(), ModelState::loaded);
    ASSERT_NE(first->embedder->preprocessorModel(), nullptr);
    ASSERT_NE(first->embedder->pldaModel(), nullptr);
    EXPECT_EQ(first->embedder->preprocessorModel()->modelURL(), paths.preprocessor);
    EXPECT_EQ(first->embedder->pldaModel()->modelURL(), paths.plda);
    EXPECT_EQ(first->embedder->preprocessorModel()->computeUnits(), platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(first->embedder->pldaModel()->computeUnits(), platform::MLComputeUnits::cpuOnly);
    EXPECT_NE(first->embedder->preprocessorModel()->model(), nullptr);
    EXPECT_NE(first->embedder->pldaModel()->model(), nullptr);

    // A second load replaces the set; the first one's objects stay usable by whoever holds them.
    loader->load(bundleFolder().string(), false);
    const auto second = loader->models();
    ASSERT_NE(second, nullptr);
    // Both the set and its segmenter are new objects, so a reload does not hand back what an
    // earlier load made.
    EXPECT_NE(second, first);
    EXPECT_NE(second->segmenter, first->segmenter);
    EXPECT_EQ(first->segmenter->modelState(), ModelState::loaded);

    // Prewarming keeps nothing and leaves the held set alone.
    loader->load(bundleFolder().string(), true);
    EXPECT_EQ(loader->models(), second);

    // Unlike a reload, unload() empties the model objects themselves: second is still held here,
    // yet its segmenter loses its model and both parts turn unloaded.
    loader->unload();
    EXPECT_EQ(loader->models(), nullptr);
    EXPECT_EQ(second->segmenter->model(), nullptr);
    EXPECT_EQ(second->segmenter->modelState(), ModelState::unloaded);
    EXPECT_EQ(second->embedder->modelState(), ModelState::unloaded);
    loader->unload();  // nothing loaded: nothing happens
    EXPECT_EQ(loader->models(), nullptr);
}

// The prewarm succeeds and still leaves models() null, so makeDiarizer() fails with the same text
// that diarize() gives on an unloaded diarizer.
TEST(PyannoteModelLoaderTest, PrewarmAloneGivesNoDiarizer) {
    auto loader = makeLoader(folderConfig(bundleFolder()));
    loader->load(bundleFolder().string(), true);
    EXPECT_EQ(loader->models(), nullptr);
    EXPECT_EQ(orvaneErrorOf([&] { loader->makeDiarizer(); }, OrvaneError::Kind::modelUnavailable),
              "Pyannote models are not loaded");
}

TEST(PyannoteModelLoaderTest, FailedLoadKeepsTheEarlierSet) {
    // A repository folder whose embedder bundle is missing.
    sonavel::test::TempDir broken;
    platform::runtime::writeRandomSpeakerBundles(broken.path(), platform::runtime::tinySpeakerDims(), 5);
    // The other bundles stay in place, so the folder is wrong as a set and not simply empty.
    fs::remove_all(PyannoteModelInfo::embedder().modelURL(broken.path()));

    auto loader = makeLoader(folderConfig(bundleFolder()));
    // With nothing held before, a failed load must leave null and not a half-built set.
    EXPECT_ANY_THROW(loader->load(broken.path().string(), false));
    EXPECT_EQ(loader->models(), nullptr);

    loader->load(bundleFolder().string(), false);
    const auto good = loader->models();
    ASSERT_NE(good, nullptr);
    // Now a good set is held. The same pointer must survive the failure, so a new set may take its
    // place only once it has loaded completely.
    EXPECT_ANY_THROW(loader->load(broken.path().string(), false));
    EXPECT_EQ(loader->models(), good);
    EXPECT_ANY_THROW(loader->load((broken / "nothing-here").string(), false));
    EXPECT_EQ(loader->models(), good);
}

// Models that each load but do not fit together fail every chunk's embedding, and each failure is
// only logged: a meeting would get no speakers and no word of why. The set is refused at load.
TEST(PyannoteModelLoaderTest, SpeakerModelsThatDoNotFitTogetherAreRefusedAtLoad) {
    namespace rt = platform::runtime;
    // One altered set and its outcome. The change is applied to a copy of the tiny dimensions, and
    // error holds just the part of the message that follows the common prefix added in the check
    // below.
    struct Case {
        const char* name;
        std::function<void(rt::SpeakerDims&)> change;
        bool preprocessorOnly;  // only the filter bank is of the changed dimensions
        const char* error;      // empty: the set loads
    };
    // Mask rows must cover windows times speakers. The tiny set needs 21 x 3 = 63, so 70 rows
    // leave 7 spare and load. Four speakers would need 84 rows and 26 windows would need 78, so 63
    // rows are refused for both.
    const std::vector<Case> cases = {
        {"more mask rows than the windows need", [](rt::SpeakerDims& d) { d.embedder.mask_rows = d.plda.rows = 70; }, false,
         ""},
        {"four speakers, masks for three",
         [](rt::SpeakerDims& d) { d.segmenter.speakers = 4, d.segmenter.classes = 11; }, false,
         "speaker_masks has 63 rows for 21 windows of 4 speakers"},
        {"five-second windows",
         [](rt::SpeakerDims& d) {
             // 80,000 samples are five seconds at 16 kHz. With windows one second apart, a chunk
             // of 480,000 samples holds (480000 - 80000) / 16000 + 1 = 26 of them.
             d.segmenter.window_samples = 80000, d.segmenter.windows = 26;
             // The frame count follows the new window length, so the segmenter agrees with itself
             // and the set fails on the mask rows.
             d.segmenter.frames = d.segmenter.framesFor(80000);
         },
         false, "speaker_masks has 63 rows for 26 windows of 3 speakers"},
        {"masks of other frames", [](rt::SpeakerDims& d) { d.embedder.mask_frames = 500; }, false,
         "speaker_masks has 500 frames, the chunk 1767"},
        {"a filter bank of half a chunk", [](rt::SpeakerDims& d) { d.embedder.chunk_samples = 240000; }, false,
         "the filter bank takes waveforms of [1, 240000], a chunk is [1, 480000]"},
        {"a filter bank of one window", [](rt::SpeakerDims& d) { d.embedder.chunk_samples = 160000; }, false,
         "the filter bank takes 160000 samples, not more than a window of 160000"},
        {"a filter bank of 40 bands", [](rt::SpeakerDims& d) { d.embedder.mel_bins = 40; }, true,
         "the filter bank gives features of [1, 2998, 40], the embedder takes [1, 2998, 80]"},
        {"embeddings narrower than the projector's", [](rt::SpeakerDims& d) { d.embedder.embedding = 64; }, false,
         "the embedder gives embeddings of [1, 63, 64], the projector takes [1, 63, 256]"},
    };
    for (const auto& c : cases) {
        // Adds the case name to failures reported in this iteration, including those raised inside
        // orvaneErrorOf.
        SCOPED_TRACE(c.name);
        sonavel::test::TempDir folder;
        rt::SpeakerDims changed = rt::tinySpeakerDims();
        c.change(changed);
        // One SpeakerDims describes a whole set, so a filter bank that disagrees with its embedder
        // takes two written sets: the preprocessor bundle of the second replaces the one in the
        // first.
        if (c.preprocessorOnly) {
            rt::writeRandomSpeakerBundles(folder.path(), rt::tinySpeakerDims(), 3);
            sonavel::test::TempDir other;
            rt::writeRandomSpeakerBundles(other.path(), changed, 3);
            const auto target = rt::speakerBundlePaths(folder.path(), rt::tinySpeakerDims()).preprocessor;
            // Removed before the copy, so that no file of the old bundle stays among the new ones.
            fs::remove_all(target);
            fs::copy(rt::speakerBundlePaths(other.path(), changed).preprocessor, target, fs::copy_options::recursive);
        } else {
            // The projector keeps its own width, as a projector of another release would.
            rt::SpeakerDims written = changed;
            written.plda.embedding = rt::tinySpeakerDims().plda.embedding;
            rt::writeRandomSpeakerBundles(folder.path(), written, 3);
            // True for the case with embeddings 64 wide, as the tiny projector takes 256. The
            // projector bundle is then copied whole from a set written with the unchanged
            // dimensions.
            if (changed.embedder.embedding != written.plda.embedding) {
                sonavel::test::TempDir other;
                rt::writeRandomSpeakerBundles(other.path(), rt::tinySpeakerDims(), 3);
                const auto target = rt::speakerBundlePaths(folder.path(), written).plda;
                fs::remove_all(target);
                fs::copy(rt::speakerBundlePaths(other.path(), rt::tinySpeakerDims()).plda, target,
                         fs::copy_options::recursive);
            }
        }
        auto loader = makeLoader(folderConfig(folder.path()));
        if (*c.error == '\0') {
            ASSERT_NO_THROW(loader->load(folder.path().string(), false));
            EXPECT_NE(loader->models(), nullptr);
            continue;
        }
        EXPECT_EQ(orvaneErrorOf([&] { loader->load(folder.path().string(), false); }, OrvaneError::Kind::invalidModelOutput),
                  std::string("The speaker models do not fit together: ") + c.error);
        EXPECT_EQ(loader->models(), nullptr);
        // Prewarming keeps no model to compare, and fails nothing.
        EXPECT_NO_THROW(loader->load(folder.path().string(), true));
    }
}

TEST(PyannoteModelLoaderTest, EveryDiarizerIsFreshAndReadsTheWorkerCountNow) {
    auto config = folderConfig(bundleFolder());
    auto loader = makeLoader(config);
    loader->load(bundleFolder().string(), false);

    // Both counts are set after the load, and each reaches the diarizer made next. The first
    // diarizer still reports 2 after the change to 6, so makeDiarizer() takes the value over
    // instead of reading the shared configuration later.
    config->concurrentEmbedderWorkers = 2;
    const auto a = loader->makeDiarizer();
    config->concurrentEmbedderWorkers = 6;
    const auto b = loader->makeDiarizer();
    EXPECT_EQ(a->diarizerActor().config().concurrentEmbedderWorkers, 2);
    EXPECT_EQ(b->diarizerActor().config().concurrentEmbedderWorkers, 6);
    // Own clusterer and actor each; the model objects are shared.
    EXPECT_NE(a->diarizerActor().config().clusterer, b->diarizerActor().config().clusterer);
    EXPECT_NE(&a->diarizerActor(), &b->diarizerActor());
    EXPECT_EQ(a->diarizerActor().config().segmenterModel, b->diarizerActor().config().segmenterModel);
    EXPECT_EQ(a->diarizerActor().config().embedderModel, loader->models()->embedder);
    // Fatal when absent, because the next line dereferences it.
    ASSERT_TRUE(a->diarizerActor().config().models);
    EXPECT_EQ(a->diarizerActor().config().models->modelInfos().size(), 3u);
    EXPECT_EQ(a->loader(), loader);

    // The diarizer reports the loader's set as its state and the configured folder.
    EXPECT_EQ(a->modelState(), ModelState::loaded);
    EXPECT_EQ(a->modelFolder(), bundleFolder());
    // Both diarizers report on the same loader, so unloading through a turns b unloaded as well,
    // and loading through a brings b back.
    a->unloadModels();
    EXPECT_EQ(a->modelState(), ModelState::unloaded);
    EXPECT_EQ(b->modelState(), ModelState::unloaded);
    a->loadModels();  // resolves the configured folder and loads again
    EXPECT_EQ(b->modelState(), ModelState::loaded);
}

TEST(OrvaneDiarizerTest, StateMachineOverAModelFolder) {
    auto diarizer = OrvaneDiarizer::pyannote(folderConfig(bundleFolder()), PyannoteModelInfo::segmenter(),
                                             PyannoteModelInfo::embedder(), PyannoteModelInfo::plda());
    std::vector<std::pair<ModelState, ModelState>> changes;
    // Records each change as a (from, to) pair, so that the whole sequence can be compared and not
    // just the final state.
    diarizer->setModelStateCallback([&](ModelState from, ModelState to) { changes.emplace_back(from, to); });
    EXPECT_EQ(diarizer->modelFolder(), bundleFolder());

    // With a folder, download is only a state change: no resolution, no network.
    diarizer->downloadModels();
    EXPECT_EQ(diarizer->modelState(), ModelState::downloaded);
    diarizer->loadModels();
    EXPECT_EQ(diarizer->modelState(), ModelState::loaded);
    // static_cast does not check the type; it relies on OrvaneDiarizer::pyannote building its
    // loader as a PyannoteModelLoader.
    auto& loader = static_cast<PyannoteModelLoader&>(diarizer->loader());
    EXPECT_NE(loader.models(), nullptr);
    diarizer->loadModels();  // loaded: nothing
    diarizer->unloadModels();
    EXPECT_EQ(loader.models(), nullptr);
    diarizer->unloadModels();  // unloaded: nothing
    // Five changes for five calls: the download gives one, the first load and the first unload
    // give two each by way of loading and unloading, and the repeated calls add none.
    const std::vector<std::pair<ModelState, ModelState>> expected = {
        {ModelState::unloaded, ModelState::downloaded}, {ModelState::downloaded, ModelState::loading},
        {ModelState::loading, ModelState::loaded},      {ModelState::loaded, ModelState::unloading},
        {ModelState::unloading, ModelState::unloaded},
    };
    EXPECT_EQ(changes, expected);

    // The default diarize needs loaded models.
    EXPECT_EQ(orvaneErrorOf([&] { diarizer->diarize(std::vector<float>(16000, 0.0f)); },
                            OrvaneError::Kind::modelUnavailable),
              "Pyannote models are not loaded");
}

// The folder exists but holds no bundles, so loadModels() throws. The state must then return to
// unloaded, since a diarizer left in loading would report a load that is no longer running.
TEST(OrvaneDiarizerTest, FailedLoadFallsBackToUnloaded) {
    sonavel::test::TempDir empty;
    auto diarizer = OrvaneDiarizer::pyannote(folderConfig(empty.path()), PyannoteModelInfo::segmenter(),
                                             PyannoteModelInfo::embedder(), PyannoteModelInfo::plda());
    EXPECT_ANY_THROW(diarizer->loadModels());
    EXPECT_EQ(diarizer->modelState(), ModelState::unloaded);
    EXPECT_EQ(static_cast<PyannoteModelLoader&>(diarizer->loader()).models(), nullptr);
}

TEST(OrvaneDiarizerTest, DiarizeFunctionOrPyannoteLoader) {
    // Any loader with a function of its own.
    class NoLoader : public tessar::ModelLoader {
    public:
        std::optional<std::string> modelFolder() const override { return "/m"; }
        std::string resolveModels(const tessar::ModelDownloader&,
                                  const tessar::ModelDownloader::ProgressCallback&) override {
            return "/m";
        }
        // Loads nothing, so the custom function below can answer without any bundle on disk.
        void load(const std::string&, bool) override {}
        void unload() override {}
    };
    // Shared by both constructions below, so the refused one differs from the accepted one in its
    // missing function, not in its downloader.
    auto downloader = std::make_shared<tessar::ModelDownloader>(OrvaneConfig::defaultModelDownloadConfig());
    const PyannoteDiarizationOptions options(2);
    int calls = 0;
    OrvaneDiarizer custom(std::make_shared<NoLoader>(), downloader,
                          [&](const std::vector<float>& audio, const DiarizationOptions* given,
                              const DiarizationProgressCallback& callback) {
                              ++calls;
                              EXPECT_EQ(audio.size(), 3u);
                              // Compared by address: the caller's own options object must arrive,
                              // not a copy of it.
                              EXPECT_EQ(given, &options);
                              EXPECT_TRUE(static_cast<bool>(callback));
                              return DiarizationResult({{1, 1, 0}}, 10.0f);
                          });
    const auto result = custom.diarize({0.1f, 0.2f, 0.3f}, &options, [](const platform::Progress&) {});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.speakerCount(), 1);

    // Without a function the loader must be the Pyannote one.
    EXPECT_EQ(orvaneErrorOf([&] { OrvaneDiarizer(std::make_shared<NoLoader>(), downloader, nullptr); },
                            OrvaneError::Kind::invalidConfiguration),
              "OrvaneDiarizer needs a diarize function unless its loader is a PyannoteModelLoader");
}
