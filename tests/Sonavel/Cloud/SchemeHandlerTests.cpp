// The desktop entry that makes sonavel:// links start (or reach) the application.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Cloud/SchemeHandler.h"
#include "Sonavel/Session/LoginItem.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

TEST(SchemeHandler, ExecLineQuotesThePathAsTheFormatAsks) {
    std::string entry = SchemeHandler::desktopEntry("/opt/a \"b\"$c\\d%e/sonavel");
    EXPECT_NE(entry.find("Exec=\"/opt/a \\\\\"b\\\\\"\\\\$c\\\\\\\\d%%e/sonavel\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/sonavel;\n"), std::string::npos);
    EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos);
}

TEST(SchemeHandler, InstallsAndRegistersTheHandler) {
    if (!test::haveProgram("xdg-mime")) SONAVEL_SKIP_MISSING("xdg-mime is not installed");
    // The test executable's environment points the data and config folders at private ones.
    ASSERT_TRUE(SchemeHandler::install("/usr/local/bin/sonavel"));
    auto file = SchemeHandler::applicationsFolder() / SchemeHandler::entryName;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), SchemeHandler::desktopEntry("/usr/local/bin/sonavel"));
    EXPECT_NE(file.string().find("/data/applications/"), std::string::npos) << file;
    std::string out;
    ASSERT_EQ(test::runCommand("xdg-mime query default x-scheme-handler/sonavel", &out), 0);
    EXPECT_EQ(out.substr(0, out.find_last_not_of("\n") + 1), "sonavel-url.desktop");
}

// The program a registration names, from this process's /proc/self/exe link: one rebuilt while it
// runs reads "... (deleted)", and the file now at that path is the program to start.
TEST(SchemeHandler, TheProgramToNameIsTheOneNowOnTheDisk) {
    test::TempDir dir;
    const auto rebuilt = dir / "sonavel";
    test::writeFile(rebuilt, "");
    struct Case {
        std::string link;
        std::optional<std::filesystem::path> named;
    };
    const Case cases[] = {
        {rebuilt.string(), rebuilt},
        {rebuilt.string() + " (deleted)", rebuilt},
        {(dir / "gone").string() + " (deleted)", std::nullopt},
        {"sonavel", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(SchemeHandler::executableOf(c.link), c.named);
    }
}

// The registration the desktop holds names another program than the one that opens the login page:
// another copy of the app registered itself since, or this one's build folder moved, or its start
// could not write the entry (a full disk). The sign-in's link went to a program that is not there,
// and the sign-in never completed. Starting a sign-in registers this program again.
TEST(SchemeHandler, ASignInRegistersThisProgramAgainOverAStaleRegistration) {
    if (!test::haveProgram("xdg-mime")) SONAVEL_SKIP_MISSING("xdg-mime is not installed");
    ASSERT_TRUE(SchemeHandler::install("/home/ana/sonavel-antigo/build/release/Sonavel/sonavel"));
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    const auto file = SchemeHandler::applicationsFolder() / SchemeHandler::entryName;
    CloudServices s = CloudServices::standard();
    std::vector<std::string> opened;
    s.openURL = [&opened](const std::string& url) { opened.push_back(url); };
    s.alert = [](const std::string&, const std::string&) {};
    s.notify = [](const std::string&, const std::string&) {};
    Cloud cloud(s);
    cloud.signIn();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(test::pollUntil([&] { return test::readFile(file) == SchemeHandler::desktopEntry(self); },
                                std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << test::readFile(file);
}

// The entries the app writes at each start into the desktop's folders (the link handler, the start
// at login) are first read to see whether they are already in place. A pipe left at either name
// held the start until something wrote to it, and a link to a device that never ends (/dev/zero)
// was read until the memory ran out. Neither is the entry: it is written in its place.
TEST(DesktopEntries, APipeOrADeviceAtAnEntrysNameIsReplacedNotWaitedOn) {
    if (!test::haveProgram("xdg-mime")) SONAVEL_SKIP_MISSING("xdg-mime is not installed");
    const auto handler = SchemeHandler::applicationsFolder() / SchemeHandler::entryName;
    const auto atLogin = LoginItem::entryFile();
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> cases = {
        {"a pipe", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        for (const auto& file : {handler, atLogin}) {
            std::filesystem::create_directories(file.parent_path());
            std::filesystem::remove(file);
            make(file);
        }
        auto written = std::async(std::launch::async, [] {
            const bool handled = SchemeHandler::install("/usr/local/bin/sonavel");
            return std::pair{handled, LoginItem::registerIfNeeded()};
        });
        if (written.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            do {  // let the readers go, so that the test ends
                for (const auto& file : {handler, atLogin}) {
                    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
                    if (writer >= 0) ::close(writer);
                }
            } while (written.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
            ADD_FAILURE() << "still reading after 30 s";
            continue;
        }
        EXPECT_EQ(written.get(), std::pair(true, true));
        EXPECT_EQ(test::readFile(handler), SchemeHandler::desktopEntry("/usr/local/bin/sonavel"));
        EXPECT_TRUE(LoginItem::enabled());
        EXPECT_FALSE(std::filesystem::is_symlink(atLogin));
    }
    std::filesystem::remove(atLogin);
}

// The start-at-login entry is written when onboarding ends, which may be long after the program
// started: one rebuilt meanwhile reads "<path> (deleted)" as this process's executable, and an
// entry naming that would start nothing at the next login. A program removed for good gets no
// entry that points nowhere.
TEST(DesktopEntries, TheLoginEntryNamesTheProgramNowAtItsPathAfterARebuild) {
    const std::filesystem::path sleepProgram = "/bin/sleep";
    if (!std::filesystem::exists(sleepProgram)) SONAVEL_SKIP_MISSING("/bin/sleep is missing");
    test::TempDir dir;
    const auto program = dir.path() / "sonavel";
    std::filesystem::copy_file(sleepProgram, program);
    char arg0[] = "sonavel", arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{pid};
    const std::filesystem::path link = "/proc/" + std::to_string(pid) + "/exe";
    ASSERT_TRUE(test::pollUntil([&] { return std::filesystem::read_symlink(link) == program; },
                                std::chrono::seconds(60)));
    // The rebuild: a new file renamed over the running one.
    std::filesystem::copy_file(sleepProgram, dir.path() / "sonavel.new");
    std::filesystem::rename(dir.path() / "sonavel.new", program);
    ASSERT_EQ(std::filesystem::read_symlink(link).string(), program.string() + " (deleted)");

    std::filesystem::remove(LoginItem::entryFile());
    EXPECT_TRUE(LoginItem::registerIfNeeded(link));
    EXPECT_EQ(test::readFile(LoginItem::entryFile()), LoginItem::entry(program));
    EXPECT_TRUE(LoginItem::enabled(link));

    // Removed for good: the entry is left as it was, not pointed at nothing.
    std::filesystem::remove(program);
    EXPECT_FALSE(LoginItem::registerIfNeeded(link));
    EXPECT_FALSE(LoginItem::enabled(link));
    EXPECT_EQ(test::readFile(LoginItem::entryFile()), LoginItem::entry(program));
    std::filesystem::remove(LoginItem::entryFile());
}

}  // namespace
}  // namespace sonavel
