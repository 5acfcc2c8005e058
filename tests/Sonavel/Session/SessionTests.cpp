// Whole recording sessions over a sound server of each test's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Audio/AudioFileWriter.h"
#include "Platform/Audio/SoundServer.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "Sonavel/Engine/Pipelines.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/SonavelError.h"
#include "Sonavel/Session/Session.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/AppLog.h"
#include "tests/Sonavel/Support/AppLogLines.h"
#include "Sonavel/Support/Paths.h"
#include "tests/Sonavel/Engine/ModelFolders.h"
#include "tests/Sonavel/Services/Notices.h"
#include "tests/support/PulseServer.h"

// The track files this process hands to the disk while a test watches: each fdatasync's file and
// its size then. A watched file whose name is `failingTrack` gets `failingWith` instead of a sync;
// one named `hangingTrack` hangs there, as on a disk that stopped answering, until let go.
// Every other call (the store's database, for one) goes straight through.
namespace {
std::atomic<bool> watchingTrackSyncs{false};
std::mutex trackSyncsMutex;
std::condition_variable trackSyncLetGo;
std::vector<std::pair<std::string, long long>> trackSyncs;
std::string failingTrack;  // under trackSyncsMutex
int failingWith = 0;       // under trackSyncsMutex
std::string hangingTrack;  // under trackSyncsMutex
int hangingSyncs = 0;      // under trackSyncsMutex: syncs hanging now
}  // namespace

extern "C" int fdatasync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    if (watchingTrackSyncs.load()) {
        if (auto file = sonavel::test::openFileAndSize(fd)) {
            const std::string name = file->first.filename().string();
            if (name == "eu.caf" || name == "outros.caf") {
                std::lock_guard lock(trackSyncsMutex);
                trackSyncs.emplace_back(name, file->second);
                if (name == hangingTrack) {
                    std::unique_lock hanging(trackSyncsMutex, std::adopt_lock);
                    ++hangingSyncs;
                    trackSyncLetGo.wait(hanging, [&] { return hangingTrack != name; });
                    --hangingSyncs;
                    hanging.release();
                }
                if (name == failingTrack && failingWith != 0) {
                    errno = failingWith;
                    return -1;
                }
            }
        }
    }
    return real ? real(fd) : -1;
}

namespace sonavel {
namespace {

using namespace std::chrono_literals;
using test::onset;
using test::PulseServer;
using test::toneEnergy;
using test::pollUntil;

using Alerted = test::AppLogLines;

using test::Notices;

Meeting meetingNamed(const std::string& title, const std::string& app) {
    Meeting m;
    m.title = title;
    m.app = app;
    return m;
}

// A session's options where the live transcription hears no words: no models needed.
Session::Options transcribingNothing() {
    Session::Options options;
    options.transcribe = [](const std::vector<float>&, double, Channel) { return std::vector<Segment>{}; };
    return options;
}

// The call output, and a microphone that hears what the call plays (a loopback), so both tracks
// hold the same sound and their alignment can be measured.
std::vector<std::string> loopbackModules() {
    return {
        "module-null-sink sink_name=callsink sink_properties=device.description=Call",
        "module-remap-source source_name=loopmic master=callsink.monitor "
        "source_properties='device.description=Loop-Mic device.bus=usb'",
    };
}

// In a test body: `server`, a sound server of loopbackModules() with its call output and its
// microphone the defaults. Skips the test where no sound server can run.
#define START_LOOPBACK_SERVER(server)                              \
    PulseServer server(loopbackModules());                        \
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why()); \
    ASSERT_TRUE(server.pactl("set-default-sink callsink"));      \
    ASSERT_TRUE(server.pactl("set-default-source loopmic"))

TEST(Session, RecordsBothTracksAlignedAndTranscribesLive) {
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 30));
    test::writeReadyModelFolders();
    Engine::shared().setProvider(packageModelProvider());

    Session session(meetingNamed("Daily", "Zoom"));
    std::mutex publishedMutex;
    std::vector<double> published;  // seconds after the start at which the live transcript grew
    std::atomic<int> levelUpdates{0};
    const auto started = std::chrono::steady_clock::now();
    QObject::connect(&session, &Session::liveChanged, [&] {
        std::lock_guard lock(publishedMutex);
        published.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    });
    QObject::connect(&session, &Session::levelsChanged, [&] { ++levelUpdates; });
    session.start();
    std::this_thread::sleep_for(700ms);
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");

    ASSERT_TRUE(pollUntil([&] { return session.micLevel() > 0.2f && session.callLevel() > 0.2f; }, 10s));
    // Each meter settles at the tone's RMS once past the blocks that hold its start; on a loaded
    // machine a player's underrun can leave a gap in one block, so the meters get a few seconds.
    const float rms = 0.5f / std::sqrt(2.0f);
    EXPECT_TRUE(pollUntil([&] { return std::fabs(session.callLevel() - rms) < 0.05f; }, 20s)) << session.callLevel();
    EXPECT_TRUE(pollUntil([&] { return std::fabs(session.micLevel() - rms) < 0.05f; }, 20s)) << session.micLevel();
    // A chunk is ready after 26 s of track; the live loop looks every 2 s.
    ASSERT_TRUE(pollUntil([&] { return !session.live().empty(); }, 55s));
    double first = 0;
    {
        std::lock_guard lock(publishedMutex);
        ASSERT_FALSE(published.empty());
        first = published.front();
    }
    EXPECT_GE(first, 26.0);
    EXPECT_LT(first, 55.0);
    EXPECT_GT(levelUpdates.load(), int(first / 0.15 / 2));
    for (const auto& s : session.live()) EXPECT_EQ(s.text, "bom dia");

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Meeting m = session.stop();
    EXPECT_TRUE(session.stopping());
    ASSERT_TRUE(m.endedAt);
    EXPECT_EQ(m.micOffset, 0.0);
    EXPECT_EQ(m.othersOffset, 0.0);
    EXPECT_EQ(m.segments, session.live());
    bool me = false, others = false;
    for (const auto& s : m.segments) (s.channel == Channel::me ? me : others) = true;
    EXPECT_TRUE(me && others);
    for (std::size_t i = 1; i < m.segments.size(); ++i) EXPECT_LE(m.segments[i - 1].start, m.segments[i].start);

    const auto folder = Paths::meeting(m.id);
    const auto mic = loadSamples(folder / "eu.caf");
    const auto call = loadSamples(folder / "outros.caf");
    EXPECT_NEAR(double(mic.size()) / 16000.0, seconds, 1.0);
    EXPECT_NEAR(double(call.size()) / 16000.0, seconds, 1.0);
    // Both tracks start at the session's origin: the same sound lies at the same place, within
    // the quarter second a track tolerates before it fills a gap. (Each path estimates its own
    // capture times; over null outputs, which render ahead in blocks, they differ by up to
    // about a tenth of a second.)
    const std::size_t micOnset = onset(mic);
    const std::size_t callOnset = onset(call);
    ASSERT_LT(micOnset, mic.size());
    ASSERT_LT(callOnset, call.size());
    EXPECT_GT(callOnset, 16000u * 0.5);
    EXPECT_LE(std::llabs(std::int64_t(micOnset) - std::int64_t(callOnset)), 4000)
        << "mic at " << micOnset << ", call at " << callOnset;
}

// A call output, and a microphone that hears a room of its own (the monitor of a second output).
std::vector<std::string> twoRoomModules() {
    return {
        "module-null-sink sink_name=callsink sink_properties=device.description=Call",
        "module-null-sink sink_name=roomsink sink_properties=device.description=Room",
        "module-remap-source source_name=roommic master=roomsink.monitor "
        "source_properties='device.description=Room-Mic device.bus=usb'",
    };
}

TEST(Session, BothTracksComeBackAfterTheSoundServerRestarts) {
    // About 40 s when all goes well; each wait below is bounded, and this bounds them together.
    test::Watchdog watchdog(240s);
    PulseServer server(twoRoomModules());
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    auto defaults = [&] {
        return server.pactl("set-default-sink callsink") && server.pactl("set-default-source roommic");
    };
    ASSERT_TRUE(defaults());
    // The call says 440 Hz; the room, where the user speaks, 1 kHz. The room's player counts as
    // this process's own sound, which the call track leaves out.
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 60));
    ASSERT_TRUE(test::makeTone(server.file("room.wav"), 1000, 60));
    auto play = [&] {
        server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
        server.client("paplay", "-d roomsink " + test::shellQuote(server.file("room.wav")), "room",
                      "--property=application.process.id=" + std::to_string(::getpid()));
    };
    Alerted alerts;
    Notices notices;
    Session::Options options = transcribingNothing();
    options.livePeriod = 300ms;
    options.stalledAfter = 1500ms;
    Session session(meetingNamed("Volta", "Zoom"), options);
    const auto origin = std::chrono::steady_clock::now();
    auto secondsIn = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count(); };
    watchdog.step("the recording's start");
    session.start();
    play();
    ASSERT_TRUE(pollUntil([&] { return session.micLevel() > 0.2f && session.callLevel() > 0.2f; }, 10s));

    // The server goes away for three seconds, as an update restarts it, and comes back.
    watchdog.step("the sound server going away");
    server.goAway();
    const double wentAt = secondsIn();
    std::this_thread::sleep_for(3000ms);
    const double backAt = secondsIn();
    watchdog.step("the sound server coming back");
    ASSERT_TRUE(server.comeBack()) << server.why();
    ASSERT_TRUE(defaults());
    play();
    watchdog.step("the tracks taking in sound again");
    // Both tracks take in sound again: the microphone's stream and the call's are recorded anew.
    ASSERT_TRUE(pollUntil([&] { return session.micLevel() > 0.2f; }, 20s)) << "the microphone track stayed cut off";
    ASSERT_TRUE(pollUntil([&] { return session.callLevel() > 0.2f; }, 20s)) << "the call is not recorded again";
    // What the warnings told is over: they are taken down with the sound back.
    const std::string warned = "Sonavel: O microfone não está chegando (Volta)";
    EXPECT_EQ(notices.shown(warned), 1);
    EXPECT_TRUE(pollUntil([&] { return notices.onScreen("Sonavel: ") == 0; }, 10s))
        << "a warning stays on screen with the sound back: " << notices.onScreen(warned);
    std::this_thread::sleep_for(2000ms);
    const double stoppedAt = secondsIn();
    watchdog.step("the recording's stop");
    const Meeting m = session.stop();
    watchdog.step("the checks");

    // The loss of the microphone was told once, while the server was gone.
    EXPECT_EQ(alerts.count("O microfone não está chegando (Volta): O microfone parou"), 1);
    const auto folder = Paths::meeting(m.id);
    const auto mic = loadSamples(folder / "eu.caf");
    const auto call = loadSamples(folder / "outros.caf");
    // Silence fills the gap: both tracks still span the whole recording, side by side.
    EXPECT_NEAR(double(mic.size()) / 16000.0, stoppedAt, 1.0);
    EXPECT_NEAR(double(call.size()) / 16000.0, stoppedAt, 1.0);
    // While the server was gone, nothing but silence; after it, each track holds its own sound.
    const auto gapFrom = std::size_t((wentAt + 0.5) * 16000);
    const auto gapTo = std::size_t((backAt - 0.5) * 16000);
    ASSERT_LT(gapTo, std::min(mic.size(), call.size()));
    EXPECT_EQ(toneEnergy(mic, 1000, gapFrom, gapTo), 0.0);
    EXPECT_EQ(toneEnergy(call, 440, gapFrom, gapTo), 0.0);
    const std::size_t micLast = mic.size() - 16000;
    EXPECT_GT(toneEnergy(mic, 1000, micLast), 1e-3);
    EXPECT_LT(toneEnergy(mic, 440, micLast), toneEnergy(mic, 1000, micLast) / 100);
    const std::size_t callLast = call.size() - 16000;
    EXPECT_GT(toneEnergy(call, 440, callLast), 1e-3);
    EXPECT_LT(toneEnergy(call, 1000, callLast), toneEnergy(call, 440, callLast) / 100);
}

