// Repository snapshots: online, every listed file brought up to date one after another; offline, the
// cached copies verified.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/FileLock.h"
#include "TessarCore/External/Hub/HubApi.h"
#include "TessarCore/External/Hub/HubFileDownloader.h"
#include "TessarCore/External/Hub/HubPathSafety.h"

namespace tessar {

namespace fs = std::filesystem;

namespace {

bool isSafeRepoId(const std::string& id) {
    auto slash = id.find('/');
    return hubpath::isSafeRelativePath(id) && slash != std::string::npos &&
           id.find('/', slash + 1) == std::string::npos;
}

std::string resolvedPath(const fs::path& p) {
    std::error_code ec;
    auto resolved = fs::canonical(p, ec);
    return ec ? fs::absolute(p).lexically_normal().string() : resolved.string();
}

}  // namespace

fs::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                          const std::vector<std::string>& globs, const ProgressHandler& progressHandler,
                          std::stop_token stop) const {
    bool offline =
        useOfflineMode ? *useOfflineMode : NetworkMonitor::shared().state()->shouldUseOfflineMode();
    if (offline) return offlineSnapshot(repo, globs, stop);
    return onlineSnapshot(repo, revision, getFilenames(repo, revision, globs), progressHandler, stop);
}

fs::path HubApi::snapshotOfListing(const Repo& repo, const std::string& revision,
                                   const std::vector<std::string>& globs, const std::vector<std::string>& listed,
                                   const ProgressHandler& progressHandler, std::stop_token stop) const {
    bool offline =
        useOfflineMode ? *useOfflineMode : NetworkMonitor::shared().state()->shouldUseOfflineMode();
    if (offline) return offlineSnapshot(repo, globs, stop);
    return onlineSnapshot(repo, revision, listed, progressHandler, stop);
}

fs::path HubApi::snapshotLockFile(const Repo& repo) const { return metadataFolder(repo) / ".snapshot.lock"; }

fs::path HubApi::offlineSnapshot(const Repo& repo, const std::vector<std::string>& globs,
                                 std::stop_token stop) const {
    // Checked under the lock of the snapshots that write the cache: a fetch under way in another
    // process has placed some files with their metadata and not yet the others, and that half would
    // pass for the whole repository.
    const fs::path metadataDestination = metadataFolder(repo);
    std::error_code ec;
    if (!fs::is_directory(metadataDestination, ec)) {
        // Nothing was ever fetched here, and the check fails; unless a fetch began meanwhile, whose
        // lock is then there to wait for.
        try {
            verifyCache(repo, globs);
        } catch (const std::exception&) {
            if (!fs::is_directory(metadataDestination, ec)) throw;
        }
    }
    std::optional<platform::FileLock> lock;
    try {
        lock.emplace(snapshotLockFile(repo), stop);
    } catch (const fs::filesystem_error&) {
        // A cache this process may not write (a read-only disk, another account's) or a file system
        // without locks: no snapshot can be writing it through the lock either. Checked as it stands.
    }
    return verifyCache(repo, globs);
}

fs::path HubApi::verifyCache(const Repo& repo, const std::vector<std::string>& globs) const {
    const fs::path repoDestination = repoFolder(repo);
    const fs::path metadataDestination = metadataFolder(repo);
    std::error_code ec;
    if (!fs::exists(repoDestination, ec))
        throw EnvironmentError::offlineModeError("Repository not available locally");
    std::string basePath = resolvedPath(repoDestination);
    if (basePath.empty() || basePath.back() != '/') basePath += '/';

    auto files = getFileUrls(repoDestination);
    if (files.empty())
        throw EnvironmentError::offlineModeError("No files available locally for this repository");
    if (!globs.empty()) {
        std::vector<fs::path> kept;
        for (const auto& file : files) {
            std::string resolved = resolvedPath(file);
            if (resolved.rfind(basePath, 0) != 0) continue;
            std::string relative = resolved.substr(basePath.size());
            for (const auto& glob : globs) {
                if (matchesGlob(relative, glob)) {
                    kept.push_back(file);
                    break;
                }
            }
        }
        if (kept.empty()) {
            throw EnvironmentError::offlineModeError(
                "No files matching the requested patterns are available locally");
        }
        files = std::move(kept);
    }
    for (const auto& file : files) {
        std::string name = file.filename().string();
        std::string resolved = resolvedPath(file);
        if (resolved.rfind(basePath, 0) != 0)
            throw EnvironmentError::offlineModeError("Metadata not available for " + name);
        std::string relative = resolved.substr(basePath.size());
        auto metadata = readDownloadMetadata(metadataDestination / (relative + ".metadata"));
        if (!metadata) throw EnvironmentError::offlineModeError("Metadata not available for " + name);
        if (isValidSHA256(metadata->etag) && computeFileHash(file) != metadata->etag) {
            throw EnvironmentError::fileIntegrityError("Hash mismatch for " + name);
        }
    }
    return repoDestination;
}

fs::path HubApi::onlineSnapshot(const Repo& repo, const std::string& revision,
                                const std::vector<std::string>& filenames,
                                const ProgressHandler& progressHandler, std::stop_token stop) const {
    const fs::path repoDestination = repoFolder(repo);
    const fs::path metadataDestination = metadataFolder(repo);
    auto progress = platform::Progress::make(static_cast<int64_t>(filenames.size()));
    if (filenames.empty()) {
        if (progressHandler) progressHandler(*progress);
        return repoDestination;
    }
    if (!isSafeRepoId(repo.id)) {
        throw EnvironmentError::invalidMetadataError("Unsafe repository id: " + repo.id);
    }
    hubpath::createFoldersInside(repoDestination, ".cache/huggingface/download");
    // Held while this snapshot writes the cache, so two snapshots (in this process or another)
    // never fill the same incomplete file.
    platform::FileLock lock(snapshotLockFile(repo), stop);

    for (const auto& filename : filenames) {
        auto child = platform::Progress::make(100);
        progress->addChild(child, 1);
        HubFileDownloader downloader(*this, repo, revision, repoDestination, metadataDestination, filename,
                                     hfToken, endpoint, useBackgroundSession);
        downloader.download(
            [&](double fraction, std::optional<double> speed) {
                double units = std::trunc(fraction * 100.0);
                if (std::isfinite(units))
                    child->setCompletedUnitCount(static_cast<int64_t>(std::clamp(units, 0.0, 100.0)));
                if (speed) {
                    child->setThroughput(speed);
                    progress->setThroughput(speed);
                }
                if (progressHandler) progressHandler(*progress);
            },
            stop);
        if (stop.stop_requested()) throw platform::CancellationError();
        child->setCompletedUnitCount(100);
    }
    if (progressHandler) progressHandler(*progress);
    return repoDestination;
}

}  // namespace tessar
