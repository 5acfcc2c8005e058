#pragma once

// What the benchmarks share: the clocks they print and a headless application model's services.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <QDBusConnection>

#include "Clocks.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Settings.h"

namespace sonavel::bench {

// A private sound server in `dir` with a call output ("callsink") and the microphone `micModule`
// (a source named `micName`), both made the defaults; this process is pointed at it. `env` prefixes
// the commands that talk to it. pid is -1 when it did not start.
struct SoundServer {
    int pid = -1;
    std::string env;
};

inline SoundServer startSoundServer(const std::filesystem::path& dir, const std::string& micModule,
                                    const std::string& micName) {
    const std::string socket = (dir / "native").string();
    SoundServer server;
    server.env = "HOME=" + dir.string() + " XDG_RUNTIME_DIR=" + dir.string() + " PULSE_SERVER=unix:" + socket + " ";
    const std::string start = "(" + server.env +
                              "pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=file:" +
                              dir.string() + "/pa.log -L 'module-native-protocol-unix auth-anonymous=1 socket=" + socket +
                              "' -L 'module-null-sink sink_name=callsink' -L " + micModule +
                              " >/dev/null 2>&1 & echo $!)";
    int pid = -1;
    if (FILE* pipe = ::popen(start.c_str(), "r")) {
        if (std::fscanf(pipe, "%d", &pid) != 1) pid = -1;
        ::pclose(pipe);
    }
    const std::string ask = server.env + "pactl info >/dev/null 2>&1";
    bool up = false;
    for (int i = 0; i < 200 && !up && pid > 0; ++i) {
        up = std::system(ask.c_str()) == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) return server;
    server.pid = pid;
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    const std::string defaults =
        server.env + "pactl set-default-sink callsink; " + server.env + "pactl set-default-source " + micName;
    (void)std::system(defaults.c_str());
    return server;
}

// Words the synthetic transcripts are made of (Portuguese, accents included).
inline constexpr const char* kWords[] = {"reunião", "cliente", "projeto", "prazo", "entrega", "equipe",
                                         "sistema", "dados", "versão", "teste", "produção", "semana",
                                         "vamos", "agora", "precisa", "gente"};

// Appends `segments` segments of 15 random words, 6 s apart, the two channels taking turns.
inline void addSpeech(Meeting& m, std::mt19937& rng, int segments) {
    std::uniform_int_distribution<int> pick(0, 15);
    for (int k = 0; k < segments; ++k) {
        Segment s;
        s.channel = k % 2 ? Channel::others : Channel::me;
        s.start = k * 6.0;
        s.end = s.start + 5.5;
        for (int w = 0; w < 15; ++w) s.text += std::string(kWords[pick(rng)]) + " ";
        m.segments.push_back(std::move(s));
    }
}

// `count` finished meetings of 40 segments, one every 6 hours back from now, stored for the
// sidebar; `shape` adds what a benchmark needs of each. How many were stored.
inline int addLibrary(Store& store, std::mt19937& rng, int count,
                      const std::function<void(Meeting&, int)>& shape = nullptr) {
    for (int i = 0; i < count; ++i) {
        Meeting m;
        m.title = "Reunião " + std::to_string(i);
        m.startedAt = now() - std::chrono::hours(6 * (i + 1));
        m.endedAt = m.startedAt + std::chrono::minutes(40);
        m.status = MeetingStatus::done;
        if (shape) shape(m, i);
        addSpeech(m, rng, 40);
        if (!store.save(m, "Bench", true)) return i;
    }
    return count;
}

// The machine's load beside the figures.
inline void printLoad() {
    std::printf("load: ");
    std::fflush(stdout);
    if (std::system("uptime") != 0) std::puts("?");
}

// The benchmark's store in `folder`, made once by `fill` (which returns how many meetings it stored)
// and kept for the next runs; SONAVEL_BENCH_REBUILD=1 makes it anew. XDG_DATA_HOME points at the
// folder, where the model looks for meeting folders.
inline std::unique_ptr<Store> openStore(const std::filesystem::path& folder, const std::function<int(Store&)>& fill) {
    namespace fs = std::filesystem;
    if (std::getenv("SONAVEL_BENCH_REBUILD")) fs::remove_all(folder);
    const bool fresh = !fs::exists(folder / "sonavel.sqlite");
    fs::create_directories(folder / "meetings");
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    auto store = std::make_unique<Store>(folder / "sonavel.sqlite", folder / "meetings");
    if (fresh) {
        const double t0 = wallSeconds();
        const int made = fill(*store);
        std::printf("made %d meetings in %.1f s\n", made, wallSeconds() - t0);
    }
    return store;
}

// The benchmark user's settings, in the benchmark's folder.
struct BenchUser {
    platform::UserDefaults defaults;
    Settings settings;
    explicit BenchUser(const std::filesystem::path& folder)
        : defaults(folder / "settings.json"), settings(defaults, folder.string(), "Ana Lima") {}
    // Not onboarded, so the model asks the desktop for no permissions, and keeping every
    // recording, so no retention sweep runs while the benchmark measures.
    void stayQuiet() {
        settings.setOnboarded(false);
        settings.setAudioRetentionDays(36500);
    }
};

// A model over the store that reaches nothing outside: no calls, no sessions, no sync, no desktop.
inline AppServices headlessServices(Store& store, Settings& settings, platform::UserDefaults& defaults,
                                    bool signedIn = false) {
    AppServices s;
    s.now = [] { return now(); };
    s.activeCallApp = [] { return std::optional<std::string>(); };
    s.makeSession = [](const Meeting&) -> std::unique_ptr<RecordingSession> { return nullptr; };
    s.signedIn = [signedIn] { return signedIn; };
    s.syncFull = s.syncPull = [] {};
    s.prepareWhisper = s.prepareSpeakers = [] {};
    s.finish = [](const Meeting& m, bool, bool) { return m; };
    s.notifications = std::make_shared<platform::NotificationCenter>(QDBusConnection("no-bus"), nullptr);
    s.agenda = std::make_shared<Agenda>(std::shared_ptr<platform::CalendarStore>());
    s.store = &store;
    s.settings = &settings;
    s.defaults = &defaults;
    return s;
}

}  // namespace sonavel::bench
