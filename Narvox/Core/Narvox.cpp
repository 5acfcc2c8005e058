/*
 * Finds or downloads a model folder, loads its mel, encoder and decoder models with a tokenizer,
 * and turns audio into text. The folder must be known before a load; transcription and language
 * detection load the models themselves if that has not happened yet. Arrays, files and batches all
 * come down to runTranscribeTask, which runs one task on one array; audio longer than a window may
 * first be cut at pauses, sent through transcribeEach and joined again. Positions are carried as
 * sample offsets and added to segment times on the way back. loadMutex_ keeps loads and unloads
 * apart, while stateMutex_ guards the model state, the timings and the progress object.
 */
#include "Narvox/Core/Narvox.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "Narvox/Core/Audio/VADAudioChunker.h"
#include "Narvox/Core/AudioEncoder.h"
#include "Narvox/Core/Constants.h"
#include "Narvox/Core/FeatureExtractor.h"
#include "Narvox/Core/Text/SegmentSeeker.h"
#include "Narvox/Core/Text/TokenSampler.h"
#include "Narvox/Core/TextDecoder.h"
#include "Narvox/Utilities/ModelUtilities.h"
#include "Narvox/Utilities/TaskCancellation.h"
#include "Narvox/Utilities/TokenizerLoading.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/FileReading.h"
#include "Platform/Foundation/WorkQueue.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "TessarCore/FoundationExtensions.h"
#include "TessarCore/HubApiWrapper.h"
#include "TessarCore/Logging.h"
#include "TessarCore/ModelUtilities.h"
#include "TessarCore/ProcessInfo.h"

namespace narvox {

namespace {

using tessar::Logging;
using tessar::ModelState;

// The list of models for each device is some kilobytes; a file of many megabytes is no such list.
constexpr std::size_t kMaxModelSupportConfigBytes = std::size_t(16) << 20;

// Seconds on the steady clock, which has no fixed meaning as a date: only the difference of two
// calls is useful, and a change of the system time does not disturb it.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Two decimals for log lines, so 1.234 becomes "1.23".
std::string seconds2(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// Shortest decimal text that reads back to the same double.
std::string shortest(double value) {
    // Tries 1, 2, 3 and more significant digits until the text reads back as the same value: 1.25
    // gives "1", then "1.2", then "1.25" and stops. Seventeen digits are enough for every finite
    // double, so the loop needs no further case. Round values can come out in exponent form, as
    // 100 does with "1e+02".
    char buffer[64];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    // A NaN equals nothing, itself included, so it runs through all the precisions and the last
    // text is returned.
    return buffer;
}

// The offset is in samples, not seconds. The input stays as it was, because the same segments may
// also be held by the result that is returned later.
std::vector<TranscriptionSegment> shiftedAll(const std::vector<TranscriptionSegment>& segments, int64_t offset) {
    std::vector<TranscriptionSegment> out;
    out.reserve(segments.size());
    for (const auto& segment : segments) out.push_back(TranscriptionUtilities::updateSegmentTimings(segment, offset));
    return out;
}

// Runs `count` jobs, at most `workers` at a time, each on its own thread bound to the caller's
// cancellation; returns when every job has finished.
void runConcurrently(size_t count, size_t workers, const std::function<void(size_t)>& job) {
    // With the early return and the clamp below, the worker count stays between 1 and the number
    // of jobs: 5 workers for 3 jobs become 3, and 0 workers become 1.
    if (count == 0) return;
    workers = std::max<size_t>(1, std::min(workers, count));
    // A single worker needs no thread: the jobs run in order on the caller's thread, where
    // cancellation and activity are already in place. An exception from a job reaches the caller
    // here, but on a worker thread it would end the process, so jobs have to catch their own
    // errors.
    if (workers == 1) {
        for (size_t i = 0; i < count; ++i) job(i);
        return;
    }
    // Hands out the job indexes. Each fetch_add gives an index to exactly one worker, and a worker
    // that finishes early simply takes the next one, so long and short jobs even out.
    std::atomic<size_t> next{0};
    // Token and activity are read here, on the caller's thread, and put in place again inside each
    // worker, since a new thread does not take them over by itself.
    const std::stop_token token = TaskCancellation::current();
    const std::string activity = platform::runtime::ThreadPool::Activity::current();
    // Declared after the counter and the activity name that the workers use by reference, so it is
    // destroyed first. Destroying a jthread joins it, and that is what makes this function wait
    // for the last job.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
        // The caller's token is captured by value and is the one the jobs watch. The stop request
        // that a jthread makes in its own destructor goes to a different token and therefore does
        // not cancel them.
        threads.emplace_back([&, token] {
            TaskCancellation::Scope scope(token);
            std::optional<platform::runtime::ThreadPool::Activity> onBehalf;  // the caller's activity
            if (!activity.empty()) onBehalf.emplace(activity);
            for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
        });
    }
}

}  // namespace

// Takes each component from the config or makes a default one, then sets up, prewarms and loads
// the models as the config asks. An exception from any of these steps leaves the constructor, so
// no object exists then and the destructor does not run.
Narvox::Narvox(NarvoxConfig config) : progress_(platform::Progress::make(0)) {
    modelCompute = config.computeOptions.value_or(ModelComputeOptions());
    audioInputOptions_ = config.audioInputConfig().value_or(AudioInputOptions());
    audioProcessor = config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>();
    featureExtractor =
        config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>();
    audioEncoder = config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>();
    textDecoder = config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>();
    // Filters are replaced only when the config brings some; otherwise a decoder passed in through
    // the config keeps those it has.
    if (config.logitsFilters) textDecoder->setLogitsFilters(*config.logitsFilters);
    segmentSeeker = config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>();
    voiceActivityDetector = config.voiceActivityDetector;
    tokenizerFolder = config.effectiveTokenizerFolder();
    useBackgroundDownloadSession_ = config.useBackgroundDownloadSession;

    // Comes before the model setup so that the messages of the download and the load already
    // follow the chosen level.
    Logging::updateLogLevel(config.effectiveLogLevel());

    // Must come before prewarming and loading, because it sets modelFolder and loadModels throws
    // without it.
    setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder,
                config.download, std::string(Constants::defaultRemoteConfigName),
                config.effectiveModelEndpoint());
    // Prewarming runs through the models once before the real load. It does not replace that load:
    // the state ends as prewarmed, not loaded.
    if (config.shouldPrewarm()) {
        Logging::info("Prewarming models...");
        prewarmModels();
    }
    if (config.shouldLoad()) {
        Logging::info("Loading models...");
        loadModels(false);
    }
}

