/*
 * Runs a table of filesystem objects through platform::readRegularFile, each made by its own
 * callback at a fresh name in one temporary folder. The errno code and whether contents came back
 * are checked for every case, and the bytes wherever a read succeeds.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Platform/Foundation/FileReading.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// What the readers of files others may have put in place get for each thing at the name: a file's
// bytes up to the bound, and for everything else an errno at once (nothing waits, nothing is read
// without end).
TEST(FileReading, OnlyARegularFileWithinTheBoundIsRead) {
    sonavel::test::TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        // Inclusive: the 100-byte text is read at bound 100 and gives EFBIG at 99.
        std::size_t bound;
        int code;  // 0: read
    };
    const std::string text(100, 'x');
    const Case cases[] = {
        {"a file", [&](const fs::path& p) { std::ofstream(p) << text; }, 100, 0},
        {"an empty file", [](const fs::path& p) { std::ofstream{p}; }, 0, 0},
        {"a file past the bound", [&](const fs::path& p) { std::ofstream(p) << text; }, 99, EFBIG},
        {"a link to a file", [&](const fs::path& p) {
             std::ofstream(p.string() + ".target") << text;
             fs::create_symlink(p.string() + ".target", p);
         }, 100, 0},
        {"nothing", [](const fs::path&) {}, 100, ENOENT},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, 100, EISDIR},
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 100, EINVAL},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 100, EINVAL},
        {"a link to itself", [](const fs::path& p) { fs::create_symlink(p, p); }, 100, ELOOP},
        {"a socket", [](const fs::path& p) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             // The zeroed struct and the copy's limit of one less than the array keep sun_path
             // terminated.
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(s);
         }, 100, ENXIO},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Numbered names keep the cases apart in the shared folder.
        const fs::path path = dir / ("f" + std::to_string(++n));
        // A failed ASSERT in a callback leaves only that callback, so the read below still runs.
        c.make(path);
        // Starts at -1, so a successful read must itself store 0 to pass.
        int code = -1;
        const auto read = platform::readRegularFile(path, c.bound, code);
        EXPECT_EQ(code, c.code) << std::strerror(code);
        EXPECT_EQ(read.has_value(), c.code == 0);
        if (read) {
            // Bound 0 stands for the empty file here; another readable case must hold text.
            EXPECT_EQ(*read, c.bound ? text : "");
        }
    }
}

}  // namespace
