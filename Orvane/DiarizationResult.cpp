/*
 * Turns a matrix of speaker activity per frame into time-ordered speaker segments and assigns
 * those speakers to transcribed words. updateSegments rebuilds the segments from the matrix rows,
 * and addSpeakerInfo matches transcriptions against them by frame overlap through
 * findSpeakerForSegment. A result constructed from a matrix therefore needs updateSegments before
 * it can match anything. The remaining code converts speaker data to and from JSON, formats
 * segments for display and compares centroid embeddings.
 */
#include "Orvane/DiarizationResult.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Orvane/Pyannote/MathOps.h"
#include "Orvane/TextTrimming.h"
#include "TessarCore/Logging.h"

namespace orvane {

namespace {

// Rounds toward zero and keeps out-of-range values away from the cast, where they would be
// undefined. NaN and infinities give 0; finite values from about 9.2e18 in size clamp to the
// integer limits.
int64_t truncated(float v) {
    if (!std::isfinite(v)) return 0;
    if (v >= 9.2e18f) return INT64_MAX;
    if (v <= -9.2e18f) return INT64_MIN;
    return static_cast<int64_t>(v);
}

std::string twoDecimals(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
    return buf;
}

void logNoWords(int64_t id) {
    tessar::Logging::info("[Orvane] No words for segment: " + std::to_string(id) +
                          ". Enable `wordTimestamps` on DecodingOptions.");
}

}  // namespace

std::optional<int64_t> SpeakerInfo::speakerId() const {
    // Relies on a speakerId case holding at least one id, as do description and toJSON.
    if (case_ == Case::speakerId) return ids_[0];
    return std::nullopt;
}

std::vector<int64_t> SpeakerInfo::speakerIds() const { return case_ == Case::noMatch ? std::vector<int64_t>{} : ids_; }

std::string SpeakerInfo::description() const {
    switch (case_) {
        case Case::multiple: {
            std::string s = "Multiple Speakers: [";
            for (size_t i = 0; i < ids_.size(); ++i) s += (i ? ", " : "") + std::to_string(ids_[i]);
            return s + "]";
        }
        case Case::speakerId:
            return "Speaker " + std::to_string(ids_[0]);
        case Case::noMatch:
            break;
    }
    return "No Speaker Matched";
}

// The case is hashed first and multiple also mixes in its length, so speaker 3 and a one-entry
// list of 3 feed in different values. The shifts in mix make the order of ids count, and noMatch
// ignores ids_ altogether.
size_t SpeakerInfo::hash() const {
    size_t h = std::hash<int>()(static_cast<int>(case_));
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (case_ == Case::multiple) mix(ids_.size());
    if (case_ != Case::noMatch)
        for (int64_t id : ids_) mix(std::hash<int64_t>()(id));
    return h;
}

// Writes one key, the case name, with the payload under "_0": speaker 3 becomes
// {"speakerId":{"_0":3}}. noMatch holds an empty object, and fromJSON expects this same shape.
nlohmann::ordered_json SpeakerInfo::toJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    switch (case_) {
        case Case::noMatch:
            j["noMatch"] = nlohmann::ordered_json::object();
            break;
        case Case::multiple:
            j["multiple"] = {{"_0", ids_}};
            break;
        case Case::speakerId:
            j["speakerId"] = {{"_0", ids_[0]}};
            break;
    }
    return j;
}

SpeakerInfo SpeakerInfo::fromJSON(const nlohmann::ordered_json& object) {
    if (!object.is_object()) throw std::invalid_argument("Invalid number of keys found, expected one.");
    int found = 0;
    // Only the three known keys are counted, so unrelated keys are ignored, while none or two of
    // the known ones are rejected.
    for (const char* key : {"noMatch", "multiple", "speakerId"}) found += object.contains(key) ? 1 : 0;
    if (found != 1) throw std::invalid_argument("Invalid number of keys found, expected one.");
    if (object.contains("noMatch")) {
        if (!object.at("noMatch").is_object()) throw std::invalid_argument("noMatch must hold an object");
        return noMatch();
    }
    // A missing "_0" or a value of the wrong type surfaces as the JSON library's own exception,
    // not as std::invalid_argument.
    if (object.contains("multiple")) return multiple(object.at("multiple").at("_0").get<std::vector<int64_t>>());
    return speaker(object.at("speakerId").at("_0").get<int64_t>());
}

