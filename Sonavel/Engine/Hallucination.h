#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

// Seconds of voiced audio in a stretch of 16 kHz samples, in steps of 0.1 s: windows of 1,600
// samples (the last may be shorter) whose RMS is above 0.01.
float voicedSeconds(const float* samples, std::size_t count);

// Text the speech model makes up on silence or noise.
class Hallucination {
public:
    Hallucination() = delete;

    static const std::vector<std::string>& junk();
    static const std::vector<std::string>& fillers();
    static bool isJunk(const std::string& text, float noSpeech, float logprob);

    // Lower case, then without diacritics (no locale).
    static std::string fold(std::string_view text);
};

}  // namespace sonavel
