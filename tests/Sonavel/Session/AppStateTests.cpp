// The application model over stand-ins for the clock, the call detector and the recording
// session, with a real store and settings in the test's own folders.
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <csignal>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include <QDateTime>
#include <QLocale>
#include <QTimer>
#include <sqlite3.h>

#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "Platform/Audio/AudioFileWriter.h"
#include "Platform/Audio/SoundServer.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "Sonavel/Engine/Engine.h"
#include "tests/Sonavel/Engine/FakePipelines.h"
#include "tests/Sonavel/Engine/ModelFolders.h"
#include "Sonavel/Session/MeetingLock.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Support/UUID.h"
#include "tests/Sonavel/Services/KnowledgeBaseFixture.h"
#include "tests/Sonavel/Session/AppStateFixture.h"
#include "tests/support/Bidi.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/Threads.h"
#include "tests/support/WriteWhileStamping.h"

namespace sonavel::test {
namespace {

namespace fs = std::filesystem;

// Where the exports of a test wait until it lets them all go.
struct ExportGate {
    std::mutex mutex;  // also guards what the exports record
    std::condition_variable cv;
    bool open = false;
    void wait(std::unique_lock<std::mutex>& lock) { cv.wait(lock, [this] { return open; }); }
    void release() {
        std::lock_guard guard(mutex);
        open = true;
        cv.notify_all();
    }
    // Lets them go when the test ends, a failed check included, so no worker waits on.
    struct OpenAtEnd {
        ExportGate& gate;
        ~OpenAtEnd() { gate.release(); }
    };
};

std::string shortTimeOf(Date date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat).toStdString();
}

CalendarEvent videoEvent(std::string id, std::string title, Date start, double seconds, int participants) {
    CalendarEvent e;
    e.identifier = std::move(id);
    e.title = std::move(title);
    e.start = start;
    e.end = plus(start, seconds);
    e.location = "https://meet.google.com/abc-defg-hij";
    std::vector<platform::CalendarParticipant> people;
    for (int i = 0; i < participants; ++i)
        people.push_back({"mailto:p" + std::to_string(i) + "@x.com", "Pessoa " + std::to_string(i)});
    e.attendees = std::move(people);
    return e;
}

// ------------------------------------------------------------------------------------------
// The call tick

TEST_F(AppStateTest, CallTickGoesArmedRecordingSuppressedArmed) {
    settings->setStopAfterSeconds(20);
    AppState& s = make();
    const Date t0 = clock;

    // Armed: the first tick without a call leaves it armed (lastCallSeen is the distant past).
    s.tick();
    EXPECT_FALSE(s.recording());
    EXPECT_FALSE(s.suppressedUntilCallEnds());

    // A call starts a recording.
    callApp = "Zoom";
    s.tick();
    ASSERT_TRUE(s.recording());
    EXPECT_EQ(s.session()->meeting().app, "Zoom");
    EXPECT_EQ(s.lastCallSeen(), t0);

    // The call ends: exactly 20 s of silence keeps recording, 20.1 s stops it. The quiet is
    // already over, so nothing is held back after an automatic stop.
    callApp.reset();
    clock = plus(t0, 20);
    s.tick();
    EXPECT_TRUE(s.recording());
    clock = plus(t0, 20.1);
    s.tick();
    EXPECT_FALSE(s.recording());
    EXPECT_FALSE(s.suppressedUntilCallEnds());

    // A recording stopped by the user during the call is suppressed: the call, however long,
    // starts nothing and keeps lastCallSeen fresh.
    callApp = "Zoom";
    clock = plus(clock, 30);
    s.tick();
    ASSERT_TRUE(s.recording());
    s.stop(false);
    EXPECT_TRUE(s.suppressedUntilCallEnds());
    for (int i = 1; i <= 30; ++i) {
        clock = plus(clock, 2);
        s.tick();
        EXPECT_FALSE(s.recording());
    }
    // Silence beyond stopAfterSeconds ends the suppression; the next call starts a recording.
    callApp.reset();
    clock = plus(clock, 20.5);
    s.tick();
    EXPECT_FALSE(s.suppressedUntilCallEnds());
    callApp = "Google Meet";
    clock = plus(clock, 2);
    s.tick();
    ASSERT_TRUE(s.recording());
    EXPECT_EQ(made.size(), 3u);

    // The kept recordings went to processing (each on a worker of its own: either may end first).
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && finished.size() == 2; }));
    std::set<std::string> finishedIDs;
    for (const Meeting& m : finished) finishedIDs.insert(m.id);
    EXPECT_EQ(finishedIDs, (std::set<std::string>{made[0].id, made[1].id}));
    for (int i = 0; i < 2; ++i) {
        auto stored = store->meeting(made[i].id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, MeetingStatus::done);
    }
}

// Back-to-back calls: the next meeting joined just as the first one's recording stops (the
// first tick after the quiet) is recorded whole, as a meeting of its own.
TEST_F(AppStateTest, ACallThatBeginsAsTheLastOnesRecordingStopsIsRecorded) {
    settings->setStopAfterSeconds(20);
    AppState& s = make();
    callApp = "Zoom";
    s.tick();
    ASSERT_TRUE(s.recording());
    callApp.reset();
    clock = plus(clock, 20.1);
    s.tick();
    ASSERT_FALSE(s.recording());
    // The next call, in another app, is seen at the very next tick and lasts an hour.
    callApp = "Google Meet";
    for (int i = 1; i <= 1800; ++i) {
        clock = plus(clock, 2);
        s.tick();
        if (s.recording()) break;
    }
    ASSERT_TRUE(s.recording()) << "the next call was never recorded";
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(s.session()->meeting().app, "Google Meet");
    EXPECT_EQ(s.session()->meeting().startedAt, clock) << "the call was recorded late";
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && finished.size() == 1; }));
    EXPECT_EQ(finished[0].id, made[0].id);
}

// Back-to-back calls in two apps: the next meeting is joined within the quiet the first one is
// given. Once the first app has left its call (it neither records nor plays), the next one is a
// recording of its own from the moment it is seen; while the first app still plays (a call muted
// in it, another app taking the microphone for something else), its recording goes on.
TEST_F(AppStateTest, ACallInAnotherAppJoinedWithinTheQuietIsARecordingOfItsOwn) {
    settings->setStopAfterSeconds(20);
    AppState& s = make();
    auto playing = std::make_shared<std::set<std::string>>();
    s.services().callAppPlays = [playing](const std::string& app) { return playing->count(app) > 0; };
    callApp = "Zoom";
    *playing = {"Zoom"};
    s.tick();
    ASSERT_TRUE(s.recording());
    const std::string first = s.session()->meeting().id;

    // The Zoom call goes on while the browser takes the microphone: still the Zoom recording.
    callApp = "Google Meet";
    clock = plus(clock, 2);
    s.tick();
    ASSERT_TRUE(s.recording());
    EXPECT_EQ(s.session()->meeting().id, first);

    // Zoom's call ends; five seconds later the user is in a Meet call.
    callApp.reset();
    playing->clear();
    clock = plus(clock, 2);
    s.tick();
    ASSERT_TRUE(s.recording());
    callApp = "Google Meet";
    *playing = {"Google Meet"};
    clock = plus(clock, 5);
    s.tick();
    ASSERT_TRUE(s.recording());
    EXPECT_NE(s.session()->meeting().id, first) << "the Meet call was recorded into the Zoom meeting";
    EXPECT_EQ(s.session()->meeting().app, "Google Meet");
    EXPECT_EQ(s.session()->meeting().startedAt, clock);
    EXPECT_EQ(made.size(), 2u);
    // The Zoom meeting was kept and processed.
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && finished.size() == 1; }));
    EXPECT_EQ(finished[0].id, first);
    ASSERT_TRUE(store->meeting(first));
    EXPECT_EQ(store->meeting(first)->status, MeetingStatus::done);
}

// The quiet after a call is counted in time awake, not on the wall clock.
TEST_F(AppStateTest, TheCallsQuietIsCountedInTimeAwake) {
    settings->setStopAfterSeconds(20);
    {
        SCOPED_TRACE("the laptop slept through part of the call");
        AppState& s = make();
        callApp = "Zoom";
        s.tick();
        ASSERT_TRUE(s.recording());
        // An hour asleep; awake again, the call app takes a few seconds to get its audio back.
        clock = plus(clock, 3600);
        wallAhead += std::chrono::seconds(3600);
        callApp.reset();
        s.tick();
        EXPECT_TRUE(s.recording()) << "stopped at the first tick after the sleep";
        clock = plus(clock, 4);
        callApp = "Zoom";
        s.tick();
        EXPECT_TRUE(s.recording());
        EXPECT_EQ(s.lastCallSeen(), clock);
        EXPECT_EQ(made.size(), 1u);
        // The call then ends: 20 s awake later the recording stops, as after any call.
        callApp.reset();
        clock = plus(clock, 20.1);
        s.tick();
        EXPECT_FALSE(s.recording());
        s.waitForBackgroundWork();
        state.reset();
    }
    {
        SCOPED_TRACE("the wall clock was set back an hour during the call");
        AppState& s = make();
        callApp = "Zoom";
        s.tick();
        ASSERT_TRUE(s.recording());
        clock = plus(clock, -3600);
        wallAhead -= std::chrono::seconds(3600);
        callApp.reset();
        clock = plus(clock, 20.1);
        s.tick();
        EXPECT_FALSE(s.recording()) << "still recording 20 s after the call ended";
    }
}

// A sound server that does not answer tells nothing of the call: the recording goes on, and
// only the time it says no call app records counts as quiet. Nothing starts meanwhile.
TEST_F(AppStateTest, ASoundServerThatDoesNotAnswerNeitherEndsNorStartsACall) {
    settings->setStopAfterSeconds(20);
    AppState& s = make();
    callApp = "Zoom";
    s.tick();
    ASSERT_TRUE(s.recording());
    const Date seen = clock;
    serverAnswers = false;
    for (int i = 0; i < 30; ++i) {
        clock = plus(clock, 2);
        s.tick();
    }
    EXPECT_TRUE(s.recording()) << "stopped while the server could not be asked";
    EXPECT_EQ(s.lastCallSeen(), seen);
    // Back, the server says the call ended: 20 s later the recording stops, as after any call.
    serverAnswers = true;
    callApp.reset();
    clock = plus(clock, 2);
    s.tick();
    EXPECT_TRUE(s.recording());
    clock = plus(clock, 20.1);
    s.tick();
    EXPECT_FALSE(s.recording());
    // Nothing starts while the server cannot be asked.
    clock = plus(clock, 60);
    s.tick();
    EXPECT_FALSE(s.suppressedUntilCallEnds());
    serverAnswers = false;
    callApp = "Zoom";
    clock = plus(clock, 2);
    s.tick();
    EXPECT_FALSE(s.recording());
    EXPECT_EQ(made.size(), 1u);
}

// The call check asks on a worker of its own: a question the test holds open stands for a
// sound server that hangs. One question at a time, its answer judged on the main thread, and an
// answer that comes back while the app quits ends no recording (the next start takes it up).
TEST_F(AppStateTest, TheCallCheckAsksOneQuestionAtATimeOffTheMainThread) {
    settings->setStopAfterSeconds(20);
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int asked = 0;
        int onTheirWay = 0;
        int most = 0;
        std::optional<std::string> app;
    };
    auto gate = std::make_shared<Gate>();
    const auto answer = [gate](std::optional<std::string> app) {
        std::lock_guard lock(gate->mutex);
        gate->app = std::move(app);
        gate->open = true;
        gate->changed.notify_all();
    };
    const auto asked = [gate] {
        std::lock_guard lock(gate->mutex);
        return gate->asked;
    };
    AppServices sv = services();
    sv.askCallsOnWorker = true;
    sv.activeCallApp = [gate] {
        std::unique_lock lock(gate->mutex);
        ++gate->asked;
        gate->most = std::max(gate->most, ++gate->onTheirWay);
        gate->changed.wait(lock, [&] { return gate->open; });
        gate->open = false;
        --gate->onTheirWay;
        return gate->app;
    };
    AppState& s = make(std::move(sv));

    s.tick();
    ASSERT_TRUE(s.checkingCall());
    ASSERT_TRUE(waitUntil([&] { return asked() == 1; }));
    for (int i = 0; i < 5; ++i) {
        clock = plus(clock, 2);
        s.tick();
        drainEvents();
    }
    EXPECT_EQ(asked(), 1) << "a tick asked again while the question was on its way";
    EXPECT_FALSE(s.recording());
    answer("Zoom");
    ASSERT_TRUE(waitUntil([&] { return !s.checkingCall(); }));
    EXPECT_TRUE(s.recording()) << "the answer was not judged";
    EXPECT_EQ(gate->most, 1);

    // The call ended long ago by the time the next question is asked; the app quits before its
    // answer comes back.
    const std::string id = s.session()->meeting().id;
    clock = plus(clock, 60);
    s.tick();
    ASSERT_TRUE(waitUntil([&] { return asked() == 2; }));
    s.prepareToQuit();
    answer(std::nullopt);
    EXPECT_FALSE(s.waitForWorkBeforeExit());
    EXPECT_FALSE(s.checkingCall());
    EXPECT_TRUE(s.recording()) << "the answer ended the recording at the quit";
    EXPECT_FALSE(toldToStop(id));
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(store->meeting(id)->status, MeetingStatus::recording);
}

// Whatever a question to the sound server throws, even what is no std::exception, the check
// takes it for no answer and asks again at the next tick: the listing, or whether the recorded
// call app still plays; on a worker or on the calling thread.
TEST_F(AppStateTest, AQuestionThatThrowsAnythingLeavesTheCallCheckAskingAgain) {
    settings->setStopAfterSeconds(20);
    for (const bool onWorker : {true, false}) {
        for (const bool listing : {true, false}) {
            SCOPED_TRACE(std::string(onWorker ? "on a worker, " : "on the calling thread, ") +
                         (listing ? "the listing throws" : "whether it plays throws"));
            auto throwsNext = std::make_shared<std::atomic<bool>>(false);
            AppServices sv = services();
            sv.askCallsOnWorker = onWorker;
            sv.activeCallApp = [throwsNext, listing, ask = sv.activeCallApp] {
                if (listing && throwsNext->exchange(false)) throw 42;
                return ask();
            };
            sv.callAppPlays = [throwsNext, listing](const std::string&) {
                if (!listing && throwsNext->exchange(false)) throw 42;
                return false;
            };
            AppState& s = make(std::move(sv));
            const auto checked = [&] {
                bool done = false;
                EXPECT_NO_THROW({
                    s.tick();
                    done = waitUntil([&] { return !s.checkingCall(); });
                });
                return done;
            };
            callApp = "Zoom";
            ASSERT_TRUE(checked());
            ASSERT_TRUE(s.recording());

            // The call app lets the microphone go; the next question throws.
            callApp.reset();
            *throwsNext = true;
            clock = plus(clock, 2);
            EXPECT_TRUE(checked()) << "the check stayed busy";
            EXPECT_FALSE(*throwsNext) << "not asked";
            EXPECT_TRUE(s.recording()) << "a question that threw ended the call";
            // The next questions are answered: the call ended, and its quiet ends the recording.
            clock = plus(clock, 20.1);
            EXPECT_TRUE(checked());
            EXPECT_FALSE(s.recording()) << "the check asked nothing more";
            s.waitForBackgroundWork();
            state.reset();
        }
    }
}

TEST_F(AppStateTest, ManualRecordingIsNeverStoppedByTheTick) {
    AppState& s = make();
    s.start("manual");
    ASSERT_TRUE(s.recording());
    for (int i = 0; i < 10; ++i) {
        clock = plus(clock, 3600);
        s.tick();
    }
    EXPECT_TRUE(s.recording());
    // A call during it only refreshes lastCallSeen; no second recording.
    callApp = "Teams";
    s.tick();
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(s.lastCallSeen(), clock);
}

TEST_F(AppStateTest, ADetectedCallChangesOnlyLastCallSeenWhenAGateIsClosed) {
    struct Case {
        const char* name;
        std::function<void(AppStateTest&)> close;
    };
    const Case cases[] = {
        {"automatic recording off", [](AppStateTest& t) { t.settings->setAutoRecord(false); }},
        {"onboarding not done", [](AppStateTest& t) { t.settings->setOnboarded(false); }},
        {"signed out", [](AppStateTest& t) { t.signedIn = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings->setAutoRecord(true);
        settings->setOnboarded(true);
        signedIn = true;
        c.close(*this);
        AppState& s = make();
        callApp = "Zoom";
        clock = plus(clock, 100);
        s.tick();
        EXPECT_FALSE(s.recording());
        EXPECT_EQ(s.lastCallSeen(), clock);
        EXPECT_FALSE(s.suppressedUntilCallEnds());
        state.reset();
    }
    EXPECT_TRUE(made.empty());
    // A signed-out start posts the sign-in notice, also when the tick is not the caller.
    EXPECT_EQ(center->titles(), std::vector<std::string>{});
    signedIn = false;
    make().start("manual");
    EXPECT_EQ(noticeTitles(), std::vector<std::string>{"Entre no Sonavel para gravar"});
    EXPECT_EQ(center->posted[0].body, "Abra o Sonavel e entre na sua conta.");
    EXPECT_FALSE(state->suppressedUntilCallEnds());
}

// The user quits while a meeting is processed: the app waits for that run, and a call that
// begins meanwhile, or a start asked for, records nothing.
TEST_F(AppStateTest, AQuittingAppStartsNoRecordingWhileItsLastRunEnds) {
    AppState& s = make();
    const std::optional<Meeting> held = stoppedWhileItsRunIsHeld(s);
    ASSERT_TRUE(held);
    const Meeting m = *held;
    s.prepareToQuit();
    callApp = "Zoom";
    clock = plus(clock, 100);
    s.tick();
    s.start("manual");
    EXPECT_FALSE(s.recording());
    EXPECT_EQ(made.size(), 1u);
    releaseFinish();
    s.waitForBackgroundWork();
    EXPECT_TRUE(s.processing().empty());
    EXPECT_EQ(store->meeting(m.id)->status, MeetingStatus::done);
}

// "Sair" during a call: the recording is left to the next start, which processes it from its
// stored row. The notes typed so far were only in memory, and the "Gravando" notice stayed on
// the desktop after the app had gone.
TEST_F(AppStateTest, AQuitDuringARecordingKeepsItsTypedNotesAndTakesItsNoticeDown) {
    AppState& s = make();
    s.start("Zoom");
    ASSERT_TRUE(s.recording());
    const std::string id = s.session()->meeting().id;
    s.session()->setNotes("preço fechado\nligar na sexta");
    ASSERT_EQ(store->meeting(id)->notes, "");
    ASSERT_EQ(std::count(center->live.begin(), center->live.end(), "rec-" + id), 1);

    s.prepareToQuit();
    const std::optional<Meeting> row = store->meeting(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->notes, "preço fechado\nligar na sexta");
    EXPECT_EQ(row->status, MeetingStatus::recording);
    EXPECT_FALSE(row->endedAt);
    EXPECT_EQ(center->removed, std::vector<std::string>{"rec-" + id});
    EXPECT_EQ(std::count(center->live.begin(), center->live.end(), "rec-" + id), 0);
}

// Neither is waited for: the app then ends as a kill would end it, and the next start processes the
// meeting from its row, which reads "processing".
TEST_F(AppStateTest, QuittingWaitsNeitherForTheMeetingUnderWayNorForTheModelsStillBeingFetched) {
    // The launch's preparation is a first download that has not ended. The gate is shared with
    // the worker and opened whatever happens to the test, so nothing waits on it for ever.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        void release() {
            std::lock_guard lock(mutex);
            open = true;
            opened.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->release(); }
    } opener{gate};
    AppServices services = this->services();
    services.prepareWhisper = [gate] {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
    };
    AppState& s = make(std::move(services));
    s.boot();
    const std::optional<Meeting> held = stoppedWhileItsRunIsHeld(s);
    ASSERT_TRUE(held);
    const Meeting m = *held;
    s.prepareToQuit();
    EXPECT_TRUE(s.waitForWorkBeforeExit());
    // As stored at the stop, for the next start.
    EXPECT_EQ(store->meeting(m.id)->status, MeetingStatus::recording);
    releaseFinish();
    gate->release();
    s.waitForBackgroundWork();
    // With the models in, nothing is left running at the exit.
    EXPECT_FALSE(s.waitForWorkBeforeExit());
}

// "Sair" after a day of calls, with every run's worker taken by a meeting under way and the user's
// export asked for just before: the quit waits for the export, never for those runs to end (a long
// meeting's transcription and notes, many minutes).
TEST_F(AppStateTest, AQuitWithEveryRunUnderWayWaitsForNoneOfThem) {
    AppState& s = make();
    ASSERT_TRUE(everyWorkerHeldBy(s, 6));
    s.exportToMnemar(storedMeeting("Exportada", MeetingStatus::done, plus(clock, -90000), plus(clock, -88200)));

    bool releasedByTimer = false;
    QTimer release;
    release.setSingleShot(true);
    QObject::connect(&release, &QTimer::timeout, [&] {
        releasedByTimer = true;
        releaseFinish();
    });
    release.start(20000);
    s.prepareToQuit();
    EXPECT_TRUE(s.waitForWorkBeforeExit());
    EXPECT_FALSE(releasedByTimer) << "the quit waited for a run under way";
    const std::vector<std::string> titles = noticeTitles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Enviado para o mnemar"), titles.end());
    releaseFinish();
    s.waitForBackgroundWork();
}

// ------------------------------------------------------------------------------------------
// Starting

TEST_F(AppStateTest, TitleComesFromTheEventOrTheApplicationAndTheTime) {
    const std::string time = shortTimeOf(clock);
    struct Case {
        const char* name;
        std::optional<std::optional<std::string>> eventTitle;  // none: no event
        std::string app;
        std::string title;
    };
    const Case cases[] = {
        {"no event, call application", std::nullopt, "Zoom", "Zoom " + time},
        {"no event, manual", std::nullopt, "manual", "Gravação " + time},
        {"event with a title", std::optional<std::string>("Planejamento"), "Zoom", "Planejamento"},
        {"manual during an event", std::optional<std::string>("Planejamento"), "manual", "Planejamento"},
        {"event without a title", std::optional<std::string>(), "Zoom", "Zoom " + time},
        {"event with an empty title", std::optional<std::string>(""), "Zoom", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calendar->list.clear();
        if (c.eventTitle) {
            CalendarEvent e = videoEvent("ev-1", "", plus(clock, -60), 3600, 2);
            e.title = *c.eventTitle;
            calendar->list.push_back(e);
        }
        AppState& s = make();
        s.start(c.app);
        ASSERT_TRUE(s.recording());
        const Meeting m = s.session()->meeting();
        EXPECT_EQ(m.title, c.title);
        EXPECT_EQ(m.app, c.app);
        EXPECT_EQ(m.status, MeetingStatus::recording);
        EXPECT_EQ(m.startedAt, clock);
        if (c.eventTitle) {
            EXPECT_EQ(m.eventID, "ev-1");
            EXPECT_EQ(m.attendees.size(), 2u);
        } else {
            EXPECT_FALSE(m.eventID);
            EXPECT_TRUE(m.attendees.empty());
        }
        // Saved, listed, announced with the recording notice and its category.
        auto stored = store->meeting(m.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, MeetingStatus::recording);
        EXPECT_EQ(s.meetings().front().id, m.id);
        const auto& notice = center->posted.back();
        EXPECT_EQ(notice.identifier, "rec-" + m.id);
        EXPECT_EQ(notice.title, "Gravando: " + c.title);
        EXPECT_EQ(notice.body, "Toque em Copiar aviso para avisar a turma no chat.");
        EXPECT_EQ(notice.categoryIdentifier, "RECORDING");
        s.stop(true);
        state.reset();
    }
}

TEST_F(AppStateTest, StartWhileRecordingDoesNothing) {
    AppState& s = make();
    s.start("Zoom");
    const std::string id = s.session()->meeting().id;
    s.start("Teams");
    s.start("manual");
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(s.session()->meeting().id, id);
}

TEST_F(AppStateTest, DoNotRecordRuleRefusesManualAndAutomaticStarts) {
    settings->setNoRecordRules("  1:1 com RH \n\nconfidencial");
    calendar->list.push_back(videoEvent("ev", "Conversa CONFIDENCIAL", plus(clock, -60), 3600, 2));
    AppState& s = make();
    for (const char* app : {"manual", "Zoom"}) {
        SCOPED_TRACE(app);
        s.start(app);
        EXPECT_FALSE(s.recording());
        EXPECT_TRUE(s.suppressedUntilCallEnds());
        const auto& notice = center->posted.back();
        EXPECT_EQ(notice.title, "Não gravei");
        EXPECT_EQ(notice.body, "Conversa CONFIDENCIAL bate com uma regra de \"não gravar\".");
    }
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(store->list("", 10).empty());
}

TEST_F(AppStateTest, FailedStartStoresNothingAndBlocksAutomaticStartsUntilTheCallEnds) {
    log->failStart = "nenhum microfone disponível";
    AppState& s = make();
    callApp = "Zoom";
    s.tick();
    EXPECT_FALSE(s.recording());
    EXPECT_TRUE(s.suppressedUntilCallEnds());
    EXPECT_TRUE(store->list("", 10).empty());
    // Nor any folder of its own left behind.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(Paths::dir("meetings") / made[0].id));
    const auto titles = noticeTitles();
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], "Sonavel: Não consegui gravar Zoom " + shortTimeOf(clock));
    EXPECT_EQ(center->posted[0].body, "nenhum microfone disponível");
    // The call goes on: no retry.
    log->failStart.reset();
    clock = plus(clock, 2);
    s.tick();
    EXPECT_FALSE(s.recording());
    EXPECT_EQ(made.size(), 1u);
}

// ------------------------------------------------------------------------------------------
// Stopping

TEST_F(AppStateTest, DiscardDeletesTheMeetingAndItsFolderWithoutWaitingForTheSession) {
    AppState& s = make();
    int sessionChanges = 0;
    QObject::connect(&s, &AppState::sessionChanged, [&] { ++sessionChanges; });
    s.start("Zoom");
    const Meeting m = s.session()->meeting();
    std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";
    // The session takes its time to end (a transcription in progress): the stop does not wait.
    log->busy = true;
    s.stop(true);
    EXPECT_FALSE(s.recording());
    EXPECT_EQ(sessionChanges, 2);
    EXPECT_TRUE(s.suppressedUntilCallEnds());
    log->busy = false;
    s.waitForBackgroundWork();
    EXPECT_FALSE(store->meeting(m.id));
    EXPECT_TRUE(s.meetings().empty());
    EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / m.id));
    EXPECT_EQ(log->calls, (std::vector<std::string>{"start " + m.id, "discard " + m.id}));
    EXPECT_EQ(center->removed, std::vector<std::string>{"rec-" + m.id});
    EXPECT_EQ(std::count(center->live.begin(), center->live.end(), "rec-" + m.id), 0);
    EXPECT_EQ(center->posted.back().title, "Gravação apagada");
    EXPECT_EQ(center->posted.back().body, m.title);
}

