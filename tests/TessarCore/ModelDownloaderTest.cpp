#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "TessarCore/Logging.h"
#include "TessarCore/ModelDownloader.h"
#include "tests/support/LocalHub.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace tessar;
namespace fs = std::filesystem;

namespace {

const char* kRepo = "acme/speaker-models";
// Nothing listens on port 1: every request to it fails as a transport error.
const char* kDeadEndpoint = "http://127.0.0.1:1";

using CapturedLog = tessar::test::LogCapture;

void touch(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

ModelInfo segmenter() {
    return ModelInfo{"v1", "W8", "segmenter", platform::MLComputeUnits::cpuOnly};
}

ModelDownloader downloader(const std::string& endpoint, const fs::path& base) {
    return ModelDownloader(ModelDownloadConfig{base.string(), kRepo, std::string("token"), std::nullopt,
                                               false, endpoint, "main"});
}

void publish(sonavel::test::LocalHub& hub) {
    hub.setCommit(kRepo, "0123456789abcdef0123456789abcdef01234567");
    hub.addFile(kRepo, "segmenter/v1/W8/Segmenter.mlmodelc/model.mil", "program");
    hub.addFile(kRepo, "segmenter/v1/W8/Segmenter.mlmodelc/weights/weight.bin", "weights");
    hub.addFile(kRepo, "embedding/v1/W8/Embedding.mlmodelc/model.mil", "embedding");
    hub.addFile(kRepo, "config.json", "{}");
}

}  // namespace

TEST(ModelInfo, PatternsPathsAndTexts) {
    ModelInfo full{"pyannote-v4", "W8A16", "speaker_segmenter", platform::MLComputeUnits::cpuAndNeuralEngine};
    EXPECT_EQ(full.downloadPattern(), "speaker_segmenter/pyannote-v4/W8A16/*");
    EXPECT_EQ(full.modelURL("/m"), fs::path("/m/speaker_segmenter/pyannote-v4/W8A16"));
    EXPECT_EQ(full.description(), "speaker_segmenter/pyannote-v4/W8A16");

    ModelInfo noVersion{std::nullopt, "W8A16", "speaker_segmenter",
                        platform::MLComputeUnits::cpuAndNeuralEngine};
    EXPECT_EQ(noVersion.downloadPattern(), "speaker_segmenter/*/W8A16/*");
    EXPECT_EQ(noVersion.modelURL("/m"), fs::path("/m/speaker_segmenter/W8A16"));
    EXPECT_EQ(noVersion.description(), "speaker_segmenter/W8A16");

    ModelInfo bare{std::nullopt, std::nullopt, "speaker_segmenter",
                   platform::MLComputeUnits::cpuAndNeuralEngine};
    EXPECT_EQ(bare.downloadPattern(), "speaker_segmenter/*/*/*");
    EXPECT_EQ(
        bare.debugDescription(),
        "ModelInfo(name: speaker_segmenter, version: nil, variant: nil, computeUnit: cpuAndNeuralEngine)");
    bare.computeUnits = static_cast<platform::MLComputeUnits>(42);
    EXPECT_NE(bare.debugDescription().find("computeUnit: unknown)"), std::string::npos);

    const std::pair<const char*, std::optional<fs::path>> folders[] = {
        {"/a/b/speaker_segmenter/v/x", fs::path("/a/b")},
        {"/speaker_segmenter", fs::path("/")},
        {"/a/b", std::nullopt},
        {"/a/speaker_segmenter/b/speaker_segmenter/c", fs::path("/a/speaker_segmenter/b")},
    };
    for (const auto& [url, expected] : folders) EXPECT_EQ(bare.findBaseFolder(url), expected) << url;
}

TEST(ModelDownloader, ModelFileLookupOnRealFolders) {
    sonavel::test::TempDir dir;
    ModelDownloader d = downloader(kDeadEndpoint, dir / "cache");
    EXPECT_FALSE(d.modelURLIfExists(dir.path(), "M"));
    fs::create_directories(dir / "M.mlpackage");
    EXPECT_FALSE(d.modelURLIfExists(dir.path(), "M"));  // a package without its inner model file
    touch(dir / "M.mlpackage/Data/com.apple.CoreML/model.mlmodel");
    EXPECT_EQ(d.modelURLIfExists(dir.path(), "M"), dir / "M.mlpackage/Data/com.apple.CoreML/model.mlmodel");
    fs::create_directories(dir / "M.mlmodelc");
    EXPECT_EQ(d.modelURLIfExists(dir.path(), "M"), dir / "M.mlmodelc");
    EXPECT_EQ(d.localRepoLocation(), dir / "cache/models/acme/speaker-models");
    EXPECT_EQ(d.localRepoLocation(dir / "other"), dir / "other/models/acme/speaker-models");
}

TEST(ModelDownloader, ResolveRepoDownloadsThenUsesTheValidatedCache) {
    sonavel::test::LocalHub hub;
    publish(hub);
    sonavel::test::TempDir dir;
    CapturedLog log;
    const std::vector<std::string> patterns = {"segmenter/v1/W8/*", "embedding/v1/W8/*", "config.json"};

    // Nothing local and download disabled.
    try {
        downloader(hub.endpoint(), dir.path()).resolveRepo(patterns, std::nullopt, false);
        ADD_FAILURE();
    } catch (const ModelDownloaderError& e) {
        EXPECT_STREQ(e.what(),
                     "No valid local models found for repo 'acme/speaker-models' and download is disabled.");
    }

    int progressCalls = 0;
    fs::path folder =
        downloader(hub.endpoint(), dir.path())
            .resolveRepo(patterns, std::nullopt, true, [&](const platform::Progress&) { ++progressCalls; });
    EXPECT_EQ(folder, dir / "models/acme/speaker-models");
    EXPECT_TRUE(fs::exists(folder / "segmenter/v1/W8/Segmenter.mlmodelc/weights/weight.bin"));
    EXPECT_GT(progressCalls, 0);
    EXPECT_TRUE(log.contains("[ModelDownloader] Downloading 3 model(s) from acme/speaker-models..."));
    EXPECT_TRUE(log.contains("[ModelDownloader] Download complete: " + folder.string()));

    // Without a network the cache is verified and used. "config.json" has no "*": its prefix is the file
    // itself, which cannot be listed, so only the folder patterns count as present.
    const std::vector<std::string> folders = {"segmenter/v1/W8/*", "embedding/v1/W8/*"};
    EXPECT_EQ(downloader(kDeadEndpoint, dir.path()).resolveRepo(folders, std::nullopt, false), folder);
    EXPECT_TRUE(log.contains("[ModelDownloader] Found valid local cache at " + folder.string()));

    // A pattern that begins with "*" never counts as present locally.
    EXPECT_THROW(downloader(kDeadEndpoint, dir.path()).resolveRepo({"*"}, std::nullopt, false),
                 ModelDownloaderError);

    // A tampered file fails the verification: refused without download, fetched again with it.
    std::ofstream(folder / "segmenter/v1/W8/Segmenter.mlmodelc/model.mil") << "tampered";
    EXPECT_THROW(downloader(kDeadEndpoint, dir.path()).resolveRepo(folders, std::nullopt, false),
                 ModelDownloaderError);
    EXPECT_TRUE(log.contains("[ModelDownloader] Local cache for 'acme/speaker-models' didn't validate ("));
    EXPECT_EQ(downloader(hub.endpoint(), dir.path()).resolveRepo(folders, std::nullopt, true), folder);
    std::ifstream in(folder / "segmenter/v1/W8/Segmenter.mlmodelc/model.mil");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "program");
}