TEST(Session, ADiscardReturnsWhileTheLiveLoopIsStillTranscribing) {
    START_LOOPBACK_SERVER(server);
    std::atomic<int> transcriptions{0};
    std::atomic<bool> released{false};
    Session::Options options;
    options.livePeriod = 200ms;
    // A live transcription that takes its time (a long backlog, an engine busy elsewhere).
    options.transcribe = [&](const std::vector<float>&, double, Channel) {
        ++transcriptions;
        while (!released) std::this_thread::sleep_for(10ms);
        return std::vector<Segment>{};
    };
    auto session = std::make_unique<Session>(meetingNamed("Apagar", "Zoom"), options);
    // The tracks start at the session's making: begun this late, each starts with a chunk's worth.
    std::this_thread::sleep_for(27s);
    session->start();
    ASSERT_TRUE(pollUntil([&] { return transcriptions.load() == 1; }, 20s));
    // Should the discard wait for the transcription, this lets it go after a while.
    std::thread releaser([&] {
        std::this_thread::sleep_for(5s);
        released = true;
    });
    session->discard();
    const bool returnedFirst = !released.load();
    EXPECT_TRUE(returnedFirst) << "the discard waited for the live transcription";
    EXPECT_TRUE(session->stopping());
    // The captures ended with the discard: the tracks no longer grow.
    const auto frames = session->micWriter()->frames();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(session->micWriter()->frames(), frames);
    releaser.join();
    ASSERT_TRUE(pollUntil([&] { return session->idle(); }, 10s));
    // The loop ended after the transcription it was in: the call track's chunk was not taken.
    EXPECT_EQ(transcriptions.load(), 1);
    EXPECT_TRUE(session->meeting().segments.empty());
}

// "Parar" ends the captures at once; the final transcription may then wait minutes for an engine
// busy with an earlier meeting. The meeting ended when its recording did, not when that wait did.
TEST(Session, TheMeetingEndsWhenItsCapturesEndedNotWhenItsLastTranscriptionDid) {
    START_LOOPBACK_SERVER(server);
    Session::Options options;
    std::atomic<int> transcriptions{0};
    options.transcribe = [&](const std::vector<float>&, double, Channel) {
        ++transcriptions;
        std::this_thread::sleep_for(1500ms);
        return std::vector<Segment>{};
    };
    // The recording's length is measured on its own clock; the test reads the same one.
    std::optional<std::chrono::nanoseconds> started;
    options.sinceBoot = [&] {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        const auto t = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        if (!started) started = t;
        return t;
    };
    Session session(meetingNamed("Em seguida", "Zoom"), options);
    ASSERT_TRUE(started);
    const auto sinceStart = [&] { return std::chrono::duration<double>(options.sinceBoot() - *started).count(); };
    session.start();
    ASSERT_TRUE(pollUntil([&] { return session.micWriter()->frames() > 16000; }, 10s));
    // Between the call and its return: stopping the streams may itself take a while on a loaded
    // machine, the final transcription's wait comes only after.
    const double ending = sinceStart();
    session.endCaptures();
    const double ended = sinceStart();
    const Meeting m = session.stop();
    EXPECT_GE(transcriptions.load(), 1) << "nothing was left for the final transcription";
    ASSERT_TRUE(m.endedAt);
    const double length = std::chrono::duration<double>(*m.endedAt - session.origin()).count();
    EXPECT_GE(length, ending);
    EXPECT_LE(length, ended) << "ended " << length - ended << " s after its captures";
}

// The wall clock set back during the call (a time server correcting a clock that ran ahead): the
// machine's boot clock, which nobody sets, tells how long the call really went on. Here an hour
// passes on it while the wall clock shows only the moments the test takes.
TEST(Session, TheMeetingsEndIsItsStartPlusTheTimeItRanWhateverTheWallClockDid) {
    START_LOOPBACK_SERVER(server);
    Session::Options options = transcribingNothing();
    std::atomic<std::int64_t> setBack{0};
    options.sinceBoot = [&] {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return std::chrono::seconds(ts.tv_sec + setBack.load()) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    Session session(meetingNamed("Relógio acertado", "Zoom"), options);
    session.start();
    ASSERT_TRUE(pollUntil([&] { return session.micWriter()->frames() > 1600; }, 10s));
    EXPECT_FALSE(session.endedAt());
    setBack = 3600;
    session.endCaptures();
    const std::optional<Date> ended = session.endedAt();
    const Meeting m = session.stop();
    ASSERT_TRUE(m.endedAt);
    EXPECT_EQ(ended, m.endedAt);
    const double length = epochSeconds(*m.endedAt) - epochSeconds(session.origin());
    EXPECT_GE(length, 3600.0);
    EXPECT_LT(length, 3600.0 + 300.0);
}

TEST(Session, ReleasedWhileItRecordsItTearsDownInOrder) {
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 30));
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
    Session::Options options = transcribingNothing();
    auto session = std::make_unique<Session>(meetingNamed("Solta", "Zoom"), options);
    session->start();
    ASSERT_TRUE(pollUntil([&] { return session->callLevel() > 0.2f; }, 10s));
    // More than the second measured below: PipeWire's call audio can sound within half a second.
    std::this_thread::sleep_for(1500ms);
    // The captures' teardown hands their last samples to the chunkers, which must still be there.
    const auto folder = Paths::meeting(session->meeting().id);
    session.reset();
    EXPECT_GT(loadSamples(folder / "outros.caf").size(), 16000u);
}

TEST(Session, WarnsOnceAboutATrackThatStaysSilent) {
    START_LOOPBACK_SERVER(server);
    Session::Options options;
    options.livePeriod = 300ms;
    options.silentAfter = 1500ms;
    int transcriptions = 0;
    options.transcribe = [&](const std::vector<float>&, double, Channel) {
        ++transcriptions;
        return std::vector<Segment>{};
    };
    for (const std::string app : {"Zoom", "manual"}) {
        Alerted alerts;
        // No sooner than the silence allowed after the session's making (where its tracks start),
        // however long its start and this thread's sleeps take on a loaded machine.
        const auto made = Alerted::Clock::now();
        Session session(meetingNamed("Sync", app), options);
        session.start();
        ASSERT_TRUE(pollUntil([&] { return alerts.count("O microfone não está chegando (Sync)") == 1; }, 20s));
        const auto warnedAt = alerts.firstAt("O microfone não está chegando");
        ASSERT_TRUE(warnedAt);
        EXPECT_GE(*warnedAt - made, options.silentAfter) << "too early";
        // The call track's warning follows in the same check; one the stop overtook would not be told.
        if (app != "manual") {
            EXPECT_TRUE(pollUntil([&] { return alerts.count("O áudio da call não está chegando (Sync)") == 1; }, 20s));
        }
        std::this_thread::sleep_for(800ms);  // more checks, which tell neither again
        const Meeting m = session.stop();
        // The hints name this desktop's settings, as the onboarding does.
        EXPECT_EQ(alerts.count("O microfone não está chegando (Sync): Confira a permissão de Microfone do Sonavel em "
                               "Configurações do sistema › Privacidade e Segurança."),
                  1)
            << app;
        EXPECT_EQ(alerts.count("O áudio da call não está chegando (Sync): Confira a permissão de Áudio do sistema do "
                               "Sonavel em Configurações do sistema › Privacidade e Segurança."),
                  app == "manual" ? 0 : 1)
            << app;
        // The forced drain at the stop hands over the few seconds of silence.
        EXPECT_EQ(transcriptions, app == "manual" ? 4 : 2);
        EXPECT_TRUE(m.segments.empty());
        EXPECT_EQ(m.micOffset, 0.0);
    }
}

// "O microfone/áudio da call não está chegando" tell of a track as it records: however the
// recording ends (kept, discarded, the session let go), they go with it, and none comes after.
TEST(Session, TheSilentTrackWarningsGoWithTheRecordingHoweverItEnds) {
    PulseServer server(loopbackModules());
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-sink callsink"));
    ASSERT_TRUE(server.pactl("set-default-source loopmic"));
    Session::Options options;
    options.livePeriod = 300ms;
    options.silentAfter = 1500ms;
    options.transcribe = [](const std::vector<float>&, double, Channel) { return std::vector<Segment>{}; };
    for (const std::string end : {"stop", "discard", "release"}) {
        SCOPED_TRACE(end);
        Notices notices;
        auto session = std::make_unique<Session>(meetingNamed("Calada", "Zoom"), options);
        session->start();
        // Nothing plays: both tracks take in only silence.
        ASSERT_TRUE(pollUntil([&] { return notices.onScreen("Sonavel: O microfone não está chegando (Calada)") == 1 &&
                                           notices.onScreen("Sonavel: O áudio da call não está chegando (Calada)") == 1; },
                              20s));
        if (end == "stop") (void)session->stop();
        if (end == "discard") {
            session->discard();
            ASSERT_TRUE(pollUntil([&] { return session->idle(); }, 20s));
        }
        session.reset();
        EXPECT_EQ(notices.onScreen("Sonavel: O microfone não está chegando"), 0);
        EXPECT_EQ(notices.onScreen("Sonavel: O áudio da call não está chegando"), 0);
        EXPECT_EQ(notices.shown("Sonavel: O microfone não está chegando"), 1);
        EXPECT_EQ(notices.shown("Sonavel: O áudio da call não está chegando"), 1);
    }
}

// The user joins muted (the mute key) and listens past the silence check: no missing microphone is
// told, and once unmuted their voice is recorded. The server then suspends the input for two
// seconds: nothing is told either, and the track keeps its time (silence there, nothing shifted).
TEST(Session, AMicrophoneMutedOrSuspendedAtTheServerIsToldAsNoFailureAndKeepsItsTime) {
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 60));
    ASSERT_TRUE(server.pactl("set-source-mute loopmic 1"));
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
    Alerted alerts;
    Session::Options options = transcribingNothing();
    options.livePeriod = 300ms;
    options.silentAfter = 1500ms;
    Session session(meetingNamed("Mudo", "Zoom"), options);
    session.start();
    ASSERT_TRUE(pollUntil([&] { return session.callLevel() > 0.2f; }, 10s));
    std::this_thread::sleep_for(3000ms);  // several checks past the silent time
    EXPECT_EQ(session.micWriter()->peak(), 0.0f) << "recorded while muted";
    EXPECT_EQ(alerts.count("O microfone não está chegando"), 0) << "a muted microphone was told as missing";

    ASSERT_TRUE(server.pactl("set-source-mute loopmic 0"));
    ASSERT_TRUE(pollUntil([&] { return session.micWriter()->peak() > 0.2f; }, 10s));
    std::this_thread::sleep_for(1000ms);
    const auto position = [&] {
        return std::int64_t(double(platform::monotonicNanoseconds() - session.originHost()) * 16000.0 / 1e9);
    };
    const std::int64_t suspended = position();
    ASSERT_TRUE(server.pactl("suspend-source loopmic 1"));
    std::this_thread::sleep_for(2000ms);
    ASSERT_TRUE(server.pactl("suspend-source loopmic 0"));
    const std::int64_t resumed = position();
    std::this_thread::sleep_for(2000ms);
    const Meeting m = session.stop();
    const double ran = session.ranSeconds().value_or(0);
    EXPECT_EQ(alerts.count("O microfone não está chegando"), 0);
    EXPECT_EQ(alerts.count("Microfone"), 0);

    const auto me = loadSamples(session.micWriter()->url());
    EXPECT_NEAR(double(me.size()) / 16000.0, ran, 0.5);
    // The stretch without sound after the unmute is where the input stood suspended.
    const std::size_t heard = onset(me);
    ASSERT_LT(heard, me.size());
    std::size_t quietFrom = 0, quietTo = 0;
    for (std::size_t at = heard; at + 1600 <= me.size(); at += 800) {
        const bool quiet = toneEnergy(me, 440, at, at + 1600) < 1e-4;
        if (quiet && quietFrom == 0) quietFrom = at;
        if (!quiet && quietFrom != 0 && quietTo == 0) quietTo = at;
    }
    // PipeWire keeps an input that is being recorded running: nothing to place then.
    if (server.isPipewire() && quietFrom == 0) return;
    ASSERT_GT(quietFrom, 0u) << "no silence where the input was suspended";
    ASSERT_GT(quietTo, quietFrom);
    // Within the server's own latency and the time pactl takes to return.
    EXPECT_NEAR(double(quietFrom), double(suspended), 0.5 * 16000) << "the suspension is not at its time";
    EXPECT_NEAR(double(quietTo), double(resumed), 0.5 * 16000) << "what came after the suspension is shifted";
}