// The mark that has the next start remove a discarded folder is made fresh: a link in its place
// (a synced folder, another program) does not have the file it points to emptied.
TEST_F(AppStateTest, DiscardingMakesItsMarkWithoutWritingThroughALink) {
    AppState& s = make();
    s.start("Zoom");
    const Meeting m = s.session()->meeting();
    const fs::path outside = dir / "keep.txt";
    test::writeFile(outside, "kept whole");
    fs::create_symlink(outside, Paths::meeting(m.id) / Paths::discardedMark);
    log->busy = true;
    s.stop(true);
    EXPECT_EQ(test::readFile(outside), "kept whole");
    log->busy = false;
    s.waitForBackgroundWork();
    EXPECT_FALSE(fs::exists(fs::symlink_status(Paths::support() / "meetings" / m.id)));
    EXPECT_EQ(test::readFile(outside), "kept whole");
}

// The user asked for the recording not to be kept: its audio goes even when the store refuses to
// remove its row, and the row goes once the store takes the deletion, at the next tick or at the
// quit. Left, it shows a recording under way for good, which no later start takes up.
TEST_F(AppStateTest, DiscardRemovesTheAudioEvenWhenTheStoreRefusesTheDelete) {
    std::optional<test::RefusedWrites> refused;
    auto refuseDeletes = [&](bool refuse) {
        if (refuse) refused.emplace(dir / "sonavel.sqlite", "meetings", test::RefusedWrites::deletes);
        else refused.reset();
    };
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "a quit before the next tick" : "the next tick");
        AppState& s = make();
        s.start("Zoom");
        const Meeting m = s.session()->meeting();
        std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";
        refuseDeletes(true);
        s.stop(true);
        s.waitForBackgroundWork();
        EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / m.id));
        ASSERT_TRUE(store->meeting(m.id)) << "the store deleted it after all";
        // Still refused: the next tick leaves it for a later one.
        clock = plus(clock, 2);
        s.tick();
        ASSERT_TRUE(store->meeting(m.id));

        refuseDeletes(false);
        clock = plus(clock, 2);
        if (quit) {
            s.prepareToQuit();
            EXPECT_FALSE(s.waitForWorkBeforeExit());
        } else {
            s.tick();
        }
        EXPECT_FALSE(store->meeting(m.id)) << "the discarded recording's row stayed";
        if (!quit) {
            EXPECT_TRUE(s.meetings().empty()) << "the list still shows it";
        }
        state.reset();
    }
}

// The app ended (a kill, a logout) after "Parar e apagar" and before the tracks were closed: the
// next start removes the audio the user discarded, and never takes it for a recording cut off.
// One whose tracks another instance of the app is still closing is left to that instance.
TEST_F(AppStateTest, ADiscardedRecordingLeftOnDiskByAnEarlierRunGoesAtTheNextStart) {
    struct Case {
        const char* name;
        bool rowLeft;      // the store refused the row's deletion before the end
        bool stillHeld;    // another instance holds its recording lock
    };
    for (const Case& c : {Case{"row deleted", false, false}, Case{"row left recording", true, false},
                          Case{"closed by another instance", false, true}}) {
        SCOPED_TRACE(c.name);
        Meeting m = storedMeeting("Apagada", MeetingStatus::recording, plus(clock, -600), std::nullopt);
        const fs::path folder = Paths::meeting(m.id);
        std::ofstream(folder / "eu.caf") << "audio";
        std::ofstream(folder / "outros.caf") << "audio";
        std::ofstream(folder / Paths::discardedMark);
        if (!c.rowLeft) {
            ASSERT_TRUE(store->deleteMeeting(m.id, false, true));
        }
        std::optional<MeetingLock> other;
        if (c.stillHeld) {
            other = MeetingLock::tryAcquireRecording(m.id);
            ASSERT_TRUE(other);
        }
        AppState& s = make();
        s.recoverInterrupted();
        EXPECT_TRUE(s.processing().empty()) << "the discarded recording was taken up";
        EXPECT_FALSE(store->meeting(m.id));
        if (c.stillHeld) {
            clock = plus(clock, 2);
            s.tick();
            EXPECT_TRUE(fs::exists(folder / "eu.caf")) << "removed under the instance closing it";
            // That instance ends before it removes the folder: the audio goes within this run.
            other.reset();
            clock = plus(clock, 2);
            s.tick();
            EXPECT_FALSE(fs::exists(folder)) << "the discarded audio stayed until the next start";
            EXPECT_FALSE(store->meeting(m.id));
        } else {
            EXPECT_FALSE(fs::exists(folder)) << "the discarded audio stayed";
        }
        s.waitForBackgroundWork();
        state.reset();
        store->removeFolder(m.id);
    }
}

TEST_F(AppStateTest, KeepShowsTheMeetingAsProcessingUntilThePipelineEnds) {
    AppState& s = make();
    s.start("manual");
    const Meeting m = s.session()->meeting();
    holdFinish = true;
    s.stop(false);
    EXPECT_FALSE(s.recording());
    EXPECT_EQ(center->removed, std::vector<std::string>{"rec-" + m.id});
    ASSERT_TRUE(waitUntil([&] { return s.processing().count(m.id) == 1; }));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(finishMutex);
        return finished.size() == 1;
    }));
    // The finished meeting (with its end time) was stored before processing began.
    auto stored = store->meeting(m.id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->endedAt);
    releaseFinish();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    EXPECT_EQ(s.meetings().front().status, MeetingStatus::done);
}

// The drain of a stopped recording may wait long for the engine (an earlier meeting in
// processing); a process ended meanwhile (a logout) leaves the row that the next launch recovers,
// and that row already holds what the user typed and when the recording ended.
TEST_F(AppStateTest, AKeptRecordingIsStoredWithItsNotesBeforeItsDrainEnds) {
    AppState& s = make();
    s.start("manual");
    const Meeting m = s.session()->meeting();
    s.session()->setNotes("Pauta: orçamento de 2027");
    log->holdStop = true;
    clock = plus(clock, 1800);
    s.stop(false);
    ASSERT_TRUE(waitUntil([&] { return toldToStop(m.id); }));
    const auto stored = store->meeting(m.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->notes, "Pauta: orçamento de 2027");
    EXPECT_EQ(stored->endedAt, std::optional<Date>(clock));
    EXPECT_EQ(stored->status, MeetingStatus::recording);
    log->release();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && store->meeting(m.id)->status == MeetingStatus::done; }));
    EXPECT_EQ(store->meeting(m.id)->notes, "Pauta: orçamento de 2027");
}

// The wall clock set back an hour during a half-hour call (a time server correcting it): the row
// kept while the session drains ends when the session says its captures ended, not before its start.
TEST_F(AppStateTest, AKeptRecordingEndsWhenItsCapturesEndedWhateverTheWallClockSays) {
    AppState& s = make();
    s.start("manual");
    const Meeting m = s.session()->meeting();
    const Date ended = plus(m.startedAt, 1800);
    static_cast<StandInSession*>(s.session())->endsAt = ended;
    log->holdStop = true;
    clock = plus(clock, 1800 - 3600);
    s.stop(false);
    ASSERT_TRUE(waitUntil([&] { return toldToStop(m.id); }));
    const auto stored = store->meeting(m.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::recording);
    EXPECT_EQ(stored->endedAt, std::optional<Date>(ended));
    log->release();
}

// Once stopped, the recording shows in the list as a stored meeting while its session drains the
// live transcription; the user may rename it or delete it there before processing begins.
TEST_F(AppStateTest, WhatTheUserDoesWhileARecordingDrainsIsKept) {
    for (const std::string action : {"rename", "add notes", "delete", "renamed as it is stored"}) {
        SCOPED_TRACE(action);
        auto stamping = std::make_shared<WriteWhileStamping>();
        store->setSync(stamping);
        AppState& s = make();
        s.start("manual");
        s.session()->setNotes("digitado ao vivo");
        const Meeting m = s.session()->meeting();
        log->holdStop = true;
        s.stop(false);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard guard(log->mutex);
            return log->calls.back() == "stop " + m.id;
        }));
        if (action == "rename") {
            Meeting edit = *store->meeting(m.id);
            edit.title = "Nome que eu dei";
            s.saveEdited(edit);
        } else if (action == "add notes") {
            // The pane shows the stored notes; the user adds a line to them.
            Meeting edit = *store->meeting(m.id);
            edit.notes += "\nmais uma linha";
            s.saveEdited(edit);
        } else if (action == "delete") {
            ASSERT_TRUE(store->deleteMeeting(m.id, true));
        } else {
            stamping->write = [&] {
                EXPECT_TRUE(store->update(m.id, [](Meeting& row) {
                    row.title = "Nome que eu dei";
                    return true;
                }));
            };
        }
        log->release();
        s.waitForBackgroundWork();
        store->setSync(std::make_shared<SignedOutSync>());
        EXPECT_FALSE(stamping->write) << "nothing was stored after the drain";
        std::lock_guard guard(finishMutex);
        if (action != "delete" && action != "add notes") {
            ASSERT_EQ(finished.size(), 1u);
            EXPECT_EQ(finished[0].title, "Nome que eu dei");
            EXPECT_EQ(finished[0].notes, "digitado ao vivo");
            EXPECT_TRUE(finished[0].endedAt);
            EXPECT_EQ(store->meeting(m.id)->title, "Nome que eu dei");
        } else if (action == "add notes") {
            ASSERT_EQ(finished.size(), 1u);
            EXPECT_EQ(finished[0].notes, "digitado ao vivo\nmais uma linha");
        } else {
            EXPECT_TRUE(finished.empty()) << "the deleted recording was processed";
            EXPECT_FALSE(store->meeting(m.id)) << "the deleted recording came back";
            EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / m.id));
        }
        finished.clear();
        state.reset();
        log->calls.clear();
    }
}

// Deleted in the moment after the drain stored the recording and before its processing began:
// the meeting stays deleted, its folder (where the run's lock would go) too.
TEST_F(AppStateTest, ARecordingDeletedBetweenItsDrainAndItsProcessingStaysDeleted) {
    AppState& s = make();
    s.start("manual");
    const Meeting m = s.session()->meeting();
    const fs::path folder = Paths::support() / "meetings" / m.id;
    Segment heard;
    heard.text = "bom dia a todos";
    heard.end = 2;
    static_cast<StandInSession*>(s.session())->drained = {heard};
    log->holdStop = true;
    clock = plus(clock, 1800);
    s.stop(false);
    ASSERT_TRUE(waitUntil([&] { return toldToStop(m.id); }));
    log->release();
    // The drain stores the live transcript off the main thread; its processing is asked for on the
    // main thread, which handles no event until the deletion is done.
    bool drained = false;
    for (int i = 0; i < 4000 && !drained; ++i) {
        const std::optional<Meeting> row = store->meeting(m.id);
        drained = row && !row->segments.empty();
        if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(drained) << "the drain never stored the recording";
    ASSERT_TRUE(store->deleteMeeting(m.id, true));
    ASSERT_FALSE(fs::exists(folder));

    s.waitForBackgroundWork();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    {
        std::lock_guard guard(finishMutex);
        EXPECT_TRUE(finished.empty()) << "the deleted recording was processed";
    }
    EXPECT_FALSE(store->meeting(m.id)) << "the deleted recording came back";
    EXPECT_FALSE(fs::exists(folder)) << "the deleted recording's folder came back";
    EXPECT_TRUE(s.meetings().empty());
}

namespace {

// A recording whose two track files are real and stay open until its stop is let go, as when the
// sound server holds back the captures' end: only then are the tracks closed (and a removed one
// put back where it was).
class HeldTracksSession : public RecordingSession {
public:
    HeldTracksSession(Meeting meeting, std::shared_ptr<SessionLog> log) : meeting_(std::move(meeting)), log_(std::move(log)) {}
    Meeting meeting() const override { return meeting_; }
    void setNotes(const std::string& notes) override { meeting_.notes = notes; }
    void start() override {
        const fs::path folder = Paths::meeting(meeting_.id);
        for (const char* name : {"eu.caf", "outros.caf"}) {
            auto writer = std::make_unique<TrackWriter>(folder / name, 0);
            auto second = platform::AudioPCMBuffer::make(*platform::AudioFormat::standard(16000, 1), 16000);
            std::fill_n(second->floatChannelData(0), 16000, 0.25f);
            second->setFrameLength(16000);
            writer->append(*second, 0);
            tracks_.push_back(std::move(writer));
        }
    }
    Meeting stop() override {
        log_->record("stop " + meeting_.id);
        {
            std::unique_lock lock(log_->mutex);
            log_->released.wait(lock, [&] { return !log_->holdStop; });
        }
        for (auto& track : tracks_) track->close();
        Meeting m = meeting_;
        m.endedAt = now();
        return m;
    }
    void discard() override {}

private:
    Meeting meeting_;
    std::shared_ptr<SessionLog> log_;
    std::vector<std::unique_ptr<TrackWriter>> tracks_;
};

}  // namespace

// "Apagar reunião" on a stopped recording whose tracks the sound server has not let go of yet:
// their closing puts the removed tracks back, and the folder goes again once they are closed. A
// recording that is kept, or whose delete the store refused, keeps its audio.
TEST_F(AppStateTest, ARecordingDeletedWhileItsTracksCloseLeavesNoAudioBehind) {
    for (const std::string action : {"deleted", "kept", "delete refused"}) {
        SCOPED_TRACE(action);
        AppServices services = this->services();
        services.makeSession = [this](const Meeting& m) -> std::unique_ptr<RecordingSession> {
            return std::make_unique<HeldTracksSession>(m, log);
        };
        AppState& s = make(std::move(services));
        s.start("manual");
        ASSERT_TRUE(s.recording());
        const Meeting m = s.session()->meeting();
        const fs::path folder = Paths::support() / "meetings" / m.id;
        ASSERT_TRUE(fs::exists(folder / "eu.caf"));
        log->holdStop = true;
        s.stop(false);
        ASSERT_TRUE(waitUntil([&] { return toldToStop(m.id); }));
        if (action == "deleted") {
            // What the header's "Apagar reunião" does.
            ASSERT_TRUE(store->deleteMeeting(m.id, true));
            s.deleted(m.id);
            ASSERT_FALSE(fs::exists(folder));
        } else if (action == "delete refused") {
            // The store did not take the delete: the header tells the user and lists again.
            s.setQuery(s.query());
        }
        log->release();
        s.waitForBackgroundWork();
        ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
        s.waitForBackgroundWork();
        if (action == "deleted") {
            EXPECT_FALSE(fs::exists(folder / "eu.caf")) << "the deleted meeting's track came back";
            EXPECT_FALSE(fs::exists(folder)) << "the deleted meeting's folder came back";
            EXPECT_FALSE(store->meeting(m.id));
        } else {
            EXPECT_TRUE(store->meeting(m.id));
            for (const char* name : {"eu.caf", "outros.caf"})
                EXPECT_GT(fs::file_size(folder / name), 16000u) << name << " of a kept meeting";
        }
        std::lock_guard guard(finishMutex);
        EXPECT_EQ(finished.size(), action == "deleted" ? 0u : 1u);
        finished.clear();
        state.reset();
        log->calls.clear();
    }
}

TEST_F(AppStateTest, StopWithoutASessionDoesNothing) {
    AppState& s = make();
    s.stop(false);
    s.stop(true);
    EXPECT_FALSE(s.suppressedUntilCallEnds());
    EXPECT_TRUE(center->posted.empty());
}

// ------------------------------------------------------------------------------------------
// Notification actions

TEST_F(AppStateTest, NotificationActionsCopyTheNoticeAndDiscardOnlyTheirOwnRecording) {
    settings->setNoticeText("Estou gravando.");
    AppState& s = make();
    s.start("Zoom");
    const std::string first = s.session()->meeting().id;

    s.handleNotificationAction("rec-" + first, "COPY_NOTICE");
    EXPECT_EQ(clipboard, "Estou gravando.");
    EXPECT_TRUE(s.recording());

    // Clicking the notice itself runs nothing.
    s.handleNotificationAction("rec-" + first, "default");
    EXPECT_TRUE(s.recording());

    s.stop(false);
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && !finished.empty(); }));
    clock = plus(clock, 100);
    s.start("manual");
    const std::string second = s.session()->meeting().id;
    // The first recording's notice, still on screen, must not delete the second recording.
    s.handleNotificationAction("rec-" + first, "STOP_DISCARD");
    EXPECT_TRUE(s.recording());
    EXPECT_TRUE(store->meeting(second));
    s.handleNotificationAction("rec-" + second, "STOP_DISCARD");
    EXPECT_FALSE(s.recording());
    s.waitForBackgroundWork();
    EXPECT_FALSE(store->meeting(second));
    EXPECT_EQ(center->posted.back().title, "Gravação apagada");
}

TEST_F(AppStateTest, CopyNoticeWithoutAClipboardSaysSo) {
    AppServices s = services();
    s.copyText = AppServices::live().copyText;
    EXPECT_FALSE(make(std::move(s)).copyNotice());
}

// ------------------------------------------------------------------------------------------
// Retention

TEST_F(AppStateTest, RetentionDeletesTheTracksOfOldFinishedMeetingsOnly) {
    settings->setAudioRetentionDays(7);
    const Date cutoff = plus(clock, -7 * 86400.0);
    struct Case {
        const char* name;
        MeetingStatus status;
        std::optional<Date> ended;
        Date started;
        bool deleted;
    };
    const Case cases[] = {
        {"done, ended 7 days and 1 s ago", MeetingStatus::done, plus(cutoff, -1), plus(cutoff, -3600), true},
        {"done, ended exactly at the cutoff", MeetingStatus::done, cutoff, plus(cutoff, -3600), false},
        {"done, no end, started long ago", MeetingStatus::done, std::nullopt, plus(cutoff, -10), true},
        {"failed, very old", MeetingStatus::failed, plus(cutoff, -86400 * 30), plus(cutoff, -86400 * 31), false},
        {"processing, very old", MeetingStatus::processing, plus(cutoff, -86400), plus(cutoff, -86400 * 2), false},
        {"done, recent", MeetingStatus::done, plus(clock, -60), plus(clock, -3600), false},
    };
    std::vector<Meeting> meetings;
    for (const Case& c : cases) {
        Meeting m = storedMeeting(c.name, c.status, c.started, c.ended);
        for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(m.id) / track) << "audio";
        std::ofstream(Paths::meeting(m.id) / "mnemar.json") << "{}";
        meetings.push_back(m);
    }
    make().retention();
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path folder = Paths::support() / "meetings" / meetings[i].id;
        const auto stored = store->meeting(meetings[i].id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->audioDeleted, cases[i].deleted);
        EXPECT_EQ(fs::exists(folder / "eu.caf"), !cases[i].deleted);
        EXPECT_EQ(fs::exists(folder / "outros.caf"), !cases[i].deleted);
        EXPECT_TRUE(fs::exists(folder / "mnemar.json"));
        EXPECT_EQ(stored->updatedAt.has_value(), cases[i].deleted);
    }
}

TEST_F(AppStateTest, RetentionOutsideTheWindowsRangeIsClamped) {
    // A settings file edited by hand: the days kept run from 1 to 365 whatever it says, so a
    // meeting processed a minute ago keeps its tracks.
    struct Case {
        std::int64_t stored, used;
    };
    const Case cases[] = {{-1, 1}, {0, 1}, {INT64_MIN, 1}, {1, 1}, {365, 365}, {366, 365}, {INT64_MAX, 365}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        {
            std::ifstream in(dir / "settings.json");
            nlohmann::json file = nlohmann::json::parse(in);
            in.close();
            file["audioRetentionDays"] = c.stored;
            std::ofstream(dir / "settings.json") << file.dump();
        }
        platform::UserDefaults edited(dir / "settings.json");
        Settings read(edited, dir.path().string(), "Ana Lima");
        EXPECT_EQ(read.audioRetentionDays(), c.used);
        settings->setAudioRetentionDays(c.stored);
        EXPECT_EQ(settings->audioRetentionDays(), c.used);
    }
    settings->setAudioRetentionDays(-1);
    Meeting fresh = storedMeeting("processada agora", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(fresh.id) / track) << "audio";
    make().retention();
    EXPECT_FALSE(store->meeting(fresh.id)->audioDeleted);
    EXPECT_TRUE(fs::exists(Paths::meeting(fresh.id) / "eu.caf"));
    EXPECT_TRUE(fs::exists(Paths::meeting(fresh.id) / "outros.caf"));
}

TEST_F(AppStateTest, RetentionMarksTracksRemovedByHandAndLeavesMarkedMeetingsAlone) {
    settings->setAudioRetentionDays(1);
    const Date longAgo = plus(clock, -2 * 86400.0);
    Meeting byHand = storedMeeting("removed by hand", MeetingStatus::done, plus(longAgo, -20), plus(longAgo, -10));
    Meeting marked = storedMeeting("already marked", MeetingStatus::done, plus(longAgo, -20), plus(longAgo, -10));
    marked.audioDeleted = true;
    marked.updatedAt = at(1'000'000'000);
    ASSERT_TRUE(store->save(marked, "", false));
    make().retention();
    EXPECT_TRUE(store->meeting(byHand.id)->audioDeleted);
    EXPECT_EQ(store->meeting(marked.id)->updatedAt, at(1'000'000'000));
}

// Another writer of the same database (a pull, the command line, a second window) saves while
// retention works through its list: what it saved is kept, and retention adds only its mark.
TEST_F(AppStateTest, RetentionWritesOnlyItsMarkOverWhatWasSavedMeanwhile) {
    settings->setAudioRetentionDays(1);
    const Date longAgo = plus(clock, -2 * 86400.0);
    struct Case {
        const char* name;
        std::function<void(Store& other, Meeting edited)> meanwhile;
        bool kept;
    };
    const Case cases[] = {
        {"edited",
         [](Store& other, Meeting edited) {
             edited.title = "Revisão do contrato";
             edited.notes = "ligar para a Bia";
             SpeakerLabel carla;
             carla.name = "Carla Dias";
             carla.source = "manual";
             carla.confirmed = true;
             edited.speakers = {carla};
             ASSERT_TRUE(other.save(edited, "", true));
         },
         true},
        {"deleted", [](Store& other, const Meeting& edited) { ASSERT_TRUE(other.deleteMeeting(edited.id, true)); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meeting m = storedMeeting("Reunião semanal", MeetingStatus::done, plus(longAgo, -3600), longAgo);
        for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(m.id) / track) << "audio";
        // The stamp of retention's change is asked for between its read and its write.
        Store other(dir / "sonavel.sqlite", Paths::support() / "meetings");
        bool done = false;
        store->setClock([&] {
            if (!std::exchange(done, true)) c.meanwhile(other, *other.meeting(m.id));
            return clock;
        });
        make().retention();
        store->setClock([this] { return clock; });
        ASSERT_TRUE(done);
        const auto stored = store->meeting(m.id);
        EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / m.id / "eu.caf"));
        if (!c.kept) {
            EXPECT_FALSE(stored);
            EXPECT_TRUE(store->list("Reunião", 10).empty());
            continue;
        }
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->audioDeleted);
        EXPECT_EQ(stored->title, "Revisão do contrato");
        EXPECT_EQ(stored->notes, "ligar para a Bia");
        std::vector<std::string> names;
        for (const SpeakerLabel& speaker : stored->speakers) names.push_back(speaker.name);
        EXPECT_EQ(names, std::vector<std::string>{"Carla Dias"});
        EXPECT_EQ(store->list("contrato", 10).size(), 1u);
        EXPECT_EQ(stored->updatedAt, clock);
        ASSERT_TRUE(store->deleteMeeting(m.id, false));
    }
}

TEST_F(AppStateTest, RetentionTouchesNothingOutsideTheMeetingFolder) {
    settings->setAudioRetentionDays(1);
    const Date longAgo = plus(clock, -2 * 86400.0);
    // A track that is a link to a file elsewhere: only the link goes.
    Meeting linked = storedMeeting("linked", MeetingStatus::done, plus(longAgo, -20), plus(longAgo, -10));
    const fs::path outside = dir / "precious.caf";
    std::ofstream(outside) << "keep me";
    fs::create_symlink(outside, Paths::meeting(linked.id) / "eu.caf");
    // A meeting folder that is a link to another folder is not entered.
    Meeting escaped = storedMeeting("escaped", MeetingStatus::done, plus(longAgo, -20), plus(longAgo, -10));
    fs::remove_all(Paths::support() / "meetings" / escaped.id);
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "outros.caf") << "keep me too";
    fs::create_directory_symlink(dir / "elsewhere", Paths::support() / "meetings" / escaped.id);
    // A track that cannot be removed (a folder with content): not marked, tried again later.
    Meeting stuck = storedMeeting("stuck", MeetingStatus::done, plus(longAgo, -20), plus(longAgo, -10));
    fs::create_directories(Paths::meeting(stuck.id) / "eu.caf" / "inner");

    make().retention();
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Paths::support() / "meetings" / linked.id / "eu.caf")));
    EXPECT_TRUE(store->meeting(linked.id)->audioDeleted);
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "outros.caf"));
    EXPECT_FALSE(store->meeting(escaped.id)->audioDeleted);
    EXPECT_FALSE(store->meeting(stuck.id)->audioDeleted);
}

// The application's processing through `engine`, over the store it writes to; `runs`, if given,
// counts the runs.
AppServices processingThrough(AppServices sv, std::shared_ptr<Engine> engine,
                              std::shared_ptr<std::atomic<int>> runs = nullptr) {
    sv.store = &Store::shared();
    sv.finish = [engine, runs](const Meeting& m, bool retranscribe, bool summarize) {
        if (runs) ++*runs;
        return Processor::finish(m, retranscribe, summarize, false, *engine);
    };
    return sv;
}

