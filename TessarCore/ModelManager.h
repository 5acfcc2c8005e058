#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TessarCore/ModelDownloader.h"
#include "TessarCore/ModelState.h"

namespace tessar {

// Does every model-specific step for a ModelManager.
class ModelLoader {
public:
    virtual ~ModelLoader() = default;
    // A local folder that already holds the models; when present the manager never downloads.
    virtual std::optional<std::string> modelFolder() const = 0;
    // Finds or downloads the model files and returns the folder that holds them.
    virtual std::string resolveModels(const ModelDownloader& downloader,
                                      const ModelDownloader::ProgressCallback& progressCallback) = 0;
    // Loads the models; `prewarm` marks the specialisation pass.
    virtual void load(const std::string& folder, bool prewarm) = 0;
    virtual void unload() = 0;
};

// Drives one set of models through download, prewarm, load and unload, reporting model states.
// Blocking operations; concurrent callers share one download-and-load through ensureModelsLoaded().
class ModelManager {
public:
    using StateCallback = std::function<void(ModelState oldState, ModelState newState)>;

    ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader);
    virtual ~ModelManager() = default;
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    ModelState modelState() const;
    StateCallback modelStateCallback() const;
    void setModelStateCallback(StateCallback callback);
    std::optional<std::filesystem::path> modelPath() const;
    std::optional<std::filesystem::path> modelFolder() const;
    const ModelDownloader& downloader() const { return *downloader_; }
    ModelLoader& loader() const { return *loader_; }

    // Downloads and loads unless loaded; callers that arrive while a load runs wait for it and share its
    // outcome.
    virtual void ensureModelsLoaded();
    virtual void downloadModels(const ModelDownloader::ProgressCallback& progressCallback = {});
    virtual void prewarmModels();
    virtual void loadModels();
    virtual void unloadModels();

    bool isAvailable() const;
    bool isLoaded() const;

    // Tests: how many callers wait for the load in flight (none when none runs).
    int callersSharingTheLoadForTesting();

protected:
    // The unqualified name of the dynamic class, which prefixes every log line.
    std::string loggerName() const;

private:
    struct Flight {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        std::exception_ptr error;
        int sharers = 0;  // callers waiting for the one that runs it
    };

    void setState(ModelState state);
    void setModelPath(std::optional<std::filesystem::path> path);
    std::string folderForLoading() const;
    void runSingleFlight(const std::function<void()>& operation);

    std::shared_ptr<ModelLoader> loader_;
    std::shared_ptr<ModelDownloader> downloader_;

    mutable std::mutex lock_;
    ModelState state_ = ModelState::unloaded;
    StateCallback callback_;
    std::optional<std::filesystem::path> modelPath_;
    mutable std::optional<std::string> loggerName_;

    std::mutex flightLock_;
    std::shared_ptr<Flight> inflightLoad_;
};

}  // namespace tessar
