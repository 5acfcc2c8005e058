#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "Sonavel/Session/RecordingSession.h"
#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Support/Date.h"

class QTimer;

namespace platform {
class NotificationCenter;
class UserDefaults;
class WorkQueue;
struct CalendarEvent;
}  // namespace platform

namespace sonavel {

class Agenda;
class Cloud;
class MeetingLock;
class Settings;
class Store;

// Everything the application model reaches outside itself. `live()` fills each with the real
// thing; tests replace what they stand in for (the clock, the call detector, the session...).
struct AppServices {
    std::function<Date()> now;
    // The time the machine has been awake: the monotonic clock, which stands still while it sleeps
    // and is never set. How long a call has been quiet is measured on it. Unset, `now` stands in.
    std::function<std::chrono::nanoseconds()> awake;
    // Whether a time server set the wall clock (see wallClockSynchronized). Unset, it is trusted.
    std::function<bool()> clockSynchronized;
    // The display name of the call application taking audio input, or none. Throws when it cannot
    // tell (the sound server does not answer).
    std::function<std::optional<std::string>()> activeCallApp;
    // Whether the call application of that display name is still in its call on the sound server:
    // it plays, or it records although another call application is the one named above (the
    // server lists that one first). Throws like activeCallApp. Unset, only the input counts.
    std::function<bool(const std::string& app)> callAppPlays;
    // The call check asks those two on a worker of its own, and judges the answer back on the
    // main thread: a sound server that hangs holds each request for seconds. Unset, the check asks
    // on the calling thread and has judged when tick() returns.
    bool askCallsOnWorker = false;
    SessionFactory makeSession;
    // Cloud account present and its token stored.
    std::function<bool()> signedIn;
    // Queue a full sync or a pull; both return at once.
    std::function<void()> syncFull;
    std::function<void()> syncPull;
    // At boot: brings up the cloud account (so that the store reports its changes to the sync) and
    // has `reload` run on the context's thread each time a pull applied meetings.
    std::function<void(QObject* context, std::function<void()> reload)> watchPulls;
    // Model preparation; each throws on failure.
    std::function<void()> prepareWhisper;
    std::function<void()> prepareSpeakers;
    // Post-meeting processing (blocks; run off the main thread).
    std::function<Meeting(const Meeting&, bool retranscribe, bool summarize)> finish;
    // Knowledge base: export (returns the document id, throws), voice learning and exchange.
    std::function<std::int64_t(const Meeting&, const std::string& owner, const std::string& email)> exportMeeting;
    std::function<std::optional<VoiceProfile>(const SpeakerLabel&)> learnVoice;
    std::function<void(const std::vector<VoiceProfile>&)> pushVoices;
    std::function<void()> pullVoices;
    // Permission step: the system-audio probe, whether a microphone can be used, the login item.
    std::function<void()> probeSystemAudio;
    std::function<bool()> microphoneAvailable;
    std::function<bool()> registerLoginItem;
    // Puts a text on the desktop clipboard; false when there is no clipboard to put it on.
    std::function<bool(const std::string&)> copyText;
    // Shows and hides the recording pill (the views install these).
    std::function<void(RecordingSession&)> showPill;
    std::function<void()> hidePill;

    std::shared_ptr<platform::NotificationCenter> notifications;
    std::shared_ptr<Agenda> agenda;
    Store* store = nullptr;
    Settings* settings = nullptr;
    platform::UserDefaults* defaults = nullptr;