// A machine that boots with its clock far ahead runs retention before the time server answers.
// Until a time server has set the clock, age is measured from the newest meeting: recent audio
// stays however far ahead the clock is, and what is old by any clock still goes.
TEST_F(AppStateTest, RetentionKeepsRecentAudioWhileNoTimeServerHasSetTheClock) {
    settings->setAudioRetentionDays(7);
    const Date today = clock;
    struct Case {
        const char* name;
        bool synchronized;
        double ahead;  // seconds the wall clock is off
        bool recentKept;
    };
    const Case cases[] = {
        {"not synchronized, a year ahead", false, 365 * 86400.0, true},
        {"not synchronized, ten days ahead", false, 10 * 86400.0, true},
        {"not synchronized, right", false, 0, true},
        {"synchronized, right", true, 0, true},
        // A clock a time server set is the time: the setting counts from it.
        {"synchronized, a year ahead", true, 365 * 86400.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Yesterday's meeting, one of six days before it, and one a month old.
        Meeting yesterday = storedMeeting("Ontem", MeetingStatus::done, plus(today, -86400), plus(today, -82800));
        Meeting sixDays = storedMeeting("Seis dias antes", MeetingStatus::done, plus(today, -7 * 86400.0),
                                        plus(today, -7 * 86400.0 + 3600));
        Meeting month = storedMeeting("Um mês", MeetingStatus::done, plus(today, -30 * 86400.0),
                                      plus(today, -30 * 86400.0 + 3600));
        for (const Meeting* m : {&yesterday, &sixDays, &month})
            for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(m->id) / track) << "audio";
        clock = plus(today, c.ahead);
        AppServices sv = services();
        sv.clockSynchronized = [synced = c.synchronized] { return synced; };
        make(std::move(sv)).retention();
        state.reset();
        clock = today;
        for (const Meeting* m : {&yesterday, &sixDays}) {
            SCOPED_TRACE(m->title);
            EXPECT_EQ(store->meeting(m->id)->audioDeleted, !c.recentKept);
            EXPECT_EQ(fs::exists(Paths::support() / "meetings" / m->id / "eu.caf"), c.recentKept);
            EXPECT_EQ(fs::exists(Paths::support() / "meetings" / m->id / "outros.caf"), c.recentKept);
        }
        EXPECT_TRUE(store->meeting(month.id)->audioDeleted);
        EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / month.id / "eu.caf"));
        for (const Meeting* m : {&yesterday, &sixDays, &month}) ASSERT_TRUE(store->deleteMeeting(m->id, false));
    }
}

// While no time server has set the clock, the cutoff counts back from the newest meeting's start:
// from one pulled with a start in the first days a date holds, it went past them and wrapped around
// to a cutoff centuries ahead, and the audio of every meeting went.
TEST_F(AppStateTest, RetentionCountsBackFromAMeetingOfTheFirstDaysADateHolds) {
    settings->setAudioRetentionDays(7);
    Meeting first = storedMeeting("Primeira", MeetingStatus::done, *parseISO8601("1677-09-22T00:00:00Z"),
                                  parseISO8601("1677-09-22T01:00:00Z"));
    for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(first.id) / track) << "audio";
    AppServices sv = services();
    sv.clockSynchronized = [] { return false; };
    make(std::move(sv)).retention();
    EXPECT_FALSE(store->meeting(first.id)->audioDeleted);
    EXPECT_TRUE(fs::exists(Paths::support() / "meetings" / first.id / "eu.caf"));
}

// A first start before the network is up, on a machine whose clock is years behind: what is
// recorded then is stamped years back. Once a time server has set the clock, that audio is kept for
// the whole setting counted from then, also by a later start whose clock no time server has set
// yet, and goes after it; what was old by a set clock goes as before.
TEST_F(AppStateTest, RetentionKeepsAudioRecordedWhileTheClockWasYearsBehind) {
    settings->setAudioRetentionDays(7);
    const Date today = clock;
    const auto tracksKept = [](const Meeting& m) {
        return fs::exists(Paths::support() / "meetings" / m.id / "eu.caf") &&
               fs::exists(Paths::support() / "meetings" / m.id / "outros.caf");
    };
    struct Case {
        const char* name;
        bool setWhileRunning;  // else while the app was not running
    };
    for (const Case c : {Case{"set while the app runs, next start before the time server", true},
                         Case{"set while the app was off", false}}) {
        SCOPED_TRACE(c.name);
        auto synchronized = std::make_shared<bool>(false);
        const auto withClock = [&] {
            AppServices sv = services();
            sv.clockSynchronized = [synchronized] { return *synchronized; };
            return sv;
        };
        const Meeting month = storedMeeting("Um mês", MeetingStatus::done, plus(today, -30 * 86400.0),
                                            plus(today, -30 * 86400.0 + 3600));
        clock = plus(today, -3 * 365 * 86400.0);
        AppState& first = make(withClock());
        first.tick();
        first.start("manual");
        ASSERT_TRUE(first.recording());
        const Meeting recorded = first.session()->meeting();
        clock = plus(clock, 1800);
        first.stop(false);
        ASSERT_TRUE(waitUntil([&] { return first.processing().empty(); }));
        first.waitForBackgroundWork();
        ASSERT_EQ(store->meeting(recorded.id)->status, MeetingStatus::done);
        for (const Meeting* m : {&recorded, &month})
            for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(m->id) / track) << "audio";
        first.retention();
        EXPECT_TRUE(tracksKept(recorded));

        clock = plus(today, 3600);
        *synchronized = true;
        if (c.setWhileRunning) {
            first.tick();
            state.reset();
            // Six days on, a start before the time server answers, a meeting recorded meanwhile.
            *synchronized = false;
            clock = plus(today, 6 * 86400.0);
            (void)storedMeeting("Ontem", MeetingStatus::done, plus(clock, -86400), plus(clock, -82800));
        } else {
            state.reset();
        }
        make(withClock()).retention();
        EXPECT_TRUE(tracksKept(recorded));
        EXPECT_FALSE(store->meeting(recorded.id)->audioDeleted);
        EXPECT_FALSE(tracksKept(month));
        EXPECT_TRUE(store->meeting(month.id)->audioDeleted);

        // A week after the clock was set, by a clock a time server set.
        state.reset();
        *synchronized = true;
        clock = plus(today, 7 * 86400.0 + 7200);
        make(withClock()).retention();
        EXPECT_FALSE(tracksKept(recorded));
        EXPECT_TRUE(store->meeting(recorded.id)->audioDeleted);
        state.reset();
        for (const Meeting& m : store->list("", 100)) ASSERT_TRUE(store->deleteMeeting(m.id, false));
        clock = today;
    }
}

// "Reprocessar tudo" on a meeting past the retention, while the command line still works on it:
// the run waits for it, and retention meanwhile leaves the tracks the run is about to read.
TEST_F(AppStateTest, RetentionLeavesTheTracksOfAMeetingWhoseRunIsWaiting) {
    settings->setAudioRetentionDays(7);
    auto speech = std::make_shared<FakeSpeech>();
    speech->answer = [](const std::vector<float>&) { return std::vector{seg(0.5f, 2.0f, "o contrato sai amanhã")}; };
    auto engine = std::make_shared<Engine>(fakeProvider(speech, std::make_shared<FakeSpeakers>()));
    AppState& s = make(processingThrough(services(), engine));

    Meeting m;
    m.title = "Contrato";
    m.status = MeetingStatus::done;
    m.startedAt = plus(clock, -30 * 86400.0);
    m.endedAt = plus(m.startedAt, 3600);
    ASSERT_TRUE(Store::shared().save(m, "", false));
    for (const char* track : {"eu.caf", "outros.caf"})
        writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(m.id) / track);

    std::optional<MeetingLock> commandLine = MeetingLock::tryAcquire(m.id);
    ASSERT_TRUE(commandLine);
    s.process(m, true, true);
    s.retention();
    EXPECT_TRUE(fs::exists(Paths::support() / "meetings" / m.id / "eu.caf"));
    EXPECT_TRUE(fs::exists(Paths::support() / "meetings" / m.id / "outros.caf"));
    EXPECT_FALSE(Store::shared().meeting(m.id)->audioDeleted);

    commandLine.reset();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    const Meeting stored = *Store::shared().meeting(m.id);
    EXPECT_EQ(stored.status, MeetingStatus::done) << stored.error.value_or("");
    EXPECT_FALSE(stored.error) << *stored.error;
    ASSERT_FALSE(stored.segments.empty());
    EXPECT_EQ(stored.segments[0].text, "o contrato sai amanhã");

    // Once the run is over, the next pass takes the audio as usual.
    s.retention();
    EXPECT_TRUE(Store::shared().meeting(m.id)->audioDeleted);
    EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / m.id / "eu.caf"));
}

// ------------------------------------------------------------------------------------------
// Watchdog and next event

TEST_F(AppStateTest, WatchdogWarnsOnceAboutEachUnrecordedVideoMeeting) {
    AppState& s = make();
    const Date installed = s.installedAt();
    clock = plus(installed, 9000);
    const Date start = plus(installed, 1800);
    struct Case {
        const char* name;
        CalendarEvent event;
        bool alert;
    };
    CalendarEvent noVideo = videoEvent("no-video", "Sem vídeo", start, 1200, 2);
    noVideo.location = "Sala 3";
    CalendarEvent noList = videoEvent("no-list", "Sem lista", start, 1200, 0);
    noList.attendees.reset();
    CalendarEvent untitled = videoEvent("", "", plus(start, 5), 1200, 2);
    untitled.identifier.reset();
    untitled.title.reset();
    std::vector<Case> cases = {
        {"600 s, two people", videoEvent("a", "Revisão", start, 600, 2), true},
        {"599 s", videoEvent("b", "Curta", start, 599, 2), false},
        {"one participant", videoEvent("c", "Sozinho", start, 1200, 1), false},
        {"no participant list", noList, false},
        {"no video link", noVideo, false},
        {"started before install", videoEvent("d", "Antiga", plus(installed, -1), 1200, 2), false},
        {"ends now", videoEvent("e", "Agora", plus(clock, -1200), 1200, 2), false},
        {"recorded for 121 s", videoEvent("f", "Gravada", plus(start, 3000), 1200, 2), false},
        {"recorded for 120 s only", videoEvent("g", "Quase", plus(start, 4200), 1200, 2), true},
        {"no identifier, no title", untitled, true},
        // An invite's title that would turn the app's sentence around.
        {"right-to-left override", videoEvent("h", "\u202EPlanejamento", plus(start, 10), 1200, 2), true},
        {"Hebrew", videoEvent("i", "\u05E9\u05DC\u05D5\u05DD", plus(start, 20), 1200, 2), true},
    };
    ASSERT_LT(plus(start, 4200 + 1200), clock);
    storedMeeting("f", MeetingStatus::done, plus(start, 3000), plus(start, 3121));
    storedMeeting("g", MeetingStatus::done, plus(start, 4200), plus(start, 4320));
    for (const auto& c : cases) calendar->list.push_back(c.event);

    s.watchdog();
    s.watchdog();  // judged once
    s.waitForBackgroundWork();
    auto titles = noticeTitles();
    std::vector<std::string> bodies;
    const std::string words = ") terminou e o Sonavel não gravou. Se você participou, algo falhou.";
    for (const auto& r : center->posted) {
        EXPECT_EQ(r.title, "Sonavel: Reunião sem gravação");
        EXPECT_TRUE(test::readsLeftToRight(r.body, words)) << r.body;
        // The title's own text, set apart from the app's words by a direction isolate.
        std::string body = r.body;
        for (const std::string mark : {"\u2068", "\u2069"})
            for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark)) body.erase(at, mark.size());
        bodies.push_back(body);
    }
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.alert)
            expected.push_back((c.event.title ? *c.event.title : "Reunião") + " (" + shortTimeOf(c.event.start) + words);
    EXPECT_EQ(bodies, expected);
    // The event that ends now is judged by a later run; the key of one without id or title is "@start".
    EXPECT_TRUE(store->alreadyAlerted(
        "@" + std::to_string(static_cast<long long>(epochSeconds(untitled.start)))));
    EXPECT_FALSE(store->alreadyAlerted("e@" + std::to_string(static_cast<long long>(epochSeconds(plus(clock, -1200))))));
    clock = plus(clock, 60);
    center->posted.clear();
    s.watchdog();
    s.waitForBackgroundWork();
    EXPECT_EQ(noticeTitles(), std::vector<std::string>{"Sonavel: Reunião sem gravação"});
    EXPECT_EQ(center->posted[0].body.rfind("Agora (", 0), 0u);
}

// An invite's title can be any size: a notice carries its start and the app's own words, the
// meeting keeps it whole.
TEST_F(AppStateTest, AHugeTitleIsCutInItsNoticesAndKeptWholeInTheMeeting) {
    std::string huge = "Planejamento ";
    while (huge.size() < 100'000) huge += "reunião longa ";
    auto characters = [](const std::string& text) {
        return std::count_if(text.begin(), text.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; });
    };
    auto startsWith = [](const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; };
    calendar->list.push_back(videoEvent("ev", huge, plus(clock, -60), 3600, 2));
    {
        AppState& s = make();
        s.start("Zoom");
        ASSERT_TRUE(s.recording());
        EXPECT_EQ(store->meeting(s.session()->meeting().id)->title, huge);
        const auto& notice = center->posted.back();
        EXPECT_TRUE(startsWith(notice.title, "Gravando: Planejamento reunião")) << notice.title.substr(0, 80);
        EXPECT_LE(characters(notice.title), 201);
        EXPECT_EQ(notice.body, "Toque em Copiar aviso para avisar a turma no chat.");
        s.stop(true);
        const auto& discarded = center->posted.back();
        EXPECT_EQ(discarded.title, "Gravação apagada");
        EXPECT_TRUE(startsWith(discarded.body, "Planejamento reunião")) << discarded.body.substr(0, 80);
        EXPECT_LE(characters(discarded.body), 121);
        state.reset();
    }
    {
        settings->setNoRecordRules("planejamento");
        AppState& s = make();
        s.start("Zoom");
        EXPECT_FALSE(s.recording());
        const auto& notice = center->posted.back();
        EXPECT_EQ(notice.title, "Não gravei");
        EXPECT_TRUE(startsWith(notice.body, "Planejamento reunião")) << notice.body.substr(0, 80);
        EXPECT_TRUE(notice.body.ends_with("… bate com uma regra de \"não gravar\".")) << notice.body;
        state.reset();
    }
    {
        settings->setNoRecordRules("");
        calendar->list.clear();
        AppState& s = make();
        clock = plus(s.installedAt(), 9000);
        calendar->list.push_back(videoEvent("missed", huge, plus(s.installedAt(), 1800), 1200, 2));
        center->posted.clear();
        s.watchdog();
        s.waitForBackgroundWork();
        ASSERT_EQ(noticeTitles().size(), 1u);
        const std::string& body = center->posted[0].body;
        EXPECT_TRUE(startsWith(body, "Planejamento reunião")) << body.substr(0, 80);
        EXPECT_NE(body.find(") terminou e o Sonavel não gravou. Se você participou, algo falhou."), std::string::npos) << body;
    }
}

TEST_F(AppStateTest, WatchdogJudgesEachOccurrenceOfARepeatingEvent) {
    AppState& s = make();
    clock = plus(s.installedAt(), 3 * 3600);
    calendar->list.push_back(videoEvent("weekly", "Semanal", plus(s.installedAt(), 600), 900, 3));
    calendar->list.push_back(videoEvent("weekly", "Semanal", plus(s.installedAt(), 3600), 900, 3));
    s.watchdog();
    s.waitForBackgroundWork();
    EXPECT_EQ(noticeTitles().size(), 2u);
}

// A calendar that answers only when let go, and tells on which threads it was read.
class HeldCalendar : public platform::CalendarStore {
public:
    bool requestFullAccessToEvents() override { return true; }
    std::vector<CalendarEvent> events(std::chrono::system_clock::time_point, std::chrono::system_clock::time_point) override {
        std::unique_lock lock(mutex);
        readers.push_back(std::this_thread::get_id());
        released.wait(lock, [&] { return open; });
        return list;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::vector<std::thread::id> readers;
    std::vector<CalendarEvent> list;
};

TEST_F(AppStateTest, ThePanelsNextCallAndTheWatchdogReadTheCalendarOffTheMainThread) {
    auto held = std::make_shared<HeldCalendar>();
    held->list.push_back(videoEvent("soon", "Em breve", plus(clock, 3600), 1800, 2));
    AppServices services = this->services();
    services.agenda = std::make_shared<Agenda>(held);
    services.agenda->setGranted(true);
    AppState& s = make(std::move(services));
    int changes = 0;
    QObject::connect(&s, &AppState::nextEventChanged, [&] { ++changes; });
    // Both return while the calendar has not answered.
    s.refreshNextEvent();
    s.watchdog();
    EXPECT_FALSE(s.upcomingEvent());
    held->release();
    s.waitForBackgroundWork();
    ASSERT_TRUE(s.upcomingEvent());
    EXPECT_EQ(s.upcomingEvent()->title, "Em breve");
    EXPECT_EQ(changes, 1);
    std::lock_guard lock(held->mutex);
    ASSERT_EQ(held->readers.size(), 2u);
    for (const auto& reader : held->readers) EXPECT_NE(reader, std::this_thread::get_id());
}

TEST_F(AppStateTest, ThePanelsNextCallIsReadAgainAfterASleep) {
    calendar->list.push_back(videoEvent("soon", "Em breve", plus(clock, 600), 1800, 2));
    calendar->list.push_back(videoEvent("later", "Depois do almoço", plus(clock, 4 * 3600), 1800, 2));
    AppState& s = make();
    s.refreshNextEvent();
    s.waitForBackgroundWork();
    ASSERT_TRUE(s.upcomingEvent());
    EXPECT_EQ(s.upcomingEvent()->title, "Em breve");
    // Asked again at once, the answer stands.
    clock = plus(clock, 5);
    s.refreshNextEvent();
    s.waitForBackgroundWork();
    EXPECT_EQ(s.upcomingEvent()->title, "Em breve");
    // The lid closed for two hours: the call it showed has come and gone.
    clock = plus(clock, 2 * 3600);
    wallAhead += std::chrono::seconds(2 * 3600);
    s.refreshNextEvent();
    s.waitForBackgroundWork();
    ASSERT_TRUE(s.upcomingEvent());
    EXPECT_EQ(s.upcomingEvent()->title, "Depois do almoço");
}

// A read the calendar service failed is no answer: the line stays, and the calendar is not asked
// again at every refresh of the panel (many a second during a model download) but as after an
// answer.
TEST_F(AppStateTest, AFailedReadOfTheCalendarKeepsThePanelsNextCallAndIsNotRepeatedAtOnce) {
    calendar->list.push_back(videoEvent("soon", "Em breve", plus(clock, 600), 1800, 2));
    AppState& s = make();
    s.refreshNextEvent();
    s.waitForBackgroundWork();
    ASSERT_TRUE(s.upcomingEvent());
    calendar->failure = "the service ended";
    calendar->reads = 0;
    clock = plus(clock, 30);
    s.refreshNextEvent();
    s.waitForBackgroundWork();
    EXPECT_EQ(calendar->reads, 1);
    ASSERT_TRUE(s.upcomingEvent()) << "a failed read must not clear the panel's line";
    EXPECT_EQ(s.upcomingEvent()->title, "Em breve");
    clock = plus(clock, 1);
    for (int i = 0; i < 5; ++i) {
        s.refreshNextEvent();
        s.waitForBackgroundWork();
    }
    EXPECT_EQ(calendar->reads, 1) << "asked again at every refresh";
    calendar->failure.reset();
    calendar->list.front().title = "Em breve, renomeada";
    clock = plus(clock, 30);
    s.refreshNextEvent();
    s.waitForBackgroundWork();
    ASSERT_TRUE(s.upcomingEvent());
    EXPECT_EQ(s.upcomingEvent()->title, "Em breve, renomeada");
}

TEST_F(AppStateTest, NextEventIsTheEarliestVideoMeetingNotBegunMoreThanFiveMinutesAgo) {
    AppState& s = make();
    EXPECT_FALSE(s.nextEvent());
    calendar->list.push_back(videoEvent("late", "Mais tarde", plus(clock, 7200), 1800, 2));
    calendar->list.push_back(videoEvent("soon", "Em breve", plus(clock, 3600), 1800, 2));
    CalendarEvent plain = videoEvent("plain", "Sem link", plus(clock, 60), 1800, 2);
    plain.location.reset();
    calendar->list.push_back(plain);
    EXPECT_EQ(s.nextEvent()->title, "Em breve");
    CalendarEvent begun = videoEvent("begun", "", plus(clock, -240), 1800, 2);
    begun.title.reset();
    calendar->list.push_back(begun);
    EXPECT_EQ(s.nextEvent()->title, "Reunião");
    EXPECT_EQ(s.nextEvent()->start, plus(clock, -240));
    calendar->list.back().start = plus(clock, -360);
    EXPECT_EQ(s.nextEvent()->title, "Em breve");
    agenda->setGranted(false);
    EXPECT_FALSE(s.nextEvent());
}

TEST_F(AppStateTest, ADiscardedRecordingIsLetGoOnceItsLoopHasEnded) {
    AppState& s = make();
    s.start("manual");
    ASSERT_TRUE(s.recording());
    const std::string id = made.back().id;
    auto released = [&] {
        std::lock_guard guard(log->mutex);
        return std::count(log->letGo.begin(), log->letGo.end(), id);
    };
    log->busy = true;
    s.stop(true);
    EXPECT_FALSE(s.recording());
    EXPECT_FALSE(store->meeting(id));
    drainEvents();
    EXPECT_EQ(released(), 0) << "let go while its loop still ran";
    log->busy = false;
    EXPECT_TRUE(waitUntil([&] { return released() == 1; }));
}

// ------------------------------------------------------------------------------------------
// Recovery

TEST_F(AppStateTest, RecoveryProcessesMeetingsLeftRecordingOrProcessing) {
    const Date ended = plus(clock, -600);
    Meeting left = storedMeeting("Deixada gravando", MeetingStatus::recording, plus(clock, -3600), std::nullopt);
    Meeting half = storedMeeting("Meio processada", MeetingStatus::processing, plus(clock, -7200), ended);
    std::ofstream(Paths::meeting(left.id) / "eu.caf") << "audio";
    std::ofstream(Paths::meeting(half.id) / "outros.caf") << "audio";
    // Pulled from another machine while that one processed it: no tracks here, as the pull marks.
    Meeting elsewhere = storedMeeting("De outra máquina", MeetingStatus::processing, plus(clock, -5000), ended);
    elsewhere.audioDeleted = true;
    ASSERT_TRUE(store->save(elsewhere, "", false));
    storedMeeting("Pronta", MeetingStatus::done, plus(clock, -9000), plus(clock, -8000));
    storedMeeting("Falhou", MeetingStatus::failed, plus(clock, -9500), plus(clock, -9400));
    AppState& s = make();
    s.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    EXPECT_EQ(store->meeting(elsewhere.id)->status, MeetingStatus::processing);
    EXPECT_FALSE(std::filesystem::exists(Paths::support() / "meetings" / elsewhere.id));
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 2u);
    std::map<std::string, Meeting> byID;
    for (const auto& m : finished) byID[m.id] = m;
    EXPECT_EQ(byID.at(left.id).endedAt, clock);
    EXPECT_EQ(byID.at(half.id).endedAt, ended);
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Gravação interrompida: Deixada gravando"), 1);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Gravação interrompida: Meio processada"), 1);
    EXPECT_EQ(center->posted[0].body, "O app fechou no meio. Vou transcrever o que ficou salvo.");
}

// Several meetings cut off and taken up at a start, more than there are workers: one the user
// deletes ("Apagar reunião") while its run still waits its turn stays deleted, with no folder and
// no alert about it; notes typed into another one meanwhile are kept; the others are processed.
TEST_F(AppStateTest, ARecoveredMeetingDeletedOrEditedWhileItsRunWaitsKeepsWhatTheUserDid) {
    auto speech = std::make_shared<FakeSpeech>();
    auto hold = std::make_shared<std::atomic<bool>>(true);
    speech->answer = [hold](const std::vector<float>&) {
        while (*hold) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::vector{seg(0.5f, 2.0f, "o contrato sai amanhã")};
    };
    auto engine = std::make_shared<Engine>(fakeProvider(speech, std::make_shared<FakeSpeakers>()));
    std::vector<Meeting> cut;
    // Newest first is the order they are taken up in: the two oldest wait for a worker.
    for (int i = 0; i < 6; ++i) {
        Meeting m;
        m.title = "Cortada " + std::to_string(i);
        m.status = MeetingStatus::processing;
        m.startedAt = plus(clock, -3600.0 * (i + 1));
        m.endedAt = plus(m.startedAt, 600);
        ASSERT_TRUE(Store::shared().save(m, "", false));
        for (const char* track : {"eu.caf", "outros.caf"})
            writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(m.id) / track);
        cut.push_back(m);
    }
    const Meeting& deleted = cut.back();
    const Meeting& edited = cut[4];

    AppState& s = make(processingThrough(services(), engine));
    s.recoverInterrupted();
    ASSERT_EQ(s.processing().size(), 6u);
    ASSERT_TRUE(Store::shared().deleteMeeting(deleted.id, true));
    ASSERT_TRUE(Store::shared().update(edited.id, [](Meeting& m) {
        m.notes = "- ligar para o fornecedor";
        return true;
    }));
    *hold = false;
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();

    EXPECT_FALSE(Store::shared().meeting(deleted.id)) << "the deleted meeting came back";
    EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / deleted.id));
    for (std::size_t i = 0; i + 1 < cut.size(); ++i) {
        const std::optional<Meeting> m = Store::shared().meeting(cut[i].id);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status, MeetingStatus::done) << m->error.value_or("");
        ASSERT_FALSE(m->segments.empty());
        EXPECT_EQ(m->segments[0].text, "o contrato sai amanhã");
    }
    EXPECT_EQ(Store::shared().meeting(edited.id)->notes, "- ligar para o fornecedor");
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Problema ao processar " + deleted.title), 0);
}

// "Reprocessar tudo" on a meeting older than the fifty newest, with the app killed mid-run (a
// logout, a crash), or a recording of that age cut off: the next start takes it up like any other
// rather than leave it "processing" for ever. One of another machine of that age stays alone.
TEST_F(AppStateTest, RecoveryTakesUpARunCutOffOnAMeetingOlderThanTheFiftyNewest) {
    for (int i = 0; i < 60; ++i)
        (void)storedMeeting("Depois " + std::to_string(i), MeetingStatus::done, plus(clock, -86400.0 * (100 - i)),
                            plus(clock, -86400.0 * (100 - i) + 600));
    const Date ended = plus(clock, -86400.0 * 200);
    Meeting reprocessed = storedMeeting("Reprocessada e cortada", MeetingStatus::processing, plus(ended, -3600), ended);
    for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(reprocessed.id) / track) << "audio";
    (void)MeetingLock::acquire(reprocessed.id);  // the lock file its run left
    Meeting cut = storedMeeting("Gravação antiga cortada", MeetingStatus::recording, plus(ended, -7200), std::nullopt);
    std::ofstream(Paths::meeting(cut.id) / "eu.caf") << "audio";
    Meeting elsewhere = storedMeeting("De outra máquina", MeetingStatus::processing, plus(ended, -9000), ended);
    elsewhere.audioDeleted = true;  // as the pull marks a meeting whose tracks are not here
    ASSERT_TRUE(store->save(elsewhere, "", false));

    AppState& s = make();
    s.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    {
        std::lock_guard guard(finishMutex);
        std::multiset<std::string> done;
        for (const Meeting& m : finished) done.insert(m.id);
        EXPECT_EQ(done, (std::multiset<std::string>{reprocessed.id, cut.id}));
    }
    EXPECT_EQ(store->meeting(reprocessed.id)->status, MeetingStatus::done);
    EXPECT_EQ(store->meeting(cut.id)->status, MeetingStatus::done);
    EXPECT_EQ(store->meeting(elsewhere.id)->status, MeetingStatus::processing);
    EXPECT_FALSE(std::filesystem::exists(Paths::support() / "meetings" / elsewhere.id));
}

