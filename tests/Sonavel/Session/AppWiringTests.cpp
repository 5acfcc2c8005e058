// The application model over its real services: recordings through a private sound server, the
// cloud account against the fake cloud over loopback HTTP.
#include <errno.h>

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/Audio/SoundServer.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/AudioProcesses.h"
#include "Sonavel/Audio/CallDetector.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Engine/Pipelines.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Session/Session.h"
#include "tests/Sonavel/Cloud/CloudMachine.h"
#include "tests/Sonavel/Engine/FakePipelines.h"
#include "tests/Sonavel/Engine/ModelFolders.h"
#include "tests/Sonavel/Session/AppStateFixture.h"
#include "tests/support/PulseServer.h"

namespace sonavel::test {
namespace {

// A call output that plays a 440 Hz tone, and a microphone that hums at 1 kHz: each track must
// hold its own sound and not the other's.
class LiveRecording : public AppStateTest {
protected:
    void SetUp() override {
        server = std::make_unique<PulseServer>(std::vector<std::string>{
            "module-null-sink sink_name=callsink sink_properties=device.description=Call",
            "module-sine-source source_name=virtmic rate=48000 frequency=1000",
        });
        if (!server->available()) SONAVEL_SKIP_MISSING(server->why());
        AppStateTest::SetUp();
        ASSERT_TRUE(server->pactl("set-default-sink callsink"));
        ASSERT_TRUE(server->pactl("set-default-source virtmic"));
        ASSERT_TRUE(makeTone(server->file("tone.wav"), 440, 30));
        writeReadyModelFolders();
        Engine::shared().setProvider(packageModelProvider());
        settings->setStopAfterSeconds(20);
    }
    void TearDown() override {
        if (server && server->available()) AppStateTest::TearDown();
        server.reset();
    }

    AppState& makeLive() {
        AppServices s = services();
        s.useSoundServer();
        return make(std::move(s));
    }
    void play(const std::string& sink) {
        server->client("paplay", "-d " + sink + " " + shellQuote(server->file("tone.wav")), "paplay");
    }
    bool finishedHas(const std::string& id) {
        std::lock_guard guard(finishMutex);
        return std::any_of(finished.begin(), finished.end(), [&](const Meeting& m) { return m.id == id; });
    }
    // A recording started by hand, the call playing, until both tracks hear their sound.
    void recordHearingBoth(AppState& s, Session*& live) {
        s.start("manual");
        ASSERT_TRUE(s.recording());
        live = s.session()->session();
        ASSERT_NE(live, nullptr);
        play("callsink");
        ASSERT_TRUE(waitUntil([&] { return live->micLevel() > 0.2f && live->callLevel() > 0.2f; }));
    }
    // Both tracks take in another half second of what is playing.
    static bool halfASecondMore(Session& live) {
        const auto mic = live.micWriter()->frames() + 8000;
        const auto call = live.sysWriter()->frames() + 8000;
        return waitUntil(
            [&] { return live.micWriter()->frames() > mic && live.sysWriter()->frames() > call; });
    }
    // The track holds its own sound, loud enough, and not the other track's.
    static bool holdsTone(const std::filesystem::path& track, double hz, double otherHz) {
        const auto samples = loadSamples(track);
        const auto loud =
            std::count_if(samples.begin(), samples.end(), [](float x) { return std::fabs(x) > 0.3f; });
        const std::size_t from = onset(samples);
        const double own = toneEnergy(samples, hz, from);
        const double other = toneEnergy(samples, otherHz, from);
        EXPECT_GT(own, 1e-3) << track;
        EXPECT_LT(other, own / 1000) << track << ": the other track's sound";
        return loud > 1600 && own > 1e-3 && other < own / 1000;
    }
    static constexpr double callHz = 440;
    static constexpr double micHz = 1000;

