/*
 * Declares the object that turns audio arrays or audio files into transcription results, along
 * with the model download, loading and catalogue calls around it. Settings arrive through a
 * NarvoxConfig at construction, and setupModels, prewarmModels and loadModels bring the models up
 * before the transcribe overloads use them. Audio comes in as one array, one path or a batch of
 * either, and batch results come back as a vector of entries. Components and callbacks are plain
 * public fields to set between calls, while model state, timings and progress are private because
 * worker threads share them.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Narvox/Core/Audio/AudioInputOptions.h"
#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Narvox/Core/Audio/VoiceActivityDetector.h"
#include "Narvox/Core/DecodingOptions.h"
#include "Narvox/Core/ModelComputeOptions.h"
#include "Narvox/Core/ModelSupportConfig.h"
#include "Narvox/Core/ModelVariant.h"
#include "Narvox/Core/NarvoxConfig.h"
#include "Narvox/Core/TranscribeTask.h"
#include "Narvox/Core/TranscriptionProgress.h"
#include "Narvox/Core/TranscriptionResult.h"
#include "Narvox/Core/TranscriptionTimings.h"
#include "Narvox/Utilities/TranscriptionUtilities.h"
#include "Platform/Foundation/Progress.h"
#include "TessarCore/ModelState.h"

namespace narvox {

using TranscriptionResults = std::vector<std::shared_ptr<TranscriptionResult>>;
using ModelStateCallback = std::function<void(std::optional<tessar::ModelState>, tessar::ModelState)>;
using TranscriptionStateCallback = std::function<void(TranscriptionState)>;

// The speech package's public object: models, tokenizer, pipeline components and the
// transcription entry points. Calls block; the chunked and batch paths use worker threads.
class Narvox {
public:
    // These three values are tied together: 160 / 16000 gives 10 ms per hop, and 0.02 s per time
    // token covers two hops, or 320 samples. Time token step 50 therefore stands for 1.00 s, which
    // is sample 16000, so changing one value means checking the others.
    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t hopLength = 160;
    static constexpr float secondsPerTimeToken = 0.02f;

    // Builds the default components, finds the model folder and prewarms/loads as configured.
    explicit Narvox(NarvoxConfig config = NarvoxConfig());
    // Subclasses can override the virtual methods below, so deleting one through a Narvox pointer
    // needs a virtual destructor.
    virtual ~Narvox();
    // Moving is ruled out as well, since a move would fall back to the deleted copy. Share one
    // object by pointer or reference.
    Narvox(const Narvox&) = delete;
    Narvox& operator=(const Narvox&) = delete;

    // ---- State ----
    ModelVariant modelVariant() const { return modelVariant_; }
    tessar::ModelState modelState() const;
    ModelComputeOptions modelCompute;
    // Returns a reference to the live field, so a later setAudioInputOptions shows through it;
    // copy the value to keep it stable. The setter takes no lock, so call it while no other thread
    // reads the options.
    const AudioInputOptions& audioInputOptions() const { return audioInputOptions_; }
    void setAudioInputOptions(AudioInputOptions options) { audioInputOptions_ = std::move(options); }
    // A second pair of names for the same field: a value set through either setter is seen by both
    // getters.
    const AudioInputOptions& audioInputConfig() const { return audioInputOptions_; }
    void setAudioInputConfig(AudioInputOptions options) { audioInputOptions_ = std::move(options); }
    // No field of this class stores the tokenizer. The returned pointer shares ownership, so a
    // tokenizer still in use survives its replacement through setTokenizer.
    std::shared_ptr<const WhisperTokenizer> tokenizer() const;
    // Also hands the tokenizer to the text decoder, so both always agree.
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);

    // A caller may replace any of these shared pointers, but the assignment takes no lock, so do
    // it between calls and not while worker threads run. After swapping textDecoder, call
    // setTokenizer again so that the new decoder has the tokenizer too.
    std::shared_ptr<AudioProcessing> audioProcessor;
    std::shared_ptr<FeatureExtracting> featureExtractor;
    std::shared_ptr<AudioEncoding> audioEncoder;
    std::shared_ptr<TextDecoding> textDecoder;
    std::shared_ptr<SegmentSeeking> segmentSeeker;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;

    // Returned by value, so the caller holds a snapshot that stays as it is while workers record
    // further timings.
    TranscriptionTimings currentTimings() const;
    std::shared_ptr<platform::Progress> progress() const;
    std::optional<std::filesystem::path> modelFolder;
    std::optional<std::filesystem::path> tokenizerFolder;
    bool useBackgroundDownloadSession() const { return useBackgroundDownloadSession_; }

    // Calling an empty std::function throws std::bad_function_call, so each of these callbacks
    // needs a test before use.
    SegmentDiscoveryCallback segmentDiscoveryCallback;
    ModelStateCallback modelStateCallback;
    TranscriptionStateCallback transcriptionStateCallback;

    // The machine's hardware model, the key of the model-support table.
    static std::string deviceName();

    // ---- Models ----
    // Finds exactly one model folder matching `variant` in the repository and downloads it.
    static std::filesystem::path download(
        const std::string& variant, const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
        bool useBackgroundSession = false, const std::string& from = NarvoxConfig::defaultModelRepo,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& endpoint = "https://huggingface.co",
        const std::function<void(const platform::Progress&)>& progressCallback = {});
    // The download parameter hides the static download method inside the body, so an override has
    // to call that method as Narvox::download. When the base constructor calls this or another
    // virtual method, the Narvox version runs, not a subclass's override.
    virtual void setupModels(const std::optional<std::string>& model,
                             const std::optional<std::filesystem::path>& downloadBase,
                             const std::optional<std::string>& modelRepo,
                             const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& modelFolderPath, bool download,
                             const std::string& remoteConfigName, const std::string& endpoint);
    virtual void prewarmModels();
    // The default for prewarmMode is taken from the static type at the call, so an override should
    // repeat the same default to behave alike through either type.
    virtual void loadModels(bool prewarmMode = false);
    virtual void loadTokenizerIfNeeded();
    virtual void unloadModels();
    void clearState();
    // Sends every log line of the packages to `callback` (process-wide); none restores the system log.
    static void loggingCallback(std::function<void(const std::string&)> callback);

    // ---- Catalogue ----
    static ModelSupport recommendedModels();
    // Static, so it can run before any object exists, for instance to choose the model named in
    // the configuration.
    static ModelSupportConfig fetchModelSupportConfig(
        const std::string& from = NarvoxConfig::defaultModelRepo,
        const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = "config.json",
        const std::string& endpoint = "https://huggingface.co", bool useBackgroundSession = false);
    // Takes the same arguments as fetchModelSupportConfig, in the same order and with the same
    // defaults; keep the two signatures in step.
    static ModelSupport recommendedRemoteModels(
        const std::string& from = NarvoxConfig::defaultModelRepo,
        const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = "config.json",
        const std::string& endpoint = "https://huggingface.co", bool useBackgroundSession = false);
    // Here matching comes second, ahead of downloadBase, and there is no background-session flag,
    // so arguments can't be carried over by position from the two calls above.
    static std::vector<std::string> fetchAvailableModels(
        const std::string& from = NarvoxConfig::defaultModelRepo,
        const std::vector<std::string>& matching = {"*"},
        const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = "config.json",
        const std::string& endpoint = "https://huggingface.co");

    // ---- Language ----
    virtual std::pair<std::string, std::map<std::string, float>> detectLanguage(const std::string& audioPath);
    // The map iterates in key order, not by its float values, so a ranking needs a sort of its
    // own.
    virtual std::pair<std::string, std::map<std::string, float>> detectLangauge(
        const std::vector<float>& audioArray);

    // ---- Transcription ----
    virtual TranscriptionResults transcribe(
        const std::vector<float>& audioArray,
        const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
        const TranscriptionCallback& callback = nullptr,
        const SegmentDiscoveryCallback& segmentCallback = nullptr);
    // Neither the offset nor the decode options have a default, so a call without an offset
    // resolves to the overload above. A subclass that overrides one transcribe hides the other
    // overloads unless it adds a using-declaration.
    virtual TranscriptionResults transcribe(const std::vector<float>& audioArray, int64_t audioArrayOffset,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const TranscriptionCallback& callback = nullptr,
                                            const SegmentDiscoveryCallback& segmentCallback = nullptr);
    virtual TranscriptionResults runTranscribeTask(const std::vector<float>& audioArray,
                                                   const std::optional<DecodingOptions>& decodeOptions,
                                                   const TranscriptionCallback& callback,
                                                   const SegmentDiscoveryCallback& segmentCallback);
    // The caller alone owns the returned task, while the progress object is held through a shared
    // pointer.
    std::unique_ptr<TranscribeTask> setupTranscribeTask(const TranscriptionTimings& timings,
                                                        std::shared_ptr<platform::Progress> progress) const;

    // The second argument is the audio input options, not the decode options as in the array
    // overload, so a caller with only decode options passes nullopt before them.
    virtual TranscriptionResults transcribe(
        const std::string& audioPath,
        const std::optional<AudioInputOptions>& audioInputOptions = std::nullopt,
        const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
        const TranscriptionCallback& callback = nullptr);

    // An entry can be nullopt, so test each one before use; transcribeWithResults gives a
    // TranscriptionOutcome per entry instead.
    virtual std::vector<std::optional<TranscriptionResults>> transcribe(
        const std::vector<std::vector<float>>& audioArrays,
        const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback = nullptr);
    virtual std::vector<TranscriptionOutcome> transcribeWithResults(
        const std::vector<std::vector<float>>& audioArrays,
        const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback = nullptr);
    // Decode options are given per entry here, so one batch can mix settings, and a nullopt
    // element names none for its audio.
    virtual std::vector<TranscriptionOutcome> transcribeWithOptions(
        const std::vector<std::vector<float>>& audioArrays,
        const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
        const std::optional<std::vector<int64_t>>& seekOffsets = std::nullopt,
        const TranscriptionCallback& callback = nullptr);

    virtual std::vector<std::optional<TranscriptionResults>> transcribe(
        const std::vector<std::string>& audioPaths, const std::optional<AudioInputOptions>& audioInputOptions,
        const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback = nullptr);
    virtual std::vector<TranscriptionOutcome> transcribeWithResults(
        const std::vector<std::string>& audioPaths, const std::optional<AudioInputOptions>& audioInputOptions,
        const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback = nullptr);

    // How many chunk or batch items run at once for a requested worker count (0 = all): never more
    // than the cores the inference pool computes on, since every item computes on that pool too.
    static size_t effectiveWorkerCount(int64_t requested, size_t items);

private:
    // Transcribes n arrays, each got from samplesOf (which may fill and return the scratch vector
    // it is given) only when its turn comes.
    std::vector<TranscriptionOutcome> transcribeEach(
        size_t n, const std::function<const std::vector<float>&(size_t, std::vector<float>&)>& samplesOf,
        const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
        const std::optional<std::vector<int64_t>>& seekOffsets, const TranscriptionCallback& callback);
    void setModelState(tessar::ModelState state);
    int64_t windowSamples() const;
    // Being const, this can't store a default in voiceActivityDetector: when that field is null,
    // it is still null afterwards.
    std::shared_ptr<VoiceActivityDetector> detectorOrDefault() const;
    void ensureModelsLoaded();
    // The stream is only borrowed, so the caller must keep it alive until the call returns.
    TranscriptionResults transcribeFileStream(IncrementalFileStream& audioStream,
                                              const std::optional<DecodingOptions>& decodeOptions,
                                              const TranscriptionCallback& callback, bool emitStateCallbacks);
    void reportState(TranscriptionState state) const;
    // Takes an edit instead of a finished value. A worker that copied currentTimings(), changed
    // the copy and wrote it back would lose whatever another worker had added in between.
    void recordTiming(const std::function<void(TranscriptionTimings&)>& change);

    // modelVariant() returns tiny until something else is assigned, so the value alone doesn't
    // show that a model has been loaded; check modelState() for that.
    ModelVariant modelVariant_ = ModelVariant::tiny;
    tessar::ModelState modelState_ = tessar::ModelState::unloaded;
    AudioInputOptions audioInputOptions_;
    bool useBackgroundDownloadSession_ = false;

    // Chunk workers share the progress object, the timings and the on-demand load.
    mutable std::mutex stateMutex_;
    // Recursive, so a thread already holding it can enter another method that locks it.
    // stateMutex_ is an ordinary mutex, and a thread that holds it must not call anything that
    // locks it again.
    std::recursive_mutex loadMutex_;
    TranscriptionTimings currentTimings_;
    std::shared_ptr<platform::Progress> progress_;
};

}  // namespace narvox
