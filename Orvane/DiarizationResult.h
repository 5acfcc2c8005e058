/*
 * Carries what a diarization run found and joins it with transcribed text. A DiarizationResult
 * pairs an activity matrix and its counts, which callers can only read, with segments, timings and
 * centroids that they may edit directly. Transcription segments go in through addSpeakerInfo, cut
 * as a SpeakerInfoStrategy says, and come back as SpeakerSegment lists whose words each carry a
 * SpeakerInfo. SpeakerInfo is the common label on segments and words, and it can be compared,
 * hashed and turned into JSON.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Narvox/Core/TranscriptionSegment.h"
#include "Platform/Foundation/UUID.h"

namespace orvane {

// A forward declaration is enough, since the timings are only held through shared_ptr, which
// accepts an incomplete type.
class DiarizationTimings;

// Who speaks a segment or word: nobody matched, several speakers, or one speaker id.
class SpeakerInfo {
public:
    enum class Case { noMatch = 0, multiple = 1, speakerId = 2 };

    static SpeakerInfo noMatch() { return SpeakerInfo(Case::noMatch, {}); }
    static SpeakerInfo multiple(std::vector<int64_t> ids) { return SpeakerInfo(Case::multiple, std::move(ids)); }
    // Stores exactly one id, so speaker(7) holds the list {7}.
    static SpeakerInfo speaker(int64_t id) { return SpeakerInfo(Case::speakerId, {id}); }

    Case kind() const { return case_; }
    // Optional because a noMatch value has no id to give. Orvane::generateRTTM writes -1 for a
    // segment when this is empty.
    std::optional<int64_t> speakerId() const;
    std::vector<int64_t> speakerIds() const;
    std::string description() const;
    // The id lists are compared in order, so multiple({1, 2}) and multiple({2, 1}) are different
    // values.
    bool operator==(const SpeakerInfo& other) const { return case_ == other.case_ && ids_ == other.ids_; }
    // Must give equal results for values that compare equal, because the std::hash specialization
    // below forwards here.
    size_t hash() const;

    nlohmann::ordered_json toJSON() const;
    // Throws std::invalid_argument with "Invalid number of keys found, expected one." unless one case key is present.
    static SpeakerInfo fromJSON(const nlohmann::ordered_json& object);

private:
    // Private so that the factories keep case and ids in step: none for noMatch, one for speaker.
    // multiple stores its list as given, without checking its length.
    SpeakerInfo(Case c, std::vector<int64_t> ids) : case_(c), ids_(std::move(ids)) {}
    Case case_;
    std::vector<int64_t> ids_;
};

struct SpeakerWordTiming {
    narvox::WordTiming wordTiming;
    // SpeakerInfo has no default constructor, so this initializer is what lets the struct be
    // created empty.
    SpeakerInfo speaker = SpeakerInfo::noMatch();

    bool operator==(const SpeakerWordTiming& other) const = default;
    nlohmann::ordered_json toJSON() const;
    static SpeakerWordTiming fromJSON(const nlohmann::ordered_json& object);
};

struct SpeakerSegment {
    platform::UUID id;
    SpeakerInfo speaker = SpeakerInfo::noMatch();
    float startTime = 0;
    float endTime = 0;
    float frameRate = 0;
    std::optional<int64_t> originalStartFrame;
    std::optional<int64_t> originalEndFrame;
    std::optional<narvox::TranscriptionSegment> transcription;
    std::vector<SpeakerWordTiming> speakerWords;

    static SpeakerSegment fromFrames(SpeakerInfo speaker, int64_t startFrame, int64_t endFrame, float frameRate,
                                     std::optional<narvox::TranscriptionSegment> transcription = std::nullopt,
                                     std::vector<SpeakerWordTiming> speakerWords = {});
    static SpeakerSegment fromTimes(SpeakerInfo speaker, float startTime, float endTime, float frameRate,
                                    std::optional<narvox::TranscriptionSegment> transcription = std::nullopt,
                                    std::vector<SpeakerWordTiming> speakerWords = {});
    static SpeakerSegment fromTranscription(narvox::TranscriptionSegment transcription,
                                            std::vector<SpeakerWordTiming> speakerWords, float diarizationFrameRate);

    int64_t startFrame() const;
    int64_t endFrame() const;
    std::string text() const;
    std::string description() const;
    std::string debugDescription() const;
};

// How transcription text is cut before it is matched to diarization speakers.
struct SpeakerInfoStrategy {
    enum class Case { segment, subsegment };
    Case kind = Case::segment;
    // Has meaning only for subsegment. segment() stores 0 here while a default-built strategy
    // keeps 0.15.
    float betweenWordThreshold = 0.15f;

    static SpeakerInfoStrategy segment() { return {Case::segment, 0}; }
    static SpeakerInfoStrategy subsegment(float threshold = 0.15f) { return {Case::subsegment, threshold}; }
    static std::optional<SpeakerInfoStrategy> fromString(const std::string& text);
    // The threshold counts only for subsegment: segment() equals a default-built strategy although
    // they hold 0 and 0.15, but subsegment(0.15f) differs from subsegment(0.2f).
    bool operator==(const SpeakerInfoStrategy& other) const {
        return kind == other.kind && (kind == Case::segment || betweenWordThreshold == other.betweenWordThreshold);
    }
};

enum class SegmentMatchingMode { overlapRatio, overlapFrames };

// A copy duplicates the matrix, segments and centroids but shares the timings, which are const and
// so cannot be changed through either copy. Orvane::generateRTTM relies on this to rebuild
// segments without touching its argument.
class DiarizationResult {
public:
    DiarizationResult() = default;
    DiarizationResult(int64_t speakerCount, int64_t totalFrames, float frameRate, std::vector<SpeakerSegment> segments,
                      std::shared_ptr<const DiarizationTimings> timings = nullptr,
                      std::map<int64_t, std::vector<float>> speakerCentroidEmbeddings = {});
    // Takes no speaker or frame count, unlike the constructor above. The two trailing optional
    // arguments also come in the opposite order, centroids before timings.
    DiarizationResult(std::vector<std::vector<int64_t>> binaryMatrix, float frameRate,
                      std::map<int64_t, std::vector<float>> speakerCentroidEmbeddings = {},
                      std::shared_ptr<const DiarizationTimings> timings = nullptr);

    const std::vector<std::vector<int64_t>>& binaryMatrix() const { return binaryMatrix_; }
    int64_t speakerCount() const { return speakerCount_; }
    int64_t totalFrames() const { return totalFrames_; }
    float frameRate() const { return frameRate_; }

    // Editing this list directly leaves the private matrix, counts and frame rate as they are.
    std::vector<SpeakerSegment> segments;
    // Null unless the creator supplied timings, so check before use.
    std::shared_ptr<const DiarizationTimings> timings;
    std::map<int64_t, std::vector<float>> speakerCentroidEmbeddings;

    // Replaces the public segment list, so edits made to it beforehand do not survive.
    void updateSegments(float minActiveOffset);
    // Seconds of the audio diarized, when known: segments built afterwards end there at the latest,
    // though the last frame may reach past it.
    std::optional<float> audioDuration() const { return audioDuration_; }
    // Only stores the value. Segments already present keep their end times until updateSegments
    // runs again.
    void setAudioDuration(std::optional<float> seconds) { audioDuration_ = seconds; }
    std::optional<float> centroidCosineDistance(int64_t first, int64_t second) const;
    std::optional<std::pair<int64_t, float>> nearestSpeakerCentroid(const std::vector<float>& embedding) const;

    // Const, so the labelled segments are returned and the result's own list stays unchanged.
    std::vector<std::vector<SpeakerSegment>> addSpeakerInfo(
        const std::vector<std::vector<narvox::TranscriptionSegment>>& transcriptions,
        const SpeakerInfoStrategy& strategy) const;
    std::vector<SpeakerSegment> processSegmentsWithMatchingMode(const std::vector<narvox::TranscriptionSegment>& segments,
                                                                SegmentMatchingMode mode) const;
    // Static because the words and the threshold are its only input; no diarization data takes
    // part.
    static std::vector<narvox::TranscriptionSegment> groupWordsIntoSubsegments(const std::vector<narvox::WordTiming>& words,
                                                                               float betweenWordThreshold);
    // An empty optional is distinct from a SpeakerInfo of case noMatch, so test the optional
    // before reading its kind.
    std::optional<SpeakerInfo> findSpeakerForSegment(const narvox::TranscriptionSegment& segment,
                                                     SegmentMatchingMode mode) const;

private:
    std::vector<std::vector<int64_t>> binaryMatrix_;
    int64_t speakerCount_ = 0;
    int64_t totalFrames_ = 0;
    float frameRate_ = 0;
    std::optional<float> audioDuration_;
};

}  // namespace orvane

template <>
struct std::hash<orvane::SpeakerInfo> {
    // Declared noexcept, so an exception leaving hash() would end the program.
    size_t operator()(const orvane::SpeakerInfo& value) const noexcept { return value.hash(); }
};