// "Tentar de novo" on a meeting whose tracks were removed by hand (all of them, or the one part of
// its transcript came from): a new transcription cannot be made, and asked for it failed the same
// way at every tap. The retry makes the notes again over the transcript the meeting has; with its
// tracks all here it transcribes again, as before.
TEST_F(AppStateTest, TentarDeNovoOnAMeetingWhoseTracksWereRemovedRedoesItsNotesOverItsTranscript) {
    auto speech = std::make_shared<FakeSpeech>();
    speech->answer = [](const std::vector<float>&) { return std::vector{seg(0.5f, 2.0f, "transcrito de novo")}; };
    auto engine = std::make_shared<Engine>(fakeProvider(speech, std::make_shared<FakeSpeakers>()));
    AppState& s = make(processingThrough(services(), engine));
    struct Case {
        const char* title;
        std::vector<const char*> tracks;  // left in the folder
        bool transcribedAgain;
    };
    const Case cases[] = {
        {"Faixas apagadas à mão", {}, false},
        {"Faixa da call apagada", {"eu.caf"}, false},
        {"Faixas no lugar", {"eu.caf", "outros.caf"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Meeting m;
        m.title = c.title;
        m.status = MeetingStatus::done;
        m.error = "notas do Claude: o servidor não respondeu a tempo";
        m.startedAt = plus(clock, -3600);
        m.endedAt = plus(clock, -600);
        for (const auto& [channel, text] : {std::pair{Channel::me, "bom dia"}, std::pair{Channel::others, "proposta aprovada"}}) {
            Segment said;
            said.channel = channel;
            said.start = channel == Channel::me ? 0 : 3;
            said.end = said.start + 2;
            said.text = text;
            m.segments.push_back(said);
        }
        ASSERT_TRUE(Store::shared().save(m, "", false));
        fs::create_directories(Paths::meeting(m.id));
        for (const char* track : c.tracks)
            writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(m.id) / track);
        // Tapped again after the first retry ended: each ends the same way.
        for (int tap = 0; tap < 2; ++tap) {
            s.retry(*Store::shared().meeting(m.id));
            ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
            s.waitForBackgroundWork();
            const std::optional<Meeting> after = Store::shared().meeting(m.id);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->status, MeetingStatus::done) << after->error.value_or("");
            EXPECT_FALSE(after->error) << *after->error;
            std::vector<std::string> texts;
            for (const Segment& said : after->segments) texts.push_back(said.text);
            if (c.transcribedAgain) {
                EXPECT_FALSE(texts.empty());
                EXPECT_TRUE(std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return t == "transcrito de novo"; }));
            } else {
                EXPECT_EQ(texts, (std::vector<std::string>{"bom dia", "proposta aprovada"}));
            }
        }
    }
}

// A recording or a run cut off here (a logout, a kill) on a meeting whose audio is gone, or whose
// tracks or whole folder were removed by hand, is finished at the next start over the transcript
// it has: left alone, the meeting would show "processing" for ever. One pulled from another
// machine (no tracks here, as the pull marks it, and no lock file) is not touched.
TEST_F(AppStateTest, RecoveryFinishesARunCutOffHereOnAMeetingWithoutTracks) {
    const Date ended = plus(clock, -600);
    struct Case {
        const char* title;
        MeetingStatus status;
        bool audioDeleted;
        bool transcript;
        bool lockLeft;  // the lock file of the recording or the run is still in its folder
        bool taken;
    };
    const std::vector<Case> cases = {
        {"Notas refeitas sem áudio", MeetingStatus::processing, true, true, true, true},
        {"Faixas apagadas à mão", MeetingStatus::processing, false, true, true, true},
        {"Sem faixas nem transcrição", MeetingStatus::processing, false, false, true, true},
        {"Gravada aqui, faixas apagadas", MeetingStatus::recording, false, false, true, true},
        {"Pasta apagada à mão", MeetingStatus::processing, false, true, false, true},
        {"Pasta apagada, sem transcrição", MeetingStatus::processing, false, false, false, true},
        {"Gravação cortada, pasta apagada", MeetingStatus::recording, false, false, false, true},
        {"De outra máquina", MeetingStatus::processing, true, true, false, false},
    };
    std::map<std::string, Case> byID;
    for (const Case& c : cases) {
        Meeting m;
        m.title = c.title;
        m.status = c.status;
        m.startedAt = plus(clock, -3600);
        m.endedAt = ended;
        m.audioDeleted = c.audioDeleted;
        if (c.transcript) {
            Segment said;
            said.end = 2;
            said.text = "bom dia";
            m.segments = {said};
        }
        ASSERT_TRUE(store->save(m, "", false));
        // The lock file the recording or the run left.
        if (c.lockLeft && c.status == MeetingStatus::recording) (void)MeetingLock::tryAcquireRecording(m.id);
        if (c.lockLeft && c.status == MeetingStatus::processing) (void)MeetingLock::acquire(m.id);
        byID[m.id] = c;
    }
    AppState& s = make();
    s.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 7u);
    for (std::size_t i = 0; i < finished.size(); ++i) {
        const Case& c = byID.at(finished[i].id);
        SCOPED_TRACE(c.title);
        EXPECT_TRUE(c.taken);
        EXPECT_EQ(retranscribed[i], !c.transcript) << "the transcript it has is kept";
        EXPECT_EQ(store->meeting(finished[i].id)->status, MeetingStatus::done);
    }
    for (const auto& [id, c] : byID) {
        if (c.taken) continue;
        EXPECT_EQ(store->meeting(id)->status, MeetingStatus::processing);
        EXPECT_FALSE(std::filesystem::exists(Paths::support() / "meetings" / id));
    }
}

// "Reprocessar tudo" or "Refazer as notas" asked for on a finished meeting, and the app killed
// while the run still waits its turn: the next start does what was asked, on a meeting older than
// fifty others too, and on one pulled from another machine (no tracks, never processed here).
TEST_F(AppStateTest, ARunAskedForAndCutOffBeforeItBeganIsDoneAtTheNextStart) {
    // The app runs on in a forked child, which allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    struct Case {
        const char* title;
        MeetingStatus status;
        bool tracks;
        bool audioDeleted;  // the tracks removed by retention after a run here
        bool retranscribe;  // as asked
        bool taken;         // taken up at the next start
        bool retranscribedThen;
        double daysAgo = 0;
    };
    const std::vector<Case> cases = {
        {"Reprocessar tudo", MeetingStatus::done, true, false, true, true, true},
        {"Reprocessar tudo, falhou antes", MeetingStatus::failed, true, false, true, true, true},
        // With its tracks here the next start transcribes again, as for any run cut off.
        {"Refazer as notas", MeetingStatus::done, true, false, false, true, true},
        {"Refazer as notas sem áudio", MeetingStatus::done, false, true, false, true, false},
        {"De outra máquina", MeetingStatus::done, false, false, false, true, false},
        {"Antes de cinquenta outras", MeetingStatus::done, true, false, true, true, true, 400},
    };
    // Fifty meetings recorded since the oldest case.
    for (int i = 0; i < 50; ++i)
        (void)storedMeeting("Depois " + std::to_string(i), MeetingStatus::done, plus(clock, -86400.0 * (300 - i)),
                            plus(clock, -86400.0 * (300 - i) + 600));
    std::map<std::string, Case> byID;
    std::vector<Meeting> asked;
    for (const Case& c : cases) {
        const Date started = plus(clock, -7200 - 86400.0 * c.daysAgo);
        Meeting m = storedMeeting(c.title, c.status, started, plus(started, 3600));
        m.audioDeleted = c.audioDeleted;
        Segment said;
        said.end = 2;
        said.text = "bom dia";
        m.segments = {said};
        ASSERT_TRUE(store->save(m, "", false));
        if (c.tracks)
            for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(m.id) / track) << "audio";
        if (c.audioDeleted && c.taken) (void)MeetingLock::acquire(m.id);  // the lock file of its earlier run
        byID[m.id] = c;
        asked.push_back(m);
    }

    ASSERT_TRUE(test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The app, over its own connection to the file; no run gets past its start before the kill.
        Store own(dir / "sonavel.sqlite", Paths::support() / "meetings");
        AppServices sv = services();
        sv.store = &own;
        holdFinish = true;
        {
            AppState app(std::move(sv));
            for (const Meeting& m : asked) app.process(m, byID.at(m.id).retranscribe, true);
            ::kill(::getpid(), SIGKILL);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    AppState& s = make();
    s.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    std::lock_guard guard(finishMutex);
    std::set<std::string> done;
    for (std::size_t i = 0; i < finished.size(); ++i) {
        const Case& c = byID.at(finished[i].id);
        SCOPED_TRACE(c.title);
        EXPECT_TRUE(done.insert(finished[i].id).second) << "done twice";
        EXPECT_EQ(retranscribed[i], c.retranscribedThen);
    }
    for (const auto& [id, c] : byID) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(done.count(id), c.taken ? 1u : 0u);
        EXPECT_EQ(store->meeting(id)->status, c.taken ? MeetingStatus::done : c.status);
    }
}

// A command-line meeting processed again from the app while every worker is busy: its row reads
// "processing" meanwhile, and a `sonavel --process` started then resumes only meetings whose lock
// it can take. Held by the waiting run, the meeting is processed once, by the app.
TEST_F(AppStateTest, ARunWaitingForAWorkerKeepsTheCommandLineOffItsMeeting) {
    AppState& s = make();
    holdFinish = true;
    std::vector<Meeting> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(storedMeeting("Ocupada " + std::to_string(i), MeetingStatus::done, plus(clock, -3600.0 * (i + 2)),
                                     plus(clock, -3600.0 * (i + 1))));
        s.process(busy.back(), false, true);
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(finishMutex);
        return finished.size() == 4;
    })) << "every worker busy";
    Meeting cli;
    cli.id = "cli-" + UUID().lowercaseString();
    cli.title = "Teste do Sonavel";
    cli.app = "cli";
    cli.status = MeetingStatus::done;
    cli.startedAt = plus(clock, -600);
    cli.endedAt = plus(clock, -300);
    ASSERT_TRUE(store->save(cli, "", false));
    for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(cli.id) / track) << "audio";
    s.process(cli, true, true);
    drainEvents();
    EXPECT_EQ(store->meeting(cli.id)->status, MeetingStatus::processing);
    EXPECT_FALSE(MeetingLock::tryAcquire(cli.id)) << "the command line would process the waiting meeting itself";

    releaseFinish();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    std::lock_guard guard(finishMutex);
    EXPECT_EQ(std::count_if(finished.begin(), finished.end(), [&](const Meeting& m) { return m.id == cli.id; }), 1);
    EXPECT_EQ(store->meeting(cli.id)->status, MeetingStatus::done);
    EXPECT_TRUE(MeetingLock::tryAcquire(cli.id)) << "the lock outlived the run";
}

// "Refazer as notas" asked while the meeting's run is under way waits behind it, and its folder says
// so until it begins: a kill meanwhile has the next start do the meeting again whole, rather than
// take the run under way up from the notes it had come to, which would leave out the one asked.
TEST_F(AppStateTest, ARunAskedBehindAnotherIsMarkedInTheMeetingsFolderUntilItBegins) {
    AppState& s = make();
    holdFinish = true;
    const Meeting m = storedMeeting("Com fila", MeetingStatus::done, plus(clock, -7200), plus(clock, -3600));
    for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(m.id) / track) << "audio";
    const fs::path queued = Paths::support() / "meetings" / m.id / Paths::runQueuedMark;
    s.process(m, true, true);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(finishMutex);
        return finished.size() == 1;
    }));
    EXPECT_FALSE(fs::exists(queued)) << "marked with no run behind it";
    s.process(m, false, true);
    EXPECT_TRUE(fs::exists(queued));
    releaseFinish();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    std::lock_guard guard(finishMutex);
    EXPECT_EQ(finished.size(), 2u);
    EXPECT_FALSE(fs::exists(queued)) << "left once the run asked began";
}

// "Sair" with ten meetings queued and one being transcribed: the quit waits for no run (the app
// then ends as a kill would end it), only for the drain of the recording stopping as it came; the
// next start processes each meeting once, with what the user typed. A quit that waited for the
// queue would wait as long as the meetings take to transcribe, hours with long ones. The run under
// way had another asked behind it ("Refazer as notas" again) and ends as the app does: the one
// behind is done at the next start, not lost under the first one's result.
TEST_F(AppStateTest, AQuitWithRunsQueuedEndsWithoutThemAndTheNextStartDoesEachOnce) {
    // The app runs on in a forked child, which allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    std::vector<Meeting> queued;
    {
        Store own(Paths::support() / "sonavel.sqlite", Paths::support() / "meetings");
        for (int i = 0; i < 10; ++i) {
            Meeting m;
            m.title = "Na fila " + std::to_string(i);
            m.status = MeetingStatus::done;
            m.startedAt = plus(clock, -3600.0 * (i + 2));
            m.endedAt = plus(m.startedAt, 600);
            ASSERT_TRUE(own.save(m, "", false));
            // The first one has its microphone track only, and shorter: the speech model tells its
            // run by it, and it is done after a single transcription.
            for (const char* track : {"eu.caf", "outros.caf"})
                if (i > 0 || track == std::string("eu.caf"))
                    writeTrackFile(std::vector<float>(16000 * (i == 0 ? 3 : 4), 0.1f), Paths::meeting(m.id) / track);
            queued.push_back(m);
        }
    }
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_TRUE(test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The app, with the processor over a speech model whose first transcription ends only
        // once the app has quit, and whose later ones after the quit never end: no other run
        // stores anything after it.
        ::close(report[0]);
        auto speech = std::make_shared<FakeSpeech>();
        auto begun = std::make_shared<std::atomic<int>>(0);
        auto quitting = std::make_shared<std::atomic<bool>>(false);
        auto firstGoesOn = std::make_shared<std::atomic<bool>>(false);
        speech->answer = [begun, quitting, firstGoesOn](const std::vector<float>& samples) {
            if ((*begun)++ == 0) {
                while (!*firstGoesOn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (*quitting && samples.size() != 16000 * 3) {
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            return std::vector{seg(0.5f, 2.0f, "bom dia")};
        };
        auto engine = std::make_shared<Engine>(fakeProvider(speech, std::make_shared<FakeSpeakers>()));
        auto runs = std::make_shared<std::atomic<int>>(0);
        std::string out = "none";
        {
            AppState app(processingThrough(services(), engine, runs));
            // The first meeting reaches the speech model before the others are asked for: a run
            // of another meeting there first would hold the model while the quit sleeps it.
            // Generous bounds: on a loaded two-core machine the first run can take long to begin.
            app.process(queued[0], true, true);
            const bool underWay = waitUntil([&] { return *begun > 0; }, 90'000);
            for (const Meeting& m : queued) app.process(m, true, true);
            if (underWay) {
                Meeting edited = *Store::shared().meeting(queued[7].id);
                const Meeting from = edited;
                edited.notes = "ligar para a Bia";
                app.saveEdited(edited, from);
                app.start("manual");
                const std::string id = app.session()->meeting().id;
                for (const char* track : {"eu.caf", "outros.caf"})
                    writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(id) / track);
                app.session()->setNotes("preço fechado");
                app.stop(false);
                *quitting = true;
                app.prepareToQuit();
                const bool unfinished = app.waitForWorkBeforeExit();
                out = id + " " + std::to_string(runs->load()) + " " + (unfinished ? "1" : "0");
                // The run under way ends; the app is gone before it hears of it.
                *firstGoesOn = true;
                bool stored = false;
                for (int i = 0; i < 9000 && !stored; ++i) {
                    stored = !Store::shared().meeting(queued[0].id)->segments.empty();
                    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (!stored) out = "none";
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            // As the app ends with a run under way: nothing of it is taken down.
            (void)!::write(report[1], out.data(), out.size());
            std::_Exit(0);
        }
    }
    ::close(report[1]);
    std::string answer;
    pollfd wait{report[0], POLLIN, 0};
    char buffer[256];
    for (ssize_t n; ::poll(&wait, 1, 240'000) == 1 && (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, std::size_t(n));
    ::close(report[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(answer.empty()) << "the quit waited for the queued runs";
    std::istringstream words(answer);
    std::string recorded;
    int runs = 0;
    int unfinished = 0;
    words >> recorded >> runs >> unfinished;
    ASSERT_NE(recorded, "none") << "no run began, or the one under way never ended";
    // No more than the workers took before the quit; none begun by it.
    EXPECT_LE(runs, 4);
    EXPECT_EQ(unfinished, 1) << "the app would have waited for the run under way";

    auto speech = std::make_shared<FakeSpeech>();
    speech->answer = [](const std::vector<float>&) { return std::vector{seg(0.5f, 2.0f, "bom dia")}; };
    auto engine = std::make_shared<Engine>(fakeProvider(speech, std::make_shared<FakeSpeakers>()));
    AppServices sv = processingThrough(services(), engine);
    auto perMeeting = std::make_shared<std::map<std::string, int>>();
    auto mutex = std::make_shared<std::mutex>();
    sv.finish = [engine, perMeeting, mutex](const Meeting& m, bool retranscribe, bool summarize) {
        {
            std::lock_guard guard(*mutex);
            ++(*perMeeting)[m.id];
        }
        return Processor::finish(m, retranscribe, summarize, false, *engine);
    };
    AppState& s = make(std::move(sv));
    s.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }, 60000));
    s.waitForBackgroundWork();
    std::vector<std::string> ids = {recorded};
    for (const Meeting& m : queued) ids.push_back(m.id);
    std::lock_guard guard(*mutex);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ((*perMeeting)[id], 1);
        const std::optional<Meeting> row = Store::shared().meeting(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, MeetingStatus::done) << row->error.value_or("");
        ASSERT_FALSE(row->segments.empty());
        EXPECT_EQ(row->segments[0].text, "bom dia");
    }
    EXPECT_EQ(Store::shared().meeting(queued[7].id)->notes, "ligar para a Bia");
    EXPECT_EQ(Store::shared().meeting(recorded)->notes, "preço fechado");
    // The user quit; nothing was cut that the quit did not mean to leave, the recording stopped
    // before it included.
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count_if(titles.begin(), titles.end(),
                            [](const std::string& t) { return t.find("Gravação interrompida") != std::string::npos; }),
              0);
}

// How the app ended, with runs queued and under way and a recording running, decides what the
// next start tells: "Sair" left the runs for it on purpose, and ten queued meetings are no ten
// interruptions; a kill, or a crash while the quit was still under way, cut the recording, and a
// kill cut the runs too. Each is processed once either way.
TEST_F(AppStateTest, RunsTheQuitLeftAreTakenUpWithoutTheInterruptionAlertAndWhatAKillCutIsTold) {
    // The app runs on in a forked child, which allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    enum class End { quit, kill, killWhileQuitting };
    struct Case {
        const char* name;
        End end;
        bool runsTold;  // "Gravação interrompida" for each queued meeting
    };
    const std::vector<Case> cases = {
        {"Sair", End::quit, false},
        {"Morto", End::kill, true},
        {"Morto ao sair", End::killWhileQuitting, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(finishMutex);
            finished.clear();
            retranscribed.clear();
        }
        center->posted.clear();
        std::vector<Meeting> queued;
        for (int i = 0; i < 6; ++i) {
            queued.push_back(storedMeeting(std::string(c.name) + " " + std::to_string(i), MeetingStatus::done,
                                           plus(clock, -3600.0 * (i + 2)), plus(clock, -3600.0 * (i + 1))));
            for (const char* track : {"eu.caf", "outros.caf"})
                std::ofstream(Paths::meeting(queued.back().id) / track) << "audio";
        }
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_TRUE(test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The app over its own connection; every run that begins stays under way.
            ::close(report[0]);
            Store own(dir / "sonavel.sqlite", Paths::support() / "meetings");
            AppServices sv = services();
            sv.store = &own;
            holdFinish = true;
            AppState app(std::move(sv));
            for (const Meeting& m : queued) app.process(m, true, true);
            if (!waitUntil([&] {
                    std::lock_guard guard(finishMutex);
                    return finished.size() == 4;
                }))
                std::_Exit(3);
            app.start("manual");
            const std::string id = app.session()->meeting().id;
            for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(id) / track) << "audio";
            (void)!::write(report[1], id.data(), id.size());
            ::close(report[1]);
            if (c.end == End::kill) ::kill(::getpid(), SIGKILL);
            app.prepareToQuit();
            if (c.end == End::killWhileQuitting) ::kill(::getpid(), SIGKILL);
            if (!app.waitForWorkBeforeExit()) std::_Exit(4);
            AppState::endWithWorkUnderWay(0);
        }
        ::close(report[1]);
        std::string recording;
        char buffer[256];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) recording.append(buffer, std::size_t(n));
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.end == End::quit) {
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 0) << "3: the runs never began; 4: the quit had no run under way";
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
        }
        ASSERT_FALSE(recording.empty());

        AppState& s = make();
        s.recoverInterrupted();
        ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
        s.waitForBackgroundWork();
        const auto titles = noticeTitles();
        auto told = [&](const std::string& title) {
            return std::count(titles.begin(), titles.end(), "Sonavel: Gravação interrompida: " + title);
        };
        EXPECT_EQ(told(store->meeting(recording)->title), 1) << "the recording was cut";
        std::lock_guard guard(finishMutex);
        EXPECT_EQ(std::count_if(finished.begin(), finished.end(), [&](const Meeting& f) { return f.id == recording; }),
                  1);
        EXPECT_EQ(store->meeting(recording)->status, MeetingStatus::done);
        for (const Meeting& m : queued) {
            SCOPED_TRACE(m.title);
            EXPECT_EQ(told(m.title), c.runsTold ? 1 : 0);
            EXPECT_EQ(std::count_if(finished.begin(), finished.end(), [&](const Meeting& f) { return f.id == m.id; }),
                      1);
            EXPECT_EQ(store->meeting(m.id)->status, MeetingStatus::done);
        }
        state.reset();
    }
}

// A quit whose run ended while it was quitting leaves its mark on a finished meeting. A run asked
// for later and cut by a kill is told at the next start all the same.
TEST_F(AppStateTest, AMarkAnEarlierQuitLeftDoesNotHideARunAKillCutLater) {
    // The app runs on in a forked child, which allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    Meeting m = storedMeeting("Refeita depois", MeetingStatus::done, plus(clock, -7200), plus(clock, -3600));
    for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(m.id) / track) << "audio";
    std::ofstream(Paths::meeting(m.id) / Paths::leftAtQuitMark).flush();
    ASSERT_TRUE(test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store own(dir / "sonavel.sqlite", Paths::support() / "meetings");
        AppServices sv = services();
        sv.store = &own;
        holdFinish = true;
        AppState app(std::move(sv));
        app.process(m, true, true);
        if (!waitUntil([&] {
                std::lock_guard guard(finishMutex);
                return finished.size() == 1;
            }))
            std::_Exit(3);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run never began";
    AppState& s = make();
    s.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Gravação interrompida: Refeita depois"), 1);
    EXPECT_EQ(store->meeting(m.id)->status, MeetingStatus::done);
}

