#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "Sonavel/App/CLI.h"
#include "Sonavel/Engine/Speakers.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/Mnemar.h"
#include "Sonavel/Services/SonavelError.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/RunMode.h"
#include "tests/Sonavel/Services/KnowledgeBaseFixture.h"
#include "tests/Sonavel/Support/AppLogLines.h"
#include "tests/support/TestSupport.h"

// The files this process hands to the disk while a test watches: each fsync's file and its size
// then. Every other call goes straight through.
namespace {
std::atomic<bool> watchingSyncs{false};
std::mutex syncedMutex;
std::vector<std::pair<std::filesystem::path, long long>> synced;
}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    if (watchingSyncs.load()) {
        if (auto file = sonavel::test::openFileAndSize(fd)) {
            std::lock_guard lock(syncedMutex);
            synced.push_back(std::move(*file));
        }
    }
    return real ? real(fd) : -1;
}

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;

Segment segment(Channel channel, double start, std::string text, std::optional<int> cluster = std::nullopt) {
    Segment s;
    s.channel = channel;
    s.start = start;
    s.end = start + 1;
    s.text = std::move(text);
    s.cluster = cluster;
    return s;
}

TEST(KnowledgeBaseDocument, OwnersAreCleanedOfNotesAndPlaceholders) {
    EXPECT_EQ(Mnemar::cleanOwners("Ana Souza (PM), [a definir], Bo, Caio Lima"), "Ana Souza, Caio Lima");
    EXPECT_EQ(Mnemar::cleanOwners("A DEFINIR"), "");
    EXPECT_EQ(Mnemar::cleanOwners(""), "");
}

