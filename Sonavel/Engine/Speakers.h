#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Sonavel/Engine/Pipelines.h"
#include "Sonavel/Store/Meeting.h"

namespace sonavel {

// Names the call track's speakers, keeps the transcript free of echo and learns voices.
class Speakers {
public:
    Speakers() = delete;

    static constexpr const char* model = "orvane-pyannote";

    // Sets the cluster of every "others" segment from the turns (same time origin).
    static void assign(std::vector<Segment>& segments, const Diarization& diarization);
    static std::vector<SpeakerLabel> label(const std::map<int, std::vector<float>>& clusters, const std::set<int>& used,
                                           const std::vector<Attendee>& attendees, const std::string& ownerEmail);
    static std::vector<Segment> dropEcho(const std::vector<Segment>& segments);
    static std::string key(const std::string& name, const std::optional<std::string>& email);
    static std::optional<VoiceProfile> learn(const SpeakerLabel& label);

    // 2.0 when the lengths differ, either is empty or has no energy.
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
    static std::set<std::string> wordSet(const std::string& text);
};

}  // namespace sonavel
