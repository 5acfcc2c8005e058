/*
 * Resolves decoding settings, converts them to and from JSON, and derives two work lists from
 * them: the sample clips to decode and the temperatures to try. Constructing from Arguments fills
 * in choices left unset, while decoding assigns the stored values field by field. encode() dumps
 * the result of toJSON() as text, and decode() parses text and hands it to fromJSON(). Both
 * directions must agree on key names and on which keys may be absent, so a new field needs a line
 * in each.
 */
#include "Narvox/Core/DecodingOptions.h"

#include <cmath>
#include <stdexcept>

#include "Narvox/Utilities/JSONCoding.h"

namespace narvox {

using coding::Json;

// The text is also the JSON key written by toJSON(task), so changing it changes the stored form.
std::string description(DecodingTask task) {
    return task == DecodingTask::transcribe ? "transcribe" : "translate";
}

std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view raw) {
    if (raw == "none") return ChunkingStrategy::none;
    if (raw == "vad") return ChunkingStrategy::vad;
    return std::nullopt;
}

std::string rawValue(ChunkingStrategy strategy) {
    return strategy == ChunkingStrategy::none ? "none" : "vad";
}

// The case is stored as an object with one key, as in {"transcribe": {}}; the inner object stays
// empty because the case carries no data.
nlohmann::ordered_json toJSON(DecodingTask task) {
    Json out = Json::object();
    out[description(task)] = Json::object();
    return out;
}

// Reverses toJSON(task). Other keys are ignored, as is whatever the inner object holds, so
// {"translate": {"x": 1}, "y": 2} still gives translate.
DecodingTask decodingTaskFromJSON(const nlohmann::ordered_json& value) {
    if (!value.is_object()) {
        throw CodingError(CodingError::Kind::typeMismatch,
                          "Expected to decode Dictionary<String, Any> for \"task\".");
    }
    const bool hasTranscribe = value.contains("transcribe");
    const bool hasTranslate = value.contains("translate");
    // Equal flags mean that both names are present or neither is, and both cases are rejected.
    if (hasTranscribe == hasTranslate) {
        throw CodingError(CodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    }
    const char* key = hasTranscribe ? "transcribe" : "translate";
    // contains() is also true for a key that holds null, so that case fails here.
    if (!value.at(key).is_object()) {
        throw CodingError(CodingError::Kind::typeMismatch,
                          std::string("Expected to decode Dictionary<String, Any> for \"") + key + "\".");
    }
    return hasTranscribe ? DecodingTask::transcribe : DecodingTask::translate;
}

// Three arguments may be left unset and get their value here: detectLanguage becomes the opposite
// of usePrefillPrompt, suppressTokens an empty list and concurrentWorkerCount 16. With
// usePrefillPrompt false and detectLanguage unset, detection is on; an explicit value wins either
// way.
DecodingOptions::DecodingOptions(const Arguments& a)
    : verbose(a.verbose),
      task(a.task),
      language(a.language),
      temperature(a.temperature),
      temperatureIncrementOnFallback(a.temperatureIncrementOnFallback),
      temperatureFallbackCount(a.temperatureFallbackCount),
      sampleLength(a.sampleLength),
      topK(a.topK),
      usePrefillPrompt(a.usePrefillPrompt),
      detectLanguage(a.detectLanguage.value_or(!a.usePrefillPrompt)),
      skipSpecialTokens(a.skipSpecialTokens),
      withoutTimestamps(a.withoutTimestamps),
      wordTimestamps(a.wordTimestamps),
      maxInitialTimestamp(a.maxInitialTimestamp),
      maxWindowSeek(a.maxWindowSeek),
      clipTimestamps(a.clipTimestamps),
      windowClipTime(a.windowClipTime),
      promptTokens(a.promptTokens),
      prefixTokens(a.prefixTokens),
      suppressBlank(a.suppressBlank),
      suppressTokens(a.suppressTokens.value_or(std::vector<int64_t>{})),
      compressionRatioThreshold(a.compressionRatioThreshold),
      logProbThreshold(a.logProbThreshold),
      firstTokenLogProbThreshold(a.firstTokenLogProbThreshold),
      noSpeechThreshold(a.noSpeechThreshold),
      concurrentWorkerCount(a.concurrentWorkerCount.value_or(16)),
      chunkingStrategy(a.chunkingStrategy) {}

// Pairs the times as start and end samples. {1.5, 3, 10} with contentFrames 480000 becomes 24000,
// 48000, 160000 and an added 480000, hence the clips 24000 to 48000 and 160000 to 480000.
// Positions are used as given: nothing is sorted or cut to contentFrames.
std::vector<SeekClip> DecodingOptions::prepareSeekClips(int64_t contentFrames) const {
    std::vector<int64_t> positions;
    // An empty list gains two entries and an odd one gains one, so two spare slots are enough.
    positions.reserve(clipTimestamps.size() + 2);
    for (float t : clipTimestamps) {
        const float product = t * 16000.0f;
        // The check below comes before the cast because converting NaN or an out-of-range float to
        // int64_t is undefined. It also catches a finite time whose product overflows to infinity.
        const float rounded = std::round(product);  // halves away from zero
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(rounded) || rounded >= 9.2233720368547758e18f ||
            rounded < -9.2233720368547758e18f) {
            throw std::invalid_argument("clipTimestamps holds a time that is not a finite sample position");
        }
        positions.push_back(static_cast<int64_t>(rounded));
    }
    // Must come before the parity test: the 0 makes the size odd, so contentFrames is added next
    // and an empty list yields one clip over the whole content.
    if (positions.empty()) positions.push_back(0);
    if (positions.size() % 2 == 1) positions.push_back(contentFrames);
    std::vector<SeekClip> clips;
    for (size_t i = 0; i < positions.size(); i += 2) {
        clips.push_back({positions[i], i + 1 < positions.size() ? positions[i + 1] : contentFrames});
    }
    return clips;
}

