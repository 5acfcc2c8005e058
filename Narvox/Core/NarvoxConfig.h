#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Narvox/Core/Audio/AudioInputOptions.h"
#include "Narvox/Core/ModelComputeOptions.h"
#include "TessarCore/Logging.h"

namespace narvox {

// Pipeline components that can replace the built-in ones; only held here.
class AudioProcessing;
class FeatureExtracting;
class AudioEncoding;
class TextDecoding;
class LogitsFiltering;
class SegmentSeeking;
class VoiceActivityDetector;

// How a caller sets up the speech pipeline. The pipeline reads it once, when it is built.
class NarvoxConfig {
public:
    static constexpr const char* defaultModelRepo = "tessarinc/narvox-coreml";

    // The memberwise arguments, for designated initialisers: NarvoxConfig({.model = "base", .download =
    // true}).
    struct Arguments {
        std::optional<std::string> model = {};
        std::optional<std::filesystem::path> downloadBase = {};
        std::optional<std::string> modelRepo = {};
        std::optional<std::string> modelToken = {};
        std::optional<std::string> modelEndpoint = {};
        std::optional<std::string> modelFolder = {};
        std::optional<std::filesystem::path> tokenizerFolder = {};
        std::optional<ModelComputeOptions> computeOptions = {};
        std::optional<AudioInputOptions> audioInputConfig = {};
        std::shared_ptr<AudioProcessing> audioProcessor = {};
        std::shared_ptr<FeatureExtracting> featureExtractor = {};
        std::shared_ptr<AudioEncoding> audioEncoder = {};
        std::shared_ptr<TextDecoding> textDecoder = {};
        std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters = {};
        std::shared_ptr<SegmentSeeking> segmentSeeker = {};
        std::shared_ptr<VoiceActivityDetector> voiceActivityDetector = {};
        bool verbose = true;
        tessar::Logging::LogLevel logLevel = tessar::Logging::LogLevel::info;
        std::optional<bool> prewarm = {};
        std::optional<bool> load = {};
        bool download = true;
        bool useBackgroundDownloadSession = false;
    };

    NarvoxConfig() : NarvoxConfig(Arguments{}) {}
    explicit NarvoxConfig(Arguments arguments);
    virtual ~NarvoxConfig() = default;

    std::optional<std::string> model;
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> modelRepo;
    std::optional<std::string> modelToken;
    std::optional<std::string> modelEndpoint;
    std::optional<std::string> modelFolder;
    std::optional<std::filesystem::path> tokenizerFolder;
    std::optional<ModelComputeOptions> computeOptions;
    std::optional<AudioInputOptions> audioInputConfigStorage;
    std::shared_ptr<AudioProcessing> audioProcessor;
    std::shared_ptr<FeatureExtracting> featureExtractor;
    std::shared_ptr<AudioEncoding> audioEncoder;
    std::shared_ptr<TextDecoding> textDecoder;
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters;
    std::shared_ptr<SegmentSeeking> segmentSeeker;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
    bool verbose;
    tessar::Logging::LogLevel logLevel;
    std::optional<bool> prewarm;
    std::optional<bool> load;
    bool download;
    bool useBackgroundDownloadSession;

    // Reads and writes the stored audio input options unchanged.
    const std::optional<AudioInputOptions>& audioInputConfig() const { return audioInputConfigStorage; }
    void setAudioInputConfig(std::optional<AudioInputOptions> value) {
        audioInputConfigStorage = std::move(value);
    }

    // What the pipeline uses when a setting is none.
    ModelComputeOptions effectiveComputeOptions() const {
        return computeOptions.value_or(ModelComputeOptions());
    }
    AudioInputOptions effectiveAudioInputConfig() const {
        return audioInputConfigStorage.value_or(AudioInputOptions());
    }
    // The tokenizer folder, else the download base, else none.
    std::optional<std::filesystem::path> effectiveTokenizerFolder() const;
    // The log level the pipeline sets: logLevel when verbose, else none.
    tessar::Logging::LogLevel effectiveLogLevel() const;
    // Load when asked, or, when not said, exactly when a model folder is given.
    bool shouldLoad() const { return load.value_or(modelFolder.has_value()); }
    bool shouldPrewarm() const { return prewarm.value_or(false); }
    std::string effectiveModelEndpoint() const;
    // The repository to download from. A repository id that is not a plain "owner/name" is refused with
    // WhisperError.modelsUnavailable, as it becomes path components and part of request paths.
    std::string effectiveModelRepo() const;
};

}  // namespace narvox