TEST(Session, WithoutModelsTheRecordingGoesOnAndTheLiveTranscriptionSaysWhyOnce) {
    // A first run with no network: no model on the machine and the hub out of reach.
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 30));
    std::filesystem::remove_all(Engine::modelsBase() / "models");
    test::EnvironmentValue unreachable("HF_ENDPOINT", "http://127.0.0.1:1");
    Engine::shared().setProvider(packageModelProvider());

    Alerted alerts;
    Session session(meetingNamed("Daily", "Zoom"));
    session.start();
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
    ASSERT_TRUE(pollUntil([&] { return session.micLevel() > 0.2f && session.callLevel() > 0.2f; }, 10s));
    std::this_thread::sleep_for(1500ms);
    const Meeting m = session.stop();

    // Both tracks were tried (the final drain); one warning, in the product's words.
    EXPECT_EQ(alerts.count("A transcrição ao vivo falhou (Daily): sem conexão com o servidor de modelos"), 1);
    EXPECT_EQ(alerts.count("A transcrição ao vivo falhou"), 1);
    EXPECT_TRUE(m.segments.empty());
    const auto folder = Paths::meeting(m.id);
    EXPECT_GT(loadSamples(folder / "eu.caf").size(), 16000u);
    EXPECT_GT(loadSamples(folder / "outros.caf").size(), 16000u);
}

// The live transcription fails for a while (the engine busy loading, a model file swapped) and
// then works again: its notice, told once, goes once a chunk is transcribed again.
TEST(Session, TheLiveTranscriptionsFailureNoticeGoesOnceItTranscribesAgain) {
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 60));
    Notices notices;
    std::atomic<int> failures{1};
    std::atomic<int> transcribed{0};
    Session::Options options;
    options.transcribe = [&](const std::vector<float>&, double, Channel) {
        if (failures.fetch_sub(1) > 0) throw std::runtime_error("o modelo ainda está carregando");
        ++transcribed;
        return std::vector<Segment>{};
    };
    Session session(meetingNamed("Daily", "Zoom"), options);
    session.start();
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
    ASSERT_TRUE(pollUntil([&] { return transcribed > 0; }, 60s)) << "nothing was transcribed";
    // The notice goes once the transcription's result is in, just after the transcription returns.
    EXPECT_TRUE(pollUntil([&] { return notices.onScreen("Sonavel: A transcrição ao vivo falhou") == 0; }, 20s))
        << "the failure is still told";
    EXPECT_EQ(notices.shown("Sonavel: A transcrição ao vivo falhou (Daily)"), 1);
    (void)session.stop();
}

TEST(Session, OneFailedCaptureIsReportedAndTheOtherRecords) {
    // No output at all: the call audio cannot be recorded; a sine source stands for the microphone.
    PulseServer server({"module-sine-source source_name=sine frequency=440"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    // WirePlumber puts a "Dummy Output" in place whenever there is no output, and the call track
    // records its silence.
    if (server.isPipewire()) GTEST_SKIP() << "PipeWire always has an output";
    ASSERT_TRUE(server.pactl("set-default-source sine"));
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 1000, 60));
    Alerted alerts;
    Notices notices;
    Session::Options options = transcribingNothing();
    options.livePeriod = 200ms;
    Session session(meetingNamed("Solo", "manual"), options);
    std::atomic<int> published{0};
    QObject::connect(&session, &Session::levelsChanged, [&] { ++published; });
    session.start();
    EXPECT_EQ(alerts.count("Gravação incompleta em Solo: áudio da call: saída de áudio sem UID"), 1);
    ASSERT_TRUE(pollUntil([&] { return session.micWriter()->peak() > 0.1f; }, 20s));
    // Many checks of the tracks later, the call is still not recorded: the notice stays.
    const int before = published.load();
    ASSERT_TRUE(pollUntil([&] { return published.load() >= before + 20; }, 30s));
    EXPECT_EQ(notices.onScreen("Sonavel: Gravação incompleta em Solo"), 1)
        << "the notice went while the call track took in nothing";
    // An output comes (a headset plugged in) and the call plays there: recorded now, the notice goes.
    ASSERT_TRUE(server.pactl("load-module module-null-sink sink_name=headset"));
    ASSERT_TRUE(server.pactl("set-default-sink headset"));
    server.client("paplay", "-d headset " + test::shellQuote(server.file("call.wav")), "zoom");
    ASSERT_TRUE(pollUntil([&] { return session.callLevel() > 0.2f; }, 20s)) << alerts.all();
    EXPECT_TRUE(pollUntil([&] { return notices.onScreen("Sonavel: Gravação incompleta") == 0; }, 20s));
    const Meeting m = session.stop();
    EXPECT_GT(loadSamples(Paths::meeting(m.id) / "eu.caf").size(), 0u);
    const auto call = loadSamples(Paths::meeting(m.id) / "outros.caf");
    ASSERT_GT(call.size(), 16000u);
    EXPECT_GT(toneEnergy(call, 1000, call.size() - 16000), 1e-3);
}

// No microphone when the call starts (a USB headset still being set up): the server's only source
// is the monitor of the call's output, which is not the user's voice. The start is told once, and
// the headset is recorded as soon as it is there, in its place on the recording's clock.
TEST(Session, AMicrophoneThatAppearsAfterTheStartIsRecordedFromThenAndTheCallIsNeverTakenForIt) {
    PulseServer server({"module-null-sink sink_name=callsink sink_properties=device.description=Call"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-sink callsink"));
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 60));
    ASSERT_TRUE(test::makeTone(server.file("voice.wav"), 1000, 60));
    Alerted alerts;
    Notices notices;
    Session::Options options = transcribingNothing();
    Session session(meetingNamed("Fone", "Zoom"), options);
    const auto origin = std::chrono::steady_clock::now();
    auto secondsIn = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count(); };
    session.start();
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
    EXPECT_EQ(alerts.count("Gravação incompleta em Fone: microfone: nenhum microfone disponível"), 1) << alerts.all();
    ASSERT_TRUE(pollUntil([&] { return session.callLevel() > 0.2f; }, 10s));
    std::this_thread::sleep_for(1500ms);

    const double headsetAt = secondsIn();
    ASSERT_TRUE(server.pactl("load-module module-null-sink sink_name=headroom sink_properties=device.description=Head"));
    ASSERT_TRUE(server.pactl("load-module module-remap-source source_name=headmic master=headroom.monitor "
                             "source_properties=device.bus=usb"));
    // The user's voice, counted as this process's own sound so that the call track leaves it out.
    server.client("paplay", "-d headroom " + test::shellQuote(server.file("voice.wav")), "voice",
                  "--property=application.process.id=" + std::to_string(::getpid()));
    EXPECT_EQ(notices.onScreen("Sonavel: Gravação incompleta em Fone"), 1);
    ASSERT_TRUE(pollUntil([&] { return session.micLevel() > 0.2f; }, 20s)) << "the headset was never recorded\n"
                                                                            << alerts.all();
    // Both tracks record now: the notice that one was missing is over.
    EXPECT_TRUE(pollUntil([&] { return notices.onScreen("Sonavel: Gravação incompleta") == 0; }, 20s));
    std::this_thread::sleep_for(1500ms);
    const double stoppedAt = secondsIn();
    const Meeting m = session.stop();

    EXPECT_EQ(alerts.count("Gravação incompleta"), 1) << alerts.all();
    EXPECT_EQ(alerts.count("Microfone"), 0) << alerts.all();
    const auto folder = Paths::meeting(m.id);
    const auto mic = loadSamples(folder / "eu.caf");
    const auto call = loadSamples(folder / "outros.caf");
    EXPECT_NEAR(double(mic.size()) / 16000.0, stoppedAt, 1.0);
    EXPECT_NEAR(double(mic.size()) / 16000.0, double(call.size()) / 16000.0, 0.5);
    // Silence until the headset came, then the voice; the call is nowhere in the user's track.
    ASSERT_GT(mic.size(), std::size_t(headsetAt * 16000));
    const std::size_t before = std::size_t((headsetAt - 0.2) * 16000);
    EXPECT_EQ(toneEnergy(mic, 440, 0, before), 0.0) << "the call was recorded as the user's voice";
    EXPECT_EQ(toneEnergy(mic, 1000, 0, before), 0.0);
    const std::size_t last = mic.size() - 16000;
    EXPECT_GT(toneEnergy(mic, 1000, last), 1e-3);
    EXPECT_LT(toneEnergy(mic, 440, last), toneEnergy(mic, 1000, last) / 100);
    EXPECT_GT(toneEnergy(call, 440, call.size() - 16000), 1e-3);
}

// "Gravação incompleta em …" tells of the meeting's tracks: it stays for a meeting that is kept,
// and goes with one the user discards (nothing is left for it to tell of).
TEST(Session, TheIncompleteRecordingNoticeGoesWithADiscardedMeetingAndStaysWithAKeptOne) {
    // No microphone at all: the call's output alone records.
    PulseServer server({"module-null-sink sink_name=callsink sink_properties=device.description=Call"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-sink callsink"));
    for (const std::string end : {"stop", "discard", "discardSoon"}) {
        SCOPED_TRACE(end);
        Notices notices;
        auto session = std::make_unique<Session>(meetingNamed("Sem fone", "Zoom"), transcribingNothing());
        session->start();
        ASSERT_EQ(notices.onScreen("Sonavel: Gravação incompleta em Sem fone"), 1);
        if (end == "stop") (void)session->stop();
        if (end == "discard") session->discard();
        if (end == "discardSoon") {
            std::atomic<bool> closed{false};
            session->discardSoon([&closed] { closed = true; });
            ASSERT_TRUE(pollUntil([&] { return closed.load(); }, 20s));
        }
        ASSERT_TRUE(pollUntil([&] { return session->idle(); }, 20s));
        session.reset();
        EXPECT_EQ(notices.onScreen("Sonavel: Gravação incompleta em Sem fone"), end == "stop" ? 1 : 0);
    }
}

TEST(Session, BothCapturesFailingIsOneErrorAndNoLoop) {
    test::TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "nothing-here").string()).c_str(), 1);
    Session session(meetingNamed("Nada", "Zoom"));
    try {
        session.start();
        FAIL() << "started without any capture";
    } catch (const SonavelError& e) {
        EXPECT_EQ(e.code(), 10);
        const std::string text = e.what();
        EXPECT_EQ(text, "microfone: nenhum microfone disponível; áudio da call: não consegui criar o tap de áudio "
                        "do sistema: o servidor de som (PulseAudio ou PipeWire) não está em execução");
    }
    EXPECT_FALSE(session.running());
    const auto folder = Paths::meeting(session.meeting().id);
    EXPECT_TRUE(std::filesystem::exists(folder / "eu.caf"));
    EXPECT_TRUE(std::filesystem::exists(folder / "outros.caf"));
    ::unsetenv("PULSE_SERVER");
}

TEST(Session, ATrackThatCannotBeWrittenEndsTheRecordingAndKeepsWhatWasWritten) {
    START_LOOPBACK_SERVER(server);
    Alerted alerts;
    Session::Options options = transcribingNothing();
    options.livePeriod = 200ms;
    Session session(meetingNamed("Cheio", "Zoom"), options);
    std::atomic<int> failed{0};
    QObject::connect(&session, &Session::recordingFailed, [&](const QString&) { ++failed; });
    // The disk is "full" for this process after about two seconds of track.
    auto full = std::make_optional<test::FileSizeLimit>(64000);
    ASSERT_TRUE(full->set());
    session.start();
    const bool ended = pollUntil([&] { return failed.load() == 1; }, 10s);
    full.reset();
    ASSERT_TRUE(ended);
    EXPECT_EQ(alerts.count("Gravação interrompida em Cheio: não consegui gravar "), 1);
    // Both captures were stopped: the tracks no longer grow.
    const auto frames = session.micWriter()->frames();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session.micWriter()->frames(), frames);
    const Meeting m = session.stop();
    EXPECT_EQ(failed.load(), 1);
    for (const char* name : {"eu.caf", "outros.caf"}) {
        const auto track = loadSamples(Paths::meeting(m.id) / name);
        EXPECT_GT(track.size(), 16000u) << name;
        EXPECT_LE(std::filesystem::file_size(Paths::meeting(m.id) / name), 64000u) << name;
    }
}