    std::unique_ptr<PulseServer> server;
};

TEST_F(LiveRecording, ADetectedCallIsRecordedToBothTracksAndProcessedWhenItEnds) {
    AppState& s = makeLive();
    s.tick();
    EXPECT_FALSE(s.recording());

    const int zoom = server->client("parec", "-d virtmic", "zoom");
    ASSERT_TRUE(waitUntil([&] {
        s.tick();
        return s.recording();
    })) << "the call was not detected";
    Session* live = s.session()->session();
    ASSERT_NE(live, nullptr) << "the recording is not a real session";
    const Meeting started = s.session()->meeting();
    EXPECT_EQ(started.app, std::optional<std::string>("Zoom"));
    EXPECT_EQ(store->meeting(started.id)->status, MeetingStatus::recording);

    play("callsink");
    ASSERT_TRUE(waitUntil([&] { return live->micLevel() > 0.2f && live->callLevel() > 0.2f; }));
    ASSERT_TRUE(halfASecondMore(*live));

    // The call ends; once it has been quiet for longer than stopAfterSeconds, the tick stops it.
    PulseServer::stopProcess(zoom);
    ASSERT_TRUE(waitUntil([&] { return !CallDetector::activeCallApp(); }));
    s.tick();
    EXPECT_TRUE(s.recording());
    clock = plus(clock, 20.5);
    s.tick();
    EXPECT_FALSE(s.recording());
    EXPECT_FALSE(s.suppressedUntilCallEnds()) << "the next call would not be recorded";

    ASSERT_TRUE(waitUntil([&] { return finishedHas(started.id) && s.processing().empty(); }, 30000));
    const auto stored = store->meeting(started.id);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->endedAt);
    const auto folder = Paths::meeting(started.id);
    EXPECT_TRUE(holdsTone(folder / "eu.caf", micHz, callHz));
    EXPECT_TRUE(holdsTone(folder / "outros.caf", callHz, micHz));
}

// The app starts while a call is under way: the call app's microphone stream and the call's
// sound were there before it. The first tick finds the call, and both tracks take in what the
// streams already under way carry.
TEST_F(LiveRecording, ACallUnderWayBeforeTheAppStartsIsRecordedFromTheFirstTick) {
    server->client("parec", "-d virtmic", "zoom");
    play("callsink");
    ASSERT_TRUE(waitUntil([&] { return CallDetector::activeCallApp() == std::optional<std::string>("Zoom"); }));
    AppState& s = makeLive();
    s.tick();
    ASSERT_TRUE(s.recording()) << "the call under way was not found at the first tick";
    EXPECT_EQ(s.session()->meeting().app, std::optional<std::string>("Zoom"));
    Session* live = s.session()->session();
    ASSERT_NE(live, nullptr);
    EXPECT_TRUE(waitUntil([&] { return live->micLevel() > 0.2f && live->callLevel() > 0.2f; }))
        << "a stream under way before the start is not heard";
    ASSERT_TRUE(halfASecondMore(*live));
    const std::string id = s.session()->meeting().id;
    s.stop(false);
    ASSERT_TRUE(waitUntil([&] { return finishedHas(id) && s.processing().empty(); }, 30000));
    EXPECT_TRUE(holdsTone(Paths::meeting(id) / "eu.caf", micHz, callHz));
    EXPECT_TRUE(holdsTone(Paths::meeting(id) / "outros.caf", callHz, micHz));
}

// The panel's chip says the app watches for calls only while the call check can ask the sound
// server; a server that is gone, then started again, is followed without a restart.
TEST_F(LiveRecording, TheCallCheckTellsWhetherItHearsTheSoundServerAndFollowsItComingBack) {
    AppState& s = makeLive();
    int changes = 0;
    QObject::connect(&s, &AppState::hearsCallsChanged, [&] { ++changes; });
    s.tick();
    EXPECT_TRUE(s.hearsCalls());
    EXPECT_EQ(changes, 0);

    server->goAway();
    ASSERT_TRUE(waitUntil([&] {
        s.tick();
        return !s.hearsCalls();
    })) << "the check claims to hear calls with no sound server running";
    EXPECT_EQ(changes, 1);
    s.tick();
    EXPECT_EQ(changes, 1) << "told again of what did not change";

    ASSERT_TRUE(server->comeBack());
    ASSERT_TRUE(waitUntil([&] {
        s.tick();
        return s.hearsCalls();
    })) << "the sound server started again was not taken up";
    EXPECT_EQ(changes, 2);
    server->client("parec", "-d virtmic", "zoom");
    ASSERT_TRUE(waitUntil([&] {
        s.tick();
        return s.recording();
    })) << "a call after the server came back was not detected";
    const std::string id = s.session()->meeting().id;
    s.stop(false);
    ASSERT_TRUE(waitUntil([&] { return finishedHas(id) && s.processing().empty(); }, 30000));
}

// The sound server hangs for longer than a call may be quiet: the call detector cannot ask it,
// which is no sign that the call ended. Once it answers again, the call is still there.
TEST_F(LiveRecording, ACallGoesOnBeingRecordedWhileTheSoundServerHangs) {
    AppState& s = makeLive();
    server->client("parec", "-d virtmic", "zoom");
    ASSERT_TRUE(waitUntil([&] {
        s.tick();
        return s.recording();
    })) << "the call was not detected";
    const std::string id = s.session()->meeting().id;
    platform::SoundServer::setRequestTimeout(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    for (int i = 0; i < 15; ++i) {
        clock = plus(clock, 2);
        s.tick();
    }
    const bool recordingThrough = s.recording();
    ::kill(server->pid(), SIGCONT);
    platform::SoundServer::setRequestTimeout(std::chrono::milliseconds(5000));
    EXPECT_TRUE(recordingThrough) << "stopped while the server hung";
    clock = plus(clock, 2);
    s.tick();
    EXPECT_TRUE(s.recording());
    EXPECT_EQ(s.lastCallSeen(), clock);
    ASSERT_TRUE(s.session());
    EXPECT_EQ(s.session()->meeting().id, id);
    s.stop(false);
}

// The call check asks the sound server on a worker: while the server hangs the main thread
// (the window, the notes being typed, the tray) goes on, the ticks meanwhile ask nothing more,
// and the call goes on being recorded. The model may go away with a question on its way.
TEST_F(LiveRecording, TheMainThreadGoesOnWhileTheCallCheckWaitsOnAHungServer) {
    AppServices sv = services();
    sv.useSoundServer();
    sv.askCallsOnWorker = true;
    auto questions = std::make_shared<std::atomic<int>>(0);
    auto onTheirWay = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    sv.activeCallApp = [ask = sv.activeCallApp, questions, onTheirWay, most] {
        ++*questions;
        const int now = ++*onTheirWay;
        if (now > *most) *most = now;
        struct Done {
            std::atomic<int>& count;
            ~Done() { --count; }
        } done{*onTheirWay};
        return ask();
    };
    AppState& s = make(std::move(sv));
    const auto checked = [&] {
        s.tick();
        return waitUntil([&] { return !s.checkingCall(); });
    };
    server->client("parec", "-d virtmic", "zoom");
    ASSERT_TRUE(waitUntil([&] { return checked() && s.recording(); })) << "the call was not detected";
    const std::string id = s.session()->meeting().id;

    platform::SoundServer::setRequestTimeout(std::chrono::milliseconds(1000));
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    int fired = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&fired] { ++fired; });
    timer.start();
    int firedWhileAsking = 0;
    for (int i = 0; i < 3; ++i) {
        const int asked = *questions;
        clock = plus(clock, 15);
        s.tick();
        EXPECT_TRUE(s.checkingCall());
        const int before = fired;
        ASSERT_TRUE(waitUntil([&] {
            if (!s.checkingCall()) return true;
            clock = plus(clock, 0.5);
            s.tick();  // the timer's next ticks, the question still on its way
            return false;
        }));
        firedWhileAsking += fired - before;
        EXPECT_EQ(*questions, asked + 1);
    }
    EXPECT_GT(firedWhileAsking, 0) << "the main thread stood still while the server was asked";
    EXPECT_EQ(*most, 1) << "two questions at once";
    EXPECT_TRUE(s.recording()) << "stopped while the server hung";
    EXPECT_EQ(s.session()->meeting().id, id);

