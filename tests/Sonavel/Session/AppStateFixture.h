#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>

#include <gtest/gtest.h>

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/Settings.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestSupport.h"

namespace sonavel::test {

// The tests' Qt application, made once on the main thread.
inline QCoreApplication& qtApp() {
    static int argc = 1;
    static char name[] = "sonavel_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                : new QCoreApplication(argc, argv);
    return *app;
}

inline void drainEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

inline Date at(double epoch) { return dateFromEpochSeconds(epoch); }
inline Date plus(Date d, double seconds) { return dateFromEpochSeconds(epochSeconds(d) + seconds); }

// Stands in for the notification service: keeps what was posted and withdrawn.
class RecordingCenter : public platform::NotificationCenter {
public:
    RecordingCenter() : platform::NotificationCenter(QDBusConnection(QStringLiteral("no-bus")), nullptr) {}
    void add(const platform::NotificationRequest& request) override {
        posted.push_back(request);
        live.push_back(request.identifier);
    }
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override {
        for (const auto& id : identifiers) {
            removed.push_back(id);
            std::erase(live, id);
        }
    }
    void requestAuthorization(std::function<void(bool)> answer) override {
        ++authorizationRequests;
        if (answer) answer(true);
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& r : posted) out.push_back(r.title);
        return out;
    }
    const platform::NotificationRequest* find(const std::string& title) const {
        for (const auto& r : posted)
            if (r.title == title) return &r;
        return nullptr;
    }
    std::vector<platform::NotificationRequest> posted;
    std::vector<std::string> live;
    std::vector<std::string> removed;
    int authorizationRequests = 0;
};

// The calendar as a list of events, for the model's tests.
class ListCalendar : public platform::CalendarStore {
public:
    bool requestFullAccessToEvents() override { return answer; }
    std::vector<CalendarEvent> events(std::chrono::system_clock::time_point from,
                                      std::chrono::system_clock::time_point to) override {
        ++reads;
        if (failure) throw Unanswered(*failure);
        std::vector<CalendarEvent> out;
        for (const auto& e : list)
            if (e.start < to && e.end > from) out.push_back(e);
        return out;
    }
    std::vector<CalendarEvent> list;
    bool answer = true;
    std::optional<std::string> failure;  // each read fails, as the service said
    std::atomic<int> reads{0};
};

// A recording that records nothing: it tells what was asked of it.
struct SessionLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::optional<std::string> failStart;  // start() throws this message
    // stop() waits until released, so tests can look at the model while the session drains.
    bool holdStop = false;
    // The session's loops still run (a live transcription in progress).
    std::atomic<bool> busy{false};
    std::vector<std::string> letGo;  // ids of the sessions let go
    std::condition_variable released;
    void record(const std::string& call) {
        std::lock_guard guard(mutex);
        calls.push_back(call);
    }
    void release() {
        std::lock_guard guard(mutex);
        holdStop = false;
        released.notify_all();
    }
};

class StandInSession : public RecordingSession {
public:
    StandInSession(Meeting meeting, std::shared_ptr<SessionLog> log, std::function<Date()> clock)
        : meeting_(std::move(meeting)), log_(std::move(log)), clock_(std::move(clock)) {}
    Meeting meeting() const override { return meeting_; }
    void setNotes(const std::string& notes) override { meeting_.notes = notes; }
    void start() override {
        log_->record("start " + meeting_.id);
        if (log_->failStart) throw std::runtime_error(*log_->failStart);
    }
    Meeting stop() override {
        log_->record("stop " + meeting_.id);
        std::unique_lock lock(log_->mutex);
        log_->released.wait(lock, [&] { return !log_->holdStop; });
        Meeting m = meeting_;
        m.endedAt = stoppedAt_;
        m.segments = drained;
        return m;
    }
    void discard() override { log_->record("discard " + meeting_.id); }
    void endCaptures() override { ended_ = endsAt; }
    std::optional<Date> endedAt() const override { return ended_; }
    std::optional<double> ranSeconds() const override { return ran ? ran() : std::nullopt; }
    bool idle() const override { return !log_->busy; }
    ~StandInSession() override {
        std::lock_guard guard(log_->mutex);
        log_->letGo.push_back(meeting_.id);
    }
    Date stoppedAt_ = now();
    // What the live transcription drained into the meeting as it stopped.
    std::vector<Segment> drained;
    // When the captures end, on the recording's own clock; none: a session that cannot tell.
    std::optional<Date> endsAt;
    // How long it has run, on that clock.
    std::function<std::optional<double>()> ran;

private:
    Meeting meeting_;
    std::shared_ptr<SessionLog> log_;
    std::function<Date()> clock_;
    std::optional<Date> ended_;
};