// The owners come from the notes model's answer, whatever it holds.
TEST(KnowledgeBaseDocument, OwnersFullOfUnclosedBracketsAreCleanedAtOnce) {
    const std::string openings = std::string(150'000, '(') + std::string(150'000, '[');
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Mnemar::cleanOwners(openings), openings);
    EXPECT_EQ(Mnemar::cleanOwners("Ana Souza [PM], " + openings + "), Caio Lima"), "Ana Souza, Caio Lima");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(KnowledgeBaseDocument, ParticipantsSectionsAndUtterancesFollowTheMeeting) {
    Meeting m;
    m.title = "Plano";
    m.notes = "minhas notas";
    m.decisions = {"um", "dois"};
    m.attendees = {{"Bia", "BIA@x.com", std::nullopt}};
    m.speakers = {{0, "Falante 1", std::nullopt, "desconhecido", false, std::nullopt},
                  {1, "Caio", std::nullopt, "claude", false, std::nullopt}};
    m.segments = {segment(Channel::me, 3725.9, "a"), segment(Channel::me, 3726, "b"),
                  segment(Channel::others, 3727, "c", 0), segment(Channel::others, 3728, "d", 1),
                  segment(Channel::me, 3729, "e")};
    m.actionItems = {{"Ligar", "Bia (x), Zé", std::nullopt}};
    auto doc = Mnemar::parsed(m, "Ana", "");
    EXPECT_EQ(doc["participants"], nlohmann::ordered_json::parse(R"([{"name":"Ana","email":""},{"name":"Bia","email":"BIA@x.com"}])"));
    EXPECT_EQ(doc["_n_convidados"], 1);
    EXPECT_EQ(doc["sections"][0]["heading"], "Notas digitadas");
    EXPECT_EQ(doc["sections"][1]["body"], "- um\n- dois");
    ASSERT_EQ(doc["utterances"].size(), 4u);
    EXPECT_EQ(doc["utterances"][0]["text"], "a b");
    EXPECT_EQ(doc["utterances"][0]["ts_label"], "01:02:05");
    EXPECT_EQ(doc["utterances"][1]["speaker"], "Outros participantes");
    EXPECT_EQ(doc["utterances"][2]["speaker"], "Caio (provável)");
    EXPECT_EQ(doc["utterances"][3]["seq"], 4);
    EXPECT_EQ(doc["action_items"][0]["raw_owners"], "Bia");
    EXPECT_TRUE(doc["action_items"][0]["body"].is_null());
    EXPECT_TRUE(doc["summary"].is_null());
    EXPECT_TRUE(doc["topics"].empty());

    auto same = Mnemar::parsed(m, "Ana", "bia@X.com");  // the owner is the attendee: not added, not external
    EXPECT_EQ(same["participants"].size(), 1u);
    EXPECT_EQ(same["_n_convidados"], 0);
    m.attendees.push_back({"Eu", std::nullopt, true});
    m.notes.clear();
    m.decisions.clear();
    auto marked = Mnemar::parsed(m, "Ana", "");
    EXPECT_EQ(marked["participants"].size(), 2u);
    EXPECT_TRUE(marked["sections"].empty());
}

// A pulled meeting whose times lie five centuries apart, farther than a clock's difference holds:
// it once ended after no time at all.
TEST(KnowledgeBaseDocument, AMeetingOfCenturiesEndsAfterItsWholeLength) {
    Meeting m;
    m.title = "Plano";
    m.startedAt = *parseISO8601("1700-01-01T00:00:00Z");
    m.endedAt = parseISO8601("2200-01-01T00:00:00Z");
    EXPECT_EQ(Mnemar::parsed(m, "Ana", "")["ended_after"], "4382904:00:00");
}

// Each utterance carries its speaker's name: one of a megabyte (an invite's attendee, a voice pulled
// from elsewhere) in a call of two people taking turns made a document of gigabytes. An utterance
// carries as much of it as a view shows; two names alike in that part are still two speakers.
TEST(KnowledgeBaseDocument, AHugeSpeakerNameIsCutInEachUtterance) {
    Meeting m;
    const std::string huge(std::size_t(1) << 20, 'B');
    m.speakers = {{0, huge, std::nullopt, "agenda", false, std::nullopt},
                  {1, huge + "x", std::nullopt, "voz", false, std::nullopt}};
    for (int i = 0; i < 300; ++i) m.segments.push_back(segment(i % 3 ? Channel::others : Channel::me, i, "oi", i % 3 - 1));
    auto doc = Mnemar::parsed(m, "Ana", "");
    EXPECT_LT(doc.dump().size(), std::size_t(2) << 20);
    ASSERT_EQ(doc["utterances"].size(), 300u);
    EXPECT_EQ(doc["utterances"][0]["speaker"], "Ana");
    EXPECT_EQ(doc["utterances"][1]["speaker"], std::string(1000, 'B') + "\u2026");
    EXPECT_EQ(doc["utterances"][2]["speaker"], std::string(1000, 'B') + "\u2026");
    m.segments = {segment(Channel::others, 1, "a", 0), segment(Channel::others, 2, "b", 0)};
    m.speakers.resize(1);
    doc = Mnemar::parsed(m, "Ana", "");
    ASSERT_EQ(doc["utterances"].size(), 1u);
    EXPECT_EQ(doc["utterances"][0]["text"], "a b");
}

TEST(KnowledgeBaseExport, WritesTheFileRunsTheScriptAndReadsTheDocumentID) {
    test::KnowledgeBase kb;
    Meeting m;
    m.id = "kb-export-1";
    m.title = "Reunião";
    m.attendees = {{"Bia", "bia@x.com", std::nullopt}};
    EXPECT_THROW(Mnemar::exportMeeting(m, "Ana", ""), SonavelError);  // no python3 with libsql

    kb.installPython();
    try {
        Mnemar::exportMeeting(m, "Ana", "");
        ADD_FAILURE();
    } catch (const SonavelError& e) {
        EXPECT_EQ(std::string(e.what()), "script do mnemar não encontrado em " + kb.ingest().string());
    }
    kb.writeScript(kb.ingest(),
                   "json.dump(sys.argv, open(os.environ['HOME'] + '/args.json', 'w'))\n"
                   "print(json.dumps({'doc_id': 42, 'ok': True}))\n");
    EXPECT_EQ(Mnemar::exportMeeting(m, "Ana", ""), 42);
    const fs::path file = Paths::meeting(m.id) / "mnemar.json";
    auto args = json::parse(readFile(kb.file("args.json")));
    EXPECT_EQ(args, json({kb.ingest().string(), "meeting", file.string()}));
    const std::string written = readFile(file);
    auto top = json::parse(written);
    EXPECT_EQ(top["external_id"], "sonavel:kb-export-1");
    EXPECT_EQ(top["raw_path"], file.string());
    EXPECT_EQ(top["meeting_type"], "1:1");
    EXPECT_FALSE(top["parsed"].contains("_n_convidados"));
    EXPECT_LT(written.find("\"external_id\""), written.find("\"meeting_type\""));  // sorted keys
    EXPECT_NE(written.find("\"summary\": null"), std::string::npos);

    kb.writeScript(kb.ingest(), "print('log line')\nprint(json.dumps({'doc_id': 1}))\nsys.stderr.write('E' * 500)\n");
    try {
        Mnemar::exportMeeting(m, "Ana", "");
        ADD_FAILURE();
    } catch (const SonavelError& e) {
        EXPECT_EQ(std::string(e.what()), "ingestão no mnemar falhou: " + std::string(400, 'E'));
    }
    m.id = "../escape";
    EXPECT_ANY_THROW(Mnemar::exportMeeting(m, "Ana", ""));
}

// The knowledge base keeps the path of the document an export handed over. An export that cannot
// write its document (a full disk) fails and leaves the earlier one whole, and nothing beside it.
TEST(KnowledgeBaseExport, ADocumentThatCannotBeWrittenLeavesTheEarlierOneWhole) {
    test::KnowledgeBase kb;
    kb.installPython();
    kb.writeScript(kb.ingest(), "print(json.dumps({'doc_id': 7}))\n");
    Meeting m;
    m.id = "kb-export-full-disk";
    m.title = "Primeira versão";
    m.summary = std::string(20000, 'r');
    ASSERT_EQ(Mnemar::exportMeeting(m, "Ana", ""), 7);
    const fs::path folder = Paths::meeting(m.id);
    const std::string first = readFile(folder / "mnemar.json");
    m.title = "Segunda versão";
    bool threw = false;
    {
        // A file-size limit well under the document: its writes fail as on a full disk.
        test::FileSizeLimit full(4096);
        ASSERT_TRUE(full.set());
        try {
            Mnemar::exportMeeting(m, "Ana", "");
        } catch (const SonavelError& e) {
            threw = true;
            EXPECT_EQ(std::string(e.what()), "não consegui gravar " + (folder / "mnemar.json").string());
        }
    }
    EXPECT_TRUE(threw);
    const std::string kept = readFile(folder / "mnemar.json");
    EXPECT_TRUE(kept == first) << "the earlier document became " << kept.size() << " bytes of " << first.size();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"mnemar.json"});
    m.title = "Terceira versão";
    ASSERT_EQ(Mnemar::exportMeeting(m, "Ana", ""), 7);
    EXPECT_EQ(json::parse(readFile(folder / "mnemar.json"))["parsed"]["title"], "Terceira versão");
    fs::remove_all(folder);
}

