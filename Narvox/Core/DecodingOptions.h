#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Narvox/Core/Constants.h"

namespace narvox {

// Which task token the prompt holds.
enum class DecodingTask { transcribe, translate };

std::string description(DecodingTask task);
inline constexpr DecodingTask allDecodingTasks[] = {DecodingTask::transcribe, DecodingTask::translate};

enum class ChunkingStrategy { none, vad };

// "none" or "vad", exactly; any other text gives no value.
std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view raw);
std::string rawValue(ChunkingStrategy strategy);

// A task is coded as an object with the single member "transcribe" or "translate" holding an empty object.
nlohmann::ordered_json toJSON(DecodingTask task);
DecodingTask decodingTaskFromJSON(const nlohmann::ordered_json& value);
inline constexpr ChunkingStrategy allChunkingStrategies[] = {ChunkingStrategy::none, ChunkingStrategy::vad};

// A clip of the audio to transcribe, as sample positions.
struct SeekClip {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const SeekClip&) const = default;
};

// Every per-transcription setting of the speech package.
struct DecodingOptions {
    // The memberwise arguments. Three differ from their fields: an absent `detectLanguage` becomes
    // !usePrefillPrompt, an absent `suppressTokens` an empty list, an absent `concurrentWorkerCount` 16.
    // Use with designated initialisers: DecodingOptions({.language = "pt", .wordTimestamps = true}).
    struct Arguments {
        bool verbose = false;
        DecodingTask task = DecodingTask::transcribe;
        std::optional<std::string> language = {};
        float temperature = 0.0f;
        float temperatureIncrementOnFallback = 0.2f;
        int64_t temperatureFallbackCount = 5;
        int64_t sampleLength = Constants::maxTokenContext;
        int64_t topK = 5;
        bool usePrefillPrompt = true;
        std::optional<bool> detectLanguage = {};
        bool skipSpecialTokens = false;
        bool withoutTimestamps = false;
        bool wordTimestamps = false;
        std::optional<float> maxInitialTimestamp = {};
        std::optional<int64_t> maxWindowSeek = {};
        std::vector<float> clipTimestamps = {};
        float windowClipTime = 1.0f;
        std::optional<std::vector<int64_t>> promptTokens = {};
        std::optional<std::vector<int64_t>> prefixTokens = {};
        bool suppressBlank = false;
        std::optional<std::vector<int64_t>> suppressTokens = {};
        std::optional<float> compressionRatioThreshold = 2.4f;
        std::optional<float> logProbThreshold = -1.0f;
        std::optional<float> firstTokenLogProbThreshold = -1.5f;
        std::optional<float> noSpeechThreshold = 0.6f;
        std::optional<int64_t> concurrentWorkerCount = {};
        std::optional<ChunkingStrategy> chunkingStrategy = {};
    };

    DecodingOptions() : DecodingOptions(Arguments{}) {}
    explicit DecodingOptions(const Arguments& a);

    bool verbose;
    DecodingTask task;
    std::optional<std::string> language;
    float temperature;
    float temperatureIncrementOnFallback;
    int64_t temperatureFallbackCount;
    int64_t sampleLength;
    int64_t topK;
    bool usePrefillPrompt;
    bool detectLanguage;
    bool skipSpecialTokens;
    bool withoutTimestamps;
    bool wordTimestamps;
    std::optional<float> maxInitialTimestamp;
    std::optional<int64_t> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime;
    std::optional<std::vector<int64_t>> promptTokens;
    std::optional<std::vector<int64_t>> prefixTokens;
    bool suppressBlank;
    std::vector<int64_t> suppressTokens;
    std::optional<float> compressionRatioThreshold;
    std::optional<float> logProbThreshold;
    std::optional<float> firstTokenLogProbThreshold;
    std::optional<float> noSpeechThreshold;
    int64_t concurrentWorkerCount;
    std::optional<ChunkingStrategy> chunkingStrategy;

    // The clip list as sample ranges at 16 kHz; (0, contentFrames) when no clips are set.
    // Throws std::invalid_argument for a clip time that is not finite or lies outside the 64-bit range.
    std::vector<SeekClip> prepareSeekClips(int64_t contentFrames) const;

    // The temperatures of the fallback attempts, computed in 16-bit floats: for i = 0 ... fallback count,
    // half(increment) * half(i) + half(temperature). A negative count gives an empty list.
    std::vector<_Float16> fallbackTemperatures() const;

    bool operator==(const DecodingOptions&) const = default;

    // The coded form: 27 keys in field order, optional ones only when present.
    nlohmann::ordered_json toJSON() const;
    static DecodingOptions fromJSON(const nlohmann::ordered_json& object);
    std::string encode() const;
    static DecodingOptions decode(std::string_view jsonText);
};

}  // namespace narvox
