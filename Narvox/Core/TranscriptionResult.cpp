/*
 * Implements a transcription result that threads can share, its lock-free value twin, and the JSON
 * and text forms of both. Reports, word lists and JSON are built from copies taken through the
 * locking getters, so no lock is held during the slow work. Since each field locks separately, an
 * operation that reads several fields may combine values from before and after another thread's
 * write. Both types code their segments through the same two helpers, and encode and decode only
 * add the text step around toJSON and fromJSON.
 */
#include "Narvox/Core/TranscriptionResult.h"

#include <charconv>
#include <cstdio>

#include "Narvox/Utilities/JSONCoding.h"
#include "Narvox/Utilities/PackageLog.h"
#include "TessarCore/Logging.h"

namespace narvox {

using coding::Json;

namespace {

// Formats into a stack buffer first and uses the heap only for long output. The arguments are
// passed twice to a C varargs call, so they must be plain values that match the pattern, not
// std::string objects.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char buffer[256];
    int n = std::snprintf(buffer, sizeof(buffer), pattern, args...);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof(buffer)) return std::string(buffer, static_cast<size_t>(n));
    // snprintf returns the length without the terminator, so a result of 300 characters needs 301
    // bytes here, and the resize below drops the extra one.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), pattern, args...);
    out.resize(static_cast<size_t>(n));
    return out;
}

// A double's default text: always with a fractional part or an exponent ("2.0").
std::string doubleText(double value) {
    char buffer[64];
    // Writes the shortest digits that read back as the same double and adds no terminator, so the
    // string must be built from the returned end pointer.
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    std::string text(buffer, result.ptr);
    // 2.0 comes out as "2" and gains ".0"; "0.5", "1e+20", "inf" and "nan" each contain one of
    // these characters and stay as they are.
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

// Starts from an explicit array so that no segments gives [] and not null, which segmentsFrom
// would reject.
Json segmentsValue(const std::vector<TranscriptionSegment>& segments) {
    Json list = Json::array();
    for (const auto& s : segments) list.push_back(s.toJSON());
    return list;
}

std::vector<TranscriptionSegment> segmentsFrom(const Json& value) {
    // Without this check a null would pass as an empty list, since iterating over a JSON null
    // visits nothing, and an object would be read as a list of its values.
    if (!value.is_array())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode Array for \"segments\".");
    std::vector<TranscriptionSegment> out;
    out.reserve(value.size());
    for (const auto& s : value) out.push_back(TranscriptionSegment::fromJSON(s));
    return out;
}

}  // namespace

// Needs no locks, because no other thread can reach the object while it is being built.
TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(timings),
      seekTime_(seekTime) {}

// Written by hand because a mutex cannot be copied: the new object gets fresh locks and takes each
// value through the source's locking getter.
TranscriptionResult::TranscriptionResult(const TranscriptionResult& other)
    : text_(other.text()),
      segments_(other.segments()),
      language_(other.language()),
      timings_(other.timings()),
      seekTime_(other.seekTime()) {}

// Each getter finishes its copy and releases its lock before the setter takes the other one. Two
// locks are therefore never held together, and a = b on one thread cannot deadlock with b = a on
// another.
TranscriptionResult& TranscriptionResult::operator=(const TranscriptionResult& other) {
    if (this == &other) return *this;
    setText(other.text());
    setSegments(other.segments());
    setLanguage(other.language());
    setTimings(other.timings());
    setSeekTime(other.seekTime());
    return *this;
}

std::string TranscriptionResult::text() const {
    // The returned copy is made before the guard is destroyed, so it is complete while locked. The
    // mutex is not recursive: a change passed to modifyText must not call text() or setText() on
    // the same object.
    std::lock_guard guard(textLock_);
    return text_;
}
// Taking the value by copy puts that cost on the caller before the lock is taken; only the move
// happens under it.
void TranscriptionResult::setText(std::string value) {
    std::lock_guard guard(textLock_);
    text_ = std::move(value);
}
// Copies the whole vector on each call, so fetch it once and reuse it instead of calling this
// inside a loop.
std::vector<TranscriptionSegment> TranscriptionResult::segments() const {
    std::lock_guard guard(segmentsLock_);
    return segments_;
}
void TranscriptionResult::setSegments(std::vector<TranscriptionSegment> value) {
    std::lock_guard guard(segmentsLock_);
    segments_ = std::move(value);
}
std::string TranscriptionResult::language() const {
    std::lock_guard guard(languageLock_);
    return language_;
}
void TranscriptionResult::setLanguage(std::string value) {
    std::lock_guard guard(languageLock_);
    language_ = std::move(value);
}
TranscriptionTimings TranscriptionResult::timings() const {
    std::lock_guard guard(timingsLock_);
    return timings_;
}
void TranscriptionResult::setTimings(TranscriptionTimings value) {
    std::lock_guard guard(timingsLock_);
    timings_ = value;
}
std::optional<float> TranscriptionResult::seekTime() const {
    std::lock_guard guard(seekTimeLock_);
    return seekTime_;
}
void TranscriptionResult::setSeekTime(std::optional<float> value) {
    std::lock_guard guard(seekTimeLock_);
    seekTime_ = value;
}