// Another program (a sync client, a cleaner) may put a link in place of the meeting's folder while
// an export runs. The document goes into the folder that was checked, or nowhere: never through the
// link into the folder it leads to, where a file of the user's bears the document's name.
TEST(KnowledgeBaseExport, AFolderSwappedForALinkMeanwhileLeadsTheDocumentNowhereElse) {
    test::KnowledgeBase kb;
    kb.installPython();
    kb.writeScript(kb.ingest(), "print(json.dumps({'doc_id': 9}))\n");
    Meeting m;
    m.id = "kb-export-swapped";
    m.title = "Reunião";
    // A transcript long enough that making the document takes a while after the folder's check.
    for (int i = 0; i < 4000; ++i) m.segments.push_back(segment(Channel::me, i, "palavra " + std::to_string(i)));
    const fs::path folder = Paths::meeting(m.id);
    const fs::path outside = kb.file("notas");
    fs::create_directories(outside);
    const std::string users = "o que o usuário escreveu";
    test::writeFile(outside / "mnemar.json", users);
    const fs::path link = folder.parent_path() / "kb-export-swapped-link";
    fs::create_symlink(outside, link);
    auto exchange = [&] { return ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0; };
    if (!exchange()) GTEST_SKIP() << "this file system cannot exchange two names";
    ASSERT_TRUE(exchange());
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) (void)exchange();
    });
    int exported = 0, refused = 0;
    for (int i = 0; i < 60 && readFile(outside / "mnemar.json") == users; ++i) {
        try {
            if (Mnemar::exportMeeting(m, "Ana", "") == 9) ++exported;
        } catch (const std::exception&) {
            ++refused;
        }
    }
    stop = true;
    swapper.join();
    if (fs::is_symlink(folder)) {
        ASSERT_TRUE(exchange());
    }
    EXPECT_TRUE(readFile(outside / "mnemar.json") == users) << "the user's file was written over through the link";
    std::vector<std::string> there;
    for (const auto& entry : fs::directory_iterator(outside)) there.push_back(entry.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"mnemar.json"});
    EXPECT_GT(exported + refused, 0);
    fs::remove(link);
    fs::remove_all(folder);
}

// A knowledge-base folder that cannot be looked into at the moment of an export (a network mount
// that dropped answers "not connected", a USB disk pulled out "input/output error"; a loop of links
// answers the same way here): the export fails in the app's words, as for a folder that is gone,
// and goes through once the folder is back.
TEST(KnowledgeBaseExport, AFolderThatCannotBeLookedIntoIsToldInTheAppsWordsAndTheExportGoesOnceItIsBack) {
    test::KnowledgeBase kb;
    kb.installPython();
    kb.writeScript(kb.ingest(), "print(json.dumps({'doc_id': 5}))\n");
    const fs::path mnemar = kb.home.path() / "mnemar";
    fs::rename(mnemar, kb.home.path() / "unmounted");
    fs::create_symlink(mnemar, mnemar);
    Meeting m;
    m.id = "kb-export-unreachable";
    m.title = "Reunião";
    try {
        Mnemar::exportMeeting(m, "Ana", "");
        ADD_FAILURE() << "exported with no folder to run the script from";
    } catch (const SonavelError& e) {
        EXPECT_EQ(std::string(e.what()), "script do mnemar não encontrado em " + kb.ingest().string());
    } catch (const std::exception& e) {
        ADD_FAILURE() << "told in the file system's words: " << e.what();
    }
    fs::remove(mnemar);
    fs::rename(kb.home.path() / "unmounted", mnemar);
    EXPECT_EQ(Mnemar::exportMeeting(m, "Ana", ""), 5);
    fs::remove_all(Paths::meeting(m.id));
}