// Plays the server's "call.wav" into the call output, as the call app does, and returns once both
// tracks hear it and a second more of it is recorded; false when they hear nothing for ten seconds.
bool callUnderWay(PulseServer& server, Session& session) {
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
    if (!pollUntil([&] { return session.micWriter()->peak() > 0.2f && session.sysWriter()->peak() > 0.2f; }, 10s))
        return false;
    std::this_thread::sleep_for(1000ms);
    return true;
}

// A real disk that fills for a few seconds in the middle of a call (a download, a build) and then
// has room again: the recording goes on, nothing is told, and both tracks hold the call whole, at
// its time, to the stop.
TEST(Session, ADiskFullForAMomentLosesNothingOfTheCall) {
    const Meeting meeting = meetingNamed("Disco cheio", "Zoom");
    test::SmallDisk disk(Paths::meeting(meeting.id), 8 << 20);
    if (!disk.mounted()) SONAVEL_SKIP_MISSING(disk.why());
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 60));
    Alerted alerts;
    Session::Options options = transcribingNothing();
    options.livePeriod = 200ms;
    Session session(meeting, options);
    std::atomic<int> failed{0};
    QObject::connect(&session, &Session::recordingFailed, [&](const QString&) { ++failed; });
    session.start();
    ASSERT_TRUE(callUnderWay(server, session));
    ASSERT_TRUE(disk.fill());
    std::this_thread::sleep_for(3000ms);  // many checks of the tracks meanwhile
    disk.freeRoom();
    std::this_thread::sleep_for(2000ms);
    const Meeting m = session.stop();
    const double ran = session.ranSeconds().value_or(0);
    EXPECT_EQ(failed.load(), 0) << "a disk full for a moment ended the recording";
    EXPECT_EQ(alerts.count("Gravação interrompida"), 0);
    for (const auto& writer : {session.micWriter(), session.sysWriter()}) {
        SCOPED_TRACE(writer->url().filename().string());
        EXPECT_EQ(writer->writeFailures(), 0);
        const auto track = loadSamples(writer->url());
        EXPECT_NEAR(double(track.size()) / 16000.0, ran, 0.5) << "the track is not as long as the recording";
        // From the call's first second on, every half second holds the call.
        const std::size_t from = onset(track) + 16000;
        ASSERT_LT(from + 16000, track.size());
        int silent = 0;
        for (std::size_t at = from; at + 8000 <= track.size() - 8000; at += 8000) {
            if (toneEnergy(track, 440, at, at + 8000) < 1e-3) ++silent;
        }
        EXPECT_EQ(silent, 0) << "half seconds of the call missing from the track";
    }
}

// A disk that fills in the last seconds of a call and is still full at the stop: what the tracks
// kept in memory for it cannot be written when they are finished. The user is told once, with what
// it cost, and what was written before stays readable.
TEST(Session, ADiskStillFullAtTheStopIsToldWithWhatItCost) {
    const Meeting meeting = meetingNamed("Cheio no fim", "Zoom");
    test::SmallDisk disk(Paths::meeting(meeting.id), 8 << 20);
    if (!disk.mounted()) SONAVEL_SKIP_MISSING(disk.why());
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 60));
    Alerted alerts;
    Session::Options options = transcribingNothing();
    options.livePeriod = 200ms;
    Session session(meeting, options);
    session.start();
    ASSERT_TRUE(callUnderWay(server, session));
    ASSERT_TRUE(disk.fill());
    std::this_thread::sleep_for(2000ms);
    const Meeting m = session.stop();
    EXPECT_EQ(alerts.count("Gravação interrompida"), 0) << alerts.all();
    EXPECT_EQ(alerts.count("Gravação incompleta em Cheio no fim: não consegui gravar os últimos "), 1) << alerts.all();
    EXPECT_NE(alerts.all().find(" s de eu.caf"), std::string::npos) << alerts.all();
    for (const auto& writer : {session.micWriter(), session.sysWriter()}) {
        SCOPED_TRACE(writer->url().filename().string());
        EXPECT_GT(writer->lostFrames(), 16000) << "the disk was full for two seconds before the stop";
        const auto track = loadSamples(writer->url());
        EXPECT_GT(toneEnergy(track, 440, onset(track), std::min(track.size(), onset(track) + 8000)), 1e-3)
            << "what was written before the disk filled";
    }
}

// A disk full for longer than the tracks may keep in memory (here a second), in the middle of a
// call: the user is told while the call goes on, and once they free some room both tracks take the
// call again at its time, to the stop. What was lost meanwhile is silence, told at the stop.
TEST(Session, ADiskFullForLongerThanTheTracksHoldRecordsAgainOnceThereIsRoom) {
    const Meeting meeting = meetingNamed("Disco lotado", "Zoom");
    test::SmallDisk disk(Paths::meeting(meeting.id), 8 << 20);
    if (!disk.mounted()) SONAVEL_SKIP_MISSING(disk.why());
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 60));
    Alerted alerts;
    Notices notices;
    Session::Options options = transcribingNothing();
    options.livePeriod = 200ms;
    options.heldOnFullDisk = 1000ms;
    Session session(meeting, options);
    std::atomic<int> failed{0};
    QObject::connect(&session, &Session::recordingFailed, [&](const QString&) { ++failed; });
    session.start();
    ASSERT_TRUE(callUnderWay(server, session));
    ASSERT_TRUE(disk.fill());
    const std::string notice = "Sonavel: O disco encheu durante a gravação (Disco lotado)";
    const bool told = pollUntil(
        [&] {
            return notices.onScreen(notice) == 1 && session.micWriter()->lostFrames() > 16000 &&
                   session.sysWriter()->lostFrames() > 16000;
        },
        20s);
    disk.freeRoom();
    ASSERT_TRUE(told) << alerts.all();
    EXPECT_EQ(failed.load(), 0) << "the full disk ended the recording";
    // Once there is room, the notice goes and both tracks are written again.
    EXPECT_TRUE(pollUntil([&] { return notices.onScreen(notice) == 0; }, 10s)) << "the full disk is still told";
    const std::int64_t lost[] = {session.micWriter()->lostFrames(), session.sysWriter()->lostFrames()};
    std::this_thread::sleep_for(3000ms);
    const Meeting m = session.stop();
    const double ran = session.ranSeconds().value_or(0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(alerts.count("Gravação interrompida"), 0) << alerts.all();
    EXPECT_EQ(notices.shown(notice), 1);
    EXPECT_EQ(alerts.count("Gravação incompleta em Disco lotado: não consegui gravar "), 1) << alerts.all();
    EXPECT_EQ(alerts.all().find("os últimos"), std::string::npos) << "the loss was not at the end: " << alerts.all();
    int i = 0;
    for (const auto& writer : {session.micWriter(), session.sysWriter()}) {
        SCOPED_TRACE(writer->url().filename().string());
        EXPECT_EQ(writer->lostFrames(), lost[i++]) << "lost after the room came back";
        const auto track = loadSamples(writer->url());
        EXPECT_NEAR(double(track.size()) / 16000.0, ran, 0.5) << "the track is not as long as the recording";
        // The call, in the last two seconds before the stop.
        ASSERT_GT(track.size(), 16000u * 3);
        for (std::size_t at = track.size() - 16000 * 3; at + 8000 <= track.size() - 8000; at += 8000) {
            EXPECT_GT(toneEnergy(track, 440, at, at + 8000), 1e-3) << "the call is missing at " << double(at) / 16000.0 << " s";
        }
    }
}

// The meeting's folder deleted by hand in the middle of the call (freeing room by removing the
// meetings' folders): both tracks are back in it, whole, well before the call ends, and the
// recording goes on without a word to the user.
TEST(Session, BothTracksComeBackWholeWhenTheMeetingsFolderIsDeletedDuringTheCall) {
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 30));
    Alerted alerts;
    Session::Options options = transcribingNothing();
    options.livePeriod = 200ms;
    Session session(meetingNamed("Apagada", "Zoom"), options);
    session.start();
    ASSERT_TRUE(callUnderWay(server, session));
    const std::filesystem::path folder = Paths::meeting(session.meeting().id);
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(pollUntil(
        [&] {
            return std::filesystem::exists(folder / "eu.caf") &&
                   std::filesystem::exists(folder / "outros.caf");
        },
        5s));
    std::this_thread::sleep_for(1000ms);
    const Meeting m = session.stop();
    EXPECT_EQ(alerts.count("Gravação interrompida"), 0);
    for (const auto& writer : {session.micWriter(), session.sysWriter()}) {
        const auto track = loadSamples(writer->url());
        EXPECT_NEAR(double(track.size()), double(writer->frames()), 16000 * 0.1) << writer->url();
        // Sound before the deletion and after it.
        EXPECT_GT(toneEnergy(track, 440, 0, track.size() / 2), 1e-3) << writer->url();
        EXPECT_GT(toneEnergy(track, 440, track.size() - 8000), 1e-3) << writer->url();
    }
}

// The disk under the meeting's folder unmounted in the middle of the call while the tracks are
// open on it: they would go on being written where no path reaches, and be gone with the last
// of them closed. Both are back in the folder, whole, and the recording goes on there.
TEST(Session, BothTracksStayInTheMeetingsFolderWhenTheDiskUnderItIsUnmountedDuringTheCall) {
    const Meeting meeting = meetingNamed("Desmontado", "Zoom");
    const std::filesystem::path folder = Paths::meeting(meeting.id);
    test::SmallDisk disk(folder, 64 << 20);
    if (!disk.mounted()) SONAVEL_SKIP_MISSING(disk.why());
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("call.wav"), 440, 30));
    Alerted alerts;
    Session::Options options = transcribingNothing();
    options.livePeriod = 200ms;
    Session session(meeting, options);
    session.start();
    ASSERT_TRUE(callUnderWay(server, session));
    ASSERT_TRUE(disk.detach());
    EXPECT_TRUE(pollUntil(
        [&] {
            return std::filesystem::exists(folder / "eu.caf") &&
                   std::filesystem::exists(folder / "outros.caf");
        },
        5s))
        << "the tracks are only on the unmounted disk";
    std::this_thread::sleep_for(1000ms);
    const Meeting m = session.stop();
    EXPECT_EQ(alerts.count("Gravação interrompida"), 0);
    for (const auto& writer : {session.micWriter(), session.sysWriter()}) {
        SCOPED_TRACE(writer->url().filename().string());
        EXPECT_EQ(writer->writeFailures(), 0);
        const auto track = loadSamples(writer->url());
        EXPECT_NEAR(double(track.size()), double(writer->frames()), 16000 * 0.1);
        // Sound before the unmount and after it.
        EXPECT_GT(toneEnergy(track, 440, 0, track.size() / 2), 1e-3);
        EXPECT_GT(toneEnergy(track, 440, track.size() - 8000), 1e-3);
    }
}