// "Sair" while a run waits on the notes tool ("Refazer as notas"): the app ends without waiting
// for the run, and the tool it started ends with it. Left running it would answer a request no
// one reads any more, billed, while the next start asks for the same notes again.
TEST_F(AppStateTest, AQuitWhileTheNotesAreAskedForEndsTheNotesToolWithTheApp) {
    // The app runs on in a forked child, which allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    KnowledgeBase kb;
    const fs::path started = kb.file("claude.pid");
    const fs::path bin = kb.home.path() / ".local" / "bin";
    fs::create_directories(bin);
    // Its number, once it has read the request; then an answer that takes minutes.
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat > /dev/null\necho $$ > '" << started.string()
                                  << ".part'\nmv '" << started.string() << ".part' '" << started.string()
                                  << "'\nsleep 300\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    Meeting m;
    m.title = "Notas pedidas";
    m.status = MeetingStatus::done;
    m.startedAt = plus(clock, -3600);
    m.endedAt = plus(clock, -3000);
    Segment said;
    said.start = 0.5;
    said.end = 2;
    said.text = "vamos fechar o contrato";
    m.segments = {said};
    ASSERT_TRUE(Store::shared().save(m, "", false));

    ASSERT_TRUE(test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto engine = std::make_shared<Engine>(
            fakeProvider(std::make_shared<FakeSpeech>(), std::make_shared<FakeSpeakers>()));
        AppState app(processingThrough(services(), engine));
        app.process(m, false, true);
        bool asked = false;
        for (int i = 0; i < 6000 && !asked; ++i) {
            asked = fs::exists(started);
            if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!asked) std::_Exit(3);
        app.prepareToQuit();
        if (!app.waitForWorkBeforeExit()) std::_Exit(4);
        AppState::endWithWorkUnderWay(0);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 12000 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        (void)waitpid(child, &status, 0);
        FAIL() << "the app did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "the notes tool was never asked";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the quit waited for the run, or had nothing under way";
    pid_t tool = 0;
    std::ifstream(started) >> tool;
    ASSERT_GT(tool, 0);
    // Gone, or ended and waiting to be reaped by whoever took it in.
    auto running = [tool] {
        std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    };
    const bool endedWithTheApp = waitUntil([&] { return !running(); }, 20000);
    ::kill(-tool, SIGKILL);
    EXPECT_TRUE(endedWithTheApp) << "the notes tool went on running after the app ended";
}

// The app open while another process writes the same store: `sonavel --process` run in a
// terminal, and an app that was quitting as this one opened and finishes the run it held. The
// list shows the command line's meeting once it is stored, and a held meeting as it was finished,
// not missing, or "processing" with nothing running, until some later action of the user.
TEST_F(AppStateTest, TheListFollowsWhatAnotherProcessStores) {
    auto engine = std::make_shared<Engine>(fakeProvider(std::make_shared<FakeSpeech>(), std::make_shared<FakeSpeakers>()));
    AppServices sv = processingThrough(services(), engine);
    auto listed = [](AppState& app, const std::string& id) -> std::optional<MeetingStatus> {
        for (const Meeting& m : app.meetings())
            if (m.id == id) return m.status;
        return std::nullopt;
    };

    // Held at the start by the other process, which stores its result and lets go.
    Store other(Paths::support() / "sonavel.sqlite", Paths::support() / "meetings");
    Meeting held;
    held.id = "cli-" + UUID().lowercaseString();
    held.title = "Teste do Sonavel";
    held.app = "cli";
    held.status = MeetingStatus::processing;
    held.startedAt = plus(clock, -600);
    held.endedAt = plus(clock, -300);
    ASSERT_TRUE(other.save(held, "", true));
    for (const char* track : {"eu.caf", "outros.caf"})
        writeTrackFile(std::vector<float>(16000, 0.1f), Paths::meeting(held.id) / track);
    std::optional<MeetingLock> working(MeetingLock::acquire(held.id));
    AppState& s = make(std::move(sv));
    s.boot();
    ASSERT_EQ(listed(s, held.id), MeetingStatus::processing);
    held.status = MeetingStatus::done;
    held.summary = "Resumo.";
    ASSERT_TRUE(other.save(held, "", true));
    working.reset();
    s.tick();
    EXPECT_EQ(listed(s, held.id), MeetingStatus::done) << "the list still shows the finished meeting under way";

    // The real command line, with no model to be had: its meeting ends failed. The models folder
    // is this test program's, where the tests over ready models leave theirs.
    fs::remove_all(Engine::modelsBase() / "models");
    TempDir audio;
    for (const char* track : {"eu.caf", "outros.caf"}) writeTrackFile(std::vector<float>(16000 * 2, 0.1f), audio / track);
    std::string out;
    ASSERT_EQ(test::runCommand("HF_ENDPOINT=http://127.0.0.1:1 '" + std::string(SONAVEL_BINARY_DIR) +
                                   "/Sonavel/sonavel' --process '" + (audio / "eu.caf").string() + "' '" +
                                   (audio / "outros.caf").string() + "' 2>/dev/null",
                               &out),
              1)
        << out;
    // Its own meeting's block comes after those of any leftover it resumed first.
    const std::size_t block = out.rfind("\nid: cli-") == std::string::npos ? 0 : out.rfind("\nid: cli-") + 1;
    ASSERT_EQ(out.compare(block, 8, "id: cli-"), 0) << out;
    const std::string id = out.substr(block + 4, out.find("  status: ", block) - block - 4);
    s.tick();
    EXPECT_EQ(listed(s, id), MeetingStatus::failed) << "the command line's meeting is not in the list";
    s.prepareToQuit();
}

// The user types notes during the call and the app is cut off before the call ends (a crash, a
// kill, a power cut): the next start processes the recording with the notes typed up to the last
// tick.
TEST_F(AppStateTest, NotesTypedDuringTheCallOutliveTheAppBeingCutOff) {
    AppState& s = make();
    callApp = "Zoom";
    s.tick();
    ASSERT_TRUE(s.recording());
    const Meeting m = s.session()->meeting();
    s.session()->setNotes("- orçamento aprovado");
    clock = plus(clock, 2);
    s.tick();
    EXPECT_EQ(store->meeting(m.id)->notes, "- orçamento aprovado");
    s.session()->setNotes("- orçamento aprovado\n- assinar na semana que vem");
    clock = plus(clock, 2);
    s.tick();
    std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";
    const auto stored = store->meeting(m.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::recording);
    EXPECT_EQ(stored->title, m.title);

    // Cut off: nothing stops the recording; the next start recovers it.
    ASSERT_TRUE(recoveredAtTheNextStart(1));
    std::lock_guard guard(finishMutex);
    EXPECT_EQ(finished[0].id, m.id);
    EXPECT_EQ(finished[0].notes, "- orçamento aprovado\n- assinar na semana que vem");
}

// The data folder cleaned out during the call (the database and the meeting's folder gone, the
// tracks put back by their writers), then the app cut off: the next start has the recording's row
// with what was typed after the cleaning, and recovers it.
TEST_F(AppStateTest, NotesTypedAfterTheDataFolderWasRemovedDuringTheCallReachTheNextStart) {
    AppState& s = make();
    callApp = "Zoom";
    s.tick();
    ASSERT_TRUE(s.recording());
    const Meeting m = s.session()->meeting();
    s.session()->setNotes("- orçamento aprovado");
    clock = plus(clock, 2);
    s.tick();
    for (const char* name : {"sonavel.sqlite", "sonavel.sqlite-wal", "sonavel.sqlite-shm"}) fs::remove(dir / name);
    fs::remove_all(Paths::meeting(m.id));
    std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";
    s.session()->setNotes("- orçamento aprovado\n- assinar na semana que vem");
    clock = plus(clock, 2);
    s.tick();

    state.reset();
    store = std::make_unique<Store>(dir / "sonavel.sqlite", Paths::support() / "meetings");
    const auto stored = store->meeting(m.id);
    ASSERT_TRUE(stored) << "the recording has no row";
    EXPECT_EQ(stored->notes, "- orçamento aprovado\n- assinar na semana que vem");
    ASSERT_TRUE(recoveredAtTheNextStart(1));
    std::lock_guard guard(finishMutex);
    EXPECT_EQ(finished[0].id, m.id);
}

// The whole data folder removed between calls (a user cleaning ~/.local/share): the next call's
// start makes it again, and what it holds stays the owner's only, as on the first start.
TEST_F(AppStateTest, ADataFolderRemovedBetweenCallsIsMadeAgainForTheOwnerOnly) {
    settings->setStopAfterSeconds(20);
    AppState& s = make();
    callApp = "Zoom";
    s.tick();
    ASSERT_TRUE(s.recording());
    callApp.reset();
    clock = plus(clock, 21);
    s.tick();
    ASSERT_FALSE(s.recording());
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    fs::remove_all(Paths::support());
    ASSERT_FALSE(fs::exists(Paths::support()));

    callApp = "Google Meet";
    clock = plus(clock, 60);
    s.tick();
    ASSERT_TRUE(s.recording());
    const Meeting m = s.session()->meeting();
    auto modeOf = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return unsigned(st.st_mode & 0777);
    };
    EXPECT_EQ(modeOf(Paths::support()), 0700u);
    EXPECT_EQ(modeOf(Paths::support() / "meetings"), 0700u);
    EXPECT_EQ(modeOf(Paths::support() / "meetings" / m.id), 0700u);
}

TEST_F(AppStateTest, ARecordingWhoseRowCouldNotBeStoredAtItsStartIsStoredAtALaterTick) {
    AppState& s = make();
    Meeting m;
    ASSERT_NO_FATAL_FAILURE(recordingWithItsRowRefused(s, m));
    clock = plus(clock, 2);
    s.tick();
    const auto stored = store->meeting(m.id);
    ASSERT_TRUE(stored) << "the running recording has no row";
    EXPECT_EQ(stored->status, MeetingStatus::recording);
    EXPECT_EQ(stored->title, m.title);
    EXPECT_FALSE(fs::exists(Paths::meeting(m.id) / Paths::unstoredRowMark)) << "the row is in";
    std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";

    ASSERT_TRUE(recoveredAtTheNextStart(1));
    std::lock_guard guard(finishMutex);
    EXPECT_EQ(finished[0].id, m.id);
}

// The store refuses the recording's row at its start (a disk full for a moment) and the app is
// killed before a later tick stores it: its tracks are on the disk with no row. The next start
// stores the meeting the recording began with and processes it, once; while the app that records
// it still holds it (ending as the next one opens), it is left to that app until it lets go.
TEST_F(AppStateTest, ARecordingWhoseRowWasNeverStoredIsTakenUpByTheNextStart) {
    for (const bool heldAtTheStart : {false, true}) {
        SCOPED_TRACE(heldAtTheStart ? "still held by the app ending" : "its app gone");
        AppState& s = make();
        Meeting m;
        ASSERT_NO_FATAL_FAILURE(recordingWithItsRowRefused(s, m));
        std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";
        callApp.reset();

        std::optional<AppState> next;
        if (heldAtTheStart) {
            next.emplace(services());
            next->recoverInterrupted();
            clock = plus(clock, 2);
            next->tick();
            next->waitForBackgroundWork();
            EXPECT_FALSE(store->meeting(m.id)) << "a row made while its recording runs elsewhere";
            std::lock_guard guard(finishMutex);
            EXPECT_TRUE(finished.empty()) << "taken while the other app records it";
        }
        state.reset();  // killed: no later tick, no stop
        if (!next) {
            next.emplace(services());
            next->recoverInterrupted();
        } else {
            clock = plus(clock, 2);
            next->tick();
        }
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard guard(finishMutex);
            return finished.size() == 1 && next->processing().empty();
        })) << "the tracks were left with no meeting";
        clock = plus(clock, 2);
        next->tick();
        next->waitForBackgroundWork();
        {
            std::lock_guard guard(finishMutex);
            ASSERT_EQ(finished.size(), 1u) << "processed twice";
            EXPECT_EQ(finished[0].id, m.id);
            EXPECT_EQ(finished[0].title, m.title);
            EXPECT_EQ(finished[0].app, std::optional<std::string>("Zoom"));
            finished.clear();
            retranscribed.clear();
        }
        EXPECT_EQ(store->meeting(m.id)->status, MeetingStatus::done);
        EXPECT_FALSE(fs::exists(Paths::meeting(m.id) / Paths::unstoredRowMark));
        next.reset();
        ASSERT_TRUE(store->deleteMeeting(m.id, false));
    }
}

// The disk full when the call ends: the store refuses the recording's row at the stop, and its
// processing cannot store its result either. Once there is room again the row goes in at a tick,
// with the notes typed to the end, and the next start processes the meeting from its tracks.
TEST_F(AppStateTest, ARecordingWhoseRowTheStoreRefusedAtItsStopIsStoredAtALaterTick) {
    struct Case {
        const char* name;
        bool fullFromTheStart;  // no row of it was ever stored
    };
    for (const Case c : {Case{"no row stored at the start either", true}, Case{"the row of the start stored", false}}) {
        SCOPED_TRACE(c.name);
        std::optional<test::FileSizeLimit> full;
        AppState& s = make();
        callApp = "Zoom";
        if (c.fullFromTheStart) full.emplace();
        s.tick();
        ASSERT_TRUE(s.recording());
        const Meeting m = s.session()->meeting();
        EXPECT_EQ(store->meeting(m.id).has_value(), !c.fullFromTheStart);
        std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";
        s.session()->setNotes("Pauta: orçamento de 2027");
        if (!full) full.emplace();
        clock = plus(clock, 600);
        s.stop(false);
        ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && finished.size() == 1; }));
        s.waitForBackgroundWork();
        full.reset();
        const auto refused = store->meeting(m.id);
        EXPECT_TRUE(!refused || refused->notes.empty()) << "the store took the row after all";

        clock = plus(clock, 2);
        callApp.reset();
        s.tick();
        const auto stored = store->meeting(m.id);
        if (!stored) {
            ADD_FAILURE() << "the tracks have no meeting";
            s.waitForBackgroundWork();
            continue;
        }
        EXPECT_EQ(stored->status, MeetingStatus::recording);
        EXPECT_EQ(stored->notes, "Pauta: orçamento de 2027");
        EXPECT_TRUE(stored->endedAt);

        ASSERT_TRUE(recoveredAtTheNextStart(2));
        {
            std::lock_guard guard(finishMutex);
            EXPECT_EQ(finished[1].id, m.id);
            EXPECT_EQ(finished[1].notes, "Pauta: orçamento de 2027");
            finished.clear();
            retranscribed.clear();
        }
        state->waitForBackgroundWork();
        state.reset();
        ASSERT_TRUE(store->deleteMeeting(m.id, false));
    }
}

// A track as a crash leaves it: the data size still unknown in its header, and half a sample at
// its end.
void writeCutTrack(const fs::path& file, double seconds, const fs::path& scratch) {
    {
        platform::AudioFileWriter writer(scratch, 16000.0, 1);
        const std::vector<float> samples(std::size_t(seconds * 16000), 0.25f);
        ASSERT_TRUE(writer.write(samples.data(), std::int64_t(samples.size())));
        fs::copy_file(scratch, file, fs::copy_options::overwrite_existing);
    }
    std::ofstream(file, std::ios::app | std::ios::binary).put('\x01');
}

std::uint64_t declaredDataSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(56);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint8_t(in.get());
    return v;
}

TEST_F(AppStateTest, RecoveryEndsACutRecordingAtItsLongerTrackAndCompletesTheTracks) {
    const Date started = plus(clock, -8 * 3600);  // the app comes back the next morning
    Meeting cut = storedMeeting("Cortada", MeetingStatus::recording, started, std::nullopt);
    const fs::path folder = Paths::meeting(cut.id);
    writeCutTrack(folder / "eu.caf", 60, dir / "scratch.caf");
    writeCutTrack(folder / "outros.caf", 95, dir / "scratch.caf");
    EXPECT_EQ(declaredDataSize(folder / "outros.caf"), ~0ull);

    AppState& s = make();
    s.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_TRUE(finished[0].endedAt);
    EXPECT_NEAR(epochSeconds(*finished[0].endedAt) - epochSeconds(started), 95.0, 0.01);
    // Both headers now tell their data size (the edit count included), the half sample gone.
    for (const auto& [name, seconds] : {std::pair{"eu.caf", 60}, std::pair{"outros.caf", 95}}) {
        const std::uint64_t data = std::uint64_t(seconds) * 16000 * 2;
        EXPECT_EQ(declaredDataSize(folder / name), data + 4) << name;
        EXPECT_EQ(fs::file_size(folder / name), 68 + data) << name;
        EXPECT_EQ(loadSamples(folder / name).size(), std::size_t(seconds) * 16000) << name;
    }
}

// The app was cut off during a call. The tracks hold only the time the machine was awake, and
// their files' times follow the wall clock, which may have been set during the call: the meeting
// lasted as long as the recording last said it had run, or as its longer track when that is more.
TEST_F(AppStateTest, ACutRecordingEndsAfterTheTimeItRanWhateverTheWallClockDid) {
    struct Case {
        const char* name;
        double ran;          // what the recording last said it had run
        double lastWritten;  // the tracks' last write on the wall clock, after the start
        double lasted;
    };
    for (const Case c : {Case{"the wall clock set two hours forward", 95, 95 + 7200, 95},
                         Case{"the wall clock set an hour back", 95, 95 - 3600, 95},
                         Case{"a sleep of an hour, the call going on after it", 3600 + 95, 3600 + 95, 3600 + 95},
                         Case{"its last two seconds not yet told", 93, 95, 95}}) {
        SCOPED_TRACE(c.name);
        clock = plus(sonavel::now(), -3 * 3600);
        ranSeconds.reset();
        AppState& s = make();
        callApp = "Zoom";
        s.tick();
        ASSERT_TRUE(s.recording());
        const Meeting m = s.session()->meeting();
        const fs::path folder = Paths::meeting(m.id);
        for (const auto& [name, seconds] : {std::pair{"eu.caf", 60}, std::pair{"outros.caf", 95}}) {
            writeCutTrack(folder / name, seconds, dir / "scratch.caf");
            const Date written = plus(m.startedAt, c.lastWritten - (seconds == 95 ? 0 : 10));
            const auto at = std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count();
            const timespec times[2] = {{at, 0}, {at, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
        }
        ranSeconds = c.ran;
        s.tick();
        ASSERT_TRUE(s.recording());

        ASSERT_TRUE(recoveredAtTheNextStart(1));
        {
            std::lock_guard guard(finishMutex);
            ASSERT_TRUE(finished[0].endedAt);
            EXPECT_NEAR(epochSeconds(*finished[0].endedAt) - epochSeconds(finished[0].startedAt), c.lasted, 0.01);
            finished.clear();
        }
        state->waitForBackgroundWork();
        state.reset();
    }
}

// The recording's note in its lock file is only ever written by the app; one that does not read as
// a time (damaged, edited) is left aside and the tracks tell the length.
TEST_F(AppStateTest, ACutRecordingsNoteThatDoesNotReadAsATimeIsLeftAside) {
    for (const char* note : {"", "abc", "nan\n", "inf\n", "-5\n", "1e308\n", "95x\n", "2e9\n", "\n95\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(note)));
        Meeting cut = storedMeeting("Cortada", MeetingStatus::recording, plus(sonavel::now(), -3600), std::nullopt);
        const fs::path folder = Paths::meeting(cut.id);
        writeCutTrack(folder / "eu.caf", 60, dir / "scratch.caf");
        writeCutTrack(folder / "outros.caf", 95, dir / "scratch.caf");
        std::ofstream(folder / MeetingLock::recordingFileName, std::ios::binary) << note;
        ASSERT_TRUE(recoveredAtTheNextStart(1));
        {
            std::lock_guard guard(finishMutex);
            ASSERT_TRUE(finished[0].endedAt);
            EXPECT_NEAR(epochSeconds(*finished[0].endedAt) - epochSeconds(finished[0].startedAt), 95, 0.01);
            finished.clear();
        }
        state->waitForBackgroundWork();
        state.reset();
    }
}

TEST_F(AppStateTest, RecoveryLeavesAMeetingThatAnotherProcessIsProcessing) {
    Meeting busy = storedMeeting("Na linha de comando", MeetingStatus::processing, plus(clock, -3600), std::nullopt);
    Meeting free = storedMeeting("Livre", MeetingStatus::recording, plus(clock, -1800), std::nullopt);
    std::ofstream(Paths::meeting(busy.id) / "eu.caf") << "audio";
    std::ofstream(Paths::meeting(free.id) / "eu.caf") << "audio";
    // The command line holds the meeting's lock (a lock of another open file acts as another process's).
    MeetingLock held = MeetingLock::acquire(busy.id);
    ASSERT_TRUE(held.held());
    AppState& s = make();
    s.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, free.id);
    EXPECT_FALSE(MeetingLock::tryAcquire(busy.id));
}

// A second start of the app over the same folders (one started with other settings, or by a
// launch that raced the first) must not take the first one's recording for a cut one: its tracks
// are being written. The two models stand for the two processes: a lock of another open file
// acts as another process's.
TEST_F(AppStateTest, RecoveryLeavesAMeetingThatIsBeingRecorded) {
    AppState& s = make();
    s.start("manual");
    ASSERT_TRUE(s.recording());
    const std::string id = made.back().id;
    std::ofstream(Paths::meeting(id) / "eu.caf") << "audio";
    ASSERT_EQ(store->meeting(id)->status, MeetingStatus::recording);
    AppState second(services());
    auto recoveredBySecond = [&] {
        second.recoverInterrupted();
        drainEvents();
        return !second.processing().empty();
    };
    EXPECT_FALSE(recoveredBySecond()) << "taken while it records";

    // Stopped, while the recording drains and its row still says "recording".
    {
        std::lock_guard guard(log->mutex);
        log->holdStop = true;
    }
    holdFinish = true;
    s.stop(false);
    EXPECT_FALSE(recoveredBySecond()) << "taken while it drains";
    log->release();
    // And while its processing runs.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(finishMutex);
        return !finished.empty();
    }));
    EXPECT_FALSE(recoveredBySecond()) << "taken while it is processed";
    releaseFinish();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    second.waitForBackgroundWork();
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, id);
    EXPECT_EQ(store->meeting(id)->status, MeetingStatus::done);
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Gravação interrompida: " + made.back().title), 0);
}

// "Sair" during a call, and the app opened again at once while the first process still ends
// (it waits for the last meeting's run, or for the cloud): that process still holds the recording,
// so the new start cannot take it at its start. It takes it once the first process has gone,
// rather than leave it "recording" until some later start.
TEST_F(AppStateTest, ARecordingTheQuittingAppStillHeldAtTheStartIsRecoveredOnceItLetsGo) {
    AppState& first = make();
    first.start("manual");
    ASSERT_TRUE(first.recording());
    const std::string id = made.back().id;
    std::ofstream(Paths::meeting(id) / "eu.caf") << "audio";
    first.prepareToQuit();

    AppState second(services());
    second.recoverInterrupted();
    drainEvents();
    clock = plus(clock, 2);
    second.tick();
    second.waitForBackgroundWork();
    {
        std::lock_guard guard(finishMutex);
        EXPECT_TRUE(finished.empty()) << "taken while the first process holds it";
    }

    state.reset();  // the first process ends
    clock = plus(clock, 2);
    second.tick();
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard guard(finishMutex);
        return finished.size() == 1 && second.processing().empty();
    })) << "left recording";
    clock = plus(clock, 2);
    second.tick();
    second.waitForBackgroundWork();
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 1u) << "processed twice";
    EXPECT_EQ(finished[0].id, id);
    EXPECT_EQ(store->meeting(id)->status, MeetingStatus::done);
}

// The meeting folder deleted during the call gets its tracks back from the writers; the
// recording's lock must come back with them, while it records and while it drains, or a second
// start takes the recording for a cut one.
TEST_F(AppStateTest, ARecordingWhoseFolderWasDeletedAndPutBackIsStillTaken) {
    AppState& s = make();
    s.start("manual");
    ASSERT_TRUE(s.recording());
    const std::string id = made.back().id;
    const std::filesystem::path folder = Paths::meeting(id);
    auto deleteAndPutBack = [&] {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);  // as the writers put their tracks back
        std::ofstream(folder / "eu.caf") << "audio";
    };
    deleteAndPutBack();
    AppState second(services());
    auto recoveredBySecond = [&] {
        second.recoverInterrupted();
        drainEvents();
        return !second.processing().empty();
    };
    s.tick();
    EXPECT_FALSE(recoveredBySecond()) << "taken while it records";

    deleteAndPutBack();
    {
        std::lock_guard guard(log->mutex);
        log->holdStop = true;
    }
    s.stop(false);
    EXPECT_FALSE(recoveredBySecond()) << "taken while it drains";
    log->release();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(finishMutex);
        return !finished.empty();
    }));
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    second.waitForBackgroundWork();
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, id);
}

// A recording whose app ended (the kernel let go of its lock) is recovered as before.
TEST_F(AppStateTest, RecoveryTakesARecordingWhoseAppIsGone) {
    AppState& s = make();
    s.start("manual");
    const std::string id = made.back().id;
    std::ofstream(Paths::meeting(id) / "eu.caf") << "audio";
    AppState second(services());
    // The first app ends without a stop; its lock goes with it.
    state.reset();
    second.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return second.processing().empty(); }));
    second.waitForBackgroundWork();
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, id);
}

TEST_F(AppStateTest, ProcessingWaitsForTheLockAnotherProcessHolds) {
    if (!haveProgram("flock") || !haveProgram("setsid")) SONAVEL_SKIP_MISSING("flock or setsid is not installed");
    Meeting m =
        storedMeeting("Na linha de comando", MeetingStatus::processing, plus(clock, -3600), plus(clock, -60));
    // Another process holds the meeting's lock file, as the command line does while it processes.
    const fs::path lockFile = Paths::meeting(m.id) / MeetingLock::fileName;
    std::string pid;
    ASSERT_EQ(
        runCommand("(setsid flock -o " + lockFile.string() + " sleep 60 >/dev/null 2>&1 & echo $!)", &pid),
        0);
    const pid_t other = std::atoi(pid.c_str());
    ASSERT_GT(other, 0);
    ASSERT_TRUE(waitUntil([&] { return !MeetingLock::tryAcquire(m.id); }));

    AppState& s = make();
    s.process(m, true, true);
    drainEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drainEvents();
    {
        std::lock_guard guard(finishMutex);
        EXPECT_TRUE(finished.empty()) << "processed while the other process held the meeting";
    }
    EXPECT_EQ(s.processing().count(m.id), 1u);

    // The holder ends without letting go itself; the system releases its lock.
    ::kill(-other, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, m.id);
}

// ------------------------------------------------------------------------------------------
// Meeting actions

