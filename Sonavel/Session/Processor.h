#pragma once

#include <optional>

#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Store/Meeting.h"

namespace sonavel {

class Store;

// Turns a recorded meeting into its finished form: transcripts of both tracks, named speakers,
// no echo, notes, the knowledge-base export; stores it and tells the user.
class Processor {
public:
    Processor() = delete;

    // Never throws: every failure ends up in the returned (and stored) meeting. exportAllowed
    // false leaves this run out of the knowledge-base export without touching the setting.
    static Meeting finish(const Meeting& meeting, bool retranscribe, bool summarize, bool exportAllowed = true,
                          Engine& engine = Engine::shared());

    static bool notesServiceAvailable();

    // Why the meeting's transcription cannot be made again from the audio here, if it cannot: the
    // audio was deleted, no track is here, or a track is gone whose words are in the transcript (a
    // file deleted by hand, a backup restored without it): transcribing the other one alone would
    // throw those words away.
    static std::optional<std::string> missingAudio(const Meeting& meeting, const Store& store);

    // A result of finish() that the store refused (a full disk), as it was meant to be stored:
    // without the line that tells the user it was not. None for a result that was stored, or not
    // meant to be (its meeting deleted meanwhile).
    static std::optional<Meeting> refusedResult(const Meeting& result);

    // The tracks of a recording that a crash or a kill cut off: completes their headers (their data
    // size was left unknown while they were written) and returns the meeting's start plus the longer
    // track's length, its true end, or when the tracks were last written where that is later (the
    // machine slept during the recording). No value without a readable track.
    static std::optional<Date> completeCutTracks(const Meeting& meeting);
};

}  // namespace sonavel
