#pragma once

// A sound server of the test's own: a private PulseAudio with its own runtime folder and socket,
// started with the modules a test asks for and stopped by its pid, a child of the test's process
// until then. PULSE_SERVER points at it for the
// test's process, so the code under test and the command-line clients (paplay, parec, pactl) meet
// there and tests can run in parallel.
//
// With SONAVEL_SOUND_SERVER=pipewire the server is PipeWire with WirePlumber and its PulseAudio
// service (pipewire-pulse), as Debian's desktops run it: the same modules are loaded through pactl,
// and the daemons run in a session of their own, on a private session bus, with no hardware.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/EndOfThisProcess.h"
#include "tests/support/TestSupport.h"

extern "C" char** environ;

namespace sonavel::test {

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Whether the fixtures start PipeWire in place of PulseAudio (SONAVEL_SOUND_SERVER=pipewire).
inline bool pipewireWanted() {
    const char* server = std::getenv("SONAVEL_SOUND_SERVER");
    return server && std::string(server) == "pipewire";
}

class PulseServer {
public:
    // Each module is one "-L" argument, e.g. "module-null-sink sink_name=callsink".
    explicit PulseServer(const std::vector<std::string>& modules) : pipewire_(pipewireWanted()), modules_(modules) {
        const std::vector<std::string> programs =
            pipewire_ ? std::vector<std::string>{"pipewire", "pw-cli", "wireplumber", "pipewire-pulse", "pactl",
                                                 "dbus-run-session", "sox"}
                      : std::vector<std::string>{"pulseaudio", "pactl"};
        for (const auto& program : programs) {
            if (!haveProgram(program)) {
                why_ = program + " is not installed";
                return;
            }
        }
        ::chmod(dir_.path().c_str(), 0700);
        socket_ = (dir_ / "native").string();
        env_ = "HOME=" + shellQuote(dir_.path()) + " XDG_RUNTIME_DIR=" + shellQuote(dir_.path()) +
               " PULSE_RUNTIME_PATH=" + shellQuote(dir_.path()) + " PULSE_SERVER=" + shellQuote("unix:" + socket_) + " ";
        if (pipewire_) {
            // WirePlumber and pipewire-pulse give up at once when PipeWire does not take their
            // connection yet. Its socket file is there a moment before it listens, a moment a loaded
            // machine stretches: they start once a client has really connected, however long that
            // takes while PipeWire runs.
            // The daemons end with the test's process, should it die without stopping them.
            // No hardware: WirePlumber watches no sound cards, cameras or Bluetooth, only what the
            // test makes. Its state (the chosen defaults) stays in the folder, as a user's does.
            writeFile(dir_ / "config/wireplumber/main.lua.d/51-no-hardware.lua",
                      "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
            writeFile(dir_ / "config/wireplumber/bluetooth.lua.d/51-no-hardware.lua", "bluez_monitor.enabled = false\n");
            const auto log = [&](const std::string& name) { return " >>" + shellQuote((dir_ / name).string()) + " 2>&1"; };
            command_ = env_ + "XDG_CONFIG_HOME=" + shellQuote((dir_ / "config").string()) +
                       " XDG_STATE_HOME=" + shellQuote((dir_ / "state").string()) +
                       " env -u DBUS_SESSION_BUS_ADDRESS -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR"
                       " dbus-run-session -- sh -c " +
                       shellQuote("rm -f \"$XDG_RUNTIME_DIR/pipewire-0\"; pipewire" + log("pipewire.log") +
                                  " & pw=$!; until timeout 5 pw-cli info 0 >/dev/null 2>&1; do"
                                  " kill -0 $pw 2>/dev/null || break; sleep 0.05; done; wireplumber" +
                                  log("wireplumber.log") +
                                  " & pipewire-pulse" + log("pipewire-pulse.log") + " & " +
                                  untilThisProcessEnds() + "; kill 0");
        } else {
            command_ = env_ +
                       "pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no"
                       " --log-target=file:" +
                       shellQuote((dir_ / "pulse.log").string()) + " -L " +
                       shellQuote("module-native-protocol-unix auth-anonymous=1 socket=" + socket_);
            for (const auto& m : modules) command_ += " -L " + shellQuote(m);
        }
        if (!launch()) return;
        previous_ =
            std::getenv("PULSE_SERVER") ? std::optional<std::string>(std::getenv("PULSE_SERVER")) : std::nullopt;
        ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        available_ = true;
    }

    // The server goes away (as an update or a crash takes it, its clients with it) and, `down`
    // later, comes back on the same socket with the same modules. False when it did not come back.
    bool restart(std::chrono::milliseconds down = std::chrono::milliseconds(0)) {
        goAway();
        std::this_thread::sleep_for(down);
        return comeBack();
    }
    // The two halves of a restart.
    void goAway() {
        for (int pid : clients_) stopProcess(pid);
        clients_.clear();
        stopServer();
    }
    bool comeBack() { return launch(); }

    ~PulseServer() {
        for (int pid : clients_) stopProcess(pid);
        if (available_) {
            if (previous_) {
                ::setenv("PULSE_SERVER", previous_->c_str(), 1);
            } else {
                ::unsetenv("PULSE_SERVER");
            }
        }
        if (pid_ > 0) {
            ::kill(pid(), SIGCONT);
            stopServer();
        }
    }

    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool available() const { return available_; }
    const std::string& why() const { return why_; }
    // What to signal to freeze or thaw the server (kill(pid(), SIGSTOP)): PulseAudio's process, or
    // PipeWire's process group (the graph, its PulseAudio service and the session manager together).
    int pid() const { return pipewire_ && pid_ > 0 ? -pid_ : pid_; }
    bool isPipewire() const { return pipewire_; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

    // A server that takes the connection and never answers (one frozen, or stuck coming back) holds
    // pactl for its own half-minute limits, connection and request each: a bound of our own.
    bool pactl(const std::string& args, std::string* output = nullptr) {
        return runCommand(env_ + "timeout -k 2 10 pactl " + args + (output ? " 2>&1" : " >/dev/null 2>&1"), output) ==
               0;
    }

    // A client in the background standing for another application; stopped with the server.
    // `program` is "paplay" or "parec"; the arguments follow it.
    int client(const std::string& program, const std::string& args, const std::string& binary,
               const std::string& extra = "") {
        const std::string command = env_ + program + " --property=application.name=" + shellQuote(binary) +
                                    " --property=application.process.binary=" + shellQuote(binary) + " " + extra +
                                    " " + args + " >/dev/null 2>&1";
        const int id = spawnChild(command);
        if (id > 0) clients_.push_back(id);
        return id;
    }

    // A command in the background, a child of this process in a group of its own. It stays this
    // process's child until stopProcess reaps it, so its number cannot pass to another process
    // meanwhile: a client left to end on its own (a tone played out, a server gone) and stopped
    // later by its number would otherwise, once the numbers wrap on a busy machine, take another
    // process with it, a sound server of a test beside this one, say.
    // With `ownSession` it leads a session of its own, and so its group, instead.
    static int spawnChild(const std::string& command, bool ownSession = false) {
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        passEndOfThisProcess(&actions);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, ownSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Stops a child spawnChild started, with what it started, and reaps it. One that ended already
    // is only reaped, and a number that is no longer an unreaped child of this process (stopped
    // before) is left alone: it may be another's by now.
    static void stopProcess(int pid) {
        if (pid <= 0) return;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) return;
        ::kill(-pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, &status, WNOHANG) != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }

private:
    // The server is this process's child, as the clients are, so neither its number nor PipeWire's
    // group, which bears it, can pass to another process before stopServer reaps it, however the
    // server ended (a test freezing or killing it, a crash).
    bool launch() {
        pid_ = spawnChild("exec env " + command_ + " >/dev/null 2>&1", pipewire_);
        if (pid_ <= 0) {
            pid_ = 0;
            why_ = "the sound server did not start";
            return false;
        }
        // Within a bound in all, however long each try takes: a server that does not come back fails
        // the test saying so.
        const bool answered = pollUntil([&] { return pactl("info"); }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(50));
        if (!answered) {
            why_ = "the sound server did not answer";
            // What each daemon said, for a failure seen once on a loaded machine.
            for (const char* name : pipewire_ ? std::vector<const char*>{"pipewire.log", "pipewire-pulse.log",
                                                                         "wireplumber.log"}
                                              : std::vector<const char*>{"pulse.log"}) {
                std::string log;
                runCommand("tail -c 1500 " + shellQuote((dir_ / name).string()) + " 2>&1", &log);
                why_ += std::string("\n--- ") + name + ":\n" + log;
            }
            std::string left;
            runCommand("ls -la " + shellQuote(dir_.path().string()) + " 2>&1; ps -o pid,pgid,stat,args -g " +
                           std::to_string(pid_) + " 2>&1",
                       &left);
            why_ += "\n--- the folder and the server's processes:\n" + left;
            if (!left_.empty()) why_ += "\n--- what was left of the server before, when it started again:\n" + left_;
            return false;
        }
        return !pipewire_ || loadPipewireModules();
    }

    // pipewire-pulse takes the modules one by one once it answers; then WirePlumber, which links
    // streams to devices, must be there before a test plays or records.
    bool loadPipewireModules() {
        for (const auto& module : modules_) {
            const auto space = module.find(' ');
            const std::string name = module.substr(0, space);
            const std::string args = space == std::string::npos ? "" : module.substr(space + 1);
            const bool loaded = name == "module-sine-source" ? loadSine(args)
                                                             : pactl("load-module " + name + " " + shellQuote(args));
            if (!loaded) {
                why_ = "the sound server refused " + module;
                return false;
            }
        }
        std::string clients;
        const bool managed = pollUntil(
            [&] {
                clients.clear();
                return pactl("list clients", &clients) && clients.find("wireplumber") != std::string::npos;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(50));
        if (!managed) {
            std::string log;
            runCommand("tail -c 1500 " + shellQuote((dir_ / "wireplumber.log").string()), &log);
            why_ = "WirePlumber did not join the sound server: " + log;
            return false;
        }
        if (!modules_.empty()) {
            // Its first choice of default input tells that its policy runs.
            std::string source;
            pollUntil(
                [&] {
                    source.clear();
                    return pactl("get-default-source", &source) && source.find("@DEFAULT") == std::string::npos &&
                           !source.empty();
                },
                std::chrono::seconds(10), std::chrono::milliseconds(50));
        }
        return true;
    }

    // pipewire-pulse has no sine source: a pipe source with sox playing the tone into it, paced by
    // the graph as a microphone is.
    bool loadSine(const std::string& args) {
        auto arg = [&](const std::string& key, const std::string& otherwise) {
            const auto at = (" " + args).find(" " + key + "=");
            if (at == std::string::npos) return otherwise;
            const auto from = at + key.size() + 1;
            return args.substr(from, args.find(' ', from) - from);
        };
        const std::string name = arg("source_name", "sine_input");
        const std::string frequency = arg("frequency", "440");
        const std::string fifo = (dir_ / (name + ".fifo")).string();
        if (!std::filesystem::exists(fifo) && runCommand("mkfifo " + shellQuote(fifo)) != 0) return false;
        if (!pactl("load-module module-pipe-source source_name=" + shellQuote(name) + " file=" + shellQuote(fifo) +
                   " format=s16le rate=48000 channels=1")) {
            return false;
        }
        const int id = spawnChild("sox -n -t raw -r 48000 -c 1 -e signed -b 16 - synth 36000 sine " +
                                  shellQuote(frequency) + " vol 0.5 >" + shellQuote(fifo) + " 2>/dev/null");
        if (id > 0) clients_.push_back(id);
        return id > 0;
    }

    // Whether a process of the group still runs. Its dead wait for whoever reaps orphans, which
    // may take its time or never come: they hold no socket or lock.
    static bool groupRuns(int group) {
        if (::kill(-group, 0) != 0) return false;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const auto& entry = *it;
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat;
            std::ifstream in(entry.path() / "stat");
            if (!std::getline(in, stat)) continue;
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0, pgrp = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
                state != 'Z' && state != 'X')
                return true;
        }
        return false;
    }

    void stopServer() {
        if (pid_ <= 0) return;
        if (!pipewire_) {
            stopProcess(pid_);
            pid_ = 0;
            return;
        }
        // Unreaped, the group's leader keeps the group's number its own, whoever else in it ended.
        if (::kill(-pid_, SIGCONT) == 0 && ::kill(-pid_, SIGTERM) == 0) {
            pollUntil([&] { return !groupRuns(pid_); }, std::chrono::seconds(3), std::chrono::milliseconds(10));
            ::kill(-pid_, SIGKILL);
            // Gone before a restart binds the same sockets again: an old daemon still there holds
            // PipeWire's lock or answers on the old socket, and the new ones give up. A loaded
            // machine may take its time to end them; one left is told when the restart fails.
            left_.clear();
            if (!pollUntil([&] { return !groupRuns(pid_); }, std::chrono::seconds(30), std::chrono::milliseconds(20)))
                runCommand("ps -o pid,pgid,stat,args -g " + std::to_string(pid_) + " 2>&1", &left_);
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    bool pipewire_ = false;
    std::vector<std::string> modules_;
    TempDir dir_;
    std::string socket_;
    std::string env_;
    std::string command_;
    std::string why_;
    std::string left_;
    int pid_ = 0;
    bool available_ = false;
    std::optional<std::string> previous_;
    std::vector<int> clients_;
};

// A WAV file of a sine tone made with sox: `seconds` long at 44.1 kHz stereo.
inline bool makeTone(const std::filesystem::path& file, double hz, double seconds, double volume = 0.5) {
    return runCommand("sox -D -n -r 44100 -c 2 -b 16 " + shellQuote(file.string()) + " synth " + std::to_string(seconds) +
                      " sine " + std::to_string(hz) + " vol " + std::to_string(volume) + " 2>/dev/null") == 0;
}

// The first sample louder than the threshold; the track's length when none is.
inline std::size_t onset(const std::vector<float>& x, float threshold = 0.05f) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > threshold) return i;
    }
    return x.size();
}

// The energy of one frequency in 16 kHz samples: Goertzel over tenth-of-a-second windows, the
// windows' figures averaged by length. A tone of amplitude A reads A²/4 wherever it sounds; a gap
// in the tone (a starved player, a hole a loaded machine leaves) lowers the figure only by the
// time it takes, where one Goertzel over the whole range could cancel the parts on either side.
inline double toneEnergy(const std::vector<float>& x, double hz, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    if (from >= to) return 0;
    const double w = 2.0 * M_PI * hz / 16000.0;
    const double c = 2.0 * std::cos(w);
    constexpr std::size_t window = 1600;
    double sum = 0;
    for (std::size_t start = from, end = from; start < to; start = end) {
        // A short rest joins the window before it: a few samples tell one tone from another badly.
        end = to - start < 2 * window ? to : start + window;
        double s1 = 0, s2 = 0;
        for (std::size_t i = start; i < end; ++i) {
            const double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double n = double(end - start);
        sum += (s1 * s1 + s2 * s2 - c * s1 * s2) / n;  // the window's energy per sample, times its length
    }
    return sum / double(to - from);
}

}  // namespace sonavel::test