// A model folder of the cache that the user replaced by a link to a copy elsewhere (another
// disk, another program's folder): a file there that differs from the download is not deleted.
TEST(ModelDownloader, AFolderLinkedOutOfTheCacheKeepsItsFilesWhenTheyDoNotVerify) {
    sonavel::test::LocalHub hub;
    publish(hub);
    sonavel::test::TempDir dir;
    const std::vector<std::string> folders = {"segmenter/v1/W8/*", "embedding/v1/W8/*"};
    const fs::path folder = downloader(hub.endpoint(), dir.path()).resolveRepo(folders, std::nullopt, true);
    const fs::path elsewhere = dir / "other-disk/segmenter";
    fs::create_directories(elsewhere.parent_path());
    fs::rename(folder / "segmenter", elsewhere);
    fs::create_directory_symlink(elsewhere, folder / "segmenter");
    std::ofstream(elsewhere / "v1/W8/Segmenter.mlmodelc/model.mil") << "their own";
    // A damaged file of the cache's own has the cache's entries checked again.
    std::ofstream(folder / "embedding/v1/W8/Embedding.mlmodelc/model.mil") << "damaged";

    try {
        downloader(hub.endpoint(), dir.path()).resolveRepo(folders, std::nullopt, true);
    } catch (const std::exception&) {
        // Refusing to write through the link is a clear error; what counts is what stays.
    }
    EXPECT_EQ(sonavel::test::readFile(folder / "embedding/v1/W8/Embedding.mlmodelc/model.mil"), "embedding");
    EXPECT_EQ(sonavel::test::readFile(elsewhere / "v1/W8/Segmenter.mlmodelc/model.mil"), "their own");
    EXPECT_EQ(sonavel::test::readFile(elsewhere / "v1/W8/Segmenter.mlmodelc/weights/weight.bin"), "weights");
}