// The model over a store, settings and defaults of its own, a fake clock, a stand-in call
// detector and session, a list calendar and a recording notification center.
class AppStateTest : public ::testing::Test {
public:
    void SetUp() override {
        qtApp();
        // Made as the app makes it, the owner's only: the tests after this one in the process
        // check that of the folder they find.
        store = std::make_unique<Store>(dir / "sonavel.sqlite", Paths::dir("meetings"));
        defaults = std::make_unique<platform::UserDefaults>(dir / "settings.json");
        settings = std::make_unique<Settings>(*defaults, dir.path().string(), "Ana Lima");
        settings->setOnboarded(true);
        settings->setAutoRecord(true);
        calendar = std::make_shared<ListCalendar>();
        agenda = std::make_shared<Agenda>(calendar);
        agenda->setGranted(true);
        center = std::make_shared<RecordingCenter>();
        Alerts::setup(center, false);
    }
    void TearDown() override {
        log->release();
        releaseFinish();
        if (state) state->waitForBackgroundWork();
        state.reset();
        Alerts::setNotificationSink(nullptr);
    }

    AppServices services() {
        AppServices s;
        s.now = [this] { return clock; };
        s.awake = [this] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>((clock - wallAhead).time_since_epoch());
        };
        s.activeCallApp = [this] {
            if (!serverAnswers) throw std::runtime_error("the sound server did not answer");
            return callApp;
        };
        s.makeSession = [this](const Meeting& m) -> std::unique_ptr<RecordingSession> {
            made.push_back(m);
            auto session = std::make_unique<StandInSession>(m, log, [this] { return clock; });
            session->stoppedAt_ = clock;
            session->ran = [this] { return ranSeconds; };
            return session;
        };
        s.signedIn = [this] { return signedIn; };
        s.syncFull = [this] { ++fullSyncs; };
        s.syncPull = [] {};
        s.prepareWhisper = [] {};
        s.prepareSpeakers = [] {};
        s.finish = [this](const Meeting& m, bool retranscribe, bool) {
            {
                std::unique_lock lock(finishMutex);
                finished.push_back(m);
                retranscribed.push_back(retranscribe);
                finishGate.wait(lock, [&] { return !holdFinish; });
            }
            Meeting done = m;
            done.status = MeetingStatus::done;
            (void)store->save(done, "", true);
            return done;
        };
        s.exportMeeting = [](const Meeting&, const std::string&, const std::string&) -> std::int64_t { return 42; };
        s.learnVoice = [](const SpeakerLabel&) { return std::optional<VoiceProfile>(); };
        s.pushVoices = [](const std::vector<VoiceProfile>&) {};
        s.pullVoices = [] {};
        s.probeSystemAudio = [] {};
        s.microphoneAvailable = [] { return true; };
        s.registerLoginItem = [] { return true; };
        s.copyText = [this](const std::string& text) {
            clipboard = text;
            return true;
        };
        s.notifications = center;
        s.agenda = agenda;
        s.store = store.get();
        s.settings = settings.get();
        s.defaults = defaults.get();
        return s;
    }

    AppState& make() {
        state = std::make_unique<AppState>(services());
        return *state;
    }
    AppState& make(AppServices s) {
        state = std::make_unique<AppState>(std::move(s));
        return *state;
    }

    // A Zoom call starts `s` recording at a tick while the disk is full for a moment: the store
    // refuses the recording's row. `m`: the meeting it records.
    void recordingWithItsRowRefused(AppState& s, Meeting& m) {
        callApp = "Zoom";
        {
            test::FileSizeLimit full;
            ASSERT_TRUE(full.set());
            s.tick();
        }
        ASSERT_TRUE(s.recording());
        m = s.session()->meeting();
        ASSERT_FALSE(store->meeting(m.id)) << "the store took the row after all";
    }

    // Whether the session of meeting `id` was told to stop.
    bool toldToStop(const std::string& id) {
        std::lock_guard guard(log->mutex);
        return std::find(log->calls.begin(), log->calls.end(), "stop " + id) != log->calls.end();
    }

    // The app cut off (nothing stops what it was doing) and started again: whether the new start
    // recovered what was left and has nothing in hand, `finishedRuns` runs finished in all.
    bool recoveredAtTheNextStart(std::size_t finishedRuns) {
        state.reset();
        AppState& next = make();
        next.recoverInterrupted();
        return waitUntil([&] { return next.processing().empty() && finished.size() == finishedRuns; });
    }

    // A manual recording stopped, whose processing is under way and held at its end until
    // releaseFinish().
    std::optional<Meeting> stoppedWhileItsRunIsHeld(AppState& s) {
        s.start("manual");
        const Meeting m = s.session()->meeting();
        holdFinish = true;
        s.stop(false);
        if (!waitUntil([&] { return s.processing().count(m.id) == 1; })) return std::nullopt;
        // Under way: a quit from now on does not keep it from ending.
        if (!waitUntil([&] {
                std::lock_guard guard(finishMutex);
                return std::any_of(finished.begin(), finished.end(), [&](const Meeting& f) { return f.id == m.id; });
            }))
            return std::nullopt;
        return m;
    }

    // `count` stored meetings asked to run, half an hour apart ten hours ago, with every run held
    // at its end: true once the run workers (four) are all taken by them.
    bool everyWorkerHeldBy(AppState& s, int count) {
        holdFinish = true;
        for (int i = 0; i < count; ++i)
            s.process(storedMeeting("Reunião " + std::to_string(i), MeetingStatus::done, plus(clock, -36000 + 1800 * i),
                                    plus(clock, -34200 + 1800 * i)),
                      true, true);
        return waitUntil([&] {
            std::lock_guard guard(finishMutex);
            return finished.size() == 4;
        });
    }

    void releaseFinish() {
        std::lock_guard guard(finishMutex);
        holdFinish = false;
        finishGate.notify_all();
    }

    // Alerts reach the center through the event loop.
    std::vector<std::string> noticeTitles() {
        drainEvents();
        return center->titles();
    }

    Meeting storedMeeting(const std::string& title, MeetingStatus status, Date started, std::optional<Date> ended) {
        Meeting m;
        m.title = title;
        m.status = status;
        m.startedAt = started;
        m.endedAt = ended;
        EXPECT_TRUE(store->save(m, "", false));
        return m;
    }

    TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<Settings> settings;
    std::shared_ptr<ListCalendar> calendar;
    std::shared_ptr<Agenda> agenda;
    std::shared_ptr<RecordingCenter> center;
    std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
    std::vector<Meeting> made;
    Date clock = at(1'900'000'000);
    // How far the wall clock has moved past the awake clock: a sleep, or a clock set forward
    // (negative for one set back).
    Date::duration wallAhead{};
    // What the running recording says it has run, in seconds on its own clock.
    std::optional<double> ranSeconds;
    std::optional<std::string> callApp;
    bool serverAnswers = true;  // false: the call detector cannot ask the sound server
    bool signedIn = true;
    std::atomic<int> fullSyncs = 0;
    std::string clipboard;

    std::mutex finishMutex;
    std::condition_variable finishGate;
    bool holdFinish = false;
    std::vector<Meeting> finished;
    std::vector<bool> retranscribed;  // the retranscribe argument of each run, as `finished`

    std::unique_ptr<AppState> state;
};

}  // namespace sonavel::test