nlohmann::ordered_json SpeakerWordTiming::toJSON() const {
    nlohmann::ordered_json j;
    j["wordTiming"] = wordTiming.toJSON();
    j["speaker"] = speaker.toJSON();
    return j;
}

SpeakerWordTiming SpeakerWordTiming::fromJSON(const nlohmann::ordered_json& object) {
    return {narvox::WordTiming::fromJSON(object.at("wordTiming")), SpeakerInfo::fromJSON(object.at("speaker"))};
}

SpeakerSegment SpeakerSegment::fromFrames(SpeakerInfo speaker, int64_t startFrame, int64_t endFrame, float frameRate,
                                          std::optional<narvox::TranscriptionSegment> transcription,
                                          std::vector<SpeakerWordTiming> speakerWords) {
    SpeakerSegment s = fromTimes(std::move(speaker), static_cast<float>(startFrame) / frameRate,
                                 static_cast<float>(endFrame) / frameRate, frameRate, std::move(transcription),
                                 std::move(speakerWords));
    // Keeping the frames lets startFrame and endFrame return them exactly. Recomputed as time
    // times rate, a value could land just below the whole number and truncate to one frame less.
    s.originalStartFrame = startFrame;
    s.originalEndFrame = endFrame;
    return s;
}

SpeakerSegment SpeakerSegment::fromTimes(SpeakerInfo speaker, float startTime, float endTime, float frameRate,
                                         std::optional<narvox::TranscriptionSegment> transcription,
                                         std::vector<SpeakerWordTiming> speakerWords) {
    SpeakerSegment s;
    s.speaker = std::move(speaker);
    s.startTime = startTime;
    s.endTime = endTime;
    s.frameRate = frameRate;
    s.transcription = std::move(transcription);
    s.speakerWords = std::move(speakerWords);
    return s;
}

SpeakerSegment SpeakerSegment::fromTranscription(narvox::TranscriptionSegment transcription,
                                                 std::vector<SpeakerWordTiming> speakerWords, float diarizationFrameRate) {
    SpeakerSegment s;
    // Only a single speaker on the first word is taken over; with multiple or noMatch the
    // segment's speaker keeps its default.
    if (!speakerWords.empty() && speakerWords.front().speaker.kind() == SpeakerInfo::Case::speakerId)
        s.speaker = speakerWords.front().speaker;
    // The times come from the words, not from the transcription. Taking the minimum and maximum
    // over the list covers words that are out of order; without words the times keep their
    // defaults.
    if (!speakerWords.empty()) {
        s.startTime = speakerWords.front().wordTiming.start;
        s.endTime = speakerWords.front().wordTiming.end;
        for (const auto& w : speakerWords) {
            s.startTime = std::min(s.startTime, w.wordTiming.start);
            s.endTime = std::max(s.endTime, w.wordTiming.end);
        }
    }
    s.frameRate = diarizationFrameRate;
    s.transcription = std::move(transcription);
    s.speakerWords = std::move(speakerWords);
    return s;
}

int64_t SpeakerSegment::startFrame() const {
    // Stored frames win over the times, so changing startTime alone does not move a segment built
    // by fromFrames.
    return originalStartFrame ? *originalStartFrame : truncated(startTime * frameRate);
}
int64_t SpeakerSegment::endFrame() const { return originalEndFrame ? *originalEndFrame : truncated(endTime * frameRate); }

std::string SpeakerSegment::text() const {
    std::string t;
    for (const auto& w : speakerWords) t += w.wordTiming.word;
    return t;
}

std::string SpeakerSegment::description() const {
    float start = startTime, end = endTime;
    // With words present, the printed range runs from the first word's start to the last word's
    // end instead of startTime and endTime, as in "Speaker 1 [0.50-2.00s]: hello".
    if (!speakerWords.empty()) {
        start = speakerWords.front().wordTiming.start;
        end = speakerWords.back().wordTiming.end;
    }
    return speaker.description() + " [" + twoDecimals(start) + "-" + twoDecimals(end) + "s]: " +
           trimSpacesAndTabs(text());
}

