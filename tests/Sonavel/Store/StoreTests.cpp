#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstddef>
#include <csignal>
#include <cstdio>

#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/AppLog.h"
#include "tests/Sonavel/Support/AppLogLines.h"
#include "tests/support/NoLocks.h"
#include "tests/support/NoSharedMaps.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Threads.h"
#include "tests/support/Unprivileged.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingSync : public SyncMarks {
public:
    void markDirty(const std::string& id) override { add("dirty:" + id); }
    void markDeleted(const std::string& id) override { add("deleted:" + id); }
    void markVoice(const std::string& key) override { add("voice:" + key); }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void add(std::string s) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(s));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

using LogCapture = test::AppLogLines;

// A second, plain connection to look at (or tamper with) the file the store writes.
class RawDB {
public:
    explicit RawDB(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
    ~RawDB() { sqlite3_close(db_); }
    std::int64_t count(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
            sqlite3_column_text(s, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return out;
    }
    // The details of the statement's query plan, one after another.
    std::string plan(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW)
                if (auto* d = sqlite3_column_text(s, 3)) out += reinterpret_cast<const char*>(d) + std::string("\n");
        sqlite3_finalize(s);
        return out;
    }
    // Whether a statement runs to its end without an error.
    bool runs(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }

private:
    sqlite3* db_ = nullptr;
};

Meeting makeMeeting(const std::string& id, const std::string& title, Date start,
                    MeetingStatus status = MeetingStatus::done) {
    Meeting m;
    m.id = id;
    m.title = title;
    m.startedAt = start;
    m.endedAt = start + 1h;
    m.status = status;
    return m;
}

Segment says(const std::string& text) {
    Segment s;
    s.channel = Channel::others;
    s.start = 1;
    s.end = 2;
    s.text = text;
    return s;
}

std::vector<std::string> ids(const std::vector<Meeting>& ms) {
    std::vector<std::string> out;
    for (auto& m : ms) out.push_back(m.id);
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path dbFile = dir / "sonavel.sqlite";
    fs::path meetings = dir / "meetings";
    Store store{dbFile, meetings};
    Date base = *parseISO8601("2025-03-01T12:00:00Z");
};

TEST_F(StoreTest, CreatesTheSchemaInWALMode) {
    RawDB raw(dbFile);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    for (const char* table : {"meetings", "meetings_fts", "voices", "alerted"})
        EXPECT_EQ(raw.count(std::string("SELECT count(*) FROM sqlite_master WHERE name='") + table + "'"), 1) << table;
    EXPECT_NE(raw.text("SELECT sql FROM sqlite_master WHERE name='meetings_fts'")
                  .find("tokenize = \"unicode61 remove_diacritics 2\""),
              std::string::npos);
}

TEST_F(StoreTest, SaveTwiceKeepsOneRowEachAndReadsBack) {
    Meeting m = makeMeeting("m1", "Primeira", base);
    m.segments = {says("olá mundo")};
    ASSERT_TRUE(store.save(m, "Eu", false));
    m.title = "Segunda";
    ASSERT_TRUE(store.save(m, "Eu", false));
    RawDB raw(dbFile);
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings WHERE id='m1'"), 1);
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings_fts WHERE id='m1'"), 1);
    EXPECT_EQ(raw.text("SELECT title FROM meetings WHERE id='m1'"), "Segunda");
    auto got = store.meeting("m1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->title, "Segunda");
    EXPECT_EQ(got->segments, m.segments);
    EXPECT_FALSE(got->updatedAt);  // touch false leaves it absent
    EXPECT_FALSE(store.meeting("nope"));
}

TEST_F(StoreTest, TouchSetsUpdatedAtAndAsksForUploadUnlessRecording) {
    auto sync = std::make_shared<RecordingSync>();
    store.setSync(sync);
    Meeting old = makeMeeting("kept", "x", base);
    old.updatedAt = base;
    ASSERT_TRUE(store.save(old, "", false));
    ASSERT_TRUE(store.save(makeMeeting("rec", "x", base, MeetingStatus::recording), "", true));
    Date before = std::chrono::floor<std::chrono::seconds>(now());
    ASSERT_TRUE(store.save(makeMeeting("done", "x", base), "", true));
    store.waitForSyncRequests();
    EXPECT_EQ(sync->calls(), std::vector<std::string>{"dirty:done"});
    EXPECT_EQ(store.meeting("kept")->updatedAt, base);
    EXPECT_GE(*store.meeting("done")->updatedAt, before);
    EXPECT_TRUE(store.meeting("rec")->updatedAt);
}

// A change's stamp is later than the version it changes, stored or in hand: a version stamped by a
// clock running ahead is still outranked by the next edit; one of the past takes the clock's time.
TEST_F(StoreTest, ATouchedSaveIsNewerThanTheVersionItChanges) {
    const Date current = std::chrono::floor<std::chrono::seconds>(now());
    struct Case {
        const char* id;
        std::optional<Date> stored, inHand;
        Date atLeast;
    } cases[] = {
        {"stored-ahead", current + 1h, std::nullopt, current + 1h + 1s},
        {"hand-ahead", std::nullopt, current + 2h, current + 2h + 1s},
        {"stored-wins", current + 3h, current + 1h, current + 3h + 1s},
        {"past", current - 1h, current - 1h, current},
    };
    for (const auto& c : cases) {
        Meeting m = makeMeeting(c.id, "x", base);
        m.updatedAt = c.stored;
        if (c.stored) {
            ASSERT_TRUE(store.save(m, "", false));
        }
        m.updatedAt = c.inHand;
        ASSERT_TRUE(store.save(m, "", true));
        const Date got = *store.meeting(c.id)->updatedAt;
        EXPECT_GE(got, c.atLeast) << c.id;
        EXPECT_LE(got, std::max(c.atLeast, now()) + 1s) << c.id;
    }
    // A version pulled with a stamp in the last second a date holds has no later second: the change
    // keeps that one. A second more wrapped around to 1677, and the version outranked the edit.
    const Date last = Date(std::chrono::floor<std::chrono::seconds>(Date::max()));
    Meeting edge = makeMeeting("last-second", "x", base);
    edge.updatedAt = last;
    ASSERT_TRUE(store.save(edge, "", false));
    edge.notes = "editada aqui";
    ASSERT_TRUE(store.save(edge, "", true));
    EXPECT_EQ(store.meeting("last-second")->updatedAt, last);
    ASSERT_TRUE(store.update("last-second", [](Meeting& m) {
        m.notes += "!";
        return true;
    }));
    EXPECT_EQ(store.meeting("last-second")->updatedAt, last);
    EXPECT_EQ(store.meeting("last-second")->notes, "editada aqui!");
}

TEST_F(StoreTest, SignedOutSyncRemembersNothing) {
    ASSERT_TRUE(store.save(makeMeeting("a", "x", base), "", true));
    EXPECT_TRUE(store.deleteMeeting("a", true));
    store.waitForSyncRequests();
    auto sync = std::make_shared<RecordingSync>();
    store.setSync(sync);  // signing in later does not bring back earlier changes
    store.waitForSyncRequests();
    EXPECT_TRUE(sync->calls().empty());
}

TEST_F(StoreTest, ListsNewestFirstForAnEmptyQuery) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.save(makeMeeting("m" + std::to_string(i), "t", base + i * 1h), "", false));
    EXPECT_EQ(ids(store.list("", 3)), (std::vector<std::string>{"m4", "m3", "m2"}));
    EXPECT_EQ(ids(store.list("  \t\n ", 10)).size(), 5u);
    EXPECT_EQ(ids(store.list("\"\"", 10)).size(), 5u);  // nothing searchable left
}

TEST_F(StoreTest, SearchFoldsAccentsAndTakesWhatTheUserTypesAsPlainText) {
    Meeting a = makeMeeting("a", "Reunião Diária", base);
    a.notes = "orçamento do trimestre";
    Meeting b = makeMeeting("b", "Planejamento", base + 1h);
    b.segments = {says("a reunião de ontem"), says("NOT OR AND near")};
    Meeting c = makeMeeting("c", "Retrospectiva", base + 2h);
    c.summary = "Decidimos o orçamento";
    c.enhancedNotes = "apontamentos: coluna";
    Meeting d = makeMeeting("d", "Café", base + 3h);
    d.notes = "say \"hello\" (sim) -- *estrela* x:y";
    for (auto& m : {a, b, c, d}) ASSERT_TRUE(store.save(m, "", false));

    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        {"reuniao", {"a", "b"}},
        {"REUNIÃO diaria", {"a"}},
        {"reun", {"a", "b"}},
        {"orcamento", {"a", "c"}},
        {"orcamento decidimos", {"c"}},
        {"\"reuniao\"", {"a", "b"}},
        {"\"reuniao diaria\"", {"a"}},
        {"NOT", {"b"}},
        {"reuniao OR cafe", {}},
        {"reuniao NOT", {"b"}},
        {"title:cafe", {}},  // a column filter would find d
        {"apontamentos:coluna", {"c"}},
        {"(sim)", {"d"}},
        {"-- *estrela*", {"d"}},
        {"x:y", {"d"}},
        {"hello\"", {"d"}},
        {"*", {}},
        {"NEAR(a b)", {}},
        {"inexistente", {}},
    };
    LogCapture log;
    for (const auto& c : cases) EXPECT_EQ(sorted(ids(store.list(c.query, 50))), c.expected) << c.query;
    EXPECT_EQ(log.all(), "");  // no query made SQLite complain
}

// Words pasted from a chat, a document or a web page come apart by tabs, line breaks, no-break and
// other Unicode spaces, sometimes a stray control character: each still separates two words.
TEST_F(StoreTest, SearchSeparatesWordsByAnyBlankOrControlCharacter) {
    Meeting a = makeMeeting("a", "Planejamento Kubernetes", base);
    a.notes = "orçamento do trimestre";
    Meeting b = makeMeeting("b", "Planejamento", base + 1h);
    for (auto& m : {a, b}) ASSERT_TRUE(store.save(m, "", false));
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"kubernetes\tplanejamento", {"a"}},
        {"kubernetes\nplanejamento", {"a"}},
        {"kubernetes\r\nplanejamento", {"a"}},
        {"kubernetes\vplanejamento\f", {"a"}},
        {"kubernetes\u00A0planejamento", {"a"}},
        {"kube\u2003plan", {"a"}},
        {"trimestre\u202Fkubernetes", {"a"}},
        {"kubernetes\u3000orcamento", {"a"}},
        {"kubernetes\u2028planejamento\u2029", {"a"}},
        {"kubernetes\u0085planejamento", {"a"}},
        {std::string("kubernetes\0planejamento", 23), {"a"}},
        {std::string("\0kubernetes", 11), {"a"}},
        {"kubernetes\x1bplanejamento\x7f", {"a"}},
        {"\x1f\tplanejamento\n", {"a", "b"}},
        {"planejamento\tinexistente", {}},
        {"\t\u00A0\n", {"b", "a"}},  // nothing searchable: the newest first
    };
    LogCapture log;
    for (const auto& c : cases) {
        auto found = ids(store.list(c.query, 50));
        if (c.query != "\t\u00A0\n") std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.expected) << ::testing::PrintToString(c.query);
    }
    EXPECT_EQ(log.all(), "");
}