// Yields temperatureFallbackCount + 1 values, the base first. With base 0, increment 0.2 and count
// 5 the list is about 0, 0.2, 0.4, 0.6, 0.8 and 1.0 in half precision. A count of 0 gives just the
// base, a negative one nothing.
std::vector<_Float16> DecodingOptions::fallbackTemperatures() const {
    std::vector<_Float16> out;
    if (temperatureFallbackCount < 0) return out;
    const _Float16 base = static_cast<_Float16>(temperature);
    const _Float16 increment = static_cast<_Float16>(temperatureIncrementOnFallback);
    for (int64_t i = 0; i <= temperatureFallbackCount; ++i) {
        // Multiplying by the index keeps rounding errors from adding up from step to step. The
        // cast rounds the product to half precision before the base is added.
        const _Float16 step = static_cast<_Float16>(increment * static_cast<_Float16>(i));
        out.push_back(static_cast<_Float16>(step + base));
    }
    return out;
}

// Unset optionals are left out instead of written as null. Keys appear in the order of assignment,
// since ordered_json preserves insertion order.
nlohmann::ordered_json DecodingOptions::toJSON() const {
    Json o = Json::object();
    auto optFloat = [&](const char* key, const std::optional<float>& v) {
        if (v) o[key] = coding::floatValue(*v, key);
    };
    o["verbose"] = verbose;
    o["task"] = narvox::toJSON(task);
    if (language) o["language"] = *language;
    o["temperature"] = coding::floatValue(temperature, "temperature");
    o["temperatureIncrementOnFallback"] =
        coding::floatValue(temperatureIncrementOnFallback, "temperatureIncrementOnFallback");
    o["temperatureFallbackCount"] = temperatureFallbackCount;
    o["sampleLength"] = sampleLength;
    o["topK"] = topK;
    o["usePrefillPrompt"] = usePrefillPrompt;
    // The resolved value is stored, so reading it back does not depend on usePrefillPrompt.
    o["detectLanguage"] = detectLanguage;
    o["skipSpecialTokens"] = skipSpecialTokens;
    o["withoutTimestamps"] = withoutTimestamps;
    o["wordTimestamps"] = wordTimestamps;
    optFloat("maxInitialTimestamp", maxInitialTimestamp);
    if (maxWindowSeek) o["maxWindowSeek"] = *maxWindowSeek;
    o["clipTimestamps"] = coding::floatArray(clipTimestamps, "clipTimestamps");
    o["windowClipTime"] = coding::floatValue(windowClipTime, "windowClipTime");
    if (promptTokens) o["promptTokens"] = coding::intArray(*promptTokens);
    if (prefixTokens) o["prefixTokens"] = coding::intArray(*prefixTokens);
    o["suppressBlank"] = suppressBlank;
    o["suppressTokens"] = coding::intArray(suppressTokens);
    optFloat("compressionRatioThreshold", compressionRatioThreshold);
    optFloat("logProbThreshold", logProbThreshold);
    optFloat("firstTokenLogProbThreshold", firstTokenLogProbThreshold);
    optFloat("noSpeechThreshold", noSpeechThreshold);
    o["concurrentWorkerCount"] = concurrentWorkerCount;
    if (chunkingStrategy) o["chunkingStrategy"] = rawValue(*chunkingStrategy);
    return o;
}