// Live transcription that cannot keep up (a machine that runs short): a track that can no longer
// be written is still reported at once, and the call track still gets its turn.
TEST(Session, AFullDiskIsReportedWhileLiveTranscriptionFallsBehind) {
    START_LOOPBACK_SERVER(server);
    struct Case {
        const char* name;
        // How long a chunk of the microphone takes to transcribe.
        std::chrono::seconds micChunk;
        bool callTrackTranscribed;
    };
    const Case cases[] = {
        // Longer than the next chunk takes to gather: the microphone always has one waiting.
        {"slower than the audio", 20s, true},
        // The engine busy with an earlier meeting's processing, or still loading its model.
        {"one transcription that does not end", 300s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Alerted alerts;
        std::mutex slowMutex;
        std::condition_variable slowWake;
        bool slow = true;
        std::atomic<int> callChunks{0};
        Session::Options options;
        options.livePeriod = 200ms;
        options.transcribe = [&](const std::vector<float>&, double, Channel channel) {
            if (channel == Channel::others) {
                ++callChunks;
            } else {
                std::unique_lock lock(slowMutex);
                slowWake.wait_for(lock, c.micChunk, [&] { return !slow; });
            }
            return std::vector<Segment>{};
        };
        Session session(meetingNamed("Lenta", "Zoom"), options);
        std::atomic<int> failed{0};
        QObject::connect(&session, &Session::recordingFailed, [&](const QString&) { ++failed; });
        // The disk is "full" after 30 s of track: once the first chunk is being transcribed.
        auto full = std::make_optional<test::FileSizeLimit>(4096 + 16000 * 2 * 30);
        ASSERT_TRUE(full->set());
        session.start();
        const bool reported = pollUntil(
            [&] { return failed.load() == 1 && (!c.callTrackTranscribed || callChunks.load() >= 1); }, 110s);
        full.reset();
        {
            std::lock_guard lock(slowMutex);
            slow = false;
        }
        slowWake.notify_all();
        EXPECT_TRUE(reported) << "full disk reported: " << failed.load() << ", call chunks: " << callChunks.load();
        EXPECT_EQ(alerts.count("Gravação interrompida em Lenta: não consegui gravar "), 1);
        const Meeting m = session.stop();
        for (const char* name : {"eu.caf", "outros.caf"}) {
            EXPECT_GT(loadSamples(Paths::meeting(m.id) / name).size(), 16000u * 25) << name;
        }
    }
}

// Where a tone first sounds in a track, in seconds; -1 when it never does.
double firstSound(const std::vector<float>& x, double hz) {
    for (std::size_t at = 0; at + 1600 <= x.size(); at += 800)
        if (toneEnergy(x, hz, at, at + 1600) > 0.01) return double(at) / 16000.0;
    return -1.0;
}

// Joins the server's files `parts` (named without ".wav"), one after the other, into `into`; what
// the command answered.
int joinedInto(PulseServer& server, std::initializer_list<const char*> parts, const char* into) {
    std::string files;
    for (const char* part : parts) files += test::shellQuote(server.file(std::string(part) + ".wav").string()) + " ";
    return test::runCommand("sox " + files + test::shellQuote(server.file(into).string()));
}

// The app, in a forked child the test can freeze or kill: records `meeting`, writes in
// `startedFile` the moment the recording started, then runs `meanwhile` and ends the child.
[[noreturn]] void recordInThisChild(const Meeting& meeting, const std::filesystem::path& startedFile,
                                    const std::function<void(Session&, std::chrono::steady_clock::time_point)>& meanwhile) {
    Session::Options options = transcribingNothing();
    Session session(meeting, options);
    try {
        session.start();
    } catch (const std::exception& e) {
        // Said here and ended here: the child must never go on to the tests after this one.
        std::fprintf(stderr, "the recording did not start: %s\n", e.what());
        _exit(1);
    }
    const auto started = std::chrono::steady_clock::now();
    std::ofstream(startedFile) << std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    meanwhile(session, started);
    _exit(0);
}

// The moment the child's recording started, once it has written it; none if it never does.
std::optional<std::chrono::steady_clock::time_point> childStarted(const std::filesystem::path& startedFile) {
    std::optional<std::chrono::steady_clock::time_point> started;
    pollUntil(
        [&] {
            long long ns = 0;
            if (!(std::ifstream(startedFile) >> ns)) return false;
            started = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
            return true;
        },
        60s);
    return started;
}

// Each track's length and where each of `tones` first sounds in it, for a failure's report.
std::string whereTheTonesLie(const std::vector<float>& mic, const std::vector<float>& call,
                             std::initializer_list<int> tones) {
    std::string held;
    for (const auto& [name, track] : {std::pair{"eu.caf", &mic}, std::pair{"outros.caf", &call}}) {
        char part[64];
        std::snprintf(part, sizeof part, "\n%s: %.2f s long", name, double(track->size()) / 16000.0);
        held += part;
        const char* between = "; ";
        for (const int tone : tones) {
            std::snprintf(part, sizeof part, "%s%d Hz at %.2f s", between, tone, firstSound(*track, tone));
            held += part;
            between = ", ";
        }
    }
    return held;
}

// The child's recording as a clock: waiting until a moment of it, and the moment now, in seconds
// from its start.
struct SinceStart {
    std::chrono::steady_clock::time_point started;
    void at(double seconds) const {
        std::this_thread::sleep_until(
            started + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
    double since() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }
};

// The sound server stops for some seconds (frozen, or starved on a loaded machine) while the app
// runs on; once it runs again it hands over what it held in a burst. The recording goes on, and
// what is played afterwards lies at the same place in both tracks.
TEST(Session, BothTracksStayAlignedAfterTheSoundServerStalls) {
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("before.wav"), 440, 3));
    ASSERT_TRUE(test::makeTone(server.file("after.wav"), 880, 3));
    Session::Options options = transcribingNothing();
    Session session(meetingNamed("Pausa", "Zoom"), options);
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    session.start();
    std::this_thread::sleep_for(1s);
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("before.wav")), "zoom");
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(6s);
    ::kill(server.pid(), SIGCONT);
    std::this_thread::sleep_for(2s);
    const double played = elapsed();
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("after.wav")), "zoom");
    std::this_thread::sleep_for(5s);
    const double seconds = elapsed();
    const Meeting m = session.stop();

    const auto mic = loadSamples(Paths::meeting(m.id) / "eu.caf");
    const auto call = loadSamples(Paths::meeting(m.id) / "outros.caf");
    EXPECT_NEAR(double(mic.size()) / 16000.0, seconds, 1.0);
    EXPECT_NEAR(double(call.size()) / 16000.0, seconds, 1.0);
    const double micAfter = firstSound(mic, 880);
    const double callAfter = firstSound(call, 880);
    ASSERT_GE(callAfter, 0);
    ASSERT_GE(micAfter, 0);
    EXPECT_NEAR(callAfter, played, 1.0);
    EXPECT_LE(std::fabs(micAfter - callAfter), 0.25) << "mic at " << micAfter << " s, call at " << callAfter << " s";
}

// The app itself stands still for a while (frozen, as a laptop's processes are around a sleep, or
// starved of the processor) while the sound server goes on. What was said meanwhile waits in the
// server and reaches the tracks at its own time once the app runs again; both tracks keep their
// length and their alignment.
TEST(Session, AnAppFrozenMidCallKeepsWhatWasSaidMeanwhileAtItsTime) {
    // The recording runs in a forked child, and the sound server's client library refuses to work
    // in a child of a process that already used it: with other tests before it here, this one runs
    // in a fresh process.
    SONAVEL_IN_OWN_PROCESS();
    START_LOOPBACK_SERVER(server);
    // The call, one stream from before the pause to after it: a tone at 0 s, one at 4 s (while the
    // app stands still) and one at 14 s.
    ASSERT_TRUE(test::makeTone(server.file("before.wav"), 440, 2));
    ASSERT_TRUE(test::makeTone(server.file("during.wav"), 660, 2));
    ASSERT_TRUE(test::makeTone(server.file("after.wav"), 880, 2));
    ASSERT_TRUE(test::makeTone(server.file("quiet2.wav"), 440, 2, 0));
    ASSERT_TRUE(test::makeTone(server.file("quiet8.wav"), 440, 8, 0));
    ASSERT_EQ(joinedInto(server, {"before", "quiet2", "during", "quiet8", "after"}, "call.wav"), 0);
    const Meeting meeting = meetingNamed("Congelada", "Zoom");
    const std::filesystem::path startedFile = server.file("started");
    constexpr double total = 22;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        recordInThisChild(meeting, startedFile, [&](Session& session, std::chrono::steady_clock::time_point started) {
            while (std::chrono::steady_clock::now() - started < std::chrono::duration<double>(total))
                std::this_thread::sleep_for(50ms);
            (void)session.stop();
        });
    }
    const auto started = childStarted(startedFile);
    if (!started) ::kill(child, SIGKILL);
    ASSERT_TRUE(started) << "the recording never started";
    const SinceStart recording{*started};
    recording.at(1);
    const double played = recording.since();
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
    recording.at(4);
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    recording.at(12);
    ::kill(child, SIGCONT);
    const double during = played + 4;
    const double after = played + 14;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the app ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);

    const auto mic = loadSamples(Paths::meeting(meeting.id) / "eu.caf");
    const auto call = loadSamples(Paths::meeting(meeting.id) / "outros.caf");
    // What each track holds, for a failure seen once on a loaded machine.
    const std::string held = whereTheTonesLie(mic, call, {440, 660, 880});
    SCOPED_TRACE("the call played from " + std::to_string(played) + " s" + held);
    for (const auto& [name, track] : {std::pair{"eu.caf", &mic}, std::pair{"outros.caf", &call}}) {
        SCOPED_TRACE(name);
        EXPECT_NEAR(double(track->size()) / 16000.0, total, 1.0);
        EXPECT_NEAR(firstSound(*track, 660), during, 1.0) << "what was said while the app stood still";
        EXPECT_NEAR(firstSound(*track, 880), after, 1.0);
    }
    EXPECT_LE(std::fabs(firstSound(mic, 880) - firstSound(call, 880)), 0.25);
    EXPECT_LE(std::fabs(firstSound(mic, 660) - firstSound(call, 660)), 0.25);
}

// The laptop sleeps for a minute in the middle of a call: the app, the sound server and the call
// app all stand still together, and then go on. Both tracks go on recording, keep the recording's
// length, in step with each other, and nothing warns of a track that stopped. (Where the call's
// end lies, or whether it is heard at all, is not asked: the test server's clock goes on while it
// stands still, and once it runs again it plays out at once, or drops, what the call app had
// handed it; a real sleep stops that clock too.)
TEST(Session, ACallThroughWhichTheMachineSleptGoesOnInBothTracksInStep) {
    SONAVEL_IN_OWN_PROCESS();
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("before.wav"), 440, 2));
    ASSERT_TRUE(test::makeTone(server.file("quiet.wav"), 440, 3, 0));
    ASSERT_TRUE(test::makeTone(server.file("after.wav"), 880, 3));
    ASSERT_EQ(joinedInto(server, {"before", "quiet", "after"}, "call.wav"), 0);
    const Meeting meeting = meetingNamed("Dormiu", "Zoom");
    const std::filesystem::path startedFile = server.file("started");
    const std::filesystem::path alertsFile = server.file("alerts");
    constexpr double asleep = 60;
    constexpr double total = asleep + 12;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A group of its own, which this process keeps from being orphaned: stopped in an orphaned
        // group (a test process its launcher left), the child would be sent a hangup.
        ::setpgid(0, 0);
        Alerted childAlerts;
        recordInThisChild(meeting, startedFile, [&](Session& session, std::chrono::steady_clock::time_point started) {
            while (std::chrono::steady_clock::now() - started < std::chrono::duration<double>(total))
                std::this_thread::sleep_for(50ms);
            (void)session.stop();
            std::ofstream(alertsFile) << childAlerts.all();
        });
    }
    const auto started = childStarted(startedFile);
    if (!started) ::kill(child, SIGKILL);
    ASSERT_TRUE(started) << "the recording never started";
    const SinceStart recording{*started};
    recording.at(1);
    const double callFrom = recording.since();
    const int call = server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
    ASSERT_GT(call, 0);
    recording.at(3.5);
    // Everything stops at once, as the system's freezer does before a sleep.
    ASSERT_EQ(::kill(-call, SIGSTOP), 0);
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    const double slept = recording.since();
    recording.at(3.5 + asleep);
    ::kill(server.pid(), SIGCONT);
    ::kill(child, SIGCONT);
    ::kill(-call, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the app ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);

    const auto mic = loadSamples(Paths::meeting(meeting.id) / "eu.caf");
    const auto sys = loadSamples(Paths::meeting(meeting.id) / "outros.caf");
    const std::string held = whereTheTonesLie(mic, sys, {440, 880});
    SCOPED_TRACE("the call played from " + std::to_string(callFrom) + " s, the machine slept at " +
                 std::to_string(slept) + " s" + held);
    for (const auto& [name, track] : {std::pair{"eu.caf", &mic}, std::pair{"outros.caf", &sys}}) {
        SCOPED_TRACE(name);
        EXPECT_NEAR(double(track->size()) / 16000.0, total, 1.0);
        EXPECT_NEAR(firstSound(*track, 440), callFrom, 1.0);
    }
    EXPECT_LE(std::fabs(firstSound(mic, 440) - firstSound(sys, 440)), 0.25);
    std::string alerts;
    std::getline(std::ifstream(alertsFile), alerts, '\0');
    EXPECT_EQ(alerts.find("não está chegando"), std::string::npos) << alerts;
}