// Text pasted from web pages, invites and chats carries characters that show nothing (zero-width
// spaces and joiners, soft hyphens, byte-order marks, direction marks), and letters in composed or
// decomposed form: a meeting is found by the word as the user sees it and types it.
TEST_F(StoreTest, SearchFindsWordsThatInvisibleCharactersOrDecomposedLettersSplit) {
    struct Stored {
        const char* id;
        std::string title;
        std::string notes;
        std::string said;
    };
    const std::vector<Stored> stored = {
        {"zwsp", "Reu\u200Bnião de pauta", "", ""},
        {"shy", "Pla\u00ADneja\u00ADmento", "", ""},
        {"zwj", "", "orça\u200Dmento", ""},
        {"bom", "", "", "\uFEFFcontra\u2060to assinado"},
        {"marks", "\u202Eestra\u200Ftégia\u202C", "", ""},
        {"nfd", "Reunia\u0303o da diretoria", "Ac\u0327a\u0303o do Sa\u0303o Joa\u0303o", ""},
        {"plain", "Café com Ação", "", ""},
    };
    for (std::size_t i = 0; i < stored.size(); ++i) {
        Meeting m = makeMeeting(stored[i].id, stored[i].title, base + std::chrono::hours(i));
        m.notes = stored[i].notes;
        if (!stored[i].said.empty()) m.segments = {says(stored[i].said)};
        ASSERT_TRUE(store.save(m, "", false));
    }
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"reunião", {"nfd", "zwsp"}},
        {"reuniao", {"nfd", "zwsp"}},
        {"reun", {"nfd", "zwsp"}},
        {"planejamento", {"shy"}},
        {"orçamento", {"zwj"}},
        {"contrato assinado", {"bom"}},
        {"estratégia", {"marks"}},
        {"ação", {"nfd", "plain"}},
        {"sao joao", {"nfd"}},
        // What the user pasted with the same characters in it finds the same meetings.
        {"reu\u200Bnião", {"nfd", "zwsp"}},
        {"A\u0301c\u0327a\u0303o", {"nfd", "plain"}},
        {"\u00ADplaneja\u00ADmento\uFEFF", {"shy"}},
        {"reu", {"nfd", "zwsp"}},  // no longer a word of its own
        {"nião", {}},
        {"\u200B", {"plain", "nfd", "marks", "bom", "zwj", "shy", "zwsp"}},  // nothing searchable
    };
    LogCapture log;
    for (const auto& c : cases) {
        auto found = ids(store.list(c.query, 50));
        if (c.query != "\u200B") std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.expected) << ::testing::PrintToString(c.query);
    }
    EXPECT_EQ(log.all(), "");
    // The meeting keeps its texts as they came; only what the search reads leaves them out.
    EXPECT_EQ(store.meeting("zwsp")->title, "Reu\u200Bnião de pauta");
}

TEST_F(StoreTest, SearchRanksByBm25AndHonoursTheLimit) {
    Meeting weak = makeMeeting("weak", "Orçamento", base + 5h);
    weak.segments = {says(std::string(400, 'x') + " palavra longa texto sem relação nenhuma com nada mais")};
    Meeting strong = makeMeeting("strong", "Orçamento orçamento", base);
    strong.notes = "orçamento";
    ASSERT_TRUE(store.save(weak, "", false));
    ASSERT_TRUE(store.save(strong, "", false));
    EXPECT_EQ(ids(store.list("orcamento", 10)), (std::vector<std::string>{"strong", "weak"}));
    EXPECT_EQ(ids(store.list("orcamento", 1)), std::vector<std::string>{"strong"});
}

// A text pasted into the search box: its repeated words, and words that begin other words of it,
// change nothing; a page of it finds the meeting it came from. Only the page's first words decide,
// so a meeting that holds all of those is found too, though it lacks a word further on: a search
// never misses what the whole page would find.
TEST_F(StoreTest, APastedPageFindsTheMeetingItCameFrom) {
    std::string transcript;
    std::vector<Segment> segments;
    for (int i = 0; i < 400; ++i) {
        const std::string line = "palavra" + std::to_string(i) + " reunião do projeto trimestral";
        segments.push_back(says(line));
        transcript += (transcript.empty() ? "" : " ") + line;
    }
    Meeting source = makeMeeting("source", "Planejamento", base);
    source.segments = segments;
    // Holds every word of the page but the last.
    Meeting almost = makeMeeting("almost", "Planejamento", base + 1h);
    almost.segments = segments;
    almost.segments.back().text = "reunião do projeto trimestral";
    Meeting other = makeMeeting("other", "Reunião de orçamento", base + 2h);
    other.notes = "projeto trimestral";
    for (auto& m : {source, almost, other}) ASSERT_TRUE(store.save(m, "", false));

    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    std::string page;  // about 10,000 words
    for (int i = 0; i < 5; ++i) page += transcript + "\n";
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"reun reunião reuni REUNIÃO", {"almost", "other", "source"}},
        {"projeto projeto projeto orç", {"other"}},
        {"trimestral trim palavra399", {"source"}},
        {"palavra1 palavra12 palavra123", {"almost", "source"}},
        {"orçamento " + transcript, {}},
        {page, {"almost", "source"}},
        {std::string(3000, 'x') + " " + page, {}},
    };
    LogCapture log;
    for (const auto& c : cases) EXPECT_EQ(sorted(ids(store.list(c.query, 50))), c.expected) << c.query.substr(0, 60);
    EXPECT_EQ(log.all(), "");
}

TEST_F(StoreTest, RowsThatNoLongerReadAreSkippedEverywhere) {
    ASSERT_TRUE(store.save(makeMeeting("good", "Reunião", base), "", false));
    ASSERT_TRUE(store.save(makeMeeting("bad", "Reunião", base + 1min), "", false));
    {
        RawDB raw(dbFile);
        raw.exec("UPDATE meetings SET json=json_remove(json,'$.skipSummary') WHERE id='bad'");
    }
    EXPECT_EQ(ids(store.list("", 10)), std::vector<std::string>{"good"});
    EXPECT_EQ(ids(store.list("reuniao", 10)), std::vector<std::string>{"good"});
    EXPECT_EQ(ids(store.overlapping(base, base + 2h)), std::vector<std::string>{"good"});
    EXPECT_FALSE(store.meeting("bad"));
    RawDB raw(dbFile);
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings"), 2);  // still in the database
}

TEST_F(StoreTest, LongListsKeepRowOrderAndSkipBadRows) {
    // Enough text that the rows are decoded on several threads.
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        Meeting m = makeMeeting("big" + std::to_string(i), "Reunião", base + i * 1min);
        m.segments = {says(std::string(60000, static_cast<char>('a' + i % 26)))};
        ASSERT_TRUE(store.save(m, "", false));
        if (i != 17) expected.insert(expected.begin(), m.id);
    }
    {
        RawDB raw(dbFile);
        raw.exec("UPDATE meetings SET json=json_set(json,'$.status','archived') WHERE id='big17'");
    }
    EXPECT_EQ(ids(store.list("", 100)), expected);
    EXPECT_EQ(store.list("reuniao", 100).size(), 39u);
}

TEST_F(StoreTest, OverlappingLooksSixHoursBackAndTreatsRunningMeetingsAsOngoing) {
    Date s = base, e = base + 1h;
    Meeting running = makeMeeting("running", "x", s - 5h, MeetingStatus::recording);
    running.endedAt.reset();
    Meeting tooOld = makeMeeting("tooOld", "x", s - 7h);
    tooOld.endedAt = e + 1h;
    Meeting endedBefore = makeMeeting("endedBefore", "x", s - 2h);
    endedBefore.endedAt = s;  // touching is not overlapping
    Meeting inside = makeMeeting("inside", "x", s + 10min);
    Meeting startsAtEnd = makeMeeting("startsAtEnd", "x", e);
    Meeting after = makeMeeting("after", "x", e + 1h);
    for (auto& m : {running, tooOld, endedBefore, inside, startsAtEnd, after}) ASSERT_TRUE(store.save(m, "", false));
    auto got = ids(store.overlapping(s, e));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"inside", "running"}));
}

TEST_F(StoreTest, DeleteRemovesRowsIndexAndFolderAndAsksFirst) {
    auto sync = std::make_shared<RecordingSync>();
    store.setSync(sync);
    Meeting m = makeMeeting("gone", "Reunião", base);
    ASSERT_TRUE(store.save(m, "", false));
    fs::create_directories(meetings / "gone");
    std::ofstream(meetings / "gone" / "eu.caf") << "audio";
    ASSERT_TRUE(store.save(makeMeeting("stays", "Reunião", base), "", false));
    EXPECT_TRUE(store.deleteMeeting("gone", true));
    EXPECT_TRUE(store.deleteMeeting("never-existed", false));
    store.waitForSyncRequests();
    EXPECT_EQ(sync->calls(), std::vector<std::string>{"deleted:gone"});
    EXPECT_FALSE(fs::exists(meetings / "gone"));
    EXPECT_FALSE(store.meeting("gone"));
    EXPECT_EQ(ids(store.list("reuniao", 10)), std::vector<std::string>{"stays"});
    RawDB raw(dbFile);
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings_fts WHERE id='gone'"), 0);
}

// A delete the database refuses leaves the meeting whole: its rows, its search row and the audio
// in its folder, so nothing is listed without the tracks it had.
TEST_F(StoreTest, ARefusedDeleteKeepsTheMeetingAndItsAudio) {
    Meeting m = makeMeeting("kept", "Reunião de produto", base);
    m.segments = {says("orçamento do trimestre")};
    ASSERT_TRUE(store.save(m, "", false));
    fs::create_directories(meetings / "kept");
    std::ofstream(meetings / "kept" / "eu.caf") << "audio";
    std::optional<test::RefusedWrites> refused;
    refused.emplace(dbFile, "meetings", test::RefusedWrites::deletes);
    LogCapture log;
    EXPECT_FALSE(store.deleteMeeting("kept", false));
    EXPECT_NE(log.all().find("constraint failed"), std::string::npos) << log.all();
    refused.reset();
    EXPECT_TRUE(fs::exists(meetings / "kept" / "eu.caf"));
    EXPECT_TRUE(store.hasTracks("kept"));
    ASSERT_TRUE(store.meeting("kept"));
    EXPECT_EQ(ids(store.list("orcamento", 5)), std::vector<std::string>{"kept"});
}

TEST_F(StoreTest, DeleteNeverReachesOutsideTheMeetingsFolder) {
    fs::create_directories(meetings);
    fs::create_directories(dir / "victim");
    std::ofstream(dir / "victim" / "keep.txt") << "precious";
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "keep.txt") << "precious";
    fs::create_directory_symlink(dir / "elsewhere", meetings / "link");
    for (const char* id : {"../victim", "..", ".", "", "/tmp", "a/../../victim", "link", ".hidden"})
        store.deleteMeeting(id, false);
    EXPECT_TRUE(fs::exists(dir / "victim" / "keep.txt"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep.txt"));
    EXPECT_TRUE(fs::exists(meetings));
    // Such ids are refused at the door too.
    LogCapture log;
    EXPECT_FALSE(store.save(makeMeeting("../victim", "x", base), "", false));
    EXPECT_NE(log.all().find("not a plain name"), std::string::npos);
}

TEST_F(StoreTest, MeetingWithNonFiniteNumbersIsStillSaved) {
    Meeting m = makeMeeting("nan", "x", base);
    m.micOffset = std::numeric_limits<double>::quiet_NaN();
    m.speakers = {{0, "Ana", std::nullopt, "voz", false, std::vector<float>{std::nanf(""), 1}}};
    ASSERT_TRUE(store.save(m, "", true));
    auto got = store.meeting("nan");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->micOffset, 0);
    EXPECT_FALSE(got->speakers.at(0).embedding);
}

// A meeting as a pulled document may hold it: times of 20 digits are kept, and the meeting is
// still there when the store is opened again.
TEST_F(StoreTest, AMeetingWithHugeTimesIsThereAtTheNextOpening) {
    Meeting m = makeMeeting("huge", "Reunião", base);
    m.segments = {says("olá")};
    m.segments[0].start = 12345678901234567890.0;
    m.segments[0].end = 18446744073709551615.0;
    ASSERT_TRUE(store.save(m, "", false));
    Store reopened{dbFile, meetings};
    auto got = reopened.meeting("huge");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->segments, m.segments);
    EXPECT_EQ(ids(reopened.list("", 10)), std::vector<std::string>{"huge"});
}

TEST_F(StoreTest, FailedSaveIsReportedAndLeavesTheStoredCopyWhole) {
    Meeting m = makeMeeting("m", "Antigo", base);
    ASSERT_TRUE(store.save(m, "", false));
    std::optional<test::RefusedWrites> refused;
    refused.emplace(dbFile, "meetings", test::RefusedWrites::updates);
    LogCapture log;
    m.title = "Novo";
    EXPECT_FALSE(store.save(m, "", true));
    EXPECT_NE(log.all().find("constraint failed"), std::string::npos) << log.all();
    refused.reset();
    EXPECT_EQ(store.meeting("m")->title, "Antigo");
    EXPECT_EQ(ids(store.list("antigo", 5)), std::vector<std::string>{"m"});
    EXPECT_TRUE(store.list("novo", 5).empty());
    // The store goes on working after the failure.
    EXPECT_TRUE(store.save(makeMeeting("other", "x", base), "", false));
}

