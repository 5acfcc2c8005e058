/*
 * Checks that configuration values land in the right fields and that the model catalogue turns a
 * name, version and variant into the right download pattern and folder. The configuration tests
 * build an object, with or without arguments, and read its fields back; they load no model. The
 * catalogue tests first compare strings and paths, then write small random bundles to a temporary
 * folder and look them up through the same catalogue entries. That last step ties the bundle
 * writer, the bundle path list and the catalogue to one folder layout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Orvane/Diarizer.h"
#include "Orvane/OrvaneConfig.h"
#include "Orvane/Pyannote/PyannoteConfig.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "TessarCore/External/Hub/HubApi.h"
#include "TessarCore/ModelUtilities.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

using namespace orvane;
namespace fs = std::filesystem;
using platform::MLComputeUnits;
using tessar::Logging;

TEST(OrvaneConfigTest, AbsentDownloadSettingsGetThePackageDefaults) {
    const OrvaneConfig config;
    const auto& d = config.modelDownloadConfig;
    EXPECT_EQ(d.modelRepo, "tessarinc/orvane-coreml");
    EXPECT_EQ(d.revision, "main");
    // Compared with the hub client's own constant, so a changed default endpoint needs no edit
    // here, while the repository name and revision are pinned as literals.
    EXPECT_EQ(d.endpoint, tessar::HubApi::defaultEndpoint);
    EXPECT_FALSE(d.downloadBase);
    EXPECT_FALSE(d.modelToken);
    EXPECT_FALSE(d.modelFolder);
    EXPECT_FALSE(d.useBackgroundSession);
    EXPECT_EQ(config.diarizer, nullptr);

    // Given settings are kept as they are, the other arguments land in their own fields.
    tessar::ModelDownloadConfig given;
    given.modelRepo = "someone/else";
    given.modelFolder = "/models/here";
    given.revision = "v2";
    // The third argument is verbose here, but load in the PyannoteConfig constructor tested below.
    // Both are bools, so the compiler would accept a list written in the wrong order.
    const OrvaneConfig custom(given, false, true, Logging::LogLevel::debug, false);
    EXPECT_EQ(custom.modelDownloadConfig.modelRepo, "someone/else");
    EXPECT_EQ(custom.modelDownloadConfig.modelFolder, "/models/here");
    EXPECT_EQ(custom.modelDownloadConfig.revision, "v2");
    EXPECT_FALSE(custom.download);
    EXPECT_TRUE(custom.verbose);
    EXPECT_EQ(custom.logLevel, Logging::LogLevel::debug);
    EXPECT_FALSE(custom.load);
}

TEST(PyannoteConfigTest, ConstructorsPutEveryArgumentInItsField) {
    // The first constructor takes load before verbose and log level.
    const PyannoteConfig first(std::nullopt, false, true, false, Logging::LogLevel::error, false, 7, 3);
    EXPECT_FALSE(first.download);
    EXPECT_TRUE(first.load);
    EXPECT_FALSE(first.verbose);
    EXPECT_EQ(first.logLevel, Logging::LogLevel::error);
    EXPECT_FALSE(first.fullRedundancy);
    // The two worker counts differ on purpose: with 7 and 3, swapping the segmenter and embedder
    // arguments fails both checks.
    EXPECT_EQ(first.concurrentSegmenterWorkers, 7);
    EXPECT_EQ(first.concurrentEmbedderWorkers, 3);
    // Passing std::nullopt as the settings must give the package defaults through this constructor
    // too, not an empty repository name.
    EXPECT_EQ(first.modelDownloadConfig.modelRepo, "tessarinc/orvane-coreml");

    // The hub form is a flat set of named fields, some of which change name on the way:
    // modelEndpoint becomes endpoint, downloadRevision becomes revision and
    // useBackgroundDownloadSession becomes useBackgroundSession.
    PyannoteConfig::HubArguments a;
    a.downloadBase = "/base";
    a.modelRepo = "owner/repo";
    a.modelToken = "secret";
    a.modelFolder = "/folder";
    a.download = false;
    a.useBackgroundDownloadSession = true;
    a.modelEndpoint = "http://127.0.0.1:9";
    a.downloadRevision = "rev";
    a.load = false;
    a.verbose = true;
    a.logLevel = Logging::LogLevel::debug;
    a.fullRedundancy = false;
    a.concurrentSegmenterWorkers = 2;
    // An unset embedder count has to stay unset in the configuration; the constructor must not put
    // a number in its place.
    a.concurrentEmbedderWorkers = std::nullopt;
    const PyannoteConfig hub(a);
    const auto& d = hub.modelDownloadConfig;
    EXPECT_EQ(d.downloadBase, "/base");
    EXPECT_EQ(d.modelRepo, "owner/repo");
    EXPECT_EQ(d.modelToken, "secret");
    EXPECT_EQ(d.modelFolder, "/folder");
    EXPECT_TRUE(d.useBackgroundSession);
    EXPECT_EQ(d.endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(d.revision, "rev");
    EXPECT_FALSE(hub.download);
    EXPECT_FALSE(hub.load);
    EXPECT_TRUE(hub.verbose);
    EXPECT_EQ(hub.logLevel, Logging::LogLevel::debug);
    EXPECT_FALSE(hub.fullRedundancy);
    EXPECT_EQ(hub.concurrentSegmenterWorkers, 2);
    EXPECT_FALSE(hub.concurrentEmbedderWorkers);

    // Defaults of the hub form are the package's download defaults.
    const PyannoteConfig plain{PyannoteConfig::HubArguments{}};
    EXPECT_EQ(plain.modelDownloadConfig.endpoint, OrvaneConfig::defaultModelDownloadConfig().endpoint);
    EXPECT_EQ(plain.modelDownloadConfig.revision, "main");
    EXPECT_EQ(plain.modelDownloadConfig.modelRepo, "tessarinc/orvane-coreml");
}

TEST(PyannoteCatalogueTest, DescriptionsPatternsAndFolders) {
    struct Case {
        tessar::ModelInfo info;
        std::string pattern;
        std::string folder;
        MLComputeUnits units;
    };
    const Case cases[] = {
        {PyannoteModelInfo::segmenter(), "speaker_segmenter/pyannote-v3/W8A16/*", "speaker_segmenter/pyannote-v3/W8A16",
         MLComputeUnits::cpuOnly},
        {PyannoteModelInfo::segmenter(std::nullopt, "W32A32", MLComputeUnits::all),
         "speaker_segmenter/pyannote-v3/W32A32/*", "speaker_segmenter/pyannote-v3/W32A32", MLComputeUnits::all},
        {PyannoteModelInfo::segmenter("pyannote-v9"), "speaker_segmenter/pyannote-v9/W8A16/*",
         "speaker_segmenter/pyannote-v9/W8A16", MLComputeUnits::cpuOnly},
        {PyannoteModelInfo::embedder(), "speaker_embedder/pyannote-v3/W8A16/*", "speaker_embedder/pyannote-v3/W8A16",
         MLComputeUnits::cpuAndNeuralEngine},
        {PyannoteModelInfo::embedder(std::nullopt, "W16A16", MLComputeUnits::cpuOnly),
         "speaker_embedder/pyannote-v3/W16A16/*", "speaker_embedder/pyannote-v3/W16A16", MLComputeUnits::cpuOnly},
        {PyannoteModelInfo::plda(), "speaker_clusterer/pyannote-v4/W32A32/*", "speaker_clusterer/pyannote-v4/W32A32",
         MLComputeUnits::cpuOnly},
        // Without version and variant the pattern has "*" for both and the folder is the name folder alone.
        {tessar::ModelInfo{std::nullopt, std::nullopt, "speaker_segmenter", MLComputeUnits::cpuOnly},
         "speaker_segmenter/*/*/*", "speaker_segmenter", MLComputeUnits::cpuOnly},
    };
    for (const auto& c : cases) {
        // The pattern differs from row to row, so it tells which one failed.
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(c.info.downloadPattern(), c.pattern);
        // The folder is put together from the entry's parts below whatever root is given, so
        // "/repo" does not have to exist.
        EXPECT_EQ(c.info.modelURL("/repo"), fs::path("/repo") / c.folder);
        EXPECT_EQ(c.info.computeUnits, c.units);
    }
}

TEST(PyannoteCatalogueTest, CatalogueFindsTheFourBundlesOfARepositoryFolder) {
    // Model files written in the repository layout are found exactly where the catalogue points.
    sonavel::test::TempDir repo;
    platform::runtime::writeRandomSpeakerBundles(repo.path(), platform::runtime::tinySpeakerDims(), 3);
    const auto paths = platform::runtime::speakerBundlePaths(repo.path(), platform::runtime::tinySpeakerDims());
    using tessar::ModelUtilities::detectModelURL;
    const auto segmenter = detectModelURL(PyannoteModelInfo::segmenter().modelURL(repo.path()),
                                          PyannoteModelInfo::segmenterModelName);
    // The preprocessor and the embedder share one catalogue folder, so only the model name passed
    // to detectModelURL tells them apart.
    const auto preprocessor = detectModelURL(PyannoteModelInfo::embedder().modelURL(repo.path()),
                                             PyannoteModelInfo::preEmbedderModelName);
    const auto embedder = detectModelURL(PyannoteModelInfo::embedder().modelURL(repo.path()),
                                         PyannoteModelInfo::embedderModelName);
    const auto plda = detectModelURL(PyannoteModelInfo::plda().modelURL(repo.path()), PyannoteModelInfo::pldaModelName);
    EXPECT_EQ(segmenter, paths.segmenter);
    EXPECT_EQ(preprocessor, paths.preprocessor);
    EXPECT_EQ(embedder, paths.embedder);
    EXPECT_EQ(plda, paths.plda);
    // The comparisons above would also hold for two equal paths to nothing, so the bundles, which
    // are directories, are checked on disk as well.
    for (const auto& p : {segmenter, preprocessor, embedder, plda}) EXPECT_TRUE(fs::is_directory(p)) << p;
}
