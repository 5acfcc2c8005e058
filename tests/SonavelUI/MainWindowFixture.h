#pragma once

#include <QDBusConnection>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Calendar/CalendarStore.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/Settings.h"
#include "UITest.h"
#include "tests/support/TestSupport.h"

namespace sonavel::test {

// Keeps what the model posts instead of showing it.
class QuietCenter : public platform::NotificationCenter {
public:
    // Naming a connection only attaches to one of that name and opens none, so without such a
    // connection this centre stays off the desktop's bus.
    QuietCenter() : platform::NotificationCenter(QDBusConnection(QStringLiteral("no-bus")), nullptr) {}
    void add(const platform::NotificationRequest& request) override { posted.push_back(request.title); }
    void removeDeliveredNotifications(const std::vector<std::string>&) override {}
    void requestAuthorization(std::function<void(bool)> answer) override {
        // Grants permission at once, inside the call, so the caller's answer runs before this
        // returns. An empty function is accepted.
        if (answer) answer(true);
    }
    std::vector<std::string> posted;
};

// Grants access and has no events, so the agenda meets an empty calendar and not a refused one.
class EmptyCalendar : public platform::CalendarStore {
public:
    bool requestFullAccessToEvents() override { return true; }
    std::vector<platform::CalendarEvent> events(std::chrono::system_clock::time_point,
                                      std::chrono::system_clock::time_point) override {
        return {};
    }
};

// A recording that records nothing.
class QuietSession : public RecordingSession {
public:
    explicit QuietSession(Meeting meeting) : meeting_(std::move(meeting)) {}
    Meeting meeting() const override { return meeting_; }
    void setNotes(const std::string& notes) override { meeting_.notes = notes; }
    void start() override {}
    // The end time goes into the returned copy only; meeting() goes on giving the meeting as it
    // was before the stop.
    Meeting stop() override {
        Meeting m = meeting_;
        m.endedAt = sonavel::now();
        return m;
    }
    void discard() override {}

private:
    Meeting meeting_;
};

// Local midnight of today plus some hours, minus whole days.
inline Date localDay(int daysAgo, double hours) {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // The day may fall to zero or below, as on the 5th with nine days taken off (-4); mktime
    // carries it into the month before. With tm_isdst at -1 it also settles summer time for that
    // day by itself.
    local.tm_mday -= daysAgo;
    local.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&local);
    return std::chrono::system_clock::from_time_t(midnight) +
           std::chrono::seconds(static_cast<long long>(hours * 3600));
}

// The application model over a real store (in a folder of the test, meeting folders where the
// app keeps them), real settings and stand-ins for the outside: processing records its calls
// and marks the meeting done, exports answer 42, the clipboard is a string.
class MainWindowTest : public ::testing::Test {
public:
    void SetUp() override {
        ensureApplication();
        // Built from Paths::support(), so the store and code that works out a meeting's folder
        // through Paths meet in the same place. The database and the settings file lie in the
        // test's own folder instead.
        meetingsRoot = Paths::support() / "meetings";
        std::filesystem::create_directories(meetingsRoot);
        store = std::make_unique<Store>(dir / "sonavel.sqlite", meetingsRoot);
        defaults = std::make_unique<platform::UserDefaults>(dir / "settings.json");
        settings = std::make_unique<Settings>(*defaults, dir.path().string(), "Ana Lima");
        settings->setOnboarded(true);
        // The same address as the attendee Ana Lima in the seeded planning meeting, so the owner
        // and that attendee agree.
        settings->setOwnerEmail("ana@exemplo.com.br");
    }
    void TearDown() override {
        // Background workers call the functions made in services(), which use the store and the
        // list of processed meetings through this fixture. Destroying either while a worker runs
        // would leave it with dangling pointers. The state is null when a test did not call
        // make().
        if (state) state->waitForBackgroundWork();
        state.reset();
    }

