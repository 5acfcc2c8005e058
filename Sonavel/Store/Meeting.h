#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavel/Support/Attendee.h"
#include "Sonavel/Support/Date.h"
#include "Sonavel/Support/UUID.h"

namespace sonavel {

// Thrown when a JSON text does not read as one of the meeting types; the whole value fails.
class JSONDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when a value cannot be written as JSON (a voice embedding holding a non-finite number).
class JSONEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Channel { me, others };
enum class MeetingStatus { recording, processing, done, failed };

std::string toString(Channel channel);
std::string toString(MeetingStatus status);
// Exact text values only ("me", "others"; "recording", "processing", "done", "failed").
std::optional<Channel> channelFromString(std::string_view text);
std::optional<MeetingStatus> meetingStatusFromString(std::string_view text);

// One transcribed stretch of one track; times in seconds from the meeting's origin.
struct Segment {
    UUID id;  // fresh random id unless one is given
    Channel channel = Channel::me;
    double start = 0;
    double end = 0;
    std::string text;
    std::optional<int> cluster;  // diarization cluster of a call-track segment
    // Members this version does not know (a newer version's), as the JSON text they came in
    // ("key":value,...): written back as they came, so an edit here does not drop them.
    std::string otherMembers{};

    friend bool operator==(const Segment&, const Segment&) = default;
};

// The name given to one diarization cluster of the call track.
struct SpeakerLabel {
    int cluster = 0;
    std::string name;
    std::optional<std::string> email;
    std::string source;  // "manual", "voz", "agenda", "claude", "desconhecido"
    bool confirmed = false;
    std::optional<std::vector<float>> embedding;  // the cluster's centroid, when known
    std::string otherMembers{};  // as a Segment's

    friend bool operator==(const SpeakerLabel&, const SpeakerLabel&) = default;
};

struct ActionItem {
    std::string title;
    std::string owners;  // one text naming the responsible people
    std::optional<std::string> details;
    std::string otherMembers{};  // as a Segment's

    friend bool operator==(const ActionItem&, const ActionItem&) = default;
};

// The stored voice of a known person.
struct VoiceProfile {
    std::string key;
    std::string name;
    std::optional<std::string> email;
    std::string model;  // "orvane-pyannote" for profiles made from the speaker package
    std::vector<float> embedding;
    std::int64_t samples = 0;
    std::string updated_at;  // ISO 8601 text as the voice-learning step writes it
    std::string otherMembers{};  // as a Segment's

    friend bool operator==(const VoiceProfile&, const VoiceProfile&) = default;

    // Throws JSONEncodingError when the embedding holds a non-finite number.
    std::string toJSON() const;
    static VoiceProfile fromJSON(std::string_view json);  // throws JSONDecodingError
    static std::string arrayToJSON(const std::vector<VoiceProfile>& profiles);
    static std::vector<VoiceProfile> arrayFromJSON(std::string_view json);  // throws JSONDecodingError
};

// The application's record of a meeting. Meetings have no equality: lists find them by id.
struct Meeting {
    std::string id = UUID().lowercaseString();
    std::string title;
    Date startedAt = now();
    std::optional<Date> endedAt;
    std::optional<std::string> app;  // call application's name, "manual" or "cli"
    std::optional<std::string> eventID;
    std::vector<Attendee> attendees;
    std::string notes;
    std::optional<std::string> enhancedNotes;
    std::optional<std::string> summary;
    std::vector<std::string> decisions;
    std::vector<ActionItem> actionItems;
    std::vector<Segment> segments;
    std::vector<SpeakerLabel> speakers;
    MeetingStatus status = MeetingStatus::recording;
    std::optional<std::string> error;
    bool skipSummary = false;
    double micOffset = 0;
    double othersOffset = 0;
    bool audioDeleted = false;
    std::optional<std::int64_t> mnemarDocID;
    std::optional<Date> mnemarExportedAt;
    std::optional<Date> updatedAt;
    std::string otherMembers{};  // as a Segment's

    // Compact JSON with the field names as keys; absent optionals are left out and dates are
    // written in whole seconds. Non-finite numbers are never written: an embedding holding one is
    // left out, and any other such number is written as 0, so the meeting can always be stored.
    std::string toJSON() const;
    static Meeting fromJSON(std::string_view json);  // throws JSONDecodingError

    // One line per segment, stably sorted by start: "[hh:mm:ss] Speaker: text".
    std::string transcriptText(const std::string& owner) const;
    // The display name of a segment's speaker.
    std::string speakerName(const Segment& segment, const std::string& owner) const;
};

// A name as it is written into a line of text: line breaks and other control characters become
// one space, and none is left at either end.
std::string oneLineName(std::string_view name);

// A speaker's name as each line of the transcript and each utterance of the export carry it: as
// much of it as a view shows, with its " (provável)" mark. A name comes from outside (an invite,
// a voice pulled from elsewhere, the notes model) and repeats on every line of its speaker.
std::string shownSpeakerName(std::string name);

// The notes model titles only a meeting that nobody named. One from a calendar event keeps the
// event's title, one named on the command line its `--title`, and one the user renamed the name
// they gave: such a meeting has an `eventID`, this mark for the user's rename.
inline constexpr const char* renamedByUser = "manual";

// The cosine distance of two voice embeddings: 2.0 when the lengths differ, either is empty or has
// no energy, or the result is not a number.
float voiceDistance(const std::vector<float>& a, const std::vector<float>& b);

// Where speakers named before a new separation of the same call track are in it. Each separation
// numbers its clusters anew: another build of the models, or the track taken up again, may number
// them in another order, or find more or fewer. For each of `earlier`: the cluster of `now`
// (number, centroid) whose centroid lies nearest its embedding, within the distance that names an
// invitee by a stored voice, nearest pairs first and one cluster each (on equal distances its own
// number first); none when its voice is in no cluster. A label whose embedding compares with no
// centroid (none stored, another model's), or with none of its own number, keeps its number when
// `now` has it and no voice took it.
std::vector<std::optional<int>> followVoices(const std::vector<SpeakerLabel>& earlier,
                                             const std::map<int, std::optional<std::vector<float>>>& now);

// Work that took a meeting from its stored row and ran for a while (processing, the end of a
// recording) writes its result back with this first: the user's edits that the row holds now and
// did not hold when the work took it (`before`) are laid over `result`, so they are not written
// over with the older text. Those are the title (kept from then on), the typed notes and the
// speakers the user named.
void keepEditsSince(const Meeting& before, const Meeting& current, Meeting& result);

// The same, where the result is stored inside the write that read `row`: the result, with those
// edits, replaces the row, and its change stamp is never older than the row's.
void layOverRow(const Meeting& before, Meeting& row, Meeting& result);

}  // namespace sonavel