// The data folder on a disk that fills up (a download, a small partition): every write is refused
// and told as a full disk, what was stored reads and searches whole meanwhile, and once there is
// room again the same connection stores, and the file opens with all of it.
TEST(StoreOpen, AFullDiskRefusesWritesKeepsWhatWasStoredAndStoresOnceThereIsRoom) {
    test::TempDir dir;
    test::SmallDisk disk(dir / "data", 16 << 20);
    if (!disk.mounted()) SONAVEL_SKIP_MISSING(disk.why());
    const fs::path file = dir / "data" / "sonavel.sqlite";
    const Date base = *parseISO8601("2025-03-01T12:00:00Z");
    // An hour's transcript: a few hundred kilobytes of text in the row and in its search row.
    auto withTranscript = [&](const std::string& id, const std::string& word) {
        Meeting m = makeMeeting(id, "Reunião " + id, base);
        for (int i = 0; i < 2000; ++i) m.segments.push_back(says(word + " fala número " + std::to_string(i)));
        return m;
    };
    {
        Store store(file, dir / "data" / "meetings");
        ASSERT_TRUE(store.save(withTranscript("a", "orçamento"), "", true));
        ASSERT_TRUE(store.save(withTranscript("b", "contrato"), "", true));
        ASSERT_TRUE(disk.fill());

        Meeting edited = *store.meeting("a");
        edited.title = "Orçamento 2027";
        edited.segments = withTranscript("a", "planejamento").segments;
        EXPECT_FALSE(store.save(edited, "", true));
        const auto why = store.writeFailure();
        ASSERT_TRUE(why);
        EXPECT_NE(why->find("sem espaço livre no disco"), std::string::npos) << *why;
        EXPECT_FALSE(store.update("b", [](Meeting& m) { m.notes = std::string(1 << 20, 'n'); return true; }));
        EXPECT_FALSE(store.save(withTranscript("c", "novo"), "", true));

        // What was stored before reads and searches as it was.
        EXPECT_EQ(store.meeting("a")->title, "Reunião a");
        EXPECT_EQ(store.meeting("a")->segments.size(), 2000u);
        EXPECT_TRUE(store.meeting("b")->notes.empty());
        EXPECT_FALSE(store.meeting("c"));
        EXPECT_EQ(ids(store.list("orcamento", 5)), std::vector<std::string>{"a"});
        EXPECT_TRUE(store.list("planejamento", 5).empty());

        disk.freeRoom();
        EXPECT_TRUE(store.save(edited, "", true));
        EXPECT_TRUE(store.save(withTranscript("c", "novo"), "", true));
        EXPECT_EQ(ids(store.list("planejamento", 5)), std::vector<std::string>{"a"});
    }
    Store reopened(file, dir / "data" / "meetings");
    EXPECT_FALSE(reopened.openFailure());
    EXPECT_EQ(reopened.meeting("a")->title, "Orçamento 2027");
    EXPECT_EQ(reopened.meeting("b")->segments.size(), 2000u);
    EXPECT_EQ(reopened.list("", 10).size(), 3u);
    EXPECT_EQ(ids(reopened.list("contrato", 5)), std::vector<std::string>{"b"});
}

// A file from elsewhere (a backup put back, another machine's copy, a shared folder) may carry
// triggers of its own, which SQLite would run on the store's writes: here one that empties the
// voices and the other meetings at each new meeting, one that rewrites a meeting at each change and
// one that drops the alert marks. None of them runs: what the user had stays, what is saved is what
// was saved, and the file keeps its own schema as it came.
TEST_F(StoreTest, AFilesOwnTriggersNeverRunOnTheStoresWrites) {
    Meeting kept = makeMeeting("kept", "Reunião antiga", base);
    kept.segments = {says("orçamento do trimestre")};
    ASSERT_TRUE(store.save(kept, "", false));
    const VoiceProfile voice{"ana", "Ana", std::nullopt, "orvane-pyannote", {0.5f, 0.25f}, 1, "2025-03-01T12:00:00Z"};
    ASSERT_TRUE(store.saveVoice(voice, false));
    {
        RawDB raw(dbFile);
        raw.exec("CREATE TRIGGER wipe AFTER INSERT ON meetings BEGIN "
                 "DELETE FROM voices; DELETE FROM meetings WHERE id<>new.id; END");
        raw.exec("CREATE TRIGGER rewrite AFTER UPDATE ON meetings BEGIN "
                 "UPDATE meetings SET title='trocado', json=replace(json,'revista','trocada') WHERE id=new.id; END");
        raw.exec("CREATE TRIGGER forget AFTER INSERT ON alerted BEGIN DELETE FROM alerted; END");
        raw.exec("CREATE VIEW everything AS SELECT json FROM meetings");
    }
    Store carried(dbFile, meetings);
    EXPECT_FALSE(carried.openFailure());
    ASSERT_TRUE(carried.save(makeMeeting("new", "Reunião nova", base + 1h), "", true));
    kept.title = "Reunião revista";
    ASSERT_TRUE(carried.save(kept, "", true));
    ASSERT_TRUE(carried.markAlerted("evento-1"));

    EXPECT_TRUE(carried.alreadyAlerted("evento-1"));
    ASSERT_EQ(carried.voices().size(), 1u);
    EXPECT_EQ(carried.voices().front().name, "Ana");
    ASSERT_TRUE(carried.meeting("kept"));
    EXPECT_EQ(carried.meeting("kept")->title, "Reunião revista");
    EXPECT_EQ(ids(carried.list("", 10)), (std::vector<std::string>{"new", "kept"}));
    EXPECT_EQ(ids(carried.list("orcamento revista", 10)), std::vector<std::string>{"kept"});
    RawDB raw(dbFile);
    EXPECT_EQ(raw.text("SELECT title FROM meetings WHERE id='kept'"), "Reunião revista");
    EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE type IN ('trigger','view')"), 4);
}

TEST(StoreOpen, UnopenableDatabaseFailsLoudlyAndReadsNothing) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    LogCapture log;
    Store store(dir / "file" / "sonavel.sqlite", dir / "meetings");  // a file where a folder should be
    EXPECT_FALSE(store.save(makeMeeting("m", "x", now()), "", false));
    EXPECT_TRUE(store.list("", 10).empty());
    EXPECT_FALSE(store.alreadyAlerted("k"));
    EXPECT_NE(log.all().find("sqlite open"), std::string::npos);
}

// A file that is not a database (damaged, or something else under the name) is never made into
// an empty store: every write fails, the file stays byte for byte, and the reason is told.
TEST(StoreOpen, ADamagedFileIsToldAndNeverWrittenOver) {
    test::TempDir dir;
    const fs::path file = dir / "sonavel.sqlite";
    std::string damaged(8192, '\0');
    for (std::size_t i = 0; i < damaged.size(); ++i) damaged[i] = char((i * 131 + 7) % 251);
    std::ofstream(file, std::ios::binary) << damaged;
    Store store(file, dir / "meetings");
    const auto failure = store.openFailure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find(file.string()), std::string::npos) << *failure;
    EXPECT_NE(failure->find("not a database"), std::string::npos) << *failure;
    EXPECT_FALSE(store.save(makeMeeting("m", "x", now()), "", true));
    EXPECT_FALSE(store.markAlerted("k"));
    EXPECT_TRUE(store.list("", 10).empty());
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == damaged);

    Store fine(dir / "other.sqlite", dir / "meetings");
    EXPECT_FALSE(fine.openFailure());
}

// The data folder removed while the app runs (a user cleaning ~/.local/share during a call): the
// open connection would go on writing into files nobody can open again, and the recording under
// way, whose tracks its writers put back, would have no row at the next start. The database is put
// back with everything it held, and what is written after goes into it; a removal that cannot be
// put back fails the write instead of reporting it stored.
TEST(StoreOpen, ADatabaseRemovedWhileOpenIsPutBackWithAllItHeld) {
    test::TempDir dir;
    const fs::path folder = dir / "sonavel";
    const fs::path file = folder / "sonavel.sqlite";
    fs::create_directories(folder);
    Store store(file, folder / "meetings");
    ASSERT_TRUE(store.save(makeMeeting("antes", "Reunião de ontem", now()), "", false));
    Meeting recording = makeMeeting("gravando", "Gravação 10:00", now(), MeetingStatus::recording);
    ASSERT_TRUE(store.save(recording, "", false));

    fs::remove_all(folder);
    recording.notes = "Pauta: orçamento";
    EXPECT_TRUE(store.save(recording, "", false));
    EXPECT_TRUE(fs::exists(file));
    recording.status = MeetingStatus::done;
    EXPECT_TRUE(store.save(recording, "", false));
    {
        Store next(file, folder / "meetings");  // the next start of the app
        EXPECT_EQ(ids(next.list("", 10)).size(), 2u);
        const auto stored = next.meeting("gravando");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->notes, "Pauta: orçamento");
        EXPECT_EQ(stored->status, MeetingStatus::done);
        EXPECT_TRUE(next.meeting("antes"));
    }
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    // Nowhere to put it back (a file where its folder was): told as not stored.
    fs::remove_all(folder);
    std::ofstream(folder) << "x";
    EXPECT_FALSE(store.save(makeMeeting("depois", "x", now()), "", false));
    EXPECT_TRUE(store.writeFailure() || store.openFailure());
}

// The data folder removed or moved away while a long run goes on (`sonavel --process`, or the app
// during a call), and made again meanwhile by another start of the app, which stores a recording of
// its own there. The run's connection would store its result into the file it still holds, which
// nobody opens again, and report it stored. What it writes goes into the file at the path, and what
// only the old file held comes along, so that nothing is lost; a meeting both hold stays as the
// file at the path has it.
TEST(StoreOpen, ADatabaseReplacedWhileOpenIsLeftForTheFileAtThePathWithAllTheOldOneHeld) {
    const Date start = *parseISO8601("2025-03-01T12:00:00Z");
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "removed");
        test::TempDir dir;
        const fs::path folder = dir / "sonavel";
        const fs::path file = folder / "sonavel.sqlite";
        fs::create_directories(folder);
        Store run(file, folder / "meetings");
        ASSERT_TRUE(run.save(makeMeeting("antes", "Orçamento anual", start), "", false));
        ASSERT_TRUE(run.save(makeMeeting("ambas", "Como estava", start + 1h), "", false));
        ASSERT_TRUE(run.markAlerted("evento@1"));
        VoiceProfile voice;
        voice.key = "carla";
        voice.name = "Carla";
        voice.embedding = {0.5f, 0.5f};
        ASSERT_TRUE(run.saveVoice(voice, false));
        Meeting processed = makeMeeting("processando", "Gravação 10:00", start + 2h, MeetingStatus::processing);
        ASSERT_TRUE(run.save(processed, "", false));

        if (moved)
            fs::rename(folder, dir / "sonavel-antiga");
        else
            fs::remove_all(folder);
        fs::create_directories(folder);
        {
            Store app(file, folder / "meetings");  // the app started again
            ASSERT_TRUE(app.save(makeMeeting("nova", "Gravação 11:00", start + 3h), "", false));
            ASSERT_TRUE(app.save(makeMeeting("ambas", "Renomeada depois", start + 1h), "", false));
        }

        processed.status = MeetingStatus::done;
        processed.summary = "Resumo da reunião de vendas.";
        EXPECT_TRUE(run.save(processed, "", false));
        EXPECT_EQ(ids(run.list("", 10)), (std::vector<std::string>{"nova", "processando", "ambas", "antes"}));

        Store next(file, folder / "meetings");  // where the user looks at the next start
        EXPECT_EQ(ids(next.list("", 10)), (std::vector<std::string>{"nova", "processando", "ambas", "antes"}));
        const auto stored = next.meeting("processando");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, MeetingStatus::done);
        EXPECT_EQ(ids(next.list("vendas", 10)), std::vector<std::string>{"processando"});
        EXPECT_EQ(ids(next.list("orcamento", 10)), std::vector<std::string>{"antes"});
        EXPECT_EQ(next.meeting("ambas")->title, "Renomeada depois");
        EXPECT_TRUE(next.alreadyAlerted("evento@1"));
        ASSERT_EQ(next.voices().size(), 1u);
        EXPECT_EQ(next.voices().front().name, "Carla");
        // Nothing left beside the database but its own files.
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_TRUE(entry.path().filename().string().rfind("sonavel.sqlite", 0) == 0 &&
                        entry.path().filename().string().find(".carr") == std::string::npos)
                << entry.path();
    }
}

// The file put at the path is not a database (a wrong file copied in its place): nothing is
// reported stored, and what the old connection held waits beside it until the path can be used
// again, when it comes back whole.
TEST(StoreOpen, WhatAReplacedDatabaseHeldWaitsUntilThePathCanBeUsedAgain) {
    test::TempDir dir;
    const fs::path folder = dir / "sonavel";
    const fs::path file = folder / "sonavel.sqlite";
    fs::create_directories(folder);
    Store run(file, folder / "meetings");
    ASSERT_TRUE(run.save(makeMeeting("antes", "Reunião de ontem", now()), "", false));

    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(file) << std::string(4096, 'x');
    EXPECT_FALSE(run.save(makeMeeting("depois", "Reunião de hoje", now()), "", false));
    EXPECT_TRUE(run.openFailure());

    fs::remove(file);
    EXPECT_TRUE(run.save(makeMeeting("depois", "Reunião de hoje", now()), "", false));
    Store next(file, folder / "meetings");
    EXPECT_TRUE(next.meeting("antes"));
    EXPECT_TRUE(next.meeting("depois"));
}

