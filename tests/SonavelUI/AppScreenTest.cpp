// The whole application started where the screen it is told to use is not there: a Wayland
// session whose compositor is gone or never ran, a DISPLAY left over from a closed X server. The
// toolkit alone aborts there (a core dump and a message about reinstalling); the app says what is
// missing and how to go on, and ends with status 1.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// A socket file nothing listens on any more, as a compositor that crashed leaves it.
bool leaveDeadSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

// A display number no X server of this machine holds.
std::string unusedDisplay() {
    for (int n = 7391;; ++n) {
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return ":" + std::to_string(n);
    }
}

TEST(AppScreen, AScreenThatIsNotThereIsToldAndTheAppEndsWithoutAborting) {
    test::TempDir root;
    for (const char* dir : {"config/sonavel", "data", "runtime", "home"}) fs::create_directories(root / dir);
    ::chmod((root / "runtime").c_str(), 0700);
    test::writeFile(root / "config/sonavel/settings.json", R"({"onboarded": true, "autoRecord": false})");
    ASSERT_TRUE(leaveDeadSocket(root / "runtime" / "wayland-1"));
    const std::string display = unusedDisplay();
    struct Case {
        const char* name;
        std::string env;
        std::string told;  // a part of the reason given
    };
    const std::string runtime = (root / "runtime").string();
    const Case cases[] = {
        {"wayland asked for, no compositor", "QT_QPA_PLATFORM=wayland",
         "nenhum compositor Wayland atende em " + runtime + "/wayland-0"},
        {"wayland asked for, its socket left by a compositor gone", "QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-1",
         "nenhum compositor Wayland atende em " + runtime + "/wayland-1"},
        {"a wayland session's socket with nothing behind it", "WAYLAND_DISPLAY=wayland-1 XDG_SESSION_TYPE=wayland",
         "nenhum compositor Wayland atende em " + runtime + "/wayland-1"},
        {"a display left over from a closed X server", "DISPLAY=" + display,
         "o servidor X de DISPLAY=" + display + " não aceitou a conexão"},
        {"X asked for without a display", "QT_QPA_PLATFORM=xcb WAYLAND_DISPLAY=wayland-1", "DISPLAY não está definido"},
        {"either, neither there", "QT_QPA_PLATFORM='wayland;xcb' DISPLAY=" + display,
         "nenhum compositor Wayland atende em " + runtime + "/wayland-0; o servidor X de DISPLAY=" + display},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const int rc = test::runCommand(
            "env -i PATH=\"$PATH\" ASAN_OPTIONS=detect_leaks=0 HOME='" + (root / "home").string() +
                "' XDG_CONFIG_HOME='" + (root / "config").string() + "' XDG_DATA_HOME='" + (root / "data").string() +
                "' XDG_RUNTIME_DIR='" + runtime + "' HF_ENDPOINT=http://127.0.0.1:9 " + c.env + " '" +
                std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel' </dev/null",
            &out);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(out.rfind("Sonavel: não consegui abrir a interface gráfica (", 0), 0u) << out;
        EXPECT_NE(out.find(c.told), std::string::npos) << out;
        EXPECT_NE(out.find("uso: Sonavel [--prepare"), std::string::npos) << out;
        EXPECT_EQ(out.find("qt.qpa"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace sonavel
