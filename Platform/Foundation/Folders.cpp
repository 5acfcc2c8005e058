/*
 * Works out the user's folders from the environment and the account database, and creates missing
 * ones. The data, config and cache folders go through xdgFolder, which falls back on home and so
 * on accountHome. expandTilde asks accountHome directly, because it must tell an unknown home from
 * "/" to leave the path as written. Nothing is cached, so a change to the environment shows in the
 * next call.
 */
#include "Platform/Foundation/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::folders {

namespace fs = std::filesystem;

namespace {

fs::path xdgFolder(const char* variable, const char* underHome) {
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    return fs::path(home()) / underHome;
}

}  // namespace

std::optional<std::string> accountHome() {
    if (const char* value = std::getenv("HOME"); value && *value) return std::string(value);
    // getpwuid_r: other threads may be reading the account database at the same time.
    passwd entry{};
    passwd* found = nullptr;
    // The entry's strings lie in this buffer, so pw_dir is copied into a string before returning.
    // An entry too large for it makes the call fail, and the home counts as unknown.
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::string home() { return accountHome().value_or("/"); }

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const auto slash = path.find('/');
    // For "~ann/x" the slash is at 4, so three characters from 1 give "ann", and "/x" is appended
    // to the home folder below. "~" and "~/x" give an empty name, meaning the current user.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> folder;
    if (user.empty()) {
        folder = accountHome();
    } else {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        const int rc = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == 0 && found && found->pw_dir) folder = found->pw_dir;
    }
    if (!folder) return path;
    return *folder + (slash == std::string::npos ? std::string() : path.substr(slash));
}

fs::path dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
fs::path configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
fs::path cacheHome() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> runtimeDir() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && *value == '/') return fs::path(value);
    return std::nullopt;
}

void dropRelativeBaseFolders() {
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        // An empty value may stay, as it names no folder and is treated like an unset one.
        if (const char* value = std::getenv(variable); value && *value && *value != '/') ::unsetenv(variable);
    }
}

// Climbs from the folder to the first one that exists, then makes the missing ones from the top
// down. With only /a present, /a/b/c collects c and b, and makes b before c.
bool makeFolders(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        std::error_code status;
        const auto type = fs::status(at, status).type();
        if (type == fs::file_type::directory) break;
        // A file where a folder should be: told as create_directories tells it.
        if (type != fs::file_type::not_found && !status) {
            ec = std::make_error_code(std::errc::not_a_directory);
            return false;
        }
        // A folder whose status could not be read is listed as well, so that mkdir gives the error
        // to report.
        missing.push_back(at);
        // The root is its own parent, so an absolute path would loop forever without this; a
        // relative one ends at an empty parent.
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (it->filename().empty()) continue;  // a trailing slash names the folder before it again
        if (::mkdir(it->c_str(), 0700) == 0) continue;
        // Saved because the is_directory check below may change errno.
        const int error = errno;
        std::error_code status;
        if (error == EEXIST && fs::is_directory(*it, status)) continue;  // made meanwhile by another
        ec.assign(error, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace platform::folders