    // Gone with a question on its way to the frozen server.
    s.tick();
    ASSERT_TRUE(s.checkingCall());
    state.reset();
    timer.stop();
    ::kill(server->pid(), SIGCONT);
    platform::SoundServer::setRequestTimeout(std::chrono::milliseconds(5000));
    drainEvents();
    EXPECT_EQ(*onTheirWay, 0);
}

// A web call muted in Firefox: the browser lets the microphone go, yet the call goes on and its
// audio still plays. The recording keeps going until the call app has neither; only then the quiet
// is counted. Another application's sound keeps nothing going.
TEST_F(LiveRecording, ACallMutedInTheBrowserIsRecordedUntilTheBrowserStopsPlayingToo) {
    AppState& s = makeLive();
    ASSERT_TRUE(makeTone(server->file("long.wav"), callHz, 120));
    const auto playAs = [&](const std::string& binary) {
        return server->client("paplay", "-d callsink " + shellQuote(server->file("long.wav")), binary);
    };
    const int microphone = server->client("parec", "-d virtmic", "firefox");
    const int call = playAs("firefox");
    ASSERT_TRUE(waitUntil([&] {
        s.tick();
        return s.recording();
    })) << "the call was not detected";
    const std::string id = s.session()->meeting().id;
    ASSERT_EQ(s.session()->meeting().app, std::optional<std::string>("Firefox"));

    // Muted: the microphone is released, the call's audio plays on.
    PulseServer::stopProcess(microphone);
    ASSERT_TRUE(waitUntil([&] { return !CallDetector::activeCallApp(); }));
    const int other = playAs("chrome");
    for (int i = 0; i < 3; ++i) {
        clock = plus(clock, 20.5);
        s.tick();
    }
    ASSERT_TRUE(s.recording()) << "stopped while the call still played";
    EXPECT_EQ(s.session()->meeting().id, id);

    // The call ends: the browser stops playing; another browser playing keeps nothing going.
    PulseServer::stopProcess(call);
    ASSERT_TRUE(waitUntil([&] { return !CallDetector::playsCallAudio("Firefox"); }));
    s.tick();
    EXPECT_TRUE(s.recording()) << "the quiet is counted from when the call app stopped playing";
    clock = plus(clock, 20.5);
    s.tick();
    EXPECT_FALSE(s.recording());
    PulseServer::stopProcess(other);
    ASSERT_TRUE(waitUntil([&] { return finishedHas(id) && s.processing().empty(); }, 30000));
    EXPECT_TRUE(store->meeting(id));
}

