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

    // A run stores its transcript once it is made, and its notes once they come, the meeting still
    // "processing", and leaves a mark in its folder until its result is stored. A run of a meeting
    // left so (the app quit, or was killed, during the notes or the export) takes up from there:
    // the transcript is not made again, nor the notes, made and paid for, asked for again. Each
    // track transcribed is kept too: a run cut during the other track, or while the voices are
    // separated, transcribes only what it had not.
    // Before a run the user asked for: it starts over whatever an earlier one left; with
    // `lastAsked`, no other waits behind it any more.
    static void startsOver(const std::string& id, bool lastAsked);
    // A run the user asked for waits behind one under way for the same meeting: that one, cut off,
    // is not taken up from its notes, but done again whole for the one behind it.
    static void noteRunQueued(const std::string& id);
    // Before a run that takes up a meeting cut off as it was left (the next start, the command
    // line's resume): one that had another waiting behind it is done again whole.
    static void takingUpCutRun(const std::string& id);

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