// The knowledge base reads the document by its path, maybe long after the export (its own sync,
// a later run). A crash or a power cut soon after the export must not leave an empty or torn
// document under that name: it is on the disk, whole, before it takes the name.
TEST(KnowledgeBaseExport, TheDocumentIsOnTheDiskWholeBeforeItTakesItsName) {
    test::KnowledgeBase kb;
    kb.installPython();
    kb.writeScript(kb.ingest(), "print(json.dumps({'doc_id': 3}))\n");
    Meeting m;
    m.id = "kb-export-durable";
    m.title = "Reunião";
    m.summary = std::string(50000, 's');
    {
        std::lock_guard lock(syncedMutex);
        synced.clear();
    }
    watchingSyncs = true;
    const auto id = Mnemar::exportMeeting(m, "Ana", "");
    watchingSyncs = false;
    EXPECT_EQ(id, 3);
    const fs::path folder = fs::canonical(Paths::meeting(m.id));
    const auto size = static_cast<long long>(fs::file_size(folder / "mnemar.json"));
    bool whole = false;
    {
        std::lock_guard lock(syncedMutex);
        for (const auto& [file, bytes] : synced)
            if (file.parent_path() == folder && bytes == size) whole = true;
    }
    EXPECT_TRUE(whole) << "the document took its name before it was on the disk";
    fs::remove_all(Paths::meeting(m.id));
}

// The script's answer is outside text: only a whole number that an id can hold is taken. A number
// past the signed 64-bit range came back as another, negative id, stored as the meeting's.
TEST(KnowledgeBaseExport, OnlyAWholeNumberAnIdHoldsIsTakenAsTheDocumentID) {
    test::KnowledgeBase kb;
    kb.installPython();
    Meeting m;
    m.id = "kb-export-ids";
    m.title = "Reunião";
    const std::pair<std::string, std::optional<std::int64_t>> answers[] = {
        {"{\"doc_id\": 42}", 42},
        {"{\"doc_id\": 42.0}", 42},
        // Other keys are the script's own: a name it read from bytes that are not UTF-8 comes as
        // an escaped lone surrogate there.
        {"{\"doc_id\": 42, \"titulo\": \"Jo\\udce3o\"}", 42},
        {"{\"doc_id\": -0}", 0},
        {"{\"doc_id\": 9223372036854775807}", std::numeric_limits<std::int64_t>::max()},
        {"{\"doc_id\": -9223372036854775808}", std::numeric_limits<std::int64_t>::min()},
        {"{\"doc_id\": 9223372036854775808}", std::nullopt},
        {"{\"doc_id\": 18446744073709551615}", std::nullopt},
        {"{\"doc_id\": 1e400}", std::nullopt},
        {"{\"doc_id\": 1e19}", std::nullopt},
        {"{\"doc_id\": 1.5}", std::nullopt},
        {"{\"doc_id\": \"42\"}", std::nullopt},
        {"{\"doc_id\": true}", std::nullopt},
        {"{\"doc_id\": null}", std::nullopt},
        {"[42]", std::nullopt},
        // Parsed, 6 MiB of brackets took 700 MB before the parse failed.
        {std::string(std::size_t(6) << 20, '['), std::nullopt},
    };
    const long before = test::peakResidentKilobytes();
    for (const auto& [answer, id] : answers) {
        SCOPED_TRACE(answer.substr(0, 40));
        kb.writeScript(kb.ingest(), std::string("sys.stderr.write('recusado')\nprint(") +
                                        json(std::string(answer)).dump() + ")\n");
        if (id) {
            EXPECT_EQ(Mnemar::exportMeeting(m, "Ana", ""), *id);
        } else {
            try {
                const auto taken = Mnemar::exportMeeting(m, "Ana", "");
                ADD_FAILURE() << "taken as " << taken;
            } catch (const SonavelError& e) {
                EXPECT_EQ(std::string(e.what()), "ingestão no mnemar falhou: recusado");
            }
        }
    }
    EXPECT_LT((test::peakResidentKilobytes() - before) / 1024, 400);
}

TEST(KnowledgeBaseVoices, PushHandsTheFileOverAndAlwaysRemovesIt) {
    test::KnowledgeBase kb;
    kb.installPython();
    Settings::shared().setExportToMnemar(true);
    kb.writeScript(kb.ingest(),
                   "json.dump({'args': sys.argv[1:], 'data': json.load(open(sys.argv[2]))},"
                   " open(os.environ['HOME'] + '/push.json', 'w'))\n"
                   "sys.stderr.write('x' * 700 + 'fim')\nsys.exit(int(os.environ.get('FAIL', '0')))\n");
    Mnemar::pushVoices({});
    EXPECT_FALSE(fs::exists(kb.file("push.json")));

    VoiceProfile v{"bia@x.com", "Bia", "bia@x.com", "orvane-pyannote", {0.5f, 1.0f}, 2, "2025-03-01T10:00:00Z"};
    Mnemar::pushVoices({v});
    auto seen = json::parse(readFile(kb.file("push.json")));
    EXPECT_EQ(seen["args"][0], "voices-push");
    EXPECT_EQ(seen["data"][0]["key"], "bia@x.com");
    EXPECT_EQ(seen["data"][0]["samples"], 2);
    EXPECT_FALSE(fs::exists(Paths::support() / "voices-push.json"));

    setenv("FAIL", "3", 1);
    const fs::path log = Paths::dir("logs") / "sonavel.log";
    Mnemar::pushVoices({v});
    unsetenv("FAIL");
    EXPECT_FALSE(fs::exists(Paths::support() / "voices-push.json"));
    const std::string text = readFile(log);
    EXPECT_NE(text.find("ERRO Perfis de voz não foram para o mnemar: " + std::string(297, 'x') + "fim\n"),
              std::string::npos);
}

