#include "Sonavel/Support/Paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace sonavel {

namespace fs = std::filesystem;

namespace {

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path dataHome() {
    // The XDG rules: only an absolute value counts.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
    return fs::path(homeFolder()) / ".local" / "share";
}

void makeFolder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
}

}  // namespace

const fs::path& Paths::support() {
    static const fs::path path = [] {
        fs::path p = dataHome() / "sonavel";
        makeFolder(p);
        return p;
    }();
    return path;
}

fs::path Paths::dir(const std::string& name) {
    fs::path p = support() / name;
    makeFolder(p);
    return p;
}

bool Paths::isValidMeetingID(std::string_view id) {
    if (id.empty() || id.size() > 200 || id.front() == '.') return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::optional<fs::path> Paths::meetingFolderInside(const fs::path& root, std::string_view id) {
    if (!isValidMeetingID(id)) return std::nullopt;
    std::error_code ec;
    fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path candidate = root / std::string(id);
    fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec) return std::nullopt;
    // A link named like a meeting must not lead the caller out of the meetings folder.
    if (resolved.parent_path() != base || resolved.filename() != fs::path(std::string(id))) return std::nullopt;
    return candidate;
}

fs::path Paths::meeting(const std::string& id) {
    fs::path root = dir("meetings");
    auto folder = meetingFolderInside(root, id);
    if (!folder) throw PathsError("invalid meeting id for a folder name: '" + id + "'");
    makeFolder(*folder);
    return *folder;
}

}  // namespace sonavel