// Two resolutions of one repository at once (the app's first start and a command line): while the
// first still fetches the repository, some of its files are in place with their metadata. The
// second must not take that half-filled cache for the models (its caller would find them damaged
// and remove the folder the first is writing in): it waits for the fetch and gets every file.
TEST(ModelDownloader, AResolutionWhileAnotherFetchesTheRepositoryGetsEveryFile) {
    sonavel::test::LocalHub hub;
    publish(hub);
    // The last of the three files is held: when it is asked for, the others are in place.
    std::mutex mutex;
    std::condition_variable changed;
    int fetches = 0;
    std::string last;
    bool released = false, secondDone = false;
    hub.intercept = [&](const httplib::Request& req, httplib::Response&) {
        const std::string marker = "/resolve/main/";
        const auto at = req.path.find(marker);
        if (req.method != "GET" || at == std::string::npos) return false;
        std::unique_lock lock(mutex);
        if (++fetches != 3) return false;
        last = req.path.substr(at + marker.size());
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return false;
    };
    sonavel::test::TempDir dir;
    const std::vector<std::string> patterns = {"segmenter/v1/W8/*", "embedding/v1/W8/*"};
    std::thread first([&] {
        try {
            downloader(hub.endpoint(), dir.path()).resolveRepo(patterns, std::nullopt, true);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "first: " << e.what();
        }
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !last.empty(); });
    }
    std::optional<std::string> seen;
    std::thread second([&] {
        try {
            const fs::path folder = downloader(hub.endpoint(), dir.path()).resolveRepo(patterns, std::nullopt, true);
            if (fs::exists(folder / last)) seen = sonavel::test::readFile(folder / last);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "second: " << e.what();
        }
        std::lock_guard lock(mutex);
        secondDone = true;
        changed.notify_all();
    });
    {
        // The first is let go once the second is back, or has had ample time to come back: a
        // second that waits for the first is what is right, and ends after it.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(3), [&] { return secondDone; });
        released = true;
        changed.notify_all();
    }
    first.join();
    second.join();
    ASSERT_TRUE(seen) << last << " was not in place";
    EXPECT_EQ(*seen, sonavel::test::readFile(dir / "models" / kRepo / last)) << last;
}