// The support folder may be synced or touched by other programs: a link left at the push file's
// name must not carry the voices (names, e-mails, embeddings) into the file it points to.
TEST(KnowledgeBaseVoices, APushFileNameTakenByALinkOrAFolderNeverWritesThroughIt) {
    test::KnowledgeBase kb;
    kb.installPython();
    Settings::shared().setExportToMnemar(true);
    kb.writeScript(kb.ingest(),
                   "import shutil\n"
                   "shutil.copyfile(sys.argv[2], os.environ['HOME'] + '/pushed.json')\n");
    const VoiceProfile v{"bia@x.com", "Bia", "bia@x.com", "orvane-pyannote", {0.5f, 1.0f}, 2, "2025-03-01T10:00:00Z"};
    const fs::path pushFile = Paths::support() / "voices-push.json";
    const fs::path outside = kb.file("precious.txt");
    test::writeFile(outside, "what the user keeps here");
    fs::create_symlink(outside, pushFile);
    Mnemar::pushVoices({v});
    EXPECT_EQ(readFile(outside), "what the user keeps here");
    auto pushed = json::parse(readFile(kb.file("pushed.json")));
    EXPECT_EQ(pushed[0]["key"], "bia@x.com");
    EXPECT_FALSE(fs::exists(fs::symlink_status(pushFile)));

    // A folder in the file's place: nothing handed over, the folder and what it holds left, a line in the log.
    fs::remove(kb.file("pushed.json"));
    fs::create_directories(pushFile / "inside");
    {
        test::AppLogLines log;
        Mnemar::pushVoices({v});
        EXPECT_EQ(log.count("voice profiles not handed to the knowledge base: cannot write " + pushFile.string()), 1)
            << log.all();
    }
    EXPECT_FALSE(fs::exists(kb.file("pushed.json")));
    EXPECT_TRUE(fs::is_directory(pushFile / "inside"));
    fs::remove_all(pushFile);
}

TEST(KnowledgeBaseVoices, PushesAskedAtOnceEachHandTheirOwnFileWhole) {
    test::KnowledgeBase kb;
    kb.installPython();
    Settings::shared().setExportToMnemar(true);
    // The script reads the file, waits, and reads it again: a push that writes over or removes the
    // file meanwhile shows as a changed or missing second read.
    kb.writeScript(kb.ingest(),
                   "import time\n"
                   "first = open(sys.argv[2]).read()\n"
                   "time.sleep(1)\n"
                   "second = open(sys.argv[2]).read()\n"
                   "with open(os.environ['HOME'] + '/pushes', 'a') as f:\n"
                   "    f.write(json.dumps([json.loads(first)[0]['key'], first == second]) + '\\n')\n");
    auto profile = [](std::string key) {
        return VoiceProfile{key, "Nome", key, "orvane-pyannote", {0.5f, 1.0f}, 2, "2025-03-01T10:00:00Z"};
    };
    std::thread other([&] { Mnemar::pushVoices({profile("ana@x.com")}); });
    Mnemar::pushVoices({profile("bia@x.com")});
    other.join();
    std::vector<json> lines;
    std::istringstream in(readFile(kb.file("pushes")));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> keys;
    for (const auto& l : lines) {
        keys.insert(l[0].get<std::string>());
        EXPECT_TRUE(l[1].get<bool>()) << l[0];
    }
    EXPECT_EQ(keys, (std::set<std::string>{"ana@x.com", "bia@x.com"}));
    EXPECT_FALSE(fs::exists(Paths::support() / "voices-push.json"));
}

