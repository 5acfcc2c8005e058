// The desktop entry that makes sonavel:// links start (or reach) the application.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Sonavel/Cloud/SchemeHandler.h"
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

}  // namespace
}  // namespace sonavel
