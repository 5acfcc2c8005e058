#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Sonavel/Support/Shell.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

Shell::Result sh(const std::string& script, const std::optional<std::string>& input = std::nullopt,
                 double timeout = 10, const std::map<std::string, std::string>& env = {}) {
    return Shell::run("/bin/sh", {"-c", script}, input, env, timeout);
}

TEST(ShellRun, CollectsOutputAndExitStatus) {
    auto ok = Shell::run("/bin/echo", {"ok"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.stdout, "ok\n");
    EXPECT_EQ(ok.stderr, "");
    auto three = sh("echo falhou >&2; exit 3");
    EXPECT_EQ(three.status, 3);
    EXPECT_EQ(three.stderr, "falhou\n");
    auto bytes = sh("printf 'a\\377b'");
    EXPECT_EQ(bytes.stdout, "a\xEF\xBF\xBD" "b");
    // Arguments reach the program as they are: no shell reads them.
    auto literal = Shell::run("/bin/echo", {"$(id)", "; rm -rf /", "*"});
    EXPECT_EQ(literal.stdout, "$(id) ; rm -rf / *\n");
}

TEST(ShellRun, FailedLaunchReportsAndLeaksNothing) {
    int before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        auto r = Shell::run("/no/such/program", {});
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.stdout, "");
        EXPECT_NE(r.stderr.find("No such file"), std::string::npos) << r.stderr;
    }
    test::TempDir dir;
    std::ofstream(dir / "plain") << "#!/bin/sh\necho x\n";
    EXPECT_EQ(Shell::run((dir / "plain").string(), {}).status, -1);  // not executable
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ShellRun, FeedsInputAndClosesIt) {
    EXPECT_EQ(sh("cat", "olá\nmundo").stdout, "olá\nmundo");
    // Absent and empty input both read as an input already at its end.
    EXPECT_EQ(sh("cat; echo fim").stdout, "fim\n");
    EXPECT_EQ(sh("cat; echo fim", "").stdout, "fim\n");
}

TEST(ShellRun, ChildThatIgnoresOrAbandonsItsInputCannotHurtTheCaller) {
    std::string big(8 << 20, 'x');  // far more than a pipe holds
    auto start = Clock::now();
    auto early = sh("exit 4", big);
    EXPECT_EQ(early.status, 4);  // and no SIGPIPE brought this process down
    auto reader = sh("head -c 10", big);
    EXPECT_EQ(reader.status, 0);
    EXPECT_EQ(reader.stdout, "xxxxxxxxxx");
    // Never reads: the time limit still strikes, counted from the launch.
    auto stuck = sh("sleep 30", big, 1);
    EXPECT_EQ(stuck.status, SIGTERM);
    EXPECT_LT(since(start), 8);
}

TEST(ShellRun, TimeLimitEndsTheWholeProcessGroup) {
    auto start = Clock::now();
    auto r = sh("sleep 30", std::nullopt, 1);
    double took = since(start);
    EXPECT_EQ(r.status, SIGTERM);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.6);

    start = Clock::now();
    EXPECT_EQ(sh("sleep 30", std::nullopt, 0).status, SIGTERM);
    EXPECT_LT(since(start), 0.6);

    // One that ignores the request is killed after the grace period; its output so far is kept.
    start = Clock::now();
    auto stubborn = sh("trap '' TERM; echo antes; sleep 30", std::nullopt, 0.5);
    EXPECT_EQ(stubborn.status, SIGKILL);
    EXPECT_EQ(stubborn.stdout, "antes\n");
    EXPECT_EQ(stubborn.stderr, "o programa passou do tempo limite de 0.5 s e foi encerrado");
    EXPECT_LT(since(start), 4);

    // One that answers the request with a clean exit was still cut off: never a success, and
    // its own last words stay before the reason.
    auto polite = sh("trap 'echo parcial >&2; exit 0' TERM; echo metade; sleep 30 & wait", std::nullopt, 0.5);
    EXPECT_EQ(polite.status, SIGTERM);
    EXPECT_EQ(polite.stdout, "metade\n");
    EXPECT_EQ(polite.stderr, "parcial\no programa passou do tempo limite de 0.5 s e foi encerrado");

    // A grandchild holding the output open does not hold the caller past the script's end.
    start = Clock::now();
    auto orphan = sh("(sleep 30 &) ; echo pai", std::nullopt, 1);
    EXPECT_EQ(orphan.status, 0);
    EXPECT_EQ(orphan.stdout, "pai\n");
    EXPECT_LT(since(start), 5);
}