// A browser keeps an output open after the call, playing nothing (a page's idle audio): that is
// no call going on, and the recording stops once the call's sound has been gone that long.
TEST_F(LiveRecording, AMutedBrowserCallWhoseOutputOnlyStaysOpenSilentStops) {
    settings->setStopAfterSeconds(3);
    AppState& s = makeLive();
    ASSERT_TRUE(makeTone(server->file("long.wav"), callHz, 120));
    ASSERT_TRUE(makeTone(server->file("silent.wav"), callHz, 120, 0));
    const int microphone = server->client("parec", "-d virtmic", "firefox");
    const int call = server->client("paplay", "-d callsink " + shellQuote(server->file("long.wav")), "firefox");
    ASSERT_TRUE(waitUntil([&] {
        s.tick();
        return s.recording();
    })) << "the call was not detected";
    const std::string id = s.session()->meeting().id;
    Session* live = s.session()->session();
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(waitUntil([&] { return live->callLevel() > 0.2f; }));

    PulseServer::stopProcess(microphone);
    ASSERT_TRUE(waitUntil([&] { return !CallDetector::activeCallApp(); }));
    clock = plus(clock, 3.5);
    s.tick();
    ASSERT_TRUE(s.recording()) << "stopped while the call still played";

    // The call is over; the page's output stays open with nothing to play.
    server->client("paplay", "-d callsink " + shellQuote(server->file("silent.wav")), "firefox");
    PulseServer::stopProcess(call);
    ASSERT_TRUE(waitUntil([&] { return live->callQuietSeconds().value_or(0) > 3.5; }, 30000));
    ASSERT_TRUE(CallDetector::playsCallAudio("Firefox")) << "the browser's output is not open";
    s.tick();
    clock = plus(clock, 3.5);
    s.tick();
    EXPECT_FALSE(s.recording()) << "an output kept open with nothing to play kept the recording going";
    ASSERT_TRUE(waitUntil([&] { return finishedHas(id) && s.processing().empty(); }, 30000));
}

// Whether a process of the program takes input on the sound server now.
bool takesInput(const std::string& binary) {
    for (const auto& p : AudioProcesses::all())
        if (p.binary == binary && p.input) return true;
    return false;
}

// Two call apps hold the microphone at once (a Meet lobby opened in the browser for the next
// meeting while the Zoom call goes on), and Zoom opens its microphone again (an input picked in it,
// a headset plugged in): the server now lists the browser's stream first. The Zoom call is still
// under way, playing nothing for the moment; once Zoom lets its microphone go too, the browser's
// call is one of its own.
TEST_F(LiveRecording, ARecordedCallAppThatStillRecordsKeepsItsRecordingWhateverTheServerListsFirst) {
    AppState& s = makeLive();
    int zoom = server->client("parec", "-d virtmic", "zoom");
    ASSERT_TRUE(waitUntil([&] {
        s.tick();
        return s.recording();
    })) << "the call was not detected";
    const std::string id = s.session()->meeting().id;
    ASSERT_EQ(s.session()->meeting().app, std::optional<std::string>("Zoom"));
    const int chrome = server->client("parec", "-d virtmic", "chrome");
    ASSERT_TRUE(waitUntil([&] { return takesInput("chrome"); }));
    PulseServer::stopProcess(zoom);
    zoom = server->client("parec", "-d virtmic", "zoom");
    ASSERT_TRUE(waitUntil([&] { return takesInput("zoom"); }));
    ASSERT_EQ(CallDetector::activeCallApp(), std::optional<std::string>("Google Meet"));
    for (int i = 0; i < 3; ++i) {
        clock = plus(clock, 2);
        s.tick();
    }
    ASSERT_TRUE(s.recording());
    EXPECT_EQ(s.session()->meeting().id, id) << "the Zoom call was cut while Zoom still recorded it";

    PulseServer::stopProcess(zoom);
    ASSERT_TRUE(waitUntil([&] { return !takesInput("zoom"); }));
    clock = plus(clock, 2);
    s.tick();
    ASSERT_TRUE(s.recording());
    EXPECT_NE(s.session()->meeting().id, id);
    EXPECT_EQ(s.session()->meeting().app, std::optional<std::string>("Google Meet"));
    const std::string second = s.session()->meeting().id;
    PulseServer::stopProcess(chrome);
    s.stop(false);
    ASSERT_TRUE(waitUntil([&] { return finishedHas(id) && finishedHas(second) && s.processing().empty(); }, 30000));
}