std::string SpeakerSegment::debugDescription() const {
    std::string idText = id.uuidString();
    // The unsigned char parameter keeps toupper within its defined range for negative char values.
    std::transform(idText.begin(), idText.end(), idText.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return "Segment " + idText + " -- " + description();
}

// Ignores letter case and answers nullopt for an unknown name, leaving the choice of a fallback to
// the caller. "subsegment" starts with a word gap threshold of 0.15.
std::optional<SpeakerInfoStrategy> SpeakerInfoStrategy::fromString(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "segment") return segment();
    if (lower == "subsegment") return subsegment(0.15f);
    return std::nullopt;
}

// Leaves binaryMatrix_ empty, so updateSegments returns early and the segments given here stay in
// place.
DiarizationResult::DiarizationResult(int64_t speakerCount, int64_t totalFrames, float frameRate,
                                     std::vector<SpeakerSegment> segs, std::shared_ptr<const DiarizationTimings> t,
                                     std::map<int64_t, std::vector<float>> centroids)
    : segments(std::move(segs)), timings(std::move(t)), speakerCentroidEmbeddings(std::move(centroids)),
      speakerCount_(speakerCount), totalFrames_(totalFrames), frameRate_(frameRate) {}

DiarizationResult::DiarizationResult(std::vector<std::vector<int64_t>> binaryMatrix, float frameRate,
                                     std::map<int64_t, std::vector<float>> centroids,
                                     std::shared_ptr<const DiarizationTimings> t)
    : timings(std::move(t)), speakerCentroidEmbeddings(std::move(centroids)), binaryMatrix_(std::move(binaryMatrix)),
      frameRate_(frameRate) {
    // The counts are read from the member because the parameter has already been moved from. Rows
    // are speakers and columns are frames, with the first row setting the frame count.
    speakerCount_ = static_cast<int64_t>(binaryMatrix_.size());
    totalFrames_ = binaryMatrix_.empty() ? 0 : static_cast<int64_t>(binaryMatrix_[0].size());
}

// Replaces segments with the runs of 1 in each row, as frame ranges whose end is exclusive. Cells
// with another value count as inactive, and short gaps within one speaker's row are bridged.
void DiarizationResult::updateSegments(float minActiveOffset) {
    if (binaryMatrix_.empty()) {
        tessar::Logging::debug(std::string("[Orvane] updateSegments skipped (no binary matrix)"));
        return;
    }
    tessar::Logging::debug("[Orvane] updateSegments with min " + tessar::LogItem::renderFloat(minActiveOffset) + " offset");
    // The offset becomes whole frames, rounded down: 0.15 at 10 frames per second bridges a gap of
    // 1 frame. Separate runs lie at least 1 frame apart, so 0 bridges nothing.
    const int64_t maxGap = truncated(minActiveOffset * frameRate_);
    std::vector<SpeakerSegment> list;
    for (size_t s = 0; s < binaryMatrix_.size(); ++s) {
        const auto& row = binaryMatrix_[s];
        const auto speaker = SpeakerInfo::speaker(static_cast<int64_t>(s));
        bool inRun = false;
        int64_t runStart = 0;
        for (size_t f = 0; f < row.size(); ++f) {
            const int64_t frame = static_cast<int64_t>(f);
            if (row[f] == 1) {
                // Reopens the previous segment when the gap is small enough. With maxGap 2 and the
                // row 1 1 0 0 1, the run from 0 closes at frame 2; at frame 4 the gap is 2, so
                // that segment is popped and the row ends as one segment from 0 to 5. The speaker
                // test is needed because list.back() may still belong to an earlier row.
                if (!inRun && !list.empty() && list.back().speaker == speaker && frame - list.back().endFrame() <= maxGap) {
                    runStart = list.back().startFrame();
                    list.pop_back();
                    inRun = true;
                } else if (!inRun) {
                    inRun = true;
                    runStart = frame;
                }
            } else if (inRun) {
                list.push_back(SpeakerSegment::fromFrames(speaker, runStart, frame, frameRate_));
                inRun = false;
            }
        }
        // A run that reaches the last frame meets no inactive cell to close it, so it ends at the
        // row length.
        if (inRun) list.push_back(SpeakerSegment::fromFrames(speaker, runStart, static_cast<int64_t>(row.size()), frameRate_));
    }
    // The list was built speaker by speaker, but findSpeakerForSegment stops at the first segment
    // that starts too late and so needs ascending start frames. Stable sorting leaves equal starts
    // in speaker order.
    std::stable_sort(list.begin(), list.end(),
                     [](const SpeakerSegment& a, const SpeakerSegment& b) { return a.startFrame() < b.startFrame(); });
    // Frames can run past the audio: with a duration of 9.8, a segment from 9 to 10 ends at 9.8.
    // The inner max keeps the end from falling before the start when a segment begins after the
    // audio ends. endFrame() still returns the stored frame.
    if (audioDuration_)
        for (auto& segment : list) segment.endTime = std::min(segment.endTime, std::max(segment.startTime, *audioDuration_));
    segments = std::move(list);
}

