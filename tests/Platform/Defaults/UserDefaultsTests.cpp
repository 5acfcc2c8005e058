#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Defaults/UserDefaults.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Unprivileged.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
namespace test = sonavel::test;

nlohmann::json fileJSON(const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

TEST(UserDefaultsFile, TwoWritersKeepEachOthersKeysAndBrokenFilesAreSetAside) {
    test::TempDir dir;
    fs::path file = dir / "settings.json";
    UserDefaults app(file), cli(file);
    std::thread a([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(app.set("app" + std::to_string(i), std::int64_t{i}));
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(cli.set("cli" + std::to_string(i), std::string("v")));
    });
    a.join();
    b.join();
    EXPECT_EQ(fileJSON(file).size(), 100u);
    EXPECT_EQ(app.string("cli49"), "v");  // reads see the other writer's changes
    EXPECT_EQ(cli.integer("app7"), 7);
    EXPECT_TRUE(app.remove("app7"));
    EXPECT_FALSE(cli.object("app7"));

    std::ofstream(file) << "{ not json";
    UserDefaults fresh(file);
    EXPECT_FALSE(fresh.object("cli1"));
    EXPECT_TRUE(fresh.set("cloud.uid", std::string("u1")));
    EXPECT_TRUE(fs::exists(dir / "settings.json.broken"));
    EXPECT_EQ(fileJSON(file), nlohmann::json({{"cloud.uid", "u1"}}));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);

    // Damaged again: the copy set aside the first time stays as it was.
    std::ofstream(file) << "{ \"cloud.uid\": ";
    EXPECT_TRUE(fresh.set("k", std::string("v")));
    EXPECT_EQ(test::readFile(dir / "settings.json.broken"), "{ not json");
    EXPECT_EQ(test::readFile(dir / "settings.json.broken.1"), "{ \"cloud.uid\": ");
}

TEST(UserDefaultsFile, ConvertsLikeThePlatformStore) {
    test::TempDir dir;
    UserDefaults d(dir / "s.json");
    d.registerDefaults({{"flag", true}, {"n", 2.5}});
    EXPECT_TRUE(d.boolean("flag"));
    EXPECT_EQ(d.integer("n"), 2);
    EXPECT_FALSE(d.boolean("missing"));
    EXPECT_FALSE(d.string("missing"));
    d.set("text", std::string("12.5"));
    EXPECT_EQ(d.number("text"), 12.5);
    d.set("yes", std::string("YES"));
    EXPECT_TRUE(d.boolean("yes"));
    d.set("num", std::int64_t{3});
    EXPECT_EQ(d.string("num"), "3");
    EXPECT_FALSE(UserDefaults(dir / "s.json").object("flag"));  // defaults stay in memory
}

TEST(UserDefaultsFile, UnwritableFolderIsReportedAndTheValueKeptInMemory) {
    test::TempDir dir;
    std::ofstream(dir / "blocker") << "x";
    UserDefaults d(dir / "blocker" / "settings.json");
    EXPECT_FALSE(d.set("k", std::string("v")));
    EXPECT_FALSE(d.lastError().empty());
    EXPECT_EQ(d.string("k"), "v");
}


// A file written by a newer version holds keys this one does not know, of kinds it does not
// read: a write of one key leaves all of them as they were.
TEST(UserDefaultsFile, KeysOfAnyKindSurviveAWriteOfAnother) {
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    const nlohmann::json newer = {{"ownerName", "Ana"},
                                  {"layout", {{"sidebar", 240}, {"panes", {"notes", "summary"}}}},
                                  {"recentSearches", {"produto", "roadmap"}},
                                  {"cleared", nullptr},
                                  {"bigCounter", 18446744073709551615u},
                                  {"window", {{"empty", nlohmann::json::object()}, {"none", nlohmann::json::array()}, {"ratio", 0.625}}},
                                  {"autoRecord", false}};
    std::ofstream(file) << newer.dump(2);
    UserDefaults d(file);
    EXPECT_FALSE(d.object("layout"));  // not a kind this store reads
    ASSERT_TRUE(d.set("onboarded", true));
    nlohmann::json expected = newer;
    expected["onboarded"] = true;
    EXPECT_EQ(fileJSON(file), expected);
    EXPECT_EQ(test::readFile(file), expected.dump(2) + "\n");  // laid out as before
    ASSERT_TRUE(d.remove("autoRecord"));
    expected.erase("autoRecord");
    EXPECT_EQ(fileJSON(file), expected);
    EXPECT_EQ(d.string("ownerName"), "Ana");
}