TEST_F(LiveRecording, ATrackThatCannotBeWrittenStopsAndKeepsTheRecording) {
    AppState& s = makeLive();
    Session* live = nullptr;
    ASSERT_NO_FATAL_FAILURE(recordHearingBoth(s, live));
    const std::string id = live->meeting().id;
    ASSERT_TRUE(halfASecondMore(*live));

    // As the session's live loop reports it: from a thread of its own.
    std::thread([live] { emit live->recordingFailed(QStringLiteral("não consegui gravar eu.caf")); }).join();
    ASSERT_TRUE(waitUntil([&] { return !s.recording(); }));
    ASSERT_TRUE(waitUntil([&] { return finishedHas(id) && s.processing().empty(); }, 30000));
    EXPECT_TRUE(store->meeting(id));
    EXPECT_TRUE(holdsTone(Paths::meeting(id) / "eu.caf", micHz, callHz));
}

TEST_F(LiveRecording, StopEndsBothCapturesAtOnceWhileEveryWorkerIsBusy) {
    AppState& s = makeLive();
    // Four meetings in processing hold the model's four workers.
    holdFinish = true;
    for (int i = 0; i < 4; ++i) {
        s.process(storedMeeting("Ocupada " + std::to_string(i), MeetingStatus::done, plus(clock, -3600 * (i + 1)),
                                plus(clock, -3000 * (i + 1))),
                  true, true);
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(finishMutex);
        return finished.size() == 4;
    }));
    Session* live = nullptr;
    ASSERT_NO_FATAL_FAILURE(recordHearingBoth(s, live));
    const std::string id = live->meeting().id;

    s.stop(false);
    // Still queued behind the busy workers, the session has nonetheless stopped recording: the
    // captures let go of the sound server on a thread of their own, in a moment.
    EXPECT_TRUE(live->stopping());
    const auto tracksStandStill = [&] {
        const auto mic = live->micWriter()->frames();
        const auto call = live->sysWriter()->frames();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return live->micWriter()->frames() == mic && live->sysWriter()->frames() == call;
    };
    EXPECT_TRUE(waitUntil(tracksStandStill, 10000)) << "the tracks are still recorded";

    releaseFinish();
    ASSERT_TRUE(waitUntil([&] { return finishedHas(id) && s.processing().empty(); }, 30000));
    EXPECT_TRUE(holdsTone(Paths::meeting(id) / "outros.caf", callHz, micHz));
}

TEST_F(LiveRecording, AFailureReportOfAnEarlierRecordingLeavesTheRunningOneAlone) {
    AppState& s = makeLive();
    s.start("manual");
    ASSERT_TRUE(s.recording());
    Session* first = s.session()->session();
    // Delivered only after that recording has been stopped and the next one started.
    std::thread([first] {
        emit first->recordingFailed(QStringLiteral("não consegui gravar eu.caf"));
    }).join();
    s.stop(false);
    clock = plus(clock, 600);
    s.start("manual");
    ASSERT_TRUE(s.recording());
    drainEvents();
    EXPECT_TRUE(s.recording());
    s.stop(true);
}

