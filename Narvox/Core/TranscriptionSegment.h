#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace narvox {

// One timed word inside a segment.
struct WordTiming {
    std::string word;
    std::vector<int64_t> tokens;
    float start = 0;
    float end = 0;
    float probability = 0;

    float duration() const { return end - start; }
    // Floats by value (0 equals -0, NaN equals nothing), the text by canonical equivalence.
    bool operator==(const WordTiming& other) const;

    // Coded form: "word", "tokens", "start", "end", "probability", all required.
    nlohmann::ordered_json toJSON() const;
    static WordTiming fromJSON(const nlohmann::ordered_json& object);
    std::string encode() const;
    static WordTiming decode(std::string_view jsonText);
};

// One timed piece of text with its tokens and the statistics of the window that produced it.
struct TranscriptionSegment {
    int64_t id = 0;
    int64_t seek = 0;  // sample index of the window's start, 16 kHz
    float start = 0;
    float end = 0;
    std::string text;
    std::vector<int64_t> tokens;
    std::vector<std::map<int64_t, float>> tokenLogProbs;
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    std::optional<std::vector<WordTiming>> words;

    float duration() const { return end - start; }
    // All twelve fields; floats by value, the text by canonical equivalence, absent words differ from empty
    // ones.
    bool operator==(const TranscriptionSegment& other) const;

    // Coded form: the twelve field names; "words" only when present.
    nlohmann::ordered_json toJSON() const;
    static TranscriptionSegment fromJSON(const nlohmann::ordered_json& object);
    std::string encode() const;
    static TranscriptionSegment decode(std::string_view jsonText);
};

}  // namespace narvox

template <>
struct std::hash<narvox::WordTiming> {
    size_t operator()(const narvox::WordTiming& value) const noexcept;
};

template <>
struct std::hash<narvox::TranscriptionSegment> {
    size_t operator()(const narvox::TranscriptionSegment& value) const noexcept;
};