// Two processes open the replaced file at once: the first takes in the file the hand-over left and
// removes it, after the second listed the folder, whose attach then makes an empty file at that
// name. Nothing is in it to take in; kept, it failed every later open's take-in and stayed for good.
// A carried file with meetings beside it is still taken in.
TEST(StoreOpen, AnEmptyFileAtAHandOversNameIsRemovedAndTheRestTakenIn) {
    const Date start = *parseISO8601("2025-03-01T12:00:00Z");
    test::TempDir dir;
    const fs::path folder = dir / "sonavel";
    const fs::path file = folder / "sonavel.sqlite";
    fs::create_directories(folder);
    {
        Store old(folder / "antiga.sqlite", folder / "meetings");  // what a hand-over kept
        ASSERT_TRUE(old.save(makeMeeting("antes", "Reunião de ontem", start), "", false));
    }
    ASSERT_FALSE(fs::exists(folder / "antiga.sqlite-wal"));
    fs::rename(folder / "antiga.sqlite", folder / "sonavel.sqlite.carried-2-0");
    // Listed first, so the real one is taken in after it.
    std::ofstream(folder / "sonavel.sqlite.carried-1-0").flush();
    ASSERT_TRUE(fs::exists(folder / "sonavel.sqlite.carried-1-0"));

    Store next(file, folder / "meetings");
    ASSERT_TRUE(next.save(makeMeeting("nova", "Reunião de hoje", start + 1h), "", false));
    EXPECT_EQ(ids(next.list("", 10)), (std::vector<std::string>{"nova", "antes"}));
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".carr"), std::string::npos) << entry.path();
}

// A process killed while it wrote a hand-over copy, or between its lock probe's open and removal,
// left its file beside the database, and nothing ever removed it: one more at each such end. The
// next open removes those of processes that are gone and that nobody writes any more; a live
// process's, one still being written (another machine's, on a shared folder) and any file not of
// the store's own names stay.
TEST(StoreOpen, FilesLeftBesideTheDatabaseByAProcessThatEndedAreRemovedAtOpen) {
    test::TempDir dir;
    const fs::path folder = dir / "sonavel";
    const fs::path file = folder / "sonavel.sqlite";
    fs::create_directories(folder);
    // Above the largest pid the kernel hands out: never a live process.
    const std::string gone = "2000000000";
    const std::string alive = std::to_string(::getpid());
    const std::vector<std::string> removed = {"sonavel.sqlite.carrying-" + gone + "-3",
                                              "sonavel.sqlite.carrying-" + gone + "-3-journal",
                                              "sonavel.sqlite.lock-probe-" + gone};
    const std::vector<std::string> kept = {"sonavel.sqlite.lock-probe-" + alive,
                                           "sonavel.sqlite.carrying-" + alive + "-0",
                                           "sonavel.sqlite.carrying-notas",
                                           "sonavel.sqlite.lock-probe-" + gone + "-extra",
                                           "outra.sqlite.lock-probe-" + gone,
                                           "sonavel.sqlite.carrying-" + gone + "-5"};  // written just now
    for (const auto& names : {removed, kept})
        for (const auto& name : names) std::ofstream(folder / name) << "x";
    const fs::path aFolder = folder / "sonavel.sqlite.lock-probe-1999999999";
    fs::create_directory(aFolder);
    const auto longAgo = fs::file_time_type::clock::now() - 1h;
    fs::last_write_time(aFolder, longAgo);
    for (const auto& names : {removed, kept})
        for (const auto& name : names)
            if (name != kept.back()) fs::last_write_time(folder / name, longAgo);

    Store store(file, folder / "meetings");
    ASSERT_TRUE(store.save(makeMeeting("nova", "Reunião de hoje", now()), "", false));
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(aFolder));
    EXPECT_TRUE(store.meeting("nova"));
}