// The app is killed mid-call (SIGKILL, as the system does to a process that hangs at logout): both
// tracks, never finished, read up to about the moment of the kill once completed, with what was
// said until just before it, at the same place in each.
TEST(Session, TracksOfARecordingKilledMidCallHoldEverythingUpToTheKill) {
    SONAVEL_IN_OWN_PROCESS();
    START_LOOPBACK_SERVER(server);
    // A tone at 0 s, and another from 4 s that goes on past the kill at 7 s.
    ASSERT_TRUE(test::makeTone(server.file("first.wav"), 440, 2));
    ASSERT_TRUE(test::makeTone(server.file("quiet.wav"), 440, 2, 0));
    ASSERT_TRUE(test::makeTone(server.file("last.wav"), 880, 10));
    ASSERT_EQ(joinedInto(server, {"first", "quiet", "last"}, "call.wav"), 0);
    const Meeting meeting = meetingNamed("Derrubada", "Zoom");
    const std::filesystem::path startedFile = server.file("started");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        recordInThisChild(meeting, startedFile, [](Session&, std::chrono::steady_clock::time_point) {
            for (;;) std::this_thread::sleep_for(50ms);  // until the kill
        });
    }
    const auto started = childStarted(startedFile);
    if (!started) ::kill(child, SIGKILL);
    ASSERT_TRUE(started) << "the recording never started";
    const SinceStart recording{*started};
    recording.at(1);
    const double played = recording.since();
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("call.wav")), "zoom");
    recording.at(7);
    const double killed = recording.since();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    const auto folder = Paths::meeting(meeting.id);
    std::vector<std::vector<float>> tracks;
    for (const char* name : {"eu.caf", "outros.caf"}) {
        SCOPED_TRACE(name);
        const std::optional<std::int64_t> frames = platform::AudioFileWriter::completeInterrupted(folder / name);
        ASSERT_TRUE(frames) << "the cut track could not be completed";
        EXPECT_NEAR(double(*frames) / 16000.0, killed, 1.0) << "what the track holds against when it was cut";
        const auto samples = loadSamples(folder / name);
        EXPECT_NEAR(double(samples.size()), double(*frames), 64.0);
        EXPECT_NEAR(firstSound(samples, 880), played + 4, 1.0);
        // What was said in the last second before the kill.
        const double end = killed - 0.5;
        EXPECT_GT(toneEnergy(samples, 880, std::size_t((end - 1) * 16000), std::size_t(end * 16000)), 1e-3)
            << "the last second before the kill is missing";
        tracks.push_back(samples);
    }
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_LE(std::fabs(firstSound(tracks[0], 880) - firstSound(tracks[1], 880)), 0.25);
    EXPECT_LE(std::fabs(firstSound(tracks[0], 440) - firstSound(tracks[1], 440)), 0.25);
}

// Watches the track files' syncs while it lives; `failing` names a track whose syncs fail with `code`.
class TrackSyncs {
public:
    explicit TrackSyncs(const std::string& failing = "", int code = 0) {
        std::lock_guard lock(trackSyncsMutex);
        trackSyncs.clear();
        failingTrack = failing;
        failingWith = code;
        watchingTrackSyncs = true;
    }
    ~TrackSyncs() {
        letGo();
        watchingTrackSyncs = false;
        std::lock_guard lock(trackSyncsMutex);
        failingTrack.clear();
        failingWith = 0;
    }
    TrackSyncs(const TrackSyncs&) = delete;
    TrackSyncs& operator=(const TrackSyncs&) = delete;

    // The named track's syncs hang from now on, until letGo().
    void hang(const std::string& name) {
        std::lock_guard lock(trackSyncsMutex);
        hangingTrack = name;
    }
    void letGo() {
        std::lock_guard lock(trackSyncsMutex);
        hangingTrack.clear();
        trackSyncLetGo.notify_all();
    }
    int hanging() const {
        std::lock_guard lock(trackSyncsMutex);
        return hangingSyncs;
    }

    // The sizes the named track's file had at each of its syncs, in order.
    std::vector<long long> sizes(const std::string& name) const {
        std::lock_guard lock(trackSyncsMutex);
        std::vector<long long> out;
        for (const auto& [track, size] : trackSyncs)
            if (track == name) out.push_back(size);
        return out;
    }
};

// The machine loses power mid-call (a battery gone flat): what the tracks hold on the disk then is
// what was synced. While the call records, each track's file is handed to the disk every few
// seconds with what it holds, so a power cut loses at most those seconds, not the half minute or
// more the kernel's write-back leaves in memory.
TEST(Session, EachTrackIsOnTheDiskUpToTheLastFewSecondsWhileTheCallRecords) {
    START_LOOPBACK_SERVER(server);
    TrackSyncs syncs;
    Session::Options options = transcribingNothing();
    options.livePeriod = 500ms;
    Session session(meetingNamed("Sem bateria", "Zoom"), options);
    session.start();
    // Ten seconds of each track (the null output's monitor delivers silence all along).
    ASSERT_TRUE(pollUntil(
        [&] { return session.micWriter()->frames() > 10 * 16000 && session.sysWriter()->frames() > 10 * 16000; },
        60s));
    // Generous against the session's period of half a second: four seconds of track, in bytes.
    const long long bound = 4 * 16000 * 2;
    for (const auto& writer : {session.micWriter(), session.sysWriter()}) {
        const std::string name = writer->url().filename().string();
        SCOPED_TRACE(name);
        // The last sync holds all but the last few seconds of what the file holds now.
        const bool recent = pollUntil(
            [&] {
                const auto sizes = syncs.sizes(name);
                return !sizes.empty() && (long long)std::filesystem::file_size(writer->url()) - sizes.back() <= bound;
            },
            30s);
        const auto sizes = syncs.sizes(name);
        ASSERT_FALSE(sizes.empty()) << "the track never went to the disk while it recorded";
        EXPECT_TRUE(recent) << "the last sync left more than a few seconds of the track in memory";
        EXPECT_LE(sizes.front(), bound) << "the first seconds of the call waited too long for the disk";
        for (std::size_t i = 1; i < sizes.size(); ++i) {
            EXPECT_GE(sizes[i], sizes[i - 1]);
            EXPECT_LE(sizes[i] - sizes[i - 1], bound) << "more than a few seconds of the call between two syncs";
        }
    }
    const Meeting m = session.stop();
    for (const char* name : {"eu.caf", "outros.caf"}) EXPECT_GT(loadSamples(Paths::meeting(m.id) / name).size(), 10u * 16000) << name;
}

// A disk that refuses to take a track (an input/output error, a disk pulled out) ends the
// recording as a write it refused does, told once, with both tracks readable up to there. A file
// system with nothing to sync is no failure.
TEST(Session, ASyncTheDiskRefusesEndsTheRecordingAsAFailedWriteDoes) {
    START_LOOPBACK_SERVER(server);
    struct Case {
        int code;
        const char* alert;  // empty: the recording goes on
    };
    for (const Case& c : {Case{EIO, "Gravação interrompida em Pane: não consegui gravar outros.caf: o disco falhou ao "
                                    "gravar (erro de entrada e saída)"},
                          Case{ENODEV, "Gravação interrompida em Pane: não consegui gravar outros.caf: o disco foi "
                                       "desconectado"},
                          Case{EINVAL, ""}}) {
        SCOPED_TRACE(std::strerror(c.code));
        Alerted alerts;
        TrackSyncs syncs("outros.caf", c.code);
        Session::Options options = transcribingNothing();
        options.livePeriod = 200ms;
        Session session(meetingNamed("Pane", "Zoom"), options);
        std::atomic<int> failed{0};
        QObject::connect(&session, &Session::recordingFailed, [&](const QString&) { ++failed; });
        session.start();
        if (*c.alert) {
            ASSERT_TRUE(pollUntil([&] { return failed.load() == 1; }, 30s)) << alerts.all();
            EXPECT_EQ(alerts.count(c.alert), 1) << alerts.all();
            EXPECT_GE(session.sysWriter()->writeFailures(), 1);
        } else {
            ASSERT_TRUE(pollUntil([&] { return syncs.sizes("outros.caf").size() >= 5; }, 30s));
            EXPECT_EQ(failed.load(), 0);
            EXPECT_EQ(alerts.count("Gravação interrompida"), 0) << alerts.all();
            EXPECT_EQ(session.sysWriter()->writeFailures(), 0);
        }
        const Meeting m = session.stop();
        EXPECT_LE(failed.load(), 1);
        for (const char* name : {"eu.caf", "outros.caf"}) EXPECT_NO_THROW(loadSamples(Paths::meeting(m.id) / name)) << name;
    }
}

// The battery dies right after "Parar": what each track file holds at the stop, its last seconds
// and its finished header, is on the disk by the time the meeting is handed on, not when the
// kernel gets to it.
TEST(Session, EachTrackIsOnTheDiskWholeWhenTheStopReturns) {
    START_LOOPBACK_SERVER(server);
    TrackSyncs syncs;
    Session::Options options = transcribingNothing();
    options.livePeriod = std::chrono::hours(1);  // no sync during the call: only the stop's
    Session session(meetingNamed("Fim da bateria", "Zoom"), options);
    session.start();
    ASSERT_TRUE(pollUntil(
        [&] { return session.micWriter()->frames() > 2 * 16000 && session.sysWriter()->frames() > 2 * 16000; },
        60s));
    const Meeting m = session.stop();
    for (const char* name : {"eu.caf", "outros.caf"}) {
        SCOPED_TRACE(name);
        const auto sizes = syncs.sizes(name);
        ASSERT_FALSE(sizes.empty()) << "the stopped track was left to the kernel's write-back";
        EXPECT_EQ(sizes.back(), (long long)std::filesystem::file_size(Paths::meeting(m.id) / name))
            << "the last sync came before the file was finished";
    }
}

// A disk that stops answering in the middle of a sync (a failing drive, a network folder gone)
// holds that sync only: the meters on screen and the track checks go on meanwhile, and once the
// disk answers again the recording ends with both tracks whole.
TEST(Session, ASyncHangingOnTheDiskHoldsNeitherTheMetersNorTheChecks) {
    START_LOOPBACK_SERVER(server);
    Session::Options options = transcribingNothing();
    options.livePeriod = 200ms;
    Session session(meetingNamed("Disco parado", "Zoom"), options);
    std::atomic<int> published{0};
    QObject::connect(&session, &Session::levelsChanged, [&] { ++published; });
    // Let go before the session ends, whatever the test finds.
    TrackSyncs syncs;
    syncs.hang("outros.caf");
    session.start();
    ASSERT_TRUE(pollUntil([&] { return syncs.hanging() == 1; }, 30s));
    const int before = published.load();
    EXPECT_TRUE(pollUntil([&] { return published.load() >= before + 20; }, 30s))
        << "the meters stood still while the disk hung";
    // The checks go on too: a track whose file is removed meanwhile is put back.
    const std::filesystem::path mic = session.micWriter()->url();
    std::filesystem::remove(mic);
    EXPECT_TRUE(pollUntil([&] { return std::filesystem::exists(mic); }, 30s))
        << "the track checks stood still while the disk hung";
    EXPECT_EQ(syncs.hanging(), 1) << "syncs piled up behind the one hanging";
    syncs.letGo();
    const Meeting m = session.stop();
    for (const char* name : {"eu.caf", "outros.caf"})
        EXPECT_GT(loadSamples(Paths::meeting(m.id) / name).size(), 0u) << name;
}

