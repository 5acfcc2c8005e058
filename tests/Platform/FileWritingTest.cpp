#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Foundation/FileWriting.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Threads.h"

namespace fs = std::filesystem;
using platform::FileReplacing;
using platform::replaceFile;

namespace {

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

mode_t modeOf(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(FileWriting, ReplacesTheFileWholeAndLeavesNothingBeside) {
    sonavel::test::TempDir dir;
    const fs::path file = dir / "settings.json";
    EXPECT_FALSE(replaceFile(file, "first"));
    EXPECT_EQ(sonavel::test::readFile(file), "first");
    const std::string big(3 << 20, 'x');
    EXPECT_FALSE(replaceFile(file, big));
    EXPECT_EQ(sonavel::test::readFile(file), big);
    EXPECT_FALSE(replaceFile(file, ""));
    EXPECT_EQ(sonavel::test::readFile(file), "");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileWriting, AWriteThatFailsMidwayLeavesTheOldFile) {
    // The child goes on after the fork and allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    sonavel::test::TempDir dir;
    const fs::path file = dir / "notes.md";
    ASSERT_FALSE(replaceFile(file, "old contents"));

    // In a child, so that the file size limit binds no one else: writes past 64 KiB fail (EFBIG).
    ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 << 10, 64 << 10};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        auto failure = replaceFile(file, std::string(1 << 20, 'n'));
        const bool asExpected = failure && std::string(failure->step) == "write" && failure->code == EFBIG &&
                                failure->path.parent_path() == file.parent_path() && failure->path != file;
        ::_exit(asExpected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(sonavel::test::readFile(file), "old contents");
    EXPECT_EQ(entries(dir.path()), 1u) << "the temporary file is removed";
}

TEST(FileWriting, NamesTheStepThatFailed) {
    sonavel::test::TempDir dir;
    // No folder to create the new file in.
    auto failure = replaceFile(dir / "missing" / "a.txt", "x");
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->step, "create");
    EXPECT_EQ(failure->code, ENOENT);

    // A folder in the file's place cannot be replaced by a file.
    fs::create_directories(dir / "taken" / "inside");
    failure = replaceFile(dir / "taken", "x");
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->step, "rename");
    EXPECT_EQ(failure->path, dir / "taken");
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileWriting, ReplacesALinkItselfAndSetsTheMode) {
    sonavel::test::TempDir dir;
    const fs::path elsewhere = dir / "elsewhere";
    { std::ofstream(elsewhere) << "keep"; }
    fs::create_symlink(elsewhere, dir / "link");
    EXPECT_FALSE(replaceFile(dir / "link", "new", {.mode = 0600}));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link")));
    EXPECT_EQ(sonavel::test::readFile(dir / "link"), "new");
    EXPECT_EQ(sonavel::test::readFile(elsewhere), "keep");
    EXPECT_EQ(modeOf(dir / "link"), 0600u);

    // The umask takes bits away unless the mode is to be exact.
    const mode_t old = ::umask(077);
    EXPECT_FALSE(replaceFile(dir / "a", "a"));
    EXPECT_FALSE(replaceFile(dir / "b", "b", {.mode = 0644, .exactMode = true}));
    ::umask(old);
    EXPECT_EQ(modeOf(dir / "a"), 0600u);
    EXPECT_EQ(modeOf(dir / "b"), 0644u);
}

TEST(FileWriting, WriteAllGoesOnAfterShortWrites) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Far more than a pipe holds: the writer is cut short until the reader catches up.
    std::string sent(4 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
    std::string received;
    std::thread reader([&received, fd = fds[0]] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    const bool ok = platform::writeAll(fds[1], sent);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(ok);
    EXPECT_EQ(received, sent);

    EXPECT_FALSE(platform::writeAll(-1, "x"));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