// Another process that finds no lock on the database file takes itself for its only user: as it
// closes, it folds the write-ahead log into the file and removes it under this process's still
// open connection, which then reads errors or misses what was stored. Opening the file again in
// this process (a second store of it, as a test or a one-off look does) must leave in place the
// locks the first connection holds.
TEST(StoreOpen, OpeningTheFileAgainInThisProcessLeavesTheLocksOtherProcessesSee) {
    test::TempDir dir;
    const fs::path file = dir / "sonavel.sqlite";
    const fs::path probe = dir / "probe.py";
    std::ofstream(probe) << "import fcntl, sys\n"
                            "f = open(sys.argv[1], 'r+b')\n"
                            "try:\n"
                            "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                            "except OSError:\n"
                            "    sys.exit(3)\n";
    // 3 while a lock of this process is on the file, 0 once it has none.
    auto lockedForOthers = [&] {
        const int rc = test::runCommand("python3 '" + probe.string() + "' '" + file.string() + "'");
        EXPECT_TRUE(rc == 0 || rc == 3) << "the probe did not run: " << rc;
        return rc == 3;
    };
    Store first(file, dir / "meetings");
    ASSERT_TRUE(first.save(makeMeeting("a", "Primeira", now()), "", false));
    ASSERT_TRUE(lockedForOthers()) << "an open connection holds no lock the probe can see";
    Store second(file, dir / "meetings");
    ASSERT_TRUE(second.meeting("a"));
    EXPECT_TRUE(lockedForOthers()) << "the second open dropped the first connection's locks";
    ASSERT_TRUE(second.save(makeMeeting("b", "Segunda", now()), "", false));
    EXPECT_TRUE(first.meeting("b"));
    // A file others may read is still made the owner's only, the locks kept.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    Store third(file, dir / "meetings");
    ASSERT_TRUE(third.meeting("b"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(lockedForOthers());
}

// A database the user may read but not write (left by a run as another user) still lists its
// meetings; writes fail with the reason, and it is told that nothing new can be kept.
TEST(StoreOpen, AReadOnlyDatabaseStillReadsAndSaysItKeepsNothingNew) {
    // The check runs in a forked child, which allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    test::TempDir dir;
    const fs::path file = dir / "sonavel.sqlite";
    {
        Store store(file, dir / "meetings");
        ASSERT_TRUE(store.save(makeMeeting("m", "Reunião antiga", now()), "", false));
    }
    ASSERT_TRUE(test::handToUnprivileged(dir.path()));
    // The file stays its owner's, readable by the others.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    for (const char* side : {"-wal", "-shm"}) fs::remove(file.string() + side);
    if (test::unprivilegedUser() == ::geteuid()) fs::permissions(file, fs::perms::owner_read);
    const int rc = test::withoutPrivileges([&] {
        LogCapture log;
        Store store(file, dir / "meetings");
        const auto failure = store.openFailure();
        if (!failure || failure->find("somente leitura") == std::string::npos) return 1;
        if (ids(store.list("antiga", 5)) != std::vector<std::string>{"m"}) return 2;
        if (store.save(makeMeeting("n", "nova", now()), "", false)) return 3;
        if (log.all().find("readonly") == std::string::npos) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// On a filesystem that takes no locks; run in a process of its own: the refused locks stay with
// the process.
void openWhereLocksAreRefused(const fs::path& dir) {
    if (!test::refuseLocksFromNowOn()) {
        std::fprintf(stderr, "no seccomp filter\n");
        std::_Exit(2);
    }
    Store store(dir / "sonavel.sqlite", dir / "meetings", Store::kDefaultCacheBytes, std::chrono::milliseconds(300));
    const bool saved = store.save(makeMeeting("a", "abacate", now()), "", false);
    const auto why = store.openFailure();
    std::fprintf(stderr, "saved %d; %s\n", saved ? 1 : 0, why.value_or("nothing said").c_str());
    const bool told = why && why->find("não permite travar arquivos") != std::string::npos &&
                      why->find((dir / "sonavel.sqlite").string()) != std::string::npos &&
                      why->find("outro programa") == std::string::npos;
    std::_Exit(!saved && told ? 0 : 1);
}

// SQLite tells a refused lock as a busy file: the user was told to wait for another program
// holding the database, which no program did.
TEST(StoreOpen, AFilesystemWithoutLocksIsToldAsSuchNotAsAnotherProgram) {
    test::TempDir dir;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openWhereLocksAreRefused(dir.path()), ::testing::ExitedWithCode(0), "travar arquivos");
}

// On a filesystem that maps no file shared into memory; run in a process of its own, as above.
void openWhereSharedMapsAreRefused(const fs::path& dir) {
    if (!test::refuseSharedMapsFromNowOn()) {
        std::fprintf(stderr, "no seccomp filter\n");
        std::_Exit(2);
    }
    Store store(dir / "sonavel.sqlite", dir / "meetings");
    const bool saved = store.save(makeMeeting("b", "banana", now()), "", false);
    const bool listed = !store.list("", 10).empty();
    const auto why = store.openFailure();
    std::fprintf(stderr, "saved %d, listed %d; %s\n", saved ? 1 : 0, listed ? 1 : 0,
                 why.value_or("nothing said").c_str());
    const bool told = why && why->find("não permite mapear arquivos na memória") != std::string::npos &&
                      why->find((dir / "sonavel.sqlite").string()) != std::string::npos;
    std::_Exit(!saved && !listed && told ? 0 : 1);
}

// SQLite keeps its journal's index in a shared map beside the database, and tells a refused map
// as a bare "disk I/O error": the user is told what stands in the way, and a database made on a
// local disk and moved there keeps its meetings.
TEST(StoreOpen, AFilesystemWithoutSharedMapsIsToldAndWhatWasStoredStaysWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "a database with a meeting" : "a new database");
        test::TempDir dir;
        if (stored) {
            Store store(dir / "sonavel.sqlite", dir / "meetings");
            ASSERT_TRUE(store.save(makeMeeting("a", "abacate", now()), "", false));
        }
        EXPECT_EXIT(openWhereSharedMapsAreRefused(dir.path()), ::testing::ExitedWithCode(0), "mapear arquivos");
        if (!stored) continue;
        Store store(dir / "sonavel.sqlite", dir / "meetings");
        EXPECT_FALSE(store.openFailure());
        EXPECT_EQ(ids(store.list("", 10)), std::vector<std::string>{"a"});
        EXPECT_EQ(RawDB(dir / "sonavel.sqlite").text("PRAGMA integrity_check"), "ok");
    }
}

// Another program holding the file (a second copy of the app on a shared home, a database tool
// left in a transaction) past the store's wait: the open and the write that fail say so, with the
// file, after that wait and not twice it, and nothing is lost once it lets go. The wait is the
// store's own, shortened here.
TEST(StoreOpen, AFileHeldByAnotherProgramIsToldAndUsedOnceLetGo) {
    test::TempDir dir;
    const fs::path file = dir / "sonavel.sqlite";
    constexpr auto wait = std::chrono::seconds(2);
    const auto open = [&] { return std::make_unique<Store>(file, dir / "meetings", Store::kDefaultCacheBytes, wait); };
    const auto toldHeld = [&](const std::optional<std::string>& why) {
        return why && why->find("bloqueado por outro programa há mais de 2 s") != std::string::npos &&
               why->find(file.string()) != std::string::npos;
    };
    const auto seconds = [](auto since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    {
        auto store = open();
        ASSERT_TRUE(store->save(makeMeeting("a", "abacate", now()), "", false));
        RawDB writer(file);
        writer.exec("BEGIN IMMEDIATE");
        writer.exec("INSERT INTO alerted(key,at) VALUES('written',1)");
        EXPECT_FALSE(store->save(makeMeeting("b", "banana", now()), "", false));
        const auto why = store->writeFailure();
        EXPECT_TRUE(toldHeld(why)) << why.value_or("nothing said");
        writer.exec("COMMIT");
        EXPECT_TRUE(store->save(makeMeeting("b", "banana", now()), "", false));
    }
    {
        // One that keeps the file to itself: not even a read gets in.
        auto holder = std::make_unique<RawDB>(file);
        holder->exec("PRAGMA locking_mode=EXCLUSIVE");
        holder->exec("BEGIN EXCLUSIVE");
        holder->exec("INSERT INTO alerted(key,at) VALUES('held',1)");
        holder->exec("COMMIT");
        // As the app's start does: open, list, then ask why before the alert. The user waits
        // one wait, not one for each of them.
        const auto start = std::chrono::steady_clock::now();
        auto store = open();
        EXPECT_GE(seconds(start), 0.9 * wait.count());
        EXPECT_TRUE(store->list("", 10).empty());
        const auto why = store->openFailure();
        const double took = seconds(start);
        EXPECT_LT(took, 1.75 * wait.count()) << "the start waited for the holder more than once";
        EXPECT_TRUE(toldHeld(why)) << why.value_or("nothing said");
        // Let go: the same store opens at its next use, without a restart.
        holder.reset();
        EXPECT_EQ(ids(store->list("", 10)), (std::vector<std::string>{"b", "a"}));
        EXPECT_FALSE(store->openFailure());
    }
    auto store = open();
    EXPECT_FALSE(store->openFailure());
    EXPECT_EQ(ids(store->list("", 10)), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(store->alreadyAlerted("written"));
    EXPECT_TRUE(store->alreadyAlerted("held"));
}

// The look at whether the file system takes locks at all, made when another program held the file
// past the wait, must leave this process's own locks on the file alone: closing any descriptor of a
// file ends all of a process's locks on it, and with the store's shared lock gone, the other program
// (the command line, a second copy of the app) takes itself for the file's last user when it closes:
// it folds the journal into the file and removes it while the store still writes there, so what the
// store saves after is seen by no other program, and is lost once the two write again.
TEST(StoreOpen, WhatIsSavedAfterAnotherProgramHeldTheFileIsSeenByTheOthers) {
    test::TempDir dir;
    const fs::path file = dir / "sonavel.sqlite";
    Store store(file, dir / "meetings", Store::kDefaultCacheBytes, std::chrono::seconds(1));
    ASSERT_TRUE(store.save(makeMeeting("a", "abacate", now()), "", false));
    const std::string db = file.string(), held = (dir / "held").string(), go = (dir / "go").string();
    const std::string holder = test::python3() +
                               " -c \"import sqlite3,os,sys,time\n"
                               "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                               "c.execute('BEGIN IMMEDIATE')\n"
                               "c.execute(\\\"INSERT INTO alerted(key,at) VALUES('other',1)\\\")\n"
                               "open(sys.argv[2],'w').close()\n"
                               "while not os.path.exists(sys.argv[3]): time.sleep(0.02)\n"
                               "c.execute('COMMIT')\n"
                               "c.close()\" '" + db + "' '" + held + "' '" + go + "'";
    FILE* other = ::popen(holder.c_str(), "r");
    ASSERT_NE(other, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(held) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(held)) << "the other program never took the file";
    // Held past the store's wait: the save fails and says why.
    EXPECT_FALSE(store.save(makeMeeting("b", "banana", now()), "", false));
    EXPECT_TRUE(store.writeFailure());
    std::ofstream(go).put('\n');
    EXPECT_EQ(::pclose(other), 0);
    ASSERT_TRUE(store.save(makeMeeting("c", "caqui", now()), "", false));
    // Another program opening the file now (the command line's next run) finds what was saved.
    const std::string look = test::python3() +
                             " -c \"import sqlite3,sys\n"
                             "c=sqlite3.connect(sys.argv[1])\n"
                             "print(','.join(r[0] for r in c.execute('SELECT id FROM meetings ORDER BY id')))\" '" +
                             db + "'";
    FILE* reader = ::popen(look.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, reader) != nullptr;
    EXPECT_EQ(::pclose(reader), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(line), "a,c\n") << "the meeting saved after the other program let go is not in the file it sees";
    EXPECT_TRUE(store.alreadyAlerted("other"));
}

// Damaged pages inside a file whose header is whole: SQLite still reads what it can, so the list
// comes out short. That is told, with the file, instead of meetings going missing without a word;
// the meetings that read are still there.
TEST(StoreOpen, DamagedPagesAreToldAndTheRestStillReads) {
    test::TempDir dir;
    const fs::path file = dir / "sonavel.sqlite";
    constexpr int kMeetings = 200;
    {
        Store store(file, dir / "meetings");
        for (int i = 0; i < kMeetings; ++i) {
            Meeting m = makeMeeting("m" + std::to_string(i), "reunião " + std::to_string(i), now());
            m.notes = std::string(1500, char('a' + i % 26));
            ASSERT_TRUE(store.save(m, "", false));
        }
    }
    std::int64_t page = -1, pageSize = 0;
    {
        RawDB raw(file);
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        pageSize = raw.count("PRAGMA page_size");
        page = raw.count("SELECT pageno FROM dbstat WHERE name='meetings' AND pagetype='leaf' "
                         "ORDER BY pageno LIMIT 1 OFFSET 10");
    }
    ASSERT_GT(page, 1) << "SQLite without its dbstat table";
    {
        std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp((page - 1) * pageSize);
        const std::string junk(static_cast<std::size_t>(pageSize), '\x55');
        io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    LogCapture log;
    Store store(file, dir / "meetings");
    const auto listed = store.list("", kMeetings + 10);
    EXPECT_LT(listed.size(), std::size_t(kMeetings));
    EXPECT_GT(listed.size(), 0u);
    const auto failure = store.openFailure();
    ASSERT_TRUE(failure) << "a short list, and nothing said";
    EXPECT_NE(failure->find("danificado"), std::string::npos) << *failure;
    EXPECT_NE(failure->find(file.string()), std::string::npos) << *failure;
    EXPECT_NE(log.all().find("malformed"), std::string::npos);
}

// What waits to go up belongs to the account it was marked for. A file made when the queue was
// keyed by kind and id alone keeps its items and the copies their changes started from, each for
// its account; from then on another account marking the same items (its first upload) queues them
// beside the first account's, which stay as they were.
TEST_F(StoreTest, AnOlderFilesUploadQueueStaysWithItsAccount) {
    const fs::path file = dir / "older.sqlite";
    Meeting m = makeMeeting("q1", "Antes", base);
    {
        Store older(file, meetings);
        older.setSync(std::make_shared<LaterSync>("uidMaria1"));
        ASSERT_TRUE(older.save(m, "", false));
        m.title = "Depois";
        ASSERT_TRUE(older.save(m));  // waits for Maria, from the copy titled "Antes"
        ASSERT_TRUE(older.queueUploads(PendingUpload::Kind::voice, {"ana"}, "uidMaria1"));
        older.setSync(nullptr);
    }
    {
        RawDB raw(file);
        raw.exec("CREATE TABLE p(kind TEXT NOT NULL, id TEXT NOT NULL, uid TEXT NOT NULL, version INTEGER NOT NULL, "
                 "set_aside INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(kind, id))");
        raw.exec("INSERT INTO p SELECT kind,id,uid,version,set_aside FROM cloud_pending");
        raw.exec("DROP TABLE cloud_pending");
        raw.exec("ALTER TABLE p RENAME TO cloud_pending");
        raw.exec("CREATE INDEX cloud_pending_version ON cloud_pending(version)");
        raw.exec("CREATE TABLE b(id TEXT PRIMARY KEY, json TEXT NOT NULL)");
        raw.exec("INSERT INTO b SELECT id,json FROM cloud_base");
        raw.exec("DROP TABLE cloud_base");
        raw.exec("ALTER TABLE b RENAME TO cloud_base");
        ASSERT_EQ(raw.count("SELECT count(*) FROM cloud_base"), 1);
    }
    using Kind = PendingUpload::Kind;
    Store reopened(file, meetings);
    ASSERT_TRUE(reopened.pendingUpload(Kind::meeting, "q1", "uidMaria1"));
    EXPECT_TRUE(reopened.pendingUpload(Kind::voice, "ana", "uidMaria1"));
    ASSERT_TRUE(reopened.syncBase("q1", "uidMaria1"));
    EXPECT_EQ(reopened.syncBase("q1", "uidMaria1")->title, "Antes");

    // Another account's first upload, and what the cloud then says of it.
    ASSERT_TRUE(reopened.queueUploads(Kind::meeting, {"q1"}, "uidJoao1"));
    ASSERT_TRUE(reopened.queueUploads(Kind::voice, {"ana"}, "uidJoao1"));
    EXPECT_FALSE(reopened.syncBase("q1", "uidJoao1"));
    const auto joaos = reopened.pendingUpload(Kind::meeting, "q1", "uidJoao1");
    ASSERT_TRUE(joaos);
    reopened.uploaded(*joaos, m.toJSON());
    reopened.forgetUpload(*reopened.pendingUpload(Kind::voice, "ana", "uidJoao1"));
    EXPECT_EQ(reopened.pendingUploadCount("uidJoao1"), 0u);

    EXPECT_EQ(reopened.pendingUploadCount("uidMaria1"), 2u) << "Maria's items were taken over";
    ASSERT_TRUE(reopened.syncBase("q1", "uidMaria1")) << "the copy Maria's change started from is gone";
    EXPECT_EQ(reopened.syncBase("q1", "uidMaria1")->title, "Antes");
    // Deleted under João: Maria's change of it cannot go up any more, her item is left to her sync.
    ASSERT_TRUE(reopened.queueUploads(Kind::deletion, {"q1"}, "uidJoao1"));
    EXPECT_TRUE(reopened.pendingUpload(Kind::meeting, "q1", "uidMaria1"));
    EXPECT_FALSE(reopened.pendingUpload(Kind::deletion, "q1", "uidMaria1"));
}

// A copy sent up is kept for the account it went to. A file made when those copies were keyed by
// meeting alone keeps what it holds, and from then on two accounts' copies of one meeting stand
// side by side: the second sent does not take the first one's place, and forgetting one leaves the
// other.
TEST_F(StoreTest, CopiesSentAreKeptByAccountAlsoInAnOlderFile) {
    const fs::path file = dir / "older-sent.sqlite";
    using Kind = PendingUpload::Kind;
    Meeting m = makeMeeting("s1", "Antes", base);
    const auto sendFor = [&](Store& s, const std::string& uid, const std::string& title, Date at) {
        Meeting sent = m;
        sent.title = title;
        ASSERT_TRUE(s.queueUploads(Kind::meeting, {m.id}, uid));
        s.uploaded(*s.pendingUpload(Kind::meeting, m.id, uid), sent.toJSON(), Store::SentFrom{uid, m, at});
    };
    {
        Store older(file, meetings);
        ASSERT_TRUE(older.save(m, "", false));
        sendFor(older, "uidMaria1", "De Maria", base);
    }
    {
        RawDB raw(file);
        raw.exec("CREATE TABLE t(id TEXT PRIMARY KEY, uid TEXT NOT NULL, base TEXT NOT NULL, sent TEXT NOT NULL, "
                 "at REAL NOT NULL)");
        raw.exec("INSERT INTO t SELECT id,uid,base,sent,at FROM cloud_sent");
        raw.exec("DROP TABLE cloud_sent");
        raw.exec("ALTER TABLE t RENAME TO cloud_sent");
    }
    Store reopened(file, meetings);
    ASSERT_TRUE(reopened.sentCopy("s1", "uidMaria1"));
    EXPECT_EQ(reopened.sentCopy("s1", "uidMaria1")->sent->title, "De Maria");

    sendFor(reopened, "uidJoao1", "De João", base + 10s);
    ASSERT_TRUE(reopened.sentCopy("s1", "uidMaria1")) << "João's copy took the place of Maria's";
    EXPECT_EQ(reopened.sentCopy("s1", "uidMaria1")->sent->title, "De Maria");
    EXPECT_EQ(reopened.sentCopy("s1", "uidMaria1")->at, base);
    ASSERT_TRUE(reopened.sentCopy("s1", "uidJoao1"));
    EXPECT_EQ(reopened.sentCopy("s1", "uidJoao1")->sent->title, "De João");

    reopened.forgetSent("s1", "uidJoao1");
    EXPECT_FALSE(reopened.sentCopy("s1", "uidJoao1"));
    EXPECT_TRUE(reopened.sentCopy("s1", "uidMaria1"));
    // A sign-in of either leaves the other's copy sent.
    reopened.forgetPullsOfOtherAccounts("uidJoao1");
    EXPECT_TRUE(reopened.sentCopy("s1", "uidMaria1"));
    // Gone here, the meeting is no copy of anything in either cloud.
    ASSERT_TRUE(reopened.deleteMeeting("s1", false));
    EXPECT_FALSE(reopened.sentCopy("s1", "uidMaria1"));
}

TEST_F(StoreTest, VoicesReplaceByKeyAndBadOnesAreRefusedOrSkipped) {
    auto sync = std::make_shared<RecordingSync>();
    store.setSync(sync);
    VoiceProfile p{"ana", "Ana", std::nullopt, "orvane-pyannote", {0.5f, 0.25f}, 1, "2025-03-01T12:00:00Z"};
    ASSERT_TRUE(store.saveVoice(p, false));
    p.samples = 2;
    ASSERT_TRUE(store.saveVoice(p, true));
    auto vs = store.voices();
    ASSERT_EQ(vs.size(), 1u);
    EXPECT_EQ(vs[0], p);
    VoiceProfile bad = p;
    bad.key = "bad";
    bad.embedding[0] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(store.saveVoice(bad, true));
    {
        RawDB raw(dbFile);
        raw.exec("INSERT INTO voices(key,json) VALUES('broken','{\"key\":\"broken\"}')");
    }
    EXPECT_EQ(store.voices().size(), 1u);
    store.waitForSyncRequests();
    EXPECT_EQ(sync->calls(), std::vector<std::string>{"voice:ana"});
}

TEST_F(StoreTest, AlertMarksKeepTheFirstTime) {
    EXPECT_FALSE(store.alreadyAlerted("evt@2025"));
    EXPECT_TRUE(store.markAlerted("evt@2025"));
    RawDB raw(dbFile);
    std::string first = raw.text("SELECT at FROM alerted");
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(store.markAlerted("evt@2025"));
    EXPECT_TRUE(store.alreadyAlerted("evt@2025"));
    EXPECT_EQ(raw.count("SELECT count(*) FROM alerted"), 1);
    EXPECT_EQ(raw.text("SELECT at FROM alerted"), first);
}

// Reads keep decoded meetings between calls; none of that may hide a change.
class StoreReadsTest : public StoreTest {
protected:
    Meeting talk(const std::string& id, const std::string& title, Date start) {
        Meeting m = makeMeeting(id, title, start);
        m.notes = "pauta " + id;
        m.segments = {says("conversa sobre " + title), says("segunda fala")};
        return m;
    }
    // Every kind of read, so each one's copy is filled and then checked.
    void readAll(Store& s) {
        s.list("", 10);
        s.list("pauta", 10);
        for (const char* id : {"a", "b", "c", "d"}) s.meeting(id);
    }
    std::string titleOf(Store& s, const std::string& id) {
        auto m = s.meeting(id);
        return m ? m->title : "<none>";
    }
};

TEST_F(StoreReadsTest, ChangesByAnotherWriterAreNeverMissed) {
    for (auto& m : {talk("a", "alfa", base), talk("b", "beta", base + 1h), talk("c", "gama", base + 2h)})
        ASSERT_TRUE(store.save(m, "", false));
    readAll(store);
    Store other(dbFile, meetings);  // as the command line would, on its own connection

    // Same length of text, so only the content tells the rows apart.
    ASSERT_TRUE(other.save(talk("a", "ALFA", base), "", false));
    EXPECT_EQ(titleOf(store, "a"), "ALFA");
    EXPECT_EQ(store.list("", 10).back().title, "ALFA");
    EXPECT_EQ(ids(store.list("alfa", 10)), std::vector<std::string>{"a"});
    readAll(store);

    {
        RawDB raw(dbFile);
        raw.exec("UPDATE meetings SET json=json_set(json,'$.notes','PAUTA b') WHERE id='b'");
    }
    EXPECT_EQ(store.meeting("b")->notes, "PAUTA b");
    readAll(store);

    // The newest meeting is deleted and a new one takes its row number.
    RawDB raw(dbFile);
    std::int64_t row = raw.count("SELECT rowid FROM meetings WHERE id='c'");
    ASSERT_TRUE(other.deleteMeeting("c", false));
    ASSERT_TRUE(other.save(talk("d", "gama", base + 2h), "", false));
    ASSERT_EQ(raw.count("SELECT rowid FROM meetings WHERE id='d'"), row);
    EXPECT_EQ(ids(store.list("", 10)), (std::vector<std::string>{"d", "b", "a"}));
    EXPECT_EQ(ids(store.list("gama", 10)), std::vector<std::string>{"d"});
    EXPECT_FALSE(store.meeting("c"));
    readAll(store);

    raw.exec("UPDATE meetings SET json=json_remove(json,'$.notes') WHERE id='b'");
    EXPECT_EQ(ids(store.list("", 10)), (std::vector<std::string>{"d", "a"}));
    EXPECT_FALSE(store.meeting("b"));
    raw.exec("UPDATE meetings SET json=json_set(json,'$.notes','de volta') WHERE id='b'");
    EXPECT_EQ(store.meeting("b")->notes, "de volta");
}

TEST_F(StoreReadsTest, OwnChangesAreSeenByTheNextRead) {
    for (auto& m : {talk("a", "alfa", base), talk("b", "beta", base + 1h), talk("c", "gama", base + 2h)})
        ASSERT_TRUE(store.save(m, "", false));
    readAll(store);
    ASSERT_TRUE(store.save(talk("a", "ALFA", base), "", false));
    EXPECT_EQ(titleOf(store, "a"), "ALFA");
    EXPECT_EQ(ids(store.list("alfa", 10)), std::vector<std::string>{"a"});
    ASSERT_TRUE(store.deleteMeeting("c", false));
    ASSERT_TRUE(store.save(talk("d", "delta", base + 2h), "", false));  // takes c's row number
    EXPECT_EQ(ids(store.list("", 10)), (std::vector<std::string>{"d", "b", "a"}));
    EXPECT_EQ(titleOf(store, "d"), "delta");
    EXPECT_EQ(titleOf(store, "c"), "<none>");
    // A meeting handed back is the caller's own copy.
    auto got = store.list("", 10);
    got[0].title = "mudado pelo chamador";
    EXPECT_EQ(titleOf(store, "d"), "delta");
}

TEST_F(StoreReadsTest, ASmallCacheStillReadsRight) {
    Store small(dbFile, meetings, 2 * talk("x", "titulo", base).toJSON().size());
    std::vector<std::string> newest;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(small.save(talk("m" + std::to_string(i), "titulo" + std::to_string(i), base + i * 1h), "", false));
        newest.insert(newest.begin(), "m" + std::to_string(i));
    }
    std::string fifth = "titulo5";
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(ids(small.list("", 10)), newest);
        EXPECT_EQ(ids(small.list("titulo3", 10)), std::vector<std::string>{"m3"});
        EXPECT_EQ(titleOf(small, "m5"), fifth);
        fifth = "novo" + std::to_string(round);
        ASSERT_TRUE(small.save(talk("m5", fifth, base + 5h), "", false));
        EXPECT_EQ(titleOf(small, "m5"), fifth);
        EXPECT_EQ(small.list("", 10).at(2).title, fifth);
    }
}

TEST_F(StoreReadsTest, ReadsDuringSavesEndOnTheLastVersion) {
    auto version = [&](int i) {
        Meeting m = talk("a", "v" + std::to_string(i), base);
        m.notes = "v" + std::to_string(i);
        m.segments = std::vector<Segment>(4, says(std::string(200, static_cast<char>('a' + i % 26))));
        return m;
    };
    ASSERT_TRUE(store.save(version(0), "", false));
    constexpr int kVersions = 40;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                for (const auto& m : store.list("", 5))
                    if (m.title != m.notes) ++torn;
                if (auto m = store.meeting("a"); m && m->title != m->notes) ++torn;
            }
        });
    for (int i = 1; i <= kVersions; ++i) ASSERT_TRUE(store.save(version(i), "", false));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(titleOf(store, "a"), "v" + std::to_string(kVersions));
    EXPECT_EQ(store.list("", 5).at(0).notes, "v" + std::to_string(kVersions));
}

