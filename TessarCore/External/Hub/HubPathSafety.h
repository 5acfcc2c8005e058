#pragma once

#include <filesystem>
#include <string>

namespace tessar::hubpath {

// A path from the hub that may name a file inside a repository folder: relative, "/"-separated,
// without empty, "." or ".." components, backslashes or NUL.
bool isSafeRelativePath(const std::string& path);

// Whether a repository path lies inside the cache's own ".cache" folder (metadata and partial files),
// which no repository file may overwrite.
bool entersCacheFolder(const std::string& path);

// The etag itself when it is plain [A-Za-z0-9._-] text of sane length, else its SHA-256.
std::string fileNameComponentForEtag(const std::string& etag);

// Creates the folders of `relativeFolder` below `root`, one by one, refusing any existing component that
// is a link or not a folder. Throws HubEnvironmentError::fileWriteError when refused.
void createFoldersInside(const std::filesystem::path& root, const std::filesystem::path& relativeFolder);

}  // namespace tessar::hubpath
