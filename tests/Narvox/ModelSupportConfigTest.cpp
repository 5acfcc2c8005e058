/*
 * Checks the table that tells which models a device may run: its built-in contents, the choice of
 * a row by device identifier, the reading and writing of JSON, and the fetch from a local hub. The
 * built-in table is both a subject and the yardstick, since the lookup, merge and fallback tests
 * compare against its rows. A decoded table named narvox-coreml takes in the built-in rows, while
 * one named someone-else stands by itself. The language and punctuation constants are checked here
 * too. Counts and row positions are written out, so a change to the built-in data has to be
 * repeated in these tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "Narvox/Core/Constants.h"
#include "Narvox/Core/Narvox.h"
#include "Narvox/Core/ModelSupportConfig.h"
#include "Narvox/Utilities/CodingError.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

using namespace narvox;
using Json = nlohmann::ordered_json;

TEST(ModelSupportConfig, BuiltInTableDerivedValues) {
    const auto& table = Constants::fallbackModelSupportConfig();
    EXPECT_EQ(table.repoName, "narvox-coreml-fallback");
    EXPECT_EQ(table.repoVersion, "0.4");
    ASSERT_EQ(table.deviceSupports.size(), 6u);
    ASSERT_EQ(table.knownModels.size(), 22u);
    EXPECT_EQ(table.knownModels.front(), "openai_whisper-base");
    EXPECT_EQ(table.knownModels[14], "openai_whisper-large-v2");
    EXPECT_EQ(table.knownModels.back(), "openai_whisper-large-v3-v20240930_turbo");
    EXPECT_EQ(Constants::knownModels(), table.knownModels);
    // A row's disabled list holds the known models it lacks. With 22 known models, 18 disabled
    // leaves the first row 4, and 0 in the fourth row means that it supports the whole list.
    const size_t disabledCounts[] = {18, 8, 9, 0, 16, 8};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(table.deviceSupports[i].models.disabled.size(), disabledCounts[i]) << i;
    }
    EXPECT_EQ(table.defaultSupport.models.defaultModel, "openai_whisper-base");
    EXPECT_EQ(table.defaultSupport.models.supported, table.knownModels);
    EXPECT_FALSE(table.defaultSupport.chips);
}

// The devices are picked so that close identifiers part ways: iPad13,16 lands in row 2 and
// iPad13,18 in row 4, so the text after the comma has to count.
TEST(ModelSupportConfig, LongestPrefixWins) {
    const auto& table = Constants::fallbackModelSupportConfig();
    struct Case {
        const char* device;
        const char* expectedDefault;
        size_t row;
    };
    const Case cases[] = {
        {"iPad13,16", "openai_whisper-large-v3-v20240930_626MB", 2},
        {"iPad14,10", "openai_whisper-large-v3-v20240930", 3},
        {"iPad13,18", "openai_whisper-base", 4},
        {"MacBookPro18,3", "openai_whisper-large-v3-v20240930_626MB", 2},
        {"Mac14,7", "openai_whisper-large-v3-v20240930", 3},
        {"iPhone11,2", "openai_whisper-tiny", 0},
    };
    for (const auto& c : cases) {
        // Comparing the whole entry as well as its default tells rows apart even where two of them
        // might share a default model.
        EXPECT_EQ(table.modelSupport(c.device), table.deviceSupports[c.row].models) << c.device;
        EXPECT_EQ(table.modelSupport(c.device).defaultModel, c.expectedDefault) << c.device;
    }
    // A Linux machine matches no row and gets the catch-all entry.
    ModelSupport other = table.modelSupport("linux");
    EXPECT_EQ(other.defaultModel, "openai_whisper-base");
    EXPECT_EQ(other.supported.size(), 22u);
    EXPECT_TRUE(other.disabled.empty());
}

TEST(ModelSupportConfig, FileWithAnotherNameIsUsedAsItIs) {
    const char* file = R"({"name":"someone-else","version":"1","device_support":[
        {"identifiers":["Mac14"],"models":{"default":"m1","supported":["m1","m2"]}}]})";
    ModelSupportConfig c = ModelSupportConfig::decode(file);
    ASSERT_EQ(c.deviceSupports.size(), 1u);
    // Known models are gathered from the file's own rows when nothing is merged in, so the 22
    // built-in names must not appear here.
    EXPECT_EQ(c.knownModels, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_FALSE(c.deviceSupports[0].chips);
    // An ordered_json object compares its members in order, so encode() has to write the keys in
    // the same sequence as the file, not just the same values.
    EXPECT_EQ(Json::parse(c.encode()), Json::parse(file));
}

// The file's name makes the decoder merge. Its row shares the identifier Mac14 with the built-in
// row at index 3 and takes that row's place, so the total stays at six. The unknown member "extra"
// is passed over, and a null chips reads like an absent one.
TEST(ModelSupportConfig, MergesWithBuiltInTable) {
    const char* file = R"({"name":"narvox-coreml","version":"0.5","extra":1,"device_support":[
        {"chips":null,"identifiers":["Mac14","X1"],"models":{"default":"new","supported":["new","openai_whisper-tiny"]}}]})";
    ModelSupportConfig c = ModelSupportConfig::decode(file);
    const auto& builtIn = Constants::fallbackModelSupportConfig().deviceSupports;
    ASSERT_EQ(c.deviceSupports.size(), 6u);
    const auto& merged = c.deviceSupports[0];
    EXPECT_FALSE(merged.chips);
    EXPECT_EQ(merged.identifiers, (std::vector<std::string>{"Mac14", "X1"}));
    EXPECT_EQ(merged.models.defaultModel, "new");
    // The supported lists are joined without duplicates, the file's entries first. The built-in
    // row has all 22 models, openai_whisper-tiny among them, so only "new" adds to the count and
    // the result is 23.
    EXPECT_EQ(merged.models.supported.size(), 1 + builtIn[3].models.supported.size());
    EXPECT_EQ(merged.models.supported[0], "new");
    EXPECT_EQ(merged.models.supported[1], "openai_whisper-tiny");
    // Built-in rows 1, 2, 3, 5, 6 follow in their order; row 4 is replaced by the file's row.
    const size_t order[] = {0, 1, 2, 4, 5};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(c.deviceSupports[i + 1].identifiers, builtIn[order[i]].identifiers);
    EXPECT_EQ(c.knownModels.size(), 23u);
    // X1 comes from the file alone, and X1abc finds it by prefix, which shows that lookup works on
    // the merged rows.
    EXPECT_EQ(c.modelSupport("X1abc").defaultModel, "new");

    // Written and read back, the merge finds every row again.
    Json written = c.toJSON();
    // Absent chips are left out of the JSON instead of being written as null, and the disabled
    // list is left out as well.
    EXPECT_FALSE(written["device_support"][0].contains("chips"));
    EXPECT_FALSE(written["device_support"][0]["models"].contains("disabled"));
    // Reading the written table merges a second time under the same name. The rows must come out
    // unchanged, so merging has to be repeatable without adding rows or models.
    ModelSupportConfig again = ModelSupportConfig::fromJSON(written);
    ASSERT_EQ(again.deviceSupports.size(), c.deviceSupports.size());
    for (size_t i = 0; i < c.deviceSupports.size(); ++i) {
        EXPECT_EQ(again.deviceSupports[i].models, c.deviceSupports[i].models) << i;
        EXPECT_EQ(again.deviceSupports[i].identifiers, c.deviceSupports[i].identifiers) << i;
    }

    ModelSupportConfig builtInAgain =
        ModelSupportConfig::decode(Constants::fallbackModelSupportConfig().encode());
    EXPECT_EQ(builtInAgain.encode(), Constants::fallbackModelSupportConfig().encode());
}

TEST(ModelSupportConfig, DecodingFailures) {
    // A member nested a hundred thousand deep, then more members: the ordered object copies what
    // it holds as it grows.
    const std::string deep = R"({"extra":)" + std::string(100000, '[') + std::string(100000, ']') +
                             R"(,"name":"a","version":"1","device_support":[]})";
    // Two thousand rows each naming a model of its own: each row would list the 1999 it lacks.
    std::string wide = R"({"name":"a","version":"1","device_support":[)";
    // Row 0 becomes {"identifiers":["d0"],"models":{"default":"m0","supported":["m0"]}}, and later
    // rows get a comma in front. Listing what each row lacks would take 2000 times 1999, or
    // 3,998,000 names, from a small text.
    for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(i);
        wide += std::string(i ? "," : "") + R"({"identifiers":["d)" + n + R"("],"models":{"default":"m)" + n +
                R"(","supported":["m)" + n + R"("]}})";
    }
    wide += "]}";
    // In order: no name, a numeric version, device_support as an object, a row without
    // identifiers, models without a default, models without a supported list, empty text, and the
    // two oversized inputs. Each must end in a CodingError, not in another exception type or a
    // crash.
    const std::string bad[] = {
        R"({"version":"1","device_support":[]})",
        R"({"name":"a","version":1,"device_support":[]})",
        R"({"name":"a","version":"1","device_support":{}})",
        R"({"name":"a","version":"1","device_support":[{"models":{"default":"m","supported":[]}}]})",
        R"({"name":"a","version":"1","device_support":[{"identifiers":[],"models":{"supported":[]}}]})",
        R"({"name":"a","version":"1","device_support":[{"identifiers":[],"models":{"default":"m"}}]})",
        "",
        deep,
        wide,
    };
    // The message is cut to 80 characters because the deep text alone runs past 200000.
    for (const auto& text : bad) EXPECT_THROW(ModelSupportConfig::decode(text), CodingError) << text.substr(0, 80);
    // An empty row list is valid, unlike a missing one; each lookup then ends at the catch-all
    // entry.
    ModelSupportConfig empty =
        ModelSupportConfig::decode(R"({"name":"a","version":"1","device_support":[]})");
    EXPECT_EQ(empty.modelSupport("anything").defaultModel, "openai_whisper-base");
}

TEST(Constants, LanguageTable) {
    const auto& languages = Constants::languages();
    EXPECT_EQ(languages.size(), 112u);
    // There are fewer codes than names because several names may share one code, as burmese and
    // myanmar do with "my".
    EXPECT_EQ(Constants::languageCodes().size(), 100u);
    EXPECT_EQ(languages.at("burmese"), "my");
    EXPECT_EQ(languages.at("myanmar"), "my");
    for (const char* name : {"moldavian", "moldovan", "romanian"}) EXPECT_EQ(languages.at(name), "ro");
    EXPECT_EQ(languages.at("haitian creole"), "ht");
    // Keys are full names in lower case and are matched exactly, so neither a code nor a
    // capitalised name is found.
    EXPECT_FALSE(languages.count("en"));
    EXPECT_FALSE(languages.count("English"));
    for (const char* code : {"haw", "yue", "jw"}) EXPECT_TRUE(Constants::languageCodes().count(code)) << code;
    EXPECT_FALSE(Constants::languageCodes().count("jv"));
    EXPECT_EQ(Constants::defaultPrependPunctuations, "\"'“¡¿([{-");
    EXPECT_EQ(Constants::defaultAppendPunctuations, "\"'.。,，!！?？:：”)]}、");
}

// The models cache is a folder other programs write. Whatever stands at the downloaded table's name
// there, the catalogue gives the built-in table instead of waiting on a pipe or reading a device.
TEST(ModelSupportConfig, WhatIsNoFileAtTheCachedTablesNameGivesTheBuiltInTable) {
    namespace fs = std::filesystem;
    sonavel::test::LocalHub hub;
    const std::string repo = "acme/support";
    hub.setCommit(repo, "0123456789abcdef0123456789abcdef01234567");
    hub.addFile(repo, "config.json", R"({"name":"acme-table","version":"2","device_support":[]})");
    sonavel::test::TempDir dir;
    const auto fetch = [&] {
        return Narvox::fetchModelSupportConfig(repo, dir.path(), std::nullopt, "config.json", hub.endpoint());
    };
    // The first fetch has to succeed and leave the file in the cache. Otherwise the built-in table
    // seen later could come from a broken hub or a wrong path.
    ASSERT_EQ(fetch().repoName, "acme-table");
    const fs::path cached = dir / "models/acme/support/config.json";
    ASSERT_TRUE(fs::is_regular_file(cached));

    struct Case {
        const char* what;
        // Creation is put off into a function because the path is still taken by the downloaded
        // file, or by the case before, until the loop clears it.
        std::function<void()> make;
    };
    const Case cases[] = {
        {"pipe", [&] { ASSERT_EQ(::mkfifo(cached.c_str(), 0600), 0); }},
        {"link to an endless device", [&] { fs::create_symlink("/dev/zero", cached); }},
        {"folder", [&] { fs::create_directory(cached); }},
        {"link loop", [&] { fs::create_symlink(cached.filename(), cached); }},
    };
    for (const Case& c : cases) {
        // remove_all deletes a symbolic link itself and does not follow it, so /dev/zero is left
        // alone.
        fs::remove_all(cached);
        c.make();
        // The hub still offers acme-table at this point, so getting the built-in name shows that
        // the odd entry led to the fallback.
        EXPECT_EQ(fetch().repoName, Constants::fallbackModelSupportConfig().repoName) << c.what;
    }
}