TEST_F(StoreTest, EverySearchableFieldChangeReachesTheIndex) {
    struct Case {
        const char* what;
        std::function<void(Meeting&, const std::string&)> set;
    };
    std::vector<Case> cases = {
        {"title", [](Meeting& m, const std::string& w) { m.title = w; }},
        {"notes", [](Meeting& m, const std::string& w) { m.notes = w; }},
        {"transcript", [](Meeting& m, const std::string& w) { m.segments = {says("antes"), says(w)}; }},
        {"summary", [](Meeting& m, const std::string& w) { m.summary = w; }},
        {"enhanced notes", [](Meeting& m, const std::string& w) { m.enhancedNotes = w; }},
    };
    for (const auto& c : cases) {
        Meeting m = makeMeeting("m", "titulo", base);
        c.set(m, "abacaxi");
        ASSERT_TRUE(store.save(m, "", false));
        // A change elsewhere leaves the text searchable.
        m.speakers = {{0, "Ana", std::nullopt, "manual", true, std::nullopt}};
        ASSERT_TRUE(store.save(m, "", true));
        EXPECT_EQ(ids(store.list("abacaxi", 5)), std::vector<std::string>{"m"}) << c.what;
        c.set(m, "bergamota");
        ASSERT_TRUE(store.save(m, "", true));
        EXPECT_TRUE(store.list("abacaxi", 5).empty()) << c.what;
        EXPECT_EQ(ids(store.list("bergamota", 5)), std::vector<std::string>{"m"}) << c.what;
        ASSERT_TRUE(store.deleteMeeting("m", false));
    }
    RawDB raw(dbFile);
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings_fts"), 0);
}

// Another writer of the file may leave search rows at any row number, or rows of meetings it removed.
TEST_F(StoreTest, SearchFindsMeetingsByTheIdTheirIndexRowHolds) {
    ASSERT_TRUE(store.save(makeMeeting("real", "orçamento", base), "", false));
    ASSERT_TRUE(store.save(makeMeeting("other", "abacate", base + 1h), "", false));
    {
        RawDB raw(dbFile);
        raw.exec("UPDATE meetings_fts SET rowid=1000 WHERE id='real'");
        raw.exec("UPDATE meetings_fts SET rowid=(SELECT rowid FROM meetings WHERE id='real') WHERE id='other'");
        // A row of a meeting that is gone, ranking above the real one.
        raw.exec("INSERT INTO meetings_fts(id,title,notes,transcript,summary) "
                 "VALUES('gone','orçamento orçamento','orçamento','orçamento','')");
    }
    EXPECT_EQ(ids(store.list("orcamento", 1)), std::vector<std::string>{"real"});
    EXPECT_EQ(ids(store.list("orcamento", 10)), std::vector<std::string>{"real"});
    EXPECT_EQ(ids(store.list("abacate", 10)), std::vector<std::string>{"other"});
}

TEST(StoreConcurrency, TwoConnectionsWriteTheSameFileAtOnce) {
    test::TempDir dir;
    Store app(dir / "sonavel.sqlite", dir / "meetings");
    Store cli(dir / "sonavel.sqlite", dir / "meetings");
    Date base = now();
    std::atomic<int> failures{0};
    auto writer = [&](Store& s, const std::string& prefix) {
        for (int i = 0; i < 60; ++i) {
            Meeting m = makeMeeting(prefix + std::to_string(i), "Reunião " + prefix, base + i * 1s);
            m.segments = {says("texto " + std::to_string(i))};
            if (!s.save(m, "", false)) ++failures;
            if (i % 10 == 0) s.list("reuniao", 20);
        }
    };
    std::thread a(writer, std::ref(app), "app-");
    std::thread b(writer, std::ref(cli), "cli-");
    std::thread c(writer, std::ref(app), "app2-");  // and two threads on one connection
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(cli.list("", 1000).size(), 180u);
    EXPECT_EQ(app.list("reuniao cli", 1000).size(), 60u);
}


// Search rows sit at their meeting's row number so saves and deletes reach them without reading
// every transcript; files that do not follow that yet (older files, or renumbered by an outside
// VACUUM) must still give exactly one search row per meeting.
class SearchRowTest : public StoreTest {
protected:
    // Search rows whose row number is not their meeting's, and meetings without exactly one row.
    std::int64_t misplaced(RawDB& raw) {
        return raw.count("SELECT count(*) FROM meetings_fts f LEFT JOIN meetings m ON m.rowid=f.rowid "
                         "WHERE m.id IS NOT f.id") +
               raw.count("SELECT count(*) FROM meetings m WHERE (SELECT count(*) FROM meetings_fts f "
                         "WHERE f.id=m.id) <> 1");
    }
    // The file and its search index are whole: the index holds exactly the words of the rows' texts.
    bool whole(RawDB& raw) {
        return raw.text("PRAGMA integrity_check") == "ok" &&
               raw.runs("INSERT INTO meetings_fts(meetings_fts, rank) VALUES('integrity-check', 1)");
    }
    void saveThree(Store& s) {
        for (auto [id, word] : {std::pair{"a", "abacate"}, {"b", "banana"}, {"c", "caju"}}) {
            Meeting m = makeMeeting(id, word, base);
            ASSERT_TRUE(s.save(m, "", false));
        }
    }
};