// A key this store does not read may hold anything, nested as deep as a hand-edited or damaged
// file makes it: changing another setting once overflowed the stack writing it back.
TEST(UserDefaultsFile, AValueNestedDeepStaysAndAnotherSettingStillChanges) {
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    constexpr std::size_t depth = 200'000;
    {
        std::ofstream out(file);
        out << "{\"ownerName\": \"Ana\", \"autoRecord\": false, \"deep\": " << std::string(depth, '[') << "\"x\""
            << std::string(depth, ']') << "}";
    }
    const auto before = fs::file_size(file);
    UserDefaults d(file);
    EXPECT_FALSE(d.boolean("autoRecord"));
    ASSERT_TRUE(d.set("onboarded", true));
    ASSERT_TRUE(d.set("autoRecord", true));
    // Every key is there, the deep one whole, and the file has not grown by its indentation.
    EXPECT_LT(fs::file_size(file), before + 4096);
    const nlohmann::json written = fileJSON(file);
    EXPECT_EQ(written.size(), 4u);
    EXPECT_EQ(written.value("ownerName", ""), "Ana");
    EXPECT_EQ(written.value("onboarded", false), true);
    EXPECT_EQ(written.value("autoRecord", false), true);
    std::size_t levels = 0;
    const nlohmann::json* v = &written.at("deep");
    for (; v->is_array() && v->size() == 1; v = &v->front()) ++levels;
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(*v, "x");
    EXPECT_EQ(UserDefaults(file).string("ownerName"), "Ana");
}

// A file edited by hand into something that is not a JSON object is known as such, and where a
// write set it aside; an empty file or a valid one is not broken.
TEST(UserDefaultsFile, ABrokenFileIsKnownAndSoIsWhereItWasSetAside) {
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    for (const char* fine : {"", "{\"ownerName\": \"Ana\"}"}) {
        std::ofstream(file, std::ios::trunc) << fine;
        UserDefaults d(file);
        EXPECT_FALSE(d.fileIsBroken()) << fine;
        EXPECT_FALSE(d.setAsideFile()) << fine;
    }
    for (const char* broken : {"{\"ownerName\": \"Ana\",}", "[1, 2]", "ownerName = Ana"}) {
        fs::remove_all(file.string() + ".broken");
        std::ofstream(file, std::ios::trunc) << broken;
        UserDefaults d(file);
        EXPECT_TRUE(d.fileIsBroken()) << broken;
        EXPECT_FALSE(d.setAsideFile()) << broken;
        ASSERT_TRUE(d.set("onboarded", true));
        EXPECT_FALSE(d.fileIsBroken()) << broken;
        EXPECT_EQ(d.setAsideFile(), fs::path(file.string() + ".broken")) << broken;
    }
}

// A file saved by an editor that writes Latin-1 or Windows-1252 keeps every setting, its letters
// read as that editor meant them; it goes back as UTF-8 at the next write. A value of broken UTF-8
// set by the app is written with U+FFFD and costs the file nothing.
TEST(UserDefaultsFile, AFileInAnotherCodePageKeepsItsSettings) {
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    std::ofstream(file, std::ios::binary) << "{\"ownerName\": \"Jo\xE3o Concei\xE7\xE3o\", \"noticeText\": \"\x93Oi\x94 \x96 gravando\","
                                             " \"stopAfterSeconds\": 30}";
    {
        UserDefaults d(file);
        EXPECT_FALSE(d.fileIsBroken());
        EXPECT_EQ(d.string("ownerName"), "João Conceição");
        EXPECT_EQ(d.string("noticeText"), "“Oi” – gravando");
        EXPECT_EQ(d.integer("stopAfterSeconds"), 30);
        ASSERT_TRUE(d.set("onboarded", true));
        EXPECT_FALSE(d.setAsideFile());
    }
    EXPECT_FALSE(fs::exists(file.string() + ".broken"));
    EXPECT_EQ(fileJSON(file), nlohmann::json({{"ownerName", "João Conceição"}, {"noticeText", "“Oi” – gravando"},
                                              {"stopAfterSeconds", 30}, {"onboarded", true}}));

    UserDefaults d(file);
    EXPECT_TRUE(d.set("cloud.name", std::string("Bia \xFF")));
    EXPECT_EQ(UserDefaults(file).string("cloud.name"), "Bia \uFFFD");
    EXPECT_EQ(UserDefaults(file).string("ownerName"), "João Conceição");
}

// A program that writes JSON from text it read as bytes (a script setting a name) writes a letter
// it could not decode as an escaped lone surrogate: the file keeps every setting, that letter
// read as U+FFFD, and goes back whole at the next write.
TEST(UserDefaultsFile, AnEscapedLoneSurrogateCostsOneLetterNotTheFile) {
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    std::ofstream(file, std::ios::binary) << R"({"ownerName": "Jo\udce3o \ud83d\ude00", "noticeText": "\ud800\\ud800",)"
                                             R"( "stopAfterSeconds": 30})";
    {
        UserDefaults d(file);
        EXPECT_FALSE(d.fileIsBroken());
        EXPECT_EQ(d.string("ownerName"), "Jo\uFFFDo \U0001F600");
        EXPECT_EQ(d.string("noticeText"), "\uFFFD\\ud800");  // an escaped backslash, not an escape
        EXPECT_EQ(d.integer("stopAfterSeconds"), 30);
        ASSERT_TRUE(d.set("onboarded", true));
        EXPECT_FALSE(d.setAsideFile());
    }
    EXPECT_FALSE(fs::exists(file.string() + ".broken"));
    EXPECT_EQ(fileJSON(file), nlohmann::json({{"ownerName", "Jo\uFFFDo \U0001F600"}, {"noticeText", "\uFFFD\\ud800"},
                                              {"stopAfterSeconds", 30}, {"onboarded", true}}));
}

