#include "Sonavel/Session/Processor.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioFileWriter.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/WorkQueue.h"

#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Engine/Speakers.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Session/MeetingLock.h"
#include "Sonavel/Services/Mnemar.h"
#include "Sonavel/Services/Summarizer.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/ErrorText.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/Keychain.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/RunMode.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace fs = std::filesystem;

namespace {

// How long a run's end waits for the cloud's newest copy of its meeting; past it, the result is
// stored over what is here.
constexpr double readCloudSeconds = 5;

constexpr const char* notSavedText = "não consegui salvar a reunião no banco de dados (disco cheio ou sem permissão?)";
constexpr const char* lockedKeyText =
    "a chave da API está no chaveiro do sistema, mas ele continua trancado (a senha não foi pedida ou não foi "
    "dada); destranque o chaveiro e use \"Refazer as notas\"";

// Whole tracks are transcribed one run at a time: runs side by side would share the cores and
// all end late, each with its windows' memory, while a recording's live chunks pass beside the
// one under way. A run reads its tracks only once its turn comes, so the runs waiting hold none.
std::mutex& tracksTurn() {
    static auto* turn = new std::mutex;  // outlives runs still going at exit
    return *turn;
}

Meeting deletedBeforeTheStart(const Meeting& m) {
    appLog().appendEntry("a reunião " + m.id + " foi apagada antes do processamento; nada foi salvo");
    return m;
}

// Reads one track: no value when the file is missing; throws when it exists but cannot be read.
std::optional<std::vector<float>> readTrack(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    try {
        return loadSamples(file);
    } catch (const std::exception& e) {
        throw std::runtime_error("não consegui ler " + file.filename().string() + ": " + describeFailure(e));
    }
}

// The messages of the steps that failed, one a line, as the meeting's error text; none without any.
std::optional<std::string> joinedErrors(const std::vector<std::string>& errors) {
    if (errors.empty()) return std::nullopt;
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
    return joined;
}

using nlohmann::json;

// A mark in the meeting's folder; none for an id that names no folder of its own.
std::optional<fs::path> markOf(const std::string& id, const char* mark) {
    const auto folder = Paths::meetingFolderInside(Paths::support() / "meetings", id);
    if (!folder) return std::nullopt;
    return *folder / mark;
}

bool hasMark(const std::string& id, const char* mark) {
    const auto file = markOf(id, mark);
    std::error_code ec;
    return file && fs::is_regular_file(fs::symlink_status(*file, ec));
}

// A mark that cannot be removed (its folder made read-only) is emptied where it is: emptied, it
// reads as no mark, and no later run, here or in the next process, takes up from what it said.
// Whether it is gone, or empty.
bool removeMark(const std::string& id, const char* mark) {
    const auto file = markOf(id, mark);
    if (!file) return true;
    std::error_code ec;
    if (fs::remove(*file, ec) || !fs::exists(fs::symlink_status(*file, ec))) return true;
    if (!fs::is_regular_file(fs::symlink_status(*file, ec))) return false;
    const int fd = ::open(file->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The meetings whose next run was asked to start over: a stage mark of an earlier run that could
// not be taken away (a folder or a disk made read-only) is not taken up from.
std::mutex startOverLock;
std::set<std::string>& startingOver() {
    static auto* ids = new std::set<std::string>;  // outlives runs still going at exit
    return *ids;
}

// The next run of the meeting starts over: whatever stage mark it finds (one whose removal did
// not take) is not its to take up.
void dropStageMark(const std::string& id) {
    (void)removeMark(id, Paths::runStageMark);
    std::lock_guard lock(startOverLock);
    startingOver().insert(id);
}

// Whether this run was asked to start over whatever mark it finds; asked once, for one run.
bool askedToStartOver(const std::string& id) {
    std::lock_guard lock(startOverLock);
    return startingOver().erase(id) > 0;
}

// Only in a folder already there: a meeting without one has no run to take up.
void leaveMark(const std::string& id, const char* mark, const std::string& text) {
    const auto file = markOf(id, mark);
    std::error_code ec;
    if (!file || !fs::is_directory(fs::symlink_status(file->parent_path(), ec))) return;
    (void)platform::replaceFile(*file, text);
}

std::string dumped(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// How far a run cut off had come: its transcript (with the speakers named and no echo) stored,
// or its notes too.
enum class Stage { transcript, notes };

// What a run cut off had made, as its mark keeps it: a row that holds something else (another
// machine's copy came in over it) is not the one it left. The transcript by its segments' ids
// (its texts are stored repaired), the notes by their texts (decoded as valid UTF-8).
json madeSoFar(const Meeting& m, Stage stage) {
    json ids = json::array();
    for (const Segment& s : m.segments) ids.push_back(s.id.lowercaseString());
    if (stage == Stage::transcript) return ids;
    json steps = json::array();
    for (const ActionItem& a : m.actionItems)
        steps.push_back({a.title, a.owners, a.details ? json(*a.details) : json()});
    return {{"segmentos", ids},
            {"notas", m.enhancedNotes ? json(*m.enhancedNotes) : json()},
            {"resumo", m.summary ? json(*m.summary) : json()},
            {"decisoes", m.decisions},
            {"passos", steps}};
}

// The run that stored `row` is taken up from there if it is cut off.
void leaveRunStage(const Meeting& row, Stage stage, const std::vector<std::string>& errors) {
    leaveMark(row.id, Paths::runStageMark,
              dumped(json{{"stage", stage == Stage::notes ? "notes" : "transcript"},
                          {"made", madeSoFar(row, stage)},
                          {"errors", errors}}));
}

struct CutRun {
    Stage stage = Stage::transcript;
    std::vector<std::string> errors;  // the steps that failed before the cut
};

// The stage mark a run left on `m`, still "processing" as that run left it; none without one, or
// for one that does not read.
std::optional<json> stageMarkOf(const Meeting& m) {
    if (m.status != MeetingStatus::processing || !hasMark(m.id, Paths::runStageMark)) return std::nullopt;
    const fs::path file = *markOf(m.id, Paths::runStageMark);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size > (std::uintmax_t(64) << 20)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json mark = json::parse(text, nullptr, false);
    if (!mark.is_object()) return std::nullopt;
    return mark;
}

// Where the run that left `m` as it is was cut off; none for a meeting that no run left so, or a
// mark that does not read.
std::optional<CutRun> cutRunOf(const Meeting& m) {
    const std::optional<json> read = stageMarkOf(m);
    if (!read) return std::nullopt;
    const json& mark = *read;
    const auto stage = mark.find("stage");
    const auto made = mark.find("made");
    const auto errors = mark.find("errors");
    if (stage == mark.end() || made == mark.end() || errors == mark.end() || !errors->is_array())
        return std::nullopt;
    const bool notes = *stage == "notes";
    if (!notes && *stage != "transcript") return std::nullopt;
    CutRun cut;
    cut.stage = notes ? Stage::notes : Stage::transcript;
    if (dumped(*made) != dumped(madeSoFar(m, cut.stage))) return std::nullopt;
    for (const json& e : *errors) {
        if (!e.is_string()) return std::nullopt;
        cut.errors.push_back(e.get<std::string>());
    }
    return cut;
}

// A track as it was when it was transcribed: the same file, at the same place in the meeting. The
// file's own time is only compared with itself: any write to it since makes it another track.
json trackPrint(const fs::path& file, double offset) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return json();
    return {{"size", std::int64_t(st.st_size)},
            {"sec", std::int64_t(st.st_mtim.tv_sec)},
            {"nsec", std::int64_t(st.st_mtim.tv_nsec)},
            {"offset", offset}};
}

const char* trackFile(Channel channel) { return channel == Channel::me ? "eu.caf" : "outros.caf"; }

// One track transcribed whole by a run, before the others' steps ran.
struct TrackMade {
    std::vector<Segment> segments;
    json print;  // the track as it was read
};
using TracksMade = std::map<Channel, TrackMade>;

// A run transcribes its tracks one after the other and separates the voices beside them: each
// track transcribed is kept at once in its mark, so that a run cut off during the other one or
// during the separation (the app quit, or was killed) is taken up without transcribing it again.
// Nothing of it goes into the row: the meeting shows its live transcript until the run's own.
void leaveTracksMade(const Meeting& row, const TracksMade& made) {
    json tracks = json::object();
    for (const auto& [channel, track] : made) {
        Meeting carrier;
        carrier.segments = track.segments;
        tracks[toString(channel)] = {{"file", track.print}, {"transcript", carrier.toJSON()}};
    }
    leaveMark(row.id, Paths::runStageMark,
              dumped(json{{"stage", "tracks"},
                          {"made", madeSoFar(row, Stage::transcript)},
                          {"tracks", tracks},
                          {"errors", json::array()}}));
}

// The tracks the run that left `m` as it is transcribed before it was cut off, each only while its
// file is the one it read and the row holds the transcript it began from (else another copy came
// in over it, or the tracks were made again).
TracksMade tracksOfCutRun(const Meeting& m, const fs::path& folder) {
    TracksMade found;
    const std::optional<json> mark = stageMarkOf(m);
    if (!mark) return found;
    const auto stage = mark->find("stage");
    const auto made = mark->find("made");
    const auto tracks = mark->find("tracks");
    if (stage == mark->end() || *stage != "tracks" || made == mark->end() || tracks == mark->end() ||
        !tracks->is_object() || dumped(*made) != dumped(madeSoFar(m, Stage::transcript)))
        return found;
    for (const Channel channel : {Channel::me, Channel::others}) {
        const auto track = tracks->find(toString(channel));
        if (track == tracks->end() || !track->is_object()) continue;
        const auto print = track->find("file");
        const auto transcript = track->find("transcript");
        if (print == track->end() || transcript == track->end() || !transcript->is_string()) continue;
        const json now = trackPrint(folder / trackFile(channel), channel == Channel::me ? m.micOffset : m.othersOffset);
        if (now.is_null() || dumped(*print) != dumped(now)) continue;
        try {
            std::vector<Segment> segments = Meeting::fromJSON(transcript->get<std::string>()).segments;
            const bool ownTrack = std::all_of(segments.begin(), segments.end(),
                                              [channel](const Segment& s) { return s.channel == channel; });
            if (ownTrack) found[channel] = {std::move(segments), now};
        } catch (const JSONDecodingError&) {
        }
    }
    return found;
}

}  // namespace

std::optional<std::string> Processor::missingAudio(const Meeting& m, const Store& store) {
    if (m.audioDeleted) return "o áudio desta reunião já foi apagado";
    if (!Paths::isValidMeetingID(m.id)) return std::nullopt;  // refused further on
    const fs::path folder = Paths::dir("meetings") / m.id;
    // A folder that is a link to elsewhere has tracks the store does not read: told as such, not as
    // none found.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
        try {
            (void)Paths::meeting(m.id);
        } catch (const PathsError& e) {
            return std::string(e.what());
        }
    }
    if (!store.hasTracks(m.id)) return "nenhuma faixa de áudio encontrada em " + folder.string();
    for (const auto& [track, channel] :
         {std::pair{"eu.caf", Channel::me}, std::pair{"outros.caf", Channel::others}}) {
        const bool transcribed = std::any_of(m.segments.begin(), m.segments.end(),
                                             [channel](const Segment& s) { return s.channel == channel; });
        std::error_code ec;
        if (transcribed && !fs::exists(folder / track, ec))
            return std::string("faixa de áudio ") + track + " não encontrada em " + folder.string() +
                   "; a transcrição foi mantida";
    }
    return std::nullopt;
}

std::optional<Date> Processor::completeCutTracks(const Meeting& meeting) {
    const auto folder = Paths::meetingFolderInside(Paths::support() / "meetings", meeting.id);
    if (!folder) return std::nullopt;
    std::optional<std::int64_t> longest;
    for (const char* track : {"eu.caf", "outros.caf"}) {
        if (auto frames = platform::AudioFileWriter::completeInterrupted(*folder / track))
            longest = std::max(longest.value_or(0), *frames);
    }
    if (!longest) return std::nullopt;
    // The tracks hold only the time the machine was awake: a recording that went on after a sleep
    // ran as long as its lock last noted, longer than its audio alone tells. The files' own times
    // are no measure: they follow a wall clock that may have been set during the call.
    double seconds = double(*longest) / 16000.0;
    if (const std::optional<double> ran = MeetingLock::recordedSeconds(*folder)) seconds = std::max(seconds, *ran);
    return addSeconds(meeting.startedAt, seconds);
}

std::optional<Meeting> Processor::refusedResult(const Meeting& result) {
    if (!result.error) return std::nullopt;
    const std::string& error = *result.error;
    const std::string line = std::string("\n") + notSavedText;
    Meeting meant = result;
    if (error == notSavedText) {
        meant.error.reset();
    } else if (error.size() > line.size() && error.compare(error.size() - line.size(), line.size(), line) == 0) {
        meant.error = error.substr(0, error.size() - line.size());
    } else {
        return std::nullopt;
    }
    return meant;
}

void Processor::startsOver(const std::string& id, bool lastAsked) {
    dropStageMark(id);
    if (lastAsked) removeMark(id, Paths::runQueuedMark);
}

void Processor::noteRunQueued(const std::string& id) {
    leaveMark(id, Paths::runQueuedMark, "");
}

void Processor::takingUpCutRun(const std::string& id) {
    if (!hasMark(id, Paths::runQueuedMark)) return;
    dropStageMark(id);
    removeMark(id, Paths::runQueuedMark);
}

bool Processor::notesServiceAvailable() {
    // A key the keyring keeps locked, or one a keyring that fails to answer may hold, is set all
    // the same: the meeting's error tells why its notes are missing, and the notes tab does not ask
    // for a key that may be there.
    bool keyLocked = false;
    std::string keyUnreadable;
    return Keychain::read(Keychain::apiKeyItem, keyLocked, keyUnreadable).has_value() || keyLocked ||
           !keyUnreadable.empty() || Summarizer::claudePath().has_value();
}

Meeting Processor::finish(const Meeting& meeting, bool retranscribe, bool summarize, bool exportAllowed,
                          Engine& engine) {
    Meeting m = meeting;
    const std::string ownerName = Settings::shared().ownerName();
    const std::string ownerEmail = Settings::shared().ownerEmail();

    // A run cut off once its transcript or its notes were stored goes on from there; any other
    // starts over.
    const bool freshStart = askedToStartOver(m.id);
    const std::optional<CutRun> resumed = freshStart ? std::nullopt : cutRunOf(m);
    const bool transcribing = retranscribe || m.segments.empty();
    // Cut off earlier, during one track or the separation of voices: the tracks it had transcribed.
    TracksMade tracksMade;
    if (!resumed && transcribing && !freshStart) {
        if (const auto folder = Paths::meetingFolderInside(Paths::support() / "meetings", m.id))
            tracksMade = tracksOfCutRun(m, *folder);
    }
    if (!resumed && tracksMade.empty()) removeMark(m.id, Paths::runStageMark);

    // A run that needs the audio and finds none here cannot start. Its failure is this machine's
    // only: saved without a new change time, it is not uploaded, and it never passes for a newer
    // copy of a meeting finished elsewhere.
    const bool needsAudio = !resumed && (retranscribe || m.segments.empty());
    if (const auto missing = needsAudio ? missingAudio(m, Store::shared()) : std::nullopt) {
        m.status = MeetingStatus::failed;
        m.error = *missing;
        const Store::SaveOver saved = Store::shared().saveUnlessDeleted(m, false);
        if (saved == Store::SaveOver::moved) return deletedBeforeTheStart(meeting);
        if (saved == Store::SaveOver::failed) appLog().error("a reunião " + m.id + " não foi salva");
        Alerts::failure("Problema ao processar " + m.title, *m.error, m.id);
        return m;
    }

    m.status = MeetingStatus::processing;
    m.error = std::nullopt;
    // Deleted since the caller read it (the user, a moment before this run began): it stays
    // deleted, and nothing of it is made.
    const Store::SaveOver start = Store::shared().saveUnlessDeleted(m, true);
    if (start == Store::SaveOver::moved) return deletedBeforeTheStart(meeting);
    const bool startStored = start == Store::SaveOver::stored;
    if (!startStored) appLog().error("a reunião " + m.id + " não foi salva");
    // The row as this run last stored it: what differs from it in the row is the user's edit.
    Meeting started = m;
    // A name given while the run goes on (taken in with what it stores on its way) stays.
    const std::string titleAtStart = m.title;

    // The user works on the meeting while it is processed: what they edited meanwhile is kept, and
    // a meeting they deleted is not brought back.
    enum class Ending { stored, notStored, deleted };
    auto noteDeleted = [&] {
        appLog().appendEntry("a reunião " + m.id + " foi apagada durante o processamento; o resultado não foi salvo");
    };
    auto deletedMeanwhile = [&] {
        if (!startStored || Store::shared().meeting(m.id)) return false;
        noteDeleted();
        return true;
    };
    // Deleted on another machine: the deletion waits for this run, and then removes the result here
    // too. Nothing of it goes to a notes service or the knowledge base, nor is it told as ready.
    bool toldElsewhere = false;
    auto deletedElsewhere = [&] {
        auto sync = Store::shared().sync();
        if (!sync || !sync->deletedElsewhere(m.id)) return false;
        if (!toldElsewhere)
            appLog().appendEntry("a reunião " + m.id + " foi apagada em outra máquina durante o processamento");
        toldElsewhere = true;
        return true;
    };
    auto storeResult = [&] {
        if (startStored) {
            // What the other machines changed meanwhile comes in first: stored over the copy this
            // run began from, the result would win over their edits everywhere.
            if (auto sync = Store::shared().sync()) sync->readCloud(readCloudSeconds);
            // The edits are read from the row inside the write that stores the result: one the app
            // stores in between (this run being the command line's) is not written over.
            const bool stored = Store::shared().update(m.id, [&](Meeting& current) {
                layOverRow(started, current, m);
                return true;
            });
            if (stored) return Ending::stored;
            if (!Store::shared().meeting(m.id)) {
                noteDeleted();
                return Ending::deleted;
            }
            appLog().error("a reunião " + m.id + " não foi salva");
            return Ending::notStored;
        }
        switch (Store::shared().saveUnlessDeleted(m, true)) {
            case Store::SaveOver::stored:
                return Ending::stored;
            case Store::SaveOver::moved:
                noteDeleted();
                return Ending::deleted;
            case Store::SaveOver::failed:
                break;
        }
        appLog().error("a reunião " + m.id + " não foi salva");
        return Ending::notStored;
    };

    std::vector<std::string> errors;
    auto failed = [&](const std::string& text) {
        m.status = MeetingStatus::failed;
        m.error = text;
        m.segments = meeting.segments;
        m.speakers = meeting.speakers;
        const Ending ending = storeResult();
        if (ending == Ending::stored) removeMark(m.id, Paths::runStageMark);
        if (ending == Ending::deleted || deletedElsewhere()) return m;
        // Told like any result the store refused, so that it is stored once the store takes it;
        // otherwise the row shows the run under way until the next start.
        if (ending == Ending::notStored) m.error = text + "\n" + notSavedText;
        Alerts::failure("Problema ao processar " + m.title, *m.error, m.id);
        return m;
    };

    // What the run made so far is kept at once, with the failures of its steps: cut off later (the
    // app quit during the notes or the export), it is taken up from there, and the transcript is
    // not made again nor the notes, paid for, asked again. This machine's own until the run's
    // result: not uploaded.
    auto keepSoFar = [&](Stage stage) {
        if (!startStored) return;
        Meeting kept;
        const bool stored = Store::shared().update(
            m.id,
            [&](Meeting& current) {
                layOverRow(started, current, m);
                kept = current;
                return true;
            },
            false);
        if (!stored) return;
        started = kept;
        leaveRunStage(kept, stage, errors);
    };

    // Taken up after a cut: what the run had made is in the row, its failures in the mark.
    if (resumed) errors = resumed->errors;
    bool goneElsewhere = false;
    if (!resumed) {
        fs::path folder;
        try {
            folder = Paths::meeting(m.id);
        } catch (const std::exception& e) {
            return failed(describeFailure(e));
        }

        std::vector<Segment> segs;
        std::vector<std::string> unreadable;       // why a track could not be read
        std::optional<std::vector<float>> others;  // kept for the speakers step
        bool othersLoaded = false;
        // The speakers of the call track are separated while that track is transcribed: the two
        // share the cores, and the separation does not depend on the transcript. Declared after
        // `others`, so it is waited for (the queue drains as it goes) before the samples go.
        std::optional<platform::WorkQueue> diarizer;
        std::future<std::optional<Diarization>> speakers;
        if (!retranscribe && !m.segments.empty()) {
            segs = m.segments;
        } else {
            if (m.audioDeleted) return failed("o áudio desta reunião já foi apagado");
            std::unique_lock turn(tracksTurn());
            // A track that cannot be read (its header cut, a damaged file) leaves the other one to be
            // transcribed; its words in the transcript stay as they were, and the run says why.
            auto read = [&](const char* track, Channel channel) -> std::optional<std::vector<float>> {
                try {
                    return readTrack(folder / track);
                } catch (const std::exception& e) {
                    // The call track's reason first, whichever was read first.
                    unreadable.insert(channel == Channel::others ? unreadable.begin() : unreadable.end(),
                                      describeFailure(e));
                    for (const auto& s : meeting.segments) {
                        if (s.channel == channel) segs.push_back(s);
                    }
                    return std::nullopt;
                }
            };
            try {
                bool anyTrack = false;
                // Each track once transcribed is kept, for a cut before the run's transcript is.
                auto made = [&](Channel channel, std::vector<Segment> got, const json& print) {
                    segs.insert(segs.end(), got.begin(), got.end());
                    if (print.is_null() || !startStored) return;
                    tracksMade[channel] = {std::move(got), print};
                    leaveTracksMade(started, tracksMade);
                };
                if (const auto kept = tracksMade.find(Channel::me); kept != tracksMade.end()) {
                    anyTrack = true;
                    segs.insert(segs.end(), kept->second.segments.begin(), kept->second.segments.end());
                } else {
                    const json mePrint = trackPrint(folder / "eu.caf", m.micOffset);
                    if (auto me = read("eu.caf", Channel::me)) {
                        anyTrack = true;
                        made(Channel::me, engine.transcribe(*me, m.micOffset, Channel::me, true), mePrint);
                    }
                }
                // Read only once the microphone's samples are gone: a long meeting's two tracks
                // held at once (about 230 MB an hour each) are what a laptop runs out of memory on.
                const json othersPrint = trackPrint(folder / "outros.caf", m.othersOffset);
                others = read("outros.caf", Channel::others);
                othersLoaded = true;
                if (others) {
                    const std::vector<float>& samples = *others;
                    diarizer.emplace();
                    speakers = diarizer->submit([&engine, &samples] { return engine.diarize(samples); });
                }
                if (others) {
                    anyTrack = true;
                    // Taken from the mark only as the file just read: the voices are separated
                    // from these samples.
                    const auto kept = tracksMade.find(Channel::others);
                    if (kept != tracksMade.end() && dumped(kept->second.print) == dumped(othersPrint)) {
                        segs.insert(segs.end(), kept->second.segments.begin(), kept->second.segments.end());
                    } else {
                        made(Channel::others, engine.transcribe(*others, m.othersOffset, Channel::others, true),
                             othersPrint);
                    }
                }
                turn.unlock();
                // No track at all is a failure, never a silent meeting: the transcript is kept.
                if (!anyTrack) {
                    if (unreadable.empty())
                        return failed("nenhuma faixa de áudio encontrada em " + folder.string());
                    return failed(*joinedErrors(unreadable));
                }
                errors.insert(errors.end(), unreadable.begin(), unreadable.end());
            } catch (const std::exception& e) {
                if (turn.owns_lock()) turn.unlock();
                return failed(describeFailure(e));
            }
            std::stable_sort(segs.begin(), segs.end(),
                             [](const Segment& a, const Segment& b) { return a.start < b.start; });
            m.segments = segs;
        }

        if (!m.audioDeleted) {
            if (!othersLoaded) {
                try {
                    others = readTrack(folder / "outros.caf");
                } catch (const std::exception&) {
                    others = std::nullopt;
                }
            }
            if (others) {
                try {
                    auto d = speakers.valid() ? speakers.get() : engine.diarize(*others);
                    others.reset();
                    if (d) {
                        std::vector<Segment> shifted = segs;
                        for (auto& s : shifted) {
                            s.start -= m.othersOffset;
                            s.end -= m.othersOffset;
                        }
                        Speakers::assign(shifted, *d);
                        for (std::size_t i = 0; i < segs.size(); ++i) segs[i].cluster = shifted[i].cluster;
                        std::set<int> used;
                        for (const auto& s : segs) {
                            if (s.cluster) used.insert(*s.cluster);
                        }
                        std::vector<SpeakerLabel> confirmed;
                        std::set<int> numbers;
                        for (const auto& l : m.speakers) {
                            // The first of two with one number wins.
                            if (l.confirmed && numbers.insert(l.cluster).second) confirmed.push_back(l);
                        }
                        // The names the user gave go with the voices they were given to, wherever
                        // this separation numbered them.
                        std::map<int, std::optional<std::vector<float>>> centroids;
                        for (int c : used) {
                            auto e = d->speakerCentroidEmbeddings.find(c);
                            centroids[c] = e == d->speakerCentroidEmbeddings.end()
                                               ? std::nullopt
                                               : std::optional<std::vector<float>>(e->second);
                        }
                        const std::vector<std::optional<int>> now = followVoices(confirmed, centroids);
                        std::map<int, SpeakerLabel> kept;
                        for (std::size_t i = 0; i < confirmed.size(); ++i) {
                            if (now[i]) kept.emplace(*now[i], confirmed[i]);
                        }
                        auto labels =
                            Speakers::label(d->speakerCentroidEmbeddings, used, m.attendees, ownerEmail);
                        for (auto& l : labels) {
                            if (auto k = kept.find(l.cluster); k != kept.end()) {
                                SpeakerLabel merged = k->second;
                                merged.cluster = l.cluster;
                                auto c = d->speakerCentroidEmbeddings.find(l.cluster);
                                merged.embedding = c == d->speakerCentroidEmbeddings.end()
                                                       ? std::nullopt
                                                       : std::optional<std::vector<float>>(c->second);
                                l = std::move(merged);
                            }
                        }
                        m.speakers = std::move(labels);
                    }
                } catch (const std::exception& e) {
                    errors.push_back(std::string("separação de vozes: ") + describeFailure(e));
                }
            }
        }
        others.reset();

        m.segments = Speakers::dropEcho(segs);

        if (m.segments.empty()) {
            m.status = MeetingStatus::done;
            m.summary = "Nenhuma fala detectada nesta gravação.";
            // No words in the track that was read says nothing of the one that could not be.
            m.error = joinedErrors(unreadable);
            const Ending ending = storeResult();
            if (ending == Ending::stored) removeMark(m.id, Paths::runStageMark);
            if (ending == Ending::deleted || deletedElsewhere()) return m;
            // A result that could not be stored is a failure, never a notice that all went well.
            if (ending == Ending::notStored) {
                m.error = m.error ? *m.error + "\n" + notSavedText : std::string(notSavedText);
                Alerts::failure("Problema ao processar " + m.title, *m.error, m.id);
                return m;
            }
            if (m.error) {
                Alerts::failure("Problema ao processar " + m.title, *m.error, m.id);
                return m;
            }
            if (!commandLineActive())
                Alerts::notify("Gravação sem fala",
                               isolated(noticeTitle(m.title)) + ": não detectei ninguém falando.", m.id);
            return m;
        }
    }
    if (!resumed || resumed->stage == Stage::transcript) {
        // What the user deleted meanwhile is sent to no notes service and no knowledge base.
        if (deletedMeanwhile()) return m;
        goneElsewhere = deletedElsewhere();
        // A key the keyring keeps locked, or a keyring that fails to answer, is not a missing key:
        // the user is told, rather than finding the meeting without notes as if no key were set.
        bool keyLocked = false;
        std::string keyUnreadable;
        bool notesMade = false;
        const bool notesService =
            !goneElsewhere && !m.skipSummary && summarize &&
            !Settings::matches(Settings::shared().noSummaryRules(), m.title, m.attendees) &&
            (Keychain::read(Keychain::apiKeyItem, keyLocked, keyUnreadable).has_value() ||
             Summarizer::claudePath().has_value());
        // Only when something that may be cut off comes after it.
        if (!resumed && !goneElsewhere && (notesService || (exportAllowed && Settings::shared().exportToMnemar())))
            keepSoFar(Stage::transcript);
        if (!notesService && keyLocked) {
            errors.push_back(std::string("notas do Claude: ") + lockedKeyText);
        } else if (!notesService && !keyUnreadable.empty()) {
            errors.push_back("notas do Claude: não consegui ler a chave da API: " + keyUnreadable +
                             "; as notas não foram feitas, use \"Refazer as notas\" quando o chaveiro responder");
        } else if (notesService) {
            try {
                NotesResult n = Summarizer::run(m, ownerName);
                // An answer with neither notes nor a summary holds no notes, whatever lists it
                // carries: taken, it would wipe the notes of an earlier run and be told as ready.
                if (showsNothing(trimWhitespaceAndNewlines(n.notas)) &&
                    showsNothing(trimWhitespaceAndNewlines(n.resumo)))
                    throw Summarizer::fail("a resposta veio vazia, sem notas e sem resumo; use \"Refazer as notas\"");
                // Taken without the blanks around it; a title of blanks (or of characters nobody sees)
                // only names nothing.
                const std::string title = trimWhitespaceAndNewlines(n.titulo);
                // Nor does one longer than a view shows: it would be read-only from then on, and the
                // user could never rename the meeting again.
                bool longerThanShown = false;
                (void)shownPart(title, titleShownCharacters, &longerThanShown);
                if (!m.eventID && m.title == titleAtStart && !showsNothing(title) && !longerThanShown)
                    m.title = title;
                m.enhancedNotes = n.notas;
                m.summary = n.resumo;
                m.decisions = n.decisoes;
                std::vector<ActionItem> earlier = std::move(m.actionItems);
                m.actionItems.clear();
                for (const auto& step : n.proximos_passos) {
                    ActionItem item{step.titulo, step.responsaveis,
                                    step.detalhes.empty() ? std::nullopt : std::optional(step.detalhes)};
                    // A step the notes give again word for word is the same step: what a newer
                    // version wrote into it stays. Each earlier step is that of one new step at most.
                    auto same = std::find_if(earlier.begin(), earlier.end(), [&](const ActionItem& e) {
                        return e.title == item.title && e.owners == item.owners && e.details == item.details;
                    });
                    if (same != earlier.end()) {
                        item.otherMembers = std::move(same->otherMembers);
                        earlier.erase(same);
                    }
                    m.actionItems.push_back(std::move(item));
                }
                for (const auto& f : n.falantes) {
                    // A name of white space names nobody; one with spaces around it is the name itself.
                    const std::string name = f.nome ? trimWhitespaceAndNewlines(*f.nome) : std::string();
                    if (showsNothing(name)) continue;
                    auto label =
                        std::find_if(m.speakers.begin(), m.speakers.end(), [&](const SpeakerLabel& l) {
                            return l.name == f.rotulo && l.source == "desconhecido";
                        });
                    if (label == m.speakers.end()) continue;
                    label->name = name;
                    label->email = std::nullopt;
                    for (const auto& a : m.attendees) {
                        if (a.name == name) {
                            label->email = a.email;
                            break;
                        }
                    }
                    label->source = "claude";
                }
                notesMade = true;
            } catch (const std::exception& e) {
                errors.push_back(std::string("notas do Claude: ") + describeFailure(e));
            }
        }
        if (notesMade) keepSoFar(Stage::notes);
    } else {
        goneElsewhere = deletedElsewhere();
    }

    if (deletedMeanwhile()) return m;
    const bool exporting =
        exportAllowed && Settings::shared().exportToMnemar() && Settings::shared().mnemarAvailable();
    if (exporting && startStored && !goneElsewhere && !deletedElsewhere()) {
        // The knowledge base gets the meeting as it is stored next: with what the user changed
        // meanwhile, here or on another machine (a new name, typed notes, a speaker), instead of
        // the title the notes model gave.
        if (auto sync = Store::shared().sync()) sync->readCloud(readCloudSeconds);
        if (deletedMeanwhile()) return m;
        if (const auto current = Store::shared().meeting(m.id)) keepEditsSince(started, *current, m);
    }
    goneElsewhere = goneElsewhere || deletedElsewhere();
    if (goneElsewhere) {
        // Stored all the same, so that the deletion waiting for it is applied, and not reprocessed.
    } else if (exportAllowed && Settings::shared().exportToMnemar() && !Settings::shared().mnemarAvailable()) {
        // The export is on and its folder is gone (removed, on a drive not mounted now): the
        // meeting did not reach the knowledge base, and the user is told so rather than "pronta".
        errors.push_back("mnemar: script do mnemar não encontrado em " + Mnemar::ingestScript());
    } else if (exportAllowed && Settings::shared().exportToMnemar()) {
        try {
            m.mnemarDocID = Mnemar::exportMeeting(m, ownerName, ownerEmail, [&] {
                return !startStored || Store::shared().meeting(m.id).has_value();
            });
            m.mnemarExportedAt = now();
        } catch (const std::exception& e) {
            errors.push_back(std::string("mnemar: ") + describeFailure(e));
        }
    }

    m.status = MeetingStatus::done;
    m.error = joinedErrors(errors);
    const Ending ending = storeResult();
    if (ending == Ending::stored) removeMark(m.id, Paths::runStageMark);
    if (ending == Ending::deleted || goneElsewhere || deletedElsewhere()) return m;
    if (ending == Ending::notStored) {
        m.error = m.error ? *m.error + "\n" + notSavedText : std::string(notSavedText);
        Alerts::failure("Problema ao processar " + m.title, *m.error, m.id);
    } else if (m.error) {
        Alerts::failure("Problema ao processar " + m.title, *m.error, m.id);
    } else if (!commandLineActive()) {
        Alerts::notify("Reunião pronta", noticeTitle(m.title), m.id);
    }
    return m;
}

}  // namespace sonavel
