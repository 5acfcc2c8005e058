// Launches of the whole application, the `sonavel` executable, over one user's folders: one
// instance runs and every other launch hands its message to it and ends. Rendered offscreen, with
// a session bus of its own and no reachable model hub.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/IPC/InstanceSocket.h"
#include "tests/support/NoLocks.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One user's folders and session bus, and the app's processes started over them.
class User {
public:
    User() {
        const auto root = root_.path();
        for (const char* dir : {"config/sonavel", "data", "runtime", "home"}) fs::create_directories(root / dir);
        chmod((root / "runtime").c_str(), 0700);
        std::ofstream(root / "config/sonavel/settings.json") << R"({"onboarded": true, "autoRecord": false})";
        std::string bus;
        if (test::runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1", &bus) == 0) {
            busAddress_ = bus.substr(0, bus.find('\n'));
            bus_ = test::HeldProcess(std::atoi(bus.substr(bus.find('\n') + 1).c_str()), "dbus-daemon");
        }
        env_ = {
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"HF_ENDPOINT", "http://127.0.0.1:9"},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        };
    }
    ~User() {
        for (pid_t pid : pids_) {
            // One the test reaped already is left alone: its number may be another's by now.
            if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
            if (kill(pid, SIGTERM) == 0 && reap(pid, 30s)) continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        bus_.signal(SIGTERM);
    }
    bool ready() const { return bus_.held(); }
    fs::path socket() const { return root_.path() / "runtime" / "sonavel.sock"; }
    fs::path data() const { return root_.path() / "data"; }
    fs::path config() const { return root_.path() / "config"; }
    std::string environment() const {
        std::string out;
        for (const auto& [name, value] : env_) out += name + "='" + value + "' ";
        return out;
    }

    struct Launch {
        // Where every lock is refused, as on an NFS home without its lock service.
        bool withoutLocks = false;
        // The process's standard error goes there when set.
        fs::path errors;
    };

    pid_t launch(const std::vector<std::string>& arguments = {}) { return launch(arguments, Launch{}); }
    pid_t launch(const std::vector<std::string>& arguments, const Launch& how) {
        std::vector<std::string> argv{std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env;
        for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
        // Made before the fork: the child only calls exec.
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string errors = how.errors.string();
        const pid_t pid = fork();
        if (pid == 0) {
            if (!errors.empty()) {
                const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
            }
            if (how.withoutLocks && !test::refuseLocksFromNowOn()) _exit(125);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }

    // The exit status of a process that ended within `limit`, or nothing while it runs.
    static std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
        std::optional<int> code;
        test::pollUntil(
            [&] {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) != pid) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit, 50ms);
        return code;
    }

    // Whether a running instance takes a message at the socket.
    bool answers() const {
        return platform::InstanceSocket::send(socket(), "reopen", 5) == platform::InstanceSocket::Delivery::delivered;
    }

private:
    test::TempDir root_;
    std::string busAddress_;
    test::HeldProcess bus_;
    std::map<std::string, std::string> env_;
    std::vector<pid_t> pids_;
};

