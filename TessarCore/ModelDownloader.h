#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/MLComputeUnits.h"
#include "TessarCore/ModelState.h"
#include "TessarCore/RepoId.h"

namespace platform {
class Progress;
}

namespace tessar {

class HubApi;

// Where one model repository's files come from.
struct ModelDownloadConfig {
    std::optional<std::string> downloadBase;  // root of the local hub cache; absent: the hub client's default
    std::string modelRepo;                    // "owner/name"
    std::optional<std::string> modelToken;    // absent: the token from the environment
    std::optional<std::string> modelFolder;   // a local folder that already holds the models
    bool useBackgroundSession = false;
    std::string endpoint;
    std::string revision;
};

// One model inside a repository, laid out as <name>/<version>/<variant>/ (absent levels are skipped).
struct ModelInfo {
    std::optional<std::string> version;
    std::optional<std::string> variant;
    std::string name;
    platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;

    // "<name>/<version or *>/<variant or *>/*"
    std::string downloadPattern() const;
    std::filesystem::path modelURL(const std::filesystem::path& baseURL) const;
    // The folder that holds the model's top folder, searching upwards from `url`.
    std::optional<std::filesystem::path> findBaseFolder(const std::filesystem::path& url) const;
    std::string description() const;
    std::string debugDescription() const;
};

class ModelDownloaderError : public std::runtime_error {
public:
    enum class Case { modelUnavailable };
    static ModelDownloaderError modelUnavailable(const std::string& message) {
        return ModelDownloaderError(message);
    }
    Case errorCase() const { return Case::modelUnavailable; }
    std::string errorDescription() const { return what(); }

private:
    explicit ModelDownloaderError(const std::string& message) : std::runtime_error(message) {}
};

// Finds one repository's CoreML model files: in a given folder, in a validated local hub cache, or on the
// hub. Holds only its configuration; every operation builds its own hub client.
class ModelDownloader {
public:
    using ProgressCallback = std::function<void(const platform::Progress&)>;
    using ModelStateCallback = std::function<void(ModelState)>;

    explicit ModelDownloader(ModelDownloadConfig config);
    ModelDownloader(const std::string& endpoint, const std::string& repoName,
                    std::optional<std::string> modelToken, const std::string& revision,
                    bool useBackgroundSession);
    virtual ~ModelDownloader() = default;

    const ModelDownloadConfig& config() const { return config_; }

    // Brings the files of one model into the cache (offline: verifies them) and returns the repository
    // folder.
    virtual std::filesystem::path downloadModel(
        const ModelInfo& modelInfo, std::optional<std::filesystem::path> downloadBase = std::nullopt,
        std::optional<bool> useOfflineMode = std::nullopt) const;
    // <download base>/models/<owner>/<name>; nothing is created.
    virtual std::filesystem::path localRepoLocation(
        std::optional<std::filesystem::path> downloadBase = std::nullopt) const;
    // The model file named `name`: from the model folder, the cache, or a download.
    virtual std::filesystem::path resolveModel(const std::string& name, const ModelInfo& modelInfo,
                                               std::optional<std::filesystem::path> modelFolder,
                                               std::optional<std::filesystem::path> downloadBase,
                                               bool download,
                                               const ModelStateCallback& modelStateCallback = {}) const;
    virtual std::string resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                                         std::optional<std::filesystem::path> modelFolder,
                                         std::optional<std::filesystem::path> downloadBase, bool download,
                                         const ModelStateCallback& modelStateCallback = {}) const;
    // The repository folder holding every file the patterns select: the validated cache, else a download.
    virtual std::filesystem::path resolveRepo(const std::vector<std::string>& patterns,
                                              std::optional<std::filesystem::path> downloadBase,
                                              bool download,
                                              const ProgressCallback& progressCallback = {}) const;
    virtual std::vector<std::string> fetchFilenames(
        const std::vector<std::string>& patterns,
        std::optional<std::filesystem::path> downloadBase = std::nullopt) const;
    // The compiled model folder or the package's model file when something exists there.
    virtual std::optional<std::filesystem::path> modelURLIfExists(const std::filesystem::path& folder,
                                                                  const std::string& name) const;

private:
    std::optional<std::filesystem::path> effectiveDownloadBase(
        const std::optional<std::filesystem::path>& given) const;
    HubApi makeHubApi(const std::optional<std::filesystem::path>& downloadBase,
                      std::optional<bool> offline) const;
    bool patternsExistLocally(const std::vector<std::string>& patterns,
                              const std::filesystem::path& repoFolder) const;
    std::filesystem::path downloadModelImpl(const ModelInfo& modelInfo,
                                            std::optional<std::filesystem::path> downloadBase,
                                            std::optional<bool> useOfflineMode) const;
    std::filesystem::path localRepoLocationImpl(std::optional<std::filesystem::path> downloadBase) const;
    void checkRepo() const;

    ModelDownloadConfig config_;
};

}  // namespace tessar
