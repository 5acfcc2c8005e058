/*
 * Exercises the Orvane facade: which diarizer it uses, when it downloads, loads and unloads
 * models, which log level it sets and what its RTTM export writes. RecordingDiarizer counts calls
 * where only the facade's own decisions matter; other tests run the pyannote stack on tiny random
 * bundles, written once and shared through bundleFolder. hubConfig builds their configurations,
 * pointing either at an address that should not be needed or at a local hub filled by the download
 * test. The log level is shared by the whole process, so the tests that construct a facade hold a
 * LogLevelGuard throughout. The RTTM tests call a static function on hand-made matrices.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Orvane/Orvane.h"
#include "Orvane/OrvaneDiarizer.h"
#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/PyannoteConfig.h"
#include "Orvane/Pyannote/PyannoteModelManager.h"
#include "Orvane/Pyannote/PyannoteModels.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "TessarCore/Logging.h"
#include "TessarCore/ModelDownloader.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

using namespace orvane;
namespace fs = std::filesystem;
using tessar::Logging;
using tessar::ModelState;

namespace {

// Restores the shared log level the facade changes.
class LogLevelGuard {
public:
    // The level is read on construction and put back by the destructor, so it is restored even
    // when a failed ASSERT leaves the test early.
    LogLevelGuard() : saved_(Logging::shared().logLevel()) {}
    ~LogLevelGuard() { Logging::shared().setLogLevel(saved_); }

private:
    Logging::LogLevel saved_;
};

// A diarizer that is not a model manager and records what it is asked.
class RecordingDiarizer : public Diarizer {
public:
    int downloads = 0, loads = 0, unloads = 0, diarizations = 0;
    // Only the address is kept, for comparison with the caller's object; it must not be
    // dereferenced after that object is gone.
    const DiarizationOptions* lastOptions = nullptr;
    size_t lastSamples = 0;

    std::optional<fs::path> modelFolder() const override { return fs::path("/custom"); }
    // The state follows from the counters: loaded after one load, unloaded again after one load
    // and one unload, and unloaded at the start, when both are zero.
    ModelState modelState() const override { return loads > unloads ? ModelState::loaded : ModelState::unloaded; }
    void downloadModels() override { ++downloads; }
    void loadModels() override { ++loads; }
    void unloadModels() override { ++unloads; }
    DiarizationResult diarize(const std::vector<float>& audio, const DiarizationOptions* options,
                              const DiarizationProgressCallback& progressCallback) override {
        ++diarizations;
        lastOptions = options;
        lastSamples = audio.size();
        // Callers may pass no callback. If there is one, it gets a single report of 100 out of 100
        // units, which reads as a fraction of 1.0.
        if (progressCallback) {
            auto progress = platform::Progress::make(100);
            progress->setCompletedUnitCount(100);
            progressCallback(*progress);
        }
        // Two speakers over four frames at 10 frames per second: speaker 0 has the first 0.2 s and
        // speaker 1 the next 0.2 s.
        return DiarizationResult({{1, 1, 0, 0}, {0, 0, 1, 1}}, 10.0f);
    }
};

// Function-local statics write the bundles on the first call and hand out the same folder
// afterwards. The tests share it, so none of them may change its contents.
const fs::path& bundleFolder() {
    static sonavel::test::TempDir dir;
    // Must come after dir, whose path the initialiser uses; the bool exists so that the write
    // happens once.
    static const bool written = [] {
        platform::runtime::writeRandomSpeakerBundles(dir.path(), platform::runtime::tinySpeakerDims(), 21);
        return true;
    }();
    (void)written;
    return dir.path();
}

// A loopback address at which these tests start no server. A configuration that uses it can
// succeed only if no request to the hub is needed.
constexpr const char* kDeadEndpoint = "http://127.0.0.1:9";

std::shared_ptr<PyannoteConfig> hubConfig(const std::string& endpoint, const fs::path& base,
                                          std::optional<fs::path> folder, bool download, bool load) {
    PyannoteConfig::HubArguments a;
    a.downloadBase = base.string();
    // Without a folder the field stays unset, which sends the model lookup to the download cache
    // under base.
    if (folder) a.modelFolder = folder->string();
    a.download = download;
    a.load = load;
    a.modelEndpoint = endpoint;
    a.concurrentEmbedderWorkers = 2;
    return std::make_shared<PyannoteConfig>(a);
}

template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reaching this point means that f did not throw. The failure is non-fatal because the fatal
    // ASSERT macros cannot be used in a function that returns a value.
    ADD_FAILURE() << "no error";
    return {};
}

}  // namespace

TEST(OrvaneFacadeTest, ConfigurationWithoutDiarizerMustBePyannote) {
    LogLevelGuard guard;
    // Starts from none, so that the later debug level can only have come from the facade.
    Logging::shared().setLogLevel(Logging::LogLevel::none);
    // A plain OrvaneConfig without a diarizer gives the facade nothing to run and nothing to build
    // a pyannote stack from.
    auto config = std::make_shared<OrvaneConfig>(std::nullopt, false, true, Logging::LogLevel::debug, false);
    try {
        Orvane orvane(config);
        ADD_FAILURE() << "constructed";
    } catch (const OrvaneError& e) {
        EXPECT_EQ(e.kind(), OrvaneError::Kind::invalidConfiguration);
        EXPECT_STREQ(e.what(), "Config must be PyannoteConfig or provide custom diarizer");
    }
    // The level was set before the failure and stays.
    EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::debug);

    // Not verbose: nothing is logged, whatever the level asked.
    auto quiet = hubConfig(kDeadEndpoint, "/nonexistent", std::nullopt, false, false);
    quiet->logLevel = Logging::LogLevel::debug;
    Orvane facade(quiet);
    // The level was still debug from the failed construction above, so none shows that the facade
    // actively silences logging.
    EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::none);
}

TEST(OrvaneFacadeTest, CarriedDiarizerIsUsedAsIs) {
    LogLevelGuard guard;
    // Both configuration types are tried, because a PyannoteConfig could also be used to build a
    // stack of its own; the carried diarizer has to win there too.
    for (const bool pyannote : {false, true}) {
        SCOPED_TRACE(pyannote);
        // Made anew in each pass, so the counters start from zero.
        auto custom = std::make_shared<RecordingDiarizer>();
        std::shared_ptr<OrvaneConfig> config;
        if (pyannote) {
            config = std::make_shared<PyannoteConfig>(std::nullopt, true, true, false, Logging::LogLevel::info, true, 4,
                                                      std::nullopt, custom);
        } else {
            config = std::make_shared<OrvaneConfig>(std::nullopt, true, false, Logging::LogLevel::info, true, custom);
        }
        Orvane orvane(config);
        EXPECT_EQ(orvane.diarizer(), custom);
        EXPECT_EQ(custom->downloads, 1);
        EXPECT_EQ(custom->loads, 1);

        // Not a model manager: ensureModelsLoaded does nothing and diarize goes straight through.
        orvane.ensureModelsLoaded();
        EXPECT_EQ(custom->loads, 1);
        const PyannoteDiarizationOptions options(3);
        // A value no real fraction can have, so a callback that was never called shows up below.
        double fraction = -1;
        const auto result = orvane.diarize(std::vector<float>(7, 0.0f), &options,
                                           [&](const platform::Progress& p) { fraction = p.fractionCompleted(); });
        EXPECT_EQ(custom->diarizations, 1);
        // Compares addresses: the facade must hand on the caller's own options object, not a copy.
        EXPECT_EQ(custom->lastOptions, &options);
        EXPECT_EQ(custom->lastSamples, 7u);
        EXPECT_EQ(fraction, 1.0);
        EXPECT_EQ(result.speakerCount(), 2);
        EXPECT_EQ(custom->loads, 1);
        orvane.unloadModels();
        EXPECT_EQ(custom->unloads, 1);
    }

    // Flags off: the carried diarizer is not touched at construction.
    auto idle = std::make_shared<RecordingDiarizer>();
    Orvane orvane(std::make_shared<OrvaneConfig>(std::nullopt, false, false, Logging::LogLevel::info, false, idle));
    EXPECT_EQ(idle->downloads + idle->loads, 0);
}

TEST(OrvaneFacadeTest, ModelFolderLoadsAtConstructionAndAfterUnload) {
    LogLevelGuard guard;
    // Serves as the download base and must still be empty at the end, which shows that the models
    // came from the given folder.
    sonavel::test::TempDir cache;
    Orvane orvane(hubConfig(kDeadEndpoint, cache.path(), bundleFolder(), false, true));
    // Shares ownership of the facade's own diarizer, so the state changes the facade causes below
    // are visible through this pointer.
    auto manager = std::dynamic_pointer_cast<OrvaneDiarizer>(orvane.diarizer());
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->modelState(), ModelState::loaded);
    EXPECT_EQ(orvane.diarizer()->modelFolder(), bundleFolder());
    // The stack uses the catalogue's compute units.
    const auto models = static_cast<PyannoteModelLoader&>(manager->loader()).models();
    ASSERT_NE(models, nullptr);
    EXPECT_EQ(models->modelInfos()[0].computeUnits, platform::MLComputeUnits::cpuOnly);
    // The second entry stands out: cpuAndNeuralEngine is the catalogue's default for the embedder,
    // while segmenter and plda default to cpuOnly.
    EXPECT_EQ(models->modelInfos()[1].computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models->modelInfos()[2].computeUnits, platform::MLComputeUnits::cpuOnly);

    orvane.unloadModels();
    EXPECT_EQ(manager->modelState(), ModelState::unloaded);
    orvane.ensureModelsLoaded();
    EXPECT_EQ(manager->modelState(), ModelState::loaded);
    EXPECT_TRUE(fs::is_empty(cache.path()));  // the cache was never touched
}

TEST(OrvaneFacadeTest, NoFlagsTouchNothingUntilTheFirstUse) {
    LogLevelGuard guard;
    sonavel::test::TempDir cache;
    // Neither folder nor cache, download off: construction succeeds, the first use fails with the
    // downloader's error, and the state falls back.
    Orvane orvane(hubConfig(kDeadEndpoint, cache.path() / "base", std::nullopt, false, false));
    EXPECT_EQ(orvane.diarizer()->modelState(), ModelState::unloaded);
    // The base lies one level below the temporary folder and does not exist yet, so even creating
    // an empty directory there would be noticed.
    EXPECT_FALSE(fs::exists(cache.path() / "base"));
    const std::string expected =
        "No valid local models found for repo 'tessarinc/orvane-coreml' and download is disabled.";
    // diarize tries to load the models first, and the downloader's error reaches the caller with
    // its text unchanged.
    EXPECT_EQ(errorText([&] { orvane.diarize(std::vector<float>(16000, 0.0f)); }), expected);
    EXPECT_EQ(orvane.diarizer()->modelState(), ModelState::unloaded);
    // With a model folder the first use loads from it.
    Orvane lazy(hubConfig(kDeadEndpoint, cache.path() / "base", bundleFolder(), false, false));
    EXPECT_EQ(lazy.diarizer()->modelState(), ModelState::unloaded);
    // The load flag governs construction only; asking for the models still loads them later.
    lazy.ensureModelsLoaded();
    EXPECT_EQ(lazy.diarizer()->modelState(), ModelState::loaded);
    EXPECT_FALSE(fs::exists(cache.path() / "base"));
    // Loading at construction without a cache fails the construction the same way.
    EXPECT_EQ(errorText([&] { Orvane(hubConfig(kDeadEndpoint, cache.path() / "base", std::nullopt, false, true)); }),
              expected);
}

TEST(OrvaneFacadeTest, DownloadsFromTheHubThenLoadsFromTheCache) {
    LogLevelGuard guard;
    // A local hub that serves the four bundles in the repository layout, plus a file no pattern selects.
    sonavel::test::LocalHub hub;
    const std::string repo = "tessarinc/orvane-coreml";
    hub.setCommit(repo, "89abcdef0123456789abcdef0123456789abcdef");
    size_t published = 0;
    for (const auto& entry : fs::recursive_directory_iterator(bundleFolder())) {
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps the bytes unchanged on platforms that translate line endings.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        hub.addFile(repo, fs::relative(entry.path(), bundleFolder()).generic_string(), content);
        ++published;
    }
    ASSERT_GT(published, 4u);
    // The segmenter's default variant is W8A16, so this W32A32 file matches none of the requested
    // patterns and must not reach the cache.
    hub.addFile(repo, "speaker_segmenter/pyannote-v3/W32A32/SpeakerSegmenter.mlmodelc/model.json", "{}");

    sonavel::test::TempDir cache;
    // The downloader keeps a repository under "models/<owner>/<name>" below the base.
    const fs::path repoFolder = cache.path() / "models/tessarinc/orvane-coreml";
    // The manager's own download passes the hub's progress to the caller.
    auto manager = OrvaneDiarizer::pyannote(hubConfig(hub.endpoint(), cache.path(), std::nullopt, true, false),
                                            PyannoteModelInfo::segmenter(), PyannoteModelInfo::embedder(),
                                            PyannoteModelInfo::plda());
    int progressCalls = 0;
    // Only some progress is required, since the number of reports depends on how the transfer
    // goes.
    manager->downloadModels([&](const platform::Progress&) { ++progressCalls; });
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(manager->modelState(), ModelState::downloaded);
    EXPECT_EQ(manager->modelPath(), repoFolder);

    // Shares the cache that the manager has just filled, and goes on to load as well.
    Orvane downloaded(hubConfig(hub.endpoint(), cache.path(), std::nullopt, true, true));
    EXPECT_EQ(downloaded.diarizer()->modelState(), ModelState::loaded);
    EXPECT_FALSE(downloaded.diarizer()->modelFolder());  // a download is not reported as the model folder
    EXPECT_TRUE(fs::is_directory(PyannoteModelInfo::plda().modelURL(repoFolder) / "PldaProjector.mlmodelc"));
    EXPECT_FALSE(fs::exists(repoFolder / "speaker_segmenter/pyannote-v3/W32A32"));  // not asked for
    EXPECT_FALSE(hub.requests("GET").empty());

    // Download off, no network: the validated cache is used.
    Orvane cached(hubConfig(kDeadEndpoint, cache.path(), std::nullopt, false, true));
    // The same flags with an empty cache fail in NoFlagsTouchNothingUntilTheFirstUse; here the
    // files left by the earlier download are enough.
    EXPECT_EQ(cached.diarizer()->modelState(), ModelState::loaded);
}

TEST(OrvaneFacadeTest, RTTMWithoutTranscriptionNamesSpeakersByLetter) {
    // 27 speakers: 0, 25 and 26 speak in turn; 26 wraps around to "A".
    std::vector<std::vector<int64_t>> matrix(27, std::vector<int64_t>(6, 0));
    // At 2 frames per second, frames 0 and 1 cover 0 to 1 s, frames 2 and 3 cover 1 to 2 s, and
    // frame 4 covers 2.0 to 2.5 s. These are the starts and durations expected below.
    matrix[0][0] = matrix[0][1] = 1;
    matrix[25][2] = matrix[25][3] = 1;
    matrix[26][4] = 1;
    DiarizationResult result(matrix, 2.0f);
    // The caller's segments differ from the matrix and must survive.
    result.segments = {SpeakerSegment::fromTimes(SpeakerInfo::noMatch(), 0.0f, 9.0f, 2.0f)};

    const auto lines = Orvane::generateRTTM(result, SpeakerInfoStrategy::segment(), std::nullopt, "meeting");
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(line.description());
    // Letters repeat after 26 speakers: 25 gives "Z", and 26 % 26 = 0 gives "A" again. Without a
    // transcription the text field is "<NA>".
    const std::vector<std::string> expected = {
        "SPEAKER meeting 1 0.000 1.000 <NA> <NA> A <NA> <NA>",
        "SPEAKER meeting 1 1.000 1.000 <NA> <NA> Z <NA> <NA>",
        "SPEAKER meeting 1 2.000 0.500 <NA> <NA> A <NA> <NA>",
    };
    EXPECT_EQ(texts, expected);
    // Segments rebuilt from the matrix would number three, so finding the single unmatched one
    // shows that the export did not write into the caller's result.
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].speaker, SpeakerInfo::noMatch());
}

TEST(OrvaneFacadeTest, RTTMWithTranscriptionFollowsTheWords) {
    // Speaker 0 for the first second, speaker 1 for the next, at 10 frames per second.
    std::vector<std::vector<int64_t>> matrix(2, std::vector<int64_t>(20, 0));
    for (int f = 0; f < 10; ++f) matrix[0][f] = 1;
    for (int f = 10; f < 20; ++f) matrix[1][f] = 1;
    DiarizationResult result(matrix, 10.0f);
    result.updateSegments(0.0f);  // words are matched against the result's segments

    auto word = [](const std::string& text, float start, float end) {
        narvox::WordTiming w;
        w.word = text;
        w.start = start;
        w.end = end;
        w.probability = 0.9f;
        return w;
    };
    narvox::TranscriptionSegment segment;
    segment.id = 0;
    segment.start = 0.0f;
    segment.end = 2.0f;
    segment.text = " Hello world bye";
    // The pause between the first two words is 0.05 s and the one before the last is 0.3 s, on
    // either side of the 0.15 passed to subsegment below.
    segment.words = std::vector<narvox::WordTiming>{word(" Hello", 0.0f, 0.4f), word(" world", 0.45f, 0.9f),
                                                    word(" bye", 1.2f, 1.5f)};
    auto transcription = std::make_shared<narvox::TranscriptionResult>(segment.text,
                                                                        std::vector<narvox::TranscriptionSegment>{segment});
    const auto lines = Orvane::generateRTTM(result, SpeakerInfoStrategy::subsegment(0.15f),
                                            std::vector<std::shared_ptr<narvox::TranscriptionResult>>{transcription},
                                            "call");
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(line.description());
    // The first two words merge into one line from 0.0 to 0.9 s. The last word, at 1.2 to 1.5 s,
    // lies in frames of speaker 1 and gets its own line with letter B and a duration of 0.3 s.
    // Times follow the words, not the one-second speaker turns.
    const std::vector<std::string> expected = {
        "SPEAKER call 1 0.000 0.900 Hello world <NA> A <NA> <NA>",
        "SPEAKER call 1 1.200 0.300 bye <NA> B <NA> <NA>",
    };
    EXPECT_EQ(texts, expected);
}
