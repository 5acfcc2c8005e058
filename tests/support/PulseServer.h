#pragma once

// A sound server of the test's own: a private PulseAudio with its own runtime folder and socket,
// started with the modules a test asks for and stopped by its pid. PULSE_SERVER points at it for the
// test's process, so the code under test and the command-line clients (paplay, parec, pactl) meet
// there and tests can run in parallel.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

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

class PulseServer {
public:
    // Each module is one "-L" argument, e.g. "module-null-sink sink_name=callsink".
    explicit PulseServer(const std::vector<std::string>& modules) {
        if (!haveProgram("pulseaudio") || !haveProgram("pactl")) {
            why_ = "pulseaudio or pactl is not installed";
            return;
        }
        ::chmod(dir_.path().c_str(), 0700);
        socket_ = (dir_ / "native").string();
        env_ = "HOME=" + shellQuote(dir_.path()) + " XDG_RUNTIME_DIR=" + shellQuote(dir_.path()) +
               " PULSE_RUNTIME_PATH=" + shellQuote(dir_.path()) + " PULSE_SERVER=" + shellQuote("unix:" + socket_) + " ";
        command_ = env_ +
                   "pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no"
                   " --log-target=file:" +
                   shellQuote((dir_ / "pulse.log").string()) + " -L " +
                   shellQuote("module-native-protocol-unix auth-anonymous=1 socket=" + socket_);
        for (const auto& m : modules) command_ += " -L " + shellQuote(m);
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
        stopProcess(pid_);
        pid_ = 0;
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
            ::kill(pid_, SIGCONT);
            stopProcess(pid_);
        }
    }

    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool available() const { return available_; }
    const std::string& why() const { return why_; }
    int pid() const { return pid_; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

    bool pactl(const std::string& args, std::string* output = nullptr) {
        return runCommand(env_ + "pactl " + args + (output ? " 2>&1" : " >/dev/null 2>&1"), output) == 0;
    }

    // A client in the background standing for another application; stopped with the server.
    // `program` is "paplay" or "parec"; the arguments follow it.
    int client(const std::string& program, const std::string& args, const std::string& binary,
               const std::string& extra = "") {
        std::string pid;
        const std::string command = env_ + program + " --property=application.name=" + shellQuote(binary) +
                                    " --property=application.process.binary=" + shellQuote(binary) + " " + extra +
                                    " " + args + " >/dev/null 2>&1";
        runCommand("(" + command + " & echo $!)", &pid);
        const int id = std::atoi(pid.c_str());
        if (id > 0) clients_.push_back(id);
        return id;
    }

    static void stopProcess(int pid) {
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
        for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
    }

private:
    bool launch() {
        std::string pid;
        if (runCommand("(" + command_ + " >/dev/null 2>&1 & echo $!)", &pid) != 0 || pid.empty()) {
            why_ = "the sound server did not start";
            return false;
        }
        pid_ = std::atoi(pid.c_str());
        for (int i = 0; i < 100; ++i) {
            if (pactl("info")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why_ = "the sound server did not answer";
        return false;
    }

    TempDir dir_;
    std::string socket_;
    std::string env_;
    std::string command_;
    std::string why_;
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