// The processor is a shared pointer and may live on with whoever put it in the config, so
// recording is stopped here and not left to the processor's own destruction.
Narvox::~Narvox() {
    if (audioProcessor) audioProcessor->stopRecording();
}

ModelState Narvox::modelState() const {
    std::lock_guard lock(stateMutex_);
    return modelState_;
}

// The old state is read and the new one written under one lock, so the pair given to the callback
// belongs together even when two threads change the state.
void Narvox::setModelState(ModelState state) {
    ModelState previous;
    {
        std::lock_guard lock(stateMutex_);
        previous = modelState_;
        modelState_ = state;
    }
    // Called after the lock is released, so the callback may itself ask for modelState() without
    // blocking on stateMutex_.
    if (modelStateCallback) modelStateCallback(previous, state);
}

// The decoder holds the tokenizer and this class keeps no second copy; without a decoder there is
// none.
std::shared_ptr<const WhisperTokenizer> Narvox::tokenizer() const {
    return textDecoder ? textDecoder->tokenizer() : nullptr;
}

void Narvox::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    if (textDecoder) textDecoder->setTokenizer(std::move(tokenizer));
}

TranscriptionTimings Narvox::currentTimings() const {
    std::lock_guard lock(stateMutex_);
    return currentTimings_;
}

// The object returned is replaced when its work finishes or a run is cancelled. A caller that
// follows several transcriptions has to ask again and not keep the old pointer.
std::shared_ptr<platform::Progress> Narvox::progress() const {
    std::lock_guard lock(stateMutex_);
    return progress_;
}

// The change runs while stateMutex_ is held. It should be short and must not call modelState(),
// progress() or anything else that takes the same lock.
void Narvox::recordTiming(const std::function<void(TranscriptionTimings&)>& change) {
    std::lock_guard lock(stateMutex_);
    change(currentTimings_);
}

std::string Narvox::deviceName() {
    return tessar::ProcessInfo::hwModel();
}

// ---- Models ----

std::filesystem::path Narvox::download(
    const std::string& variant, const std::optional<std::filesystem::path>& downloadBase,
    bool useBackgroundSession, const std::string& from, const std::optional<std::string>& token,
    const std::string& endpoint, const std::function<void(const platform::Progress&)>& progressCallback) {
    tessar::HubApiWrapper hub(downloadBase, token, endpoint, useBackgroundSession);
    const tessar::HubApiWrapper::Repo repo{from, tessar::HubApiWrapper::RepoType::models};
    // The listing that names the model folder is the one whose files are fetched: a second one could
    // name other files (the hub's repository changing meanwhile) and leave the folder returned short of
    // them or mixed with another version.
    std::vector<std::string> files;
    // Each call overwrites `files`, so after the last search it holds the listing for the pattern
    // that was finally used, which is the one handed to the snapshot below.
    auto foldersMatching = [&](const std::string& pattern) {
        Logging::debug("Searching for models matching \"" + pattern + "\" in " + from);
        files = hub.getFilenames(repo, "main", {pattern});
        std::set<std::string> folders;
        // The folder is the text before the first slash, so "some-tiny/AudioEncoder/a" and
        // "some-tiny/TextDecoder/b" give one entry in the set. The number of entries is then the
        // number of different models, not of files.
        for (const auto& file : files) folders.insert(file.substr(0, file.find('/')));
        return folders;
    };
    try {
        std::string pattern = "*" + variant + "/*";
        auto folders = foldersMatching(pattern);
        if (folders.size() != 1) {
            if (folders.size() > 1) Logging::debug("Multiple models found matching \"" + pattern + "\"");
            pattern = "*openai*" + variant + "/*";
            folders = foldersMatching(pattern);
            // Two candidates are still an error here: taking one of them would load a model the
            // caller did not clearly name.
            if (folders.size() > 1)
                throw WhisperError::modelsUnavailable("Multiple models found matching \"" + pattern +
                                                      "\" in " + from);
            if (folders.empty())
                throw WhisperError::modelsUnavailable("No models found matching \"" + pattern + "\" in " +
                                                      from);
        }
        // Exactly one folder is left on every path to this point, so begin() is valid.
        const std::string folder = *folders.begin();
        Logging::debug("Downloading model " + folder + "...");
        auto local = hub.snapshotOfListing(repo, "main", {pattern}, files, [&](const platform::Progress& progress) {
            if (progressCallback) progressCallback(progress);
        });
        // The snapshot covers the repository, so the model's own folder is added. This path is
        // what setupModels stores as modelFolder.
        return local / folder;
    } catch (const WhisperError&) {
        // These errors already carry a full message, so they pass without the extra debug line
        // that other exceptions get below.
        throw;
    } catch (const std::exception& error) {
        Logging::debug(std::string(error.what()));
        throw;
    }
}

void Narvox::setupModels(const std::optional<std::string>& model,
                         const std::optional<std::filesystem::path>& downloadBase,
                         const std::optional<std::string>& modelRepo,
                         const std::optional<std::string>& modelToken,
                         const std::optional<std::string>& modelFolderPath, bool downloadModels,
                         const std::string& remoteConfigName, const std::string& endpoint) {
    // A folder given by the caller wins over model name, repository and download flag. It is taken
    // as it is; whether the model files are there is checked by loadModels.
    if (modelFolderPath) {
        modelFolder = std::filesystem::path(*modelFolderPath);
        return;
    }
    // Leaves modelFolder unset. The object can still be built, but a load throws until someone
    // sets the folder.
    if (!downloadModels) return;
    const std::string repoId = modelRepo.value_or(NarvoxConfig::defaultModelRepo);
    // A named model is used without looking at the device table. Without a name, the table's
    // default for this device is fetched, and the built-in table steps in when that fetch fails.
    const std::string name = model
                                 ? *model
                                 : recommendedRemoteModels(repoId, downloadBase, modelToken, remoteConfigName,
                                                           endpoint, useBackgroundDownloadSession_)
                                       .defaultModel;
    try {
        modelFolder =
            download(name, downloadBase, useBackgroundDownloadSession_, repoId, modelToken, endpoint);
    } catch (const std::exception& error) {
        // The cause is kept as text at the end of the message, since the type of the first
        // exception is lost here.
        throw WhisperError::modelsUnavailable(
            std::string("Model not found. Please check the model or repo name and try again.\nError: ") +
            error.what());
    }
}

