/*
 * Brings one repository file up to date in the local cache. The download first compares the
 * recorded commit and etag, then if need be the content hash, with what the server reports, and
 * returns early when the copy is current. Otherwise it prepares a partial file named after the
 * etag, lets a Downloader fill it, and follows the state stream until it completes or fails.
 * Metadata is written last, because later runs and the offline check rely on it to describe the
 * file in place.
 */
#include "TessarCore/External/Hub/HubFileDownloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/Net/URL.h"
#include "Platform/Net/URLError.h"
#include "TessarCore/External/Hub/Downloader.h"
#include "TessarCore/External/Hub/HubPathSafety.h"

namespace tessar {

namespace fs = std::filesystem;
using platform::URL;
using platform::URLError;

HubFileDownloader::HubFileDownloader(HubApi hub, HubApi::Repo repo, std::string revision,
                                     fs::path repoDestination, fs::path repoMetadataDestination,
                                     std::string relativeFilename, std::optional<std::string> hfToken,
                                     std::optional<std::string> endpoint, bool backgroundSession)
    : hub_(std::move(hub)),
      repo_(std::move(repo)),
      revision_(std::move(revision)),
      repoDestination_(std::move(repoDestination)),
      repoMetadataDestination_(std::move(repoMetadataDestination)),
      relativeFilename_(std::move(relativeFilename)),
      hfToken_(std::move(hfToken)),
      endpoint_(std::move(endpoint)),
      backgroundSession_(backgroundSession) {}

// For a dataset "a/b" at revision "main", the file "x/y.json" gives
// <endpoint>/datasets/a/b/resolve/main/x/y.json. Repositories that are neither datasets nor spaces
// get no type segment. Throws badURL when the endpoint does not parse.
std::string HubFileDownloader::source() const {
    std::string base = endpoint_.value_or(HubApi::defaultEndpoint);
    auto url = URL::parse(base);
    if (!url) throw URLError(URLError::Code::badURL, base);
    URL result = *url;
    if (repo_.type == HubApi::RepoType::datasets) result = result.appendingPath("datasets");
    if (repo_.type == HubApi::RepoType::spaces) result = result.appendingPath("spaces");
    result = result.appendingPath(repo_.id).appendingPath("resolve").appendingPathComponent(revision_);
    return result.appendingPath(relativeFilename_).absoluteString();
}

fs::path HubFileDownloader::destination() const {
    return repoDestination_ / relativeFilename_;
}

// The offline check builds the same name, relative path plus ".metadata", so the two must change
// together.
fs::path HubFileDownloader::metadataPath() const {
    return repoMetadataDestination_ / (relativeFilename_ + ".metadata");
}

// With the etag in the name, a partial file left from older content is not continued with bytes of
// the new one.
fs::path HubFileDownloader::incompletePath(const std::string& etag) const {
    return repoMetadataDestination_ /
           (relativeFilename_ + "." + hubpath::fileNameComponentForEtag(etag) + ".incomplete");
}

void HubFileDownloader::prepareCacheDestination(const fs::path& file) const {
    // The file lies in the metadata folder or the repository folder; its folders are made there only.
    fs::path root = repoMetadataDestination_;
    // The comparison is purely textual: a file outside the root gives a path starting with "..",
    // and paths that cannot be related give an empty one.
    fs::path relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
        root = repoDestination_;
        relative = file.lexically_relative(root);
    }
    if (relative.empty() || *relative.begin() == "..") {
        throw HubEnvironmentError::fileWriteError("Refusing to write outside the repository folder: " +
                                                  file.string());
    }
    hubpath::createFoldersInside(root, relative.parent_path());
    // Without waiting: a pipe at the name would hold the download until something read from it.
    // Anything but a file there (a pipe, a device) holds no part of the download and is replaced.
    constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_TRUNC is left out on purpose, so bytes already fetched survive for a resume. O_NOFOLLOW
    // makes the open fail when the name itself is a link, which ends in the exception below.
    int fd = ::open(file.c_str(), flags, 0644);
    struct stat st {};
    // ENXIO is what a non-blocking, write-only open reports for a pipe without a reader; a pipe
    // that has one opens and is caught by the fstat test.
    if ((fd < 0 && errno == ENXIO) || (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))) {
        if (fd >= 0) ::close(fd);
        ::unlink(file.c_str());
        // O_EXCL makes this fail if something else took the name after the unlink.
        fd = ::open(file.c_str(), flags | O_EXCL, 0644);
    }
    if (fd < 0)
        throw fs::filesystem_error("create", destination(), file, std::error_code(errno, std::generic_category()));
    ::close(fd);
}