// Two silent microphones: the microphone's check of its silent input asks the sound server which
// one is muted, and a server that hangs then holds that check for as long as it hangs.
class HungServerStop : public AppStateTest {
protected:
    void SetUp() override {
        server = std::make_unique<PulseServer>(std::vector<std::string>{
            "module-null-sink sink_name=callsink sink_properties=device.description=Call",
            "module-null-sink sink_name=room sink_properties=device.description=Room",
            "module-remap-source source_name=quietmic master=room.monitor "
            "source_properties='device.description=Quiet-Mic device.bus=usb'",
            "module-remap-source source_name=othermic master=room.monitor "
            "source_properties='device.description=Other-Mic device.bus=usb'",
        });
        if (!server->available()) SONAVEL_SKIP_MISSING(server->why());
        AppStateTest::SetUp();
        ASSERT_TRUE(server->pactl("set-default-sink callsink"));
        ASSERT_TRUE(server->pactl("set-default-source quietmic"));
    }
    void TearDown() override {
        if (server && server->available()) {
            ::kill(server->pid(), SIGCONT);
            platform::SoundServer::setRequestTimeout(std::chrono::milliseconds(5000));
            AppStateTest::TearDown();
        }
        server.reset();
    }
    bool finishedHas(const std::string& id) {
        std::lock_guard guard(finishMutex);
        return std::any_of(finished.begin(), finished.end(), [&](const Meeting& m) { return m.id == id; });
    }
    // A manual recording on the test's server whose microphone checks its silent input every 3 s,
    // once both tracks have taken in something.
    AppState& startRecording() {
        AppServices services = this->services();
        services.useSoundServer();
        Session::Options options;
        options.mic.silenceCheck = std::chrono::milliseconds(3000);
        options.transcribe = [](const std::vector<float>&, double, Channel) { return std::vector<Segment>{}; };
        services.makeSession = [options](const Meeting& m) -> std::unique_ptr<RecordingSession> {
            return std::make_unique<Session>(m, options);
        };
        AppState& s = make(std::move(services));
        s.start("manual");
        EXPECT_TRUE(s.recording());
        Session* live = s.recording() ? s.session()->session() : nullptr;
        EXPECT_NE(live, nullptr);
        if (live) {
            EXPECT_TRUE(waitUntil([&] { return live->micWriter()->frames() > 0 && live->sysWriter()->frames() > 0; }));
        }
        return s;
    }
    // Hangs the server for longer than anything here waits, until thaw() or 30 s after the hang.
    // thawed() tells whether it went on by itself, i.e. whether something waited out the hang.
    class Hang {
    public:
        explicit Hang(pid_t pid) : pid_(pid) {
            platform::SoundServer::setRequestTimeout(std::chrono::milliseconds(120000));
            hung_ = ::kill(pid_, SIGSTOP) == 0;
        }
        ~Hang() { thaw(); }
        bool hung() const { return hung_; }
        // The server hangs before the check of the silent input asks it, then stays hung.
        void start() {
            std::this_thread::sleep_for(std::chrono::milliseconds(4500));
            thread_ = std::thread([this] {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, std::chrono::seconds(30), [&] { return thawNow_; });
                ::kill(pid_, SIGCONT);
                thawed_ = true;
            });
        }
        bool thawed() const { return thawed_.load(); }
        void thaw() {
            {
                std::lock_guard lock(mutex_);
                thawNow_ = true;
            }
            wake_.notify_all();
            if (thread_.joinable()) thread_.join();
            ::kill(pid_, SIGCONT);
            platform::SoundServer::setRequestTimeout(std::chrono::milliseconds(5000));
        }

    private:
        pid_t pid_;
        bool hung_ = false;
        std::mutex mutex_;
        std::condition_variable wake_;
        bool thawNow_ = false;
        std::atomic<bool> thawed_{false};
        std::thread thread_;
    };
    std::unique_ptr<PulseServer> server;
};

// "Parar" pressed while the sound server hangs and a capture waits on it: the stop returns at
// once, so the window, the tray and the notes stay usable, and nothing of the recording is lost.
// The row says it ended then; once the server answers, the tracks are finished files and the
// meeting is processed. A quit meanwhile waits for the tracks.
TEST_F(HungServerStop, ParaWhileACaptureWaitsOnAHungServerReturnsAtOnceAndKeepsTheRecording) {
    for (const bool quitting : {false, true}) {
        SCOPED_TRACE(quitting ? "quit right after the stop" : "the app goes on");
        AppState& s = startRecording();
        ASSERT_FALSE(HasFailure());
        Session* live = s.session()->session();
        const std::string id = live->meeting().id;
        s.session()->setNotes("ligar para o João");
        Hang hang(server->pid());
        ASSERT_TRUE(hang.hung());
        const std::map<std::string, std::int64_t> heard = {{"eu.caf", live->micWriter()->frames()},
                                                           {"outros.caf", live->sysWriter()->frames()}};
        hang.start();
        s.stop(false);
        EXPECT_FALSE(hang.thawed()) << "the stop waited on the hung sound server";
        EXPECT_FALSE(s.recording());
        const std::optional<Meeting> row = store->meeting(id);
        ASSERT_TRUE(row);
        EXPECT_TRUE(row->endedAt) << "the stored row does not say the recording ended";
        EXPECT_EQ(row->notes, "ligar para o João");
        if (quitting) s.prepareToQuit();
        hang.thaw();
        if (quitting) {
            (void)s.waitForWorkBeforeExit();
        } else {
            ASSERT_TRUE(waitUntil([&] { return finishedHas(id) && s.processing().empty(); }, 60000));
        }
        s.waitForBackgroundWork();
        for (const char* track : {"eu.caf", "outros.caf"}) {
            SCOPED_TRACE(track);
            const auto file = Paths::meeting(id) / track;
            std::string head(68, '\0');
            std::ifstream(file, std::ios::binary).read(head.data(), 68);
            EXPECT_NE(head.substr(56, 8), std::string(8, '\xff')) << "the track was not finished";
            // What came in before the server hung; the microphone hears nothing after it.
            EXPECT_GE(std::int64_t(loadSamples(file).size()), heard.at(track));
        }
        const std::optional<Meeting> stored = store->meeting(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->notes, "ligar para o João");
        state.reset();
    }
}