// The same path as a load, but with the flag set: times go to the specialization fields, no
// tokenizer is loaded, and the state ends as prewarmed.
void Narvox::prewarmModels() {
    loadModels(true);
}

void Narvox::loadModels(bool prewarmMode) {
    // ensureModelsLoaded calls this method while it already holds loadMutex_ on the same thread,
    // so the mutex has to be a recursive one.
    std::lock_guard load(loadMutex_);
    setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
    const double start = now();
    if (!modelFolder) throw WhisperError::modelsUnavailable("Model folder is not set.");
    Logging::debug("Loading models from " + modelFolder->string() +
                   " with prewarmMode: " + (prewarmMode ? "true" : "false"));

    const auto melURL = tessar::ModelUtilities::detectModelURL(*modelFolder, "MelSpectrogram");
    const auto encoderURL = tessar::ModelUtilities::detectModelURL(*modelFolder, "AudioEncoder");
    const auto decoderURL = tessar::ModelUtilities::detectModelURL(*modelFolder, "TextDecoder");
    // All three paths are checked before the first model is loaded, so a missing decoder does not
    // leave a new feature extractor beside an old encoder.
    for (const auto& url : {melURL, encoderURL, decoderURL}) {
        if (!std::filesystem::exists(url))
            throw WhisperError::modelsUnavailable("Model file not found at " + url.string());
    }

    // Only components that are WhisperMLModel objects are loaded. One of another kind, passed in
    // through the config, fails the cast and is left alone here and in unloadModels.
    if (auto* mel = dynamic_cast<WhisperMLModel*>(featureExtractor.get())) {
        Logging::debug("Loading feature extractor");
        mel->loadModel(melURL, modelCompute.melCompute, prewarmMode);
        Logging::debug("Loaded feature extractor");
    }
    if (auto* decoder = dynamic_cast<WhisperMLModel*>(textDecoder.get())) {
        Logging::debug("Loading text decoder");
        const double t = now();
        decoder->loadModel(decoderURL, modelCompute.textDecoderCompute, prewarmMode);
        const double elapsed = now() - t;
        // The conditional picks the field itself, not its value, so the assignment writes to the
        // specialization time when prewarming and to the load time otherwise.
        recordTiming([&](TranscriptionTimings& timings) {
            (prewarmMode ? timings.decoderSpecializationTime : timings.decoderLoadTime) = elapsed;
        });
        Logging::debug("Loaded text decoder in " + seconds2(elapsed) + "s");
    }
    if (auto* encoder = dynamic_cast<WhisperMLModel*>(audioEncoder.get())) {
        Logging::debug("Loading audio encoder");
        const double t = now();
        encoder->loadModel(encoderURL, modelCompute.audioEncoderCompute, prewarmMode);
        const double elapsed = now() - t;
        recordTiming([&](TranscriptionTimings& timings) {
            (prewarmMode ? timings.encoderSpecializationTime : timings.encoderLoadTime) = elapsed;
        });
        Logging::debug("Loaded audio encoder in " + seconds2(elapsed) + "s");
    }

    // Stops before the tokenizer. ensureModelsLoaded accepts only the loaded state, so a
    // transcription after prewarming alone still performs the full load.
    if (prewarmMode) {
        setModelState(ModelState::prewarmed);
        const double elapsed = now() - start;
        recordTiming([&](TranscriptionTimings& timings) { timings.prewarmLoadTime = elapsed; });
        return;
    }
    // Needs the decoder and the encoder in place, because it reads their output sizes to find out
    // which Whisper variant was loaded.
    loadTokenizerIfNeeded();
    // Set only once the tokenizer is there too: other threads skip loading as soon as they see
    // this state, and would otherwise start without a tokenizer.
    setModelState(ModelState::loaded);
    double total = 0;
    recordTiming([&](TranscriptionTimings& timings) {
        // Adds the earlier prewarm time to this load. After 4.0 seconds of prewarming and 1.5 of
        // loading, the field holds 5.5 and the log line reads "5.50s".
        timings.modelLoading = (now() - start) + timings.prewarmLoadTime;
        total = timings.modelLoading;
    });
    Logging::info("Loaded models in " + seconds2(total) + "s");
}

void Narvox::loadTokenizerIfNeeded() {
    // A tokenizer that was set beforehand is kept. The method then ends here, so the multilingual
    // flag and the variant are not derived in this call either.
    if (tokenizer()) {
        Logging::debug("Tokenizer already exists on Narvox, skipping load");
        return;
    }
    // Both sizes come from the models themselves, and either can be missing; without them the
    // variant cannot be told, and so neither can the tokenizer.
    const auto logitsDim = textDecoder->logitsSize();
    const auto encoderDim = audioEncoder->embedSize();
    if (!logitsDim || !encoderDim) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    // The decoder counts as English-only exactly when its output has 51864 entries; any other
    // size, such as 51865, marks it as multilingual. detectLangauge refuses to run when this flag
    // is false.
    textDecoder->setIsModelMultilingual(*logitsDim != 51864);
    modelVariant_ = ModelUtilities::detectVariant(*logitsDim, *encoderDim);
    Logging::info("Loading tokenizer for whisper size: " + description(modelVariant_));
    const double t = now();
    // Local places to look, in order: the model folder itself, then a "models" folder inside it
    // under the name of the variant's tokenizer.
    std::vector<std::filesystem::path> searchPaths;
    if (modelFolder) {
        searchPaths.push_back(*modelFolder);
        searchPaths.push_back(*modelFolder / "models" /
                              ModelUtilities::tokenizerNameForVariant(modelVariant_));
    }
    auto loaded = ModelUtilities::loadTokenizer(modelVariant_, tokenizerFolder, searchPaths,
                                                useBackgroundDownloadSession_);
    const double elapsed = now() - t;
    recordTiming([&](TranscriptionTimings& timings) { timings.tokenizerLoadTime = elapsed; });
    setTokenizer(std::move(loaded));
    Logging::debug("Loaded tokenizer in " + seconds2(elapsed) + "s");
}

void Narvox::unloadModels() {
    // Waits for a load in progress to end and keeps a new one from starting until all components
    // are unloaded.
    std::lock_guard load(loadMutex_);
    setModelState(ModelState::unloading);
    for (auto* component : {dynamic_cast<WhisperMLModel*>(featureExtractor.get()),
                            dynamic_cast<WhisperMLModel*>(audioEncoder.get()),
                            dynamic_cast<WhisperMLModel*>(textDecoder.get())}) {
        // Null stands for a missing component or one that is no WhisperMLModel.
        if (component) component->unloadModel();
    }
    setModelState(ModelState::unloaded);
    Logging::info("Unloaded all models");
}