TEST(ModelDownloader, ResolveModelFromFolderCacheOrDownload) {
    sonavel::test::LocalHub hub;
    publish(hub);
    sonavel::test::TempDir dir;
    CapturedLog log;
    std::vector<ModelState> states;
    auto record = [&](ModelState s) { states.push_back(s); };

    // A given model folder holding only the package form.
    touch(dir / "local/segmenter/v1/W8/Segmenter.mlpackage/Data/com.apple.CoreML/model.mlmodel");
    fs::path found = downloader(kDeadEndpoint, dir / "cache")
                         .resolveModel("Segmenter", segmenter(), dir / "local", std::nullopt, false, record);
    EXPECT_EQ(found, dir / "local/segmenter/v1/W8/Segmenter.mlpackage/Data/com.apple.CoreML/model.mlmodel");
    EXPECT_TRUE(states.empty());

    // Not anywhere, download disabled.
    try {
        downloader(kDeadEndpoint, dir / "cache")
            .resolveModel("Segmenter", segmenter(), std::nullopt, std::nullopt, false, record);
        ADD_FAILURE();
    } catch (const ModelDownloaderError& e) {
        EXPECT_STREQ(e.what(), "No model found for Segmenter (download disabled)");
    }

    // Downloaded.
    found = downloader(hub.endpoint(), dir / "cache")
                .resolveModel("Segmenter", segmenter(), std::nullopt, std::nullopt, true, record);
    EXPECT_EQ(found, dir / "cache/models/acme/speaker-models/segmenter/v1/W8/Segmenter.mlmodelc");
    EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading, ModelState::downloaded}));
    EXPECT_TRUE(
        log.contains("[ModelDownloader] Downloading model segmenter/v1/W8/* with offline mode: false"));

    // Offline with a valid cache: the cache is returned even though the hub cannot be listed.
    states.clear();
    found = downloader(kDeadEndpoint, dir / "cache")
                .resolveModel("Segmenter", segmenter(), std::nullopt, std::nullopt, false, record);
    EXPECT_EQ(found, dir / "cache/models/acme/speaker-models/segmenter/v1/W8/Segmenter.mlmodelc");
    EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloaded}));
    EXPECT_EQ(downloader(kDeadEndpoint, dir / "cache")
                  .resolveModelPath("Segmenter", segmenter(), std::nullopt, std::nullopt, false),
              found.string());

    // The downloaded folder lacks the named file.
    states.clear();
    try {
        downloader(hub.endpoint(), dir / "cache2")
            .resolveModel("Other", segmenter(), std::nullopt, std::nullopt, true, record);
        ADD_FAILURE();
    } catch (const ModelDownloaderError& e) {
        EXPECT_STREQ(e.what(), "No model found for Other");
    }
    EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading}));
}

TEST(ModelDownloader, DownloadModelAndListing) {
    sonavel::test::LocalHub hub;
    publish(hub);
    sonavel::test::TempDir dir;
    ModelDownloader d = downloader(hub.endpoint(), dir.path());
    auto names = d.fetchFilenames({"embedding/*"});
    EXPECT_EQ(names, (std::vector<std::string>{"embedding/v1/W8/Embedding.mlmodelc/model.mil"}));

    ModelInfo missing{"v9", std::nullopt, "nothing", platform::MLComputeUnits::cpuOnly};
    try {
        d.downloadModel(missing, std::nullopt, true);
        ADD_FAILURE();
    } catch (const ModelDownloaderError& e) {
        EXPECT_STREQ(e.what(), "No models found matching \"nothing/v9/*/*\" in acme/speaker-models");
    }
    EXPECT_EQ(d.downloadModel(segmenter()), dir / "models/acme/speaker-models");
}

TEST(ModelDownloader, RepositoryIdMustBePlain) {
    sonavel::test::TempDir dir;
    for (const char* repo : {"../../etc", "acme/../../x", "acme", "acme/m/extra"}) {
        ModelDownloader d(ModelDownloadConfig{dir.path().string(), repo, std::nullopt, std::nullopt, false,
                                              kDeadEndpoint, "main"});
        EXPECT_THROW(d.resolveRepo({"a/*"}, std::nullopt, true), ModelDownloaderError) << repo;
        EXPECT_THROW(d.localRepoLocation(), ModelDownloaderError) << repo;
    }
}
