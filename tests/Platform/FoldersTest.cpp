/*
 * Checks how the folder lookups read their environment variables, how a leading tilde is expanded,
 * and how missing folders are created. The lookup tests change real process variables through a
 * scoped helper, call the lookup straight after each change, and rely on the helper's destructor
 * to restore the old values. The last test works on a real temporary tree and changes the process
 * umask while it runs.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Folders.h"

namespace folders = platform::folders;
namespace fs = std::filesystem;

namespace {

// Sets (or, with nothing, unsets) environment variables for one test and puts them back after.
class Environment {
public:
    ~Environment() {
        // Newest first, because a variable set several times has several entries: after unset,
        // "/x/y", "relative/y", the undo steps back through "/x/y" and ends on the original, unset
        // state.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, since setenv may invalidate getenv's pointer.
        // Unset is kept as nullopt, distinct from an empty string.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string accountFolder() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

TEST(Folders, XdgFoldersCountOnlyWhenAbsolute) {
    struct Case {
        const char* variable;
        fs::path (*lookup)();
        const char* underHome;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME", folders::dataHome, "/h/.local/share"},
        {"XDG_CONFIG_HOME", folders::configHome, "/h/.config"},
        {"XDG_CACHE_HOME", folders::cacheHome, "/h/.cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        // Made inside the loop, so each case's variables are restored before the next case starts.
        Environment env;
        env.set("HOME", "/h");
        env.set(c.variable, "/x/y");
        EXPECT_EQ(c.lookup(), fs::path("/x/y"));
        env.set(c.variable, "relative/y");
        EXPECT_EQ(c.lookup(), fs::path(c.underHome));
        env.set(c.variable, "");
        EXPECT_EQ(c.lookup(), fs::path(c.underHome));
        env.set(c.variable, std::nullopt);
        EXPECT_EQ(c.lookup(), fs::path(c.underHome));
    }
}

TEST(Folders, HomeFallsBackToTheAccount) {
    Environment env;
    env.set("HOME", "/somewhere/else");
    EXPECT_EQ(folders::home(), "/somewhere/else");
    env.set("HOME", "");
    EXPECT_EQ(folders::home(), accountFolder());
    env.set("HOME", std::nullopt);
    EXPECT_EQ(folders::home(), accountFolder());
    EXPECT_EQ(folders::configHome(), fs::path(accountFolder()) / ".config");
}

// Unlike the lookups above, an unusable value gives an empty result here, so callers must handle
// having no folder.
TEST(Folders, RuntimeFolderHasNoDefault) {
    Environment env;
    env.set("XDG_RUNTIME_DIR", "/run/user/1");
    EXPECT_EQ(folders::runtimeDir(), fs::path("/run/user/1"));
    env.set("XDG_RUNTIME_DIR", "");
    EXPECT_FALSE(folders::runtimeDir());
    env.set("XDG_RUNTIME_DIR", "run");  // relative: ignored, as the XDG rules ask
    EXPECT_FALSE(folders::runtimeDir());
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_FALSE(folders::runtimeDir());
}

TEST(Folders, ExpandsATildeAtTheStartOnly) {
    Environment env;
    env.set("HOME", "/h");
    // Root's home differs between systems, so the expected value comes from the account database.
    const passwd* root = ::getpwnam("root");
    ASSERT_TRUE(root && root->pw_dir);
    const std::string rootHome = root->pw_dir;
    const std::pair<std::string, std::string> cases[] = {
        {"~", "/h"},
        {"~/bin/tool", "/h/bin/tool"},
        {"~root", rootHome},
        {"~root/x", rootHome + "/x"},
        {"~no-such-user-here/x", "~no-such-user-here/x"},
        {"a/~/b", "a/~/b"},
        {"", ""},
    };
    for (const auto& [path, expanded] : cases) EXPECT_EQ(folders::expandTilde(path), expanded) << path;
}

}  // namespace

// Under a umask of 000 the folders made on the way are still closed to others; one already there
// keeps its mode, and a file in the way is an error, not a folder reported made.
TEST(Folders, MakesMissingFoldersForTheOwnerOnlyWhateverTheUmask) {
    // A writable array, because mkdtemp replaces the X's in place.
    char base[] = "/tmp/sonavel-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    const fs::path root = base;
    ::chmod(root.c_str(), 0755);
    auto modeOf = [](const fs::path& path) {
        struct stat st {};
        // A failed stat gives 01000000, which lies above the 07777 mask and so can never equal a
        // real mode.
        return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 01000000u;
    };
    // The umask belongs to the whole process, so results are stored and checked only after the old
    // one is back.
    const mode_t old = ::umask(0);
    std::error_code ec;
    // Two levels are missing, and the trailing slash adds an empty last component to the path.
    const bool made = folders::makeFolders(root / "config/sonavel/", ec);
    const bool again = folders::makeFolders(root / "config/sonavel", ec);
    std::ofstream(root / "file") << "x";
    std::error_code blocked;
    const bool throughFile = folders::makeFolders(root / "file/sub", blocked);
    std::error_code taken;
    const bool overFile = folders::makeFolders(root / "file", taken);
    ::umask(old);
    EXPECT_TRUE(made);
    EXPECT_TRUE(again);
    EXPECT_EQ(modeOf(root / "config"), 0700u);
    EXPECT_EQ(modeOf(root / "config/sonavel"), 0700u);
    // mkdtemp creates the folder as 0700; the chmod to 0755 is what lets this check notice an
    // existing folder being tightened.
    EXPECT_EQ(modeOf(root), 0755u);
    EXPECT_FALSE(throughFile);
    EXPECT_EQ(blocked, std::errc::not_a_directory);
    EXPECT_FALSE(overFile);
    EXPECT_EQ(taken, std::errc::not_a_directory);
    fs::remove_all(root, ec);
}