    static AppServices live();
    // The parts of live() that reach the sound server: the recording session, the call detector,
    // the system-audio probe and the microphone check.
    void useSoundServer();
    // The parts of live() that reach the cloud account.
    void useCloud(Cloud& cloud);
    // The export to the user's knowledge base through its script, over `store` (set first): a
    // meeting deleted while the script's python3 is looked for goes into no knowledge base.
    void useKnowledgeBase();
};

// The next video meeting of the calendar, for the tray panel.
struct NextEvent {
    std::string title;
    Date start;
};

// The application model of the desktop process: the running recording, the meeting list, the
// search text, the model status and the meetings being processed, published as properties the
// views observe. Lives on the main thread (the Qt event loop); blocking work (stopping a session,
// processing, exports, model preparation, sync) runs on background workers and comes back to the
// main thread to publish.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool recording READ recording NOTIFY sessionChanged)
    Q_PROPERTY(std::vector<sonavel::Meeting> meetings READ meetings NOTIFY meetingsChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(QString engineStatus READ engineStatus NOTIFY engineStatusChanged)
    Q_PROPERTY(std::optional<double> modelProgress READ modelProgress NOTIFY modelProgressChanged)
    Q_PROPERTY(std::set<std::string> processing READ processing NOTIFY processingChanged)

public:
    static constexpr int tickMilliseconds = 2000;
    static constexpr int watchdogMilliseconds = 600'000;
    static constexpr int retentionMilliseconds = 21'600'000;
    static constexpr int pullMilliseconds = 600'000;
    static constexpr const char* loadingStatus = "carregando modelos…";
    static constexpr const char* readyStatus = "modelos prontos";
    static constexpr const char* failedStatus = "erro nos modelos";

    // The model of the process, over AppServices::live(); made on first use, on the main thread.
    static AppState& shared();

    explicit AppState(AppServices services, QObject* parent = nullptr);
    ~AppState() override;

    // --- published state
    bool recording() const { return session_ != nullptr; }
    // The running recording, or none.
    RecordingSession* session() const { return session_.get(); }
    const std::vector<Meeting>& meetings() const { return meetings_; }
    QString query() const { return query_; }
    // Stores the text and lists the meetings for it off the main thread (a search over many
    // meetings takes longer than a keystroke may wait). The list is published when the store
    // answers, and only for the latest text: the answer to an earlier one is dropped, and a text
    // typed while a search runs is searched once that one ends.
    void setQuery(const QString& text);
    // Whether a listing for the search text is still on its way.
    bool searching() const { return searching_; }
    QString engineStatus() const { return engineStatus_; }
    std::optional<double> modelProgress() const { return modelProgress_; }
    const std::set<std::string>& processing() const { return processing_; }

    // The outside services; the views install their hooks (pill, clipboard) before boot.
    AppServices& services() { return s_; }

    // The model's clock: the services' `now`.
    Date now() const;

    // --- not published
    Date lastCallSeen() const { return lastCallSeen_; }
    bool suppressedUntilCallEnds() const { return suppressedUntilCallEnds_; }
    Date installedAt() const { return installedAt_; }
    bool booted() const { return booted_; }

    // Once, at launch: notifications, the list, the model status, permissions (after onboarding),
    // model preparation, recovery, the four timers, the cloud sync, retention.
    void boot();
    // After onboarding (and at each boot once it is done): login item, notification permission,
    // calendar and microphone access, the system-audio probe, the voice pull.
    void permissionsDone();
    // The 2-second call check; the timer calls it. With askCallsOnWorker the sound server's answer
    // is judged once it comes back; a tick while one is on its way asks nothing.
    void tick();
    // Whether the call check's question is still on its way.
    bool checkingCall() const { return checkingCall_; }
    // Whether the call check's last question was answered: false while the sound server is not
    // running or does not answer, when no call can be noticed. True until the first answer.
    bool hearsCalls() const { return hearsCalls_; }

    // Starts a recording for a detected call application, or "manual" for one the user starts.
    // Nothing starts once the app is quitting.
    void start(const std::string& app);
    // Stops the running recording: keeps and processes it, or deletes it.
    void stop(bool discard);
    // Stops and deletes the recording of that meeting only while it is the one running.
    void stopAndDiscard(const std::string& meetingID);

    // Warns once about each ended video meeting of the last three hours that was not recorded.
    // The calendar is read on a worker; the events are judged back on the main thread.
    void watchdog();
    // Sends meetings left recording or processing by an earlier run through processing again,
    // once the recordings it discarded and left unfinished are removed.
    void recoverInterrupted();
    // Computed on every read; reads the calendar on the calling thread.
    std::optional<NextEvent> nextEvent();
    // The next event as last read; refreshNextEvent() reads the calendar again on a worker (one
    // read at a time) and signals nextEventChanged when the answer changed. The views use these,
    // so a calendar that is slow to answer never holds the main thread.
    const std::optional<NextEvent>& upcomingEvent() const { return upcoming_; }
    void refreshNextEvent();

    // Runs the post-meeting processor off the main thread; `processing` holds the id meanwhile.
    // `done` runs on the main thread afterwards. A meeting that another process is processing
    // (the command line) is left to it.
    void process(const Meeting& meeting, bool retranscribe, bool summarize, std::function<void()> done = {});
    // A failed meeting's "Tentar de novo": processed again with new notes, transcribed again only
    // when the audio its transcript came from is all here.
    void retry(const Meeting& meeting);
    // Stores the user's edits (title, notes, speakers) over the stored meeting and reloads. With
    // `from`, the copy the user began editing, only the fields that differ from it are stored.
    // The write is made off the main thread, one edit after the other in the order asked (a
    // four-hour meeting's row takes tens of milliseconds to read and write again, at every typed
    // notes' save and every name); the list is read again once it is in, and `then` runs then,
    // when the edit was stored.
    // Until then `meetings()` holds the edit, as every list read meanwhile does.
    void saveEdited(const Meeting& meeting, const std::optional<Meeting>& from = std::nullopt,
                    std::function<void()> then = {});
    // Returns once every edit asked for so far is stored (or refused).
    void waitForSaves();
    // A successful export clears the error text the meeting was sent with, unless `clearsError`
    // is false.
    void exportToMnemar(const Meeting& meeting, bool clearsError = true);
    // `from`, as for `saveEdited`: the copy the pane last had from the store. Returns whether the
    // name is to be stored (false for a blank name or a cluster without a label).
    bool confirmSpeaker(const Meeting& meeting, int cluster, const std::string& name,
                        const std::optional<Meeting>& from = std::nullopt);

    // The user deleted this meeting here: it leaves the published list at once, before the list
    // is read again (a search answers later), so no pane goes on showing it to be edited or
    // processed back into the store. A stopped recording whose tracks are still being closed
    // loses its folder again once they are (the closing puts a removed track back).
    void deleted(const std::string& id);

    // Puts the recording notice on the clipboard; false when nothing could be copied.
    bool copyNotice();
    // Deletes the audio of finished meetings older than the retention setting.
    void retention();

    // A notification action the user chose.
    void handleNotificationAction(const std::string& notificationIdentifier, const std::string& actionIdentifier);

    // Blocks (running the event loop) until the background work started so far has come back.
    // For the command line's tests and orderly shutdown.
    void waitForBackgroundWork();
    // At the exit: blocks until the background work that must end before the process does has
    // come back: the drains of stopped recordings and discarded folders, not the runs of processing
    // nor the launch's model preparation (a first download can take many minutes, and what it
    // fetched is resumed at the next launch). Returns whether a run or the preparation is still
    // under way.
    bool waitForWorkBeforeExit();
    // Ends the process at an exit that waitForWorkBeforeExit left work running for. What the runs
    // under way started outside the process (the notes tool, the knowledge-base script) ends with
    // it, as at a logout: left alone it would go on unseen, the notes still billed and an older
    // copy of the meeting still being written into the knowledge base after the next start has
    // sent the new one. The next start does those runs again.
    [[noreturn]] static void endWithWorkUnderWay(int status);
    // The user quit: the timers stop (no call check, pull or sweep), no recording and no queued run
    // starts any more, and a run under way is left to the exit (the next start does it again). A
    // recording still running keeps the notes typed so far in its stored row, for the next start,
    // and its "Gravando" notice is taken down.
    void prepareToQuit();
    // At the exit, after prepareToQuit and before waitForWorkBeforeExit: a recording still
    // running ends here, before anything of the process is taken down under its threads. Both
    // captures stop and both track files are closed whole; the row keeps the end and the typed
    // notes, and the next start processes the tracks as it does those of a recording the app
    // closed on. Nothing more is transcribed live (the engine may be held by a run for a long
    // time). Returns whether the session's live loop still runs (in a transcription): the
    // process must then end as with work under way.
    bool endRecordingAtExit();

signals:
    void sessionChanged();
    void meetingsChanged();
    void queryChanged();
    void engineStatusChanged();
    void modelProgressChanged();
    void processingChanged();
    void nextEventChanged();
    void hearsCallsChanged();
    // The running recording is about to end (a stop, kept or deleted, or the quit), while it is
    // still the running one: a view hands over what the user has on screen but not yet in it.
    void recordingEnding(bool kept);

private:
    // What the call check learned from the sound server. `plays` is asked only for the recorded
    // call app, and only when another app or none records: unset when not asked or not answered.
    struct CallAnswer {
        bool answered = false;
        std::optional<std::string> app;
        bool playsAsked = false;
        std::optional<bool> plays;
    };
    static CallAnswer askCalls(const std::function<std::optional<std::string>()>& activeCallApp,
                               const std::function<bool(const std::string&)>& callAppPlays,
                               const std::optional<std::string>& recordedApp);
    // The call check's decision on an answer asked at `t` (awake `up`).
    void judgeCalls(const CallAnswer& answer, Date t, std::chrono::nanoseconds up);
    // Stores the running recording's typed notes when they changed since the last time.
    void keepTypedNotes();
    // Stores the rows of ended recordings that the store refused at their stop, and the results of
    // runs it refused at their end; deletes the discarded recordings whose deletion it refused.
    void storeRefusedRows();
    // The meeting was recorded or processed here: its folder here holds the lock file of either.
    bool processedHere(const std::string& id) const;
    // The mark a quit leaves on a meeting whose run it did not wait for (`true`), or its removal
    // once a run is asked for while the app goes on (a kill cutting that run is told as one).
    static void markLeftAtQuit(const std::string& id, bool left);
    static bool leftAtQuit(const std::string& id);
    // Whether a time server set the wall clock, as far as this process can tell.
    bool clockSet() const;
    // Tells the store whether the times of meeting `id`, just read off the wall clock, can be
    // trusted to age it by.
    void noteClock(const std::string& id);
    // Leaves the recording's meeting in its folder while the store has refused its row (`m`), or
    // takes it away once a row is stored (none).
    static void markUnstoredRow(const std::string& id, const Meeting* m);
    // Stores the rows of recordings an earlier run left with only their folder's mark (the store
    // refused the row and the app ended before a later try), so that recovery takes them up.
    // Those another process still records are tried again at each tick.
    void adoptUnstoredRows();
    // One folder's mark: false while another process records the meeting.
    bool adoptUnstoredRow(const std::string& id);
    enum class Recovery { started, leftAlone, held };
    // Processes one interrupted meeting again, unless it is not this machine's to finish or
    // another process holds it (`held`).
    Recovery recover(const Meeting& m, Date t);
    // The meetings that another process held when this one started (the app quitting, its last
    // run or recording still ending): recovered once that process lets them go.
    void recoverLetGo();
    // Lists the meetings for the current text: at once without a text, otherwise as setQuery does.
    void reload();
    void search();
    // Speech, then speakers, off the main thread; the status ends ready or failed (with an alert).
    void prepareModels();
    // A preparation ended that no caller of the model reports (one started by a transcription).
    void preparationEnded(bool loaded);
    void setEngineStatus(const QString& status);
    void setModelProgress(std::optional<double> progress);
    void post(const std::string& title, const std::string& body, const std::string& identifier = {},
              const std::string& category = {}, bool sound = true);
    // The running recording's notice, with its actions ("Copiar aviso", "Parar e apagar").
    void postRecordingNotice(bool sound);
    // Runs `work` on a background worker (of `queue`, else the shared ones), then `then` on the
    // main thread (unless this is gone).
    void background(std::function<void()> work, std::function<void()> then = {},
                    platform::WorkQueue* queue = nullptr);
    std::chrono::nanoseconds awake() const;
    bool signedIn() const;
    // Keeps a discarded session until nothing of it runs, then lets it go (on the main thread).
    void retire(std::shared_ptr<RecordingSession> session);
    // Removes the folders of recordings discarded by an earlier run that ended before their
    // tracks were closed, and their rows if still there.
    void removeDiscarded();
    // Removes one discarded recording; false while another process still closes its tracks.
    bool removeDiscarded(const std::string& id);
    void reapRetired();
    // A run of processing for the meeting begins or ends; `processing` holds its id while any runs.
    void beginRun(const std::string& id);
    void endRun(const std::string& id);
    void startNextRun(const std::string& id);
    void exportEnded(const std::string& id);
    // The stored row shows a run asked for as under way, so that one cut off before it begins is
    // taken up at the next start.
    void noteRunWaiting(const std::string& id);
    static void markRunWaiting(Store& store, const std::string& id);
    // process(); `recording` (the lock of the recording that made the meeting) is let go once the
    // run holds the meeting, so that no other process takes it for a run cut short in between.
    // `stored`: the meeting's row was stored just before, so a missing row is one deleted since.
    void runProcess(const Meeting& meeting, bool retranscribe, bool summarize, std::function<void()> done,
                    std::shared_ptr<MeetingLock> recording, bool stored);
    void judgeMissed(const std::vector<platform::CalendarEvent>& events, Date t);

    AppServices s_;
    std::unique_ptr<RecordingSession> session_;
    std::string notesKept_;  // the running recording's typed notes as last stored
    bool recordingStored_ = false;  // the running recording's row is in the store
    // Ended recordings whose row the store refused at the stop (a full disk), tried again at each
    // tick: without it a crash or a quit leaves the tracks with no meeting, or without the notes
    // typed since the last row that was stored. The same for the result of a run refused at its
    // end: without it the meeting shows "processing" with nothing running until the next start,
    // which transcribes, asks for the notes and exports it all over again.
    struct RefusedRow {
        Meeting meeting;
        bool storedBefore = false;  // an earlier row of it was stored: its absence is a deletion
        bool result = false;        // a run's result
        // A result's: the row as stored when the result was refused; the user's edits since are
        // laid over the result.
        std::optional<Meeting> rowThen;
    };
    // On the worker, after a run: its result when the store refused it.
    static std::optional<RefusedRow> refusedResult(Store& store, const Meeting& result);
    std::vector<RefusedRow> refusedRows_;
    // Discarded recordings whose row the store refused to delete (its audio went at once): tried
    // again at each tick, or the row shows a recording under way for good, which no start takes up.
    std::vector<std::string> refusedDeletes_;
    // An edit that found its meeting deleted by someone else: the typing goes to the clipboard and
    // the user is told. `from` as for saveEdited.
    void keepTypingOfDeleted(const Meeting& edited, const std::optional<Meeting>& from);
    std::shared_ptr<MeetingLock> recordingLock_;  // the session's meeting, while it records
    // Stopped recordings whose drain (and the closing of their tracks) has not come back, and of
    // those the ones the user deleted meanwhile: their folder goes again once the tracks are closed.
    std::set<std::string> draining_;
    std::set<std::string> deletedWhileDraining_;
    // Meetings the user deleted here: an edit of one that comes to the store after is the user's
    // to drop. One deleted elsewhere (a pull, another program) drops typing the user meant to keep.
    std::set<std::string> deletedHere_;
    std::vector<std::shared_ptr<RecordingSession>> retired_;  // discarded, their loops still ending
    // Discarded recordings whose tracks are still being closed, their folders still there.
    std::shared_ptr<std::atomic<int>> discardsClosing_ = std::make_shared<std::atomic<int>>(0);
    std::vector<Meeting> meetings_;
    QString query_;
    QString engineStatus_ = QString::fromUtf8(loadingStatus);
    std::optional<double> modelProgress_;
    std::set<std::string> processing_;
    std::set<std::string> heldAtStart_;  // interrupted meetings another process held at the start
    std::set<std::string> unstoredHeld_;  // rows only in their folder's mark, their recording held elsewhere
    // Discarded recordings another process still closed at the start: removed once it lets go,
    // should it end before it removes them itself.
    std::set<std::string> discardedHeld_;
    std::map<std::string, int> runs_;  // runs of processing asked for and not ended, per meeting
    std::set<std::string> exportAfterRuns_;  // speakers named during a run: exported once it ends
    // Per meeting, the exports asked for and not yet ended, the first under way: one after the
    // other, so that an older copy never lands in the knowledge base after a newer one.
    std::map<std::string, std::deque<std::function<void()>>> waitingExports_;
    // Per meeting, the runs of process() in the order asked; the first is the one under way.
    std::map<std::string, std::deque<std::function<void()>>> waitingRuns_;
    // A run's meeting lock kept for the next run of the meeting, until that one takes it.
    std::map<std::string, std::shared_ptr<MeetingLock>> handedLocks_;
    // Per meeting, the runs asked for and not yet ended, as the workers read it.
    std::map<std::string, std::shared_ptr<std::atomic<int>>> runsAsked_;
    std::optional<NextEvent> upcoming_;
    bool readingNextEvent_ = false;
    // When the calendar was last read for the next event, on the awake and the wall clock.
    struct ClockReading {
        std::chrono::nanoseconds awake;
        Date wall;
    };
    std::optional<ClockReading> lastNextEventRead_;
    Date lastCallSeen_{};  // the distant past: the epoch (time points are 64-bit nanoseconds)
    std::optional<std::chrono::nanoseconds> lastCallAwake_;  // the same moment on the awake clock
    bool suppressedUntilCallEnds_ = false;
    std::vector<QTimer*> timers_;
    Date installedAt_;
    // Whether the last tick found the wall clock set by a time server.
    bool clockSetSeen_ = false;
    bool booted_ = false;
    bool quitting_ = false;
    bool preparingModels_ = false;
    int pending_ = 0;  // background jobs not yet back on the main thread
    // Of those, the runs of processing: a quit does not wait for them. One not yet begun is left
    // to the next start; one under way is cut off as a kill would cut it.
    int runJobs_ = 0;
    std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
    // The drains of stopped recordings, on a worker of their own: a quit waits for them, and the
    // runners may all be held by runs it does not wait for.
    std::unique_ptr<platform::WorkQueue> drainer_;
    std::unique_ptr<platform::WorkQueue> workers_;
    // The runs of processing, on workers of their own: after a day of calls they may take all of
    // them for hours, while an export, a voice named, the pulls and the calendar reads go on.
    std::unique_ptr<platform::WorkQueue> runners_;
    // Listings: each one counts; only the answer to the latest is published.
    std::uint64_t listing_ = 0;
    // The store's count of writes by other processes as of the last look (see tick()).
    std::optional<std::uint64_t> outsideWritesSeen_;
    bool searching_ = false;
    bool searchAgain_ = false;
    std::unique_ptr<platform::WorkQueue> searcher_;
    // The user's edits, written in the order they were made.
    std::unique_ptr<platform::WorkQueue> saver_;
    // Those not yet written, in that order, laid over every list read meanwhile.
    struct UnsavedEdit;
    std::deque<std::shared_ptr<const UnsavedEdit>> unsaved_;
    void showUnsaved(std::vector<Meeting>& listed) const;
    // The call check's question to the sound server, one at a time.
    bool checkingCall_ = false;
    bool hearsCalls_ = true;
    std::unique_ptr<platform::WorkQueue> callAsker_;
    // A recording's start reads the calendar on a worker of its own and waits for the answer a
    // while only: a service that hangs must not hold the window, nor keep the call unrecorded.
    struct CalendarRead;
    std::optional<platform::CalendarEvent> currentEvent(Date t);
    std::shared_ptr<CalendarRead> calendarRead_;  // one given up on, still out
    std::unique_ptr<platform::WorkQueue> calendarReader_;
};

}  // namespace sonavel
