/*
 * Groups consecutive words of the same speaker into one turn and renders a turn as a line of RTTM
 * text. Times come straight from the word timings, the speaker letter from the numeric id.
 */
#include "Orvane/RTTMLine.h"

#include <cstdio>

#include "Orvane/TextTrimming.h"

namespace orvane {

RTTMLine::RTTMLine(std::string f, int64_t speakerId, float start, float dur, std::string ortho)
    : fileId(std::move(f)), startTime(start), duration(dur), orthography(std::move(ortho)),
      speakerName(speakerNameFor(speakerId)) {}

std::string RTTMLine::speakerNameFor(int64_t id) {
    if (id == -1) return "UNKNOWN";
    // Ids run through the alphabet and wrap: 0 gives A, 25 gives Z and 26 gives A again.
    return std::string(1, static_cast<char>(65 + id % 26));
}

std::string RTTMLine::description() const {
    char start[64], dur[64];
    std::snprintf(start, sizeof start, "%.3f", static_cast<double>(startTime));
    std::snprintf(dur, sizeof dur, "%.3f", static_cast<double>(duration));
    return "SPEAKER " + fileId + " 1 " + start + " " + dur + " " + orthography + " <NA> " + speakerName + " <NA> <NA>";
}

std::vector<RTTMLine> RTTMLine::fromWords(const std::vector<WordWithSpeaker>& words, const std::string& fileName) {
    std::vector<RTTMLine> lines;
    std::optional<int64_t> speaker;
    std::optional<float> start, end;
    std::vector<std::string> current;
    auto emit = [&]() {
        if (!start || !end || !speaker) return;
        std::string ortho;
        for (size_t i = 0; i < current.size(); ++i) ortho += (i ? " " : "") + current[i];
        lines.emplace_back(fileName, *speaker, *start, *end - *start, ortho);
    };
    for (const auto& w : words) {
        if (w.speaker != speaker) {
            // The finished turn goes out before speaker, start and current are overwritten; end
            // still holds the end of its last word. Words without a speaker close a turn but yield
            // no line themselves.
            emit();
            speaker = w.speaker;
            start = w.wordTiming.start;
            current = {trimSpacesAndTabs(w.wordTiming.word)};
        } else {
            current.push_back(trimSpacesAndTabs(w.wordTiming.word));
        }
        end = w.wordTiming.end;
    }
    emit();
    return lines;
}

}  // namespace orvane