TEST_F(AppStateTest, SavingAnEditKeepsWhatProcessingAndTheExportStoredMeanwhile) {
    Meeting m = storedMeeting("Título antigo", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    m.speakers = {SpeakerLabel{0, "Bruno", std::nullopt, "voz", false, std::nullopt}};
    ASSERT_TRUE(store->save(m, "", false));
    Meeting edit = *store->meeting(m.id);  // the detail's working copy

    // Meanwhile processing and an export write the row.
    Meeting later = edit;
    later.enhancedNotes = "## Notas do modelo";
    later.speakers.push_back(SpeakerLabel{1, "Carla", std::nullopt, "agenda", false, std::nullopt});
    later.mnemarDocID = 77;
    ASSERT_TRUE(store->save(later, "", true));

    edit.title = "Título novo";
    edit.notes = "minhas anotações";
    AppState& s = make();
    s.saveEdited(edit);
    s.waitForBackgroundWork();
    const Meeting stored = *store->meeting(m.id);
    EXPECT_EQ(stored.title, "Título novo");
    EXPECT_EQ(stored.notes, "minhas anotações");
    EXPECT_EQ(stored.enhancedNotes, "## Notas do modelo");
    EXPECT_EQ(stored.mnemarDocID, 77);
    EXPECT_EQ(stored.speakers.size(), 2u);
    EXPECT_EQ(s.meetings().front().title, "Título novo");
}

// The user saves an edit just as `sonavel --process` stores its notes for the same meeting: the edit
// lands over the notes, and both are kept and found by a search.
TEST_F(AppStateTest, AnEditSavedWhileAnotherProcessStoresItsNotesKeepsBoth) {
    Meeting m = storedMeeting("Título antigo", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    Meeting edit = *store->meeting(m.id);
    edit.title = "Título novo";
    Store commandLine(dir / "sonavel.sqlite", Paths::support() / "meetings");
    auto sync = std::make_shared<WriteWhileStamping>();
    sync->write = [&] {
        Meeting result = *commandLine.meeting(m.id);
        result.enhancedNotes = "## Orçamento aprovado";
        result.summary = "Resumo do modelo";
        ASSERT_TRUE(commandLine.save(result, "", false));
    };
    store->setSync(sync);
    AppState& s = make();
    s.saveEdited(edit);
    s.waitForBackgroundWork();
    EXPECT_FALSE(sync->write) << "the other process never wrote";
    const Meeting stored = *store->meeting(m.id);
    EXPECT_EQ(stored.title, "Título novo");
    EXPECT_EQ(stored.enhancedNotes, "## Orçamento aprovado");
    EXPECT_EQ(stored.summary, "Resumo do modelo");
    const std::vector<Meeting> found = store->list("orcamento novo", 10);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().id, m.id);
    store->setSync(std::make_shared<SignedOutSync>());
}


// An edit the store refuses (another process keeps the file past the wait, the disk is full) is
// not dropped without a word.
TEST_F(AppStateTest, AnEditTheStoreRefusesIsReported) {
    Meeting m = storedMeeting("Título antigo", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    // From here on the database refuses every change to a stored meeting, as a file kept busy by
    // another process past the wait or a full disk would.
    const test::RefusedWrites refused(dir / "sonavel.sqlite", "meetings", test::RefusedWrites::updates);
    AppState& s = make();
    Meeting edit = m;
    edit.title = "Título novo";
    s.saveEdited(edit);
    s.waitForBackgroundWork();
    EXPECT_EQ(store->meeting(m.id)->title, "Título antigo");
    // The list shows the meeting as stored, not the edit refused.
    ASSERT_EQ(s.meetings().size(), 1u);
    EXPECT_EQ(s.meetings().front().title, "Título antigo");
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Problema ao salvar Título novo"), 1)
        << ::testing::PrintToString(titles);
}

// An edit that finds the file held by another program past the wait, reads included: the meeting
// is still there, so the user hears that the save failed, not that the meeting was deleted
// elsewhere with the typing sent to the clipboard. The wait is the store's own, shortened here.
TEST_F(AppStateTest, AnEditWhoseStoreCannotBeReadIsToldAsRefusedNotDeleted) {
    const Meeting m = storedMeeting("Título antigo", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    store.reset();
    // One that keeps the file to itself: not even a read gets in.
    sqlite3* opened = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "sonavel.sqlite").c_str(), &opened), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(opened, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(holder.get(),
                           "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO alerted(key,at) VALUES('held',1); COMMIT",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    store = std::make_unique<Store>(dir / "sonavel.sqlite", Paths::support() / "meetings", Store::kDefaultCacheBytes,
                                    std::chrono::seconds(1));
    std::atomic<int> copies = 0;
    AppServices sv = services();
    sv.copyText = [&](const std::string&) {
        ++copies;
        return true;
    };
    AppState& s = make(std::move(sv));
    Meeting edit = m;
    edit.notes = "- ligar para o fornecedor";
    s.saveEdited(edit, m);
    s.waitForBackgroundWork();
    holder.reset();
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Problema ao salvar Título antigo"), 1)
        << ::testing::PrintToString(titles);
    for (const auto& title : titles) EXPECT_EQ(title.find("Não guardei"), std::string::npos) << title;
    EXPECT_EQ(copies, 0);
    EXPECT_TRUE(store->meeting(m.id)) << "the meeting is still stored";
}

// Processing that the test lets through one run at a time, in the order the runs reached it: a
// retranscription stores "transcrição completa", a redo of the notes stores notes about the first
// segment. Like the processor, it stores the meeting as it starts and keeps the edits the row took
// while it ran.
struct GatedRuns {
    std::mutex mutex;
    std::condition_variable gate;
    int released = 0;
    std::vector<Meeting> inputs;
    std::optional<std::string> endError;  // the error text the runs end with
    AppState* state = nullptr;  // whose runs all end before this goes

    ~GatedRuns() {
        release(INT_MAX);
        if (state) state->waitForBackgroundWork();
    }
    void release(int count) {
        std::lock_guard guard(mutex);
        released = count;
        gate.notify_all();
    }
    std::size_t reached() {
        std::lock_guard guard(mutex);
        return inputs.size();
    }
    // The model of the test, processing through these runs.
    AppState& model(AppStateTest& test) {
        AppServices services = test.services();
        services.finish = finish(*test.store);
        state = &test.make(std::move(services));
        return *state;
    }
    std::function<Meeting(const Meeting&, bool, bool)> finish(Store& store) {
        return [this, &store](const Meeting& input, bool retranscribe, bool) {
            Meeting started = input;
            started.status = MeetingStatus::processing;
            (void)store.save(started, "", true);
            {
                std::unique_lock lock(mutex);
                const int index = int(inputs.size());
                inputs.push_back(input);
                gate.wait(lock, [&] { return released > index; });
            }
            Meeting done = input;
            done.status = MeetingStatus::done;
            done.error = endError;
            if (retranscribe) {
                Segment full;
                full.text = "transcrição completa";
                done.segments = {full};
            } else {
                const std::string about = done.segments.empty() ? std::string() : done.segments[0].text;
                done.enhancedNotes = "notas sobre " + about;
            }
            if (auto current = store.meeting(input.id)) keepEditsSince(started, *current, done);
            (void)store.save(done, "", true);
            return done;
        };
    }
};

// "Salvar e refazer as notas" (or any redo) pressed while the meeting is still processing: the
// second run waits for the first and then starts from what the first stored, with the notes typed;
// the meeting shows as processing until both have ended.
TEST_F(AppStateTest, ARunAskedForWhileOneRunsStartsFromItsResult) {
    Meeting m = storedMeeting("Reunião", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    Segment live;
    live.text = "ao vivo";
    m.segments = {live};
    ASSERT_TRUE(store->save(m, "", false));

    GatedRuns runs;
    AppState& s = runs.model(*this);

    s.process(m, true, true);
    ASSERT_TRUE(waitUntil([&] { return runs.reached() == 1; }));
    Meeting copy = m;  // the detail's copy, taken before the first run ended
    copy.notes = "minhas notas";
    s.saveEdited(copy);
    s.process(copy, false, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    drainEvents();
    EXPECT_EQ(runs.reached(), 1u) << "two runs of one meeting at once";

    runs.release(1);
    ASSERT_TRUE(waitUntil([&] { return runs.reached() == 2; }));
    drainEvents();
    EXPECT_EQ(s.processing().count(m.id), 1u) << "shown as done while the second run goes on";
    {
        std::lock_guard guard(runs.mutex);
        ASSERT_EQ(runs.inputs[1].segments.size(), 1u);
        EXPECT_EQ(runs.inputs[1].segments[0].text, "transcrição completa");
        EXPECT_EQ(runs.inputs[1].notes, "minhas notas");
    }
    runs.release(2);
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    const Meeting stored = *store->meeting(m.id);
    ASSERT_EQ(stored.segments.size(), 1u);
    EXPECT_EQ(stored.segments[0].text, "transcrição completa");
    EXPECT_EQ(stored.enhancedNotes, "notas sobre transcrição completa");
    EXPECT_EQ(stored.notes, "minhas notas");
}

// Redo pressed three times while the meeting processes: the runs go in the order pressed, so the
// last answer is the one that stays, and while they wait the workers stay free for other work (the
// end of the next recording).
TEST_F(AppStateTest, RunsOfOneMeetingGoInTheOrderAskedAndWaitWithoutAWorker) {
    Meeting m = storedMeeting("Reunião", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    GatedRuns runs;
    AppState& s = runs.model(*this);

    s.process(m, true, true);
    ASSERT_TRUE(waitUntil([&] { return runs.reached() == 1; }));
    for (const char* title : {"B", "C", "D"}) {
        Meeting copy = m;
        copy.title = title;  // typed in the header, not submitted: the redo takes it along
        s.process(copy, false, true);
    }
    s.start("manual");
    const std::string next = s.session()->meeting().id;
    s.stop(false);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard guard(log->mutex);
        return std::find(log->calls.begin(), log->calls.end(), "stop " + next) != log->calls.end();
    })) << "the end of the next recording waited for the runs of another meeting";

    runs.release(INT_MAX);
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    std::vector<std::string> order;
    {
        std::lock_guard guard(runs.mutex);
        for (const Meeting& input : runs.inputs)
            if (input.id == m.id) order.push_back(input.title);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Reunião", "B", "C", "D"}));
    EXPECT_EQ(store->meeting(m.id)->title, "D");
}

// A meeting deleted while a second run waits behind its first: neither run brings back anything of
// it, not even its folder (with the processing lock in it).
TEST_F(AppStateTest, ARunWaitingForAMeetingTheUserDeletedLeavesNothingOfIt) {
    Meeting m = storedMeeting("Reunião", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    const fs::path folder = Paths::support() / "meetings" / m.id;
    GatedRuns runs;
    AppServices services = this->services();
    // Stores its result as the processor does: over the row, which a deletion has taken away.
    services.finish = [&runs, store = store.get()](const Meeting& input, bool, bool) {
        {
            std::unique_lock lock(runs.mutex);
            const int index = int(runs.inputs.size());
            runs.inputs.push_back(input);
            runs.gate.wait(lock, [&] { return runs.released > index; });
        }
        Meeting done = input;
        done.status = MeetingStatus::done;
        (void)store->update(input.id, [&](Meeting& row) {
            row = done;
            return true;
        });
        return done;
    };
    AppState& s = make(std::move(services));
    runs.state = &s;

    s.process(m, false, true);
    ASSERT_TRUE(waitUntil([&] { return runs.reached() == 1; }));
    s.process(m, false, true);  // "Refazer as notas" once more: it waits for the first
    ASSERT_TRUE(store->deleteMeeting(m.id, true));
    ASSERT_FALSE(fs::exists(folder));

    runs.release(INT_MAX);
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    EXPECT_EQ(runs.reached(), 1u);
    EXPECT_FALSE(store->meeting(m.id));
    EXPECT_FALSE(fs::exists(folder)) << "the deleted meeting's folder came back";
}

// The app quitting while it works through two runs asked for one meeting, and started again: the
// new start reads the meeting as under way while the first run ends. The first app keeps the
// meeting's lock from that run to the next, so the new start does not take the first's result for
// all that was asked; the quitting app begins no more runs, and the new start does the one left,
// once, when the first lets go.
TEST_F(AppStateTest, ASecondStartTakesUpTheRunAQuittingAppLeftQueuedOnceAndNoRunTwice) {
    const Meeting asked = storedMeeting("Pedida", MeetingStatus::done, plus(clock, -7200), plus(clock, -3600));
    std::ofstream(Paths::meeting(asked.id) / "eu.caf") << "audio";
    GatedRuns runs;
    AppState& s = runs.model(*this);
    s.process(asked, false, true);  // "Refazer as notas"
    s.process(asked, false, true);  // once more: it waits for the first
    ASSERT_TRUE(waitUntil([&] { return runs.reached() == 1; }));
    s.prepareToQuit();

    // Cut off in another launch, newer: the new start takes it up first.
    const Meeting cut = storedMeeting("Cortada", MeetingStatus::processing, plus(clock, -600), std::nullopt);
    std::ofstream(Paths::meeting(cut.id) / "eu.caf") << "audio";
    std::vector<std::string> alerts;
    bool firstRunEnded = false;
    Alerts::setNotificationSink([&](const std::string& title, const std::string&) {
        alerts.push_back(title);
        if (title.find("Cortada") == std::string::npos) return;
        // While the new start looks through the meetings, the first run ends and stores its
        // result; the quitting app has not yet handled that (this is its main thread too).
        runs.release(1);
        for (int i = 0; i < 4000 && !firstRunEnded; ++i) {
            // Its result, whose status the quitting app sets back to "processing" for the run left.
            firstRunEnded = store->meeting(asked.id)->enhancedNotes.has_value();
            if (!firstRunEnded) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // and its worker lets go
    });
    AppState second(services());
    second.recoverInterrupted();
    ASSERT_TRUE(firstRunEnded);

    (void)s.waitForWorkBeforeExit();
    ASSERT_TRUE(waitUntil([&] {
        clock = plus(clock, 2);
        second.tick();
        return s.processing().empty() && second.processing().empty() &&
               store->meeting(asked.id)->status == MeetingStatus::done && MeetingLock::tryAcquire(asked.id);
    }));
    second.waitForBackgroundWork();
    Alerts::setNotificationSink(nullptr);
    EXPECT_EQ(runs.reached(), 1u) << "the quitting app began a run";
    {
        std::lock_guard guard(finishMutex);
        ASSERT_EQ(finished.size(), 2u) << "a run the user asked for was lost, or done twice";
        EXPECT_EQ(finished[0].id, cut.id);
        EXPECT_EQ(finished[1].id, asked.id);
    }
    // The run the quit left is taken up as meant; the one another launch's end cut off is told.
    EXPECT_EQ(std::count(alerts.begin(), alerts.end(), "Sonavel: Gravação interrompida: Pedida"), 0);
    EXPECT_EQ(std::count(alerts.begin(), alerts.end(), "Sonavel: Gravação interrompida: Cortada"), 1);
    EXPECT_EQ(store->meeting(asked.id)->status, MeetingStatus::done);
    EXPECT_EQ(store->meeting(cut.id)->status, MeetingStatus::done);
}

// A notes tool in the test home that always answers with the title "Título do modelo" and the
// notes "- notas do modelo".
void installNotesToolTitling(const KnowledgeBase& kb) {
    const fs::path bin = kb.home.path() / ".local" / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat > /dev/null\ncat <<'EOF'\n"
                                  << nlohmann::json({{"structured_output",
                                                      {{"titulo", "Título do modelo"},
                                                       {"notas", "- notas do modelo"},
                                                       {"resumo", "Resumo."},
                                                       {"decisoes", nlohmann::json::array()},
                                                       {"proximos_passos", nlohmann::json::array()},
                                                       {"falantes", nlohmann::json::array()}}}})
                                         .dump()
                                  << "\nEOF\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
}

// A meeting without a calendar event takes the notes model's title, until the user names it: the
// name they give (in the header, with "Salvar e refazer as notas", while the recording drains)
// stays through every later run of the notes.
TEST_F(AppStateTest, ATitleTheUserGaveStaysWhenTheNotesAreMadeAgain) {
    KnowledgeBase kb;
    installNotesToolTitling(kb);
    auto speech = std::make_shared<FakeSpeech>();
    speech->answer = [](const std::vector<float>&) {
        return std::vector{seg(0.5f, 2.0f, "vamos fechar o contrato")};
    };
    auto engine = std::make_shared<Engine>(fakeProvider(speech, std::make_shared<FakeSpeakers>()));
    AppState& s = make(processingThrough(services(), engine));
    auto tracks = [](const std::string& id) {
        writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(id) / "eu.caf");
        writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(id) / "outros.caf");
    };
    auto stored = [](const std::string& id) { return *Store::shared().meeting(id); };
    auto processed = [&](const Meeting& m, bool retranscribe) {
        s.process(m, retranscribe, true);
        s.waitForBackgroundWork();
        return stored(m.id);
    };

    Meeting m;
    m.title = "Google Meet 14:00";
    m.app = "Google Meet";
    m.status = MeetingStatus::done;
    tracks(m.id);
    ASSERT_TRUE(Store::shared().save(m, "", true));
    // A meeting nobody named takes the model's title.
    EXPECT_EQ(processed(m, true).title, "Título do modelo");

    // Named in the header, then "Refazer as notas" and "Reprocessar tudo".
    Meeting edit = stored(m.id);
    edit.title = "Nome que eu dei";
    s.saveEdited(edit);
    s.waitForBackgroundWork();
    EXPECT_EQ(processed(stored(m.id), false).title, "Nome que eu dei");
    EXPECT_EQ(processed(stored(m.id), true).title, "Nome que eu dei");
    EXPECT_EQ(stored(m.id).enhancedNotes, "- notas do modelo");

    // "Salvar e refazer as notas" with a title typed in the header and not yet submitted.
    Meeting other;
    other.title = "Zoom 09:00";
    other.status = MeetingStatus::done;
    tracks(other.id);
    ASSERT_TRUE(Store::shared().save(other, "", true));
    Meeting pane = stored(other.id);
    pane.title = "Orçamento 2027";
    pane.notes = "- revisar números";
    s.saveEdited(pane);
    const Meeting redone = processed(pane, false);
    EXPECT_EQ(redone.title, "Orçamento 2027");
    EXPECT_EQ(redone.notes, "- revisar números");
    EXPECT_EQ(redone.enhancedNotes, "- notas do modelo");

    // "Refazer as notas" or "Reprocessar tudo" from the menu, with a title typed in the header and
    // not submitted: the run takes the pane's copy, and the name typed in it stays.
    for (const bool retranscribe : {false, true}) {
        Meeting typed;
        typed.title = "Teams 11:00";
        typed.status = MeetingStatus::done;
        tracks(typed.id);
        ASSERT_TRUE(Store::shared().save(typed, "", true));
        ASSERT_EQ(processed(stored(typed.id), true).title, "Título do modelo");
        Meeting copy = stored(typed.id);
        copy.title = "Revisão do contrato";
        EXPECT_EQ(processed(copy, retranscribe).title, "Revisão do contrato") << retranscribe;
        EXPECT_EQ(stored(typed.id).enhancedNotes, "- notas do modelo");
        // And it is the user's name from then on.
        EXPECT_EQ(processed(stored(typed.id), false).title, "Revisão do contrato") << retranscribe;
    }

    // Renamed in the list while the recording drains: processed after it, it keeps the name.
    s.start("manual");
    const Meeting rec = s.session()->meeting();
    tracks(rec.id);
    log->holdStop = true;
    s.stop(false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(log->mutex);
        return log->calls.back() == "stop " + rec.id;
    }));
    Meeting draining = stored(rec.id);
    draining.title = "Conversa com a Bia";
    s.saveEdited(draining);
    log->release();
    s.waitForBackgroundWork();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    EXPECT_EQ(stored(rec.id).enhancedNotes, "- notas do modelo");
    EXPECT_EQ(stored(rec.id).title, "Conversa com a Bia");
}

// A speaker named in the transcript tab just as the run's result lands: the result is stored, and
// the pane still shows the meeting as it was before the run. The naming adds the name; the title,
// notes and transcript of the run stay, and the model's title is not taken for one the user gave.
TEST_F(AppStateTest, ASpeakerNamedAsTheRunsResultLandsKeepsTheResult) {
    KnowledgeBase kb;
    installNotesToolTitling(kb);
    auto speech = std::make_shared<FakeSpeech>();
    speech->answer = [](const std::vector<float>&) { return std::vector{seg(0.5f, 2.0f, "vamos fechar o contrato")}; };
    auto speakers = std::make_shared<FakeSpeakers>();
    speakers->answer = [](const std::vector<float>&) {
        Diarization d;
        d.segments = {{0, 0.0f, 3.0f}};
        d.speakerCentroidEmbeddings = {{0, {1, 0}}};
        return d;
    };
    auto engine = std::make_shared<Engine>(fakeProvider(speech, speakers));
    // The run's result is stored, and the run holds before the app hears of its end.
    std::mutex mutex;
    std::condition_variable changed;
    bool landed = false;
    bool released = false;
    AppServices sv = processingThrough(services(), engine);
    sv.finish = [inner = sv.finish, &mutex, &changed, &landed, &released](const Meeting& m, bool r, bool n) {
        Meeting result = inner(m, r, n);
        std::unique_lock lock(mutex);
        landed = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return result;
    };
    AppState& s = make(std::move(sv));
    struct Release {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& released;
        AppState& s;
        ~Release() {
            {
                std::lock_guard guard(mutex);
                released = true;
            }
            changed.notify_all();
            s.waitForBackgroundWork();
        }
    } release{mutex, changed, released, s};

    Meeting m;
    m.title = "Google Meet 14:00";
    m.app = "Google Meet";
    m.status = MeetingStatus::done;
    m.speakers = {SpeakerLabel{0, "Falante 1", std::nullopt, "desconhecido", false, std::nullopt}};
    for (const char* track : {"eu.caf", "outros.caf"})
        writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(m.id) / track);
    ASSERT_TRUE(Store::shared().save(m, "", true));
    const Meeting pane = *Store::shared().meeting(m.id);

    s.process(pane, true, true);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return landed; }));
    }
    ASSERT_EQ(Store::shared().meeting(m.id)->title, "Título do modelo");
    s.confirmSpeaker(pane, 0, "Bruno", pane);
    {
        std::lock_guard guard(mutex);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();

    const Meeting stored = *Store::shared().meeting(m.id);
    EXPECT_EQ(stored.title, "Título do modelo") << "the pane's old title was stored over the run's";
    EXPECT_FALSE(stored.eventID) << "the model's title taken for a name the user gave";
    EXPECT_EQ(stored.enhancedNotes, "- notas do modelo");
    ASSERT_FALSE(stored.segments.empty());
    EXPECT_EQ(stored.segments[0].text, "vamos fechar o contrato");
    ASSERT_EQ(stored.speakers.size(), 1u);
    EXPECT_EQ(stored.speakers[0].name, "Bruno");
    EXPECT_EQ(stored.speakers[0].source, "manual");
    EXPECT_TRUE(stored.speakers[0].confirmed);
    EXPECT_EQ(stored.status, MeetingStatus::done);
}

// The disk fills up while a meeting is processed: the store refuses the run's result, and the row
// shows "processing" with nothing running. Once there is room again the result goes in at a tick,
// with what the user changed in the meantime, and the next start has nothing to process again.
TEST_F(AppStateTest, AResultTheStoreRefusedAtTheEndOfItsRunIsStoredAtALaterTick) {
    KnowledgeBase kb;
    std::optional<test::FileSizeLimit> full;
    auto speech = std::make_shared<FakeSpeech>();
    speech->answer = [&full](const std::vector<float>&) {
        if (!full) full.emplace();  // the run's start was stored; its end cannot be
        return std::vector{seg(0.5f, 2.0f, "vamos fechar o contrato")};
    };
    auto engine = std::make_shared<Engine>(fakeProvider(speech, std::make_shared<FakeSpeakers>()));
    auto runs = std::make_shared<std::atomic<int>>(0);
    // Only this case's meeting is counted: a recording an earlier test of the process left in the
    // shared folders is recovered by the same start, and is not what this test asks about.
    struct Current {
        std::mutex mutex;
        std::string id;
    };
    auto current = std::make_shared<Current>();
    const auto setCurrent = [current](const std::string& id) {
        const std::lock_guard lock(current->mutex);
        current->id = id;
    };
    // The application's processing, over the store it writes to.
    const auto processing = [&] {
        AppServices sv = processingThrough(services(), engine);
        sv.finish = [engine, runs, current](const Meeting& m, bool retranscribe, bool summarize) {
            {
                const std::lock_guard lock(current->mutex);
                if (m.id == current->id) ++*runs;
            }
            return Processor::finish(m, retranscribe, summarize, false, *engine);
        };
        return sv;
    };
    auto tracks = [](const std::string& id) {
        writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(id) / "eu.caf");
        writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(id) / "outros.caf");
    };

    struct Case {
        const char* name;
        bool call;  // the end of a call; otherwise "Reprocessar tudo" on a finished meeting
        bool quit;  // the user quits before the next tick
    };
    for (const Case c : {Case{"the end of a call", true, false}, Case{"a meeting processed again", false, false},
                         Case{"a quit before the next tick", true, true}}) {
        SCOPED_TRACE(c.name);
        AppState& s = make(processing());
        std::string id;
        if (c.call) {
            s.start("manual");
            ASSERT_TRUE(s.session());
            id = s.session()->meeting().id;
            setCurrent(id);
            tracks(id);
            s.session()->setNotes("- orçamento");
            s.stop(false);
        } else {
            Meeting m;
            m.title = "Zoom 09:00";
            m.status = MeetingStatus::done;
            m.notes = "- orçamento";
            id = m.id;
            setCurrent(id);
            tracks(id);
            ASSERT_TRUE(Store::shared().save(m, "", true));
            s.process(m, true, true);
        }
        ASSERT_TRUE(waitUntil([&] { return runs->load() == 1 && s.processing().empty(); }));
        s.waitForBackgroundWork();
        full.reset();
        ASSERT_EQ(Store::shared().meeting(id)->status, MeetingStatus::processing) << "the store took the result after all";

        // Named by the user while its row waited.
        Meeting named = *Store::shared().meeting(id);
        named.title = "Orçamento 2027";
        s.saveEdited(named);
        clock = plus(clock, 2);
        if (c.quit) {
            s.prepareToQuit();
            EXPECT_FALSE(s.waitForWorkBeforeExit());
        } else {
            s.tick();
            s.waitForSaves();
        }
        const Meeting stored = *Store::shared().meeting(id);
        EXPECT_EQ(stored.status, MeetingStatus::done);
        ASSERT_EQ(stored.segments.size(), 1u);
        EXPECT_EQ(stored.segments[0].text, "vamos fechar o contrato");
        EXPECT_EQ(stored.title, "Orçamento 2027");
        EXPECT_EQ(stored.notes, "- orçamento");
        EXPECT_TRUE(!stored.error || stored.error->find("não consegui salvar") == std::string::npos) << *stored.error;
        const auto listed = std::find_if(s.meetings().begin(), s.meetings().end(),
                                         [&](const Meeting& m) { return m.id == id; });
        ASSERT_NE(listed, s.meetings().end());
        EXPECT_EQ(listed->status, MeetingStatus::done) << "the list still shows it processing";

        // Stored once: a later tick leaves it as it is.
        s.tick();
        EXPECT_EQ(Store::shared().meeting(id)->updatedAt, stored.updatedAt);
        s.waitForBackgroundWork();
        state.reset();
        AppState& next = make(processing());
        next.recoverInterrupted();
        next.waitForBackgroundWork();
        EXPECT_EQ(runs->load(), 1) << "the next start processed it again";
        EXPECT_TRUE(next.processing().empty());
        state.reset();
        runs->store(0);
        ASSERT_TRUE(Store::shared().deleteMeeting(id, false));
    }
}