// The user stops while the sound server hangs: the recording ends without waiting for it, and
// both tracks keep what came in before and are finished files.
TEST(Session, AStopWhileTheSoundServerHangsEndsTheRecordingAndKeepsBothTracks) {
    START_LOOPBACK_SERVER(server);
    ASSERT_TRUE(test::makeTone(server.file("tone.wav"), 440, 30));
    Session::Options options = transcribingNothing();
    Session session(meetingNamed("Travada", "Zoom"), options);
    session.start();
    server.client("paplay", "-d callsink " + test::shellQuote(server.file("tone.wav")), "zoom");
    ASSERT_TRUE(pollUntil([&] { return session.micLevel() > 0.1f && session.callLevel() > 0.1f; }, 10s));
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(500ms);
    std::atomic<bool> stopped{false};
    Meeting m;
    std::thread stopper([&] {
        m = session.stop();
        stopped = true;
    });
    const bool inTime = pollUntil([&] { return stopped.load(); }, 20s);
    ::kill(server.pid(), SIGCONT);
    stopper.join();
    EXPECT_TRUE(inTime) << "the stop waited for the hung server";
    for (const char* track : {"eu.caf", "outros.caf"}) {
        SCOPED_TRACE(track);
        const auto file = Paths::meeting(m.id) / track;
        std::string head(68, '\0');
        std::ifstream(file, std::ios::binary).read(head.data(), 68);
        EXPECT_NE(head.substr(56, 8), std::string(8, '\xff')) << "the track was not finished";
        const auto samples = loadSamples(file);
        EXPECT_GT(toneEnergy(samples, 440), 1e-3);
        EXPECT_GT(samples.size(), 2u * 16000);
    }
}


// An input the user speaks into, in real time: a pipe input of the test's sound server at `rate`,
// into which a thread writes 20 ms clicks every 200 ms, noting the host time of each as it goes in.
// A call application records it as well (as during a call), so the server reads the pipe as it
// fills. (A null output's monitor, the loopback of the other tests, renders ahead before a stream
// connects, so what it held then never reaches a new stream; a real input has no such start.)
class SpeakingInput {
public:
    // hum: the amplitude of a low tone under the clicks, 0 for silence between them.
    SpeakingInput(PulseServer& server, const std::string& name, int rate, double hum = 0) : rate_(rate), hum_(hum) {
        const std::string fifo = server.file(name + ".fifo").string();
        loaded_ = server.pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo +
                               " format=s16le rate=" + std::to_string(rate) +
                               " channels=1 source_properties=device.bus=usb");
        if (!loaded_) return;
        server.client("parec", "-d " + name, "zoom");
        // Never blocking: a server that stops reading the pipe (PipeWire's graph standing still,
        // the server gone) would otherwise hold the speaker, and the test ending it, for good.
        // (Opened so, it fails while the server has not opened its end yet.)
        pollUntil([&] { return (fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0 || errno != ENXIO; }, 10s);
        if (fd_ < 0) return;
        speaker_ = std::thread([this] { speak(); });
    }
    ~SpeakingInput() { quiet(); }
    bool ready() const { return loaded_ && fd_ >= 0; }
    void quiet() {
        done_ = true;
        if (speaker_.joinable()) speaker_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::vector<std::uint64_t> clicks() const {
        std::lock_guard lock(mutex_);
        return clicks_;
    }

private:
    void speak() {
        const auto start = std::chrono::steady_clock::now();
        const int per = rate_ / 100;  // 10 ms
        const std::size_t bytes = std::size_t(per) * sizeof(std::int16_t);
        // The pipe is kept a quarter second ahead of the clock: PipeWire reads it a graph cycle
        // at a time and fills a cycle it finds empty with silence, so a writer held up for a moment
        // on a loaded machine would leave a hole no microphone has. (PulseAudio reads it as it
        // fills: nothing waits there.) Twice that waiting means the server does not read it: a
        // block with no room is lost, as a microphone's audio is that nobody records.
        constexpr long ahead = 25;
        std::vector<std::int16_t> block(static_cast<std::size_t>(per));
        for (long k = 0; !done_; ++k) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (k - ahead)));
            const long at = k % 20;
            for (int i = 0; i < per; ++i)
                block[std::size_t(i)] =
                    at < 2 ? std::int16_t(16000 * std::sin(2 * M_PI * 1000 * double(at * per + i) / double(rate_)))
                           : std::int16_t(32767 * hum_ * std::sin(2 * M_PI * 300 * double(k * per + i) / double(rate_)));
            int waiting = 0;
            if (::ioctl(fd_, FIONREAD, &waiting) < 0) waiting = 0;
            if (std::size_t(waiting) > 2 * ahead * bytes) continue;
            // Said when the server comes to it, after what waits before it.
            const std::uint64_t said =
                platform::monotonicNanoseconds() + std::uint64_t(double(waiting / 2) * 1e9 / double(rate_));
            // At most a pipe's atomic size: written whole, or not at all when there is no room.
            if (::write(fd_, block.data(), bytes) < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                break;
            }
            if (at == 0) {
                std::lock_guard lock(mutex_);
                clicks_.push_back(said);
            }
        }
    }

    int rate_;
    double hum_;
    bool loaded_ = false;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> clicks_;
    std::thread speaker_;
};

// Seconds into a track where each click begins.
std::vector<double> clicksIn(const std::vector<float>& track) {
    std::vector<double> heard;
    std::size_t loudLast = 0;
    for (std::size_t i = 0; i < track.size(); ++i) {
        if (std::fabs(track[i]) < 0.1f) continue;
        if (heard.empty() || i > loudLast + 1600) heard.push_back(double(i) / 16000.0);
        loudLast = i;
    }
    return heard;
}

// How many of the clicks said between `from` and `to` (host times) lie in the track within a tenth of
// a second of when they were said; each one missing fails the test.
int clicksAtTheirTimes(const std::vector<std::uint64_t>& said, const std::vector<double>& heard, const Session& session,
                       std::uint64_t from, std::uint64_t to) {
    const double origin = double(session.originHost()) / 1e9;
    int checked = 0;
    for (const std::uint64_t click : said) {
        if (click < from || click > to) continue;
        const double at = double(click) / 1e9 - origin;
        const bool found = std::any_of(heard.begin(), heard.end(), [&](double t) { return std::fabs(t - at) < 0.1; });
        EXPECT_TRUE(found) << "the click said " << at << " s into the recording is not in the track at that time";
        ++checked;
    }
    return checked;
}

// A track of 16-bit samples as `parec --raw` writes them, as floats.
std::vector<float> rawSamples(const std::filesystem::path& file) {
    const std::string bytes = test::readFile(file);
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        samples[i] = float(v) / 32768.0f;
    }
    return samples;
}

// Where a track falls silent for 2 ms or more between `from` and `to` (seconds), and for how many
// samples.
std::vector<std::pair<double, std::size_t>> holesIn(const std::vector<float>& track, double from, double to) {
    std::vector<std::pair<double, std::size_t>> holes;
    std::size_t quietFor = 0;
    const auto end = std::min(track.size(), std::size_t(std::max(0.0, to) * 16000));
    for (std::size_t i = std::size_t(std::max(0.0, from) * 16000); i < end; ++i) {
        const bool quiet = std::fabs(track[i]) < 1e-3f;
        if (!quiet && quietFor >= 32) holes.emplace_back(double(i - quietFor) / 16000.0, quietFor);
        quietFor = quiet ? quietFor + 1 : 0;
    }
    return holes;
}

// Whether a click begins in [from, to) (seconds).
bool clickWithin(const std::vector<double>& clicks, double from, double to) {
    const auto it = std::lower_bound(clicks.begin(), clicks.end(), from);
    return it != clicks.end() && *it < to;
}

// The shift that lays the most of `track`'s clicks in [from, to) onto clicks of `other` within 5 ms,
// and how many it lays there. The clicks come evenly, so shifts a whole number of periods apart
// may lay as many: of those, the one that lays them closest (the loopback's pace wanders a
// little, so clicks a period or more apart lie a few milliseconds off).
std::pair<double, int> shiftOnto(const std::vector<double>& track, const std::vector<double>& other, double from,
                                 double to) {
    std::pair<double, int> best{0.0, -1};
    double bestOff = 0;
    for (const double t : track) {
        if (t < from || t > to) continue;
        for (const double o : other) {
            if (std::fabs(o - t) > 10.0) continue;
            const double shift = o - t;
            int laid = 0;
            double off = 0;
            for (const double u : track) {
                if (u < from || u > to) continue;
                const auto it = std::lower_bound(other.begin(), other.end(), u + shift - 0.005);
                if (it == other.end() || *it >= u + shift + 0.005) continue;
                ++laid;
                off += std::fabs(*it - u - shift);
            }
            if (laid > best.second || (laid == best.second && off < bestOff)) {
                best = {shift, laid};
                bestOff = off;
            }
        }
    }
    return best;
}

