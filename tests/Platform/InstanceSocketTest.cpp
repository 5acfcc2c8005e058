// The per-user instance socket: delivery between processes, stale sockets, and refusal of
// another user's socket or process (run as root, the tests become another user in a child).
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/IPC/InstanceSocket.h"
#include "tests/support/TestSupport.h"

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
    sonavel::test::TempDir dir;
    fs::path path = dir / "app.sock";
    EXPECT_EQ(InstanceSocket::send(path, "x"), Delivery::noInstance);
    Inbox inbox;
    {
        InstanceSocket socket(path, [&](const std::string& m) { inbox.add(m); });
        struct stat st{};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_THROW(InstanceSocket(path, [](const std::string&) {}), InstanceSocketError);  // one listener

        std::string big(InstanceSocket::maxMessageBytes, 'a');
        int rc = inChild([&] {
            bool ok = InstanceSocket::send(path, "sonavel://auth?state=1&refresh=r") == Delivery::delivered &&
                      InstanceSocket::send(path, big) == Delivery::delivered &&
                      InstanceSocket::send(path, big + "b") == Delivery::refused;
            return ok ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
        auto got = inbox.all();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "sonavel://auth?state=1&refresh=r");
        EXPECT_EQ(got[1].size(), big.size());
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(InstanceSocket, ReplacesAStaleSocketButNotAPlainFile) {
    sonavel::test::TempDir dir;
    fs::path path = dir / "app.sock";
    {
        // A socket left behind by a process that died: bound, never listening.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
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

TEST(InstanceSocket, RefusesAFolderOthersCanWriteTo) {
    sonavel::test::TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    EXPECT_THROW(InstanceSocket(dir / "open" / "app.sock", [](const std::string&) {}), InstanceSocketError);
}

class InstanceSocketUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    }
};

TEST_F(InstanceSocketUsers, ASocketOfAnotherUserIsRefused) {
    sonavel::test::TempDir dir;
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::all);
    fs::path path = dir / "shared" / "app.sock";
    // Another user's listener: bound by a child that became that user.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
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

TEST_F(InstanceSocketUsers, AnotherUsersProcessIsNotServed) {
    sonavel::test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::path runtime = dir / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::all);  // the user's runtime folder, reachable for the test
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::path path = InstanceSocket::defaultPath("app");
    EXPECT_EQ(path, runtime / "app.sock");
    Inbox inbox;
    InstanceSocket socket(path, [&](const std::string& m) { inbox.add(m); });
    // Mode 0600 keeps the other user from connecting at all; were it open, the listener would still
    // drop the connection unanswered.
    int rc = inChild([&] {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) return 2;
        return InstanceSocket::send(path, "sonavel://auth?state=evil", 2) == Delivery::delivered ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
    chmod(path.c_str(), 0666);
    rc = inChild([&] {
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
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(inbox.all().empty());
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace platform
