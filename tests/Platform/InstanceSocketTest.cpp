// The per-user instance socket: delivery between processes, stale sockets, and refusal of
// another user's socket or process (run as root, the tests become another user in a child).
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/IPC/InstanceSocket.h"
#include "tests/support/NoLocks.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Threads.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Delivery = InstanceSocket::Delivery;

constexpr uid_t nobody = 65534;

struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> messages;
    void add(const std::string& m) {
        std::lock_guard lock(mutex);
        messages.push_back(m);
        cv.notify_all();
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// Runs `body` in a child process and gives its exit status.
template <typename F>
int inChild(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(InstanceSocket, DeliversFromAnotherProcessAndCleansUp) {
    SONAVEL_IN_OWN_PROCESS();
    sonavel::test::TempDir dir;
    fs::path path = dir / "app.sock";
    EXPECT_EQ(InstanceSocket::send(path, "x"), Delivery::noInstance);
    const std::string big(InstanceSocket::maxMessageBytes, 'a');
    // The other process, forked before the listener's thread starts, whose locks it would take.
    ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    sonavel::test::WaitingChild sender([&](const std::string&) {
        bool ok = InstanceSocket::send(path, "sonavel://auth?state=1&refresh=r") == Delivery::delivered &&
                  InstanceSocket::send(path, big) == Delivery::delivered &&
                  InstanceSocket::send(path, big + "b") == Delivery::refused;
        return ok ? 0 : 1;
    });
    Inbox inbox;
    {
        InstanceSocket socket(path, [&](const std::string& m) { inbox.add(m); });
        struct stat st{};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_THROW(InstanceSocket(path, [](const std::string&) {}), InstanceSocketError);  // one listener

        EXPECT_EQ(sender.run(), 0);
        auto got = inbox.all();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "sonavel://auth?state=1&refresh=r");
        EXPECT_EQ(got[1].size(), big.size());
    }
    EXPECT_FALSE(fs::exists(path));
}

// A socket left behind by a process that died: bound, never listening.
bool leaveStaleSocket(const fs::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return bound;
}

TEST(InstanceSocket, ReplacesAStaleSocketButNotAPlainFile) {
    sonavel::test::TempDir dir;
    fs::path path = dir / "app.sock";
    ASSERT_TRUE(leaveStaleSocket(path));
    EXPECT_EQ(InstanceSocket::send(path, "x"), Delivery::noInstance);
    Inbox inbox;
    {
        InstanceSocket socket(path, [&](const std::string& m) { inbox.add(m); });
        EXPECT_EQ(InstanceSocket::send(path, "hello"), Delivery::delivered);
    }
    EXPECT_EQ(inbox.all(), std::vector<std::string>{"hello"});

    std::ofstream(path) << "not a socket";
    EXPECT_THROW(InstanceSocket(path, [](const std::string&) {}), InstanceSocketError);
    EXPECT_EQ(InstanceSocket::send(path, "x"), Delivery::refused);
    EXPECT_TRUE(fs::exists(path));  // someone's file is left alone
}

// Starts that race: several processes listen at one path at the same moment, with no socket
// there or with one left by a process that died. Each reports whether it became the instance and
// stays alive until all have answered, so two instances at once would both say so.
TEST(InstanceSocket, OfStartsAtTheSameMomentOneListens) {
    // The child goes on after the fork and allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    sonavel::test::TempDir dir;
    const fs::path path = dir / "app.sock";
    constexpr int rounds = 40, starters = 8;
    for (int round = 0; round < rounds; ++round) {
        if (round % 4 != 0) {
            ASSERT_TRUE(leaveStaleSocket(path));
        }
        int go[2], answers[2], done[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(answers), 0);
        ASSERT_EQ(pipe(done), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < starters; ++i) {
            ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                close(answers[0]);
                close(done[1]);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(2);  // all start when the pipe closes
                std::unique_ptr<InstanceSocket> socket;
                try {
                    socket = std::make_unique<InstanceSocket>(path, [](const std::string&) {});
                } catch (const InstanceSocketError&) {
                }
                const char answer = socket ? 'y' : 'n';
                if (write(answers[1], &answer, 1) != 1) _exit(3);
                (void)read(done[0], &c, 1);
                socket.reset();
                _exit(0);
            }
            ASSERT_GT(pid, 0);
            children.push_back(pid);
        }
        close(go[0]);
        close(answers[1]);
        close(done[0]);
        close(go[1]);
        int listening = 0;
        for (int i = 0; i < starters; ++i) {
            char answer = 0;
            ASSERT_EQ(read(answers[0], &answer, 1), 1);
            if (answer == 'y') ++listening;
        }
        close(done[1]);
        close(answers[0]);
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        ASSERT_EQ(listening, 1) << "round " << round;
        EXPECT_EQ(InstanceSocket::send(path, "x"), Delivery::noInstance);
    }
}