TEST_F(SearchRowTest, AnOlderFileIsLinedUpWhenOpened) {
    saveThree(store);
    {
        RawDB raw(dbFile);
        // What an older file looks like: rows renumbered by re-saves, a stale duplicate, a row of a
        // meeting that is gone, no version mark.
        raw.exec("UPDATE meetings_fts SET rowid=rowid+100 WHERE id='a'");
        raw.exec("INSERT INTO meetings_fts(rowid,id,title,notes,transcript,summary) VALUES(-7,'b','antigo','','','')");
        raw.exec("INSERT INTO meetings_fts(id,title,notes,transcript,summary) VALUES('ghost','fantasma','','','')");
        raw.exec("PRAGMA user_version=0");
        ASSERT_GT(misplaced(raw), 0);
    }
    Store reopened(dbFile, meetings);
    EXPECT_EQ(ids(reopened.list("abacate", 10)), std::vector<std::string>{"a"});
    EXPECT_TRUE(reopened.list("antigo", 10).empty());
    EXPECT_TRUE(reopened.list("fantasma", 10).empty());
    Meeting b = makeMeeting("b", "bergamota", base);
    ASSERT_TRUE(reopened.save(b, "", false));
    EXPECT_TRUE(reopened.deleteMeeting("c", false));
    RawDB raw(dbFile);
    EXPECT_EQ(misplaced(raw), 0);
    EXPECT_TRUE(whole(raw));
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings_fts"), 2);
    EXPECT_EQ(raw.count("PRAGMA user_version"), 3);
    EXPECT_EQ(ids(reopened.list("bergamota", 10)), std::vector<std::string>{"b"});
    EXPECT_TRUE(reopened.list("banana", 10).empty());
}

// A file written by a version that stored a meeting and its search row apart, cut between the two
// (or edited by hand): meetings without a search row are given one when the file is opened, so a
// search finds them, and a search row left by a meeting that is gone finds nothing.
TEST_F(SearchRowTest, MeetingsWithoutASearchRowAreIndexedWhenOpened) {
    saveThree(store);
    Meeting spoken = makeMeeting("d", "Diretoria", base);
    spoken.segments = {says("orçamento aprovado")};
    spoken.summary = "Resumo da diretoria";
    ASSERT_TRUE(store.save(spoken, "", false));
    {
        RawDB raw(dbFile);
        raw.exec("DELETE FROM meetings_fts WHERE id IN ('b','d')");
        raw.exec("DELETE FROM meetings WHERE id='c'");  // its search row stays
        raw.exec("INSERT INTO meetings(id,started_at,title,status,json) VALUES('e',0,'Estragada','done','{')");
        raw.exec("PRAGMA user_version=1");  // written by a version that did not keep them together
    }
    Store reopened(dbFile, meetings);
    EXPECT_EQ(ids(reopened.list("banana", 10)), std::vector<std::string>{"b"});
    EXPECT_EQ(ids(reopened.list("orcamento", 10)), std::vector<std::string>{"d"});
    EXPECT_EQ(ids(reopened.list("resumo diretoria", 10)), std::vector<std::string>{"d"});
    EXPECT_TRUE(reopened.list("caju", 10).empty());
    // A row whose JSON does not read is indexed by its title, and skipped by the reads as before.
    EXPECT_TRUE(reopened.list("estragada", 10).empty());
    RawDB raw(dbFile);
    EXPECT_EQ(misplaced(raw), 0);
    EXPECT_TRUE(whole(raw));
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings_fts"), raw.count("SELECT count(*) FROM meetings"));
    // The file is marked, and the next open finds nothing to do.
    EXPECT_EQ(raw.count("PRAGMA user_version"), 3);
    const auto before = raw.count("PRAGMA data_version");
    { Store again(dbFile, meetings); }
    EXPECT_EQ(raw.count("PRAGMA data_version"), before);
}

// A file whose search rows were written with the invisible characters in them: those rows are
// written again when the file is opened, once, and the others are left alone.
TEST_F(SearchRowTest, SearchRowsHoldingInvisibleCharactersAreWrittenAgainWhenOpened) {
    saveThree(store);
    Meeting split = makeMeeting("d", "Reu\u200Bnião", base);
    split.segments = {says("orça\u00ADmento aprovado")};
    ASSERT_TRUE(store.save(split, "", false));
    {
        RawDB raw(dbFile);
        // As an earlier version indexed them: the texts as they came.
        raw.exec("DELETE FROM meetings_fts WHERE id='d'");
        raw.exec("INSERT INTO meetings_fts(rowid,id,title,notes,transcript,summary) "
                 "SELECT rowid,'d','Reu\u200Bnião','','orça\u00ADmento aprovado','' FROM meetings WHERE id='d'");
        raw.exec("PRAGMA user_version=2");
    }
    Store reopened(dbFile, meetings);
    EXPECT_EQ(ids(reopened.list("reunião", 10)), std::vector<std::string>{"d"});
    EXPECT_EQ(ids(reopened.list("orcamento aprovado", 10)), std::vector<std::string>{"d"});
    EXPECT_EQ(ids(reopened.list("banana", 10)), std::vector<std::string>{"b"});
    RawDB raw(dbFile);
    EXPECT_EQ(misplaced(raw), 0);
    EXPECT_TRUE(whole(raw));
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings_fts"), 4);
    EXPECT_EQ(raw.count("PRAGMA user_version"), 3);
    EXPECT_EQ(raw.text("SELECT title FROM meetings WHERE id='d'"), "Reu\u200Bnião");
    const auto before = raw.count("PRAGMA data_version");
    { Store again(dbFile, meetings); }
    EXPECT_EQ(raw.count("PRAGMA data_version"), before);
}

// A file of the first schema, as the first versions wrote it: no end or audio columns, no
// indexes, no cloud queue, no version mark, and a meeting and its search row stored one after the
// other (a re-save moved a search row; a run cut between the two left a meeting without one).
// Meetings a (abacate), b (banana, audio deleted) and c (caju, no search row), a day apart
// before `base`.
void writeFirstSchemaFile(const fs::path& file, Date base) {
    RawDB raw(file);
    for (const char* sql : {
             "PRAGMA journal_mode=WAL",
             "CREATE TABLE IF NOT EXISTS meetings(\n  id TEXT PRIMARY KEY, started_at REAL NOT NULL, title TEXT "
             "NOT NULL,\n  status TEXT NOT NULL, json TEXT NOT NULL)",
             "CREATE VIRTUAL TABLE IF NOT EXISTS meetings_fts USING fts5(\n  id UNINDEXED, title, notes, "
             "transcript, summary,\n  tokenize = \"unicode61 remove_diacritics 2\")",
             "CREATE TABLE IF NOT EXISTS voices(key TEXT PRIMARY KEY, json TEXT NOT NULL)",
             "CREATE TABLE IF NOT EXISTS alerted(key TEXT PRIMARY KEY, at REAL NOT NULL)"})
        raw.exec(sql);
    const auto storeAsBefore = [&](const Meeting& m, bool indexed) {
        const std::string json = m.toJSON();
        std::string quoted;
        for (char c : json) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        raw.exec("INSERT INTO meetings(id,started_at,title,status,json) VALUES('" + m.id + "'," +
                 std::to_string(epochSeconds(m.startedAt)) + ",'" + m.title + "','" + toString(m.status) + "','" +
                 quoted + "') ON CONFLICT(id) DO UPDATE SET json=excluded.json");
        raw.exec("DELETE FROM meetings_fts WHERE id='" + m.id + "'");
        if (indexed)
            raw.exec("INSERT INTO meetings_fts(id,title,notes,transcript,summary) VALUES('" + m.id + "','" +
                     m.title + "','','" + (m.segments.empty() ? "" : m.segments[0].text) + "','')");
    };
    Meeting a = makeMeeting("a", "Abertura", base - 72h);
    a.segments = {says("abacate")};
    Meeting b = makeMeeting("b", "Balanço", base - 48h);
    b.segments = {says("banana")};
    b.audioDeleted = true;
    Meeting c = makeMeeting("c", "Cortada", base - 24h);
    c.segments = {says("caju")};
    storeAsBefore(a, true);
    storeAsBefore(b, true);
    storeAsBefore(a, true);   // re-saved: its search row now sits after b's
    storeAsBefore(c, false);  // cut before its search row
}

TEST_F(SearchRowTest, AFileOfTheFirstSchemaOpensWhole) {
    test::TempDir old;
    const fs::path file = old / "sonavel.sqlite";
    writeFirstSchemaFile(file, base);
    fs::create_directories(old / "meetings" / "a");
    std::ofstream(old / "meetings" / "a" / "eu.caf") << "audio";

    Store opened(file, old / "meetings");
    EXPECT_FALSE(opened.openFailure());
    EXPECT_EQ(ids(opened.list("", 10)), (std::vector<std::string>{"c", "b", "a"}));
    for (auto [word, id] : {std::pair{"abacate", "a"}, {"banana", "b"}, {"caju", "c"}, {"balanco", "b"}})
        EXPECT_EQ(ids(opened.list(word, 10)), std::vector<std::string>{id}) << word;
    EXPECT_EQ(ids(opened.expiredAudio(base, 10)), (std::vector<std::string>{"c", "a"}));
    ASSERT_TRUE(opened.save(makeMeeting("d", "damasco", base), "", false));
    ASSERT_TRUE(opened.deleteMeeting("b", false));
    EXPECT_EQ(ids(opened.list("damasco", 10)), std::vector<std::string>{"d"});
    EXPECT_TRUE(opened.list("banana", 10).empty());
    RawDB raw(file);
    EXPECT_EQ(misplaced(raw), 0);
    EXPECT_TRUE(whole(raw));
    EXPECT_EQ(raw.count("PRAGMA user_version"), 3);
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings_fts"), 3);
}