TEST(ShellRun, LargeOutputOnBothStreamsIsCollectedWhole) {
    auto r = sh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdout.size(), 3000000u);
    EXPECT_EQ(r.stderr.size(), 2000000u);
}

TEST(ShellRun, AFloodOfOutputIsCutAndSaidSo) {
    // Far more than any answer: kept to its first 64 MiB, read to the end, and the cut is told
    // where the callers put the failure's reason.
    auto r = sh("head -c 300000000 /dev/zero | tr '\\0' a; echo 'fim do erro' >&2", std::nullopt, 120);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdout.size(), std::size_t(64) << 20);
    EXPECT_EQ(r.stdout.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(r.stderr, "fim do erro\na saída do programa passou de 64 MiB e foi cortada");
}

TEST(ShellRun, EnvironmentPathAndWorkingFolder) {
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
    auto path = sh("printf %s \"$PATH\"").stdout;
    EXPECT_EQ(path.rfind(home + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin", 0), 0u) << path;
    EXPECT_EQ(path.find("::"), std::string::npos);
    EXPECT_NE(path.back(), ':');
    EXPECT_EQ(Shell::childSearchPath("").back(), 'n');
    EXPECT_EQ(Shell::childSearchPath(":/a::/b:"), Shell::childSearchPath("/a:/b"));

    EXPECT_EQ(sh("printf %s \"$PATH\"", std::nullopt, 10, {{"PATH", "/only"}}).stdout, "/only");
    EXPECT_EQ(sh("printf %s \"$SONAVEL_X\"", std::nullopt, 10, {{"SONAVEL_X", "1"}}).stdout, "1");
    setenv("SONAVEL_INHERITED", "herdado", 1);
    EXPECT_EQ(sh("printf %s \"$SONAVEL_INHERITED\"").stdout, "herdado");
    EXPECT_EQ(sh("printf %s \"$SONAVEL_INHERITED\"", std::nullopt, 10, {{"SONAVEL_INHERITED", "novo"}}).stdout, "novo");
    unsetenv("SONAVEL_INHERITED");
    struct stat a {}, b {};
    std::string cwd = sh("pwd -P").stdout;
    ASSERT_FALSE(cwd.empty());
    cwd.pop_back();
    ASSERT_EQ(stat(cwd.c_str(), &a), 0);
    ASSERT_EQ(stat(home.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(ShellWhich, ExpandsTildeAndSkipsWhatCannotRun) {
    test::TempDir home;
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home / "bin");
    std::ofstream(home / "bin" / "noexec") << "x";
    std::ofstream(home / "bin" / "tool") << "#!/bin/sh\n";
    std::filesystem::permissions(home / "bin" / "tool", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home / "bin" / "dir");
    auto found = Shell::which({"~/bin/missing", "~/bin/noexec", "~/bin/dir", "~/bin/tool", "/bin/sh"});
    EXPECT_EQ(found, (home / "bin" / "tool").string());
    // "~name" is that account's home, from the account database, whatever HOME says. The account is
    // this one, whose home it may pass through (root's is closed to other users).
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && std::filesystem::is_directory(pw->pw_dir)) {
        std::string up;
        for (const auto& part : std::filesystem::path(pw->pw_dir).relative_path())
            if (!part.empty()) up += "../";
        EXPECT_EQ(Shell::which({"~" + std::string(pw->pw_name) + "/" + up + "bin/sh"}),
                  std::string(pw->pw_dir) + "/" + up + "bin/sh");
    }
    EXPECT_FALSE(Shell::which({"~/bin/missing", "~nosuchuser/x"}));
    if (oldHome.empty())
        unsetenv("HOME");
    else
        setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace sonavel
