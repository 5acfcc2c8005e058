#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Processors.h"
#include "Platform/ML/Runtime/Ops/GemmKernels.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "tests/support/TestSupport.h"

namespace platform::runtime {
namespace {

using sonavel::test::TempDir;

// Calibration over every path this processor runs: each passes its self-check, is timed, and
// the choice is the runnable path with the lowest score.
TEST(KernelChoice, CalibrationTakesTheFastestPathThatPassesItsSelfCheck) {
    std::vector<kernels::Path> runnable;
    for (kernels::Path p : kernels::kAllPaths)
        if (kernels::runnable(p)) runnable.push_back(p);
        else std::printf("[ skipped by design ] the %s path: %s\n", kernels::name(p), kernels::whyNot(p).c_str());
    ASSERT_FALSE(runnable.empty());
    EXPECT_EQ(runnable.front(), kernels::Path::Plain);
    const kernels::Choice c = kernels::calibrate(runnable);
    ASSERT_EQ(c.measured.size(), runnable.size());
    double best = std::numeric_limits<double>::infinity();
    for (const auto& m : c.measured) {
        EXPECT_TRUE(m.correct) << kernels::name(m.path);
        EXPECT_GT(m.productSeconds, 0.0) << kernels::name(m.path);
        EXPECT_GT(m.stepSeconds, 0.0) << kernels::name(m.path);
        best = std::min(best, m.score);
    }
    // The fastest, or the most capable path when nothing else beats it clearly.
    const kernels::Measurement& top = c.measured.back();
    for (const auto& m : c.measured)
        if (m.path == c.path) {
            EXPECT_LE(m.score, top.score);
            if (m.path != top.path) {
                EXPECT_EQ(m.score, best);
            }
        }
    EXPECT_TRUE(kernels::runnable(c.path));
}

// The calibration on a machine that is not idle: figures handed in by a stand-in clock. Each
// timing of a path takes that path's idle time, times the load at the moment it starts (given as
// the share of an idle calibration's time gone by). The paths are the plain path's tables under
// other names, so every one passes its self-check.
struct Machine {
    std::map<kernels::Path, double> seconds;  // a timing's length on an idle core
    std::function<double(double share)> load = [](double) { return 1.0; };
    double span = 0;  // an idle calibration's time, once measured
    double now = 0;
    void operator()(const gemm::Kernels& k, kernels::Measurement& m) {
        const double idle = seconds.at(k.path);
        const double t = idle * load(span > 0 ? now / span : 0.0);
        now += idle;
        m.productSeconds = t * 1e-3;
        m.stepSeconds = t * 1e-4;
    }
};

kernels::Choice calibrateOn(Machine& machine) {
    static const std::vector<gemm::Kernels> tables = [] {
        std::vector<gemm::Kernels> t;
        for (kernels::Path p : {kernels::Path::Plain, kernels::Path::Avx2, kernels::Path::Avx512, kernels::Path::Amx}) {
            t.push_back(gemm::plain::table);
            t.back().path = p;
        }
        return t;
    }();
    std::vector<const gemm::Kernels*> candidates;
    for (const auto& t : tables) candidates.push_back(&t);
    if (machine.span == 0) {
        Machine idle{machine.seconds};
        (void)gemm::calibrateTables(candidates, std::ref(idle));
        machine.span = idle.now;
    }
    machine.now = 0;
    return gemm::calibrateTables(candidates, std::ref(machine));
}

const std::map<kernels::Path, double> kIdle = {
    {kernels::Path::Plain, 10}, {kernels::Path::Avx2, 4}, {kernels::Path::Avx512, 3}, {kernels::Path::Amx, 2}};

// A burst of other work (processing right after a call, a second process calibrating) that
// triples the time of whatever runs during a fifth of the calibration, wherever it falls, leaves
// the fastest path chosen and the choice worth keeping. The burst once fell on all of one path's
// timings, and the fastest path, looking slow, was passed over and the slower one cached for
// every later start.
TEST(KernelChoice, ABurstOfOtherWorkDuringTheCalibrationDoesNotChangeTheChoice) {
    for (int step = 0; step <= 80; ++step) {
        const double start = step / 100.0;
        SCOPED_TRACE("a burst from " + std::to_string(start) + " of the calibration's time");
        Machine busy{kIdle, [=](double share) { return share >= start && share < start + 0.2 ? 3.0 : 1.0; }};
        const kernels::Choice c = calibrateOn(busy);
        EXPECT_EQ(c.path, kernels::Path::Amx) << kernels::name(c.path);
        EXPECT_TRUE(c.steady);
    }
}

// The most capable path is left only for one clearly faster: a few per cent either way is what a
// shared machine's timings sway by, and a choice kept for good must not rest on it. A machine
// whose speed changed part way (the thread moved to an efficiency core, a long job started) before
// two turns of every path agreed gives a choice for this process only, measured again at the next
// start.
TEST(KernelChoice, TheMostCapablePathIsLeftOnlyForAClearlyFasterOne) {
    struct Case {
        const char* what;
        double avx512, amx;
        std::function<double(double)> load;
        kernels::Path want;
        bool steady;
    };
    const auto idle = [](double) { return 1.0; };
    const Case cases[] = {
        {"a near tie", 1.9, 2.0, idle, kernels::Path::Amx, true},
        {"a tie", 2.0, 2.0, idle, kernels::Path::Amx, true},
        {"a lesser path clearly faster", 1.5, 2.0, idle, kernels::Path::Avx512, true},
        {"the most capable path clearly faster", 3.0, 2.0, idle, kernels::Path::Amx, true},
        {"twice as slow after the first turns", 3.0, 2.0, [](double share) { return share < 0.19 ? 1.0 : 2.0; },
         kernels::Path::Amx, false},
        {"a fast core for the first two fifths", 3.0, 2.0, [](double share) { return share < 0.4 ? 1.0 : 2.0; },
         kernels::Path::Amx, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto seconds = kIdle;
        seconds[kernels::Path::Avx512] = c.avx512;
        seconds[kernels::Path::Amx] = c.amx;
        Machine m{seconds, c.load};
        const kernels::Choice choice = calibrateOn(m);
        EXPECT_EQ(choice.path, c.want) << kernels::name(choice.path);
        EXPECT_EQ(choice.steady, c.steady);
        ASSERT_EQ(choice.measured.size(), 4u);
        for (const auto& measured : choice.measured) EXPECT_TRUE(measured.correct) << kernels::name(measured.path);
    }
}

// The cache holds one choice per processor key, the latest; lines it cannot read are ignored
// and a path name it does not know reads as no choice.
TEST(KernelChoice, TheCacheKeepsTheLatestChoicePerProcessor) {
    TempDir dir;
    const auto file = dir.path() / "sonavel" / "kernels";
    kernels::Path p;
    EXPECT_FALSE(kernels::readCached(file, "cpu A", p));  // no file yet
    kernels::writeCached(file, "cpu A", kernels::Path::Avx2);
    kernels::writeCached(file, "cpu B", kernels::Path::Plain);
    kernels::writeCached(file, "cpu A", kernels::Path::Avx512);
    ASSERT_TRUE(kernels::readCached(file, "cpu A", p));
    EXPECT_EQ(p, kernels::Path::Avx512);
    ASSERT_TRUE(kernels::readCached(file, "cpu B", p));
    EXPECT_EQ(p, kernels::Path::Plain);
    EXPECT_FALSE(kernels::readCached(file, "cpu", p));  // a prefix of a key is another processor
    {
        std::ofstream out(file, std::ios::app);
        out << "garbage without a tab\ncpu C\tvector-engine-9000\n";
    }
    EXPECT_FALSE(kernels::readCached(file, "cpu C", p));
    ASSERT_TRUE(kernels::readCached(file, "cpu A", p));
    EXPECT_EQ(p, kernels::Path::Avx512);
    std::ifstream in(file);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    EXPECT_EQ(lines, 4);
}

// A cache that cannot take the choice (a full disk, the file's name taken by a folder) says so and
// leaves no file of its own beside it: every start on that disk would leave one more.
TEST(KernelChoice, ACacheThatCannotBeWrittenLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool fullDisk;
    };
    for (const Case c : {Case{"a full disk", true}, Case{"a folder in the file's place", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "sonavel" / "kernels";
        std::filesystem::create_directories(file.parent_path());
        if (!c.fullDisk) std::filesystem::create_directories(file / "inner");
        bool threw = false;
        {
            // A file-size limit of nothing: every write fails as on a full disk.
            std::optional<sonavel::test::FileSizeLimit> full;
            if (c.fullDisk) {
                full.emplace(0);
                ASSERT_TRUE(full->set());
            }
            try {
                kernels::writeCached(file, "cpu A", kernels::Path::Avx2);
            } catch (const std::exception&) {
                threw = true;
            }
        }
        EXPECT_TRUE(threw);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, c.fullDisk ? std::vector<std::string>{} : std::vector<std::string>{"kernels"});
        kernels::Path p;
        EXPECT_FALSE(kernels::readCached(file, "cpu A", p));
    }
}

// The cache folder is the user's to clean, sync or share: a link left at the name the choice is
// written under first must not have it written into the file the link points to.
TEST(KernelChoice, ALinkBesideTheCacheIsNotWrittenThrough) {
    TempDir dir;
    const auto file = dir.path() / "sonavel" / "kernels";
    std::filesystem::create_directories(file.parent_path());
    const auto outside = dir.path() / "notes.txt";
    {
        std::ofstream(outside) << "kept";
    }
    std::filesystem::create_symlink(outside, file.string() + ".part" + std::to_string(::getpid()));
    kernels::writeCached(file, "cpu A", kernels::Path::Avx2);
    std::ifstream in(outside);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kept");
    kernels::Path p;
    ASSERT_TRUE(kernels::readCached(file, "cpu A", p));
    EXPECT_EQ(p, kernels::Path::Avx2);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
}

// Something else at the cache's name: a pipe held the first model's start until something wrote to
// it, and a link to a device that never ends (/dev/zero) was read as one endless line. Each reads
// as no choice, and the choice made then replaces it with a file.
TEST(KernelChoice, APipeOrADeviceAtTheCachesNameIsNeitherWaitedOnNorReadWithoutEnd) {
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> cases = {
        {"pipe", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        const auto file = dir.path() / "sonavel" / "kernels";
        std::filesystem::create_directories(file.parent_path());
        make(file);
        auto chose = std::async(std::launch::async, [&] {
            kernels::Path p;
            const bool before = kernels::readCached(file, "cpu A", p);
            kernels::writeCached(file, "cpu A", kernels::Path::Avx2);
            return before;
        });
        if (chose.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            do {  // let the reader go, so that the test ends
                const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            } while (chose.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
            ADD_FAILURE() << "still reading after 30 s";
            continue;
        }
        EXPECT_FALSE(chose.get());
        kernels::Path p;
        ASSERT_TRUE(kernels::readCached(file, "cpu A", p));
        EXPECT_EQ(p, kernels::Path::Avx2);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    }
}

// The runtime chosen in a test process keeps its choice in the build tree, not in the user's
// cache folder (the test main points XDG_CACHE_HOME there).
TEST(KernelChoice, TestsKeepTheChoiceOutOfTheUsersCache) {
    (void)kernels::active();
    const auto file = kernels::cacheFile();
    const char* home = std::getenv("HOME");
    if (home && *home) {
        const auto users = (std::filesystem::path(home) / ".cache").lexically_normal().string() + "/";
        EXPECT_NE(file.lexically_normal().string().rfind(users, 0), 0u) << file;
    }
    const std::string tree = std::filesystem::path(SONAVEL_BINARY_DIR).lexically_normal().string() + "/";
    EXPECT_EQ(file.lexically_normal().string().rfind(tree, 0), 0u) << file;
    const char* forced = std::getenv("SONAVEL_KERNELS");
    // A calibration that other work swayed is kept for no later start.
    if ((!forced || !*forced) && kernels::firstChoice().steady) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
}

// The key names the processor and the paths it runs, and the float32-only choice apart.
TEST(KernelChoice, TheCacheKeyNamesTheProcessorAndItsPaths) {
    const std::string key = kernels::cacheKey(false);
    EXPECT_NE(key.find(kernels::processorModel()), std::string::npos);
    EXPECT_NE(key.find(" plain"), std::string::npos);
    EXPECT_NE(kernels::cacheKey(true), key);
    std::set<std::string> names;
    for (kernels::Path p : kernels::kAllPaths) {
        kernels::Path back;
        ASSERT_TRUE(kernels::fromName(kernels::name(p), back));
        EXPECT_EQ(back, p);
        names.insert(kernels::name(p));
    }
    EXPECT_EQ(names.size(), std::size(kernels::kAllPaths));
    for (kernels::Path p : kernels::kAllPaths)
        if (!kernels::runnable(p)) {
            EXPECT_THROW(kernels::setActive(p), std::invalid_argument) << kernels::name(p);
        }
}

// A choice measured by another kind of build on this processor (a sanitized or unoptimised test
// build times every path slower, and the plain path most) is not what a release build takes, nor
// is one kept under the key of earlier versions, which named no build; a release build's own
// line beside them is read as before.
TEST(KernelChoice, AChoiceKeptByAnotherKindOfBuildIsNotTaken) {
    const std::string key = kernels::cacheKey(false);
    EXPECT_NE(key.find("{" + kernels::buildKind() + "}"), std::string::npos) << key;
    std::string paths;
    for (kernels::Path p : kernels::kAllPaths)
        if (kernels::runnable(p)) paths += std::string(" ") + kernels::name(p);
    std::vector<std::string> others = {"kernels-5 " + kernels::processorModel() + " [" + paths + " ]"};
    if (const auto open = key.find('{'), close = key.find('}'); open != std::string::npos && close != std::string::npos)
        for (const char* kind : {"unoptimised baseline-x86-64 sanitized", "optimised baseline-x86-64"})
            if (kind != kernels::buildKind()) others.push_back(key.substr(0, open + 1) + kind + key.substr(close));
    for (const std::string& other : others) {
        SCOPED_TRACE(other);
        TempDir dir;
        const auto file = dir.path() / "kernels";
        kernels::writeCached(file, other, kernels::Path::Plain);
        kernels::Path p;
        EXPECT_FALSE(kernels::readCached(file, key, p));
        kernels::writeCached(file, key, kernels::Path::Avx2);
        ASSERT_TRUE(kernels::readCached(file, key, p));
        EXPECT_EQ(p, kernels::Path::Avx2);
        ASSERT_TRUE(kernels::readCached(file, other, p));
        EXPECT_EQ(p, kernels::Path::Plain);
    }
    EXPECT_NE(kernels::cacheKey(true).find(kernels::buildKind()), std::string::npos);
}

// The first use of the kernels in a process started afresh, with an empty cache folder: the
// choice is calibrated before any loop has made the pool. With `threads`, SONAVEL_THREADS says how
// many threads the pool has. Then checks that the loops run on as many threads as the process may
// use, each of them free to run wherever the process may. Ends the process.
[[noreturn]] void calibrateOnAFirstStart(const char* threads) {
    if (threads) setenv("SONAVEL_THREADS", threads, 1);
    else unsetenv("SONAVEL_THREADS");
    unsetenv("SONAVEL_KERNELS");
    std::string folder = (std::filesystem::temp_directory_path() / "sonavel-first-start-XXXXXX").string();
    if (!mkdtemp(folder.data())) std::_Exit(2);
    setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    const std::string how = kernels::firstChoice().how;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (how.rfind("calibrated", 0) != 0) {
        std::fprintf(stderr, "the choice was not calibrated: %s\n", how.c_str());
        std::_Exit(3);
    }
    const size_t usable = platform::usableProcessors(), wanted = threads ? std::strtoul(threads, nullptr, 10) : usable;
    if (const size_t n = ThreadPool::threadCount(); n != wanted) {
        std::fprintf(stderr, "a pool of %zu threads where %zu were wanted\n", n, wanted);
        std::_Exit(4);
    }
    // Each chunk waits for a second thread to come in, so that the workers run some of them.
    std::atomic<int> inside{0};
    std::atomic<int> narrowest{1 << 20};
    ThreadPool::parallelFor(8 * wanted, 1, [&](size_t, size_t) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
            const int n = CPU_COUNT(&mask);
            for (int seen = narrowest.load(); n < seen && !narrowest.compare_exchange_weak(seen, n);) {
            }
        }
        inside.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
    if (inside.load() < 2) {
        std::fprintf(stderr, "no worker ran a chunk\n");
        std::_Exit(5);
    }
    if (narrowest.load() != static_cast<int>(usable)) {
        std::fprintf(stderr, "a thread of the loop may run on %d of the %zu processors\n", narrowest.load(), usable);
        std::_Exit(6);
    }
    std::_Exit(0);
}

// The calibration times each path with its thread held to one core. A pool first made then (the
// first start on a processor, or every start on a busy one, whose choice is not kept) would take
// that core for all the processors there are: every loop of the process on one thread, or with
// SONAVEL_THREADS all its workers on that one core.
TEST(KernelChoice, AFirstStartsCalibrationLeavesTheLoopsAllTheProcessors) {
    if (platform::usableProcessors() < 2) GTEST_SKIP() << "one usable processor: a pool on one core is all there is";
    // In processes started afresh, so that the pool is made there: a forked child would inherit
    // the pool earlier tests of this binary made.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(calibrateOnAFirstStart(nullptr), ::testing::ExitedWithCode(0), "") << "threads as the processors";
    EXPECT_EXIT(calibrateOnAFirstStart("2"), ::testing::ExitedWithCode(0), "") << "SONAVEL_THREADS=2";
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace platform::runtime