// Keys that toJSON writes unconditionally go through requireKey, and those it may omit through
// optionalKey. Keep the two in step, or output of encode() may no longer decode.
DecodingOptions DecodingOptions::fromJSON(const nlohmann::ordered_json& o) {
    using namespace coding;
    requireObject(o, "DecodingOptions");
    auto optFloat = [&](const char* key) -> std::optional<float> {
        if (const Json* v = optionalKey(o, key)) return asFloat(*v, key);
        return std::nullopt;
    };
    auto optTokens = [&](const char* key) -> std::optional<std::vector<int64_t>> {
        if (const Json* v = optionalKey(o, key)) return asIntArray(*v, key);
        return std::nullopt;
    };
    DecodingOptions d;
    d.verbose = asBool(requireKey(o, "verbose"), "verbose");
    d.task = decodingTaskFromJSON(requireKey(o, "task"));
    // Cleared first so that an absent key means unset, whatever value d started with;
    // maxWindowSeek and chunkingStrategy below follow the same rule.
    d.language = std::nullopt;
    if (const Json* v = optionalKey(o, "language")) d.language = asString(*v, "language");
    d.temperature = asFloat(requireKey(o, "temperature"), "temperature");
    d.temperatureIncrementOnFallback =
        asFloat(requireKey(o, "temperatureIncrementOnFallback"), "temperatureIncrementOnFallback");
    d.temperatureFallbackCount = asInt(requireKey(o, "temperatureFallbackCount"), "temperatureFallbackCount");
    d.sampleLength = asInt(requireKey(o, "sampleLength"), "sampleLength");
    d.topK = asInt(requireKey(o, "topK"), "topK");
    d.usePrefillPrompt = asBool(requireKey(o, "usePrefillPrompt"), "usePrefillPrompt");
    d.detectLanguage = asBool(requireKey(o, "detectLanguage"), "detectLanguage");
    d.skipSpecialTokens = asBool(requireKey(o, "skipSpecialTokens"), "skipSpecialTokens");
    d.withoutTimestamps = asBool(requireKey(o, "withoutTimestamps"), "withoutTimestamps");
    d.wordTimestamps = asBool(requireKey(o, "wordTimestamps"), "wordTimestamps");
    d.maxInitialTimestamp = optFloat("maxInitialTimestamp");
    d.maxWindowSeek = std::nullopt;
    if (const Json* v = optionalKey(o, "maxWindowSeek")) d.maxWindowSeek = asInt(*v, "maxWindowSeek");
    d.clipTimestamps = asFloatArray(requireKey(o, "clipTimestamps"), "clipTimestamps");
    d.windowClipTime = asFloat(requireKey(o, "windowClipTime"), "windowClipTime");
    d.promptTokens = optTokens("promptTokens");
    d.prefixTokens = optTokens("prefixTokens");
    d.suppressBlank = asBool(requireKey(o, "suppressBlank"), "suppressBlank");
    d.suppressTokens = asIntArray(requireKey(o, "suppressTokens"), "suppressTokens");
    d.compressionRatioThreshold = optFloat("compressionRatioThreshold");
    d.logProbThreshold = optFloat("logProbThreshold");
    d.firstTokenLogProbThreshold = optFloat("firstTokenLogProbThreshold");
    d.noSpeechThreshold = optFloat("noSpeechThreshold");
    d.concurrentWorkerCount = asInt(requireKey(o, "concurrentWorkerCount"), "concurrentWorkerCount");
    d.chunkingStrategy = std::nullopt;
    if (const Json* v = optionalKey(o, "chunkingStrategy")) {
        std::string raw = asString(*v, "chunkingStrategy");
        d.chunkingStrategy = chunkingStrategyFromRawValue(raw);
        // An unknown name is an error and not an unset strategy, so a misspelt value is not
        // mistaken for an absent key.
        if (!d.chunkingStrategy) {
            throw CodingError(CodingError::Kind::dataCorrupted,
                              "Cannot initialize ChunkingStrategy from invalid String value " + raw);
        }
    }
    return d;
}

std::string DecodingOptions::encode() const {
    return coding::dump(toJSON());
}

DecodingOptions DecodingOptions::decode(std::string_view jsonText) {
    return fromJSON(coding::parse(jsonText));
}

}  // namespace narvox