void Narvox::clearState() {
    // Recording is stopped before stateMutex_ is taken, so that call does not run under the lock.
    if (audioProcessor) audioProcessor->stopRecording();
    std::lock_guard lock(stateMutex_);
    // Clears the load and prewarm times along with the rest. The models, the tokenizer and the
    // model state are not touched.
    currentTimings_ = TranscriptionTimings();
}

void Narvox::loggingCallback(std::function<void(const std::string&)> callback) {
    Logging::updateCallback(std::move(callback));
}

// Concurrent chunk workers reach this together; the first loads and the others wait for it.
void Narvox::ensureModelsLoaded() {
    // The usual case, answered without loadMutex_, so transcriptions with loaded models do not
    // queue up behind each other.
    if (modelState() == ModelState::loaded) return;
    std::lock_guard load(loadMutex_);
    // The state is read again under the lock. A thread that waited while another one was loading
    // finds the work done and must not load a second time.
    if (modelState() != ModelState::loaded) loadModels(false);
}

// ---- Catalogue ----

ModelSupport Narvox::recommendedModels() {
    // Uses the built-in table alone, so it needs no network; recommendedRemoteModels is the
    // variant that asks the repository first.
    return Constants::fallbackModelSupportConfig().modelSupport(deviceName());
}

ModelSupportConfig Narvox::fetchModelSupportConfig(const std::string& from,
                                                   const std::optional<std::filesystem::path>& downloadBase,
                                                   const std::optional<std::string>& token,
                                                   const std::string& remoteConfigName,
                                                   const std::string& endpoint, bool useBackgroundSession) {
    // Starts from the built-in table, so every way out of the method has something to return. A
    // failed search, download, read or decode is logged and not passed on to the caller.
    ModelSupportConfig config = Constants::fallbackModelSupportConfig();
    try {
        tessar::HubApiWrapper hub(downloadBase, token, endpoint, useBackgroundSession);
        const tessar::HubApiWrapper::Repo repo{from, tessar::HubApiWrapper::RepoType::models};
        Logging::debug("Searching for config file matching \"" + remoteConfigName + "\" in " + from);
        const auto files = hub.getFilenames(repo, "main", {remoteConfigName});
        if (files.empty()) {
            Logging::info("No config files found matching \"" + remoteConfigName + "\" in " + from +
                          ", using fallback");
            return config;
        }
        if (files.size() > 1) {
            std::string list;
            for (const auto& file : files) list += (list.empty() ? "" : ", ") + file;
            Logging::info("Multiple config files found (" + std::to_string(files.size()) + "): " + list +
                          ". Using first matching file: " + files.front());
        }
        // Only the chosen file is fetched, not the models beside it in the repository.
        const auto folder = hub.snapshot(repo, "main", {files.front()});
        // The cache is a folder other programs write: a pipe at the name would hold the start
        // until something wrote to it, and a link to a device would be read without end.
        const std::filesystem::path file = folder / files.front();
        int code = 0;
        const std::optional<std::string> text = platform::readRegularFile(file, kMaxModelSupportConfigBytes, code);
        // Handled by the catch below like any other failure: the error is logged and the built-in
        // table stays in use.
        if (!text) throw std::runtime_error("cannot read " + file.string() + " (" + std::strerror(code) + ")");
        // Reached only with the complete text. If decoding throws, the assignment does not happen
        // and `config` still holds the built-in table.
        config = ModelSupportConfig::decode(*text);
    } catch (const std::exception& error) {
        Logging::error(std::string("Fetch model support config failed with error: ") + error.what());
    }
    return config;
}

ModelSupport Narvox::recommendedRemoteModels(const std::string& from,
                                             const std::optional<std::filesystem::path>& downloadBase,
                                             const std::optional<std::string>& token,
                                             const std::string& remoteConfigName, const std::string& endpoint,
                                             bool useBackgroundSession) {
    return fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint,
                                   useBackgroundSession)
        .modelSupport(deviceName());
}

std::vector<std::string> Narvox::fetchAvailableModels(
    const std::string& from, const std::vector<std::string>& matching,
    const std::optional<std::filesystem::path>& downloadBase, const std::optional<std::string>& token,
    const std::string& remoteConfigName, const std::string& endpoint) {
    // Only models that the table lists as supported for this device can appear in the answer,
    // whatever the patterns say.
    const auto support = fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint, false)
                             .modelSupport(deviceName());
    // A set, because two patterns can match the same name; it also hands the names on in sorted
    // order. With no patterns at all it stays empty.
    std::set<std::string> names;
    for (const auto& pattern : matching) {
        for (const auto& name : tessar::matching(support.supported, pattern)) names.insert(name);
    }
    return ModelUtilities::formatModelFiles(std::vector<std::string>(names.begin(), names.end()));
}

// ---- Language ----

std::pair<std::string, std::map<std::string, float>> Narvox::detectLanguage(const std::string& audioPath) {
    if (!std::filesystem::exists(audioPath))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + audioPath);
    // The bounds 0.0 and 30.0 keep a long file from being read in full, since the overload called
    // below looks at one window only.
    auto samples = AudioProcessor::loadAudioAsFloatArray(
        audioPath, AudioInputOptions::ChannelMode::sumChannels(), 0.0, 30.0);
    return detectLangauge(samples);
}

std::pair<std::string, std::map<std::string, float>> Narvox::detectLangauge(
    const std::vector<float>& audioArray) {
    // Has to come before the multilingual check, because that flag is derived while the models are
    // being loaded.
    ensureModelsLoaded();
    if (!textDecoder->isModelMultilingual())
        throw WhisperError::decodingFailed("Language detection not supported for this model");
    auto tok = tokenizer();
    if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    DecodingOptions options;
    options.verbose = Logging::isLoggingEnabled();
    // The decoder gets only the start-of-transcript token. In Whisper the language token comes
    // directly after it, so the first prediction is the language.
    auto inputs = textDecoder->prepareDecoderInputs({tok->specialTokens().startOfTranscriptToken});
    // Brings the audio to exactly one window: shorter input is padded and longer input is cut, so
    // speech after the first window has no influence on the result.
    auto samples = audioProcessor->padOrTrim(audioArray, 0, windowSamples());
    if (!samples) throw WhisperError::transcriptionFailed("Audio samples are nil");
    // Each stage feeds the next, from samples to mel, to encoder output, to decoder. Each missing
    // output has its own message, which shows the stage that stopped.
    auto mel = featureExtractor->logMelSpectrogram(*samples);
    if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
    auto encoded = audioEncoder->encodeFeatures(*mel);
    if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
    GreedyTokenSampler sampler(platform::Float16(0), tok->specialTokens().endToken, options);
    DecodingResult result;
    try {
        result = textDecoder->detectLanguage(*encoded, *inputs, sampler, options, platform::Float16(0));
    } catch (const std::exception&) {
        throw WhisperError::decodingFailed("Language detection failed");
    }
    return {result.language, result.languageProbs};
}

