#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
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

// A cache that cannot be written (a full disk, a folder where the file should be) is told, and
// leaves nothing of the attempt beside it: every start would try again and leave another.
TEST(KernelChoice, ACacheThatCannotBeWrittenLeavesNoPartialFile) {
    TempDir dir;
    const auto folder = dir.path() / "sonavel";
    const auto file = folder / "kernels";
    std::filesystem::create_directories(file / "not-a-file");
    EXPECT_ANY_THROW(kernels::writeCached(file, "cpu A", kernels::Path::Plain));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"kernels"});
    if (std::filesystem::exists("/dev/full")) {
        // The disk full while the lines are written: the part file is made, its flush fails.
        const auto full = dir.path() / "full";
        std::filesystem::create_directories(full);
        std::filesystem::create_symlink("/dev/full", full / ("kernels.part" + std::to_string(::getpid())));
        EXPECT_ANY_THROW(kernels::writeCached(full / "kernels", "cpu A", kernels::Path::Plain));
        EXPECT_TRUE(std::filesystem::is_empty(full));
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