// "Parar e apagar" pressed while the sound server hangs: it returns at once and the meeting is
// gone from the list; its folder goes once the tracks are closed (removed before, the closing
// would put them back), also when the app quits meanwhile.
TEST_F(HungServerStop, ParaEApagarWhileACaptureWaitsOnAHungServerReturnsAtOnceAndLeavesNoAudio) {
    for (const bool quitting : {false, true}) {
        SCOPED_TRACE(quitting ? "quit right after the discard" : "the app goes on");
        AppState& s = startRecording();
        ASSERT_FALSE(HasFailure());
        const std::string id = s.session()->session()->meeting().id;
        const std::filesystem::path folder = Paths::support() / "meetings" / id;
        Hang hang(server->pid());
        ASSERT_TRUE(hang.hung());
        hang.start();
        s.stopAndDiscard(id);
        EXPECT_FALSE(hang.thawed()) << "the discard waited on the hung sound server";
        EXPECT_FALSE(s.recording());
        EXPECT_FALSE(store->meeting(id)) << "the discarded meeting's row stayed";
        if (quitting) s.prepareToQuit();
        hang.thaw();
        if (quitting) {
            (void)s.waitForWorkBeforeExit();
            EXPECT_FALSE(std::filesystem::exists(folder)) << "the quit left the discarded audio";
        } else {
            EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder); }, 30000)) << "the discarded audio stayed";
            // Nothing put it back after.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_FALSE(std::filesystem::exists(folder));
        }
        EXPECT_FALSE(store->meeting(id));
        state.reset();
    }
}

// What the process holds that a meeting could leave behind.
struct Held {
    int files = 0;
    int threads = 0;
    int serverClients = 0;
    int serverStreams = 0;  // recordings open on the server: between meetings, none of ours
    int meetingFiles = 0;  // outside the meetings' own folders: temporary files left next to them
};

int entries(const std::filesystem::path& folder) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// Records, stops and processes one short meeting after another in one process, the model's timers
// firing in between: what a week of meetings does to a desktop app that is never restarted. They
// are started by hand and by a detected call, and stopped with "Parar" or "Parar e apagar".
TEST_F(LiveRecording, ManyMeetingsInOneProcessLeaveNoFilesThreadsOrServerConnectionsBehind) {
    auto speech = std::make_shared<FakeSpeech>();
    auto speakers = std::make_shared<FakeSpeakers>();
    auto engine = std::make_shared<Engine>(fakeProvider(speech, speakers));
    AppServices sv = services();
    sv.useSoundServer();
    sv.finish = [engine](const Meeting& m, bool retranscribe, bool summarize) {
        return Processor::finish(m, retranscribe, summarize, false, *engine);
    };
    AppState& s = make(std::move(sv));
    play("callsink");
    auto held = [&] {
        Held h;
        h.files = entries("/proc/self/fd");
        h.threads = entries("/proc/self/task");
        std::string clients;
        server->pactl("list short clients", &clients);
        // This process's own connections: PipeWire lists its daemons' too, and WirePlumber opens
        // more of them as it goes.
        std::istringstream lines(clients);
        std::set<std::string> ours;
        for (std::string line; std::getline(lines, line);) {
            if (!line.ends_with(std::string("\t") + program_invocation_short_name)) continue;
            ++h.serverClients;
            ours.insert(line.substr(0, line.find('\t')));
        }
        // Index, source, client, ...: those of this process's connections.
        std::string outputs;
        server->pactl("list short source-outputs", &outputs);
        std::istringstream rows(outputs);
        for (std::string row; std::getline(rows, row);) {
            std::istringstream fields(row);
            std::string index, source, client;
            fields >> index >> source >> client;
            h.serverStreams += ours.count(client) > 0;
        }
        for (const auto& e : std::filesystem::directory_iterator(Paths::support() / "meetings"))
            h.meetingFiles += !e.is_directory();
        return h;
    };
    auto meeting = [&](int i) {
        SCOPED_TRACE(i);
        const bool detected = i % 3 == 1;
        const bool discarded = i % 3 == 2;
        int call = -1;
        if (detected) {
            // The check between calls, as the app's timer runs it: a stop by hand holds back only
            // the call under way, and none was.
            s.tick();
            call = server->client("parec", "-d virtmic", "zoom");
            ASSERT_TRUE(waitUntil([&] {
                s.tick();
                return s.recording();
            })) << "the call was not detected";
        } else {
            s.start("manual");
        }
        ASSERT_TRUE(s.recording());
        Session* live = s.session()->session();
        ASSERT_NE(live, nullptr);
        ASSERT_TRUE(halfASecondMore(*live)) << "microphone track " << live->micWriter()->frames() << " frames, call track "
                                            << live->sysWriter()->frames();
        s.tick();
        s.watchdog();
        s.refreshNextEvent();
        s.retention();
        const std::string id = live->meeting().id;
        if (detected) {
            PulseServer::stopProcess(call);
            ASSERT_TRUE(waitUntil([&] { return !CallDetector::activeCallApp(); }));
            s.tick();
            clock = plus(clock, 20.5);
            s.tick();
        } else {
            s.stop(discarded);
        }
        ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && !s.recording(); }, 30000));
        s.waitForBackgroundWork();
        if (discarded) {
            const auto folder = Paths::support() / "meetings" / id;
            ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder); }, 30000))
                << "the discarded audio stayed: " << entries(folder) << " files";
            EXPECT_FALSE(store->meeting(id));
        } else {
            EXPECT_TRUE(store->meeting(id));
        }
        clock = plus(clock, 3600);
        // The tone lasts 30 s: a new one once it is over.
        if (i % 8 == 7) play("callsink");
    };
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(meeting(i));
    const Held before = held();
    for (int i = 3; i < 18; ++i) ASSERT_NO_FATAL_FAILURE(meeting(i));
    // A thread the last meeting's end let go can still be on its way out at the first count; one
    // each meeting left behind never goes.
    Held after = held();
    waitUntil([&] {
        after = held();
        return after.threads <= before.threads;
    }, 10000);
    EXPECT_LE(after.files, before.files) << "open files";
    EXPECT_LE(after.threads, before.threads) << "threads";
    EXPECT_LE(after.serverClients, before.serverClients) << "sound server connections";
    EXPECT_EQ(before.serverStreams, 0) << "recordings left open on the sound server";
    EXPECT_EQ(after.serverStreams, 0) << "recordings left open on the sound server";
    EXPECT_EQ(after.meetingFiles, before.meetingFiles) << "files beside the meetings";
}