// Answers nullopt when either speaker is unknown or the embeddings are empty or differ in length,
// so a missing distance cannot be mistaken for 0.
std::optional<float> DiarizationResult::centroidCosineDistance(int64_t first, int64_t second) const {
    auto a = speakerCentroidEmbeddings.find(first), b = speakerCentroidEmbeddings.find(second);
    if (a == speakerCentroidEmbeddings.end() || b == speakerCentroidEmbeddings.end()) return std::nullopt;
    if (a->second.empty() || a->second.size() != b->second.size()) return std::nullopt;
    return MathOps::cosineDistance(a->second, b->second);
}

std::optional<std::pair<int64_t, float>> DiarizationResult::nearestSpeakerCentroid(const std::vector<float>& e) const {
    if (e.empty()) return std::nullopt;
    std::optional<std::pair<int64_t, float>> best;
    // The map runs in ascending id order and only a strictly smaller distance replaces the best,
    // so the lowest id wins a tie. Centroids of another length are skipped.
    for (const auto& [id, c] : speakerCentroidEmbeddings) {
        if (c.size() != e.size()) continue;
        const float d = MathOps::cosineDistance(e, c);
        if (!best || d < best->second) best = std::make_pair(id, d);
    }
    return best;
}

// Returns one list per input list, though segments without words are left out of it. The segment
// strategy labels each transcription segment as a whole; the other first splits it at pauses
// between words and labels each piece.
std::vector<std::vector<SpeakerSegment>> DiarizationResult::addSpeakerInfo(
    const std::vector<std::vector<narvox::TranscriptionSegment>>& transcriptions, const SpeakerInfoStrategy& strategy) const {
    std::vector<std::vector<SpeakerSegment>> out;
    for (const auto& segs : transcriptions) {
        if (strategy.kind == SpeakerInfoStrategy::Case::segment) {
            out.push_back(processSegmentsWithMatchingMode(segs, SegmentMatchingMode::overlapRatio));
            continue;
        }
        std::vector<narvox::TranscriptionSegment> pieces;
        for (const auto& seg : segs) {
            if (!seg.words || seg.words->empty()) {
                logNoWords(seg.id);
                continue;
            }
            auto g = groupWordsIntoSubsegments(*seg.words, strategy.betweenWordThreshold);
            pieces.insert(pieces.end(), g.begin(), g.end());
        }
        // The pieces of the whole list go through one call, so a piece without a match can take
        // over the speaker of an earlier transcription segment.
        out.push_back(processSegmentsWithMatchingMode(pieces, SegmentMatchingMode::overlapFrames));
    }
    return out;
}