// The user speaks from the recording's first instant: what the input delivered from the moment its
// stream is connected lies in the track at the times it was said.
TEST(Session, WhatTheMicrophoneHearsFromTheFirstInstantLiesInItsTrackAtItsTime) {
    PulseServer server({"module-null-sink sink_name=callsink sink_properties=device.description=Call"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    // PipeWire paces a pipe input by its own graph, so the moments this test writes are no measure there.
    if (server.isPipewire()) GTEST_SKIP() << "the pipe input's timing is the graph's under PipeWire";
    SpeakingInput mic(server, "pipemic", 48000);
    ASSERT_TRUE(mic.ready());
    ASSERT_TRUE(server.pactl("set-default-sink callsink"));
    ASSERT_TRUE(server.pactl("set-default-source pipemic"));
    std::this_thread::sleep_for(1s);
    Session::Options options = transcribingNothing();
    Session session(meetingNamed("Desde o início", "Zoom"), options);
    session.start();
    const std::uint64_t started = platform::monotonicNanoseconds();
    std::this_thread::sleep_for(3s);
    const std::uint64_t stopping = platform::monotonicNanoseconds();
    const Meeting m = session.stop();
    mic.quiet();

    const auto heard = clicksIn(loadSamples(Paths::meeting(m.id) / "eu.caf"));
    // Every click said once the microphone's stream was there, up to the stop.
    EXPECT_GE(clicksAtTheirTimes(mic.clicks(), heard, session, started, stopping - 300'000'000), 12);
}

// A headset plugged in mid-call becomes the default input, at a rate of its own (a Bluetooth
// headset's call profile at 16 kHz, a USB one at 44.1 kHz): the track goes on from the headset
// with no shift, no change of speed and no gap beyond the moment of the switch.
TEST(Session, AHeadsetAtAnotherRateTakenMidCallGoesOnInTheSameTrackAtItsTimes) {
    for (const int rate : {16000, 44100}) {
        SCOPED_TRACE(rate);
        PulseServer server({"module-null-sink sink_name=callsink sink_properties=device.description=Call"});
        if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
        if (server.isPipewire()) GTEST_SKIP() << "the pipe input's timing is the graph's under PipeWire";
        SpeakingInput builtIn(server, "builtin", 48000);
        ASSERT_TRUE(builtIn.ready());
        ASSERT_TRUE(server.pactl("set-default-sink callsink"));
        ASSERT_TRUE(server.pactl("set-default-source builtin"));
        std::this_thread::sleep_for(500ms);
        Session::Options options = transcribingNothing();
        Session session(meetingNamed("Fone", "Zoom"), options);
        session.start();
        const std::uint64_t started = platform::monotonicNanoseconds();
        std::this_thread::sleep_for(2s);
        SpeakingInput headset(server, "headset", rate);
        ASSERT_TRUE(headset.ready());
        ASSERT_TRUE(server.pactl("set-default-source headset"));
        const std::uint64_t switched = platform::monotonicNanoseconds();
        // The built-in microphone stops hearing the user once the headset is on.
        std::this_thread::sleep_for(300ms);
        builtIn.quiet();
        std::this_thread::sleep_for(3s);
        const std::uint64_t stopping = platform::monotonicNanoseconds();
        const Meeting m = session.stop();
        headset.quiet();

        const auto track = loadSamples(Paths::meeting(m.id) / "eu.caf");
        const double ran = double(stopping - session.originHost()) / 1e9;
        EXPECT_NEAR(double(track.size()) / 16000.0, ran, 0.5);
        const auto heard = clicksIn(track);
        EXPECT_GE(clicksAtTheirTimes(builtIn.clicks(), heard, session, started, switched - 300'000'000), 7);
        // The switch itself takes a moment; from a second after it every click is there.
        EXPECT_GE(clicksAtTheirTimes(headset.clicks(), heard, session, switched + 1'000'000'000, stopping - 300'000'000),
                  8);
    }
}


// Records what the call's output plays into `file` (raw 16 kHz mono), by a client of the server's
// other than this process: the reference the call's track is checked against. True once it records.
bool recordWhatTheCallPlays(PulseServer& server, const std::filesystem::path& file) {
    return server.client("parec",
                         "-d callsink.monitor --latency-msec=20 --raw --format=s16le --rate=16000 --channels=1 " +
                             test::shellQuote(file.string()),
                         "recorder") > 0 &&
           pollUntil([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 3200; }, 30s);
}

// A track holds the call up to its stop: at least until the stop was pressed (less the last
// block still on its way), at most until the stop returned, which a loaded machine can take
// well over half a second to reach as the captures drain.
void expectTheTrackLastsUntilTheStop(const std::vector<float>& track, double pressed, double stopped,
                                     const char* which) {
    const double seconds = double(track.size()) / 16000.0;
    EXPECT_GE(seconds, pressed - 0.5) << "the " << which << " track is shorter than the recording";
    EXPECT_LE(seconds, stopped + 0.5) << "the " << which << " track is longer than the recording";
}

// The call's track of a call that plays what the microphone hears (a loopback of a tenth of a
// second), against what the call played, recorded by another client, and against the microphone's
// track: it holds all the call played, nothing twice, in time, and no hole the call did not play;
// the microphone's track has no hole at all. `ran`: seconds from the origin to the stop; `clicks`:
// how many clicks at least each comparison must find.
void expectTheCallsTrackIsWhatItPlayed(const std::vector<float>& mic, const std::vector<float>& call,
                                       const std::vector<float>& playedTrack, double ran, int clicks) {
    const auto micHeard = clicksIn(mic);
    const auto callHeard = clicksIn(call);
    const auto played = clicksIn(playedTrack);

    // The call's track holds what the call played, all of it and nothing twice: one shift lays
    // every click of the one onto a click of the other. Audio the capture lost, or laid again,
    // leaves a click without its twin, or moves those after it away from the shift.
    const double from = 1.0;
    const double to = ran - 0.5;
    const auto onto = shiftOnto(callHeard, played, from, to);
    const double shift = onto.first;
    const int laid = onto.second;
    EXPECT_GE(laid, clicks);
    for (const double c : callHeard) {
        if (c < from || c > to) continue;
        EXPECT_TRUE(clickWithin(played, c + shift - 0.005, c + shift + 0.005))
            << "the call's track holds a click at " << c << " s that the call did not play then";
    }
    for (const double p : played) {
        const double c = p - shift;
        if (c < from || c > to) continue;
        EXPECT_TRUE(clickWithin(callHeard, c - 0.005, c + 0.005))
            << "the click the call played " << c << " s into the recording is not in the call's track";
    }
    // In time: the call hears each click after the loopback's tenth of a second or so, every one
    // the call played then. One the loopback lost or held back, missing there too, is its own.
    int aligned = 0;
    int heldBack = 0;
    for (double t : micHeard) {
        if (t < from || t > to) continue;
        const double early = t - 0.05;
        const double late = t + 0.25;
        const bool found = clickWithin(callHeard, early, late);
        if (!found && !clickWithin(played, early + shift, late + shift)) {
            ++heldBack;
            continue;
        }
        EXPECT_TRUE(found) << "the click at " << t << " s of the microphone's track is not in the call's";
        aligned += found;
    }
    EXPECT_GE(aligned + heldBack, clicks);
    // The hum under the clicks never stops: a stretch of silence in the microphone's track is a
    // hole. The call's has some only where the loopback ran dry, and then the call played them.
    for (const auto& [at, length] : holesIn(mic, 1.0, double(mic.size()) / 16000.0 - 0.5))
        ADD_FAILURE() << "the microphone's track has a hole of " << length << " samples at " << at << " s";
    const auto playedHoles = holesIn(playedTrack, 0, 1e9);
    for (const auto& [at, length] : holesIn(call, from, to)) {
        const bool played = std::any_of(playedHoles.begin(), playedHoles.end(),
                                        [&, at = at](const auto& h) { return std::fabs(h.first - shift - at) < 0.005; });
        EXPECT_TRUE(played) << "the call's track has a hole of " << length << " samples at " << at
                            << " s that the call did not play";
    }
}

// One meeting's run takes every core of the process (its thread pool at the app's thread count)
// and writes the store while the next call is recorded: both tracks of that call stay whole, in
// time and aligned, and the first meeting's result is there once.
TEST(Session, ACallRecordedWhileTheLastMeetingsRunTakesEveryCoreStaysWholeAndInTime) {
    PulseServer server({"module-null-sink sink_name=callsink sink_properties=device.description=Call"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-sink callsink"));
    // The user speaks into the microphone, and the call plays what the microphone hears (a
    // loopback of the server's own, another client than this process): both tracks hold the same
    // clicks, said at known times.
    SpeakingInput voice(server, "voice", 48000, 0.05);
    ASSERT_TRUE(voice.ready());
    ASSERT_TRUE(server.pactl("set-default-source voice"));
    // A loopback of a tenth of a second keeps playing while the voice it relays is held up for a
    // moment on a loaded machine, where one of a few tens of milliseconds runs dry.
    ASSERT_TRUE(server.pactl("load-module module-loopback source=voice sink=callsink latency_msec=100"));

    Session::Options options = transcribingNothing();
    Meeting first = meetingNamed("Primeira", "Zoom");
    {
        Session before(first, options);
        before.start();
        std::this_thread::sleep_for(2s);
        first = before.stop();
    }
    for (int i = 0; i < 4000; ++i) {
        Segment s;
        s.start = double(i);
        s.end = double(i) + 0.9;
        s.text = "palavra " + std::to_string(i);
        first.segments.push_back(s);
    }

    // The run of the first meeting: every thread of the pool busy, and the store written, for
    // the whole of the second call.
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    std::thread run([&] {
        while (!done) {
            platform::runtime::ThreadPool::parallelFor(platform::runtime::ThreadPool::threadCount() * 8, 1,
                                                       [&](std::size_t a, std::size_t b) {
                                                           volatile double x = 1;
                                                           for (std::size_t i = a; i < b; ++i)
                                                               for (int k = 0; k < 2'000'000 && !done; ++k) x = x * 1.0000001 + 1e-9;
                                                       });
        }
    });
    std::thread store([&] {
        while (!done) {
            if (Store::shared().save(first)) ++saves;
        }
    });

    // What the call really played, recorded by another client: should the loopback run dry all the
    // same, a click is missing or late there as well, and the call's track cannot be asked for it.
    const std::filesystem::path playedFile = server.file("played.raw");
    ASSERT_TRUE(recordWhatTheCallPlays(server, playedFile)) << "parec does not record the call's output";

    Session session(meetingNamed("Segunda", "Zoom"), options);
    session.start();
    const std::uint64_t started = platform::monotonicNanoseconds();
    std::this_thread::sleep_for(25s);
    const std::uint64_t stopping = platform::monotonicNanoseconds();
    const auto playedAtStop = std::filesystem::file_size(playedFile);
    const Meeting m = session.stop();
    const double stopped = double(platform::monotonicNanoseconds() - session.originHost()) / 1e9;
    done = true;
    run.join();
    store.join();
    voice.quiet();
    EXPECT_GT(saves.load(), 0);
    const auto stored = Store::shared().meeting(first.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->segments.size(), first.segments.size());

    const double ran = double(stopping - session.originHost()) / 1e9;
    const auto mic = loadSamples(Paths::meeting(m.id) / "eu.caf");
    const auto call = loadSamples(Paths::meeting(m.id) / "outros.caf");
    expectTheTrackLastsUntilTheStop(mic, ran, stopped, "microphone's");
    expectTheTrackLastsUntilTheStop(call, ran, stopped, "call's");
    EXPECT_GE(clicksAtTheirTimes(voice.clicks(), clicksIn(mic), session, started + 500'000'000, stopping - 300'000'000), 100);
    // The recording of what the call played reaches two seconds past the stop.
    EXPECT_TRUE(pollUntil([&] { return std::filesystem::file_size(playedFile) >= playedAtStop + 64000; }, 30s));
    const auto playedTrack = rawSamples(playedFile);

    expectTheCallsTrackIsWhatItPlayed(mic, call, playedTrack, ran, 100);
}

// The app's sound thread stands still for a few tenths of a second mid-call (starved of the
// processor on a loaded machine, too briefly to count as a frozen process) while the server goes
// on: what it kept meanwhile comes in a burst, each piece stamped as if just captured. It lies in
// both tracks at its own time: the call's track has no hole the call did not play and loses
// nothing after it, and both tracks stay aligned.
TEST(Session, WhatTheCallPlayedWhileTheAppsSoundThreadStoodStillLiesInItsPlace) {
    PulseServer server({"module-null-sink sink_name=callsink sink_properties=device.description=Call"});
    if (!server.available()) SONAVEL_SKIP_MISSING(server.why());
    ASSERT_TRUE(server.pactl("set-default-sink callsink"));
    SpeakingInput voice(server, "voice", 48000, 0.05);
    ASSERT_TRUE(voice.ready());
    ASSERT_TRUE(server.pactl("set-default-source voice"));
    ASSERT_TRUE(server.pactl("load-module module-loopback source=voice sink=callsink latency_msec=100"));
    const std::filesystem::path playedFile = server.file("played.raw");
    ASSERT_TRUE(recordWhatTheCallPlays(server, playedFile)) << "parec does not record the call's output";

    Session::Options options = transcribingNothing();
    Session session(meetingNamed("Parada", "Zoom"), options);
    session.start();
    const std::uint64_t started = platform::monotonicNanoseconds();
    std::this_thread::sleep_for(3s);
    for (const auto hold : {350ms, 450ms}) {
        ASSERT_TRUE(platform::SoundRecording::holdDeliveriesForTesting(hold, 10s));
        std::this_thread::sleep_for(3s);
    }
    const std::uint64_t stopping = platform::monotonicNanoseconds();
    const auto playedAtStop = std::filesystem::file_size(playedFile);
    const Meeting m = session.stop();
    const double stopped = double(platform::monotonicNanoseconds() - session.originHost()) / 1e9;
    voice.quiet();

    const double ran = double(stopping - session.originHost()) / 1e9;
    const auto mic = loadSamples(Paths::meeting(m.id) / "eu.caf");
    const auto call = loadSamples(Paths::meeting(m.id) / "outros.caf");
    expectTheTrackLastsUntilTheStop(mic, ran, stopped, "microphone's");
    expectTheTrackLastsUntilTheStop(call, ran, stopped, "call's");
    EXPECT_GE(clicksAtTheirTimes(voice.clicks(), clicksIn(mic), session, started + 500'000'000, stopping - 300'000'000), 35);
    EXPECT_TRUE(pollUntil([&] { return std::filesystem::file_size(playedFile) >= playedAtStop + 64000; }, 30s));
    expectTheCallsTrackIsWhatItPlayed(mic, call, rawSamples(playedFile), ran, 35);
}

}  // namespace
}  // namespace sonavel