// The model's cloud hooks over an account of the fake cloud.
class CloudAtBoot : public AppStateTest {
protected:
    void SetUp() override {
        AppStateTest::SetUp();
        fake.addAccount("rt-maria", "uidMaria1");
        machine = std::make_unique<CloudMachine>(fake, dir / "machine");
    }
    void TearDown() override {
        AppStateTest::TearDown();
        machine.reset();
    }
    AppState& makeOverCloud() {
        AppServices s = services();
        s.useCloud(*machine->cloud);
        s.store = &machine->store;
        s.settings = &machine->settings;
        s.defaults = &machine->defaults;
        return make(std::move(s));
    }
    std::size_t queries() { return fake.count("POST", ":runQuery"); }
    // Fires the model's two 10-minute timers (watchdog and pull) soon.
    void hurryTenMinuteTimers(AppState& s) {
        for (QTimer* t : s.findChildren<QTimer*>())
            if (t->interval() == AppState::pullMilliseconds) t->setInterval(50);
    }

    FakeCloud fake;
    std::unique_ptr<CloudMachine> machine;
};

TEST_F(CloudAtBoot, SignedOutBootSyncsNothing) {
    AppState& s = makeOverCloud();
    s.boot();
    s.waitForBackgroundWork();
    machine->settle();
    EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(CloudAtBoot, SignedInBootSyncsFullyAndEveryPullThatBringsMeetingsReloadsTheList) {
    machine->signIn("rt-maria", "uidMaria1");
    fake.clearRequests();
    AppState& s = makeOverCloud();
    s.boot();
    ASSERT_TRUE(waitUntil([&] { return queries() >= 2; })) << "no full sync at boot";
    machine->settle();
    EXPECT_TRUE(s.meetings().empty());

    // Another machine's meeting arrives with the next timed pull and shows without a reload of ours.
    Meeting remote;
    remote.id = "m-remote";
    remote.title = "Reunião de outra máquina";
    remote.startedAt = at(1'750'000'000);
    remote.endedAt = plus(remote.startedAt, 1800);
    remote.status = MeetingStatus::done;
    fake.putDocument("uidMaria1", "meetings", remote.id,
                     nlohmann::json{{"title", {{"stringValue", remote.title}}},
                                    {"updatedAt", {{"timestampValue", "2026-03-04T13:05:09.250Z"}}},
                                    {"status", {{"stringValue", "done"}}},
                                    {"deleted", {{"booleanValue", false}}},
                                    {"data", {{"stringValue", remote.toJSON()}}}});
    fake.clearRequests();
    hurryTenMinuteTimers(s);
    ASSERT_TRUE(waitUntil([&] { return s.meetings().size() == 1; })) << fake.requests().size() << " requests";
    EXPECT_EQ(s.meetings()[0].title, "Reunião de outra máquina");
    EXPECT_GE(queries(), 2u);
}

}  // namespace
}  // namespace sonavel::test