// ---- One array ----

int64_t Narvox::windowSamples() const {
    // An extractor that can give no window size leads to the default. Code that runs before the
    // models are loaded may therefore see the default and not the model's own value.
    return featureExtractor ? featureExtractor->windowSamples().value_or(Constants::defaultWindowSamples)
                            : Constants::defaultWindowSamples;
}

std::shared_ptr<VoiceActivityDetector> Narvox::detectorOrDefault() const {
    // A configured detector is shared by all callers, including file workers that run at the same
    // time. Without one, each call makes its own, so such workers then share nothing.
    if (voiceActivityDetector) return voiceActivityDetector;
    return std::make_shared<EnergyVAD>(sampleRate, int64_t{1600}, int64_t{0}, 0.02f);
}

size_t Narvox::effectiveWorkerCount(int64_t requested, size_t items) {
    // The smallest of the wish, the items and the pool's threads, but at least 1. With 4 threads,
    // a request of 0 for 10 items gives 4, and a request of 16 for 3 items gives 3. The limit is
    // for one call: a long array inside a batch can start workers of its own.
    const size_t cores = std::max<size_t>(1, platform::runtime::ThreadPool::threadCount());
    const size_t wanted = requested <= 0 ? items : static_cast<size_t>(requested);
    return std::max<size_t>(1, std::min({wanted, items, cores}));
}

TranscriptionResults Narvox::transcribe(const std::vector<float>& audioArray,
                                        const std::optional<DecodingOptions>& decodeOptions,
                                        const TranscriptionCallback& callback,
                                        const SegmentDiscoveryCallback& segmentCallback) {
    return transcribe(audioArray, 0, decodeOptions, callback, segmentCallback);
}

TranscriptionResults Narvox::transcribe(const std::vector<float>& audioArray, int64_t audioArrayOffset,
                                        const std::optional<DecodingOptions>& decodeOptions,
                                        const TranscriptionCallback& callback,
                                        const SegmentDiscoveryCallback& segmentCallback) {
    const int64_t window = windowSamples();
    // Audio that fits in one window, or comes without a chunking strategy, is transcribed as a
    // whole. This also ends the recursion: a chunk sent through transcribeEach comes back to this
    // method, and takes the direct way when it is no longer than a window.
    const bool direct = static_cast<int64_t>(audioArray.size()) <= window || !decodeOptions ||
                        !decodeOptions->chunkingStrategy ||
                        *decodeOptions->chunkingStrategy == ChunkingStrategy::none;
    const bool verbose = decodeOptions && decodeOptions->verbose;
    auto logResults = [&](const TranscriptionResults& results) {
        if (!verbose) return;
        Logging::info("Total Transcription Results: " + std::to_string(results.size()));
        for (size_t i = 0; i < results.size(); ++i) {
            Logging::debug("[Result " + std::to_string(i) + "]");
            results[i]->logSegments();
        }
    };

    if (direct) {
        // The callback of this call takes precedence over the one set on the object.
        SegmentDiscoveryCallback chosen = segmentCallback ? segmentCallback : segmentDiscoveryCallback;
        // Only the segments reported live are moved by the offset. The returned results keep times
        // relative to audioArray, and transcribeFileStream moves those itself; doing it here as
        // well would count the offset twice.
        if (audioArrayOffset > 0 && chosen) {
            // The lambda holds a copy of the callback as it was before this assignment, so it
            // calls the listener and not itself.
            chosen = [chosen, audioArrayOffset](const std::vector<TranscriptionSegment>& segments) {
                chosen(shiftedAll(segments, audioArrayOffset));
            };
        }
        auto results = runTranscribeTask(audioArray, decodeOptions, callback, chosen);
        logResults(results);
        return results;
    }

    VADAudioChunker chunker(16000, detectorOrDefault());
    const std::vector<AudioSpan> spans = chunker.spanAll(audioArray, window, decodeOptions);
    Logging::debug("Found " + std::to_string(spans.size()) + " VAD chunks");
    {
        // Each chunk adds a child worth one unit in runTranscribeTask, so the total has to cover
        // all the chunks. It is only ever raised, as another transcription may be counting on the
        // same object.
        std::lock_guard lock(stateMutex_);
        progress_->setTotalUnitCount(
            std::max<int64_t>(progress_->totalUnitCount(), static_cast<int64_t>(spans.size())));
    }
    // Only the chunks being transcribed are copied out of the audio, each while it is: copies of
    // every chunk would hold a long track twice more.
    std::vector<AudioChunk> chunks;
    std::vector<std::optional<DecodingOptions>> options;
    std::vector<int64_t> offsets;
    for (const AudioSpan& span : spans) {
        // The samples stay empty on purpose; the start position is what is needed later to move
        // the results into place.
        chunks.emplace_back(span.start, std::vector<float>());
        DecodingOptions perChunk = *decodeOptions;
        // Clip times count from the start of the whole audio. Inside a chunk they would point to
        // the wrong place, and spanAll has already been given the original options.
        perChunk.clipTimestamps.clear();
        options.emplace_back(std::move(perChunk));
        // The position in the caller's whole recording, for the live segments. An array that
        // begins at sample 480000 with a chunk at 160000 gives 640000, which is 40 seconds at
        // 16000 samples a second.
        offsets.push_back(audioArrayOffset + span.start);
    }
    // Returns only when every chunk has finished, so the lambda may use the audio and the spans by
    // reference.
    const auto outcomes = transcribeEach(
        spans.size(),
        [&](size_t i, std::vector<float>& copy) -> const std::vector<float>& {
            // Fills a buffer that belongs to the running job and goes away with it, so the memory
            // in use depends on the number of workers and not on the number of chunks.
            copy.assign(audioArray.begin() + spans[i].start, audioArray.begin() + spans[i].start + spans[i].length);
            return copy;
        },
        options, offsets, callback);

    // A chunk that failed is not silence: the caller must see it.
    size_t failures = 0;
    std::exception_ptr firstError;
    bool cancelled = false;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (const auto* error = std::get_if<std::exception_ptr>(&outcomes[i])) {
            ++failures;
            if (!firstError) firstError = *error;
            // Throwing the stored exception again is the way to learn its type. A cancellation is
            // only noted, as it is no error to log.
            try {
                std::rethrow_exception(*error);
            } catch (const platform::CancellationError&) {
                cancelled = true;
            } catch (const std::exception& e) {
                Logging::error("Error transcribing chunk " + std::to_string(i) + ": " + e.what());
            } catch (...) {
                Logging::error("Error transcribing chunk " + std::to_string(i));
            }
        }
    }
    // A cancelled call gives no partial results. The second test also catches a cancellation that
    // arrived after every chunk had already succeeded.
    if (cancelled || TaskCancellation::isCancelled()) throw platform::CancellationError();
    // When nothing succeeded, the caller gets the error of the earliest chunk in the audio,
    // whichever failed first in time. The check for empty matters: without chunks both counts are
    // 0 and there would be no exception to throw.
    if (!chunks.empty() && failures == chunks.size()) std::rethrow_exception(firstError);
    // With at least one good chunk the call succeeds. The gap shows only in the log and in the
    // missing segments.
    if (failures > 0) {
        Logging::error("Transcribed " + std::to_string(chunks.size() - failures) + " of " +
                       std::to_string(chunks.size()) + " chunks; " + std::to_string(failures) + " failed");
    }
    std::vector<ChunkTranscriptionOutcome> chunked(outcomes.begin(), outcomes.end());
    // The results still count from the start of their own chunk; the starts kept in `chunks` bring
    // them to positions in the whole array.
    auto results = chunker.updateSeekOffsetsForResults(chunked, chunks);
    logResults(results);
    return results;
}

