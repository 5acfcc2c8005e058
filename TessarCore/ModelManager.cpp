/*
 * Takes one set of models through downloading, prewarming, loading and unloading, with a loader
 * doing the real work and a callback hearing of state changes. Each operation checks the current
 * state, sets a busy state, calls the loader, then settles on a result state or falls back to
 * unloaded when a download or load throws. The mutex lock_ guards the state, callback, path and
 * cached name, and is released before the loader or the callback runs. ensureModelsLoaded() goes
 * through runSingleFlight(), which has its own lock and lets simultaneous callers share one run
 * and its outcome.
 */
#include "TessarCore/ModelManager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "TessarCore/Logging.h"
#include "TessarCore/TessarCoreError.h"

namespace tessar {

namespace {

void log(Logging::LogType type, const std::string& text) {
    Logging::shared().log({LogItem(text)}, " ", std::nullopt, type);
}

// Drops the qualifiers in front of a class name but leaves those inside template arguments. For
// "a::B<c::D>" the "::" after a sets start to 3, the one after c is skipped because depth is 1,
// and the result is "B<c::D>". A name without "::" comes back whole.
std::string unqualified(const std::string& name) {
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>') --depth;
        if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
    }
    return name.substr(start);
}

}  // namespace

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader)
    : loader_(std::move(loader)), downloader_(std::move(downloader)) {}

ModelState ModelManager::modelState() const {
    std::lock_guard guard(lock_);
    return state_;
}

ModelManager::StateCallback ModelManager::modelStateCallback() const {
    std::lock_guard guard(lock_);
    return callback_;
}

void ModelManager::setModelStateCallback(StateCallback callback) {
    std::lock_guard guard(lock_);
    callback_ = std::move(callback);
}

std::optional<std::filesystem::path> ModelManager::modelPath() const {
    std::lock_guard guard(lock_);
    return modelPath_;
}

// Takes no lock because loader_ is set in the constructor and not reassigned afterwards.
std::optional<std::filesystem::path> ModelManager::modelFolder() const {
    auto folder = loader_->modelFolder();
    if (!folder) return std::nullopt;
    return std::filesystem::path(*folder);
}

bool ModelManager::isAvailable() const {
    // One read of the state serves all three comparisons, so a change in between cannot mix two
    // states. Loading already counts as available, while prewarming and prewarmed do not.
    const ModelState s = modelState();
    return s == ModelState::loading || s == ModelState::loaded || s == ModelState::downloaded;
}

bool ModelManager::isLoaded() const {
    return modelState() == ModelState::loaded;
}

// Works out the name on the first call and keeps it. Since typeid follows the dynamic type, a
// first call made from a constructor would cache the name of the class under construction, not the
// final one.
std::string ModelManager::loggerName() const {
    std::lock_guard guard(lock_);
    if (!loggerName_) {
        const char* mangled = typeid(*this).name();
        int status = 0;
        // The demangler allocates its result with malloc, so the pointer needs free as its
        // deleter. When demangling fails, the mangled name is used instead.
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
        loggerName_ = unqualified(status == 0 && demangled ? demangled.get() : mangled);
    }
    return *loggerName_;
}

void ModelManager::setState(ModelState state) {
    ModelState old;
    StateCallback callback;
    {
        std::lock_guard guard(lock_);
        old = state_;
        state_ = state;
        // The callback is copied under the lock and called after it is released. It may therefore
        // call modelState() or replace itself, which would deadlock on this non-recursive mutex
        // otherwise. Setting the state it already has notifies nobody.
        callback = callback_;
    }
    if (old != state && callback) callback(old, state);
}

void ModelManager::setModelPath(std::optional<std::filesystem::path> path) {
    std::lock_guard guard(lock_);
    modelPath_ = std::move(path);
}

void ModelManager::downloadModels(const ModelDownloader::ProgressCallback& progressCallback) {
    const std::string prefix = "[" + loggerName() + "]";
    const ModelState state = modelState();
    // Only the unloaded state starts a download, so a call made while another thread is
    // downloading returns at once without waiting for it.
    if (state != ModelState::unloaded) {
        log(Logging::LogType::debug,
            prefix + " Models already downloaded (state: " + description(state) + "), skipping download");
        return;
    }
    if (auto folder = loader_->modelFolder()) {
        log(Logging::LogType::debug, prefix + " modelFolder is set, skipping download");
        // The path is stored before the state changes, so a callback told of downloaded can
        // already read modelPath().
        setModelPath(std::filesystem::path(*folder));
        setState(ModelState::downloaded);
        return;
    }
    log(Logging::LogType::info, prefix + " Starting download process...");
    setState(ModelState::downloading);
    std::string path;
    try {
        path = loader_->resolveModels(*downloader_, progressCallback);
    } catch (const std::exception& error) {
        // Going back to unloaded lets a later call try again. Left at downloading, the state check
        // at the top would skip each retry.
        setState(ModelState::unloaded);
        log(Logging::LogType::error, prefix + " Failed to download models: " + error.what());
        throw;
    } catch (...) {
        setState(ModelState::unloaded);
        log(Logging::LogType::error, prefix + " Failed to download models: unknown error");
        throw;
    }
    setModelPath(std::filesystem::path(path));
    setState(ModelState::downloaded);
    log(Logging::LogType::info, prefix + " Models downloaded to " + path);
}

