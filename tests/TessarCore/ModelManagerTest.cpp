/*
 * Drives ModelManager through its state changes with a scripted loader in place of real models.
 * Fixture ties a FakeLoader to a manager and records the reported transitions, which some tests
 * compare as a whole list. In the concurrency tests a thread enters the loader and parks in
 * hold(); the test calls waitUntilLoading() to know it is there, checks what other callers get,
 * then calls release() before joining. The hold and failure switches are plain bools, so they are
 * set before those threads start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "TessarCore/Logging.h"
#include "TessarCore/ModelManager.h"
#include "TessarCore/TessarCoreError.h"

using namespace tessar;
using State = ModelState;

namespace {

// A loader that records calls, can fail on demand and can hold a load open until released.
class FakeLoader : public ModelLoader {
public:
    // Left empty, the manager has to go through resolveModels(); with a value, loadModels() uses
    // that folder without resolving.
    std::optional<std::string> folder;
    // Atomic because the manager may call in from several threads.
    std::atomic<int> resolveCalls{0}, loadCalls{0}, unloadCalls{0};
    // Guarded by `lock`. One entry per load() call in call order, pushed before any failure is
    // thrown, so failed loads leave one too.
    std::vector<bool> prewarmFlags;
    bool failResolve = false;
    bool failLoad = false;
    bool progressGiven = false;

    // These choose which loader calls stop in hold().
    bool holdLoads = false;
    bool holdResolves = false;
    std::mutex lock;
    std::condition_variable changed;
    // Never set back to false: after release(), later calls pass through hold() without blocking
    // even if the switches above are still on.
    bool released = false;
    // Counts arrivals in hold() and is never lowered, so a value above zero means that some call
    // has reached the loader, not that one is parked now.
    int waiting = 0;

    std::optional<std::string> modelFolder() const override { return folder; }
    std::string resolveModels(const ModelDownloader&,
                              const ModelDownloader::ProgressCallback& progress) override {
        // Counted before a possible throw, so failed attempts are included in the totals the tests
        // check.
        ++resolveCalls;
        // An empty std::function converts to false, which shows whether the caller's progress
        // callback was handed down.
        progressGiven = static_cast<bool>(progress);
        if (holdResolves) hold();
        if (failResolve) throw std::runtime_error("no network");
        return "/resolved/models";
    }
    void load(const std::string&, bool prewarm) override {
        ++loadCalls;
        {
            // The inner scope frees the mutex before hold(), which locks the same non-recursive
            // mutex and would otherwise deadlock.
            std::lock_guard l(lock);
            prewarmFlags.push_back(prewarm);
        }
        // Holding comes before failing, so a test can gather several callers on one load and then
        // let it fail for them.
        if (holdLoads) hold();
        if (failLoad) throw std::runtime_error("bad bundle");
    }
    void hold() {
        if (!holdResolves && !holdLoads) return;
        std::unique_lock l(lock);
        ++waiting;
        changed.notify_all();
        // The wait gives the mutex up while parked, which lets the test thread enter
        // waitUntilLoading() and release().
        changed.wait(l, [&] { return released; });
    }
    void unload() override { ++unloadCalls; }

    // Returns at once if a call arrived earlier, since the predicate is tested before sleeping. It
    // serves held resolves as well as held loads.
    void waitUntilLoading() {
        std::unique_lock l(lock);
        changed.wait(l, [&] { return waiting > 0; });
    }
    void release() {
        std::lock_guard l(lock);
        released = true;
        changed.notify_all();
    }
};

// Adds nothing but its name: the full cycle test expects that name as the log prefix, where a
// plain manager logs as [ModelManager].
class DiarizerManager : public ModelManager {
    using ModelManager::ModelManager;
};

// The manager is declared last and so destroyed first, while the transitions its callback writes
// to still exist.
struct Fixture {
    std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
    // FakeLoader ignores the downloader it is given, so this one only fills the constructor's
    // parameter.
    std::shared_ptr<ModelDownloader> downloader = std::make_shared<ModelDownloader>(ModelDownloadConfig{
        std::nullopt, "acme/m", std::nullopt, std::nullopt, false, "http://127.0.0.1:1", "main"});
    std::vector<std::pair<State, State>> transitions;
    std::unique_ptr<ModelManager> manager;

    // Separate from construction so that a test can set up the loader first, and a template so
    // that it can choose a derived manager.
    template <typename M = ModelManager>
    void make() {
        manager = std::make_unique<M>(loader, downloader);
        manager->setModelStateCallback([this](State a, State b) { transitions.emplace_back(a, b); });
    }
};

// Logging is process-wide, so the destructor must detach the callback, which captures `this`,
// before the members go away.
struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    LogLines() {
        Logging::updateLogLevel(Logging::LogLevel::debug);
        Logging::updateCallback([this](const std::string& l) {
            std::lock_guard g(lock);
            lines.push_back(l);
        });
    }
    ~LogLines() {
        Logging::updateCallback({});
        Logging::updateLogLevel(Logging::LogLevel::none);
    }
    // Compares whole lines, prefix included; a partial match does not count.
    bool has(const std::string& text) {
        std::lock_guard g(lock);
        for (auto& l : lines) {
            if (l == text) return true;
        }
        return false;
    }
};

// Gives "" when nothing is thrown, so comparing with an expected message also fails if the call
// unexpectedly succeeds.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ModelManager, NewManager) {
    Fixture f;
    f.make();
    EXPECT_EQ(f.manager->modelState(), State::unloaded);
    EXPECT_FALSE(f.manager->modelPath());
    EXPECT_FALSE(f.manager->isAvailable());
    EXPECT_FALSE(f.manager->isLoaded());
    // Unloading with nothing loaded must not reach the loader.
    f.manager->unloadModels();
    EXPECT_EQ(f.loader->unloadCalls, 0);
}

TEST(ModelManager, LoadWithAModelFolderSkipsTheDownload) {
    Fixture f;
    f.loader->folder = "/given/models";
    f.make();
    f.manager->loadModels();
    EXPECT_EQ(f.loader->resolveCalls, 0);
    // With a given folder the manager goes from unloaded straight to downloaded; no downloading
    // state is reported.
    EXPECT_EQ(f.transitions, (std::vector<std::pair<State, State>>{{State::unloaded, State::downloaded},
                                                                   {State::downloaded, State::loading},
                                                                   {State::loading, State::loaded}}));
    EXPECT_EQ(f.manager->modelPath(), std::filesystem::path("/given/models"));
    EXPECT_TRUE(f.manager->isLoaded());
}

TEST(ModelManager, FullCycleWithDownloadPrewarmLoadUnload) {
    Fixture f;
    f.make<DiarizerManager>();
    LogLines log;
    f.manager->downloadModels();
    EXPECT_EQ(f.loader->resolveCalls, 1);
    EXPECT_FALSE(f.loader->progressGiven);
    EXPECT_TRUE(log.has("[DiarizerManager] Starting download process..."));
    EXPECT_TRUE(log.has("[DiarizerManager] Models downloaded to /resolved/models"));
    // The repeated call is only logged: the resolve count stays at 1.
    f.manager->downloadModels();
    EXPECT_TRUE(
        log.has("[DiarizerManager] Models already downloaded (state: Downloaded), skipping download"));
    EXPECT_EQ(f.loader->resolveCalls, 1);
    EXPECT_TRUE(f.manager->isAvailable());

    f.manager->prewarmModels();
    EXPECT_EQ(f.manager->modelState(), State::prewarmed);
    // isAvailable() was true in the downloaded state but is false once prewarmed, so it does not
    // simply mean that the files are on disk.
    EXPECT_FALSE(f.manager->isAvailable());
    f.manager->prewarmModels();
    EXPECT_TRUE(log.has("[DiarizerManager] Models already prewarmed, skipping"));
    f.manager->loadModels();
    // Prewarming and loading both go through the loader's load() and differ only in the flag: true
    // for the first call, false for the second.
    EXPECT_EQ(f.loader->prewarmFlags, (std::vector<bool>{true, false}));
    EXPECT_EQ(messageOf([&] { f.manager->prewarmModels(); }), "Cannot prewarm in state: Loaded");
    EXPECT_EQ(f.manager->modelState(), State::loaded);
    f.manager->loadModels();
    EXPECT_TRUE(log.has("[DiarizerManager] Models already loaded, skipping"));

    f.manager->unloadModels();
    EXPECT_EQ(f.loader->unloadCalls, 1);
    // Four effective calls (download, prewarm, load, unload) give two transitions each, eight in
    // all. The skipped and refused calls in between must add none.
    EXPECT_EQ(f.transitions, (std::vector<std::pair<State, State>>{{State::unloaded, State::downloading},
                                                                   {State::downloading, State::downloaded},
                                                                   {State::downloaded, State::prewarming},
                                                                   {State::prewarming, State::prewarmed},
                                                                   {State::prewarmed, State::loading},
                                                                   {State::loading, State::loaded},
                                                                   {State::loaded, State::unloading},
                                                                   {State::unloading, State::unloaded}}));
}

TEST(ModelManager, FailedDownloadAndLoad) {
    Fixture f;
    f.make();
    LogLines log;
    f.loader->failResolve = true;
    // With no folder known, loadModels() resolves first, and the loader's error reaches the caller
    // with its message unchanged.
    EXPECT_EQ(messageOf([&] { f.manager->loadModels(); }), "no network");
    EXPECT_EQ(f.manager->modelState(), State::unloaded);
    EXPECT_TRUE(log.has("[ModelManager] Failed to download models: no network"));

    f.loader->failResolve = false;
    f.loader->failLoad = true;
    EXPECT_EQ(messageOf([&] { f.manager->loadModels(); }), "bad bundle");
    EXPECT_EQ(f.manager->modelState(), State::unloaded);  // not downloaded
    // The path from the successful resolve survives the failed load, so a known path does not
    // imply that the state is downloaded.
    EXPECT_EQ(f.manager->modelPath(), std::filesystem::path("/resolved/models"));
    EXPECT_TRUE(log.has("[ModelManager] Failed to load models: bad bundle"));

    f.loader->failLoad = false;
    f.manager->loadModels();  // downloads again, then loads
    // One resolve that failed, one before the failed load, and one more because that failure put
    // the state back to unloaded.
    EXPECT_EQ(f.loader->resolveCalls, 3);
    EXPECT_TRUE(f.manager->isLoaded());
}

TEST(ModelManager, StateAndPathErrors) {
    Fixture f;
    f.make();
    f.manager->loadModels();
    f.manager->unloadModels();
    EXPECT_EQ(f.manager->modelState(), State::unloaded);
    EXPECT_EQ(f.loader->unloadCalls, 1);
    // After an unload the next load downloads again and loads.
    f.manager->loadModels();
    EXPECT_TRUE(f.manager->isLoaded());

    // A load asked for while another caller's load runs.
    Fixture g;
    g.make();
    g.loader->holdLoads = true;
    std::thread loading([&] { g.manager->loadModels(); });
    g.loader->waitUntilLoading();
    // loadModels() does not wait for the load in flight but throws, unlike ensureModelsLoaded(),
    // which joins it.
    EXPECT_EQ(messageOf([&] { g.manager->loadModels(); }), "Cannot load in state: Loading");
    EXPECT_EQ(messageOf([&] { g.manager->prewarmModels(); }), "Cannot prewarm in state: Loading");
    g.manager->unloadModels();  // busy: nothing happens
    g.loader->release();
    loading.join();
    EXPECT_TRUE(g.manager->isLoaded());
    // The unload asked for during the load is dropped, not postponed: the loader is still not
    // called once the load has finished.
    EXPECT_EQ(g.loader->unloadCalls, 0);

    // While a download runs no folder is known yet: that failure comes before the state check.
    Fixture h;
    h.make();
    h.loader->holdResolves = true;
    std::thread downloading([&] { h.manager->downloadModels(); });
    h.loader->waitUntilLoading();
    EXPECT_EQ(messageOf([&] { h.manager->loadModels(); }),
              "No model path available. Call downloadModels() first, or provide modelFolder.");
    // The refused load leaves the running download's state alone, and the download then completes
    // normally.
    EXPECT_EQ(h.manager->modelState(), State::downloading);
    h.loader->release();
    downloading.join();
    EXPECT_EQ(h.manager->modelState(), State::downloaded);
}

// True once `count` callers wait for the load in flight; a minute is far beyond any machine.
static bool untilCallersShare(ModelManager& manager, int count) {
    // A steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (manager.callersSharingTheLoadForTesting() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ModelManager, ConcurrentEnsureModelsLoadedShareOneLoad) {
    Fixture f;
    f.make();
    f.loader->holdLoads = true;
    std::vector<std::thread> callers;
    std::atomic<int> done{0};
    // One of the four callers runs the load and the other three wait for it, hence the 3 expected
    // below.
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            f.manager->ensureModelsLoaded();
            ++done;
        });
    }
    f.loader->waitUntilLoading();
    // The other callers arrive and wait on the load in flight (a loaded machine can start them late).
    EXPECT_TRUE(untilCallersShare(*f.manager, 3));
    // The load is still held, so no caller may have returned yet.
    EXPECT_EQ(done, 0);
    f.loader->release();
    for (auto& t : callers) t.join();
    EXPECT_EQ(done, 4);
    EXPECT_EQ(f.loader->resolveCalls, 1);
    EXPECT_EQ(f.loader->loadCalls, 1);

    // Loaded: returns at once without the loader.
    f.manager->ensureModelsLoaded();
    EXPECT_EQ(f.loader->loadCalls, 1);
}

TEST(ModelManager, ConcurrentCallersShareAFailureThenRetry) {
    Fixture f;
    f.make();
    f.loader->holdLoads = true;
    f.loader->failLoad = true;
    // Sized up front so that each thread writes its own element and no lock is needed.
    std::vector<std::string> errors(3);
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&, i] { errors[i] = messageOf([&] { f.manager->ensureModelsLoaded(); }); });
    f.loader->waitUntilLoading();
    EXPECT_TRUE(untilCallersShare(*f.manager, 2));
    f.loader->release();
    for (auto& t : callers) t.join();
    // The loader threw once, yet the caller that ran the load and the two that waited all receive
    // the same message.
    EXPECT_EQ(errors, (std::vector<std::string>(3, "bad bundle")));
    EXPECT_EQ(f.loader->loadCalls, 1);
    EXPECT_EQ(f.manager->modelState(), State::unloaded);

    // The failure is not remembered: the next call starts a second load. holdLoads is still on,
    // but the earlier release() lets it through.
    f.loader->failLoad = false;
    f.manager->ensureModelsLoaded();  // a new attempt
    EXPECT_EQ(f.loader->loadCalls, 2);
    EXPECT_TRUE(f.manager->isLoaded());
}