TEST(KnowledgeBaseVoices, PullKeepsOnlyNewerProfilesComparedAsInstants) {
    test::KnowledgeBase kb;
    kb.installPython();
    Settings::shared().setExportToMnemar(true);
    auto stored = [](const std::string& key, const std::string& stamp) {
        VoiceProfile v{key, key, std::nullopt, "pull-test", {1.0f}, 1, stamp};
        ASSERT_TRUE(Store::shared().saveVoice(v, false));
    };
    stored("pull-older", "2025-03-01T10:00:00Z");
    stored("pull-same", "2025-03-01T10:00:00Z");
    stored("pull-prefix", "2025-03-01T10:00:00Z");
    // Years a nanosecond clock cannot hold are still compared as instants.
    stored("pull-far", "2025-03-01T10:00:00Z");
    stored("pull-far-zone", "2300-01-01T00:30:00+01:00");
    json answer = json::array();
    auto pulled = [&](const std::string& key, const std::string& stamp) {
        answer.push_back({{"key", key}, {"name", "novo"}, {"model", "pull-test"}, {"embedding", {2.0}},
                          {"samples", 5}, {"updated_at", stamp}});
    };
    pulled("pull-older", "2025-03-02T09:00:00Z");
    pulled("pull-same", "2025-03-01T07:00:00-03:00");  // the same instant in another zone
    pulled("pull-prefix", "2025-03-01");
    pulled("pull-new", "2025-01-01T00:00:00Z");
    pulled("pull-far", "9999-01-01T00:00:00Z");
    pulled("pull-far-zone", "2300-01-01T00:00:00Z");  // half an hour later, though it sorts first as text
    pulled("pull-empty", "");
    kb.writeScript(kb.ingest(), "print(" + json(answer.dump()).dump() + ")\n");
    Mnemar::pullVoices();
    std::map<std::string, std::string> names;
    for (const auto& v : Store::shared().voices()) names[v.key] = v.name;
    EXPECT_EQ(names["pull-older"], "novo");
    EXPECT_EQ(names["pull-same"], "pull-same");
    EXPECT_EQ(names["pull-prefix"], "pull-prefix");
    EXPECT_EQ(names["pull-new"], "novo");
    EXPECT_EQ(names["pull-far"], "novo");
    EXPECT_EQ(names["pull-far-zone"], "novo");
    EXPECT_FALSE(names.count("pull-empty"));
}

// The scripts are Python: a name they read from bytes that are not UTF-8 holds lone surrogates,
// which Python's JSON writer escapes as such. That voice comes with U+FFFD, and the others with it.
TEST(KnowledgeBaseVoices, AVoiceNameOfBrokenBytesKeepsNoVoiceOut) {
    test::KnowledgeBase kb;
    kb.installPython();
    Settings::shared().setExportToMnemar(true);
    kb.writeScript(kb.ingest(),
                   "import json\n"
                   "broken = b'Jo\\xe3o'.decode('utf-8', 'surrogateescape')\n"
                   "v = lambda key, name: {'key': key, 'name': name, 'model': 'pull-test', 'embedding': [1.0],"
                   " 'samples': 1, 'updated_at': '2026-03-02T09:00:00Z'}\n"
                   "print(json.dumps([v('broken-name', broken), v('fine-name', 'Bia \\U0001F600')]))\n");
    Mnemar::pullVoices();
    std::map<std::string, std::string> names;
    for (const auto& v : Store::shared().voices()) names[v.key] = v.name;
    EXPECT_EQ(names["broken-name"], "Jo\uFFFDo");
    EXPECT_EQ(names["fine-name"], "Bia 😀");
}

// What the script hands back is outside input: voices of another size, without energy, beyond a
// float's range or with a count at the integer's end are kept apart from matching, and naming and
// learning go on over them.
TEST(KnowledgeBaseVoices, PulledVoicesThatAreNoVoiceNameNobodyAndLearningGoesOn) {
    auto hideVoices = [] {
        for (auto& v : Store::shared().voices()) {
            if (v.model != Speakers::model) continue;
            v.model = "removed";
            (void)Store::shared().saveVoice(v, false);
        }
    };
    hideVoices();
    test::KnowledgeBase kb;
    kb.installPython();
    Settings::shared().setExportToMnemar(true);
    json answer = json::array();
    auto pulled = [&](const std::string& key, const std::string& name, json embedding, json samples = 3) {
        answer.push_back({{"key", key}, {"name", name}, {"model", Speakers::model}, {"embedding", embedding},
                          {"samples", samples}, {"updated_at", "2025-03-02T09:00:00Z"}});
    };
    pulled("kb-short", "Curto", {1.0});
    pulled("kb-zero", "Zero", {0.0, 0.0, 0.0});
    pulled("kb-huge", "Enorme", {1e38, 1e38, 1e38});
    pulled("kb-beyond", "Alem", {1e39, 0.0, 0.0});
    pulled("lia@x.com", "Lia", {0.0, 1.0, 0.0}, std::numeric_limits<std::int64_t>::max());
    kb.writeScript(kb.ingest(), "print(" + json(answer.dump()).dump() + ")\n");
    Mnemar::pullVoices();

    const std::map<int, std::vector<float>> clusters = {{0, {1, 0, 0}}, {1, {0, 1, 0}}, {2, {1, 1, 1}}};
    const auto labels = Speakers::label(clusters, {0, 1, 2}, {}, "");
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0].name, "Falante 1");
    EXPECT_EQ(labels[1].name, "Lia");
    EXPECT_EQ(labels[1].source, "voz");
    EXPECT_EQ(labels[2].name, "Falante 3");

    SpeakerLabel confirmed = labels[1];
    confirmed.confirmed = true;
    confirmed.source = "manual";
    confirmed.email = "lia@x.com";
    const auto learned = Speakers::learn(confirmed);
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->samples, std::numeric_limits<std::int64_t>::max());
    hideVoices();
}