std::vector<SpeakerSegment> DiarizationResult::processSegmentsWithMatchingMode(
    const std::vector<narvox::TranscriptionSegment>& segs, SegmentMatchingMode mode) const {
    // A segment that finds no speaker inherits the one before it. Starting at noMatch leaves
    // unmatched segments at the head of the list without a speaker, and nothing carries over
    // between calls.
    SpeakerInfo previous = SpeakerInfo::noMatch();
    std::vector<SpeakerSegment> out;
    for (const auto& seg : segs) {
        if (!seg.words || seg.words->empty()) {
            logNoWords(seg.id);
            continue;
        }
        SpeakerInfo speaker = findSpeakerForSegment(seg, mode).value_or(previous);
        std::vector<SpeakerWordTiming> words;
        for (const auto& w : *seg.words) words.push_back({w, speaker});
        out.push_back(SpeakerSegment::fromTranscription(seg, std::move(words), frameRate_));
        previous = speaker;
    }
    return out;
}

// Splits where the pause between neighbouring words exceeds the threshold. With 0.15, words at
// 0.0-0.4, 0.5-0.9 and 1.2-1.5 have pauses of 0.1 and 0.3, giving a group of two words and a group
// of one.
std::vector<narvox::TranscriptionSegment> DiarizationResult::groupWordsIntoSubsegments(
    const std::vector<narvox::WordTiming>& words, float threshold) {
    std::vector<narvox::TranscriptionSegment> out;
    if (words.empty()) return out;
    std::vector<narvox::WordTiming> group;
    // Needs a non-empty group, since it reads front and back. The first word is pushed before the
    // loop and each close inside it is followed by a push, so this holds for the final call too.
    auto close = [&]() {
        narvox::TranscriptionSegment s;
        s.start = group.front().start;
        s.end = group.back().end;
        for (const auto& w : group) s.text += w.word;
        // The statistics get fixed values, not those of the segment the words came from; id and
        // seek keep their defaults.
        s.tokenLogProbs = {std::map<int64_t, float>{}};
        s.temperature = 1.0f;
        s.avgLogprob = 0.0f;
        s.compressionRatio = 1.0f;
        s.noSpeechProb = 0.0f;
        s.words = group;
        out.push_back(std::move(s));
        group.clear();
    };
    group.push_back(words[0]);
    for (size_t i = 1; i < words.size(); ++i) {
        if (threshold < words[i].start - words[i - 1].end) close();
        group.push_back(words[i]);
    }
    close();
    return out;
}

std::optional<SpeakerInfo> DiarizationResult::findSpeakerForSegment(const narvox::TranscriptionSegment& seg,
                                                                    SegmentMatchingMode mode) const {
    const int64_t s = truncated(seg.start * frameRate_);
    const int64_t e = truncated(frameRate_ * seg.end);
    const SpeakerSegment* best = nullptr;
    float bestScore = 0;
    for (const auto& d : segments) {
        const int64_t ds = d.startFrame(), de = d.endFrame();
        // A segment ending too early is only skipped, as a later one may still reach s. One
        // starting after e ends the search, which is correct only while segments stays sorted by
        // start frame.
        if (de < s) continue;
        if (ds > e) break;
        // Ranges that merely touch pass both tests with an overlap of 0 and remain candidates.
        const int64_t overlap = std::max<int64_t>(0, std::min(de, e) - std::max(ds, s));
        float score;
        if (mode == SegmentMatchingMode::overlapFrames) {
            score = static_cast<float>(overlap);
        } else {
            // The ratio divides the shared frames by the full extent of both ranges, which
            // penalises long segments that barely overlap. For 10 to 20, a segment from 15 to 35
            // scores 5 / 25 = 0.2 and one from 12 to 18 scores 6 / 10 = 0.6. A span of 0 means
            // both ranges are the same empty point and is skipped to avoid dividing by zero.
            const int64_t span = std::max(de, e) - std::min(ds, s);
            if (span == 0) continue;
            score = static_cast<float>(overlap) / static_cast<float>(span);
        }
        // The first candidate is accepted even with a score of 0; after that only a strictly
        // higher score wins, so ties go to the earlier segment.
        if (!best || bestScore < score) {
            best = &d;
            bestScore = score;
        }
    }
    if (!best) return std::nullopt;
    return best->speaker;
}

}  // namespace orvane