// Makes a new task for each array, but the encoder, decoder and other components are the shared
// ones, so tasks on several workers use them at the same time.
std::unique_ptr<TranscribeTask> Narvox::setupTranscribeTask(
    const TranscriptionTimings& timings, std::shared_ptr<platform::Progress> progress) const {
    return std::make_unique<TranscribeTask>(timings, std::move(progress), audioProcessor, audioEncoder,
                                            featureExtractor, segmentSeeker, textDecoder, tokenizer());
}

TranscriptionResults Narvox::runTranscribeTask(const std::vector<float>& audioArray,
                                               const std::optional<DecodingOptions>& decodeOptions,
                                               const TranscriptionCallback& callback,
                                               const SegmentDiscoveryCallback& segmentCallback) {
    // First, because loading is what normally supplies the tokenizer tested on the next line.
    ensureModelsLoaded();
    if (!tokenizer()) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    // Loading can take long, so a cancellation made in the meantime is noticed here, before any
    // audio is worked on.
    TaskCancellation::checkCancellation();

    auto child = platform::Progress::make(0);
    TranscriptionTimings timings;
    {
        // One lock for the whole group: another run may replace progress_ at any moment, and the
        // child has to be added to the same object whose total was just raised.
        std::lock_guard lock(stateMutex_);
        progress_->setTotalUnitCount(std::max<int64_t>(progress_->totalUnitCount(), 1));
        progress_->addChild(child, 1);
        // The task starts from a copy that already holds the load times, and works on it without
        // touching the shared timings.
        timings = currentTimings_;
    }
    // The decoder hands progress reports to a callback queue that may run them after the decoding
    // ends; the caller's callback must outlive every one of them, so this call returns only when
    // the last has run. Declared before the task so that it waits after the task is gone.
    platform::WorkQueue::Scope pendingReports;
    // Stays empty when there is no callback, so the decoder can see that nobody listens.
    TranscriptionCallback tracked;
    if (callback)
        tracked = [callback, token = pendingReports.token()](const TranscriptionProgress& report) {
            return callback(report);
        };
    auto task = setupTranscribeTask(timings, child);
    task->setSegmentDiscoveryCallback(segmentCallback);
    std::shared_ptr<TranscriptionResult> result;
    try {
        result = task->run(audioArray, decodeOptions, tracked);
    } catch (const platform::CancellationError&) {
        std::lock_guard lock(stateMutex_);
        // The child of a cancelled run would never complete its unit, so the old object could not
        // reach its end. A new one lets the next run start from zero.
        progress_ = platform::Progress::make(0);
        throw;
    }
    if (decodeOptions && decodeOptions->verbose && result) result->logTimings();
    {
        std::lock_guard lock(stateMutex_);
        // Replaced only when every unit is done. While other chunks are still running, the object
        // is unfinished and stays in place for them.
        if (progress_->isFinished()) progress_ = platform::Progress::make(0);
    }
    if (!result) return {};
    return {result};
}

// ---- Files ----

void Narvox::reportState(TranscriptionState state) const {
    if (transcriptionStateCallback) transcriptionStateCallback(state);
}