TEST(AppInstance, TwoLaunchesAtTheSameMomentEndWithOneInstanceAndALaterOneHandsOver) {
    User user;
    ASSERT_TRUE(user.ready()) << "no session bus (dbus-daemon)";
    const pid_t first = user.launch();
    const pid_t second = user.launch();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // One of them hands over to the other and ends; the other keeps running.
    std::optional<int> firstEnd, secondEnd;
    ASSERT_TRUE(test::pollUntil(
        [&] {
            if (!firstEnd) firstEnd = User::reap(first, 0ms);
            if (!secondEnd) secondEnd = User::reap(second, 0ms);
            return firstEnd || secondEnd;
        },
        90s, 100ms))
        << "both launches still run";
    const pid_t running = firstEnd ? second : first;
    EXPECT_EQ(firstEnd ? *firstEnd : *secondEnd, 0);
    EXPECT_FALSE(User::reap(running, 2s)) << "no instance left running";
    ASSERT_TRUE(test::pollUntil([&] { return user.answers(); }, 30s, 100ms));

    // A launch while it runs ends at once; a sign-in link reaches it the same way.
    const pid_t third = user.launch();
    EXPECT_EQ(User::reap(third, 60s), std::optional<int>(0));
    const pid_t link = user.launch({"sonavel://auth?state=s&refresh=r"});
    EXPECT_EQ(User::reap(link, 60s), std::optional<int>(0));
    EXPECT_FALSE(User::reap(running, 0ms));
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The browser opens the sign-in link through the desktop's URL handler, which starts the
// executable with the link; that process hands it to the running app. The app, which opened no
// sign-in, tells the user the login did not complete.
TEST(AppInstance, ALinkOpenedThroughTheDesktopReachesTheRunningApp) {
    if (!test::haveProgram("gio") || !test::haveProgram("xdg-mime"))
        SONAVEL_SKIP_MISSING("gio (libglib2.0-bin) or xdg-mime (xdg-utils)");
    User user;
    ASSERT_TRUE(user.ready()) << "no session bus (dbus-daemon)";
    const fs::path errors = user.data() / "app.err";
    const pid_t app = user.launch({}, {.errors = errors});
    // Running, and its handler registered with the desktop; an app that ends on the way fails the
    // test then, with what it said.
    std::optional<int> ended;
    ASSERT_TRUE(test::pollUntil(
        [&] {
            if ((ended = User::reap(app, 0ms))) return true;
            return user.answers() &&
                   fileText(user.config() / "mimeapps.list").find("x-scheme-handler/sonavel") != std::string::npos;
        },
        90s, 100ms));
    ASSERT_FALSE(ended) << "the app ended with status " << *ended << ": " << fileText(errors);
    const fs::path log = user.data() / "sonavel" / "logs" / "sonavel.log";
    EXPECT_EQ(fileText(log).find("Login não concluído"), std::string::npos);
    std::string out;
    EXPECT_EQ(test::runCommand("env -i " + user.environment() + " XDG_DATA_DIRS=/usr/share gio open " +
                                   "'sonavel://auth?state=s&refresh=r&uid=u' 2>&1",
                               &out),
              0)
        << out;
    EXPECT_TRUE(test::pollUntil(
        [&] {
            if ((ended = User::reap(app, 0ms))) return true;
            return fileText(log).find("Login não concluído") != std::string::npos;
        },
        60s, 100ms))
        << fileText(log);
    EXPECT_FALSE(ended) << "the app ended with status " << *ended << ": " << fileText(errors);
    EXPECT_NE(fileText(log).find("Login não concluído"), std::string::npos) << fileText(log);
    if (!ended) {
        EXPECT_FALSE(User::reap(app, 0ms));
    }
}

// A link longer than the running app takes (a hostile page can open any sonavel: link): the
// launch says so, not that the app did not answer, and the app goes on.
TEST(AppInstance, ALinkTooLongToHandOverIsRefusedAsSuch) {
    User user;
    ASSERT_TRUE(user.ready()) << "no session bus (dbus-daemon)";
    const pid_t app = user.launch();
    ASSERT_TRUE(test::pollUntil([&] { return user.answers(); }, 90s, 100ms));
    const fs::path errors = user.data() / "long-link.err";
    const std::string link = "sonavel://auth?state=" + std::string(platform::InstanceSocket::maxMessageBytes, 's');
    const pid_t launch = user.launch({link}, {false, errors});
    EXPECT_EQ(User::reap(launch, 60s), std::optional<int>(1));
    const std::string said = fileText(errors);
    EXPECT_NE(said.find("longo demais"), std::string::npos) << said;
    EXPECT_EQ(said.find("não respondeu"), std::string::npos) << said;
    EXPECT_TRUE(user.answers());
    EXPECT_FALSE(User::reap(app, 0ms));
}

// A home whose filesystem takes no locks: the app still listens at its socket, so a second launch
// hands over and ends instead of running beside it (and recording the same call twice), and the
// system's "No locks available" is not what the user reads.
TEST(AppInstance, WithoutFileLocksALaterLaunchStillHandsOver) {
    User user;
    ASSERT_TRUE(user.ready()) << "no session bus (dbus-daemon)";
    const fs::path errors = user.data() / "first.err";
    const pid_t first = user.launch({}, {.withoutLocks = true, .errors = errors});
    ASSERT_TRUE(test::pollUntil([&] { return user.answers() || User::reap(first, 0ms); }, 90s, 100ms));
    EXPECT_TRUE(user.answers()) << "the app did not listen: " << fileText(errors);
    const pid_t second = user.launch({}, {.withoutLocks = true, .errors = user.data() / "second.err"});
    EXPECT_EQ(User::reap(second, 60s), std::optional<int>(0)) << fileText(user.data() / "second.err");
    EXPECT_FALSE(User::reap(first, 0ms)) << fileText(errors);
    EXPECT_EQ(fileText(errors).find("No locks available"), std::string::npos) << fileText(errors);
}

// No folder for the socket at all: no runtime folder, /tmp/sonavel-<uid> open to every user, and
// the fallback in the home's cache folder on a home mounted read-only. The app runs on its own and
// says which folder is at fault, not the "No such file or directory" of the one under it. In a
// mount namespace of its own, with a /tmp of its own; the program is reached through a descriptor
// of its folder, which may itself lie in /tmp.
TEST(AppInstance, ASocketFolderThatCannotBeMadeIsToldByTheFolderAtFault) {
    if (!test::haveProgram("unshare") || test::runCommand("unshare -Urm true 2>/dev/null") != 0)
        SONAVEL_SKIP_MISSING("unshare with user and mount namespaces");
    test::TempDir dir;
    test::writeFile(dir / "run.sh",
                    "exec 3<'" + std::string(SONAVEL_BINARY_DIR) + "/Sonavel' || exit 90\n"
                    "mount -t tmpfs tmpfs /tmp || exit 91\n"
                    "mkdir -m 777 /tmp/sonavel-0 /tmp/home && mount --bind /tmp/home /tmp/home &&"
                    " mount -o remount,bind,ro /tmp/home || exit 92\n"
                    // Made here: the loop below may look before the app's shell has opened it.
                    ": >/tmp/err\n"
                    "env -i PATH=\"$PATH\" HOME=/tmp/home QT_QPA_PLATFORM=offscreen HF_ENDPOINT=http://127.0.0.1:9"
                    " ASAN_OPTIONS=detect_leaks=0 /proc/$$/fd/3/sonavel 2>/tmp/err &\n"
                    "app=$!\n"
                    "for i in $(seq 900); do grep -q '^Sonavel: ' /tmp/err && break; kill -0 $app || break; sleep 0.1; done\n"
                    "{ kill $app; wait $app; } 2>/dev/null; grep '^Sonavel: ' /tmp/err\n");
    std::string out;
    ASSERT_EQ(test::runCommand("unshare -Urm sh '" + (dir / "run.sh").string() + "'", &out), 0) << out;
    EXPECT_EQ(out, "Sonavel: não consegui criar a pasta /tmp/home/.cache/sonavel: /tmp/home fica num disco somente "
                   "leitura\n");
}

TEST(AppInstance, AnAppThatCrashedDoesNotKeepTheNextOneFromStarting) {
    User user;
    ASSERT_TRUE(user.ready()) << "no session bus (dbus-daemon)";
    const pid_t crashed = user.launch();
    ASSERT_TRUE(test::pollUntil([&] { return user.answers(); }, 90s, 100ms));
    kill(crashed, SIGKILL);
    ASSERT_TRUE(User::reap(crashed, 30s));
    ASSERT_TRUE(fs::exists(user.socket()));  // left behind

    // A sign-in link with no app running ends with a message; it starts no app.
    const pid_t link = user.launch({"sonavel://auth?state=s&refresh=r"});
    EXPECT_EQ(User::reap(link, 60s), std::optional<int>(1));
    EXPECT_FALSE(user.answers());

    const pid_t next = user.launch();
    ASSERT_TRUE(test::pollUntil([&] { return user.answers(); }, 90s, 100ms)) << "the next launch did not listen";
    EXPECT_FALSE(User::reap(next, 0ms));
}

}  // namespace
}  // namespace sonavel