// An instance killed outright leaves its socket file and its lock file; the kernel has let go of
// its lock, so the next start listens there.
TEST(InstanceSocket, AnInstanceThatWasKilledLeavesNothingInTheWay) {
    // The child goes on after the fork and allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    sonavel::test::TempDir dir;
    const fs::path path = dir / "app.sock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        InstanceSocket socket(path, [](const std::string&) {});
        if (write(ready[1], "r", 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    EXPECT_THROW(InstanceSocket(path, [](const std::string&) {}), InstanceSocketTaken);
    EXPECT_EQ(InstanceSocket::send(path, "x"), Delivery::delivered);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(InstanceSocket::send(path, "x"), Delivery::noInstance);
    Inbox inbox;
    InstanceSocket socket(path, [&](const std::string& m) { inbox.add(m); });
    EXPECT_EQ(InstanceSocket::send(path, "after"), Delivery::delivered);
    EXPECT_EQ(inbox.all(), std::vector<std::string>{"after"});
}

// On a filesystem that takes no locks (an NFS home without its lock service) the socket still
// serves: a later start finds the instance and hands its message over instead of running beside
// it, and a socket left by one that died is replaced as usual.
TEST(InstanceSocket, WhereNoLockCanBeTakenTheSocketStillServes) {
    SONAVEL_IN_OWN_PROCESS();
    sonavel::test::TempDir dir;
    const fs::path path = dir / "app.sock";
    ASSERT_TRUE(leaveStaleSocket(path));
    ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    const int rc = inChild([&] {
        if (!sonavel::test::refuseLocksFromNowOn()) return 10;
        // Forked before the listener's thread starts.
        sonavel::test::WaitingChild sender(
            [&](const std::string&) { return InstanceSocket::send(path, "reopen") == Delivery::delivered ? 0 : 1; });
        Inbox inbox;
        std::unique_ptr<InstanceSocket> socket;
        try {
            socket = std::make_unique<InstanceSocket>(path, [&](const std::string& m) { inbox.add(m); });
        } catch (const InstanceSocketError&) {
            return 11;
        }
        try {
            InstanceSocket second(path, [](const std::string&) {});
            return 12;
        } catch (const InstanceSocketTaken&) {
        } catch (const InstanceSocketError&) {
            return 13;
        }
        if (sender.run() != 0) return 14;
        if (inbox.all() != std::vector<std::string>{"reopen"}) return 15;
        socket.reset();
        return fs::exists(path) ? 16 : 0;
    });
    EXPECT_EQ(rc, 0) << "10: no filter; 11: it did not listen; 12, 13: a second one listened or failed otherwise; "
                        "14, 15: the message was not handed over; 16: the socket was left";
}

TEST(InstanceSocket, RefusesAFolderOthersCanWriteTo) {
    sonavel::test::TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    EXPECT_THROW(InstanceSocket(dir / "open" / "app.sock", [](const std::string&) {}), InstanceSocketError);
}

// A runtime folder that others can write to (XDG_RUNTIME_DIR set to /tmp, say) would give a fixed
// path that another user takes first: the socket goes to a private folder of this user instead.
TEST(InstanceSocket, TheDefaultPathIsInAFolderOfThisUserAlone) {
    sonavel::test::TempDir dir;
    const fs::path runtime = dir / "run";
    fs::create_directory(runtime);
    sonavel::test::EnvironmentValue value("XDG_RUNTIME_DIR", runtime.string());
    struct Case {
        fs::perms mode;
        bool used;
    } cases[] = {
        {fs::perms::owner_all, true},
        {fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, true},
        {fs::perms::all, false},
        {fs::perms::all | fs::perms::sticky_bit, false},
        {fs::perms::owner_all | fs::perms::group_all, false},
    };
    for (const auto& c : cases) {
        fs::permissions(runtime, c.mode);
        const fs::path path = InstanceSocket::defaultPath("app");
        EXPECT_EQ(path.parent_path() == runtime, c.used) << path;
        if (!c.used) {
            EXPECT_EQ(path, fs::path("/tmp") / ("app-" + std::to_string(geteuid())) / "app.sock");
        }
    }
    // Nor does the listener take such a folder when it is named outright.
    fs::permissions(runtime, fs::perms::all | fs::perms::sticky_bit);
    EXPECT_THROW(InstanceSocket(runtime / "app.sock", [](const std::string&) {}), InstanceSocketError);
    EXPECT_FALSE(fs::exists(runtime / "app.sock"));
}

class InstanceSocketUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    }
};