TranscriptionResults Narvox::transcribe(const std::string& audioPath,
                                        const std::optional<AudioInputOptions>& audioInputOptions,
                                        const std::optional<DecodingOptions>& decodeOptions,
                                        const TranscriptionCallback& callback) {
    // Options given for this call replace the object's own as a whole; the two are not mixed field
    // by field.
    const AudioInputOptions options = audioInputOptions.value_or(audioInputOptions_);
    const double start = now();
    if (options.audioLoadingMode.kind() == AudioInputOptions::AudioLoadingMode::Kind::fullFile) {
        reportState(TranscriptionState::convertingAudio);
        std::vector<float> samples;
        try {
            samples =
                AudioProcessor::loadAudioAsFloatArray(audioPath, options.channelMode, 0.0, std::nullopt);
        } catch (...) {
            // The time spent is recorded for a failed load too, before the exception goes on.
            recordTiming([&](TranscriptionTimings& t) { t.audioLoading = now() - start; });
            throw;
        }
        const double elapsed = now() - start;
        recordTiming([&](TranscriptionTimings& t) { t.audioLoading = elapsed; });
        Logging::debug("Audio loading and convert time: " + shortest(elapsed));
        Logging::logCurrentMemoryUsage("Audio Loading and Convert");
        reportState(TranscriptionState::transcribing);
        try {
            auto results = transcribe(samples, decodeOptions, callback, nullptr);
            reportState(TranscriptionState::finished);
            return results;
        } catch (...) {
            // Finished means that the work has ended, not that it went well, so listeners get it
            // before the exception leaves as well.
            reportState(TranscriptionState::finished);
            throw;
        }
    }
    // Reading and transcribing overlap when a file is streamed, so the time stored as audioLoading
    // covers both here, unlike in the full-file branch. Both the success and the failure path call
    // this.
    auto finishTiming = [&] {
        const double elapsed = now() - start;
        recordTiming([&](TranscriptionTimings& t) { t.audioLoading = elapsed; });
        Logging::debug("Audio streaming and transcription time: " + shortest(elapsed));
        Logging::logCurrentMemoryUsage("Audio Streaming");
    };
    try {
        auto stream = AudioProcessor::loadFileIncrementally(
            audioPath, options.channelMode, options.audioLoadingMode.chunkDurationSeconds(),
            options.audioLoadingMode.maxBufferedChunks(), windowSamples(), detectorOrDefault());
        // The last argument lets the stream method report the states, as this branch reports none
        // itself.
        auto results = transcribeFileStream(stream, decodeOptions, callback, true);
        finishTiming();
        return results;
    } catch (...) {
        finishTiming();
        throw;
    }
}

TranscriptionResults Narvox::transcribeFileStream(IncrementalFileStream& audioStream,
                                                  const std::optional<DecodingOptions>& decodeOptions,
                                                  const TranscriptionCallback& callback,
                                                  bool emitStateCallbacks) {
    // Each chunk is transcribed as an array of its own, so times measured from the start of the
    // file could not be applied to it. The call is refused before the first chunk is read.
    if (decodeOptions && !decodeOptions->clipTimestamps.empty()) {
        throw WhisperError::transcriptionFailed(
            "clipTimestamps is not supported with AudioLoadingMode.incremental. Use .fullFile, or transcribe "
            "the desired "
            "range as a separate call.");
    }
    if (emitStateCallbacks) reportState(TranscriptionState::transcribing);
    TranscriptionResults collected;
    try {
        while (auto chunk = audioStream.next()) {
            // The chunk's first sample within the file. At 16000 samples a second, 480000 gives t
            // = 30 seconds.
            const int64_t s = chunk->audioChunk.seekOffsetIndex;
            const float t = static_cast<float>(s) / static_cast<float>(sampleRate);
            TranscriptionResults results;
            try {
                // The offset passed here moves only the segments reported live; the returned ones
                // are moved in the loop below.
                results = transcribe(chunk->audioChunk.audioSamples, s, decodeOptions, callback, nullptr);
            } catch (...) {
                // The signal is given once for each chunk, on failure as well as on success, so
                // whoever waits for it is not left waiting when transcription throws.
                if (chunk->completionSignal) chunk->completionSignal();
                throw;
            }
            for (auto& result : results) {
                auto segments = result->segments();
                for (auto& segment : segments) segment = TranscriptionUtilities::updateSegmentTimings(segment, s);
                result->setSegments(std::move(segments));
                // A seek time of 12.5 inside a chunk that starts at 30 seconds becomes 42.5. A
                // missing one counts as 0, so every collected result has a value to sort by.
                result->setSeekTime(result->seekTime().value_or(0.0f) + t);
                collected.push_back(result);
            }
            if (chunk->completionSignal) chunk->completionSignal();
        }
    } catch (...) {
        if (emitStateCallbacks) reportState(TranscriptionState::finished);
        throw;
    }
    // Stable, so results with the same seek time keep the order in which they were produced.
    std::stable_sort(collected.begin(), collected.end(), [](const auto& a, const auto& b) {
        return a->seekTime().value_or(0.0f) < b->seekTime().value_or(0.0f);
    });
    if (emitStateCallbacks) reportState(TranscriptionState::finished);
    return collected;
}

// ---- Batches ----

std::vector<std::optional<TranscriptionResults>> Narvox::transcribe(
    const std::vector<std::vector<float>>& audioArrays, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback) {
    // The return type has no room for an error, so a failed array does not say why it failed.
    // Callers who need the reason use transcribeWithResults.
    return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback));
}

std::vector<TranscriptionOutcome> Narvox::transcribeWithResults(
    const std::vector<std::vector<float>>& audioArrays, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback) {
    std::vector<std::optional<DecodingOptions>> options(audioArrays.size(), decodeOptions);
    return transcribeWithOptions(audioArrays, options, std::nullopt, callback);
}

std::vector<TranscriptionOutcome> Narvox::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<int64_t>>& seekOffsets, const TranscriptionCallback& callback) {
    const size_t n = audioArrays.size();
    // A mismatch is returned and not thrown: the list then has a single entry with the error,
    // whatever the number of arrays. Callers must not assume one outcome for each array before
    // they have matched the sizes.
    if (decodeOptionsArray.size() != n) {
        return {std::make_exception_ptr(WhisperError::transcriptionFailed(
            "The number of audio arrays and decoding options must be balanced."))};
    }
    if (seekOffsets && seekOffsets->size() != n) {
        return {std::make_exception_ptr(WhisperError::transcriptionFailed(
            "The number of audio arrays and seek offset indexes must be balanced."))};
    }
    // The arrays already exist, so the buffer offered by transcribeEach is ignored and a reference
    // to the caller's array is returned without copying.
    return transcribeEach(
        n, [&](size_t i, std::vector<float>&) -> const std::vector<float>& { return audioArrays[i]; },
        decodeOptionsArray, seekOffsets, callback);
}

