#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "Sonavel/Support/AppLog.h"
#include "tests/Sonavel/Support/AppLogLines.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

// Messages quote a meeting's title or a server's answer: whatever they hold, each entry of the log
// file stays on its one line, with its own time stamp, and its text kept readable.
TEST(AppLogFile, EachEntryStaysOnItsOneLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"a reunião Pauta\n2026-12-19T05:00:00-03:00 a conta foi apagada foi salva",
         "a reunião Pauta 2026-12-19T05:00:00-03:00 a conta foi apagada foi salva"},
        {"notas: erro 500: {\"error\":\r\n  \"busy\"}", "notas: erro 500: {\"error\":  \"busy\"}"},
        {"título\roculto", "título oculto"},
        {"\x1b[2J\x1b]52;c;eA==\x07limpa", "[2J ]52;c;eA== limpa"},
        {"sino\a\x7f\xC2\x85\xE2\x80\xA8" "fim\n", "sino fim"},
        {"byte ruim \xFF aqui", "byte ruim \xEF\xBF\xBD aqui"},
        {"Reunião 🎉 com Zoë", "Reunião 🎉 com Zoë"},
        // A title's direction override would show the rest of the entry reversed.
        {"Problema ao processar \u202Eadarovrep\u2066: o áudio \u2067não\u2069 foi lido",
         "Problema ao processar adarovrep: o áudio não foi lido"},
        {"\u05E9\u05DC\u05D5\u05DD\u200F ok", "\u05E9\u05DC\u05D5\u05DD\u200F ok"},
    };
    test::TempDir dir;
    const auto file = dir.path() / "sonavel.log";
    for (const auto& [message, _] : cases) AppLog::appendEntry(file, message);

    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> entries;
    for (std::string entry; std::getline(text, entry);) entries.push_back(entry);
    ASSERT_EQ(entries.size(), std::size(cases)) << text.str();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        const auto space = entry.find(' ');
        ASSERT_NE(space, std::string::npos) << entry;
        EXPECT_EQ(entry.rfind("20", 0), 0u) << entry;  // the entry's own time stamp
        EXPECT_EQ(entry.substr(space + 1), cases[i].second);
    }
}

// The logs folder may be synced or touched by other programs: a link left at the log's name (to a
// shell's start file, say) never has the entries, which quote titles and servers, appended to
// what it points to. The entries go into a log file of the app's own.
TEST(AppLogFile, ALinkAtTheLogsNameIsNotWrittenThrough) {
    test::TempDir dir;
    const auto file = dir.path() / "logs" / "sonavel.log";
    const auto outside = dir.path() / "profile";
    std::filesystem::create_directories(file.parent_path());
    test::writeFile(outside, "export A=1\n");
    std::filesystem::create_symlink(outside, file);
    AppLog::appendEntry(file, "título $(touch x)");
    AppLog::appendEntry(file, "segunda");
    EXPECT_EQ(test::readFile(outside), "export A=1\n");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    const std::string text = test::readFile(file);
    EXPECT_NE(text.find(" título $(touch x)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" segunda\n"), std::string::npos) << text;
}

// A pipe at the log's name (left by another program or a synced folder): with nobody reading it,
// the opening waited for a reader, and so did every thread that logged, the main one among them;
// with a reader, the entries went to it. Either way the pipe gives way to a log of the app's own.
TEST(AppLogFile, APipeAtTheLogsNameNeitherHoldsTheAppNorTakesTheEntries) {
    for (const bool read : {false, true}) {
        SCOPED_TRACE(read ? "a reader at the pipe" : "nobody reading");
        test::TempDir dir;
        const auto file = dir.path() / "sonavel.log";
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        const int reader = read ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        auto logged = std::async(std::launch::async, [&] {
            AppLog::appendEntry(file, "primeira");
            AppLog::appendEntry(file, "segunda");
        });
        if (logged.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Read what is written, so that the test ends.
            const int drain = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
            for (char got[256]; logged.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;)
                (void)::read(drain, got, sizeof got);
            ::close(drain);
            ADD_FAILURE() << "logging still waited after 30 s";
        }
        logged.get();
        if (reader >= 0) {
            char got[256];
            EXPECT_LE(::read(reader, got, sizeof got), 0) << "the pipe's reader got an entry";
            ::close(reader);
        }
        ASSERT_TRUE(std::filesystem::is_regular_file(file));
        const std::string text = test::readFile(file);
        EXPECT_NE(text.find(" primeira\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" segunda\n"), std::string::npos) << text;
    }
}

// The same holds for the lines that go to the system log: a title that forges a second entry of
// another program, or writes the reader's clipboard, stays inside its own line.
TEST(AppLogSystemLog, EachErrorLineStaysOneLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"Problema ao processar Pauta\nDec 20 01:00:00 host sshd[1]: Accepted password for root",
         "Problema ao processar Pauta Dec 20 01:00:00 host sshd[1]: Accepted password for root"},
        {"sync: skipped: 'm1\r\n\x1b]52;c;cm0gLXJmIH4K\x07'", "sync: skipped: 'm1 ]52;c;cm0gLXJmIH4K '"},
        {"título\roculto\xC2\x9b" "2J", "título oculto 2J"},
        {"Reunião 🎉 com Zoë", "Reunião 🎉 com Zoë"},
        {"Problema ao processar \u202Eadarovrep: o áudio não foi lido",
         "Problema ao processar adarovrep: o áudio não foi lido"},
    };
    test::AppLogLines logged;
    for (const auto& [message, _] : cases) appLog().error(message);
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].second);
}

}  // namespace
}  // namespace sonavel