TEST_F(InstanceSocketUsers, ASocketOfAnotherUserIsRefused) {
    // The child goes on after the fork and allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    sonavel::test::TempDir dir;
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::all);
    fs::path path = dir / "shared" / "app.sock";
    // Another user's listener: bound by a child that became that user.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(3);
        chmod(path.c_str(), 0666);
        if (write(ready[1], "r", 1) != 1) _exit(4);
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c >= 0) {
                char buf[256];
                while (read(c, buf, sizeof buf) > 0) {
                }
                if (write(c, "ok\n", 3) != 3) {
                }
                close(c);
            }
        }
    }
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);

    std::string reason;
    EXPECT_EQ(InstanceSocket::send(path, "sonavel://auth?refresh=secret", 2, &reason), Delivery::refused);
    EXPECT_NE(reason.find("another user"), std::string::npos) << reason;
    // The file made to look like ours changes nothing: the listening process is checked as well.
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    reason.clear();
    EXPECT_EQ(InstanceSocket::send(path, "sonavel://auth?refresh=secret", 2, &reason), Delivery::refused);
    EXPECT_NE(reason.find("another user"), std::string::npos) << reason;
    EXPECT_THROW(InstanceSocket(path, [](const std::string&) {}), InstanceSocketError);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Without a runtime folder the socket's folder in /tmp has a name anyone can foresee: another user
// who makes it first must not keep this user's app from starting.
TEST_F(InstanceSocketUsers, AFolderInTmpTakenByAnotherUserIsPassedOver) {
    sonavel::test::TempDir dir;
    const std::string name = "app-" + dir.path().filename().string();
    const fs::path taken = fs::path("/tmp") / (name + "-" + std::to_string(geteuid()));
    sonavel::test::EnvironmentValue runtime("XDG_RUNTIME_DIR", std::nullopt);
    sonavel::test::EnvironmentValue cache("XDG_CACHE_HOME", (dir / "cache").string());
    EXPECT_EQ(InstanceSocket::defaultPath(name), taken / (name + ".sock"));
    ASSERT_TRUE(fs::create_directory(taken));
    struct Remove {
        fs::path folder;
        ~Remove() { fs::remove_all(folder); }
    } remove{taken};
    ASSERT_EQ(chown(taken.c_str(), nobody, nobody), 0);
    fs::permissions(taken, fs::perms::all);
    const fs::path path = InstanceSocket::defaultPath(name);
    EXPECT_EQ(path, dir / "cache" / name / (name + ".sock"));
    {
        Inbox inbox;
        InstanceSocket socket(path, [&](const std::string& m) { inbox.add(m); });
        EXPECT_EQ(InstanceSocket::send(InstanceSocket::defaultPath(name), "hello"), Delivery::delivered);
        EXPECT_EQ(inbox.all(), std::vector<std::string>{"hello"});
    }
}

TEST_F(InstanceSocketUsers, AnotherUsersProcessIsNotServed) {
    SONAVEL_IN_OWN_PROCESS();
    sonavel::test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::path runtime = dir / "run";
    fs::create_directory(runtime);
    // The user's runtime folder, which others may pass through for the test but not write to.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::path path = InstanceSocket::defaultPath("app");
    EXPECT_EQ(path, runtime / "app.sock");
    // The other user's processes, forked before the listener's thread starts.
    ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    sonavel::test::WaitingChild client([&](const std::string&) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) return 2;
        return InstanceSocket::send(path, "sonavel://auth?state=evil", 2) == Delivery::delivered ? 1 : 0;
    });
    sonavel::test::WaitingChild direct([&](const std::string&) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) return 2;
        // The file is root's, so a client of another user refuses it first; talk to it directly.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
        const char msg[] = "sonavel://auth?state=evil";
        send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);  // the listener may have closed already
        shutdown(fd, SHUT_WR);
        char buf[8];
        ssize_t n = read(fd, buf, sizeof buf);
        return n > 0 ? 1 : 0;  // no receipt
    });
    Inbox inbox;
    InstanceSocket socket(path, [&](const std::string& m) { inbox.add(m); });
    // Mode 0600 keeps the other user from connecting at all; were it open, the listener would still
    // drop the connection unanswered.
    EXPECT_EQ(client.run(), 0);
    chmod(path.c_str(), 0666);
    EXPECT_EQ(direct.run(), 0);
    EXPECT_TRUE(inbox.all().empty());
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace platform