TEST(FailureAlerts, LogFileRelayAndNotificationsFollowTheSwitches) {
    test::KnowledgeBase kb;
    std::vector<std::pair<std::string, std::string>> notices;
    Alerts::setNotificationSink([&](const std::string& t, const std::string& b) { notices.emplace_back(t, b); });
    const fs::path log = Paths::dir("logs") / "sonavel.log";
    const auto before = fs::exists(log) ? fs::file_size(log) : 0;

    const std::string body(250, 'b');
    Alerts::failure("Sem acesso à agenda", body);
    std::string added = readFile(log).substr(before);
    ASSERT_FALSE(added.empty());
    EXPECT_TRUE(parseISO8601(added.substr(0, added.find(' '))));
    EXPECT_EQ(added.substr(added.find(' ')), " ERRO Sem acesso à agenda: " + body + "\n");
    if (!commandLineActive()) {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].first, "Sonavel: Sem acesso à agenda");
        EXPECT_EQ(notices[0].second, std::string(200, 'b'));
    }

    // The relay: only with the switch on and the script present.
    kb.installPython();
    kb.writeScript(kb.relay(),
                   "open(os.environ['HOME'] + '/relay.txt', 'a').write(json.dumps(sys.argv) + '\\n')\n"
                   "sys.stderr.write('é' * 400)\nsys.exit(2)\n");
    Settings::shared().setTelegramAlerts(false);
    Alerts::failure("t", "b");
    Alerts::waitForQueuedWork();
    EXPECT_FALSE(fs::exists(kb.file("relay.txt")));
    Settings::shared().setTelegramAlerts(true);
    Alerts::failure("Falhou", "corpo 😀");
    Alerts::waitForQueuedWork();
    auto relayed = json::parse(readFile(kb.file("relay.txt")));
    EXPECT_EQ(relayed, json({kb.relay().string(), "send", "--plain", "--text", "⚠️ Sonavel: Falhou\ncorpo 😀"}));
    const std::string tail = readFile(log);
    EXPECT_NE(tail.find(" telegram falhou: " + [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "é";
        return s;
    }() + "\n"), std::string::npos);

    auto r = Alerts::telegram("direto");
    EXPECT_EQ(r.status, 2);
    fs::remove(kb.home.path() / ".local/bin/python3");
    // Without the fixture's python3 the machine's own may still be found; it has no libsql.
    auto none = Alerts::telegram("x");
    EXPECT_EQ(none.status, -1);
    EXPECT_EQ(none.stderr, "python não encontrado");
    Alerts::setNotificationSink(nullptr);
    EXPECT_EQ(Alerts::prefixGraphemes("👍🏽👍🏽x", 2), "👍🏽👍🏽");
}

