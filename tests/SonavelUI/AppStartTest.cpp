// The application object as the app makes it, in a process started under a Brazilian user's
// locale: numbers in the C library keep the point, the views' numbers the user's comma.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Sonavel/App/SonavelApp.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

// Run in a process of its own: the locale the toolkit sets at start is the process's.
void startAndReport() {
    int argc = 1;
    char name[] = "sonavel";
    char* argv[] = {name, nullptr};
    auto app = SonavelApp::makeApplication(argc, argv);
    const double read = std::strtod("0.5", nullptr);
    char readText[32];
    *std::to_chars(readText, readText + sizeof readText - 1, read).ptr = '\0';
    char written[32];
    std::snprintf(written, sizeof written, "%.2f", 0.25);
    const std::string shown = QLocale::system().toString(0.5).toStdString();
    const std::string localeName = QLocale::system().name().toStdString();
    app.reset();
    std::fprintf(stderr, "read %s written %s shown %s in %s\n", readText, written, shown.c_str(), localeName.c_str());
    std::exit(0);
}

TEST(AppStart, UnderTheUsersDecimalCommaLocaleTheCLibraryKeepsThePoint) {
    const auto folder = test::localeFolder("pt_BR.UTF-8");
    if (!folder) SONAVEL_SKIP_MISSING("localedef or the pt_BR locale sources (Debian's locales)");
    // The child runs this binary again from its start, in the environment set here. With LOCPATH
    // set, glibc's newlocale leaks its copy of it (a library's constructor calls it): the child
    // looks for no leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asanBefore + ":detect_leaks=0").c_str(), 1);
    const char* lcAll = std::getenv("LC_ALL");
    const std::string lcAllBefore = lcAll ? lcAll : "";
    setenv("LOCPATH", folder->c_str(), 1);
    setenv("LC_ALL", "pt_BR.UTF-8", 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startAndReport(), testing::ExitedWithCode(0), "read 0\\.5 written 0\\.25 shown 0,5 in pt_BR");
    if (lcAll) setenv("LC_ALL", lcAllBefore.c_str(), 1);
    else unsetenv("LC_ALL");
    unsetenv("LOCPATH");
    if (asan) setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
}

}  // namespace
}  // namespace sonavel