// Works on one snapshot of the segments. Segments without words are skipped, so segments with 3,
// no and 2 words give 5 entries.
std::vector<WordTiming> TranscriptionResult::allWords() const {
    std::vector<WordTiming> out;
    for (const auto& segment : segments()) {
        if (segment.words) out.insert(out.end(), segment.words->begin(), segment.words->end());
    }
    return out;
}

void TranscriptionResult::logSegments() const {
    // A single copy keeps the indexes and texts consistent and leaves the lock free while logging.
    const auto all = segments();
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& s = all[i];
        // The text is appended instead of going through the pattern, so a percent sign in speech
        // is printed as it is.
        detail::logDebug("[Segment " + std::to_string(i) + "] [" +
                         format("%.2f", static_cast<double>(s.start)) + " --> " +
                         format("%.2f", static_cast<double>(s.end)) + "] " + s.text);
    }
}

std::string TranscriptionResult::timingReport() const {
    const TranscriptionTimings t = timings();
    // The base for the percentages is the longer of the two durations, scaled by 1000: 2.5 s and 3
    // s give 3000. The individual times are passed on unscaled.
    const double total = std::max(t.decodingLoop, t.fullPipeline) * 1000;
    // This count comes from the segments, while the tokens-per-second line divides decoding loops
    // by pipeline time, so 100 loops in 5 s print 20.00 whatever this total is.
    int64_t tokens = 0;
    for (const auto& s : segments()) tokens += static_cast<int64_t>(s.tokens.size());
    auto F = [&](double time, double runs) {
        return tessar::Logging::formatTimeWithPercentage(time, runs, total);
    };
    auto seconds = [](double v) { return format("%.2f", v) + " seconds"; };
    // Below 1 means faster than real time: 6 s of work on 30 s of audio gives 0.200 and a speed
    // factor of 5.000. A factor of zero makes the speed line print inf.
    const double realTimeFactor = t.fullPipeline / t.inputAudioSeconds;
    // Word timestamps are timed inside windowing, so they are subtracted there: 0.8 s with 0.3 s
    // of word work shows 0.5 s. The first fallback line is a time, the last one a count such as
    // "2.0".
    std::vector<std::string> lines = {
        "---- Transcription Timings ----",
        "Audio Load:          " + F(t.audioLoading, 1),
        "Audio Processing:    " + F(t.audioProcessing, t.totalAudioProcessingRuns),
        "Mels:                " + F(t.logmels, t.totalLogmelRuns),
        "Encoding:            " + F(t.encoding, t.totalEncodingRuns),
        "Matrices Init:       " + F(t.decodingInit, 1),
        "Decoding:            " + F(t.decodingPredictions, t.totalDecodingLoops),
        "Non-inference:       " + F(t.decodingNonPrediction, t.totalDecodingLoops),
        "- Logit Filtering:   " + F(t.decodingFiltering, t.totalDecodingLoops),
        "- Sampling:          " + F(t.decodingSampling, t.totalDecodingLoops),
        "- Kv Caching:        " + F(t.decodingKvCaching, t.totalKVUpdateRuns),
        "- Word Timestamps:   " + F(t.decodingWordTimestamps, t.totalTimestampAlignmentRuns),
        "- Windowing:         " + F(t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows),
        "Fallbacks:           " + F(t.decodingFallback, t.totalDecodingFallbacks),
        "Decoding Full Loop:  " + F(t.decodingLoop, t.totalDecodingLoops),
        "-------------------------------",
        "Model Load Time:               " + seconds(t.modelLoading),
        "- Prewarm:                     " + seconds(t.prewarmLoadTime),
        "- Encoder:                     " + seconds(t.encoderLoadTime),
        "- Decoder:                     " + seconds(t.decoderLoadTime),
        "- Tokenizer:                   " + seconds(t.tokenizerLoadTime),
        "Inference Duration (Global):   " + seconds(t.fullPipeline),
        "- Decoding Loop (Avg/window):  " + seconds(t.decodingLoop / t.totalAudioProcessingRuns),
        "- Audio Windows:               " + format("%.2f", t.totalAudioProcessingRuns),
        "Time to first token:           " + seconds(t.firstTokenTime - t.pipelineStart),
        "Total Tokens:                  " + std::to_string(tokens),
        "Tokens per Second:             " + format("%.2f", t.totalDecodingLoops / t.fullPipeline) + " tok/s",
        "Real Time Factor:              " + format("%.3f", realTimeFactor),
        "Speed Factor:                  " + format("%.3f", 1 / realTimeFactor),
        "Fallbacks:                     " + doubleText(t.totalDecodingFallbacks),
    };
    std::string report;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Newlines go between lines only, so the report does not end in a blank one.
        if (i > 0) report += "\n";
        report += lines[i];
    }
    return report;
}