// The relay's network errors quote the address it asked for, and a bot's address holds the bot's
// token. Neither the log nor the command line's test of the relay shows it, whole or in part, however
// the error writes it; what else the error says is kept. The knowledge base's scripts live beside
// the relay: their errors, kept as a meeting's reason or sent as an alert, are cleared the same way.
TEST(FailureAlerts, TheScriptsErrorsNeverShowTheBotsToken) {
    test::KnowledgeBase kb;
    kb.installPython();
    const std::string token = "7123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw_-9z";
    const std::pair<std::string, std::string> cases[] = {
        {"requests.exceptions.ConnectionError: HTTPSConnectionPool(host='api.telegram.org', port=443): Max "
         "retries exceeded with url: /bot" + token + "/sendMessage (Caused by NameResolutionError)",
         "requests.exceptions.ConnectionError: HTTPSConnectionPool(host='api.telegram.org', port=443): Max "
         "retries exceeded with url: /bot***/sendMessage (Caused by NameResolutionError)"},
        {"urlopen https://api.telegram.org/bot7123456789%3AAAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/getMe: 404",
         "urlopen https://api.telegram.org/bot***/getMe: 404"},
        // The token straddles the 200th and 300th characters, where the texts shown are cut.
        {std::string(180, '.') + " token " + token + " e " + token, std::string(180, '.') + " token *** e ***"},
        {"line 123456: TOKEN=" + token.substr(0, 20) + " (curto demais) 12345:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
         "line 123456: TOKEN=" + token.substr(0, 20) + " (curto demais) 12345:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"},
    };
    const fs::path log = Paths::dir("logs") / "sonavel.log";
    for (const auto& [error, shown] : cases) {
        kb.writeScript(kb.relay(), "sys.stderr.write(" + json(error).dump() + ")\nsys.exit(1)\n");
        const auto before = fs::exists(log) ? fs::file_size(log) : 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(CLI::run({"sonavel", "--telegram-test"}), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string added = readFile(log).substr(before);
        EXPECT_EQ(printed, "telegram status 1 " + shown.substr(0, 200) + "\n");
        EXPECT_NE(added.find(" telegram falhou: " + shown + "\n"), std::string::npos) << added;
        for (const std::string& text : {printed, added}) EXPECT_EQ(text.find(token.substr(11, 12)), std::string::npos);
    }

    Settings::shared().setExportToMnemar(true);
    Settings::shared().setTelegramAlerts(false);
    Meeting m;
    m.id = "kb-token-1";
    m.title = "Reunião";
    const std::string address = "urllib.error.URLError: https://api.telegram.org/bot";
    const std::string error = address + token + "/sendMessage";
    // The last 400 characters, which the reason keeps, would begin inside the token.
    const std::string dots(350, '.');
    kb.writeScript(kb.ingest(), "sys.stderr.write(" + json(error + dots).dump() + ")\nsys.exit(1)\n");
    try {
        Mnemar::exportMeeting(m, "Ana", "");
        ADD_FAILURE();
    } catch (const SonavelError& e) {
        const std::string kept = "***/sendMessage" + dots;
        EXPECT_EQ(std::string(e.what()),
                  "ingestão no mnemar falhou: " + address.substr(address.size() - (400 - kept.size())) + kept);
    }
    kb.writeScript(kb.ingest(), "sys.stderr.write(" + json(error).dump() + ")\nsys.exit(1)\n");
    const auto before = fs::exists(log) ? fs::file_size(log) : 0;
    Mnemar::pushVoices({{"bia@x.com", "Bia", "bia@x.com", "orvane-pyannote", {0.5f, 1.0f}, 2, "2025-03-01T10:00:00Z"}});
    EXPECT_NE(readFile(log).substr(before).find(": urllib.error.URLError: https://api.telegram.org/bot***/sendMessage\n"),
              std::string::npos);
}

// UTF-16 code units, as a chat message's length is counted.
std::size_t utf16Length(const std::string& text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A text longer than a chat message (a meeting titled with a pasted document, a long test text) is
// cut to one, at a character boundary: as one argument it would keep the relay from starting at all
// past 128 KiB.
TEST(FailureAlerts, AnyLengthOfTitleOrTextReachesTheRelayAsOneChatMessage) {
    test::KnowledgeBase kb;
    kb.installPython();
    kb.writeScript(kb.relay(), "open(os.environ['HOME'] + '/relay.txt', 'a').write(json.dumps(sys.argv[-1]) + '\\n')\n");
    Settings::shared().setTelegramAlerts(true);
    auto relayed = [&] {
        std::vector<std::string> texts;
        std::istringstream in(readFile(kb.file("relay.txt")));
        for (std::string line; std::getline(in, line);) texts.push_back(json::parse(line).get<std::string>());
        fs::remove(kb.file("relay.txt"));
        return texts;
    };
    std::string title;
    while (title.size() < 200 * 1024) title += "Revisão do contrato 📄 ";
    Alerts::failure(title, "o áudio não pôde ser lido");
    Alerts::waitForQueuedWork();
    auto texts = relayed();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("⚠️ Sonavel: Revisão do contrato 📄 Revisão", 0), 0u);
    EXPECT_TRUE(texts[0].ends_with("…\no áudio não pôde ser lido")) << texts[0].substr(texts[0].size() - 80);
    EXPECT_LE(utf16Length(texts[0]), 4096u);

    // Sent as asked: whole characters (here of four code units each) up to the limit, and "…".
    std::string thumbs;
    for (int i = 0; i < 40000; ++i) thumbs += "👍🏽";
    const std::string fits(4096, 'a');
    for (const std::string& text : {thumbs, fits, std::string(4097, 'b')}) {
        EXPECT_EQ(Alerts::telegram(text).status, 0) << text.size();
        texts = relayed();
        ASSERT_EQ(texts.size(), 1u);
        if (text == fits) {
            EXPECT_EQ(texts[0], fits);
            continue;
        }
        ASSERT_TRUE(texts[0].ends_with("…"));
        const std::string kept = texts[0].substr(0, texts[0].size() - std::string("…").size());
        EXPECT_EQ(text.rfind(kept, 0), 0u);
        EXPECT_EQ(utf16Length(texts[0]), text == thumbs ? 4093u : 4096u);
    }

    // A NUL from an invite's title or a notes answer would end the argument there, and the alert
    // would reach the chat without its reason; other control characters mean nothing in a chat.
    Alerts::failure(std::string("Problema ao processar Reuni\u00E3o\0semanal", 38), "sem \x1b[2Jrede\r\nde novo\tj\u00E1");
    Alerts::waitForQueuedWork();
    texts = relayed();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "⚠️ Sonavel: Problema ao processar Reunião semanal\nsem [2Jrede\nde novo\tjá");
    EXPECT_EQ(Alerts::telegram(std::string("a\0b", 3)).status, 0);
    EXPECT_EQ(relayed(), std::vector<std::string>{"a b"});

    // The command line's test of the relay, with a text past the argument limit.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CLI::run({"sonavel", "--telegram-test", thumbs}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "telegram status 0 \n");
    EXPECT_EQ(relayed().size(), 1u);
}

}  // namespace
}  // namespace sonavel