std::string ModelManager::folderForLoading() const {
    // A path recorded by an earlier download wins over the loader's own folder. Unloading does not
    // clear it.
    if (auto path = modelPath()) return path->string();
    if (auto folder = loader_->modelFolder()) return *folder;
    throw TessarCoreError::invalidConfiguration(
        "No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::prewarmModels() {
    // The qualified call runs this class's download even if a subclass overrides downloadModels().
    if (modelState() == ModelState::unloaded) ModelManager::downloadModels({});
    const std::string folder = folderForLoading();
    const std::string prefix = "[" + loggerName() + "]";
    // The state is read again because the download above may have moved it from unloaded to
    // downloaded. A set that is already loaded cannot be prewarmed and ends in the exception
    // below.
    const ModelState state = modelState();
    if (state == ModelState::prewarmed) {
        log(Logging::LogType::debug, prefix + " Models already prewarmed, skipping");
        return;
    }
    if (state != ModelState::downloaded) {
        throw TessarCoreError::invalidConfiguration("Cannot prewarm in state: " + description(state));
    }
    setState(ModelState::prewarming);
    try {
        loader_->load(folder, true);
    } catch (const std::exception& error) {
        setState(ModelState::unloaded);
        log(Logging::LogType::error, prefix + " Failed to prewarm models: " + error.what());
        throw;
    } catch (...) {
        setState(ModelState::unloaded);
        throw;
    }
    setState(ModelState::prewarmed);
    log(Logging::LogType::info, prefix + " Models prewarmed successfully");
}

void ModelManager::loadModels() {
    if (modelState() == ModelState::unloaded) ModelManager::downloadModels({});
    // The folder is resolved before the state is checked, so without any folder the missing-path
    // error comes first, whatever the state.
    const std::string folder = folderForLoading();
    const std::string prefix = "[" + loggerName() + "]";
    const ModelState state = modelState();
    if (state == ModelState::loaded) {
        log(Logging::LogType::debug, prefix + " Models already loaded, skipping");
        return;
    }
    // Prewarming is optional: loading may start straight from downloaded or after a prewarm.
    if (state != ModelState::downloaded && state != ModelState::prewarmed) {
        throw TessarCoreError::invalidConfiguration("Cannot load in state: " + description(state));
    }
    setState(ModelState::loading);
    try {
        loader_->load(folder, false);
    } catch (const std::exception& error) {
        // A failed load falls back to unloaded, not downloaded, so the next attempt passes through
        // downloadModels() and resolves the files again.
        setState(ModelState::unloaded);
        log(Logging::LogType::error, prefix + " Failed to load models: " + error.what());
        throw;
    } catch (...) {
        setState(ModelState::unloaded);
        throw;
    }
    setState(ModelState::loaded);
    log(Logging::LogType::info, prefix + " Models loaded successfully");
}

void ModelManager::unloadModels() {
    const ModelState state = modelState();
    // Other states are left as they are. For example, models that are downloaded but not loaded
    // stay downloaded.
    if (state != ModelState::loaded && state != ModelState::prewarmed) return;
    setState(ModelState::unloading);
    loader_->unload();
    setState(ModelState::unloaded);
}

// The first caller becomes the leader and runs the operation on its own thread; those arriving
// meanwhile block and receive the same result or exception. The operation must not enter here
// again on the same manager and thread, since it would wait for itself.
void ModelManager::runSingleFlight(const std::function<void()>& operation) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard guard(flightLock_);
        if (inflightLoad_) {
            flight = inflightLoad_;
            ++flight->sharers;
        } else {
            flight = std::make_shared<Flight>();
            inflightLoad_ = flight;
            leader = true;
        }
    }
    if (!leader) {
        std::unique_lock wait(flight->lock);
        // The done flag covers both spurious wake-ups and a flight that finished before this wait
        // began.
        flight->finished.wait(wait, [&] { return flight->done; });
        if (flight->error) std::rethrow_exception(flight->error);
        return;
    }
    std::exception_ptr error;
    try {
        operation();
    } catch (...) {
        // The exception is held back so that the waiting callers are still released when the
        // operation fails.
        error = std::current_exception();
    }
    {
        std::lock_guard guard(flightLock_);
        // The flight is removed before it is marked done, so a waiter that wakes and calls again
        // starts a new run instead of joining the finished one. Waiters keep the Flight alive
        // through their own pointers.
        inflightLoad_.reset();
    }
    {
        std::lock_guard guard(flight->lock);
        flight->done = true;
        flight->error = error;
    }
    flight->finished.notify_all();
    if (error) std::rethrow_exception(error);
}

int ModelManager::callersSharingTheLoadForTesting() {
    std::lock_guard guard(flightLock_);
    // The leader is not counted: three simultaneous callers give 2.
    return inflightLoad_ ? inflightLoad_->sharers : 0;
}

void ModelManager::ensureModelsLoaded() {
    if (modelState() == ModelState::loaded) return;
    runSingleFlight([this] {
        // Checked again because another flight may have finished between the first check and this
        // one starting. The download step returns at once when the files are already downloaded or
        // prewarmed.
        if (modelState() != ModelState::loaded) {
            ModelManager::downloadModels({});
            ModelManager::loadModels();
        }
    });
}

}  // namespace tessar
