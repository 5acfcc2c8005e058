/*
 * Holds a word paired with its speaker, and the RTTM turn built from runs of such words.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Narvox/Core/TranscriptionSegment.h"

namespace orvane {

struct WordWithSpeaker {
    narvox::WordTiming wordTiming;
    // Empty when no speaker was assigned; fromWords leaves such words out of its lines.
    std::optional<int64_t> speaker;
    bool operator==(const WordWithSpeaker& other) const = default;
};

// One speaker turn in the RTTM text layout.
struct RTTMLine {
    std::string fileId;
    float startTime = 0;
    float duration = 0;
    std::string orthography;
    // Derived from speakerId in the constructor; the numeric id itself is not kept.
    std::string speakerName;

    RTTMLine(std::string fileId, int64_t speakerId, float startTime, float duration, std::string orthography);

    static std::string speakerNameFor(int64_t speakerId);
    std::string description() const;
    static std::vector<RTTMLine> fromWords(const std::vector<WordWithSpeaker>& words, const std::string& fileName);
};

}  // namespace orvane