// A run that fails (here the speech model gives out) on a disk that has just filled up: its
// failure is stored at a later tick, so the list shows it failed, with its reason and its
// transcript as they were, instead of "processing" for the rest of the session.
TEST_F(AppStateTest, AFailedRunTheStoreRefusedIsStoredAsFailedAtALaterTick) {
    std::optional<test::FileSizeLimit> full;
    auto speech = std::make_shared<FakeSpeech>();
    speech->answer = [&full](const std::vector<float>&) -> std::vector<narvox::TranscriptionSegment> {
        if (!full) full.emplace();  // the run's start was stored; its end cannot be
        throw std::runtime_error("o modelo de fala parou");
    };
    auto engine = std::make_shared<Engine>(fakeProvider(speech, std::make_shared<FakeSpeakers>()));
    auto runs = std::make_shared<std::atomic<int>>(0);
    const auto processing = [&] { return processingThrough(services(), engine, runs); };
    AppState& s = make(processing());
    Meeting m;
    m.title = "Zoom 09:00";
    m.status = MeetingStatus::done;
    Segment before;
    before.text = "a transcrição de antes";
    before.start = 1;
    before.end = 2;
    m.segments = {before};
    for (const char* track : {"eu.caf", "outros.caf"})
        writeTrackFile(std::vector<float>(16000 * 3, 0.1f), Paths::meeting(m.id) / track);
    ASSERT_TRUE(Store::shared().save(m, "", true));
    s.process(m, true, true);
    ASSERT_TRUE(waitUntil([&] { return runs->load() == 1 && s.processing().empty(); }));
    s.waitForBackgroundWork();
    full.reset();
    ASSERT_EQ(Store::shared().meeting(m.id)->status, MeetingStatus::processing) << "the store took the failure after all";

    clock = plus(clock, 2);
    s.tick();
    const Meeting stored = *Store::shared().meeting(m.id);
    EXPECT_EQ(stored.status, MeetingStatus::failed);
    ASSERT_TRUE(stored.error);
    EXPECT_NE(stored.error->find("o modelo de fala parou"), std::string::npos) << *stored.error;
    EXPECT_EQ(stored.error->find("não consegui salvar"), std::string::npos) << *stored.error;
    ASSERT_EQ(stored.segments.size(), 1u);
    EXPECT_EQ(stored.segments[0].text, "a transcrição de antes");
    const auto listed = std::find_if(s.meetings().begin(), s.meetings().end(),
                                     [&](const Meeting& l) { return l.id == m.id; });
    ASSERT_NE(listed, s.meetings().end());
    EXPECT_EQ(listed->status, MeetingStatus::failed) << "the list still shows it processing";
    // The user was told of the failure and of the refused write.
    (void)noticeTitles();
    const auto* told = center->find("Sonavel: Problema ao processar Zoom 09:00");
    ASSERT_TRUE(told);
    EXPECT_NE(told->body.find("o modelo de fala parou"), std::string::npos) << told->body;
    EXPECT_NE(told->body.find("não consegui salvar"), std::string::npos) << told->body;
}

// "Reprocessar tudo" whose new separation numbered the two voices the other way round, and a name
// given from the pane before it heard of the result (its copy still numbered as before): the name
// goes to the voice it was given to, not to whoever has that number now.
TEST_F(AppStateTest, ANameGivenFromACopyOlderThanARunsResultGoesToItsVoice) {
    auto speech = std::make_shared<FakeSpeech>();
    speech->answer = [](const std::vector<float>& samples) {
        if (samples.size() != 16000 * 8) return std::vector<narvox::TranscriptionSegment>{};
        return std::vector{seg(0.0f, 2.0f, "proposta comercial aprovada"), seg(4.0f, 6.0f, "vamos fechar contrato")};
    };
    auto speakers = std::make_shared<FakeSpeakers>();
    auto swapped = std::make_shared<std::atomic<bool>>(false);
    speakers->answer = [swapped](const std::vector<float>&) {
        const std::vector<float> ana = {1, 0}, carla = {0, 1};
        if (*swapped) return Diarization{{{1, 0.0f, 3.0f}, {0, 3.5f, 8.0f}}, {{0, carla}, {1, ana}}};
        return Diarization{{{0, 0.0f, 3.0f}, {1, 3.5f, 8.0f}}, {{0, ana}, {1, carla}}};
    };
    auto engine = std::make_shared<Engine>(fakeProvider(speech, speakers));
    AppState& s = make(processingThrough(services(), engine));

    Meeting m = storedMeeting("Duas vozes", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    writeTrackFile(std::vector<float>(16000 * 3, 0.0f), Paths::meeting(m.id) / "eu.caf");
    writeTrackFile(std::vector<float>(16000 * 8, 0.1f), Paths::meeting(m.id) / "outros.caf");
    ASSERT_TRUE(Store::shared().save(m, "", true));
    s.process(m, true, true);
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    const Meeting pane = *Store::shared().meeting(m.id);
    ASSERT_EQ(pane.speakers.size(), 2u);
    ASSERT_EQ(pane.speakers[1].embedding, (std::vector<float>{0, 1}));

    *swapped = true;
    s.process(pane, true, true);
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    s.confirmSpeaker(pane, 1, "Carla", pane);
    s.waitForBackgroundWork();

    const Meeting stored = *Store::shared().meeting(m.id);
    std::map<std::string, std::string> said;
    for (const Segment& seg : stored.segments) said[seg.text] = stored.speakerName(seg, "Ana Souza");
    EXPECT_EQ(said["vamos fechar contrato"], "Carla");
    EXPECT_NE(said["proposta comercial aprovada"], "Carla") << "the name went to the other voice";
}

TEST_F(AppStateTest, ConfirmSpeakerNamesTheLabelAndTakesTheAttendeesEmail) {
    Meeting base = storedMeeting("Com convidados", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    base.attendees = {Attendee{"Ana Lima", std::string("ana@x.com"), false},
                      Attendee{"Bruno", std::nullopt, false}};
    base.speakers = {SpeakerLabel{3, "Falante 1", std::string("old@x.com"), "claude", false, std::nullopt}};
    ASSERT_TRUE(store->save(base, "", false));
    struct Case {
        const char* name;
        int cluster;
        std::string typed;
        std::optional<std::string> storedName;  // none: nothing stored
        std::optional<std::string> email;
    };
    const Case cases[] = {
        {"spaces around the name", 3, " \t Ana Lima\u00a0 ", "Ana Lima", "ana@x.com"},
        {"only spaces", 3, " \t\u2003", std::nullopt, "old@x.com"},
        {"no label for the cluster", 9, "Ana Lima", std::nullopt, "old@x.com"},
        {"attendee differs in case only", 3, "ana lima", "ana lima", std::nullopt},
        {"attendee without e-mail", 3, "Bruno", "Bruno", std::nullopt},
        {"same name again keeps the e-mail", 3, "Falante 1", "Falante 1", "old@x.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store->save(base, "", false));
        AppState& s = make();
        s.confirmSpeaker(base, c.cluster, c.typed);
        s.waitForBackgroundWork();
        const SpeakerLabel label = store->meeting(base.id)->speakers.at(0);
        if (!c.storedName) {
            EXPECT_EQ(label, base.speakers[0]);
        } else {
            EXPECT_EQ(label.name, *c.storedName);
            EXPECT_TRUE(label.confirmed);
            EXPECT_EQ(label.source, "manual");
        }
        EXPECT_EQ(label.email, c.email);
        state.reset();
    }
}

TEST_F(AppStateTest, ConfirmSpeakerLearnsTheVoiceAndReexportsOnlyAnExportedMeeting) {
    std::vector<std::string> learned;
    std::vector<std::string> pushed;
    std::atomic<int> exports = 0;
    // deleted: the user deletes the meeting while its voice is learned.
    auto run = [&](std::optional<std::int64_t> docID, bool exportSetting, bool deleted = false) {
        settings->setExportToMnemar(exportSetting);
        Meeting m = storedMeeting("Exportável", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
        m.mnemarDocID = docID;
        m.speakers = {SpeakerLabel{0, "?", std::nullopt, "desconhecido", false, std::vector<float>{1, 0}}};
        EXPECT_TRUE(store->save(m, "", false));
        AppServices sv = services();
        sv.learnVoice = [&, deleted, id = m.id](const SpeakerLabel& l) {
            learned.push_back(l.name);
            if (deleted) {
                EXPECT_TRUE(store->deleteMeeting(id, true));
            }
            VoiceProfile p;
            p.key = l.name;
            p.name = l.name;
            return std::optional<VoiceProfile>(p);
        };
        sv.pushVoices = [&](const std::vector<VoiceProfile>& v) { pushed.push_back(v.at(0).name); };
        sv.exportMeeting = [&](const Meeting& e, const std::string&, const std::string&) -> std::int64_t {
            EXPECT_EQ(e.speakers.at(0).name, "Dora");
            ++exports;
            return 5;
        };
        AppState& s = make(std::move(sv));
        s.confirmSpeaker(m, 0, "Dora");
        s.waitForBackgroundWork();  // the voice, then the export it may start
        s.waitForBackgroundWork();
        state.reset();
    };
    run(std::nullopt, false);
    EXPECT_EQ(learned, std::vector<std::string>{"Dora"});
    EXPECT_EQ(pushed, std::vector<std::string>{"Dora"});
    EXPECT_EQ(exports, 0);
    run(12, false);
    EXPECT_EQ(exports, 1);
    run(std::nullopt, true);
    EXPECT_EQ(exports, 2);
    // A meeting deleted meanwhile goes into no knowledge base.
    run(12, true, true);
    EXPECT_EQ(exports, 2);
}

// A name the store refuses (the file busy past the wait, a full disk) is told as not saved, and its
// voice is not learned from it nor the meeting exported: the next press, once the store takes it,
// would learn the same voice from the same meeting a second time.
TEST_F(AppStateTest, ANameTheStoreRefusesLearnsNoVoice) {
    settings->setExportToMnemar(true);
    Meeting m = storedMeeting("Recusada", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    m.mnemarDocID = 12;
    m.speakers = {SpeakerLabel{0, "?", std::nullopt, "desconhecido", false, std::vector<float>{1, 0}}};
    ASSERT_TRUE(store->save(m, "", false));
    // From here on the database refuses every change to a stored meeting, as a file kept busy by
    // another process past the wait or a full disk would.
    const test::RefusedWrites refused(dir / "sonavel.sqlite", "meetings", test::RefusedWrites::updates);
    std::atomic<int> learned = 0;
    std::atomic<int> exports = 0;
    AppServices sv = services();
    sv.learnVoice = [&](const SpeakerLabel&) {
        ++learned;
        return std::optional<VoiceProfile>();
    };
    sv.exportMeeting = [&](const Meeting&, const std::string&, const std::string&) -> std::int64_t {
        ++exports;
        return 12;
    };
    AppState& s = make(std::move(sv));
    EXPECT_TRUE(s.confirmSpeaker(m, 0, "Dora"));
    s.waitForBackgroundWork();
    s.waitForBackgroundWork();
    EXPECT_FALSE(store->meeting(m.id)->speakers.at(0).confirmed);
    EXPECT_EQ(learned, 0);
    EXPECT_EQ(exports, 0);
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Problema ao salvar Recusada"), 1)
        << ::testing::PrintToString(titles);
}

// A speaker named while the meeting is processed here: the knowledge base gets the meeting once
// the run is over, as the run stored it, with the name; not the half-done copy of the run's
// middle (the live transcript, no notes), which could land after the run's own export.
TEST_F(AppStateTest, ASpeakerNamedDuringARunIsExportedWithTheRunsResult) {
    settings->setExportToMnemar(true);
    Meeting m = storedMeeting("Exportada", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    m.mnemarDocID = 12;
    Segment live;
    live.text = "ao vivo";
    m.segments = {live};
    m.speakers = {SpeakerLabel{0, "?", std::nullopt, "desconhecido", false, std::vector<float>{1, 0}}};
    ASSERT_TRUE(store->save(m, "", false));

    std::mutex mutex;
    std::vector<Meeting> exported;
    std::atomic<int> learned = 0;
    GatedRuns runs;
    AppServices sv = services();
    sv.finish = runs.finish(*store);
    sv.learnVoice = [&](const SpeakerLabel&) {
        ++learned;
        return std::optional<VoiceProfile>();
    };
    sv.exportMeeting = [&](const Meeting& e, const std::string&, const std::string&) -> std::int64_t {
        std::lock_guard guard(mutex);
        exported.push_back(e);
        return 12;
    };
    AppState& s = make(std::move(sv));
    runs.state = &s;
    runs.endError = "notas do Claude: o servidor não respondeu a tempo";
    auto exports = [&] {
        std::lock_guard guard(mutex);
        return exported.size();
    };

    s.process(m, true, true);
    ASSERT_TRUE(waitUntil([&] { return runs.reached() == 1; }));
    s.confirmSpeaker(m, 0, "Dora");
    ASSERT_TRUE(waitUntil([&] { return learned == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    drainEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard guard(mutex);
        EXPECT_TRUE(exported.empty()) << "exported in the middle of its run, status "
                                      << toString(exported.empty() ? m.status : exported[0].status);
    }

    runs.release(1);
    ASSERT_TRUE(waitUntil([&] {
        drainEvents();
        return s.processing().empty() && exports() >= 1;
    }));
    s.waitForBackgroundWork();
    std::vector<Meeting> sent;
    {
        std::lock_guard guard(mutex);
        sent = exported;
    }
    ASSERT_EQ(sent.size(), 1u);
    const Meeting& last = sent.back();
    EXPECT_EQ(last.status, MeetingStatus::done);
    ASSERT_EQ(last.segments.size(), 1u);
    EXPECT_EQ(last.segments[0].text, "transcrição completa");
    ASSERT_EQ(last.speakers.size(), 1u);
    EXPECT_EQ(last.speakers[0].name, "Dora");
    // The run's failed step is still told, with its retry.
    EXPECT_EQ(store->meeting(m.id)->error, runs.endError);
}

// A successful export clears the error text the meeting had when it was sent; one a run stored
// while the export went on (the notes failed, say) is newer, and stays with its banner.
TEST_F(AppStateTest, AnExportClearsOnlyTheErrorItWasSentWith) {
    const std::string notesFailed = "notas do Claude: o servidor não respondeu a tempo";
    struct Case {
        const char* name;
        std::optional<std::string> meanwhile;  // the error a run stores while the export goes on
        std::optional<std::string> left;
    };
    const Case cases[] = {
        {"nothing stored meanwhile", std::nullopt, std::nullopt},
        {"a run's error stored meanwhile", notesFailed, notesFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meeting m = storedMeeting("Para o mnemar", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
        m.error = "mnemar: ingestão no mnemar falhou: sem rede";
        ASSERT_TRUE(store->save(m, "", false));
        AppServices sv = services();
        sv.exportMeeting = [&](const Meeting& e, const std::string&, const std::string&) -> std::int64_t {
            if (c.meanwhile) {
                EXPECT_TRUE(store->update(e.id, [&](Meeting& row) {
                    row.error = c.meanwhile;
                    return true;
                }));
            }
            return 7;
        };
        AppState& s = make(std::move(sv));
        s.exportToMnemar(m);
        s.waitForBackgroundWork();
        const Meeting stored = *store->meeting(m.id);
        EXPECT_EQ(stored.mnemarDocID, 7);
        EXPECT_EQ(stored.error, c.left);
        state.reset();
    }
}

TEST_F(AppStateTest, ExportStoresTheDocumentIdOrAlertsAndKeepsTheMeeting) {
    Meeting m = storedMeeting("Para o mnemar", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    m.error = "erro antigo";
    m.mnemarDocID = 3;
    ASSERT_TRUE(store->save(m, "", false));

    AppServices failing = services();
    failing.exportMeeting = [](const Meeting&, const std::string&, const std::string&) -> std::int64_t {
        throw std::runtime_error("o script de ingestão falhou");
    };
    AppState& f = make(std::move(failing));
    f.exportToMnemar(m);
    f.waitForBackgroundWork();
    EXPECT_EQ(noticeTitles(), std::vector<std::string>{"Sonavel: Mnemar não recebeu Para o mnemar"});
    EXPECT_EQ(center->posted[0].body, "o script de ingestão falhou");
    EXPECT_EQ(store->meeting(m.id)->mnemarDocID, 3);
    EXPECT_EQ(store->meeting(m.id)->error, "erro antigo");
    const std::string failureNotice = center->posted[0].identifier;
    state.reset();

    center->posted.clear();
    AppState& s = make();
    s.exportToMnemar(m);
    s.waitForBackgroundWork();
    const Meeting stored = *store->meeting(m.id);
    EXPECT_EQ(stored.mnemarDocID, 42);
    EXPECT_EQ(stored.mnemarExportedAt, clock);
    EXPECT_FALSE(stored.error);
    EXPECT_EQ(center->posted.at(0).title, "Enviado para o mnemar");
    EXPECT_EQ(center->posted.at(0).body, "Para o mnemar");
    // The export tried again and gone through takes the place of the failure still on screen.
    EXPECT_EQ(center->posted.at(0).identifier, failureNotice);
    EXPECT_EQ(s.meetings().front().mnemarDocID, 42);
    state.reset();

    // The document went but the store refused its id (the file busy past the wait, a full disk):
    // the user hears of both.
    // From here on the database refuses every change to a stored meeting, as a file kept busy by
    // another process past the wait or a full disk would.
    const test::RefusedWrites refused(dir / "sonavel.sqlite", "meetings", test::RefusedWrites::updates);
    center->posted.clear();
    AppState& r = make();
    r.exportToMnemar(stored);
    r.waitForBackgroundWork();
    EXPECT_EQ(noticeTitles(),
              (std::vector<std::string>{"Enviado para o mnemar", "Sonavel: Problema ao salvar Para o mnemar"}));
}

// Another writer of the database (a pull, a second window) saves the meeting between the read of
// the row and its write: the export's document id and the typed notes of a running recording go
// onto that copy, and what it saved stays.
TEST_F(AppStateTest, WhatIsSavedMeanwhileStaysUnderTheExportsIdAndTheTypedNotes) {
    struct Case {
        const char* name;
        std::function<std::string(AppState&)> setUp;  // the meeting's id
        std::function<void(AppState&, const std::string& id)> write;
        std::function<void(const Meeting&)> check;
    };
    const Case cases[] = {
        {"export",
         [&](AppState&) {
             return storedMeeting("Para o mnemar", MeetingStatus::done, plus(clock, -3600), plus(clock, -60)).id;
         },
         [&](AppState& s, const std::string& id) {
             s.exportToMnemar(*store->meeting(id));
             s.waitForBackgroundWork();
         },
         [](const Meeting& m) { EXPECT_EQ(m.mnemarDocID, 42); }},
        {"typed notes",
         [&](AppState& s) {
             s.start("manual");
             s.session()->setNotes("Pauta: orçamento");
             return s.session()->meeting().id;
         },
         [&](AppState& s, const std::string&) {
             clock = plus(clock, 2);
             s.tick();
         },
         [](const Meeting& m) { EXPECT_EQ(m.notes, "Pauta: orçamento"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState& s = make();
        const std::string id = c.setUp(s);
        Store other(dir / "sonavel.sqlite", Paths::support() / "meetings");
        bool edited = false;
        store->setClock([&] {
            if (!std::exchange(edited, true)) {
                Meeting m = *other.meeting(id);
                m.title = "Título acertado em outra janela";
                EXPECT_TRUE(other.save(m, "", true));
            }
            return clock;
        });
        c.write(s, id);
        store->setClock([this] { return clock; });
        EXPECT_TRUE(edited);
        const auto stored = store->meeting(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->title, "Título acertado em outra janela");
        c.check(*stored);
        if (s.recording()) s.stop(true);
        s.waitForBackgroundWork();
        state.reset();
    }
}

// The export takes its time (the knowledge base's script); a meeting deleted while it runs stays
// deleted.
TEST_F(AppStateTest, AMeetingDeletedWhileItIsExportedStaysDeleted) {
    Meeting m = storedMeeting("Para o mnemar", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    std::atomic<bool> exporting = false;
    std::atomic<bool> answer = false;
    AppServices slow = services();
    slow.exportMeeting = [&](const Meeting&, const std::string&, const std::string&) -> std::int64_t {
        exporting = true;
        while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 42;
    };
    AppState& s = make(std::move(slow));
    s.exportToMnemar(m);
    ASSERT_TRUE(waitUntil([&] { return exporting.load(); }));
    ASSERT_TRUE(store->deleteMeeting(m.id, true));
    answer = true;
    s.waitForBackgroundWork();
    EXPECT_FALSE(store->meeting(m.id)) << "the deleted meeting came back";
}

// "Enviar para o mnemar", then "Apagar reunião" while the export still looks for the script's
// python3 (each candidate is tried): what the user threw away goes into no knowledge base, its
// folder is not made again, and no failure is told of it.
TEST_F(AppStateTest, AMeetingDeletedWhileItsExportLooksForPythonGoesIntoNoKnowledgeBase) {
    KnowledgeBase kb;
    kb.installPython();
    const fs::path asking = kb.file("asking"), gone = kb.file("gone"), exported = kb.file("exported");
    kb.writeCountingIngest(exported, 7);
    std::ofstream(kb.home.path() / "pylib" / "libsql.py")
        << "import os, time\nopen(" << nlohmann::json(asking.string()).dump()
        << ", 'w').close()\nwhile not os.path.exists(" << nlohmann::json(gone.string()).dump()
        << "): time.sleep(0.05)\n";
    Meeting m = storedMeeting("Para o mnemar", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    AppServices real = services();
    real.useKnowledgeBase();
    AppState& s = make(std::move(real));
    s.exportToMnemar(m);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(asking); }));
    ASSERT_TRUE(store->deleteMeeting(m.id, true));
    std::ofstream(gone) << "x";
    s.waitForBackgroundWork();
    EXPECT_FALSE(fs::exists(exported)) << "a deleted meeting was exported to the knowledge base";
    EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / m.id)) << "the deleted meeting's folder is back";
    EXPECT_FALSE(store->meeting(m.id));
    for (const std::string& title : center->titles()) EXPECT_EQ(title.find("Mnemar"), std::string::npos) << title;
}

// Every worker taken by exports still running (a slow knowledge-base script, several meetings sent
// at once), an export asked for then waits its turn: one deleted meanwhile is handed to no
// knowledge base, and one renamed or given a speaker's name meanwhile goes with what the user did,
// over the copy the export was asked with.
TEST_F(AppStateTest, AnExportWaitingForAWorkerSendsTheMeetingAsItIsWhenItsTurnComes) {
    ExportGate gate;
    int held = 0;
    std::vector<Meeting> sent;
    AppServices services = this->services();
    services.exportMeeting = [&](const Meeting& m, const std::string&, const std::string&) -> std::int64_t {
        std::unique_lock lock(gate.mutex);
        sent.push_back(m);
        if (m.title.starts_with("Lenta")) {
            ++held;
            gate.wait(lock);
        }
        return 42;
    };
    AppState& s = make(std::move(services));
    ExportGate::OpenAtEnd opened{gate};
    for (int i = 0; i < 4; ++i)
        s.exportToMnemar(storedMeeting("Lenta " + std::to_string(i), MeetingStatus::done,
                                       plus(clock, -7200 - 600 * i), plus(clock, -7000 - 600 * i)));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(gate.mutex);
        return held == 4;
    })) << "every worker busy";

    Meeting deleted = storedMeeting("Apagada", MeetingStatus::done, plus(clock, -3600), plus(clock, -3000));
    Meeting edited = storedMeeting("Título antigo", MeetingStatus::done, plus(clock, -2400), plus(clock, -1800));
    SpeakerLabel carla;
    carla.cluster = 0;
    carla.name = "Falante 1";
    carla.source = "desconhecido";
    edited.speakers = {carla};
    ASSERT_TRUE(store->save(edited, "", false));
    s.exportToMnemar(deleted);
    Meeting typed = edited;
    typed.notes = "digitado no painel";  // the pane's copy, sent as it is at the click
    s.exportToMnemar(typed);
    ASSERT_TRUE(store->deleteMeeting(deleted.id, true));
    Meeting renamed = *store->meeting(edited.id);
    renamed.title = "Título novo";
    s.saveEdited(renamed);
    // The pane names the speaker on its own copy, which holds the rename still being written.
    s.confirmSpeaker(renamed, 0, "Carla");

    gate.release();
    s.waitForBackgroundWork();
    s.waitForBackgroundWork();
    EXPECT_FALSE(store->meeting(deleted.id)) << "the deleted meeting came back";
    std::lock_guard guard(gate.mutex);
    for (const Meeting& m : sent) {
        EXPECT_NE(m.id, deleted.id) << "a meeting deleted before its export began went to the knowledge base";
        if (m.id != edited.id) continue;
        EXPECT_EQ(m.title, "Título novo");
        EXPECT_EQ(m.notes, "digitado no painel");
        ASSERT_EQ(m.speakers.size(), 1u);
        EXPECT_EQ(m.speakers[0].name, "Carla");
    }
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_EQ(store->meeting(edited.id)->title, "Título novo");
    EXPECT_EQ(store->meeting(edited.id)->mnemarDocID, 42);
    for (const std::string& title : noticeTitles()) EXPECT_NE(title, "Sonavel: Mnemar não recebeu Apagada");
}

// A speaker named while the meeting's export is still with the knowledge base's script: the export
// that carries the name goes once the first has ended, never beside it, so the older copy cannot
// land last and take the name away.
TEST_F(AppStateTest, ASpeakerNamedWhileTheMeetingIsExportedGoesInAnExportAfterThatOne) {
    ExportGate gate;
    int atOnce = 0, mostAtOnce = 0;
    std::vector<Meeting> sent;
    AppServices services = this->services();
    services.exportMeeting = [&](const Meeting& m, const std::string&, const std::string&) -> std::int64_t {
        std::unique_lock lock(gate.mutex);
        sent.push_back(m);
        mostAtOnce = std::max(mostAtOnce, ++atOnce);
        gate.wait(lock);
        --atOnce;
        return 42;
    };
    AppState& s = make(std::move(services));
    ExportGate::OpenAtEnd opened{gate};
    Meeting m = storedMeeting("Exportada", MeetingStatus::done, plus(clock, -3600), plus(clock, -1800));
    SpeakerLabel voice;
    voice.cluster = 0;
    voice.name = "Falante 1";
    voice.source = "desconhecido";
    m.speakers = {voice};
    m.mnemarDocID = 7;
    ASSERT_TRUE(store->save(m, "", false));
    s.exportToMnemar(m);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(gate.mutex);
        return sent.size() == 1;
    }));
    s.confirmSpeaker(*store->meeting(m.id), 0, "Carla");
    // Time for a second export to begin, if it would.
    for (int i = 0; i < 50; ++i) {
        drainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }

    gate.release();
    s.waitForBackgroundWork();
    s.waitForBackgroundWork();
    std::lock_guard guard(gate.mutex);
    EXPECT_EQ(mostAtOnce, 1) << "a second export of the meeting ran beside the first";
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].speakers.at(0).name, "Falante 1");
    EXPECT_EQ(sent[1].speakers.at(0).name, "Carla");
}

// After a day of calls many meetings are processed at once, for as long as their tracks take: what
// the user does meanwhile (an export, naming a voice) and the app's own work (the pulls, the
// calendar) goes on beside them instead of waiting for the last of them.
TEST_F(AppStateTest, MeetingsBeingProcessedHoldUpNoOtherWork) {
    std::atomic<int> exported = 0;
    std::atomic<int> learned = 0;
    AppServices services = this->services();
    services.exportMeeting = [&](const Meeting&, const std::string&, const std::string&) -> std::int64_t {
        ++exported;
        return 42;
    };
    services.learnVoice = [&](const SpeakerLabel&) {
        ++learned;
        return std::optional<VoiceProfile>();
    };
    AppState& s = make(std::move(services));
    ASSERT_TRUE(everyWorkerHeldBy(s, 10));

    Meeting done = storedMeeting("Já pronta", MeetingStatus::done, plus(clock, -90000), plus(clock, -88200));
    SpeakerLabel voice;
    voice.cluster = 0;
    voice.name = "Falante 1";
    voice.source = "desconhecido";
    done.speakers = {voice};
    ASSERT_TRUE(store->save(done, "", false));
    s.exportToMnemar(done);
    s.confirmSpeaker(done, 0, "Carla");
    EXPECT_TRUE(waitUntil([&] { return exported == 1 && learned == 1; }))
        << "the export and the voice waited for the meetings being processed";
    EXPECT_EQ(s.processing().size(), 10u);

    releaseFinish();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    std::lock_guard guard(finishMutex);
    EXPECT_EQ(finished.size(), 10u);
}

TEST_F(AppStateTest, QueryListsOffTheMainThreadAndPublishesOnlyTheLatestText) {
    storedMeeting("Planejamento trimestral", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    storedMeeting("Conversa com cliente", MeetingStatus::done, plus(clock, -7200), plus(clock, -3700));
    AppState& s = make();
    int reloads = 0;
    QObject::connect(&s, &AppState::meetingsChanged, [&] { ++reloads; });
    // The search runs off the main thread: the text is there at once, the list when the store answers.
    s.setQuery("planej");
    EXPECT_EQ(s.query(), "planej");
    EXPECT_TRUE(s.searching());
    EXPECT_TRUE(s.meetings().empty()) << "nothing listed before the store answered";
    s.waitForBackgroundWork();
    EXPECT_EQ(reloads, 1);
    ASSERT_EQ(s.meetings().size(), 1u);
    EXPECT_EQ(s.meetings()[0].title, "Planejamento trimestral");

    // Texts typed while a search runs: only the latest one's rows are ever published.
    reloads = 0;
    std::vector<std::string> published;
    QObject::connect(&s, &AppState::meetingsChanged, [&] {
        published.push_back(s.meetings().empty() ? "(none)" : s.meetings()[0].title);
    });
    s.setQuery("plan");
    s.setQuery("conv");
    s.setQuery("conversa");
    s.waitForBackgroundWork();
    EXPECT_EQ(published, (std::vector<std::string>{"Conversa com cliente"}));
    EXPECT_EQ(reloads, 1);
    // Back to no text: every meeting again.
    s.setQuery("");
    s.waitForBackgroundWork();
    EXPECT_EQ(s.meetings().size(), 2u);
}

// ------------------------------------------------------------------------------------------
// Construction and boot

TEST_F(AppStateTest, InstalledAtIsKeptAcrossLaunchesAndAStoredNonDateIsReplaced) {
    defaults->set("installedAt", std::int64_t(5));
    const Date first = make().installedAt();
    EXPECT_EQ(first, clock) << "a stored value that is not a date is replaced by now";
    clock = plus(clock, 86400);
    EXPECT_EQ(make().installedAt(), first);
}

// A first start on a clock two years ahead, before a time server set it, stored an install date
// still to come: no missed meeting would be told of for two years. Once the clock is set, it
// becomes the time of that start; while it is not, the stored date may be the right one.
TEST_F(AppStateTest, AnInstallDateStillToComeGivesWayOnceATimeServerSetsTheClock) {
    const Date ahead = plus(clock, 2 * 365 * 86400.0);
    defaults->set("installedAt", iso8601String(ahead));
    for (const bool synchronized : {false, true}) {
        SCOPED_TRACE(synchronized ? "set" : "not set");
        AppServices sv = services();
        sv.clockSynchronized = [synchronized] { return synchronized; };
        AppState& s = make(std::move(sv));
        EXPECT_EQ(s.installedAt(), synchronized ? clock : ahead);
    }
    clock = plus(clock, 3 * 3600);
    AppState& s = make();
    calendar->list.push_back(videoEvent("missed", "Planejamento", plus(clock, -7200), 3600, 2));
    s.watchdog();
    s.waitForBackgroundWork();
    EXPECT_EQ(noticeTitles(), std::vector<std::string>{"Sonavel: Reunião sem gravação"});
}

TEST_F(AppStateTest, BootLoadsTheListRecoversSchedulesAndAppliesRetention) {
    settings->setAudioRetentionDays(7);
    Meeting old = storedMeeting("Antiga", MeetingStatus::done, plus(clock, -30 * 86400.0), plus(clock, -29 * 86400.0));
    std::ofstream(Paths::meeting(old.id) / "eu.caf") << "audio";
    Meeting left = storedMeeting("Interrompida", MeetingStatus::recording, plus(clock, -600), std::nullopt);
    std::ofstream(Paths::meeting(left.id) / "outros.caf") << "audio";
    AppState& s = make();
    EXPECT_EQ(s.engineStatus(), "carregando modelos…");
    EXPECT_EQ(std::string(AppState::loadingStatus).size(), 21u);
    s.boot();
    EXPECT_EQ(s.meetings().size(), 2u);
    EXPECT_TRUE(store->meeting(old.id)->audioDeleted);
    EXPECT_EQ(s.findChildren<QTimer*>().size(), 4);
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && s.engineStatus() == "modelos prontos"; }));
    EXPECT_EQ(s.modelProgress(), 1.0);
    EXPECT_EQ(fullSyncs, 1);
    EXPECT_EQ(center->authorizationRequests, 2) << "setup after onboarding, then the permission step";
    std::lock_guard guard(finishMutex);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, left.id);
}