    // The functions capture the fixture and the last lines hand out plain pointers to its store,
    // settings and defaults, so whatever holds the result must not outlive the fixture.
    AppServices services() {
        AppServices s;
        s.now = [] { return sonavel::now(); };
        s.activeCallApp = [] { return std::optional<std::string>(); };
        s.makeSession = [](const Meeting& m) -> std::unique_ptr<RecordingSession> {
            return std::make_unique<QuietSession>(m);
        };
        // Reads the member at each call, so a test can sign the user in or out after the model is
        // built.
        s.signedIn = [this] { return signedIn; };
        s.syncFull = [] {};
        s.syncPull = [] {};
        s.prepareWhisper = [] {};
        s.prepareSpeakers = [] {};
        s.finish = [this](const Meeting& m, bool retranscribe, bool summarize) {
            {
                // Held only while the call is noted, so the store work below runs without the
                // lock.
                std::lock_guard guard(processedMutex);
                processed.push_back({m.id, retranscribe, summarize});
            }
            // Starts from the stored copy, so that edits saved since the model handed over its own
            // copy are not written back to older values. A meeting not in the store falls back to
            // the one passed in. The two flags are noted but change nothing in the result.
            Meeting done = store->meeting(m.id).value_or(m);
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
        s.agenda = std::make_shared<Agenda>(std::make_shared<EmptyCalendar>());
        s.store = store.get();
        s.settings = settings.get();
        s.defaults = defaults.get();
        return s;
    }

    // The model with the list loaded, as after boot.
    AppState& make() {
        // A second call builds the new model before the old one is destroyed, and a reference
        // returned earlier is then no longer valid.
        state = std::make_unique<AppState>(services());
        state->setQuery(QString());
        return *state;
    }

    Meeting save(Meeting m) {
        // A refused save is reported with the meeting's id but does not stop the test; the meeting
        // comes back as it was passed in.
        EXPECT_TRUE(store->save(m, "", false)) << m.id;
        return m;
    }

    static Meeting meeting(const std::string& title, Date started, double minutes,
                           MeetingStatus status = MeetingStatus::done) {
        Meeting m;
        m.title = title;
        m.startedAt = started;
        m.endedAt = started + std::chrono::seconds(static_cast<long long>(minutes * 60));
        m.status = status;
        return m;
    }

    // Meetings of every kind the list and the pane show, over three days.
    std::vector<Meeting> seedEveryStatus() {
        std::vector<Meeting> out;
        Meeting planning = meeting("Planejamento do trimestre — decisões 🚀", localDay(0, 10), 45);
        planning.app = "Zoom";
        planning.attendees = {{"Ana Lima", std::string("ana@exemplo.com.br"), true},
                              {"Bruno Carvalho Dias", std::string("bruno@exemplo.com.br"), std::nullopt}};
        planning.notes = "lançar em março\nrevisar orçamento";
        planning.enhancedNotes = "# Planejamento\n- lançar em março\n- revisar orçamento com o time";
        planning.summary = "Time decidiu lançar em março.";
        planning.decisions = {"Lançar em março"};
        planning.actionItems = {{"Revisar orçamento", "Bruno", std::nullopt}};
        planning.mnemarDocID = 7;
        out.push_back(save(planning));

        Meeting processing = meeting("Conversa com cliente", localDay(0, 9), 30, MeetingStatus::processing);
        processing.app = "manual";
        out.push_back(save(processing));

        Meeting failed = meeting("Retro da sprint", localDay(1, 16), 60, MeetingStatus::failed);
        failed.error = "Transcrição falhou: o arquivo eu.caf não pôde ser lido.";
        failed.app = "Google Meet";
        // Eight people, two more than the six avatars the header shows, so the rest appears as
        // "+2".
        for (const char* name : {"Ana Lima", "Bruno Dias", "Carla Souza", "Diego Alves", "Elisa Prado", "Fábio Reis",
                                 "Gabriela Nunes", "Heitor Lopes"})
            failed.attendees.push_back({name, std::nullopt, std::nullopt});
        out.push_back(save(failed));

        Meeting deleted = meeting("Entrevista técnica", localDay(1, 11), 50);
        deleted.audioDeleted = true;
        deleted.app = "cli";
        out.push_back(save(deleted));

        Meeting longOne = meeting("Workshop de arquitetura com três pessoas falando", localDay(9, 14), 120);
        longOne.app = "Microsoft Teams";
        longOne.speakers = {{0, "Carla", std::nullopt, "voz", true, std::nullopt},
                            {1, "Diego", std::nullopt, "claude", false, std::nullopt}};
        for (int i = 0; i < 400; ++i) {
            Segment s;
            s.channel = i % 3 == 0 ? Channel::me : Channel::others;
            s.start = i * 18.0;
            s.end = s.start + 15;
            s.text = "Fala número " + std::to_string(i) + " sobre a migração, ação e café ☕";
            if (s.channel == Channel::others) s.cluster = i % 2;
            longOne.segments.push_back(s);
        }
        out.push_back(save(longOne));

        Meeting recording = meeting("Gravação 09:00", localDay(9, 9), 5, MeetingStatus::recording);
        // meeting() gives every meeting an end; one still being recorded must have none, and its
        // length then counts up to the current time.
        recording.endedAt.reset();
        recording.app = "manual";
        out.push_back(save(recording));
        return out;
    }

    struct Processed {
        std::string id;
        bool retranscribe;
        bool summarize;
    };

    // Members are destroyed in reverse order, so the folder goes last, after the store and
    // settings that have files in it, and the model goes first. Settings is built on the defaults
    // and therefore comes after them.
    TempDir dir;
    std::filesystem::path meetingsRoot;
    std::unique_ptr<Store> store;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<Settings> settings;
    std::shared_ptr<QuietCenter> center = std::make_shared<QuietCenter>();
    bool signedIn = true;
    // Filled by the model's background workers; read after waitForBackgroundWork().
    std::mutex processedMutex;
    std::vector<Processed> processed;
    // Holds the last copied text only; each copy replaces the one before.
    std::string clipboard;
    std::unique_ptr<AppState> state;
};

}  // namespace sonavel::test