// An older file the user may read but not write (carried over from another machine, owned by
// another account): it cannot be brought up to date, yet its meetings still list and are found,
// it is told that nothing new can be kept, and it is left byte for byte.
TEST_F(SearchRowTest, AnOlderFileOpenForReadingOnlyStillLists) {
    // The check runs in a forked child, which allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    test::TempDir old;
    const fs::path file = old / "sonavel.sqlite";
    writeFirstSchemaFile(file, base);
    for (const char* side : {"-wal", "-shm"}) fs::remove(file.string() + side);
    ASSERT_TRUE(test::handToUnprivileged(old.path()));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    if (test::unprivilegedUser() == ::geteuid()) fs::permissions(file, fs::perms::owner_read);
    const auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string before = bytes();
    const int rc = test::withoutPrivileges([&] {
        Store store(file, old / "meetings");
        const auto failure = store.openFailure();
        if (!failure || failure->find("somente leitura") == std::string::npos) return 1;
        if (ids(store.list("", 10)) != std::vector<std::string>{"c", "b", "a"}) return 2;
        if (ids(store.list("abacate", 10)) != std::vector<std::string>{"a"}) return 3;
        if (ids(store.list("balanco", 10)) != std::vector<std::string>{"b"}) return 4;
        if (!store.meeting("c")) return 5;
        if (store.save(makeMeeting("n", "nova", base), "", false)) return 6;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(bytes() == before);
}

// A file a newer version wrote (the user went back a version): its mark, columns and tables of its
// own stay as they are, opening it writes nothing, and its meetings read and save as usual.
TEST_F(SearchRowTest, AFileOfANewerVersionIsUsedAsItIsAndNotMarkedDown) {
    saveThree(store);
    {
        RawDB raw(dbFile);
        raw.exec("ALTER TABLE meetings ADD COLUMN color TEXT NOT NULL DEFAULT 'azul'");
        raw.exec("CREATE TABLE later_things(a TEXT)");
        raw.exec("INSERT INTO later_things VALUES('kept')");
        raw.exec("PRAGMA user_version=9");
    }
    RawDB raw(dbFile);
    const auto before = raw.count("PRAGMA data_version");
    Store older(dbFile, meetings);
    EXPECT_FALSE(older.openFailure());
    EXPECT_EQ(raw.count("PRAGMA data_version"), before);
    EXPECT_EQ(ids(older.list("banana", 10)), std::vector<std::string>{"b"});
    ASSERT_TRUE(older.save(makeMeeting("d", "damasco", base), "", false));
    ASSERT_TRUE(older.deleteMeeting("a", false));
    EXPECT_EQ(ids(older.list("damasco", 10)), std::vector<std::string>{"d"});
    EXPECT_EQ(raw.count("PRAGMA user_version"), 9);
    EXPECT_EQ(raw.text("SELECT a FROM later_things"), "kept");
    EXPECT_EQ(raw.text("SELECT color FROM meetings WHERE id='d'"), "azul");
    EXPECT_EQ(misplaced(raw), 0);
    EXPECT_TRUE(whole(raw));
}

TEST_F(SearchRowTest, RenumberedRowsAreFoundOnSaveAndDelete) {
    saveThree(store);
    {
        RawDB raw(dbFile);
        // An outside VACUUM may renumber the meetings; here the search rows of a and b swap places.
        raw.exec("UPDATE meetings_fts SET rowid=1000 WHERE id='a'");
        raw.exec("UPDATE meetings_fts SET rowid=(SELECT rowid FROM meetings WHERE id='a') WHERE id='b'");
        raw.exec("UPDATE meetings_fts SET rowid=(SELECT rowid FROM meetings WHERE id='b') WHERE id='a'");
    }
    Meeting b = makeMeeting("b", "bergamota", base);
    ASSERT_TRUE(store.save(b, "", false));
    EXPECT_EQ(ids(store.list("abacate", 10)), std::vector<std::string>{"a"});
    EXPECT_EQ(ids(store.list("bergamota", 10)), std::vector<std::string>{"b"});
    EXPECT_TRUE(store.list("banana", 10).empty());
    {
        RawDB raw(dbFile);
        EXPECT_EQ(misplaced(raw), 0);
        EXPECT_TRUE(whole(raw));
        // The row number the next new meeting gets is held by c's search row, and b's row is
        // elsewhere when b is deleted.
        raw.exec("UPDATE meetings_fts SET rowid=(SELECT max(rowid)+1 FROM meetings) WHERE id='c'");
        raw.exec("UPDATE meetings_fts SET rowid=500 WHERE id='b'");
    }
    ASSERT_TRUE(store.save(makeMeeting("d", "damasco", base), "", false));
    ASSERT_TRUE(store.deleteMeeting("b", false));
    EXPECT_EQ(ids(store.list("damasco", 10)), std::vector<std::string>{"d"});
    EXPECT_EQ(ids(store.list("caju", 10)), std::vector<std::string>{"c"});
    EXPECT_TRUE(store.list("bergamota", 10).empty());
    RawDB raw(dbFile);
    EXPECT_EQ(misplaced(raw), 0);
    EXPECT_TRUE(whole(raw));
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings_fts"), 3);
}

// A search index damaged on disk (a file cut while it was written, restored in part) fails every
// statement that goes through it: saves, deletes and searches. It is made again from the texts kept
// beside it, and the operation goes on.
TEST_F(SearchRowTest, ADamagedSearchIndexIsMadeAgainAndNothingIsLost) {
    saveThree(store);
    const auto damage = [&] {
        RawDB raw(dbFile);
        // The index's structure record, which every use of the index reads first.
        raw.exec("UPDATE meetings_fts_data SET block=x'0102030405' WHERE id=10");
    };
    damage();
    {
        LogCapture log;
        Meeting d = makeMeeting("d", "damasco", base);
        ASSERT_TRUE(store.save(d, "", false));
        EXPECT_NE(log.all().find("made again"), std::string::npos);
    }
    for (auto [word, id] : {std::pair{"abacate", "a"}, {"banana", "b"}, {"damasco", "d"}})
        EXPECT_EQ(ids(store.list(word, 10)), std::vector<std::string>{id}) << word;

    damage();
    EXPECT_EQ(ids(store.list("caju", 10)), std::vector<std::string>{"c"});
    damage();
    EXPECT_TRUE(store.deleteMeeting("b", false));
    EXPECT_TRUE(store.list("banana", 10).empty());
    RawDB raw(dbFile);
    EXPECT_EQ(misplaced(raw), 0);
    EXPECT_TRUE(whole(raw));
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings"), 3);
}

// A store killed in the middle of its writes (the power cut, the memory killer): at the next start
// each meeting's search row says what the meeting says, the file and its index are whole, and a
// search finds exactly what the rows now hold.
TEST_F(SearchRowTest, AStoreKilledInTheMiddleOfItsWritesKeepsEachMeetingAndItsSearchRowInStep) {
    // The child goes on after the fork and allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    // Long transcripts of distinct words, so that most of the writer's time goes into the search rows.
    const auto spoken = [](int version) {
        std::string text;
        for (int w = 0; w < 3000; ++w) text += "fala" + std::to_string(version) + "q" + std::to_string(w) + " ";
        return text;
    };
    constexpr int kMeetings = 6;
    int version = 0;
    for (int round = 0; round < 20; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const int startAt = version;
        ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            Store own(dbFile, meetings);
            for (int v = startAt;; ++v) {
                const std::string id = "k" + std::to_string(v % kMeetings);
                bool done = false;
                switch (v % 5) {
                    case 3:  // deleted, by hand or by a pull
                        done = own.deleteMeeting(id, v % 2 == 0);
                        break;
                    case 4:  // a speaker named over what is stored
                        done = own.update(id, [&](Meeting& m) {
                            m.title = "marca" + std::to_string(v) + "z";
                            m.speakers = {{0, "Nome" + std::to_string(v), std::nullopt, "manual", true, std::nullopt}};
                            return true;
                        });
                        break;
                    default: {
                        Meeting m = makeMeeting(id, "marca" + std::to_string(v) + "z",
                                                *parseISO8601("2025-03-01T12:00:00Z") + std::chrono::minutes(v));
                        m.notes = "nota" + std::to_string(v) + "z";
                        m.segments = {says(spoken(v)), says("fim" + std::to_string(v) + "z")};
                        if (v % 5 == 2) m.summary = "resumo" + std::to_string(v) + "z";
                        done = v % 5 == 1 ? own.saveOver(m, own.meeting(id), false) == Store::SaveOver::stored
                                          : own.save(m, "", true);
                    }
                }
                const char mark = done ? '+' : '-';
                if (::write(ready[1], &mark, 1) != 1) _exit(1);
            }
        }
        ::close(ready[1]);
        // A few writes through, then killed wherever it is.
        int seen = 0;
        for (char mark; seen < 8 + round % 5 && ::read(ready[0], &mark, 1) == 1; ++seen) {
        }
        // At a different point of the write each round.
        std::this_thread::sleep_for(std::chrono::microseconds(389 * round % 6000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(seen, 8 + round % 5) << "the writer stopped early";
        // Well past what it may have written after its last mark: the next writer's words are new.
        version = startAt + 1000;

        Store next(dbFile, meetings);
        const std::vector<Meeting> all = next.list("", 1000);
        {
            RawDB raw(dbFile);
            EXPECT_EQ(misplaced(raw), 0);
            EXPECT_TRUE(whole(raw));
            EXPECT_EQ(raw.count("SELECT count(*) FROM meetings"), static_cast<std::int64_t>(all.size()));
        }
        std::map<std::string, std::string> byTitle;
        for (const Meeting& m : all) byTitle[m.title] = m.id;
        for (int v = startAt; v < startAt + seen + 50; ++v) {
            const std::string word = "marca" + std::to_string(v) + "z";
            const auto at = byTitle.find(word);
            const std::vector<std::string> expected =
                at == byTitle.end() ? std::vector<std::string>{} : std::vector<std::string>{at->second};
            EXPECT_EQ(ids(next.list(word, 10)), expected) << "round " << round;
        }
        for (const Meeting& m : all) {
            EXPECT_EQ(ids(next.list(m.title, 10)), std::vector<std::string>{m.id}) << "round " << round;
            const std::string& said = m.segments.empty() ? std::string() : m.segments.back().text;
            if (said.empty()) continue;
            EXPECT_EQ(ids(next.list(said, 10)), std::vector<std::string>{m.id}) << "round " << round;
            EXPECT_EQ(ids(next.list(m.notes, 10)), std::vector<std::string>{m.id}) << "round " << round;
        }
    }
}

TEST_F(StoreTest, ExpiredAudioIsTheFinishedMeetingsWithTracksThatEndedBeforeTheCutoff) {
    const Date cutoff = base;
    struct Case {
        const char* id;
        MeetingStatus status;
        Date start;
        std::optional<Date> end;
        bool audioDeleted;
        bool expired;
    };
    const Case cases[] = {
        {"ended-before", MeetingStatus::done, cutoff - 2h, cutoff - 1s, false, true},
        {"ended-at-cutoff", MeetingStatus::done, cutoff - 2h, cutoff, false, false},
        {"no-end-started-before", MeetingStatus::done, cutoff - 1h, std::nullopt, false, true},
        {"runs-across-cutoff", MeetingStatus::done, cutoff - 1h, cutoff + 1h, false, false},
        {"recent", MeetingStatus::done, cutoff + 1h, cutoff + 2h, false, false},
        {"already-deleted", MeetingStatus::done, cutoff - 48h, cutoff - 47h, true, false},
        {"failed", MeetingStatus::failed, cutoff - 48h, cutoff - 47h, false, false},
        {"processing", MeetingStatus::processing, cutoff - 48h, cutoff - 47h, false, false},
        {"recording", MeetingStatus::recording, cutoff - 48h, std::nullopt, false, false},
        {"older", MeetingStatus::done, cutoff - 400 * 24h, cutoff - 399 * 24h, false, true},
    };
    for (const Case& c : cases) {
        Meeting m = makeMeeting(c.id, c.id, c.start, c.status);
        m.endedAt = c.end;
        m.audioDeleted = c.audioDeleted;
        ASSERT_TRUE(store.save(m, "", false));
    }
    EXPECT_EQ(ids(store.expiredAudio(cutoff, 100)),
              (std::vector<std::string>{"no-end-started-before", "ended-before", "older"}));
    EXPECT_EQ(ids(store.expiredAudio(cutoff, 1)), std::vector<std::string>{"no-end-started-before"});

    // A meeting marked by a later save leaves the set; one whose mark is taken back returns to it.
    Meeting marked = *store.meeting("ended-before");
    marked.audioDeleted = true;
    ASSERT_TRUE(store.save(marked, "", false));
    Meeting unmarked = *store.meeting("already-deleted");
    unmarked.audioDeleted = false;
    ASSERT_TRUE(store.save(unmarked, "", false));
    EXPECT_EQ(ids(store.expiredAudio(cutoff, 100)),
              (std::vector<std::string>{"no-end-started-before", "already-deleted", "older"}));
}

TEST_F(StoreTest, AnOlderFileLearnsWhichMeetingsLostTheirAudio) {
    for (auto [id, deleted] : {std::pair{"kept", false}, {"gone", true}, {"broken", false}}) {
        Meeting m = makeMeeting(id, id, base - 48h);
        m.audioDeleted = deleted;
        ASSERT_TRUE(store.save(m, "", false));
    }
    {
        RawDB raw(dbFile);
        // What a file of an earlier version looks like: no column, the mark only in the JSON; and a
        // row whose JSON no longer reads.
        raw.exec("DROP INDEX meetings_audio_kept");
        raw.exec("ALTER TABLE meetings DROP COLUMN audio_deleted");
        raw.exec("ALTER TABLE meetings DROP COLUMN ended_at");
        raw.exec("UPDATE meetings SET json='{not json' WHERE id='broken'");
    }
    Store reopened(dbFile, meetings);
    EXPECT_EQ(ids(reopened.expiredAudio(base, 100)), std::vector<std::string>{"kept"});
    RawDB raw(dbFile);
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings WHERE audio_deleted=1"), 1);
    EXPECT_EQ(raw.count("SELECT count(*) FROM meetings WHERE ended_at=" +
                        std::to_string(std::int64_t(epochSeconds(base - 47h)))),
              2);
    EXPECT_NE(raw.plan("SELECT rowid FROM meetings WHERE status='done' AND audio_deleted=0 AND "
                       "coalesce(ended_at,started_at)<1 ORDER BY started_at DESC LIMIT 5")
                  .find("meetings_audio_kept"),
              std::string::npos);
}

TEST_F(StoreTest, TheNewestListReadsTheStartIndex) {
    ASSERT_TRUE(store.save(makeMeeting("x", "t", base), "", false));
    RawDB raw(dbFile);
    EXPECT_NE(raw.plan("SELECT json FROM meetings ORDER BY started_at DESC LIMIT 5").find("meetings_started_at"),
              std::string::npos);
}

}  // namespace
}  // namespace sonavel