std::vector<TranscriptionOutcome> Narvox::transcribeEach(
    size_t n, const std::function<const std::vector<float>&(size_t, std::vector<float>&)>& samplesOf,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<int64_t>>& seekOffsets, const TranscriptionCallback& callback) {
    // The largest count in any of the options holds for the whole call, and missing options count
    // as 0. Counts of 2, none and 4 give 4.
    int64_t workerCount = 0;
    for (const auto& options : decodeOptionsArray)
        workerCount = std::max<int64_t>(workerCount, options ? options->concurrentWorkerCount : 0);
    if (workerCount < 0) return {};
    // Zero means one batch with everything. Otherwise 10 arrays with a count of 4 run as 0 to 3, 4
    // to 7, then 8 and 9, and a batch starts only when the one before it is complete. The minimum
    // of 1 keeps the step of the loop from being zero.
    const size_t batchSize = workerCount == 0 ? std::max<size_t>(n, 1) : static_cast<size_t>(workerCount);

    const SegmentDiscoveryCallback discovery = segmentDiscoveryCallback;
    // Sized before any worker starts. Each job writes only its own slot, so no lock is needed and
    // the outcomes keep the order of the input.
    std::vector<TranscriptionOutcome> outcomes(n);
    for (size_t begin = 0; begin < n; begin += batchSize) {
        const size_t end = std::min(n, begin + batchSize);
        runConcurrently(end - begin, effectiveWorkerCount(workerCount, end - begin), [&](size_t p) {
            const size_t i = begin + p;
            // By value, and none at all without a listener: the decoder reports through the
            // callback queue, which may run it after this call has returned.
            TranscriptionCallback progress;
            if (callback)
                progress = [callback, i](const TranscriptionProgress& report) -> std::optional<bool> {
                    TranscriptionProgress copy = report;
                    // The report is constant, so a copy is changed. The index of the array goes in
                    // as the window id, which lets a listener tell apart reports that arrive mixed
                    // from several workers.
                    copy.windowId = static_cast<int64_t>(i);
                    return callback(copy);
                };
            SegmentDiscoveryCallback segments = discovery;
            // The job calls transcribe without an offset, so the shift made here is the only one
            // the live segments get.
            if (seekOffsets && discovery) {
                const int64_t offset = (*seekOffsets)[i];
                segments = [discovery, offset](const std::vector<TranscriptionSegment>& found) {
                    discovery(found.empty() ? found : shiftedAll(found, offset));
                };
            }
            try {
                // Lives as long as this job's transcription, which matters because samplesOf may
                // return a reference to it.
                std::vector<float> copy;
                outcomes[i] = transcribe(samplesOf(i, copy), decodeOptionsArray[i], progress, segments);
            } catch (...) {
                // Nothing may escape from a job on a worker thread. Storing the exception also
                // lets the other arrays carry on; after a cancellation each remaining one stops at
                // the check in runTranscribeTask and stores that.
                outcomes[i] = std::current_exception();
            }
        });
    }
    return outcomes;
}

std::vector<std::optional<TranscriptionResults>> Narvox::transcribe(
    const std::vector<std::string>& audioPaths, const std::optional<AudioInputOptions>& audioInputOptions,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback) {
    return toOptionalArrays(transcribeWithResults(audioPaths, audioInputOptions, decodeOptions, callback));
}

std::vector<TranscriptionOutcome> Narvox::transcribeWithResults(
    const std::vector<std::string>& audioPaths, const std::optional<AudioInputOptions>& audioInputOptions,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback) {
    const AudioInputOptions options = audioInputOptions.value_or(audioInputOptions_);
    const double start = now();
    if (options.audioLoadingMode.kind() == AudioInputOptions::AudioLoadingMode::Kind::fullFile) {
        reportState(TranscriptionState::convertingAudio);
        const auto loads = AudioProcessor::loadAudio(audioPaths, options.channelMode);
        // Holds only the files that could be loaded, so its indexes no longer match those of
        // audioPaths.
        std::vector<std::vector<float>> arrays;
        for (const auto& load : loads) {
            if (load.isSuccess()) arrays.push_back(load.samples);
        }
        const double elapsed = now() - start;
        recordTiming([&](TranscriptionTimings& t) { t.audioLoading = elapsed; });
        Logging::debug("Total Audio Loading and Converting Time: " + shortest(elapsed));
        reportState(TranscriptionState::transcribing);
        const auto transcribed = transcribeWithResults(arrays, decodeOptions, callback);
        // Every path gets an outcome, also when a negative worker count transcribed nothing.
        std::vector<TranscriptionOutcome> merged;
        // Counts through the transcribed arrays while the loop goes through all paths. If the
        // second of three files failed to load, the first takes entry 0, the second its load error
        // and the third entry 1.
        size_t j = 0;
        for (const auto& load : loads) {
            if (!load.isSuccess()) {
                merged.emplace_back(load.error);
            } else if (j < transcribed.size()) {
                merged.push_back(transcribed[j++]);
            } else {
                merged.emplace_back(std::make_exception_ptr(
                    WhisperError::transcriptionFailed("The audio was loaded but not transcribed.")));
            }
        }
        reportState(TranscriptionState::finished);
        return merged;
    }

    reportState(TranscriptionState::transcribing);
    // Here one set of options holds for all files, so the count is read directly and not searched
    // for as in transcribeEach.
    const int64_t workerCount = decodeOptions ? decodeOptions->concurrentWorkerCount : 0;
    std::vector<TranscriptionOutcome> outcomes;
    if (workerCount >= 0) {
        // One slot for each path, filled by the workers without a lock.
        outcomes.resize(audioPaths.size());
        const size_t n = audioPaths.size();
        const size_t batchSize = workerCount == 0 ? std::max<size_t>(n, 1) : static_cast<size_t>(workerCount);
        for (size_t begin = 0; begin < n; begin += batchSize) {
            const size_t end = std::min(n, begin + batchSize);
            runConcurrently(end - begin, effectiveWorkerCount(workerCount, end - begin), [&](size_t p) {
                const size_t i = begin + p;
                try {
                    // Each job opens its own stream, so only the files of the current batch are
                    // open and no file is held in memory as a whole by this method.
                    auto stream = AudioProcessor::loadFileIncrementally(
                        audioPaths[i], options.channelMode, options.audioLoadingMode.chunkDurationSeconds(),
                        options.audioLoadingMode.maxBufferedChunks(), windowSamples(), detectorOrDefault());
                    // State reports are switched off for the single file: this method reports
                    // transcribing and finished once for the whole batch, and reports from each
                    // worker would mix with them.
                    outcomes[i] = transcribeFileStream(stream, decodeOptions, callback, false);
                } catch (...) {
                    // A file that cannot be opened or transcribed fills its own slot with the
                    // error, and the remaining files still run.
                    outcomes[i] = std::current_exception();
                }
            });
        }
    }
    const double elapsed = now() - start;
    // Streaming a batch stores its time as audioProcessing, while the full-file branch above
    // stores the loading time alone as audioLoading.
    recordTiming([&](TranscriptionTimings& t) { t.audioProcessing = elapsed; });
    Logging::debug("Total Audio Streaming and Transcription Time: " + shortest(elapsed));
    reportState(TranscriptionState::finished);
    return outcomes;
}

}  // namespace narvox
