// Moving a finished download into place. A downloaded model file must be on the disk before its name is: after a power cut, a file moved
// into place from the page cache alone can read as zeros or come up short, and its metadata (which
// is synced) would vouch for it. The process's fsync calls are observed here, each by what its
// descriptor named at the moment of the call.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "TessarCore/External/Hub/Downloader.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace {

std::atomic<bool> watching{false};
std::mutex syncedMutex;
std::vector<std::string> synced;

}  // namespace

// Every fsync of this test binary comes here first, and goes on to the C library's.
extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    if (watching.load()) {
        char link[64];
        char target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0) {
            std::lock_guard guard(syncedMutex);
            synced.emplace_back(target, static_cast<size_t>(n));
        }
    }
    return real(fd);
}

namespace {

namespace fs = std::filesystem;
using namespace sonavel::test;
using tessar::Downloader;
using Kind = Downloader::DownloadState::Kind;

struct Watching {
    Watching() {
        std::lock_guard guard(syncedMutex);
        synced.clear();
        watching = true;
    }
    ~Watching() { watching = false; }
    std::vector<std::string> seen() const {
        std::lock_guard guard(syncedMutex);
        return synced;
    }
};

std::ptrdiff_t position(const std::vector<std::string>& list, const fs::path& path) {
    auto it = std::find(list.begin(), list.end(), fs::canonical(path).string());
    return it == list.end() ? -1 : it - list.begin();
}

// Both a fresh download and a resumed one that needs no request: the file is synced under its
// partial name, before the rename, and the folder that receives the name is synced after it.
TEST(DownloadDurability, TheFileIsSyncedBeforeItsRenameAndItsFolderAfter) {
    LocalHub hub;
    const std::string content(300000, 'm');
    hub.addFile("acme/m", "f.bin", content);
    for (const bool alreadyWhole : {false, true}) {
        SCOPED_TRACE(alreadyWhole ? "resumed, already whole" : "fresh");
        TempDir dir;
        const fs::path dest = dir / "models/m/weights.bin";
        const fs::path incomplete = dir / "meta/weights.bin.e.incomplete";
        writeFile(incomplete, alreadyWhole ? content : "");
        fs::create_directories(dest.parent_path());
        const std::string partialName = fs::canonical(incomplete).string();
        Watching watch;
        Downloader d(dest, incomplete, false, 65536);
        auto sub = d.startDownload(hub.endpoint() + "/acme/m/resolve/main/f.bin", std::nullopt, std::nullopt,
                                   int64_t(content.size()));
        std::optional<Downloader::DownloadState> last;
        while (auto state = sub.next(std::chrono::milliseconds(20000))) {
            last = state;
            if (state->kind == Kind::completed || state->kind == Kind::failed) break;
        }
        ASSERT_TRUE(last && last->kind == Kind::completed);
        ASSERT_EQ(readFile(dest), content);
        const auto seen = watch.seen();
        const auto file = std::find(seen.begin(), seen.end(), partialName);
        EXPECT_NE(file, seen.end()) << "the file was not synced under its partial name";
        const auto folder = position(seen, dest.parent_path());
        EXPECT_GE(folder, 0) << "the folder holding the new name was not synced";
        if (file != seen.end() && folder >= 0) {
            EXPECT_LT(file - seen.begin(), folder) << "the folder was synced before the rename";
        }
    }
}

// The hub cache's partial files on one file system and the repository folder on another (a disk
// mounted inside the models folder): the download is copied across, whole, and nothing is left
// behind. The fetch runs in a mount namespace of its own with a tmpfs over the metadata folder.
TEST(DownloadDurability, APartialFileOnAnotherFileSystemIsCopiedIntoPlace) {
    if (!haveProgram("unshare") || runCommand("unshare -Urm true 2>/dev/null") != 0)
        SONAVEL_SKIP_MISSING("unshare with user and mount namespaces");
    LocalHub hub;
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
    hub.addFile("acme/m", "weights.bin", content);
    hub.setCommit("acme/m", std::string(40, 'c'));
    TempDir dir;
    const fs::path base = dir / "models";
    const fs::path repo = base / "models/acme/m";
    fs::create_directories(repo / ".cache");
    writeFile(dir / "run.sh",
              "mount -t tmpfs none '" + (repo / ".cache").string() + "' || exit 90\n"
              "HF_ENDPOINT='" + hub.endpoint() + "' '" + std::string(SONAVEL_BINARY_DIR) +
                  "/tools/hub_fetch' acme/m '" + base.string() + "' weights.bin >'" + (dir / "out").string() +
                  "' 2>'" + (dir / "err").string() + "'\n"
              "status=$?\n"
              // What the tmpfs holds, seen before it goes with the namespace.
              "find '" + (repo / ".cache").string() + "' -name '*.incomplete' >'" + (dir / "left").string() + "'\n"
              "exit $status\n");
    EXPECT_EQ(runCommand("unshare -Urm sh '" + (dir / "run.sh").string() + "'"), 0) << readFile(dir / "err");
    ASSERT_TRUE(fs::exists(repo / "weights.bin")) << readFile(dir / "err");
    EXPECT_TRUE(readFile(repo / "weights.bin") == content);
    EXPECT_EQ(readFile(dir / "left"), "");
    EXPECT_FALSE(fs::exists(repo / "weights.bin.moving"));
}

}  // namespace
