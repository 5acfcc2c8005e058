#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Progress.h"
#include "Platform/Net/HTTPSession.h"
#include "TessarCore/External/Hub/Config.h"
#include "TessarCore/External/Hub/HubErrors.h"
#include "TessarCore/External/Hub/HubNetworkMonitor.h"

namespace tessar {

class HubFileDownloader;

// The model-hub client's settings and operations: listing, HEAD metadata, file downloads into the local
// cache, repository snapshots (or their offline verification) and the configuration-file reader.
// A value: copies share only the network monitor.
class HubApi {
public:
    enum class RepoType { models, datasets, spaces };

    struct Repo {
        std::string id;  // owner/name
        RepoType type = RepoType::models;
        bool operator==(const Repo&) const = default;
    };

    struct Sibling {
        std::string rfilename;
    };
    struct SiblingsResponse {
        std::vector<Sibling> siblings;
    };

    // One HEAD answer about a file.
    struct FileMetadata {
        std::optional<std::string> commitHash;
        std::optional<std::string> etag;  // normalised
        std::string location;
        std::optional<int64_t> size;
    };

    // A parsed ".metadata" file.
    struct LocalDownloadFileMetadata {
        std::string commitHash;
        std::string etag;
        std::string filename;
        double timestamp = 0;  // seconds since 1970-01-01 UTC
    };

    using EnvironmentError = HubEnvironmentError;
    using NetworkMonitor = HubNetworkMonitor;
    using NetworkStateActor = HubNetworkState;
    using ProgressHandler = std::function<void(const platform::Progress&)>;

    static constexpr const char* defaultEndpoint = "https://huggingface.co";

    // Every argument may be absent: the token then comes from the environment, the endpoint from
    // HF_ENDPOINT or the default, the download base is "huggingface" in the Documents folder.
    explicit HubApi(std::optional<std::filesystem::path> downloadBase = std::nullopt,
                    std::optional<std::string> hfToken = std::nullopt,
                    std::optional<std::string> endpoint = std::nullopt, bool useBackgroundSession = false,
                    std::optional<bool> useOfflineMode = std::nullopt);

    std::filesystem::path downloadBase;
    std::optional<std::string> hfToken;
    std::string endpoint;
    bool useBackgroundSession = false;
    std::optional<bool> useOfflineMode;
    std::shared_ptr<NetworkMonitor> networkMonitor;
    std::string sha256Pattern = "^[0-9a-f]{64}$";
    std::string commitHashPattern = "^[0-9a-f]{40}$";
    // Listings and HEAD answers are small; a reply beyond these bounds is refused rather than held.
    size_t maxReplyBytes = 32u << 20;
    double replyTimeLimit = 120;  // seconds for a whole GET or HEAD exchange

    // HF_TOKEN, else HUGGING_FACE_HUB_TOKEN; the first that is set and not empty.
    static std::optional<std::string> hfTokenFromEnv();
    // Drops one leading "W/", then the double quotes at both ends.
    static std::optional<std::string> normalizeEtag(const std::optional<std::string>& etag);
    // The user's Documents folder with "huggingface" appended.
    static std::filesystem::path defaultDownloadBase();

    static const char* rawValue(RepoType type);
    static std::optional<RepoType> repoType(const std::string& rawValue);

    // Whether a token may travel with a request to `url`: only to the endpoint's own origin, and only
    // over https (plain http only to this machine).
    bool mayAuthorize(const std::string& url) const;

    // Authorised GET; statuses other than 2xx are hub errors, transport failures downloadError.
    std::pair<std::string, platform::HTTPResponse> httpGet(const std::string& url) const;
    // Authorised HEAD through the shared redirect session; 2xx and 3xx are answers, transport failures
    // pass through as platform::URLError.
    platform::HTTPResponse httpHead(const std::string& url) const;

    std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& globs = {}) const;

    // Reads a local JSON file into a configuration value. A file larger than maxBytes is not
    // read: a filesystem_error with EFBIG.
    Config configuration(const std::filesystem::path& fileURL,
                         std::size_t maxBytes = std::numeric_limits<std::size_t>::max()) const;
    // A model's own settings (config.json, a chat template) take some kilobytes; the tokenizer's
    // vocabulary files can take tens of megabytes and are not bounded by it.
    static constexpr std::size_t maxSettingsFileBytes = 16u << 20;

    FileMetadata getFileMetadata(const std::string& url) const;

    // <downloadBase>/<type>/<owner>/<name>
    std::filesystem::path repoFolder(const Repo& repo) const;
    // <repository folder>/.cache/huggingface/download
    std::filesystem::path metadataFolder(const Repo& repo) const;
    // <metadata folder>/.snapshot.lock: held by whoever writes the repository's cache, and by whoever
    // checks it, in this process or another.
    std::filesystem::path snapshotLockFile(const Repo& repo) const;

    // Brings the files of a revision that match the globs into the cache (offline: verifies the cache)
    // and returns the repository folder. A stop request ends it with platform::CancellationError or the
    // cancelled URL error of the running download.
    std::filesystem::path snapshot(const Repo& repo, const std::string& revision = "main",
                                   const std::vector<std::string>& globs = {},
                                   const ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {}) const;
    // The same, with the names of a listing the caller already read (and chose from) in place of a new
    // one: a hub answering a second listing otherwise could have other files fetched than those the
    // caller's choice rests on. Offline the globs decide, as above.
    std::filesystem::path snapshotOfListing(const Repo& repo, const std::string& revision,
                                            const std::vector<std::string>& globs,
                                            const std::vector<std::string>& listed,
                                            const ProgressHandler& progressHandler = {},
                                            std::stop_token stop = {}) const;

    std::optional<LocalDownloadFileMetadata> readDownloadMetadata(
        const std::filesystem::path& metadataPath) const;
    void writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                               const std::filesystem::path& metadataPath) const;
    std::string computeFileHash(const std::filesystem::path& file) const;

    bool isValidSHA256(const std::string& text) const;
    bool isValidCommitHash(const std::string& text) const;

private:
    std::filesystem::path offlineSnapshot(const Repo& repo, const std::vector<std::string>& globs,
                                          std::stop_token stop) const;
    std::filesystem::path verifyCache(const Repo& repo, const std::vector<std::string>& globs) const;
    std::filesystem::path onlineSnapshot(const Repo& repo, const std::string& revision,
                                         const std::vector<std::string>& filenames,
                                         const ProgressHandler& handler, std::stop_token stop) const;
};

// Every regular file below `folder`, skipping hidden files and hidden folders; empty when the folder
// cannot be read.
std::vector<std::filesystem::path> getFileUrls(const std::filesystem::path& folder);

// Shell glob matching where "*" also matches "/" and a leading "." needs no explicit match.
bool matchesGlob(const std::string& path, const std::string& glob);

// Builds the request that follows a redirect of `original`, or nothing to hand the 3xx answer back.
// Only a Location without a host of its own is followed.
std::optional<platform::HTTPRequest> redirectRequest(const platform::HTTPRequest& original,
                                                     const platform::HTTPResponse& redirect);

}  // namespace tessar
