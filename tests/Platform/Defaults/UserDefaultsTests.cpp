#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Defaults/UserDefaults.h"
#include "tests/support/TestSupport.h"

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

}  // namespace
}  // namespace platform
