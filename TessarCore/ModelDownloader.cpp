/*
 * Locates the CoreML files of one hub repository and fetches them when the local copies will not
 * do. Single-model lookup tries a given folder, then an offline snapshot of the cache, then a
 * download; pattern lookup tries the cache after a quick look at its folders, then a download.
 * Both reach the hub through HubApi::snapshot, on a client built for that call, so the only state
 * methods share is the configuration, which none of them changes. The repository id is checked
 * before it becomes part of a path or request. Errors of the final download pass to the caller
 * unchanged.
 */
#include "TessarCore/ModelDownloader.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "Platform/Foundation/FileLock.h"
#include "TessarCore/External/Hub/HubApi.h"
#include "TessarCore/Logging.h"

namespace tessar {

namespace fs = std::filesystem;

namespace {

void log(Logging::LogType type, const std::string& text) {
    Logging::shared().log({LogItem(text)}, " ", std::nullopt, type);
}

const char* computeUnitsText(platform::MLComputeUnits units) {
    switch (units) {
        case platform::MLComputeUnits::cpuOnly:
            return "cpuOnly";
        case platform::MLComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case platform::MLComputeUnits::all:
            return "all";
        case platform::MLComputeUnits::cpuAndNeuralEngine:
            return "cpuAndNeuralEngine";
    }
    // Reached only by a value outside the enumerators above. With no default label, a compiler can
    // warn when a new enumerator has no case.
    return "unknown";
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Whether a folder of `relative` below `root` is a link: what lies behind one is not the cache's.
bool throughLink(const fs::path& root, const fs::path& relative) {
    // Only the folders between root and the file are tested: for "a/b/c.bin" these are root/a and
    // root/a/b, not root itself and not c.bin.
    fs::path current = root;
    for (const auto& component : relative.parent_path()) {
        current /= component;
        std::error_code ec;
        // symlink_status looks at the link itself, where status would follow it and report the
        // target. A component that cannot be examined does not count as a link.
        if (fs::is_symlink(fs::symlink_status(current, ec))) return true;
    }
    return false;
}

std::string repoText(const HubApi::Repo& repo) {
    return "Repo(id: " + repo.id + ", type: " + HubApi::rawValue(repo.type) + ")";
}

// Removes the cache entries (file and metadata) of matching files whose bytes no longer hash to their
// recorded SHA-256 etag, so that the download that follows fetches them again instead of taking the
// metadata's word that they are current.
void dropCorruptCacheEntries(const HubApi& hub, const HubApi::Repo& repo,
                             const std::vector<std::string>& patterns) {
    const fs::path repoFolder = hub.repoFolder(repo);
    const fs::path metadataFolder = hub.metadataFolder(repo);
    std::error_code ec;
    // Without metadata there are no recorded hashes to compare against, so nothing can be judged
    // corrupt.
    if (!fs::is_directory(metadataFolder, ec)) return;
    // Another process's snapshot may be moving a new file in over an old record: wait for it.
    std::optional<platform::FileLock> lock;
    try {
        // Held in the optional outside the try block, the lock lasts until the function returns
        // and so covers the hashing and both removals.
        lock.emplace(hub.snapshotLockFile(repo));
    } catch (const fs::filesystem_error&) {
        // Without the lock (a cache on a read-only disk) nothing is writing it through the lock.
    }
    // Paths are collected first and acted on afterwards, so no entry is removed from a folder that
    // is still being iterated.
    std::vector<fs::path> metadataFiles;
    for (fs::recursive_directory_iterator it(metadataFolder, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".metadata")
            metadataFiles.push_back(it->path());
    }
    for (const auto& metadataPath : metadataFiles) {
        // The metadata tree mirrors the repository folder: "a/b.bin.metadata" becomes "a/b.bin",
        // looked up below repoFolder. The generic form has forward slashes on every platform, as
        // the patterns do. Cutting the suffix cannot underflow, because the extension was tested
        // when the path was collected.
        std::string relative = metadataPath.lexically_relative(metadataFolder).generic_string();
        relative.resize(relative.size() - std::string(".metadata").size());
        const bool matches =
            patterns.empty() || std::any_of(patterns.begin(), patterns.end(),
                                            [&](const auto& glob) { return matchesGlob(relative, glob); });
        if (!matches) continue;
        // The try block sits inside the loop so that one entry that fails to read or hash does not
        // stop the check of the others.
        try {
            auto metadata = hub.readDownloadMetadata(metadataPath);
            const fs::path file = repoFolder / relative;
            // A folder the user replaced by a link (to another disk, to a copy another program
            // uses) holds files that are not this cache's to delete.
            if (throughLink(repoFolder, relative)) continue;
            // Only an etag that is a SHA-256 can be compared with the file's hash. Entries with
            // another kind of etag, or whose file is gone, are left as they are.
            if (!metadata || !hub.isValidSHA256(metadata->etag) || !fs::is_regular_file(file, ec)) continue;
            if (hub.computeFileHash(file) != metadata->etag) {
                // The record goes before the file. If the second removal fails, the corrupt file
                // is left without a record that vouches for it.
                fs::remove(metadataPath, ec);
                fs::remove(file, ec);
            }
        } catch (const std::exception&) {
            // An unreadable entry is left for the download to replace.
        }
    }
}

}  // namespace

std::string ModelInfo::downloadPattern() const {
    return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

// Only joins path components; the disk is not consulted, so callers must test whether the result
// exists.
fs::path ModelInfo::modelURL(const fs::path& baseURL) const {
    fs::path url = baseURL / name;
    if (version) url /= *version;
    if (variant) url /= *variant;
    return url;
}

// Works on the text of the path alone and compares whole components, starting with the last. With
// name "enc", "/c/r/enc/v2/" gives "/c/r". If the name occurs more than once, the deepest one
// wins. The climb stops at the root, or at an empty path for a relative url, and then returns
// nothing.
std::optional<fs::path> ModelInfo::findBaseFolder(const fs::path& url) const {
    fs::path current = url.lexically_normal();
    // A trailing slash leaves an empty last component, which is dropped here. The root has no
    // filename either, but must stay as it is for the loop condition to end the search.
    if (current.has_filename() == false && current != current.root_path()) current = current.parent_path();
    while (current != current.root_path() && !current.empty()) {
        if (current.filename() == name) return current.parent_path();
        current = current.parent_path();
    }
    return std::nullopt;
}

std::string ModelInfo::description() const {
    std::string text = name;
    if (version) text += "/" + *version;
    if (variant) text += "/" + *variant;
    return text;
}

std::string ModelInfo::debugDescription() const {
    return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") +
           ", variant: " + variant.value_or("nil") + ", computeUnit: " + computeUnitsText(computeUnits) + ")";
}

ModelDownloader::ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}

// The configuration is filled by position, so this list must follow the field order of
// ModelDownloadConfig. Endpoint and revision are both strings: swapping them would still compile.
ModelDownloader::ModelDownloader(const std::string& endpoint, const std::string& repoName,
                                 std::optional<std::string> modelToken, const std::string& revision,
                                 bool useBackgroundSession)
    : ModelDownloader(ModelDownloadConfig{std::nullopt, repoName, std::move(modelToken), std::nullopt,
                                          useBackgroundSession, endpoint, revision}) {}

// resolveModel does not call this itself, since a model found in a given folder needs no
// repository. There a bad id first throws inside the offline attempt, where it is swallowed, and
// reaches the caller only from the download that follows.
void ModelDownloader::checkRepo() const {
    // The id becomes two path components below the cache and part of request paths.
    if (!isValidRepoId(config_.modelRepo)) {
        throw ModelDownloaderError::modelUnavailable("Invalid repository id '" + config_.modelRepo +
                                                     "': expected owner/name");
    }
}

// The argument wins over the configuration; nothing at all leaves the choice to the hub client.
// Applying it twice gives the same result, so resolveModel and resolveRepo can pass on a base they
// have already resolved.
std::optional<fs::path> ModelDownloader::effectiveDownloadBase(const std::optional<fs::path>& given) const {
    if (given) return given;
    if (config_.downloadBase) return fs::path(*config_.downloadBase);
    return std::nullopt;
}

HubApi ModelDownloader::makeHubApi(const std::optional<fs::path>& downloadBase,
                                   std::optional<bool> offline) const {
    // An explicit token (an empty one included) keeps the environment out; the endpoint is used unchanged.
    return HubApi(downloadBase, config_.modelToken ? config_.modelToken : HubApi::hfTokenFromEnv(),
                  config_.endpoint, config_.useBackgroundSession, offline);
}

// The client is built only to learn which base it settles on; base "/cache" and repository
// "owner/name" give "/cache/models/owner/name". resolveRepo calls this non-virtual method, so
// overriding localRepoLocation does not change where it looks.
fs::path ModelDownloader::localRepoLocationImpl(std::optional<fs::path> downloadBase) const {
    checkRepo();
    HubApi hub = makeHubApi(effectiveDownloadBase(downloadBase), std::nullopt);
    return hub.downloadBase / "models" / config_.modelRepo;
}

fs::path ModelDownloader::localRepoLocation(std::optional<fs::path> downloadBase) const {
    return localRepoLocationImpl(std::move(downloadBase));
}

// Returns the repository folder, not the model's own, so callers still apply ModelInfo::modelURL.
// resolveModel calls this directly and is therefore unaffected by an override of downloadModel.
fs::path ModelDownloader::downloadModelImpl(const ModelInfo& modelInfo, std::optional<fs::path> downloadBase,
                                            std::optional<bool> useOfflineMode) const {
    checkRepo();
    const std::string pattern = modelInfo.downloadPattern();
    HubApi hub = makeHubApi(effectiveDownloadBase(downloadBase), useOfflineMode);
    const HubApi::Repo repo{config_.modelRepo, HubApi::RepoType::models};
    // An absent optional compares unequal to true, so only an explicit request for offline mode
    // gets the listing step.
    if (useOfflineMode == true) {
        log(Logging::LogType::debug,
            "[ModelDownloader] Searching for models matching \"" + pattern + "\" in " + repoText(repo));
        // The optional keeps two outcomes apart: no value means the listing failed, which is
        // tolerated, while an empty list means that nothing matches, which is an error.
        std::optional<std::vector<std::string>> names;
        try {
            names = hub.getFilenames(repo, config_.revision, {pattern});
        } catch (const std::exception& error) {
            // Without a listing the offline verification below still decides whether the cache is good.
            log(Logging::LogType::debug, std::string("[ModelDownloader] Listing unavailable (") +
                                             error.what() + "); checking the local cache");
        }
        if (names && names->empty()) {
            throw ModelDownloaderError::modelUnavailable("No models found matching \"" + pattern + "\" in " +
                                                         config_.modelRepo);
        }
    }
    log(Logging::LogType::debug, "[ModelDownloader] Downloading model " + pattern +
                                     " with offline mode: " + (useOfflineMode == true ? "true" : "false"));
    return hub.snapshot(repo, config_.revision, {pattern});
}

fs::path ModelDownloader::downloadModel(const ModelInfo& modelInfo, std::optional<fs::path> downloadBase,
                                        std::optional<bool> useOfflineMode) const {
    return downloadModelImpl(modelInfo, std::move(downloadBase), useOfflineMode);
}

std::optional<fs::path> ModelDownloader::modelURLIfExists(const fs::path& folder,
                                                          const std::string& name) const {
    const fs::path compiled = folder / (name + ".mlmodelc");
    const fs::path package = folder / (name + ".mlpackage") / "Data" / "com.apple.CoreML" / "model.mlmodel";
    // The compiled model is preferred when both forms exist. When neither does, the candidate is
    // the compiled path and the check below turns it into no result.
    const fs::path candidate = (!pathExists(compiled) && pathExists(package)) ? package : compiled;
    if (pathExists(candidate)) return candidate;
    return std::nullopt;
}

fs::path ModelDownloader::resolveModel(const std::string& name, const ModelInfo& modelInfo,
                                       std::optional<fs::path> modelFolder,
                                       std::optional<fs::path> downloadBase, bool download,
                                       const ModelStateCallback& modelStateCallback) const {
    // Calling an empty std::function throws, so the callback is tested first. A model found in a
    // given folder reports no state at all.
    auto report = [&](ModelState state) {
        if (modelStateCallback) modelStateCallback(state);
    };
    // Only one folder is consulted. If the argument is given but lacks the model, the configured
    // folder is not tried and the search moves on to the cache.
    std::optional<fs::path> folder = modelFolder;
    if (!folder && config_.modelFolder) folder = fs::path(*config_.modelFolder);
    if (folder) {
        if (auto found = ModelDownloader::modelURLIfExists(modelInfo.modelURL(*folder), name)) {
            log(Logging::LogType::debug, "[ModelDownloader] Found " + name + " in model folder");
            return *found;
        }
    }

    const auto base = effectiveDownloadBase(downloadBase);
    try {
        const fs::path cached = downloadModelImpl(modelInfo, base, true);
        // A successful snapshot does not prove that the wanted file is there, so the path is
        // checked again; a miss goes on to the download.
        if (auto found = ModelDownloader::modelURLIfExists(modelInfo.modelURL(cached), name)) {
            log(Logging::LogType::debug, "[ModelDownloader] Found existing " + name + " in cache");
            report(ModelState::downloaded);
            return *found;
        }
    } catch (const std::exception&) {
        // Not in the cache; resolution goes on.
    }

    if (!download)
        throw ModelDownloaderError::modelUnavailable("No model found for " + name + " (download disabled)");

    report(ModelState::downloading);
    // Outside any try block, unlike the cache attempt, so a failed download reaches the caller
    // with downloading as the last state reported.
    const fs::path downloaded = downloadModelImpl(modelInfo, base, std::nullopt);
    if (auto found = ModelDownloader::modelURLIfExists(modelInfo.modelURL(downloaded), name)) {
        log(Logging::LogType::debug, "[ModelDownloader] Downloaded " + name);
        report(ModelState::downloaded);
        return *found;
    }
    throw ModelDownloaderError::modelUnavailable("No model found for " + name);
}

// Goes through the virtual resolveModel, so an override of that method takes effect here too.
std::string ModelDownloader::resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                                              std::optional<fs::path> modelFolder,
                                              std::optional<fs::path> downloadBase, bool download,
                                              const ModelStateCallback& modelStateCallback) const {
    return resolveModel(name, modelInfo, std::move(modelFolder), std::move(downloadBase), download,
                        modelStateCallback)
        .string();
}

bool ModelDownloader::patternsExistLocally(const std::vector<std::string>& patterns,
                                           const fs::path& repoFolder) const {
    for (const auto& pattern : patterns) {
        std::vector<std::string> prefix;
        size_t start = 0;
        // The fixed prefix: the pieces before the first one holding "*".
        while (start <= pattern.size()) {
            size_t slash = pattern.find('/', start);
            std::string piece =
                pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            // Empty pieces from leading, doubled or trailing slashes are skipped: "a//b*" yields
            // the prefix "a".
            if (!piece.empty()) {
                if (piece.find('*') != std::string::npos) break;
                prefix.push_back(piece);
            }
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        // A pattern whose first piece has a wildcard, such as "*.json", names no folder to look
        // into and counts as absent.
        if (prefix.empty()) return false;
        fs::path folder = repoFolder;
        for (const auto& piece : prefix) {
            // A pattern never reaches outside the repository folder.
            if (piece == "." || piece == ".." || piece.find('\\') != std::string::npos) return false;
            folder /= piece;
        }
        std::error_code ec;
        if (!fs::exists(folder, ec)) return false;
        fs::directory_iterator it(folder, ec);
        // An iterator equal to the end iterator right after opening means an empty folder, which
        // holds nothing to validate.
        if (ec || it == fs::directory_iterator()) return false;
    }
    return true;
}

fs::path ModelDownloader::resolveRepo(const std::vector<std::string>& patterns,
                                      std::optional<fs::path> downloadBase, bool download,
                                      const ProgressCallback& progressCallback) const {
    checkRepo();
    const auto base = effectiveDownloadBase(downloadBase);
    const fs::path repoFolder = localRepoLocationImpl(base);
    const HubApi::Repo repo{config_.modelRepo, HubApi::RepoType::models};
    if (patternsExistLocally(patterns, repoFolder)) {
        try {
            HubApi offline = makeHubApi(base, true);
            fs::path folder = offline.snapshot(repo, config_.revision, patterns);
            log(Logging::LogType::debug, "[ModelDownloader] Found valid local cache at " + folder.string());
            return folder;
        } catch (const std::exception& error) {
            log(Logging::LogType::debug, "[ModelDownloader] Local cache for '" + config_.modelRepo +
                                             "' didn't validate (" + error.what() + "); re-resolving.");
            // Cleaning happens only when a download may follow, since otherwise files would be
            // deleted with nothing to replace them. It must come before the snapshot below, which
            // would otherwise meet the stale records.
            if (download) dropCorruptCacheEntries(makeHubApi(base, true), repo, patterns);
        }
    }
    if (!download) {
        throw ModelDownloaderError::modelUnavailable("No valid local models found for repo '" +
                                                     config_.modelRepo + "' and download is disabled.");
    }
    HubApi hub = makeHubApi(base, std::nullopt);
    log(Logging::LogType::info, "[ModelDownloader] Downloading " + std::to_string(patterns.size()) +
                                    " model(s) from " + config_.modelRepo + "...");
    // The wrapper lets callers leave out the progress callback, as an empty function must not be
    // called.
    fs::path folder = hub.snapshot(repo, config_.revision, patterns, [&](const platform::Progress& progress) {
        if (progressCallback) progressCallback(progress);
    });
    log(Logging::LogType::info, "[ModelDownloader] Download complete: " + folder.string());
    return folder;
}

// Asks only for names and takes no snapshot. A listing error reaches the caller here, whereas
// downloadModelImpl logs it and carries on.
std::vector<std::string> ModelDownloader::fetchFilenames(const std::vector<std::string>& patterns,
                                                         std::optional<fs::path> downloadBase) const {
    checkRepo();
    HubApi hub = makeHubApi(effectiveDownloadBase(downloadBase), std::nullopt);
    return hub.getFilenames({config_.modelRepo, HubApi::RepoType::models}, config_.revision, patterns);
}

}  // namespace tessar