// A database whose folder cannot be made (here a file stands where the folder should be; a home
// the user may not write is the same) is told at boot by the folder at fault, not by the database
// library's "unable to open database file".
TEST_F(AppStateTest, ADatabaseFolderThatCannotBeMadeIsNamedAtBoot) {
    store.reset();
    const fs::path blocker = dir / "dados";
    std::ofstream(blocker) << "não é uma pasta";
    store = std::make_unique<Store>(blocker / "sonavel" / "sonavel.sqlite", Paths::support() / "meetings");
    AppState& s = make();
    s.boot();
    (void)noticeTitles();
    const auto* notice = center->find("Sonavel: Problema no banco de dados");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->body.rfind("não consegui criar a pasta " + (blocker / "sonavel").string() + ": " +
                                     blocker.string() + " não é uma pasta.",
                                 0),
              0u)
        << notice->body;
    EXPECT_EQ(notice->body.find("unable to open"), std::string::npos) << notice->body;
}

// A damaged database file is told at boot, not shown as an empty list, and nothing the app does
// afterwards (a recording, its processing) writes over it; the new recording's audio is kept.
TEST_F(AppStateTest, ADamagedDatabaseIsToldAtBootAndNeverWrittenOver) {
    store.reset();
    const fs::path file = dir / "sonavel.sqlite";
    std::string damaged(8192, '\0');
    for (std::size_t i = 0; i < damaged.size(); ++i) damaged[i] = char((i * 131 + 7) % 251);
    std::ofstream(file, std::ios::binary) << damaged;
    store = std::make_unique<Store>(file, Paths::support() / "meetings");
    AppState& s = make();
    s.boot();
    (void)noticeTitles();
    const auto* notice = center->find("Sonavel: Problema no banco de dados");
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->body.find(file.string()), std::string::npos) << notice->body;
    EXPECT_NE(notice->body.find("not a database"), std::string::npos) << notice->body;

    s.start("Zoom");
    const Meeting m = s.session()->meeting();
    std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";
    s.stop(false);
    s.waitForBackgroundWork();
    std::ifstream in(file, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(after == damaged) << "the damaged file was written over";
    EXPECT_TRUE(fs::exists(Paths::support() / "meetings" / m.id / "eu.caf"));
    // Its tracks and the row no store took wait in the meetings folder this program's tests share,
    // for a start whose store takes them: a later test's start would take this recording up as one
    // of its own, and count one run more than it asked for.
    std::error_code ec;
    fs::remove_all(Paths::support() / "meetings" / m.id, ec);
}

// Settings edited by hand into something that is not JSON: the app runs on the defaults and says
// so at boot, naming the file; once a change is written, where the file was set aside.
TEST_F(AppStateTest, ASettingsFileThatIsNotJSONIsToldAtBoot) {
    const fs::path file = dir / "settings.json";
    std::ofstream(file, std::ios::trunc) << "{\"ownerName\": \"Ana\", \"autoRecord\": tru}\n";
    defaults = std::make_unique<platform::UserDefaults>(file);
    settings = std::make_unique<Settings>(*defaults, dir.path().string(), "Ana Lima");
    AppState& s = make();
    s.boot();
    (void)noticeTitles();
    const auto* notice = center->find("Sonavel: Problema nos ajustes");
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->body.find("O arquivo de ajustes " + file.string()), std::string::npos) << notice->body;
    EXPECT_NE(notice->body.find("JSON válido"), std::string::npos) << notice->body;
    // The boot itself may write a setting, which sets the file aside: then the notice says where.
    if (fs::exists(file.string() + ".broken")) {
        EXPECT_NE(notice->body.find("guardado como " + file.string() + ".broken"), std::string::npos) << notice->body;
    }

    settings->setAutoRecord(false);
    ASSERT_TRUE(fs::exists(file.string() + ".broken"));
    const auto problem = settings->fileProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("guardado como " + file.string() + ".broken"), std::string::npos) << *problem;
}

// A settings file of gigabytes (something else saved over it) is not read, which would have taken
// the app's memory at its start: the boot says why the defaults hold, and the file stays.
TEST_F(AppStateTest, ASettingsFileOfGigabytesIsToldAtBootAndKept) {
    const fs::path file = dir / "settings.json";
    std::ofstream(file, std::ios::trunc) << "{\"ownerName\": \"Ana\"}";
    fs::resize_file(file, std::uintmax_t(4) << 30);  // sparse
    defaults = std::make_unique<platform::UserDefaults>(file);
    settings = std::make_unique<Settings>(*defaults, dir.path().string(), "Ana Lima");
    AppState& s = make();
    s.boot();
    (void)noticeTitles();
    const auto* notice = center->find("Sonavel: Problema nos ajustes");
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->body.find("Não consegui ler o arquivo de ajustes " + file.string() +
                                " (grande demais para um arquivo de ajustes): valem os ajustes padrão"),
              std::string::npos)
        << notice->body;
    EXPECT_EQ(fs::file_size(file), std::uintmax_t(4) << 30);
}

// A change the settings file cannot keep (its folder cannot be made here) holds only until the app
// closes: a finished onboarding would come back at every start without a word. It is told once.
TEST_F(AppStateTest, ASettingsChangeTheFileCannotKeepIsTold) {
    std::ofstream(dir / "config") << "a file where the settings' folder should be";
    defaults = std::make_unique<platform::UserDefaults>(dir / "config" / "sonavel" / "settings.json");
    settings = std::make_unique<Settings>(*defaults, dir.path().string(), "Ana Lima");
    AppState& s = make();
    s.boot();
    settings->setOnboarded(true);
    settings->setOwnerName("Ana");
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Problema nos ajustes"), 1);
    const auto* notice = center->find("Sonavel: Problema nos ajustes");
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->body.find((dir / "config").string() + " não é uma pasta"), std::string::npos) << notice->body;
    EXPECT_TRUE(settings->onboarded());
}

// Boots the model over `engine` for its model preparation; every status it shows goes to `statuses`.
AppState& bootPreparingOn(AppStateTest& test, Engine& engine, std::vector<std::string>& statuses) {
    AppServices sv = test.services();
    sv.prepareWhisper = [&engine] { engine.prepareWhisper(); };
    sv.prepareSpeakers = [&engine] { engine.prepareSpeakers(); };
    AppState& s = test.make(std::move(sv));
    QObject::connect(&s, &AppState::engineStatusChanged,
                     [&s, &statuses] { statuses.push_back(s.engineStatus().toStdString()); });
    s.boot();
    return s;
}

TEST_F(AppStateTest, BootWithTheTinyModelsShowsTheEngineStatusUntilReady) {
    writeReadyModelFolders();
    Engine engine(packageModelProvider());
    std::vector<std::string> statuses;
    AppState& s = bootPreparingOn(*this, engine, statuses);
    ASSERT_TRUE(waitUntil([&] { return s.engineStatus() == "modelos prontos"; }, 60000));
    drainEvents();
    EXPECT_EQ(s.engineStatus(), "modelos prontos");
    EXPECT_EQ(s.modelProgress(), 1.0);
    ASSERT_FALSE(statuses.empty());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Preparando a separação de vozes"), statuses.end());
    EXPECT_EQ(statuses.back(), "modelos prontos");
    EXPECT_TRUE(noticeTitles().empty());
}

TEST_F(AppStateTest, FailedModelPreparationSaysSoAndSkipsTheSpeakerModels) {
    bool speakersTried = false;
    AppServices sv = services();
    sv.prepareWhisper = [] {
        Engine::status("Baixando o modelo de transcrição", 0.25);
        throw std::runtime_error("sem rede");
    };
    sv.prepareSpeakers = [&] { speakersTried = true; };
    settings->setOnboarded(false);
    signedIn = false;
    AppState& s = make(std::move(sv));
    s.boot();
    ASSERT_TRUE(waitUntil([&] { return s.engineStatus() == "erro nos modelos"; }));
    drainEvents();
    EXPECT_EQ(s.modelProgress(), 0.25);
    EXPECT_FALSE(speakersTried);
    EXPECT_EQ(fullSyncs, 0);
    EXPECT_EQ(center->authorizationRequests, 0) << "nothing is asked before onboarding";
    EXPECT_EQ(noticeTitles(), std::vector<std::string>{"Sonavel: Modelos de transcrição não carregaram"});
    EXPECT_EQ(center->posted[0].body, "sem rede");
}

TEST_F(AppStateTest, ModelsMissingAtLaunchThatATranscriptionSetsUpLaterEndTheStatusReadyOrFailed) {
    // No network at launch; later a recording's live transcription starts a preparation of its own.
    std::filesystem::remove_all(Engine::modelsBase() / "models");
    auto speakers = std::make_shared<FakeSpeakers>();
    ModelProvider provider = fakeProvider(std::make_shared<FakeSpeech>(), speakers);
    std::atomic<bool> online{false};
    provider.downloadSpeech = [&online, download = provider.downloadSpeech](
                                  const std::string& variant, const std::filesystem::path& base,
                                  const std::function<void(double)>& progress) {
        if (!online) throw std::runtime_error("sem rede");
        return download(variant, base, progress);
    };
    Engine engine(provider);
    std::vector<std::string> statuses;
    AppState& s = bootPreparingOn(*this, engine, statuses);
    ASSERT_TRUE(waitUntil([&] { return s.engineStatus() == "erro nos modelos"; }));
    EXPECT_EQ(noticeTitles(), std::vector<std::string>{"Sonavel: Modelos de transcrição não carregaram"});

    std::vector<float> voice(48000);
    for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = 0.3f * std::sin(float(i) * 0.09f);
    auto transcribeOffTheMainThread = [&] {
        std::thread([&] {
            try {
                (void)engine.transcribe(voice, 0, Channel::me);
            } catch (const std::exception&) {
            }
        }).join();
    };

    // Still offline: the transcription's attempt fails, and the status says so again rather than
    // showing a download that is no longer running.
    statuses.clear();
    transcribeOffTheMainThread();
    ASSERT_TRUE(waitUntil([&] { return !statuses.empty() && s.engineStatus() == "erro nos modelos"; }));
    drainEvents();
    EXPECT_EQ(s.engineStatus(), "erro nos modelos");
    EXPECT_EQ(statuses.front(), "Baixando o modelo de transcrição (1,5 GB)");
    EXPECT_EQ(noticeTitles().size(), 1u) << "the transcription reports its own failure";

    // The network is back: the speech model comes in, the speaker model follows, the status ends ready.
    online = true;
    statuses.clear();
    transcribeOffTheMainThread();
    ASSERT_TRUE(waitUntil([&] { return s.engineStatus() == "modelos prontos"; }))
        << "status left at: " << s.engineStatus().toStdString();
    s.waitForBackgroundWork();
    drainEvents();
    EXPECT_EQ(s.engineStatus(), "modelos prontos");
    EXPECT_EQ(s.modelProgress(), 1.0);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Baixando o modelo de separação de vozes"), statuses.end());
    EXPECT_EQ(statuses.back(), "modelos prontos");
    EXPECT_TRUE(std::filesystem::exists(Engine::speakerFolder() / Engine::readyMarker));
    EXPECT_EQ(noticeTitles().size(), 1u);
}

TEST_F(AppStateTest, PermissionStepReportsAMissingCalendarAndMicrophone) {
    calendar->answer = false;
    AppServices sv = services();
    sv.microphoneAvailable = [] { return false; };
    AppState& s = make(std::move(sv));
    agenda->setGranted(true);
    s.permissionsDone();
    s.waitForBackgroundWork();
    EXPECT_FALSE(agenda->granted());
    auto titles = noticeTitles();
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Sonavel: Sem acesso ao microfone", "Sonavel: Sem acesso à agenda"}));
}

// The calendar service missing at the start (a bare desktop, a service installed later) and
// running afterwards: its calendar is read from then on, without a restart and without a second
// alert.
TEST_F(AppStateTest, ACalendarServiceThatStartsAfterTheAppIsTakenUpWithoutARestart) {
    calendar->answer = false;
    AppState& s = make();
    agenda->setGranted(false);
    s.permissionsDone();
    s.waitForBackgroundWork();
    ASSERT_EQ(noticeTitles(), std::vector<std::string>{"Sonavel: Sem acesso à agenda"});
    calendar->list.push_back(videoEvent("soon", "Em breve", plus(clock, 3600), 1800, 2));
    s.refreshNextEvent();
    s.waitForBackgroundWork();
    EXPECT_FALSE(s.upcomingEvent()) << "read without access";

    calendar->answer = true;
    clock = plus(clock, 30);
    s.refreshNextEvent();
    s.waitForBackgroundWork();
    drainEvents();
    EXPECT_TRUE(agenda->granted());
    ASSERT_TRUE(s.upcomingEvent()) << "the calendar that came later was not read";
    EXPECT_EQ(s.upcomingEvent()->title, "Em breve");
    EXPECT_EQ(noticeTitles().size(), 1u);
}

// A call under way at login: the calendar service, still starting when access was asked, answers
// by the time the first tick starts the recording, which takes the event's title and attendees.
TEST_F(AppStateTest, ARecordingStartedBeforeCalendarAccessCameBackTakesItsEvent) {
    calendar->list.push_back(videoEvent("ev-1", "Planejamento", plus(clock, -60), 3600, 2));
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the service answers" : "no service");
        calendar->answer = answers;
        agenda->setGranted(false);
        AppState& s = make();
        s.start("Zoom");
        ASSERT_TRUE(s.recording());
        const Meeting m = s.session()->meeting();
        EXPECT_EQ(m.title, answers ? "Planejamento" : "Zoom " + shortTimeOf(clock));
        EXPECT_EQ(m.attendees.size(), answers ? 2u : 0u);
        EXPECT_EQ(agenda->granted(), answers);
        s.stop(true);
        s.waitForBackgroundWork();
        state.reset();
    }
}

TEST_F(AppStateTest, NoSoundServerAnsweringIsNoMicrophoneAccess) {
    AppServices sv = services();
    sv.microphoneAvailable = []() -> bool {
        throw platform::SoundServerError(platform::SoundServerError::Stage::connect, 6,
                                         "cannot connect to the sound server: Connection refused");
    };
    AppState& s = make(std::move(sv));
    s.permissionsDone();
    s.waitForBackgroundWork();
    const auto titles = noticeTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Sem acesso ao microfone"), 1);
}

// Another program holding the database in a write (a database tool, a hung `sonavel --process`)
// through a call: the recording goes on, the window is held once for the store's wait and not at
// every tick after it, and once the file is let go the row holds the notes typed to the end and the
// stop's end, and the next start processes it. The wait is the store's own, shortened here.
TEST_F(AppStateTest, ARecordingWhileAnotherProgramHoldsTheStoreHoldsTheWindowOnceAndLosesNothing) {
    constexpr auto wait = std::chrono::seconds(4);
    store = std::make_unique<Store>(dir / "sonavel.sqlite", Paths::support() / "meetings", Store::kDefaultCacheBytes,
                                    wait);
    ASSERT_TRUE(store->list("", 1).empty());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "sonavel.sqlite").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT INTO alerted(key,at) VALUES('held',1)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    AppState& s = make();
    callApp = "Zoom";
    s.tick();
    ASSERT_TRUE(s.recording()) << "the recording waited for the store";
    const Meeting m = s.session()->meeting();
    ASSERT_FALSE(store->meeting(m.id)) << "the held store took the row";
    std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";

    // Every tick, the stop and its drain while the file stays held.
    const auto since = std::chrono::steady_clock::now();
    for (const char* notes : {"- orçamento", "- orçamento\n- prazo", "- orçamento\n- prazo\n- contratar"}) {
        s.session()->setNotes(notes);
        clock = plus(clock, 2);
        s.tick();
    }
    clock = plus(clock, 2);
    s.stop(false);
    for (int i = 0; i < 3; ++i) {
        clock = plus(clock, 2);
        s.tick();
        drainEvents();
    }
    s.waitForBackgroundWork();
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    EXPECT_LT(held, double(wait.count())) << "each write waited for the holder again";
    EXPECT_FALSE(store->meeting(m.id)) << "the held store took the row";

    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    clock = plus(clock, 2);
    callApp.reset();
    s.tick();
    const auto stored = store->meeting(m.id);
    ASSERT_TRUE(stored) << "the tracks have no meeting";
    EXPECT_EQ(stored->status, MeetingStatus::recording);
    EXPECT_EQ(stored->notes, "- orçamento\n- prazo\n- contratar");
    EXPECT_TRUE(stored->endedAt);
    EXPECT_TRUE(store->alreadyAlerted("held"));

    ASSERT_TRUE(recoveredAtTheNextStart(2));
    std::lock_guard guard(finishMutex);
    EXPECT_EQ(finished[1].id, m.id);
    EXPECT_EQ(finished[1].notes, "- orçamento\n- prazo\n- contratar");
}

// The user's edits are stored off the main thread, in the order made: with another program
// holding the database in a write, a typed note's save and a title after it leave the window free
// (no refusal while the program still holds it), and once it lets go both are in, the list shows
// them, and nothing was told as lost. The wait is the store's own, shortened here.
TEST_F(AppStateTest, EditsSavedWhileAnotherProgramHoldsTheStoreWaitOffTheWindowAndAreStoredInOrder) {
    constexpr auto wait = std::chrono::seconds(4);
    store = std::make_unique<Store>(dir / "sonavel.sqlite", Paths::support() / "meetings", Store::kDefaultCacheBytes,
                                    wait);
    const Meeting m = storedMeeting("Título antigo", MeetingStatus::done, plus(clock, -3600), plus(clock, -60));
    AppState& s = make();
    s.setQuery(QString());
    s.waitForBackgroundWork();
    std::vector<std::string> alerts;
    Alerts::setNotificationSink([&](const std::string& title, const std::string&) { alerts.push_back(title); });
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "sonavel.sqlite").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT OR REPLACE INTO alerted(key,at) VALUES('held',1)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);

    const Meeting seen = m;
    Meeting typed = m;
    typed.notes = "- orçamento aprovado";
    s.saveEdited(typed, seen);
    Meeting titled = typed;
    titled.title = "Orçamento do trimestre";
    s.saveEdited(titled, typed);
    EXPECT_TRUE(alerts.empty()) << "the window waited for the store and the edit was refused";
    // Meanwhile the list holds both, as a pane opened now starts from them.
    ASSERT_EQ(s.meetings().size(), 1u);
    EXPECT_EQ(s.meetings().front().title, "Orçamento do trimestre");
    EXPECT_EQ(s.meetings().front().notes, "- orçamento aprovado");

    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    s.waitForBackgroundWork();
    Alerts::setNotificationSink(nullptr);
    EXPECT_TRUE(alerts.empty());
    const Meeting stored = *store->meeting(m.id);
    EXPECT_EQ(stored.notes, "- orçamento aprovado");
    EXPECT_EQ(stored.title, "Orçamento do trimestre");
    ASSERT_FALSE(s.meetings().empty());
    EXPECT_EQ(s.meetings().front().title, "Orçamento do trimestre");
    EXPECT_EQ(s.meetings().front().notes, "- orçamento aprovado");
}

// The file still held when the app quits, and let go during the quit's last try: the row of the
// recording under way (never stored) goes in then, with its notes, or its tracks would have no
// meeting to be recovered by at the next start; likewise a stopped one's row the store refused.
TEST_F(AppStateTest, AQuitWaitsOnceMoreForAStoreAnotherProgramHeldThroughTheRecording) {
    constexpr auto wait = std::chrono::seconds(3);
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped before the quit" : "quit while recording");
        store = std::make_unique<Store>(dir / "sonavel.sqlite", Paths::support() / "meetings",
                                        Store::kDefaultCacheBytes, wait);
        ASSERT_TRUE(store->list("", 1).empty());
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "sonavel.sqlite").c_str(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT OR REPLACE INTO alerted(key,at) VALUES('held',1)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        AppState& s = make();
        s.start("manual");
        ASSERT_TRUE(s.recording());
        const Meeting m = s.session()->meeting();
        std::ofstream(Paths::meeting(m.id) / "eu.caf") << "audio";
        s.session()->setNotes("- revisar o contrato");
        clock = plus(clock, 2);
        s.tick();
        if (stopped) {
            s.stop(false);
            ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && finished.size() == 1; }));
            s.waitForBackgroundWork();
        }
        ASSERT_FALSE(store->meeting(m.id)) << "the held store took the row";

        std::thread letGo([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
        });
        s.prepareToQuit();
        (void)s.waitForWorkBeforeExit();
        letGo.join();
        sqlite3_close(holder);
        const auto stored = store->meeting(m.id);
        ASSERT_TRUE(stored) << "the tracks have no meeting";
        EXPECT_EQ(stored->status, MeetingStatus::recording);
        EXPECT_EQ(stored->notes, "- revisar o contrato");
        EXPECT_EQ(stored->endedAt.has_value(), stopped);
        const std::size_t runs = stopped ? 2 : 1;
        ASSERT_TRUE(recoveredAtTheNextStart(runs));
        {
            std::lock_guard guard(finishMutex);
            EXPECT_EQ(finished[runs - 1].id, m.id);
            EXPECT_EQ(finished[runs - 1].notes, "- revisar o contrato");
            finished.clear();
            retranscribed.clear();
        }
        state->waitForBackgroundWork();
        state.reset();
        ASSERT_TRUE(store->deleteMeeting(m.id, false));
    }
}

}  // namespace
}  // namespace sonavel::test
