/*
 * Guards the cache against file names and etags supplied by the hub. Names are checked as text
 * before use, etags become safe file name parts, and folders are created step by step with a check
 * of what already exists on disk.
 */
#include "TessarCore/External/Hub/HubPathSafety.h"

#include <algorithm>
#include <cctype>

#include "Platform/Crypto/SHA256.h"
#include "TessarCore/External/Hub/HubErrors.h"

namespace tessar::hubpath {

namespace fs = std::filesystem;

bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
    if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    // The "<=" lets a trailing slash be seen: for "a/", start reaches 2, the size, and the empty
    // last component is refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view component(path.data() + start, end - start);
        if (component.empty() || component == "." || component == ".." || component.size() > 255)
            return false;
        start = end + 1;
    }
    return true;
}

bool entersCacheFolder(const std::string& path) {
    // The slash in the prefix matters: ".cache/x" matches, while ".cached/x" does not.
    return path == ".cache" || path.rfind(".cache/", 0) == 0;
}

std::string fileNameComponentForEtag(const std::string& etag) {
    bool plain =
        !etag.empty() && etag.size() <= 128 && std::all_of(etag.begin(), etag.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '.' || c == '_' || c == '-';
        });
    // The hash also covers an empty etag, so the result is never empty.
    return plain ? etag : platform::SHA256::hexDigest(etag);
}

void createFoldersInside(const fs::path& root, const fs::path& relativeFolder) {
    fs::create_directories(root);
    fs::path current = root;
    for (const auto& component : relativeFolder) {
        if (component.empty() || component == "." || component == "..") {
            throw HubEnvironmentError::fileWriteError("Refusing the path " + relativeFolder.string());
        }
        current /= component;
        std::error_code ec;
        // Does not follow links, so a link to a folder is still seen as a link and refused.
        auto status = fs::symlink_status(current, ec);
        if (fs::is_symlink(status) || (fs::exists(status) && !fs::is_directory(status))) {
            throw HubEnvironmentError::fileWriteError("Refusing to write through " + current.string() +
                                                      ": not a plain folder");
        }
        if (!fs::exists(status)) {
            fs::create_directory(current);
        }
    }
}

}  // namespace tessar::hubpath