void TranscriptionResult::logTimings() const {
    detail::logInfo(timingReport());
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output.
nlohmann::ordered_json TranscriptionResult::toJSON() const {
    Json o = Json::object();
    o["text"] = text();
    o["segments"] = segmentsValue(segments());
    o["language"] = language();
    o["timings"] = timings().toJSON();
    // Read once into a local, because a second call after the test could find the value cleared by
    // another thread.
    const auto seek = seekTime();
    o["seekTime"] = seek ? coding::floatValue(*seek, "seekTime") : Json(nullptr);
    return o;
}

TranscriptionResult TranscriptionResult::fromJSON(const nlohmann::ordered_json& o) {
    using namespace coding;
    requireObject(o, "TranscriptionResult");
    std::string text = asString(requireKey(o, "text"), "text");
    auto segments = segmentsFrom(requireKey(o, "segments"));
    std::string language = asString(requireKey(o, "language"), "language");
    auto timings = TranscriptionTimings::fromJSON(requireKey(o, "timings"));
    // The key has to be there even when there is no seek time; null is what stands for absent,
    // matching toJSON.
    const Json& seekValue = requireKey(o, "seekTime");
    std::optional<float> seek;
    if (!seekValue.is_null()) seek = asFloat(seekValue, "seekTime");
    // Built only after every field has decoded, so a failure part way leaves no half-filled
    // result.
    return TranscriptionResult(std::move(text), std::move(segments), std::move(language), timings, seek);
}

std::string TranscriptionResult::encode(bool pretty) const {
    return coding::dump(toJSON(), pretty);
}

// Nothing is caught here, so errors from parsing and from reading the fields both reach the
// caller.
TranscriptionResult TranscriptionResult::decode(std::string_view jsonText) {
    return fromJSON(coding::parse(jsonText));
}

// Reads the fields directly without locks, so the caller must keep other threads from writing to
// the struct meanwhile.
nlohmann::ordered_json TranscriptionResultStruct::toJSON() const {
    Json o = Json::object();
    o["text"] = text;
    o["segments"] = segmentsValue(segments);
    o["language"] = language;
    o["timings"] = timings.toJSON();
    // With no seek time the object has just four keys, a form that TranscriptionResult::fromJSON
    // does not accept because it requires this one.
    if (seekTime) o["seekTime"] = coding::floatValue(*seekTime, "seekTime");
    return o;
}

TranscriptionResultStruct TranscriptionResultStruct::fromJSON(const nlohmann::ordered_json& o) {
    using namespace coding;
    requireObject(o, "TranscriptionResultStruct");
    TranscriptionResultStruct r;
    r.text = asString(requireKey(o, "text"), "text");
    r.segments = segmentsFrom(requireKey(o, "segments"));
    r.language = asString(requireKey(o, "language"), "language");
    r.timings = TranscriptionTimings::fromJSON(requireKey(o, "timings"));
    // A null pointer from the lookup leaves seekTime at its default, nullopt.
    if (const Json* v = optionalKey(o, "seekTime")) r.seekTime = asFloat(*v, "seekTime");
    return r;
}

std::string TranscriptionResultStruct::encode() const {
    return coding::dump(toJSON());
}

TranscriptionResultStruct TranscriptionResultStruct::decode(std::string_view jsonText) {
    return fromJSON(coding::parse(jsonText));
}

}  // namespace narvox