// A settings file the user cannot read (left by a run as another user) is not replaced by one
// holding only the key being written: the write fails and says why, the file stays.
TEST(UserDefaultsFile, AFileThatCannotBeReadIsNeverReplaced) {
    // The check runs in a forked child, which allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    std::ofstream(file) << R"({"onboarded": true, "ownerName": "Ana"})";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(test::handToUnprivileged(dir.path()));
    if (test::unprivilegedUser() == ::geteuid()) fs::permissions(file, fs::perms::none);
    const int rc = test::withoutPrivileges([&] {
        UserDefaults d(file);
        if (d.set("autoRecord", false)) return 1;
        if (d.lastError().find("cannot read") == std::string::npos) return 2;
        if (d.boolean("autoRecord") || !d.object("autoRecord")) return 3;  // kept for this run
        return 0;
    });
    EXPECT_EQ(rc, 0);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fileJSON(file), nlohmann::json({{"onboarded", true}, {"ownerName", "Ana"}}));
    EXPECT_FALSE(fs::exists(dir / "settings.json.broken"));
}

// Something else in the file's place: a pipe held the program at its start until something wrote
// to it; a folder read as an empty file. Either is a file that cannot be read, and stays.
TEST(UserDefaultsFile, APipeOrAFolderInTheFilesPlaceIsUnreadableNotWaitedFor) {
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        test::TempDir dir;
        const fs::path file = dir / "settings.json";
        make(file);
        auto opened = std::async(std::launch::async, [&] {
            UserDefaults d(file);
            const bool refused = !d.set("autoRecord", false);
            return std::tuple{d.fileReadError(), refused, d.lastError(), d.boolean("autoRecord")};
        });
        if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Let the reader go, at each of its openings, so that the test ends.
            do {
                const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            } while (opened.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
            ADD_FAILURE() << "still opening after 30 s";
            continue;
        }
        const auto [error, refused, lastError, autoRecord] = opened.get();
        EXPECT_NE(error, 0);
        EXPECT_TRUE(refused);
        EXPECT_NE(lastError.find("cannot read"), std::string::npos) << lastError;
        EXPECT_FALSE(autoRecord);  // kept for this run
        std::error_code ec;
        EXPECT_FALSE(fs::is_regular_file(file, ec)) << "replaced";
        EXPECT_FALSE(fs::exists(dir / "settings.json.broken"));
    }
}

// A settings file of gigabytes (a disk image or a log saved over it) was read whole, and the
// program ran out of memory at its start. One over the bound is not read and is left as it is; one
// just under it still reads.
TEST(UserDefaultsFile, AFileLargerThanAnySettingsIsLeftUnreadAndKept) {
    struct Case {
        const char* what;
        std::uintmax_t size;  // the file's size, made up of zeros past its settings
    };
    for (const Case c : {Case{"eight gigabytes", std::uintmax_t(8) << 30}, Case{"one byte over", UserDefaults::maxFileBytes + 1}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path file = dir / "settings.json";
        std::ofstream(file) << R"({"onboarded": true, "ownerName": "Ana"})";
        fs::resize_file(file, c.size);  // sparse: no disk taken
        const long before = test::peakResidentKilobytes();
        UserDefaults d(file);
        EXPECT_EQ(d.fileReadError(), EFBIG);
        EXPECT_FALSE(d.boolean("onboarded"));
        EXPECT_FALSE(d.set("autoRecord", false));
        EXPECT_NE(d.lastError().find("cannot read"), std::string::npos) << d.lastError();
        const long grownMB = (test::peakResidentKilobytes() - before) / 1024;
        EXPECT_LT(grownMB, 100) << "reading grew the peak memory by " << grownMB << " MB";
        EXPECT_EQ(fs::file_size(file), c.size);
        EXPECT_FALSE(fs::exists(dir / "settings.json.broken"));
    }
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    const std::string head = R"({"onboarded": true, "ownerName": ")";
    std::ofstream(file) << head << std::string(UserDefaults::maxFileBytes - head.size() - 2, 'a') << "\"}";
    ASSERT_EQ(fs::file_size(file), UserDefaults::maxFileBytes);
    UserDefaults d(file);
    EXPECT_EQ(d.fileReadError(), 0);
    EXPECT_TRUE(d.boolean("onboarded"));
    // It takes a change that keeps it readable; one that grows it past the bound is not written.
    EXPECT_FALSE(d.set("autoRecord", false));
    ASSERT_TRUE(d.lastFailure());
    EXPECT_EQ(d.lastFailure()->code(), std::errc::file_too_large);
    EXPECT_EQ(fs::file_size(file), UserDefaults::maxFileBytes);
    EXPECT_TRUE(d.set("ownerName", std::string("Ana")));
    EXPECT_FALSE(d.boolean("autoRecord"));
    EXPECT_EQ(UserDefaults(file).string("ownerName"), "Ana");
}

}  // namespace
}  // namespace platform