fs::path HubFileDownloader::download(const ProgressHandler& progressHandler, std::stop_token stop) const {
    // Names come from the hub's listing: they must stay inside the repository folder.
    if (!hubpath::isSafeRelativePath(relativeFilename_) || hubpath::entersCacheFolder(relativeFilename_)) {
        throw HubEnvironmentError::invalidMetadataError("Unsafe file name from the hub: " +
                                                        relativeFilename_);
    }
    const fs::path destinationPath = destination();
    const fs::path metadataFile = metadataPath();

    auto localMetadata = hub_.readDownloadMetadata(metadataFile);
    auto remote = hub_.getFileMetadata(source());
    std::string localCommit = localMetadata ? localMetadata->commitHash : "";
    std::string remoteCommit = remote.commitHash.value_or("");

    std::error_code ec;
    // symlink_status looks at the entry itself, so a link counts as existing even when its target
    // is gone.
    bool destinationExists = fs::exists(fs::symlink_status(destinationPath, ec));
    // Same commit, so the file cannot have changed: nothing is hashed, and the etag and size are
    // not even required.
    if (hub_.isValidCommitHash(remoteCommit) && destinationExists && localMetadata &&
        localCommit == remoteCommit) {
        return destinationPath;
    }
    if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty()) {
        throw HubEnvironmentError::invalidMetadataError("File metadata must have been retrieved from server");
    }
    const std::string& etag = *remote.etag;
    // Metadata goes beside the others, never through a link planted in the metadata folders.
    auto recordMetadata = [&] {
        // Recording the new commit beside the etag lets the next call return at the commit
        // comparison.
        hubpath::createFoldersInside(repoMetadataDestination_, fs::path(relativeFilename_).parent_path());
        hub_.writeDownloadMetadata(*remote.commitHash, etag, metadataFile);
    };
    if (destinationExists) {
        // A newer commit that left this file alone keeps its etag, so only the recorded commit
        // needs refreshing.
        if (localMetadata && localMetadata->etag == etag) {
            recordMetadata();
            return destinationPath;
        }
        // Covers a copy whose metadata is absent or outdated: when the etag is a SHA-256, matching
        // content proves the copy current without a fetch.
        if (hub_.isValidSHA256(etag) && hub_.computeFileHash(destinationPath) == etag) {
            recordMetadata();
            return destinationPath;
        }
    }

    // Fetch. The destination's folders are checked the same way before the downloader moves the file.
    fs::path incomplete = incompletePath(etag);
    prepareCacheDestination(incomplete);
    hubpath::createFoldersInside(repoDestination_, fs::path(relativeFilename_).parent_path());

    Downloader downloader(destinationPath, incomplete, backgroundSession_, Downloader::defaultChunkSize);
    Downloader::Verifier verifier;
    if (hub_.isValidSHA256(etag)) {
        std::string name = destinationPath.filename().string();
        // Everything is captured by value, since the verifier is moved into the download and
        // should not depend on this function's locals. When the etag is no SHA-256, the verifier
        // stays empty.
        verifier = [hub = hub_, etag, name](const fs::path& file) {
            if (hub.computeFileHash(file) != etag) {
                // The bytes are complete but wrong; keeping them would only fail again.
                std::error_code ignored;
                fs::remove(file, ignored);
                throw HubEnvironmentError::fileIntegrityError("Hash mismatch for " + name);
            }
        };
    }
    std::string url = source();
    // The token is sent only when it is not empty and the hub permits authorization for this URL.
    std::optional<std::string> token =
        hfToken_ && !hfToken_->empty() && hub_.mayAuthorize(url) ? hfToken_ : std::nullopt;
    auto states = downloader.startDownload(url, token, std::nullopt, remote.size, 10, 5, std::move(verifier));
    // Runs at once if a stop was already requested. Declared after the downloader, it is destroyed
    // first, and its destructor waits for a callback running on another thread, so cancel() never
    // touches a dead object.
    std::stop_callback onCancel(stop, [&downloader] { downloader.cancel(); });
    for (;;) {
        auto state = states.next();
        if (!state) {
            // The stream ended without saying the file is in place: that is no success.
            throw Hub::HubClientError::unexpectedError();
        }
        using Kind = Downloader::DownloadState::Kind;
        if (state->kind == Kind::downloading) {
            if (progressHandler) progressHandler(state->fraction, state->speed);
        } else if (state->kind == Kind::completed) {
            break;
        } else if (state->kind == Kind::failed) {
            std::rethrow_exception(state->error);
        }
    }
    // Reached only after the completed state; a failure leaves by exception and records nothing.
    recordMetadata();
    return destinationPath;
}

}  // namespace tessar
