#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Ops/GemmKernels.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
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
    for (const auto& m : c.measured)
        if (m.path == c.path) {
            EXPECT_EQ(m.score, best);
        }
    EXPECT_TRUE(kernels::runnable(c.path));
}

// A path whose products are wrong is never chosen, however fast: one that leaves its outputs
// as they were (the fastest there is), one that writes NaN, one that throws.
void leaveAsIs(const float*, int64_t, const Weight&, const float*, float*, bool, bool) {}
void writeNaN(const float*, int64_t M, const Weight& w, const float*, float* y, bool, bool) {
    for (int64_t i = 0; i < M * w.rows(); ++i) y[i] = std::numeric_limits<float>::quiet_NaN();
}
void offInOneOutput(const float* x, int64_t M, const Weight& w, const float* bias, float* y, bool gelu, bool residual) {
    gemm::plain::table.packedLinear(x, M, w, bias, y, gelu, residual);
    y[M * w.rows() - 1] += 0.5f;  // the last output of a partial panel
}
void refuse(const float*, int64_t, const Weight&, const float*, float*, bool, bool) { throw std::runtime_error("illegal"); }

TEST(KernelChoice, APathThatFailsItsSelfCheckIsNeverChosen) {
    for (auto* faulty : {leaveAsIs, writeNaN, offInOneOutput, refuse}) {
        gemm::Kernels broken = gemm::plain::table;
        broken.path = kernels::Path::Amx;  // stands for a path that cannot be checked otherwise here
        broken.packedLinear = faulty;
        const kernels::Choice c = gemm::calibrateTables({&gemm::plain::table, &broken});
        EXPECT_EQ(c.path, kernels::Path::Plain);
        ASSERT_EQ(c.measured.size(), 2u);
        EXPECT_TRUE(c.measured[0].correct);
        EXPECT_FALSE(c.measured[1].correct);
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
    if (!forced || !*forced) {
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

}  // namespace
}  // namespace platform::runtime
