// The push, the pull and the token handling of the sync, between real stores ("machines") and the
// fake token service and document store over loopback HTTP.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <fstream>
#include <iterator>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Platform/Foundation/FileLock.h"
#include "Sonavel/Session/MeetingLock.h"
#include "Sonavel/Support/Paths.h"
#include "tests/Sonavel/Cloud/CloudMachine.h"
#include "tests/Sonavel/Cloud/CuttingLink.h"
#include "tests/Sonavel/Support/AppLogLines.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WriteWhileStamping.h"

namespace sonavel {
namespace {

using nlohmann::json;
using test::CloudMachine;
using test::FakeCloud;
using test::pollUntil;
using namespace std::chrono_literals;

Meeting makeMeeting(const std::string& id, MeetingStatus status = MeetingStatus::done,
                    std::optional<Date> updatedAt = std::nullopt) {
    Meeting m;
    m.id = id;
    m.title = "Reunião " + id;
    m.startedAt = dateFromEpochSeconds(1'750'000'000);
    m.endedAt = m.startedAt + 30min;
    m.status = status;
    m.updatedAt = updatedAt;
    m.summary = "Resumo de " + id;
    return m;
}

// Rows in a table of a machine's database, or -1 where it does not open.
int rowsIn(CloudMachine& m, const char* table) {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open((m.folder() / "sonavel.sqlite").c_str(), &db) == SQLITE_OK) {
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        sqlite3_exec(
            db, sql.c_str(),
            [](void* out, int, char** values, char**) {
                *static_cast<int*>(out) = std::atoi(values[0]);
                return 0;
            },
            &rows, nullptr);
    }
    sqlite3_close(db);
    return rows;
}

VoiceProfile makeVoice(const std::string& key, const std::string& name) {
    VoiceProfile v;
    v.key = key;
    v.name = name;
    v.model = "orvane-pyannote";
    v.embedding = {0.25f, -0.5f, 1.0f};
    v.samples = 2;
    v.updated_at = "2026-01-02T03:04:05Z";
    return v;
}

json meetingFieldsAt(const Meeting& m, const std::string& updatedAt) {
    return json{{"title", {{"stringValue", m.title}}},
                {"updatedAt", {{"timestampValue", updatedAt}}},
                {"status", {{"stringValue", toString(m.status)}}},
                {"deleted", {{"booleanValue", false}}},
                {"data", {{"stringValue", m.toJSON()}}}};
}

json deletedFieldsAt(const std::string& updatedAt) {
    return json{{"deleted", {{"booleanValue", true}}},
                {"updatedAt", {{"timestampValue", updatedAt}}},
                {"data", {{"stringValue", ""}}}};
}

// "2026-03-04T13:05:09.250Z"
bool isTimestamp(const std::string& t) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (t.size() != shape.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    return true;
}

// "Sincronizado às 14:05"
bool isSyncedStatus(const std::string& status) {
    const std::string prefix = "Sincronizado às ";
    if (status.rfind(prefix, 0) != 0 || status.size() != prefix.size() + 5) return false;
    std::string hm = status.substr(prefix.size());
    return std::isdigit(static_cast<unsigned char>(hm[0])) && std::isdigit(static_cast<unsigned char>(hm[1])) &&
           hm[2] == ':' && std::isdigit(static_cast<unsigned char>(hm[3])) && std::isdigit(static_cast<unsigned char>(hm[4]));
}

std::string field(const json& doc, const char* name, const char* type) { return doc["fields"][name][type]; }

// The lock the application (or the command line) holds in a meeting's folder of machine `m` while
// it records or processes the meeting there.
platform::FileLock workingHere(CloudMachine& m, const std::string& id, const char* file = MeetingLock::fileName) {
    const auto folder = m.folder() / "meetings" / id;
    std::filesystem::create_directories(folder);
    return platform::FileLock(folder / file);
}

class SyncTest : public ::testing::Test {
protected:
    FakeCloud fake;
    test::TempDir dir;

    void SetUp() override { fake.addAccount("rt-maria", "uidMaria1"); }

    std::unique_ptr<CloudMachine> machine(const std::string& name, double debounce = 0.05) {
        return std::make_unique<CloudMachine>(fake, dir / name, debounce);
    }

    std::vector<FakeCloud::Recorded> patches() {
        std::vector<FakeCloud::Recorded> out;
        for (auto& r : fake.requests())
            if (r.method == "PATCH") out.push_back(r);
        return out;
    }

    // A machine whose clock is an hour behind the cloud's, its store stamping by that clock.
    std::unique_ptr<CloudMachine> machineAnHourBehind(const std::string& name, double debounce = 0.05) {
        auto m = machine(name, debounce);
        m->advanceClock(-1h);
        m->store.setClock(m->services().clock);
        return m;
    }

    // Two machines of one account, "slow" an hour behind, both holding meeting `id` made on "right".
    std::pair<std::unique_ptr<CloudMachine>, std::unique_ptr<CloudMachine>> twoClocksAnHourApartWith(
        const std::string& id) {
        auto right = machine("right");
        auto slow = machineAnHourBehind("slow");
        bothHold(*right, *slow, id);
        return {std::move(right), std::move(slow)};
    }

    // `from` and `to` signed in to one account, both holding meeting `id`, made on `from`.
    void bothHold(CloudMachine& from, CloudMachine& to, const std::string& id) {
        from.signIn("rt-maria", "uidMaria1");
        to.signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(from.store.save(makeMeeting(id)));
        from.settle();
        to.cloud->sync().pull();
        to.settle();
        ASSERT_TRUE(to.store.meeting(id));
    }

    // Waits for what the store reported and for the sync's work under way; debounced pushes still wait.
    static void quiet(CloudMachine& x) {
        x.store.waitForSyncRequests();
        x.cloud->sync().waitUntilIdle();
    }

    // Meeting `id`, made on `a`, is on both machines of one account; then, offline, `a` renames it
    // (or deletes it) and `b`, `pause` later and without having read that, writes notes on it, kept
    // in `onB`.
    static void changedOnBoth(CloudMachine& a, CloudMachine& b, const std::string& id, bool deletedOnA,
                              std::chrono::milliseconds pause, Meeting& onB) {
        ASSERT_TRUE(a.store.save(makeMeeting(id)));
        a.store.waitForSyncRequests();
        a.signIn("rt-maria", "uidMaria1");
        b.signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(b.store.meeting(id));

        if (deletedOnA) {
            ASSERT_TRUE(a.store.deleteMeeting(id, true));
        } else {
            Meeting onA = *a.store.meeting(id);
            onA.title = "Título dado em A";
            onA.eventID = renamedByUser;
            ASSERT_TRUE(a.store.save(onA));
        }
        std::this_thread::sleep_for(pause);
        onB = *b.store.meeting(id);
        onB.notes = "notas de B";
        ASSERT_TRUE(b.store.save(onB));
        quiet(a);
        quiet(b);
    }

    // Both machines send their copy of meeting `id`, `a` first; the cloud holds both writes, from
    // held number `before` on, each sent before the other has landed.
    void bothSentAndHeld(CloudMachine& a, CloudMachine& b, const std::string& id, int& before) {
        before = fake.held();
        fake.holdWritesContaining("/meetings/" + id);
        a.cloud->sync().finishPending(0);
        ASSERT_TRUE(pollUntil([&] { return fake.held() == before + 1; }, 30s));
        b.cloud->sync().finishPending(0);
        ASSERT_TRUE(pollUntil([&] { return fake.held() == before + 2; }, 30s));
    }

    // After changedOnBoth: both machines send their copy of meeting `id`, each before the other's
    // has landed; `a`'s lands first, `b`'s over it.
    void aLandsThenB(CloudMachine& a, CloudMachine& b, const std::string& id, bool deletedOnA) {
        int before = 0;
        ASSERT_NO_FATAL_FAILURE(bothSentAndHeld(a, b, id, before));
        fake.releaseHeld(before);
        ASSERT_TRUE(pollUntil(
            [&] {
                auto doc = fake.document("uidMaria1", "meetings", id);
                return doc && (*doc)["fields"]["deleted"]["booleanValue"].get<bool>() == deletedOnA &&
                       (deletedOnA || Meeting::fromJSON(field(*doc, "data", "stringValue")).title == "Título dado em A");
            },
            30s));
        fake.release();
        quiet(a);
        quiet(b);
    }

    // After changedOnBoth: meeting `id` is deleted in the cloud and on both machines, or holds `a`'s
    // title and `b`'s notes in all three; nothing waits to go up on either machine.
    void bothChangesKeptEverywhere(CloudMachine& a, CloudMachine& b, const std::string& id, bool deletedOnA) {
        auto doc = fake.document("uidMaria1", "meetings", id);
        ASSERT_TRUE(doc);
        if (deletedOnA) {
            EXPECT_TRUE((*doc)["fields"]["deleted"]["booleanValue"].get<bool>()) << "the deletion was written over";
            EXPECT_FALSE(a.store.meeting(id)) << "the deleted meeting is back";
            EXPECT_FALSE(b.store.meeting(id));
        } else {
            ASSERT_FALSE((*doc)["fields"]["deleted"]["booleanValue"].get<bool>());
            const Meeting up = Meeting::fromJSON(field(*doc, "data", "stringValue"));
            for (const auto& [where, m] : std::vector<std::pair<const char*, std::optional<Meeting>>>{
                     {"in the cloud", up}, {"on A", a.store.meeting(id)}, {"on B", b.store.meeting(id)}}) {
                SCOPED_TRACE(where);
                ASSERT_TRUE(m);
                EXPECT_EQ(m->title, "Título dado em A") << "the rename was lost";
                EXPECT_EQ(m->notes, "notas de B");
            }
        }
        for (CloudMachine* x : {&a, &b}) EXPECT_EQ(x->cloud->sync().pendingCount(), 0u);
    }

    // The pulls and pushes of the next minutes on `a` and `b`, `count` rounds of them.
    static void pullAndPushRounds(CloudMachine& a, CloudMachine& b, int count) {
        for (int round = 0; round < count; ++round)
            for (CloudMachine* x : {&a, &b}) {
                x->cloud->sync().pull();
                quiet(*x);
                x->cloud->sync().finishPending(30);
                quiet(*x);
            }
    }

    static std::vector<json> queryBodies(const FakeCloud& f) {
        std::vector<json> out;
        for (auto& r : f.requests())
            if (r.path.find(":runQuery") != std::string::npos) out.push_back(json::parse(r.body));
        return out;
    }

    // Where the meetings' query of the next pull starts (its cursor less the overlap), or how many
    // queries it made when not the two of a pull.
    std::string nextPullFrom(CloudMachine& m) {
        fake.clearRequests();
        m.cloud->sync().pull();
        m.settle();
        const auto bodies = queryBodies(fake);
        if (bodies.size() != 2) return std::to_string(bodies.size()) + " queries";
        return bodies[0]["structuredQuery"]["where"]["fieldFilter"]["value"]["timestampValue"].get<std::string>();
    }
};

TEST_F(SyncTest, ABurstOfChangesGivesOnePushInIdOrder) {
    auto a = machine("a", 0.4);
    a->signIn("rt-maria", "uidMaria1");
    fake.clearRequests();
    for (int round = 0; round < 3; ++round)
        for (const char* id : {"b1", "a1", "b0"}) ASSERT_TRUE(a->store.save(makeMeeting(id)));
    ASSERT_TRUE(a->store.save(makeMeeting("a1")));
    a->settle();

    auto sent = patches();
    ASSERT_EQ(sent.size(), 3u);
    const char* order[] = {"a1", "b0", "b1"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].path, "/v1/projects/sonavel-test/databases/(default)/documents/users/uidMaria1/meetings/" +
                                    std::string(order[i]));
        EXPECT_EQ(sent[i].authorization.rfind("Bearer id-", 0), 0u);
    }
    EXPECT_EQ(fake.count("POST", "/v1/token"), 0u);  // the sign-in's ID token is reused

    auto doc = fake.document("uidMaria1", "meetings", "a1");
    ASSERT_TRUE(doc);
    EXPECT_EQ(field(*doc, "title", "stringValue"), "Reunião a1");
    EXPECT_EQ(field(*doc, "status", "stringValue"), "done");
    EXPECT_FALSE((*doc)["fields"]["deleted"]["booleanValue"].get<bool>());
    EXPECT_EQ(field(*doc, "startedAt", "timestampValue"), "2025-06-15T15:06:40.000Z");
    EXPECT_TRUE(isTimestamp(field(*doc, "updatedAt", "timestampValue")));
    Meeting back = Meeting::fromJSON(field(*doc, "data", "stringValue"));
    EXPECT_EQ(back.id, "a1");
    EXPECT_EQ(back.summary, "Resumo de a1");
    EXPECT_TRUE(isSyncedStatus(a->cloud->status())) << a->cloud->status();
    EXPECT_FALSE(a->cloud->syncing());
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
}

TEST_F(SyncTest, RecordingMeetingsWaitVanishedOnesAndBadIdsAreDropped) {
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    fake.clearRequests();
    ASSERT_TRUE(a->store.save(makeMeeting("rec1", MeetingStatus::recording)));
    a->cloud->sync().markDirty("rec1");
    a->cloud->sync().markDirty("ghost1");
    a->cloud->sync().markDirty("../../etc");
    a->cloud->sync().markDeleted("a/b");
    a->settle();
    EXPECT_TRUE(patches().empty());
    EXPECT_EQ(a->cloud->sync().pendingCount(), 1u);  // only the recording stays

    Meeting done = makeMeeting("rec1");
    ASSERT_TRUE(a->store.save(done));
    a->settle();
    ASSERT_EQ(patches().size(), 1u);
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);

    // A deletion goes up as a document of its own kind at the same address.
    ASSERT_TRUE(a->store.deleteMeeting("rec1", true));
    a->settle();
    auto doc = fake.document("uidMaria1", "meetings", "rec1");
    ASSERT_TRUE(doc);
    EXPECT_TRUE((*doc)["fields"]["deleted"]["booleanValue"].get<bool>());
    EXPECT_EQ(field(*doc, "data", "stringValue"), "");
    EXPECT_FALSE((*doc)["fields"].contains("title"));
}

TEST_F(SyncTest, VoiceKeysTravelAsOneEscapedSegment) {
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    fake.clearRequests();
    std::string key = "ana.maria@x.com jo\xC3\xA3o/../x";
    ASSERT_TRUE(a->store.saveVoice(makeVoice(key, "Ana Maria"), true));
    a->settle();
    ASSERT_EQ(patches().size(), 1u);
    EXPECT_NE(patches()[0].target.find("/voices/ana%2Emaria%40x%2Ecom%20jo"), std::string::npos)
        << patches()[0].target;
    EXPECT_NE(patches()[0].target.find("%2F%2E%2E%2Fx"), std::string::npos) << patches()[0].target;
    EXPECT_EQ(Sync::encodeVoiceKey("jo\xC3\xA3o-1"), "jo\xC3\xA3o%2D1");  // accented letters pass unchanged
}

TEST_F(SyncTest, AFirstFullSyncUploadsEverythingOnce) {
    auto a = machine("a");
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    ASSERT_TRUE(a->store.save(makeMeeting("m2", MeetingStatus::failed)));
    ASSERT_TRUE(a->store.save(makeMeeting("m3", MeetingStatus::recording)));
    ASSERT_TRUE(a->store.saveVoice(makeVoice("ana", "Ana"), true));
    ASSERT_TRUE(a->store.saveVoice(makeVoice("bia", "Bia"), true));
    a->settle();
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);  // signed out: nothing queued
    EXPECT_EQ(fake.requests().size(), 0u);

    a->signIn("rt-maria", "uidMaria1");
    EXPECT_EQ(fake.count("PATCH", "/meetings/"), 2u);
    EXPECT_EQ(fake.count("PATCH", "/voices/"), 2u);
    EXPECT_FALSE(fake.document("uidMaria1", "meetings", "m3"));
    EXPECT_TRUE(a->defaults.boolean("cloud.pushedAll"));
    EXPECT_EQ(fake.count("POST", ":runQuery"), 2u);

    fake.clearRequests();
    a->cloud->sync().full();
    a->settle();
    EXPECT_EQ(fake.count("PATCH"), 0u);
    EXPECT_EQ(fake.count("POST", ":runQuery"), 2u);
}

TEST_F(SyncTest, AServerErrorIsRetriedFourSecondsLater) {
    auto a = machine("a", 4.0);
    a->signIn("rt-maria", "uidMaria1");
    fake.clearRequests();
    fake.failNextDocumentRequests({503}, "{\"error\":\"indispon\xC3\xADvel\"}");
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    a->settle();
    auto sent = patches();
    ASSERT_EQ(sent.size(), 2u);
    auto gap = std::chrono::duration<double>(sent[1].at - sent[0].at).count();
    EXPECT_GE(gap, 3.9);
    EXPECT_LT(gap, 8.0);
    ASSERT_EQ(a->alerts().size(), 1u);
    EXPECT_EQ(a->alerts()[0].title, "Sincronização falhou (503)");
    EXPECT_EQ(a->alerts()[0].body, "{\"error\":\"indispon\xC3\xADvel\"}");
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m1"));
}

// "Wed, 04 Mar 2026 13:05:09 GMT", `ahead` from now.
std::string httpDateIn(std::chrono::seconds ahead) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A throttled (429) or busy (503) store that says when to come back is not asked again before
// then, also for a change made meanwhile; the retry is not every few seconds.
TEST_F(SyncTest, AThrottledOrBusyStoreIsLeftAloneAsLongAsItAsks) {
    struct Case {
        const char* id;
        int status;
        bool asDate;
    } cases[] = {{"t429", 429, false}, {"t503", 503, true}};
    for (const auto& c : cases) {
        auto a = machine(std::string("a-") + c.id);
        a->signIn("rt-maria", "uidMaria1");
        fake.clearRequests();
        fake.failNextDocumentRequests({c.status}, R"({"error":"slow down"})", [asDate = c.asDate] {
            return asDate ? httpDateIn(3s) : std::string("2");
        });
        // Two wait to go up together: the refusal of the first holds the second too.
        for (const char* suffix : {"a", "a2"}) {
            ASSERT_TRUE(a->store.save(makeMeeting(std::string(c.id) + suffix), "", false));
            a->cloud->sync().markDirty(std::string(c.id) + suffix);
        }
        ASSERT_TRUE(pollUntil([&] { return fake.count("PATCH") >= 1; }, 30s)) << c.id;
        ASSERT_TRUE(a->store.save(makeMeeting(std::string(c.id) + "b")));
        a->settle();
        auto sent = patches();
        ASSERT_EQ(sent.size(), 4u) << c.id;
        EXPECT_GE(std::chrono::duration<double>(sent[1].at - sent[0].at).count(), 1.9) << c.id;
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", std::string(c.id) + "a")) << c.id;
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", std::string(c.id) + "a2")) << c.id;
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", std::string(c.id) + "b")) << c.id;
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u) << c.id;
    }
}

// A week offline, then a throttled (429) or busy (503) store that does not say when to come back:
// each attempt ends at the second refusal, instead of sending every meeting waiting (each whole,
// only to be refused) every few seconds. Once the store takes writes again, each goes up once.
TEST_F(SyncTest, AThrottledOrBusyStoreThatSaysNotWhenIsAskedTwiceAnAttempt) {
    constexpr int waiting = 25;
    for (const int status : {429, 503}) {
        SCOPED_TRACE(status);
        const std::string name = "a" + std::to_string(status);
        auto a = machine(name, 600.0);
        a->signIn("rt-maria", "uidMaria1");
        for (int i = 0; i < waiting; ++i)
            ASSERT_TRUE(a->store.save(makeMeeting(name + "-m" + std::to_string(100 + i))));
        ASSERT_TRUE(a->store.saveVoice(makeVoice(name + "-ana", "Ana"), true));
        a->store.waitForSyncRequests();
        fake.failPathsContaining("/users/uidMaria1/", status, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})");
        fake.clearRequests();
        for (int attempt = 0; attempt < 3; ++attempt) a->cloud->sync().finishPending(60);
        EXPECT_EQ(patches().size(), 6u) << "the attempts sent what waits behind the refused writes";
        EXPECT_EQ(a->cloud->sync().pendingCount(), std::size_t(waiting + 1));

        fake.failPathsContaining(std::nullopt);
        fake.clearRequests();
        a->cloud->sync().finishPending(60);
        a->settle();
        EXPECT_EQ(patches().size(), std::size_t(waiting + 1));
        for (int i = 0; i < waiting; ++i)
            EXPECT_TRUE(fake.document("uidMaria1", "meetings", name + "-m" + std::to_string(100 + i))) << i;
        EXPECT_TRUE(fake.document("uidMaria1", "voices", name + "-ana"));
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);

        // A refusal of one document alone (a gateway giving up on its size) holds nothing behind it.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->store.save(makeMeeting(name + "-n" + std::to_string(i))));
        a->store.waitForSyncRequests();
        fake.failPathsContaining("/meetings/" + name + "-n0", status, R"({"error":{"status":"UNAVAILABLE"}})");
        a->cloud->sync().finishPending(60);
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", name + "-n1"));
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", name + "-n2"));
        EXPECT_EQ(a->cloud->sync().pendingCount(), 1u);
        fake.failPathsContaining(std::nullopt);
        a->cloud->sync().finishPending(60);
        ASSERT_EQ(a->cloud->sync().pendingCount(), 0u);

        // Two such documents side by side end each attempt between them: what waits behind them
        // still goes up, at the next one, and they wait last.
        for (const char* suffix : {"-big1", "-big2", "-p1", "-p2"})
            ASSERT_TRUE(a->store.save(makeMeeting(name + suffix)));
        a->store.waitForSyncRequests();
        fake.failPathsContaining("/meetings/" + name + "-big", status, R"({"error":{"status":"UNAVAILABLE"}})");
        for (int attempt = 0; attempt < 3; ++attempt) a->cloud->sync().finishPending(60);
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", name + "-p1"));
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", name + "-p2"));
        EXPECT_EQ(a->cloud->sync().pendingCount(), 2u);
        fake.failPathsContaining(std::nullopt);
        a->cloud->sync().finishPending(60);
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", name + "-big1"));
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", name + "-big2"));
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
    }
}

TEST_F(SyncTest, OneFailedUploadKeepsOnlyItsIdAndAlertsAtMostHourly) {
    auto a = machine("a", 0.05);
    a->signIn("rt-maria", "uidMaria1");
    fake.failPathsContaining("/meetings/m2");
    for (const char* id : {"m1", "m2", "m3"}) ASSERT_TRUE(a->store.save(makeMeeting(id), "", false));
    for (const char* id : {"m1", "m2", "m3"}) a->cloud->sync().markDirty(id);
    a->store.waitForSyncRequests();
    a->cloud->sync().waitUntilIdle(false);
    // Wait for the first round to end: m1 and m3 go up, m2 keeps failing.
    ASSERT_TRUE(pollUntil([&] { return fake.document("uidMaria1", "meetings", "m3").has_value(); }, 30s));
    a->cloud->sync().waitUntilIdle(false);
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m1"));
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m3"));
    EXPECT_FALSE(fake.document("uidMaria1", "meetings", "m2"));
    EXPECT_EQ(a->cloud->sync().pendingCount(), 1u);
    // Told, as any upload that waits for a retry.
    EXPECT_TRUE(pollUntil([&] { return a->cloud->status() == "Falha ao sincronizar; tento de novo em instantes"; }, 20s))
        << a->cloud->status();
    // Retries keep coming, but within the hour only the first failure was shown.
    auto before = fake.count("PATCH", "/meetings/m2");
    EXPECT_TRUE(pollUntil([&] { return fake.count("PATCH", "/meetings/m2") >= before + 2; }, 30s));
    EXPECT_EQ(a->alerts().size(), 1u);
    a->advanceClock(10min);
    auto later = fake.count("PATCH", "/meetings/m2");
    EXPECT_TRUE(pollUntil([&] { return fake.count("PATCH", "/meetings/m2") >= later + 1; }, 30s));
    EXPECT_EQ(a->alerts().size(), 1u);
    a->advanceClock(51min);
    EXPECT_TRUE(pollUntil([&] { return a->alerts().size() >= 2; }, 30s));
    EXPECT_EQ(a->alerts().size(), 2u);

    fake.failPathsContaining(std::nullopt);
    a->settle();
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m2"));
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
}

TEST_F(SyncTest, TokenLifetimeComesFromExpiresInText) {
    struct Case {
        const char* what;
        std::optional<json> expiresIn;
        int lifetime;
    } cases[] = {
        {"text", json("600"), 600},
        {"missing", std::nullopt, 3600},
        {"a JSON number", json(600), 3600},
        {"not a number", json("soon"), 3600},
        {"blank around the number", json(" 600"), 3600},
        // Added to the clock, these would pass the last time a Date holds, or the first.
        {"more seconds than a clock can add", json("9000000000"), 3600},
        {"far before the clock's start", json("-1e10"), 3600},
    };
    for (const auto& c : cases) {
        FakeCloud f;
        f.addAccount("rt-maria", "uidMaria1");
        f.setExpiresIn(c.expiresIn);
        test::TempDir home;
        CloudMachine a(f, home.path());
        a.signIn("rt-maria", "uidMaria1");
        ASSERT_EQ(f.count("POST", "/v1/token"), 1u) << c.what;
        a.advanceClock(std::chrono::seconds(c.lifetime - 61));
        ASSERT_TRUE(a.store.save(makeMeeting("m1")));
        a.settle();
        EXPECT_EQ(f.count("POST", "/v1/token"), 1u) << c.what << ": still valid 61 s before it runs out";
        a.advanceClock(1s);
        ASSERT_TRUE(a.store.save(makeMeeting("m1")));
        a.settle();
        EXPECT_EQ(f.count("POST", "/v1/token"), 2u) << c.what << ": 60 s before it runs out counts as stale";
        EXPECT_EQ(f.count("PATCH"), 2u) << c.what;
    }
}

TEST_F(SyncTest, RefreshTokensRotateAndARevokedOneSignsOut) {
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    int writes = a->secretWrites();
    // The service hands back the same refresh token: the secret store is left alone.
    a->advanceClock(3600s);
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    a->settle();
    EXPECT_EQ(fake.count("POST", "/v1/token"), 2u);
    EXPECT_EQ(a->secretWrites(), writes);
    // A new one replaces the stored one.
    fake.rotateNextRefreshTo("rt-maria-2");
    a->advanceClock(3600s);
    ASSERT_TRUE(a->store.save(makeMeeting("m2")));
    a->settle();
    EXPECT_EQ(a->secret(), "rt-maria-2");
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m2"));
    // The server stops taking the ID token before it runs out here: one 401, and the write goes
    // again at once with a fresh token, nothing told.
    fake.expireIDTokens();
    const auto exchanges = fake.count("POST", "/v1/token");
    ASSERT_TRUE(a->store.save(makeMeeting("m3")));
    a->settle();
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m3"));
    EXPECT_EQ(fake.count("POST", "/v1/token"), exchanges + 1);
    EXPECT_TRUE(a->alerts().empty()) << a->alerts().front().title;
    // Revoked: the next refresh is answered 400 and the account is signed out.
    fake.revoke("rt-maria-2");
    a->advanceClock(7200s);
    ASSERT_TRUE(a->store.save(makeMeeting("m4")));
    a->store.waitForSyncRequests();
    a->cloud->sync().waitUntilIdle(true);
    EXPECT_FALSE(a->cloud->userID());
    EXPECT_FALSE(a->secret());
    ASSERT_EQ(a->alerts().size(), 1u);
    EXPECT_EQ(a->alerts()[0].title, "Sua sessão do Sonavel expirou");
    EXPECT_EQ(a->alerts()[0].body, "Entre de novo para continuar sincronizando.");
    // Signed out: nothing more goes out.
    fake.clearRequests();
    ASSERT_TRUE(a->store.save(makeMeeting("m5")));
    a->settle();
    EXPECT_TRUE(fake.requests().empty());
}

// One keyring that two processes of the user reach, and their one lock file for the renewals.
struct SharedKeyring {
    std::mutex mutex;
    std::optional<std::string> secret;
    std::optional<std::string> get() {
        std::lock_guard lock(mutex);
        return secret;
    }
    void share(CloudServices& s, const std::filesystem::path& lockFile) {
        s.readRefreshToken = [this] { return get(); };
        s.writeRefreshToken = [this](const std::string& v) {
            std::lock_guard lock(mutex);
            secret = v.empty() ? std::nullopt : std::optional<std::string>(v);
        };
        s.tokenLockFile = lockFile;
    }
};

// Two processes of one user on this machine, the app and the command line: one keyring, one lock
// file for the renewals. Both ID tokens run out at once, and the service hands out a new refresh
// token for the first renewal it answers and stops taking the old one. The second renewal goes with
// the new token the first left in the keyring: neither is signed out.
TEST_F(SyncTest, TwoProcessesRenewingAtOnceStaySignedIn) {
    struct Keyring {
        std::mutex mutex;
        std::optional<std::string> secret;
        std::map<std::string, int> reads;
    } keyring;
    auto process = [&](const std::string& name) {
        return std::make_unique<CloudMachine>(fake, dir / name, 0.05, "Maria Souza", [&, name](CloudServices& s) {
            s.readRefreshToken = [&, name] {
                std::lock_guard lock(keyring.mutex);
                ++keyring.reads[name];
                return keyring.secret;
            };
            s.writeRefreshToken = [&](const std::string& v) {
                std::lock_guard lock(keyring.mutex);
                keyring.secret = v.empty() ? std::nullopt : std::optional<std::string>(v);
            };
            s.tokenLockFile = dir / "support" / "cloud-token.lock";
        });
    };
    auto readsOf = [&](const std::string& name) {
        std::lock_guard lock(keyring.mutex);
        return keyring.reads[name];
    };
    auto app = process("app");
    auto cli = process("cli");
    app->signIn("rt-maria", "uidMaria1");
    cli->signIn("rt-maria", "uidMaria1");
    fake.expireIDTokens();
    app->advanceClock(3600s);
    cli->advanceClock(3600s);
    fake.rotateNextRefreshTo("rt-maria-2");
    fake.holdTokenExchanges();
    ASSERT_TRUE(app->store.save(makeMeeting("m1")));
    ASSERT_TRUE(pollUntil([&] { return fake.held() == 1; }, 20s));
    // The command line's renewal begins while the app's waits for its answer.
    const int before = readsOf("cli");
    ASSERT_TRUE(cli->store.save(makeMeeting("m2")));
    ASSERT_TRUE(pollUntil([&] { return readsOf("cli") > before; }, 20s));
    fake.release();
    app->settle();
    cli->settle();
    for (auto* m : {app.get(), cli.get()}) {
        EXPECT_TRUE(m->cloud->userID()) << "signed out";
        EXPECT_TRUE(m->alerts().empty()) << m->alerts().front().title;
    }
    {
        std::lock_guard lock(keyring.mutex);
        EXPECT_EQ(keyring.secret, "rt-maria-2");
    }
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m1"));
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m2"));

    // A process that takes no turn (the lock file elsewhere) renews while the app's renewal waits
    // for its answer: the app's old token is refused, and the app renews with the one now in the
    // keyring instead of ending the session.
    fake.expireIDTokens();
    app->advanceClock(3600s);
    const int heldBefore = fake.held();
    fake.holdTokenExchanges();
    ASSERT_TRUE(app->store.save(makeMeeting("m3")));
    ASSERT_TRUE(pollUntil([&] { return fake.held() == heldBefore + 1; }, 20s));
    fake.revoke("rt-maria-2");
    fake.addAccount("rt-maria-3", "uidMaria1");
    {
        std::lock_guard lock(keyring.mutex);
        keyring.secret = "rt-maria-3";
    }
    fake.release();
    app->settle();
    EXPECT_TRUE(app->cloud->userID()) << "signed out";
    EXPECT_TRUE(app->alerts().empty()) << app->alerts().front().title;
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m3"));
    std::lock_guard lock(keyring.mutex);
    EXPECT_EQ(keyring.secret, "rt-maria-3");
}

// The app signs in to another account while the command line, started before, renews the old
// account's token in its turn: the sign-in's token stays in the keyring, the app stays in the new
// account, and the command line, finding that token at its next renewal, leaves its own session
// and signs nobody out.
TEST_F(SyncTest, ASignInWhileAnotherProcessRenewsTheOldAccountKeepsTheNewOne) {
    SharedKeyring keyring;
    auto shareKeyring = [&](CloudServices& s) { keyring.share(s, dir / "support" / "cloud-token.lock"); };
    auto app = std::make_unique<CloudMachine>(fake, dir / "app", 0.05, "Maria Souza", shareKeyring);
    app->signIn("rt-maria", "uidMaria1");
    ASSERT_EQ(keyring.get(), "rt-maria");
    // The command line reads the same settings file: it starts signed in to Maria's account.
    auto cli = std::make_unique<CloudMachine>(fake, dir / "cli", 0.05, "Maria Souza", [&](CloudServices& s) {
        shareKeyring(s);
        s.defaults = &app->defaults;
    });
    ASSERT_EQ(cli->cloud->userID(), "uidMaria1");

    fake.addAccount("rt-joao", "uidJoao1");
    fake.rotateRefresh("rt-maria", "rt-maria-2");
    fake.holdTokenExchangesOf("rt-maria");
    ASSERT_TRUE(cli->store.save(makeMeeting("m1")));
    ASSERT_TRUE(pollUntil([&] { return fake.held() == 1; }, 20s));
    app->cloud->signIn();
    app->cloud->handle("sonavel://auth?state=" + app->cloud->pendingState().value_or("") +
                       "&refresh=rt-joao&uid=uidJoao1&email=joao@example.com&name=Joao");
    // Give the sign-in the moment it needs to finish where nothing holds it back (its token in the
    // keyring before the renewal's answer comes); in its turn, it waits for that answer instead.
    (void)pollUntil([&] { return keyring.get() == "rt-joao"; }, 3s);
    fake.release();
    app->settle();
    cli->settle();
    EXPECT_EQ(keyring.get(), "rt-joao");
    EXPECT_EQ(app->cloud->userID(), "uidJoao1");
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m1"));

    // Both ID tokens run out: the command line finds João's token in the keyring.
    fake.expireIDTokens();
    app->advanceClock(3600s);
    cli->advanceClock(3600s);
    ASSERT_TRUE(cli->store.save(makeMeeting("m2")));
    cli->settle();
    EXPECT_EQ(keyring.get(), "rt-joao");
    EXPECT_EQ(app->defaults.string("cloud.uid"), "uidJoao1");
    EXPECT_FALSE(fake.document("uidJoao1", "meetings", "m2")) << "one account's meeting went to another";
    EXPECT_FALSE(cli->cloud->userID()) << "the command line went on in an account left elsewhere";
    ASSERT_TRUE(app->store.save(makeMeeting("m3")));
    app->settle();
    EXPECT_EQ(app->cloud->userID(), "uidJoao1");
    EXPECT_TRUE(fake.document("uidJoao1", "meetings", "m3"));
    for (auto* m : {app.get(), cli.get()})
        for (const auto& a : m->alerts()) EXPECT_NE(a.title, "Sua sessão do Sonavel expirou");
}

// The user signs out in the app while `sonavel --process` (one keyring, one lock file, one
// settings file) renews the session, or holds an ID token still valid: the command line's renewed
// token does not land in the keyring after the sign-out, and the meeting it finishes afterwards
// does not go to the account the user left; it stays here, waiting for that account.
TEST_F(SyncTest, ASignOutWhileTheCommandLineRenewsLeavesNoTokenAndSendsNothingAfter) {
    SharedKeyring keyring;
    auto shareKeyring = [&](CloudServices& s) { keyring.share(s, dir / "support" / "cloud-token.lock"); };
    auto app = std::make_unique<CloudMachine>(fake, dir / "app", 0.05, "Maria Souza", shareKeyring);
    auto commandLine = [&](const char* name) {
        return std::make_unique<CloudMachine>(fake, dir / name, 0.05, "Maria Souza", [&](CloudServices& s) {
            shareKeyring(s);
            s.defaults = &app->defaults;
        });
    };
    auto waitsForMaria = [](CloudMachine& m, const char* id) {
        return m.store.pendingUpload(PendingUpload::Kind::meeting, id, "uidMaria1").has_value();
    };

    {
        SCOPED_TRACE("signed out during the renewal");
        app->signIn("rt-maria", "uidMaria1");
        auto cli = commandLine("cli1");
        ASSERT_EQ(cli->cloud->userID(), "uidMaria1");
        fake.rotateRefresh("rt-maria", "rt-maria-2");
        fake.holdTokenExchangesOf("rt-maria");
        ASSERT_TRUE(cli->store.save(makeMeeting("m1")));
        ASSERT_TRUE(pollUntil([&] { return fake.held() == 1; }, 20s));
        app->cloud->signOut();
        fake.release();
        cli->settle();
        EXPECT_EQ(keyring.get(), std::nullopt) << "a sign-in token left in the keyring after the sign-out";
        EXPECT_FALSE(app->defaults.string("cloud.uid"));
        EXPECT_FALSE(fake.document("uidMaria1", "meetings", "m1")) << "sent after the sign-out";
        EXPECT_FALSE(cli->cloud->userID());
        EXPECT_TRUE(cli->store.meeting("m1"));
        EXPECT_TRUE(waitsForMaria(*cli, "m1"));
    }
    {
        SCOPED_TRACE("signed out with the ID token still valid");
        fake.addAccount("rt-maria-3", "uidMaria1");
        app->signIn("rt-maria-3", "uidMaria1");
        auto cli = commandLine("cli2");
        ASSERT_TRUE(cli->store.save(makeMeeting("m2")));
        cli->settle();
        ASSERT_TRUE(fake.document("uidMaria1", "meetings", "m2"));
        app->cloud->signOut();
        ASSERT_TRUE(cli->store.save(makeMeeting("m3")));
        cli->settle();
        EXPECT_FALSE(fake.document("uidMaria1", "meetings", "m3")) << "sent after the sign-out";
        EXPECT_FALSE(cli->cloud->userID());
        EXPECT_EQ(keyring.get(), std::nullopt);
        EXPECT_TRUE(cli->store.meeting("m3"));
        EXPECT_TRUE(waitsForMaria(*cli, "m3"));
    }
    for (const auto& a : app->alerts()) EXPECT_NE(a.title, "Sua sessão do Sonavel expirou");
}

// A long call's meeting whose upload never gets through (each send cut off at the time limit, as
// on a slow line): it is tried again, and what waits behind it (a meeting, a deletion, a voice)
// goes up meanwhile instead of waiting for it forever.
TEST_F(SyncTest, AnUploadThatIsAlwaysCutOffHoldsUpNothingBehindIt) {
    auto a = std::make_unique<CloudMachine>(fake, dir / "a", 0.05, "Maria Souza",
                                            [](CloudServices& s) { s.requestTimeLimit = 3; });
    a->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(a->store.save(makeMeeting("z-old")));
    a->settle();
    ASSERT_TRUE(fake.document("uidMaria1", "meetings", "z-old"));

    fake.stallWritesContaining("/meetings/a-long", 6s);
    Meeting big = makeMeeting("a-long");
    big.summary = std::string(700'000, 'x');
    ASSERT_TRUE(a->store.save(big));
    ASSERT_TRUE(pollUntil([&] { return fake.stalled() >= 1; }, 20s));
    ASSERT_TRUE(a->store.save(makeMeeting("b-next")));
    ASSERT_TRUE(a->store.deleteMeeting("z-old", true));
    ASSERT_TRUE(a->store.saveVoice(makeVoice("v1", "Ana"), true));
    auto deleted = [&] {
        auto d = fake.document("uidMaria1", "meetings", "z-old");
        return d && (*d)["fields"]["deleted"]["booleanValue"] == true;
    };
    EXPECT_TRUE(pollUntil([&] { return fake.document("uidMaria1", "meetings", "b-next") && deleted() &&
                                       fake.document("uidMaria1", "voices", "v1"); },
                          90s));
    EXPECT_FALSE(fake.document("uidMaria1", "meetings", "a-long"));
    // Told, as any upload that waits for a retry.
    EXPECT_TRUE(pollUntil([&] { return a->cloud->status() == "Falha ao sincronizar; tento de novo em instantes"; }, 20s))
        << a->cloud->status();

    EXPECT_GE(fake.stalled(), 2) << "not tried again";
    fake.stallWritesContaining(std::nullopt);
    ASSERT_TRUE(pollUntil([&] { return fake.document("uidMaria1", "meetings", "a-long").has_value(); }, 60s));
    a->settle();
    auto up = fake.document("uidMaria1", "meetings", "a-long");
    EXPECT_EQ(Meeting::fromJSON(field(*up, "data", "stringValue")).summary, big.summary);
    EXPECT_TRUE(isSyncedStatus(a->cloud->status())) << a->cloud->status();
}

void waitWithoutRetries(CloudMachine& a);

// The ID token the service stopped taking while it still looks valid here (this clock jumped back
// an hour and a half after it came, or the service ended it early): the write and the pull's query
// each get one 401 and go again at once with a new token; the token then serves the requests after,
// not renewed for each. A service that keeps answering 401 is told, and signs nobody out.
TEST_F(SyncTest, ARefusedIDTokenIsRenewedOnceAndTheRequestGoesAgain) {
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    a->advanceClock(-5400s);
    for (const char* id : {"m1", "pull", "m2"}) {
        SCOPED_TRACE(id);
        fake.expireIDTokens();
        fake.clearRequests();
        if (std::string(id) == "pull") {
            fake.putDocument("uidMaria1", "meetings", "e1", meetingFieldsAt(makeMeeting("e1"), Sync::timestampText(now())));
            a->cloud->sync().pull();
        } else {
            ASSERT_TRUE(a->store.save(makeMeeting(id)));
        }
        a->settle();
        EXPECT_EQ(fake.count("POST", "/v1/token"), 1u);
        EXPECT_TRUE(a->alerts().empty()) << a->alerts().front().title;
        EXPECT_TRUE(a->cloud->status().starts_with("Sincronizado às ")) << a->cloud->status();
    }
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m1"));
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m2"));
    EXPECT_TRUE(a->store.meeting("e1"));
    fake.clearRequests();
    ASSERT_TRUE(a->store.save(makeMeeting("m3")));
    a->settle();
    EXPECT_EQ(fake.count("POST", "/v1/token"), 0u);
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m3"));

    fake.failPathsContaining("/meetings/m4", 401);
    fake.clearRequests();
    ASSERT_TRUE(a->store.save(makeMeeting("m4")));
    waitWithoutRetries(*a);
    fake.failPathsContaining(std::nullopt);
    EXPECT_TRUE(a->cloud->userID()) << "signed out";
    EXPECT_TRUE(a->secret());
    ASSERT_FALSE(a->alerts().empty());
    EXPECT_EQ(a->alerts().front().title, "Sincronização falhou (401)");
    // Each try of the push sends the write twice at most, with one renewal between.
    EXPECT_LE(fake.count("PATCH", "/meetings/m4"), 2 * fake.count("POST", "/v1/token"));
    EXPECT_GE(fake.count("POST", "/v1/token"), 1u);
}

// The token service hands out a new refresh token and stops taking the old one, while the keyring
// takes no write: the session goes on with the new token, which the keyring gets once it takes
// writes again.
TEST_F(SyncTest, ARenewedRefreshTokenTheKeyringRefusesStillServesTheSession) {
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    a->refuseSecretWrites(true);
    fake.rotateNextRefreshTo("rt-maria-2");
    a->advanceClock(3600s);
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    a->settle();
    ASSERT_TRUE(fake.document("uidMaria1", "meetings", "m1"));
    EXPECT_EQ(a->secret(), "rt-maria") << "the keyring took the write";

    fake.revoke("rt-maria");
    for (const char* id : {"m2", "m3"}) {
        SCOPED_TRACE(id);
        a->advanceClock(3600s);
        ASSERT_TRUE(a->store.save(makeMeeting(id)));
        a->settle();
        EXPECT_TRUE(a->cloud->userID()) << "signed out";
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", id));
        EXPECT_TRUE(a->alerts().empty()) << a->alerts().front().title;
    }

    // The keyring takes writes again: the next renewal keeps the token there.
    a->refuseSecretWrites(false);
    a->advanceClock(3600s);
    ASSERT_TRUE(a->store.save(makeMeeting("m4")));
    a->settle();
    EXPECT_EQ(a->secret(), "rt-maria-2");
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m4"));
    // Signing out forgets the token kept in memory too.
    a->cloud->signOut();
    a->settle();
    EXPECT_FALSE(a->secret());
    fake.clearRequests();
    ASSERT_TRUE(a->store.save(makeMeeting("m5")));
    a->settle();
    EXPECT_TRUE(fake.requests().empty());
}

// Files below `folder` whose bytes hold `text`.
std::vector<std::filesystem::path> filesHolding(const std::filesystem::path& folder, const std::string& text) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos) out.push_back(entry.path());
    }
    return out;
}

// The keyring refused the renewed refresh token, and the user quits before the next renewal writes
// it again; the service takes only the new one now. Once the keyring takes writes by the quit, the
// next start goes on signed in. One that still refuses them leaves the token nowhere else.
TEST_F(SyncTest, ARenewedRefreshTokenTheKeyringRefusedIsKeptThereWhenTheAppQuits) {
    for (const bool takesWritesAtQuit : {true, false}) {
        SCOPED_TRACE(takesWritesAtQuit ? "the keyring takes writes again at the quit" : "the keyring still refuses");
        const std::string name = takesWritesAtQuit ? "again" : "still";
        const std::string renewed = "rt-maria-renewed-" + name;
        fake.addAccount("rt-maria", "uidMaria1");
        auto a = machine(name);
        a->signIn("rt-maria", "uidMaria1");
        a->refuseSecretWrites(true);
        fake.rotateNextRefreshTo(renewed);
        a->advanceClock(3600s);
        ASSERT_TRUE(a->store.save(makeMeeting("m1-" + name)));
        a->settle();
        ASSERT_TRUE(fake.document("uidMaria1", "meetings", "m1-" + name));
        ASSERT_EQ(a->secret(), "rt-maria");

        // The quit: nothing waits to go up, only the token.
        a->refuseSecretWrites(!takesWritesAtQuit);
        ASSERT_EQ(a->cloud->sync().pendingCount(), 0u);
        a->cloud->sync().finishPending(30);
        a->store.setSync(nullptr);
        a->cloud.reset();
        EXPECT_TRUE(filesHolding(a->folder(), renewed).empty()) << "the token was written down outside the keyring";
        if (!takesWritesAtQuit) {
            EXPECT_EQ(a->secret(), "rt-maria");
            continue;
        }
        EXPECT_EQ(a->secret(), renewed);

        // The next start.
        a->refuseSecretWrites(false);
        a->cloud = std::make_unique<Cloud>(a->services());
        a->store.setSync(a->cloud->syncHandle());
        ASSERT_TRUE(a->store.save(makeMeeting("m2-" + name)));
        a->settle();
        EXPECT_TRUE(a->cloud->userID()) << "signed out";
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m2-" + name));
        EXPECT_TRUE(a->alerts().empty()) << a->alerts().front().title;
    }
}

// A keyring's password prompt that nobody answers (the screen locked, a logout under way). A call
// that meets it once it is up waits, as one at a prompt does, until the test answers; once
// answered, a call reads the machine no more: it may end after the machine did.
struct KeyringPrompt {
    std::mutex mutex;
    std::condition_variable cv;
    bool up = false;
    bool answered = false;
    int met = 0;

    // True when the call met the prompt (and waited until it was answered).
    bool meet() {
        std::unique_lock lock(mutex);
        if (!up) return false;
        ++met;
        cv.notify_all();
        cv.wait_for(lock, 120s, [&] { return answered; });
        return true;
    }
    void raise() {
        std::lock_guard lock(mutex);
        up = true;
    }
    void answer() {
        std::lock_guard lock(mutex);
        answered = true;
        cv.notify_all();
    }
    bool wasAnswered() {
        std::lock_guard lock(mutex);
        return answered;
    }
    int times() {
        std::lock_guard lock(mutex);
        return met;
    }
    bool metWithin(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return met > 0; });
    }
};

// Quits `a` as the app does, on a thread of its own, while `prompt` holds a keyring call (its last
// uploads given `finishFor` seconds first, none for 0): whether the quit ended before the prompt
// was answered, which it then is, so that the call ends too.
bool quitsBeforeThePromptIsAnswered(std::unique_ptr<CloudMachine>& a, KeyringPrompt& prompt, int finishFor) {
    std::atomic<bool> ended{false};
    std::thread quitting([&] {
        if (finishFor > 0) a->cloud->sync().finishPending(finishFor);
        a->store.setSync(nullptr);
        a->store.waitForSyncRequests();
        a->cloud.reset();
        ended = true;
    });
    const bool endedInTime = pollUntil([&] { return ended.load(); }, 60s);
    prompt.answer();
    quitting.join();
    return endedInTime;
}

// The same at a quit where the keyring puts its password prompt up and nobody answers it (the
// screen locked, a logout under way): the app still ends, within the quit's few seconds.
TEST_F(SyncTest, AQuitDoesNotWaitForAKeyringPromptNobodyAnswers) {
    auto prompt = std::make_shared<KeyringPrompt>();
    auto a = std::make_unique<CloudMachine>(fake, dir / "a", 0.05, "Maria Souza", [prompt](CloudServices& s) {
        s.readRefreshToken = [inner = s.readRefreshToken, prompt]() -> std::optional<std::string> {
            if (prompt->wasAnswered()) return std::nullopt;
            return inner();
        };
        s.writeRefreshToken = [inner = s.writeRefreshToken, prompt](const std::string& v) {
            if (!prompt->meet()) inner(v);
        };
    });
    fake.addAccount("rt-maria", "uidMaria1");
    a->signIn("rt-maria", "uidMaria1");
    a->refuseSecretWrites(true);
    fake.rotateNextRefreshTo("rt-maria-renewed");
    a->advanceClock(3600s);
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    a->settle();
    ASSERT_EQ(a->secret(), "rt-maria");
    prompt->raise();
    EXPECT_TRUE(quitsBeforeThePromptIsAnswered(a, *prompt, 1)) << "the quit waited for the keyring's prompt";
    EXPECT_EQ(prompt->times(), 1) << "the token was not offered to the keyring at the quit";
}

// The quit's last upload needs a new ID token (the laptop slept past its hour), and the keyring,
// locked meanwhile, puts its password prompt up at the renewal's read or at its write of the
// renewed refresh token, with nobody to answer it (a logout under way). The app still ends within
// the quit's few seconds; what did not go up waits in the store for the next start.
TEST_F(SyncTest, AQuitWhoseLastUploadMeetsAKeyringPromptStillEnds) {
    for (const bool atWrite : {false, true}) {
        SCOPED_TRACE(atWrite ? "the prompt comes at the renewed token's write" : "the prompt comes at the read");
        const std::string name = atWrite ? "write" : "read";
        auto prompt = std::make_shared<KeyringPrompt>();
        auto wait = [prompt] { return prompt->meet(); };
        auto a = std::make_unique<CloudMachine>(fake, dir / name, 3600.0, "Maria Souza", [&](CloudServices& s) {
            s.readRefreshToken = [inner = s.readRefreshToken, wait, atWrite]() -> std::optional<std::string> {
                if (!atWrite && wait()) return std::nullopt;
                return inner();
            };
            s.writeRefreshToken = [inner = s.writeRefreshToken, wait, atWrite](const std::string& v) {
                if (atWrite && wait()) return;
                inner(v);
            };
        });
        const std::string refresh = "rt-maria-" + name;
        fake.addAccount(refresh, "uidMaria1");
        a->signIn(refresh, "uidMaria1");
        fake.rotateNextRefreshTo(refresh + "-renewed");
        // The ID token ran out while the machine slept; the last change waits for the quit.
        a->advanceClock(7200s);
        ASSERT_TRUE(a->store.save(makeMeeting("m-" + name)));
        a->store.waitForSyncRequests();
        ASSERT_EQ(a->cloud->sync().pendingCount(), 1u);
        prompt->raise();
        EXPECT_TRUE(quitsBeforeThePromptIsAnswered(a, *prompt, 1)) << "the quit waited for the keyring's prompt";
        EXPECT_GE(prompt->times(), 1) << "the renewal never reached the keyring";
        // The change was kept pending in the store, and goes up at the next start.
        EXPECT_EQ(a->store.pendingUploads("uidMaria1", PendingUpload::Kind::meeting).size(), 1u);
    }
}

// The keyring, locked, puts its password prompt up when the sign-in stores the account's token, or
// when a session the token service ended is cleared from it, and nobody answers (a logout under
// way): the app still ends within the quit's few seconds.
TEST_F(SyncTest, AQuitDuringASignInOrASessionsEndAtAKeyringPromptStillEnds) {
    for (const bool atSignIn : {true, false}) {
        SCOPED_TRACE(atSignIn ? "the sign-in stores its token" : "the ended session is cleared");
        const std::string name = atSignIn ? "signin" : "expired";
        auto prompt = std::make_shared<KeyringPrompt>();
        auto a = std::make_unique<CloudMachine>(fake, dir / name, 0.05, "Maria Souza", [prompt](CloudServices& s) {
            s.writeRefreshToken = [inner = s.writeRefreshToken, prompt](const std::string& v) {
                if (!prompt->meet()) inner(v);
            };
        });
        const std::string refresh = "rt-maria-" + name;
        fake.addAccount(refresh, "uidMaria1");
        if (!atSignIn) {
            a->signIn(refresh, "uidMaria1");
            fake.revoke(refresh);
            a->advanceClock(7200s);  // the ID token ran out
        }
        prompt->raise();
        if (atSignIn) {
            a->cloud->signIn();
            a->cloud->handle("sonavel://auth?state=" + a->cloud->pendingState().value_or("") + "&refresh=" + refresh +
                             "&uid=uidMaria1");
        } else {
            ASSERT_TRUE(a->store.save(makeMeeting("m-" + name)));
        }
        ASSERT_TRUE(prompt->metWithin(60s)) << "the keyring was never asked";
        EXPECT_TRUE(quitsBeforeThePromptIsAnswered(a, *prompt, 0)) << "the quit waited for the keyring's prompt";
    }
}

// The token service answers the stored refresh token for another user than the one signed in (the
// account was removed and made again, say): its tokens open no door of this account's area, and
// asking again every few seconds never heals it. The user is signed out and told.
TEST_F(SyncTest, ARefreshTokenNowOfAnotherUserSignsOut) {
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    fake.addAccount("rt-maria", "uidOther2");
    fake.expireIDTokens();
    a->advanceClock(7200s);
    fake.clearRequests();
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    ASSERT_TRUE(pollUntil([&] { return !a->cloud->userID(); }, 20s)) << "still signed in";
    a->cloud->sync().waitUntilIdle(true);
    EXPECT_FALSE(a->secret());
    ASSERT_FALSE(a->alerts().empty());
    EXPECT_EQ(a->alerts().back().title, "Sua sessão do Sonavel expirou");
    EXPECT_LE(fake.count("POST", "/v1/token"), 2u);
    EXPECT_EQ(fake.count("PATCH"), 0u);
}

TEST_F(SyncTest, TheBearerTokenDoesNotFollowARedirect) {
    httplib::Server other;
    std::atomic<int> reached{0};
    auto count = [&](const httplib::Request&, httplib::Response&) { ++reached; };
    other.Patch(".*", count);
    other.Post(".*", count);
    int otherPort = other.bind_to_any_port("127.0.0.1");
    std::thread otherThread([&] { other.listen_after_bind(); });
    httplib::Server redirector;
    std::atomic<int> patched{0};
    auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "PATCH") ++patched;
        res.status = 307;
        res.set_header("Location", "http://127.0.0.1:" + std::to_string(otherPort) + req.path);
    };
    redirector.Patch(".*", redirect);
    redirector.Post(".*", redirect);
    int redirectorPort = redirector.bind_to_any_port("127.0.0.1");
    std::thread redirectorThread([&] { redirector.listen_after_bind(); });

    auto a = machine("a");
    CloudServices s = a->services();
    s.endpoints.documentStore = "http://127.0.0.1:" + std::to_string(redirectorPort);
    a->store.setSync(nullptr);
    a->cloud = std::make_unique<Cloud>(s);
    a->store.setSync(a->cloud->syncHandle());
    a->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(a->cloud->userID());
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    EXPECT_TRUE(pollUntil([&] { return patched.load() >= 2; }, 30s));  // failed, and tried again
    EXPECT_EQ(reached.load(), 0);
    ASSERT_FALSE(a->alerts().empty());
    EXPECT_EQ(a->alerts()[0].title, "Sincronização falhou (307)");
    a->cloud->signOut();
    a->cloud->sync().waitUntilIdle(true);
    other.stop();
    redirector.stop();
    otherThread.join();
    redirectorThread.join();
}

// ---- two machines -----------------------------------------------------------------------------

TEST_F(SyncTest, MeetingsAndDeletionsTravelBetweenMachines) {
    auto a = machine("a");
    auto b = machine("b");
    a->signIn("rt-maria", "uidMaria1");
    b->signIn("rt-maria", "uidMaria1");
    int pulledSignals = 0;
    QObject::connect(b->cloud.get(), &Cloud::meetingsPulled, [&] { ++pulledSignals; });

    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    ASSERT_TRUE(a->store.save(makeMeeting("m2")));
    a->settle();
    // B keeps m2's audio: its copy is not marked as without audio.
    std::filesystem::create_directories(b->folder() / "meetings" / "m2");
    std::ofstream(b->folder() / "meetings" / "m2" / "outros.caf") << "caf";
    b->cloud->sync().pull();
    b->settle();
    QCoreApplication::processEvents();
    auto m1 = b->store.meeting("m1");
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->summary, "Resumo de m1");
    EXPECT_TRUE(m1->audioDeleted);
    ASSERT_TRUE(b->store.meeting("m2"));
    EXPECT_FALSE(b->store.meeting("m2")->audioDeleted);
    EXPECT_EQ(pulledSignals, 1);
    EXPECT_EQ(fake.count("PATCH", "/meetings/"), 2u);  // the pull sent nothing back

    ASSERT_TRUE(a->store.deleteMeeting("m1", true));
    a->settle();
    b->cloud->sync().pull();
    b->settle();
    QCoreApplication::processEvents();
    EXPECT_FALSE(b->store.meeting("m1"));
    EXPECT_FALSE(std::filesystem::exists(b->folder() / "meetings" / "m1"));
    EXPECT_EQ(pulledSignals, 2);
}

// A meeting written by a newer version on another machine, with members this one does not know,
// renamed here: the copy that goes up keeps them, so the newer machine does not lose them.
TEST_F(SyncTest, WhatANewerVersionWroteSurvivesAnEditHere) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    Meeting m = makeMeeting("newer1", MeetingStatus::done, dateFromEpochSeconds(1'760'000'000));
    m.speakers = {SpeakerLabel{0, "Falante 1", std::nullopt, "desconhecido", false, std::nullopt}};
    m.attendees = {{"Bruno", "bruno@x.com", std::nullopt}};
    m.actionItems = {{"Enviar proposta", "Bruno", std::nullopt}};
    json data = json::parse(m.toJSON());
    data["chapters"] = json::array({{{"at", 12}, {"title", "Abertura"}}});
    data["speakers"][0]["personKey"] = "p-7";
    data["attendees"][0]["personKey"] = "p-7";
    data["actionItems"][0]["done"] = true;
    json doc = meetingFieldsAt(m, Sync::timestampText(*m.updatedAt));
    doc["data"]["stringValue"] = data.dump();
    fake.putDocument("uidMaria1", "meetings", m.id, doc);
    b->cloud->sync().pull();
    b->settle();

    auto here = b->store.meeting(m.id);
    ASSERT_TRUE(here);
    here->speakers[0].name = "Bruno";
    here->speakers[0].source = "manual";
    here->speakers[0].confirmed = true;
    ASSERT_TRUE(b->store.save(*here));
    b->settle();

    auto up = fake.document("uidMaria1", "meetings", m.id);
    ASSERT_TRUE(up);
    json sent = json::parse(field(*up, "data", "stringValue"));  // not const: a missing key reads as null
    EXPECT_EQ(sent["speakers"][0]["name"], "Bruno") << "the rename did not go up";
    EXPECT_EQ(sent["chapters"], data["chapters"]);
    EXPECT_EQ(sent["speakers"][0]["personKey"], "p-7");
    EXPECT_EQ(sent["attendees"][0]["personKey"], "p-7");
    EXPECT_EQ(sent["actionItems"][0]["done"], true);
}

TEST_F(SyncTest, ALocalCopyThatIsNewerOrBusyWins) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    Date t0 = dateFromEpochSeconds(1'760'000'000);
    struct Case {
        const char* id;
        MeetingStatus localStatus;
        int localAge, remoteAge;  // seconds after t0
        bool remoteDeleted;
        bool replaced;  // the local copy changes (or goes)
    } cases[] = {
        {"older", MeetingStatus::done, 100, 200, false, true},
        {"newer", MeetingStatus::done, 200, 100, false, false},
        {"same", MeetingStatus::done, 100, 100, false, false},
        {"recording", MeetingStatus::recording, 100, 200, false, false},
        {"deleted", MeetingStatus::done, 200, 100, true, true},
        {"deletedrec", MeetingStatus::recording, 100, 200, true, false},
        {"deletedproc", MeetingStatus::processing, 100, 200, true, false},
        // Copies of another machine's work (or of a run a crash cut short): nothing here ends them.
        {"deletedrecgone", MeetingStatus::recording, 100, 200, true, true},
        {"deletedprocelsewhere", MeetingStatus::processing, 100, 200, true, true},
    };
    std::vector<platform::FileLock> working;
    working.push_back(workingHere(*b, "deletedrec", MeetingLock::recordingFileName));
    working.push_back(workingHere(*b, "deletedproc"));
    for (const auto& c : cases) {
        Meeting local = makeMeeting(c.id, c.localStatus, t0 + std::chrono::seconds(c.localAge));
        local.title = "local";
        ASSERT_TRUE(b->store.save(local, "", false));
        Meeting remote = makeMeeting(c.id, MeetingStatus::done, t0 + std::chrono::seconds(c.remoteAge));
        remote.title = "remote";
        std::string ts = Sync::timestampText(t0 + std::chrono::seconds(c.remoteAge));
        fake.putDocument("uidMaria1", "meetings", c.id, c.remoteDeleted ? deletedFieldsAt(ts) : meetingFieldsAt(remote, ts));
    }
    b->cloud->sync().pull();
    b->settle();
    for (const auto& c : cases) {
        auto now = b->store.meeting(c.id);
        bool changed = !now || now->title != "local";
        EXPECT_EQ(changed, c.replaced) << c.id;
    }
}

// A newer copy pulled while a run of the meeting is under way here, or waits for its turn (its
// lock held either way): the row takes the copy's changes and still says "processing", which is
// what the next start goes by should the app be killed before the run ends. A copy of another
// machine's processing, with no lock here, is taken as it is.
TEST_F(SyncTest, ANewerCopyPulledDuringARunHereKeepsTheRowProcessing) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    b->settle();
    const Date t0 = dateFromEpochSeconds(1'760'000'000);
    struct Case {
        const char* id;
        bool lockHeld;
        MeetingStatus remoteStatus;
        MeetingStatus after;
    } cases[] = {
        {"rundone", true, MeetingStatus::done, MeetingStatus::processing},
        {"runfailed", true, MeetingStatus::failed, MeetingStatus::processing},
        {"elsewhere", false, MeetingStatus::done, MeetingStatus::done},
    };
    std::vector<platform::FileLock> working;
    for (const auto& c : cases) {
        if (c.lockHeld) working.push_back(workingHere(*b, c.id));
        Meeting local = makeMeeting(c.id, MeetingStatus::processing, t0 + std::chrono::seconds(100));
        local.title = "local";
        ASSERT_TRUE(b->store.save(local, "", false));
        Meeting remote = makeMeeting(c.id, c.remoteStatus, t0 + std::chrono::seconds(200));
        remote.title = "renomeada em outra máquina";
        if (c.remoteStatus == MeetingStatus::failed) remote.error = "o modelo não carregou";
        const std::string ts = Sync::timestampText(t0 + std::chrono::seconds(200));
        fake.putDocument("uidMaria1", "meetings", c.id, meetingFieldsAt(remote, ts));
    }
    b->cloud->sync().pull();
    b->settle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto now = b->store.meeting(c.id);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->title, "renomeada em outra máquina");
        EXPECT_EQ(toString(now->status), toString(c.after));
        if (c.lockHeld) {
            EXPECT_FALSE(now->error);
        }
    }
    EXPECT_EQ(b->cloud->sync().pendingCount(), 0u) << "the mark is this machine's";
}

TEST_F(SyncTest, TheCursorMovesToTheNewestDocumentAndOverlapsTwoMinutes) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    auto first = queryBodies(fake);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["structuredQuery"]["from"][0]["collectionId"], "meetings");
    EXPECT_EQ(first[1]["structuredQuery"]["from"][0]["collectionId"], "voices");
    EXPECT_EQ(first[0]["structuredQuery"]["where"]["fieldFilter"]["value"]["timestampValue"],
              "1969-12-31T23:58:00.000Z");
    EXPECT_EQ(b->defaults.string("cloud.cursor"), "1970-01-01T00:00:00.000Z");  // nothing seen yet

    fake.putDocument("uidMaria1", "meetings", "m1", meetingFieldsAt(makeMeeting("m1"), "2026-03-04T13:05:09.250Z"));
    fake.putDocument("uidMaria1", "voices", "ana",
                     json{{"name", {{"stringValue", "Ana"}}},
                          {"data", {{"stringValue", makeVoice("ana", "Ana").toJSON()}}},
                          {"updatedAt", {{"timestampValue", "2026-03-04T13:06:00Z"}}}});
    fake.clearRequests();
    b->cloud->sync().pull();
    b->settle();
    EXPECT_TRUE(b->store.meeting("m1"));
    ASSERT_EQ(b->store.voices().size(), 1u);
    EXPECT_EQ(b->defaults.string("cloud.cursor"), "2026-03-04T13:06:00.000Z");
    EXPECT_TRUE(isSyncedStatus(b->cloud->status())) << b->cloud->status();

    EXPECT_EQ(nextPullFrom(*b), "2026-03-04T13:04:00.000Z");
    EXPECT_EQ(b->defaults.string("cloud.cursor"), "2026-03-04T13:06:00.000Z");
}

TEST_F(SyncTest, AFailedPullMovesNoCursorAndTheNextOneTellsTheListWhatItApplied) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    std::string cursor = b->defaults.string("cloud.cursor").value_or("");
    int pulledSignals = 0;
    QObject::connect(b->cloud.get(), &Cloud::meetingsPulled, [&] { ++pulledSignals; });
    for (const char* id : {"m1", "m2", "m3"})
        fake.putDocument("uidMaria1", "meetings", id, meetingFieldsAt(makeMeeting(id), "2026-03-04T13:05:09.250Z"));
    fake.failQueriesOf("voices");
    b->cloud->sync().pull();
    b->settle();
    QCoreApplication::processEvents();
    EXPECT_EQ(b->store.list("", 10).size(), 3u);  // what the first query applied stays
    EXPECT_EQ(b->cloud->status(), "Falha ao buscar da nuvem");
    EXPECT_EQ(b->defaults.string("cloud.cursor"), cursor);
    EXPECT_EQ(pulledSignals, 0);

    // The next pull that works reads the three again and applies nothing, for they are here
    // already: the list learns of them all the same, instead of showing what was before for good.
    fake.failQueriesOf(std::nullopt);
    b->cloud->sync().pull();
    b->settle();
    QCoreApplication::processEvents();
    EXPECT_TRUE(isSyncedStatus(b->cloud->status())) << b->cloud->status();
    EXPECT_EQ(b->defaults.string("cloud.cursor"), "2026-03-04T13:05:09.250Z");
    EXPECT_EQ(pulledSignals, 1);
    // Told once: a pull after it with nothing new reloads nothing.
    b->cloud->sync().pull();
    b->settle();
    QCoreApplication::processEvents();
    EXPECT_EQ(pulledSignals, 1);
}

// A document holding bytes that are not UTF-8, or an escaped lone surrogate (another client's,
// or damaged on the way), is read with U+FFFD in their place: it holds back neither itself nor
// what comes after it.
TEST_F(SyncTest, ADocumentWithBrokenTextIsPulledWithReplacementMarks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xFF", "\uFFFD"}, {"\xC3", "\uFFFD"}, {"\\ud800", "\uFFFD"}, {"\\udc00x", "\uFFFDx"},
        {"\\ud83d\\ude00", "😀"},  // a pair is one character, and stays
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& [bytes, shown] = cases[k];
        SCOPED_TRACE(bytes);
        auto b = machine("b" + std::to_string(k));
        fake.replaceInQueryAnswers("@@", bytes);
        b->signIn("rt-maria", "uidMaria1");
        Meeting broken = makeMeeting("m1");
        broken.title = "Reuni@@o";
        fake.putDocument("uidMaria1", "meetings", "m1", meetingFieldsAt(broken, "2026-03-04T13:05:09.250Z"));
        fake.putDocument("uidMaria1", "meetings", "m2", meetingFieldsAt(makeMeeting("m2"), "2026-03-04T13:05:10Z"));
        fake.putDocument("uidMaria1", "voices", "ana",
                         json{{"name", {{"stringValue", "An@@a"}}},
                              {"data", {{"stringValue", makeVoice("ana", "An@@a").toJSON()}}},
                              {"updatedAt", {{"timestampValue", "2026-03-04T13:06:00Z"}}}});
        b->cloud->sync().pull();
        b->settle();
        auto m1 = b->store.meeting("m1");
        ASSERT_TRUE(m1);
        EXPECT_EQ(m1->title, "Reuni" + shown + "o");
        EXPECT_TRUE(b->store.meeting("m2"));
        ASSERT_EQ(b->store.voices().size(), 1u);
        EXPECT_EQ(b->store.voices()[0].name, "An" + shown + "a");
        EXPECT_EQ(b->defaults.string("cloud.cursor"), "2026-03-04T13:06:00.000Z");
        EXPECT_TRUE(isSyncedStatus(b->cloud->status())) << b->cloud->status();
        fake.replaceInQueryAnswers("", "");
    }
}

// Parsed, each level of brackets costs a value and a list: a result holding 3 MiB of them, closed,
// took hundreds of megabytes. No stored document nests that deep: it is refused unparsed, and the
// pull goes on afterwards.
TEST_F(SyncTest, AResultOfBracketsIsRefusedBeforeItFillsMemory) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    b->settle();
    json fields = meetingFieldsAt(makeMeeting("m1"), "2026-03-04T13:05:09Z");
    fields["extra"] = {{"stringValue", "@@"}};
    fake.putDocument("uidMaria1", "meetings", "m1", fields);
    const std::size_t levels = std::size_t(3) << 20;
    fake.replaceInQueryAnswers("\"@@\"", std::string(levels, '[') + std::string(levels, ']'));
    const long before = test::peakResidentKilobytes();
    b->cloud->sync().pull();
    b->settle();
    EXPECT_LT((test::peakResidentKilobytes() - before) / 1024, 200);
    EXPECT_FALSE(b->store.meeting("m1"));
    fake.replaceInQueryAnswers("", "");
    b->cloud->sync().pull();
    b->settle();
    EXPECT_TRUE(b->store.meeting("m1"));
}

TEST_F(SyncTest, DocumentsWhoseNameIsNotTheirIdAreSkipped) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    std::string root = "projects/sonavel-test/databases/(default)/documents/users/uidMaria1/meetings/";
    Meeting spaced = makeMeeting("evil id");
    Meeting other = makeMeeting("def");
    Meeting dots = makeMeeting("..");
    Meeting fine = makeMeeting("ok1");
    std::string ts = "2026-03-04T13:05:09Z";
    fake.putDocument("uidMaria1", "meetings", "x1", meetingFieldsAt(spaced, ts), root + "evil id");
    fake.putDocument("uidMaria1", "meetings", "x2", meetingFieldsAt(other, ts), root + "abc");
    fake.putDocument("uidMaria1", "meetings", "x3", meetingFieldsAt(dots, ts), root + "..");
    fake.putDocument("uidMaria1", "meetings", "x4", meetingFieldsAt(fine, ts), root + "ok1/");
    fake.putDocument("uidMaria1", "meetings", "x5", deletedFieldsAt(ts), "///");
    fake.putDocument("uidMaria1", "voices", "v1",
                     json{{"data", {{"stringValue", makeVoice("ana", "Ana").toJSON()}}},
                          {"updatedAt", {{"timestampValue", ts}}}},
                     "projects/sonavel-test/databases/(default)/documents/users/uidMaria1/voices/bia");
    b->cloud->sync().pull();
    b->settle();
    auto listed = b->store.list("", 10);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "ok1");  // a trailing slash still names the document
    EXPECT_TRUE(listed[0].audioDeleted);
    EXPECT_TRUE(b->store.voices().empty());
    // Pulling makes no folder: a meeting gets one only when something is put in it.
    EXPECT_TRUE(std::filesystem::is_empty(b->folder() / "meetings"));
    EXPECT_FALSE(std::filesystem::exists(b->folder() / "evil id"));
}

// The answer to this account's query holds documents of another account, or of the other
// collection (a mix-up on the service's side, something answering in its place): none of them is
// stored or deleted here as this account's.
TEST_F(SyncTest, DocumentsOfAnotherAccountOrCollectionAreNotTaken) {
    auto b = machine("b");
    ASSERT_TRUE(b->store.save(makeMeeting("keep1")));
    b->store.waitForSyncRequests();
    b->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(fake.document("uidMaria1", "meetings", "keep1"));
    auto root = [](const std::string& uid, const std::string& collection) {
        return "projects/sonavel-test/databases/(default)/documents/users/" + uid + "/" + collection + "/";
    };
    const std::string ts = Sync::timestampText(now());
    auto voice = [&](const std::string& key) {
        return json{{"name", {{"stringValue", key}}},
                    {"data", {{"stringValue", makeVoice(key, key).toJSON()}}},
                    {"updatedAt", {{"timestampValue", ts}}}};
    };
    struct Case {
        const char* what;
        const char* collection;  // the one queried
        json fields;
        std::string name;
    } cases[] = {
        {"another user's meeting", "meetings", meetingFieldsAt(makeMeeting("j1"), ts), root("uidJoao1", "meetings") + "j1"},
        {"a user id that only ends in this one's", "meetings", meetingFieldsAt(makeMeeting("j2"), ts),
         root("xuidMaria1", "meetings") + "j2"},
        {"another user's deletion", "meetings", deletedFieldsAt(ts), root("uidJoao1", "meetings") + "keep1"},
        {"a deletion in the voices", "meetings", deletedFieldsAt(ts), root("uidMaria1", "voices") + "keep1"},
        {"another user's voice", "voices", voice("ana"), root("uidJoao1", "voices") + "ana"},
        {"a voice in the meetings", "voices", voice("cris"), root("uidMaria1", "meetings") + "cris"},
        {"this account's meeting", "meetings", meetingFieldsAt(makeMeeting("fine2"), ts), root("uidMaria1", "meetings") + "fine2"},
        {"this account's voice", "voices", voice("bia"), root("uidMaria1", "voices") + "bia"},
    };
    int n = 0;
    for (const auto& c : cases) fake.putDocument("uidMaria1", c.collection, "x" + std::to_string(++n), c.fields, c.name);
    b->cloud->sync().pull();
    b->settle();
    EXPECT_TRUE(b->store.meeting("keep1")) << "deleted by another account's or collection's document";
    EXPECT_TRUE(b->store.meeting("fine2"));
    EXPECT_FALSE(b->store.meeting("j1"));
    EXPECT_FALSE(b->store.meeting("j2"));
    std::vector<std::string> keys;
    for (const auto& v : b->store.voices()) keys.push_back(v.key);
    EXPECT_EQ(keys, std::vector<std::string>{"bia"});
}

// A machine's library goes up when it first signs in, long after its meetings last changed; an
// edit made offline goes up when the network is back. The others' cursors have passed those
// changes' own times by then.
TEST_F(SyncTest, WhatAMachineUploadsLongAfterItChangedStillReachesTheOthers) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(b->store.save(makeMeeting("b1")));
    b->settle();
    b->cloud->sync().pull();
    b->settle();
    ASSERT_GE(*Sync::parseTimestamp(b->defaults.string("cloud.cursor").value_or("")), now() - 1min);

    auto a = machine("a");
    const Date monthAgo = now() - std::chrono::hours(24 * 30);
    ASSERT_TRUE(a->store.save(makeMeeting("old", MeetingStatus::done, monthAgo), "", false));
    a->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(fake.document("uidMaria1", "meetings", "old"));
    EXPECT_TRUE(a->store.meeting("b1"));

    b->cloud->sync().pull();
    b->settle();
    auto old = b->store.meeting("old");
    ASSERT_TRUE(old) << "a meeting of the other machine's library never came";
    // Which copy is newer is still told by the meeting's own time.
    EXPECT_EQ(old->updatedAt, a->store.meeting("old")->updatedAt);
}

// A machine whose clock is minutes behind (no time service, a dual boot): what it uploads is
// stamped in the service's time, which every machine's cursor follows.
TEST_F(SyncTest, WhatAMachineWithASlowClockUploadsReachesTheOthers) {
    auto r = machine("right");
    auto w = machine("slow");
    w->advanceClock(-5min);
    r->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(r->store.save(makeMeeting("r0")));
    r->settle();
    r->cloud->sync().pull();
    r->settle();
    // Its library goes up at its first sign-in, before it has read anything from the store.
    ASSERT_TRUE(w->store.save(makeMeeting("lib")));
    w->signIn("rt-maria", "uidMaria1");
    r->cloud->sync().pull();
    r->settle();
    EXPECT_TRUE(r->store.meeting("lib")) << "the slow machine's library";

    ASSERT_TRUE(r->store.save(makeMeeting("r1")));
    r->settle();
    r->cloud->sync().pull();
    r->settle();
    w->cloud->sync().pull();
    w->settle();
    ASSERT_TRUE(w->store.meeting("r1"));

    ASSERT_TRUE(w->store.save(makeMeeting("w1")));
    ASSERT_TRUE(w->store.saveVoice(makeVoice("ana", "Ana"), true));
    w->settle();
    ASSERT_TRUE(w->store.deleteMeeting("r1", true));
    w->settle();
    auto stamp = Sync::parseTimestamp(field(*fake.document("uidMaria1", "meetings", "w1"), "updatedAt", "timestampValue"));
    ASSERT_TRUE(stamp);
    EXPECT_GT(*stamp, now() - 1min);
    r->cloud->sync().pull();
    r->settle();
    EXPECT_TRUE(r->store.meeting("w1")) << "a meeting from the slow machine";
    EXPECT_EQ(r->store.voices().size(), 1u) << "a voice from the slow machine";
    EXPECT_FALSE(r->store.meeting("r1")) << "a deletion on the slow machine";
}

// The cursor of a machine whose clock is behind follows the cloud's time, as its stamps do: it
// does not stay behind by the clock's error, reading again at every pull what changed in that
// time.
TEST_F(SyncTest, TheCursorOfAMachineWhoseClockIsBehindKeepsUp) {
    auto slow = machine("slow");
    slow->advanceClock(-1h);
    slow->signIn("rt-maria", "uidMaria1");
    fake.putDocument("uidMaria1", "meetings", "c1", meetingFieldsAt(makeMeeting("c1"), Sync::timestampText(now())));
    slow->cloud->sync().pull();
    slow->settle();
    ASSERT_TRUE(slow->store.meeting("c1"));
    auto cursor = Sync::parseTimestamp(slow->defaults.string("cloud.cursor").value_or(""));
    ASSERT_TRUE(cursor);
    EXPECT_GE(*cursor, now() - 5min) << "the cursor stayed behind with the clock";
}

// A user who has named hundreds of people over months: their voices together are far past what
// one document may hold (a voice of 256 full-precision values is some 3 KB of text), with the test
// cloud refusing any document over 1 MiB as the store does. Every voice still reaches a machine
// signing in for the first time, whole, and nothing is set aside.
TEST_F(SyncTest, HundredsOfVoicesPastOneDocumentsLimitAllReachANewMachine) {
    auto a = machine("a");
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-0.2f, 0.2f);
    std::map<std::string, VoiceProfile> named;
    std::size_t totalBytes = 0;
    for (int i = 0; i < 450; ++i) {
        VoiceProfile v = makeVoice("pessoa" + std::to_string(i) + "@example.com", "Pessoa " + std::to_string(i));
        v.embedding.resize(256);
        for (float& x : v.embedding) x = value(random);
        totalBytes += v.toJSON().size();
        ASSERT_TRUE(a->store.saveVoice(v, true));
        named.emplace(v.key, v);
    }
    ASSERT_GT(totalBytes, FakeCloud::maxDocumentBytes);
    a->signIn("rt-maria", "uidMaria1");
    EXPECT_EQ(fake.refusedAsTooLarge.load(), 0);
    EXPECT_EQ(fake.count("PATCH", "/voices/"), named.size());
    EXPECT_TRUE(isSyncedStatus(a->cloud->status())) << a->cloud->status();

    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    EXPECT_TRUE(isSyncedStatus(b->cloud->status())) << b->cloud->status();
    const auto arrived = b->store.voices();
    ASSERT_EQ(arrived.size(), named.size());
    for (const auto& v : arrived) {
        auto it = named.find(v.key);
        ASSERT_NE(it, named.end()) << v.key;
        EXPECT_EQ(v, it->second) << v.key;
    }
}

// A voice named here is uploaded a moment later; a pull in that moment (the timer's, or a
// "Sincronizar agora") brings the cloud's older copy of it.
TEST_F(SyncTest, AVoiceLearnedHereIsNotUndoneByAPullBeforeItGoesUp) {
    auto a = machine("a");
    auto b = machine("b", 3.0);
    a->signIn("rt-maria", "uidMaria1");
    b->signIn("rt-maria", "uidMaria1");
    VoiceProfile first = makeVoice("ana", "Ana");
    first.samples = 3;
    ASSERT_TRUE(a->store.saveVoice(first, true));
    a->settle();
    b->cloud->sync().pull();
    b->cloud->sync().waitUntilIdle();
    ASSERT_EQ(b->store.voices().size(), 1u);

    VoiceProfile learned = first;
    learned.samples = 4;
    learned.embedding = {0.5f, -0.25f, 0.75f};
    ASSERT_TRUE(b->store.saveVoice(learned, true));
    b->store.waitForSyncRequests();
    b->cloud->sync().pull();
    b->cloud->sync().waitUntilIdle();
    ASSERT_EQ(b->store.voices().size(), 1u);
    EXPECT_EQ(b->store.voices()[0].samples, 4) << "the voice just learned was replaced by the cloud's copy";

    b->settle();
    a->cloud->sync().pull();
    a->settle();
    ASSERT_EQ(a->store.voices().size(), 1u);
    EXPECT_EQ(a->store.voices()[0].samples, 4);
    EXPECT_EQ(a->store.voices()[0].embedding, learned.embedding);
}

// A machine whose clock was set two hours ahead learns a voice before any answer has told it the
// cloud's time, and sends it. Another machine, with the right time, learns the same voice after
// that, and pulls before its own goes up: the later learning stays, goes up and reaches the first.
TEST_F(SyncTest, AVoiceLearnedByAClockSetAheadDoesNotOutrankOneLearnedLaterElsewhere) {
    auto right = machine("right", 600.0);  // its learning waits for the test to send it
    auto fast = machine("fast");
    right->signIn("rt-maria", "uidMaria1");
    fast->signIn("rt-maria", "uidMaria1");
    fast.reset();
    fast = machine("fast", 600.0);
    fast->setSecret("rt-maria");
    fast->advanceClock(2h);
    fast->store.setClock(fast->services().clock);

    VoiceProfile early = makeVoice("ana", "Ana");
    early.samples = 3;
    early.updated_at = localISO8601String(fast->store.changeTime());
    ASSERT_GT(Date(*parseISO8601Seconds(early.updated_at)), now() + 1h);
    ASSERT_TRUE(fast->store.saveVoice(early, true));
    fast->cloud->sync().finishPending(30);
    quiet(*fast);
    auto doc = fake.document("uidMaria1", "voices", "ana");
    ASSERT_TRUE(doc);
    ASSERT_EQ(VoiceProfile::fromJSON(field(*doc, "data", "stringValue")).samples, 3);

    VoiceProfile later = early;
    later.samples = 5;
    later.embedding = {0.5f, -0.25f, 0.75f};
    later.updated_at = localISO8601String(right->store.changeTime());
    ASSERT_TRUE(right->store.saveVoice(later, true));
    right->store.waitForSyncRequests();
    right->cloud->sync().pull();
    quiet(*right);
    ASSERT_EQ(right->store.voices().size(), 1u);
    EXPECT_EQ(right->store.voices()[0].samples, 5) << "the voice learned later was replaced by the one stamped ahead";

    right->cloud->sync().finishPending(30);
    quiet(*right);
    fast->cloud->sync().pull();
    quiet(*fast);
    ASSERT_EQ(fast->store.voices().size(), 1u);
    EXPECT_EQ(fast->store.voices()[0].samples, 5);
    EXPECT_LT(Date(*parseISO8601Seconds(fast->store.voices()[0].updated_at)), now() + 10min);
}

// ---- what a pull leaves for later, and the cursor ------------------------------------------------

TEST_F(SyncTest, AFarFutureStampDoesNotHideLaterChanges) {
    auto a = machine("a");
    auto b = machine("b");
    a->signIn("rt-maria", "uidMaria1");
    b->signIn("rt-maria", "uidMaria1");
    // A machine whose clock runs two centuries ahead wrote this one.
    const std::string future = "2200-01-01T00:00:00.000Z";
    Meeting ahead = makeMeeting("ahead", MeetingStatus::done, *Sync::parseTimestamp(future));
    fake.putDocument("uidMaria1", "meetings", "ahead", meetingFieldsAt(ahead, future));
    b->cloud->sync().pull();
    b->settle();
    ASSERT_TRUE(b->store.meeting("ahead"));
    auto cursor = Sync::parseTimestamp(b->defaults.string("cloud.cursor").value_or(""));
    ASSERT_TRUE(cursor);
    EXPECT_LE(*cursor, now() + 1min) << "the cursor does not pass the time of reading";

    ASSERT_TRUE(a->store.save(makeMeeting("later")));
    a->settle();
    b->cloud->sync().pull();
    b->settle();
    EXPECT_TRUE(b->store.meeting("later")) << "a change made after the far-future one still comes";

    // A cursor left in the future by an earlier version comes back to the time of reading.
    b->defaults.set("cloud.cursor", future);
    ASSERT_TRUE(a->store.save(makeMeeting("after-repair")));
    a->settle();
    b->cloud->sync().pull();
    b->settle();
    EXPECT_LE(*Sync::parseTimestamp(b->defaults.string("cloud.cursor").value_or("")), now() + 1min);
    b->cloud->sync().pull();
    b->settle();
    EXPECT_TRUE(b->store.meeting("after-repair"));
}

TEST_F(SyncTest, DocumentsAPullLeftAreReadAgainUntilTheyApply) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    const Date hourAgo = now() - 1h;
    // Deleted elsewhere while this machine still processes it.
    Meeting busy = makeMeeting("busy", MeetingStatus::processing, hourAgo - 1h);
    ASSERT_TRUE(b->store.save(busy, "", false));
    std::optional<platform::FileLock> processing = workingHere(*b, "busy");
    fake.putDocument("uidMaria1", "meetings", "busy", deletedFieldsAt(Sync::timestampText(hourAgo)));
    // Written by a version that this one cannot read yet.
    const std::string newerStamp = Sync::timestampText(hourAgo + 10min);
    json unreadable = meetingFieldsAt(makeMeeting("newer"), newerStamp);
    unreadable["data"]["stringValue"] = R"({"id":"newer","title":["a","list"]})";
    fake.putDocument("uidMaria1", "meetings", "newer", unreadable);
    // And one written just now, which moves the newest stamp seen far past the other two.
    fake.putDocument("uidMaria1", "meetings", "fresh",
                     meetingFieldsAt(makeMeeting("fresh"), Sync::timestampText(now())));

    test::AppLogLines log;
    b->cloud->sync().pull();
    b->settle();
    EXPECT_TRUE(b->store.meeting("fresh"));
    EXPECT_TRUE(b->store.meeting("busy")) << "not taken away while it is processed";
    EXPECT_FALSE(b->store.meeting("newer"));
    auto cursor = Sync::parseTimestamp(b->defaults.string("cloud.cursor").value_or(""));
    ASSERT_TRUE(cursor);
    EXPECT_LE(*cursor, hourAgo) << "the cursor stays below the document left for later";
    // Told once, not at each pull that reads it again.
    b->cloud->sync().pull();
    b->settle();
    EXPECT_FALSE(b->store.meeting("newer"));
    const std::string told = "sync: a meetings document that this version cannot read is left for later pulls: newer (";
    int lines = 0;
    for (const auto& line : log.lines()) lines += line.find(told) != std::string::npos;
    EXPECT_EQ(lines, 1) << log.all();

    // Processing ends (nothing to upload), and the newer version's document can be read now.
    busy.status = MeetingStatus::done;
    ASSERT_TRUE(b->store.save(busy, "", false));
    processing.reset();
    fake.putDocument("uidMaria1", "meetings", "newer", meetingFieldsAt(makeMeeting("newer"), newerStamp));
    b->cloud->sync().pull();
    b->settle();
    EXPECT_FALSE(b->store.meeting("busy")) << "the deletion was read again";
    EXPECT_TRUE(b->store.meeting("newer"));
    cursor = Sync::parseTimestamp(b->defaults.string("cloud.cursor").value_or(""));
    EXPECT_GT(*cursor, hourAgo + 10min) << "with nothing left, the cursor moves on";
}

// Documents this version can never read (a newer version's, a peer's "data": "{}"), under a library
// of meetings written after them: every pull would read that library again from below them. After
// a few readings the pulls go on past them; the store keeps them, and a copy written again in a
// form this version reads is taken as any other.
TEST_F(SyncTest, ADocumentThisVersionCannotReadHoldsThePullsBackOnlyAFewTimes) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    const Date hourAgo = now() - 1h;
    struct Case {
        const char* id;
        const char* collection;
        const char* data;
    } cases[] = {
        {"newer", "meetings", R"({"id":"newer","title":["a","list"]})"},
        {"empty", "meetings", "{}"},
        {"vnewer", "voices", R"({"key":"vnewer","embedding":"in another form"})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        json doc = meetingFieldsAt(makeMeeting(c.id), Sync::timestampText(hourAgo + std::chrono::minutes(n++)));
        doc["data"]["stringValue"] = c.data;
        fake.putDocument("uidMaria1", c.collection, c.id, doc);
    }
    for (int i = 0; i < 40; ++i) {
        const std::string id = "lib" + std::to_string(i);
        fake.putDocument("uidMaria1", "meetings", id, meetingFieldsAt(makeMeeting(id), Sync::timestampText(now() - 30min)));
    }
    auto cursor = [&] { return Sync::parseTimestamp(b->defaults.string("cloud.cursor").value_or("")).value_or(Date{}); };
    for (int pull = 1; pull <= 2; ++pull) {
        b->cloud->sync().pull();
        b->settle();
        EXPECT_LE(cursor(), hourAgo) << "pull " << pull << ": held below what may read after a glitch";
    }
    EXPECT_TRUE(b->store.meeting("lib39"));
    b->cloud->sync().pull();
    b->settle();
    EXPECT_GT(cursor(), now() - 31min) << "every pull reads the whole library again";
    const auto kept = b->store.unreadDocuments("uidMaria1");
    ASSERT_EQ(kept.size(), 3u) << "what this version cannot read is not kept for one that can";
    for (const auto& k : kept) {
        EXPECT_EQ(k.reads, 3) << k.id;
        const json fields = json::parse(k.fields);
        bool known = false;
        for (const auto& c : cases) known = known || (k.id == c.id && fields["data"]["stringValue"] == c.data);
        EXPECT_TRUE(known) << k.collection << "/" << k.id << ": " << k.fields;
    }
    b->cloud->sync().pull();
    b->settle();
    const auto queries = fake.queries();
    const auto bound = Sync::parseTimestamp(
        queries.back()["where"]["fieldFilter"]["value"]["timestampValue"].get<std::string>());
    ASSERT_TRUE(bound);
    EXPECT_GT(*bound, hourAgo + 10min);

    // Written again in the form this version reads: taken, and no longer kept as unread.
    fake.putDocument("uidMaria1", "meetings", "newer", meetingFieldsAt(makeMeeting("newer"), Sync::timestampText(now())));
    b->cloud->sync().pull();
    b->settle();
    EXPECT_TRUE(b->store.meeting("newer"));
    EXPECT_EQ(b->store.unreadDocuments("uidMaria1").size(), 2u);
}

// A first sync of a large library on a slow line, and the user quits the app before it is through,
// again and again: each start goes on from where the last one's pull stopped, instead of reading
// the whole library again from the cursor and never getting past where the last run quit. Nothing
// is missed, and the cursor passes nothing until all of it is in.
TEST_F(SyncTest, APullCutShortByQuitsGoesOnWhereItStoppedAtEachStart) {
    auto a = std::make_unique<CloudMachine>(fake, dir / "a", 0.05, "Maria Souza",
                                            [](CloudServices& s) { s.pullPageSize = 20; });
    a->signIn("rt-maria", "uidMaria1");
    const Date base = now() - 2h;
    for (int i = 0; i < 200; ++i) {
        const std::string id = "lib" + std::to_string(1000 + i);
        // Three meetings a stamp: pages end inside one.
        fake.putDocument("uidMaria1", "meetings", id,
                         meetingFieldsAt(makeMeeting(id), Sync::timestampText(base + std::chrono::seconds(i / 3))));
    }
    const auto cursorBefore = a->defaults.string("cloud.cursor");
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const int held = fake.held();
        const std::size_t asked = fake.queries().size();
        fake.holdQueriesOf("meetings", 3);
        a->cloud->sync().pull();
        ASSERT_TRUE(pollUntil([&] { return fake.held() == held + 1; }, 30s)) << "the fourth page was never asked for";
        a->store.setSync(nullptr);
        a->store.waitForSyncRequests();
        a->cloud.reset();
        fake.release();
        EXPECT_EQ(a->defaults.string("cloud.cursor"), cursorBefore) << "the cursor passed what is not in yet";
        const auto queries = fake.queries();
        ASSERT_GT(queries.size(), asked);
        if (run > 0) {
            EXPECT_TRUE(queries[asked].contains("startAt")) << "read from the cursor again";
        }
        EXPECT_EQ(a->store.list("", 1000).size(), std::size_t(60 * (run + 1)));
        a->cloud = std::make_unique<Cloud>(a->services());
        a->store.setSync(a->cloud->syncHandle());
    }
    a->cloud->sync().pull();
    a->settle();
    EXPECT_EQ(a->store.list("", 1000).size(), 200u);
    EXPECT_EQ(a->defaults.string("cloud.cursor"), Sync::timestampText(base + std::chrono::seconds(66)));
}

TEST_F(SyncTest, PagesGoOnWhereTheLastEndedAlsoWithinOneStamp) {
    auto a = machine("a");
    CloudServices s = a->services();
    s.pullPageSize = 2;
    a->store.setSync(nullptr);
    a->cloud = std::make_unique<Cloud>(s);
    a->store.setSync(a->cloud->syncHandle());
    a->signIn("rt-maria", "uidMaria1");
    const std::string same = "2026-03-04T13:05:09.250Z";
    for (const char* id : {"p1", "p2", "p3", "p4"}) fake.putDocument("uidMaria1", "meetings", id, meetingFieldsAt(makeMeeting(id), same));
    fake.putDocument("uidMaria1", "meetings", "p5", meetingFieldsAt(makeMeeting("p5"), "2026-03-04T13:06:00.000Z"));
    std::size_t before = fake.queries().size();
    a->cloud->sync().pull();
    a->settle();
    EXPECT_EQ(a->store.list("", 10).size(), 5u);
    auto queries = fake.queries();
    ASSERT_EQ(queries.size() - before, 4u) << "three pages of meetings, one of voices";
    EXPECT_EQ(queries[before]["limit"], 2);
    EXPECT_FALSE(queries[before].contains("startAt"));
    EXPECT_EQ(queries[before + 1]["startAt"]["values"][0]["timestampValue"], same);
    EXPECT_EQ(a->defaults.string("cloud.cursor"), "2026-03-04T13:06:00.000Z");
}

// A long first sync, or one after weeks offline, stops a collection at the pull's page limit; the
// other collection's newer stamps must not carry the cursor past what was left unread.
TEST_F(SyncTest, ACollectionLeftAtThePageLimitIsReadOnByTheNextPull) {
    struct Case {
        const char* name;
        const char* cutShort;  // the collection with more pages than one pull reads
    };
    for (const Case c : {Case{"meetings left, a voice newer", "meetings"}, Case{"voices left, a meeting newer", "voices"}}) {
        SCOPED_TRACE(c.name);
        FakeCloud cloud;
        cloud.addAccount("rt-maria", "uidMaria1");
        auto b = std::make_unique<CloudMachine>(cloud, dir / c.cutShort, 0.05);
        CloudServices s = b->services();
        s.pullPageSize = 1;
        s.pullPagesPerCollection = 2;
        b->store.setSync(nullptr);
        b->cloud = std::make_unique<Cloud>(s);
        b->store.setSync(b->cloud->syncHandle());

        // Three documents ten minutes apart, and one of the other collection written after them.
        const Date base = std::chrono::floor<std::chrono::seconds>(now()) - 3h;
        const bool meetingsLeft = std::string(c.cutShort) == "meetings";
        for (int i = 0; i < 3; ++i) {
            const std::string stamp = Sync::timestampText(base + i * 10min), id = "d" + std::to_string(i);
            if (meetingsLeft) {
                cloud.putDocument("uidMaria1", "meetings", id, meetingFieldsAt(makeMeeting(id), stamp));
            } else {
                VoiceProfile v = makeVoice(id, "Pessoa " + id);
                cloud.putDocument("uidMaria1", "voices", id,
                                  json{{"name", {{"stringValue", v.name}}},
                                       {"data", {{"stringValue", v.toJSON()}}},
                                       {"updatedAt", {{"timestampValue", stamp}}}});
            }
        }
        const std::string later = Sync::timestampText(base + 1h);
        if (meetingsLeft) {
            VoiceProfile v = makeVoice("ana", "Ana");
            cloud.putDocument("uidMaria1", "voices", "ana",
                              json{{"name", {{"stringValue", "Ana"}}},
                                   {"data", {{"stringValue", v.toJSON()}}},
                                   {"updatedAt", {{"timestampValue", later}}}});
        } else {
            cloud.putDocument("uidMaria1", "meetings", "m1", meetingFieldsAt(makeMeeting("m1"), later));
        }

        auto held = [&](const std::string& id) {
            if (meetingsLeft) return b->store.meeting(id).has_value();
            for (const auto& v : b->store.voices())
                if (v.key == id) return true;
            return false;
        };
        b->signIn("rt-maria", "uidMaria1");  // its first pull
        EXPECT_TRUE(held("d0"));
        EXPECT_TRUE(held("d1"));
        EXPECT_FALSE(held("d2")) << "past this pull's pages";
        b->cloud->sync().pull();
        b->settle();
        EXPECT_TRUE(held("d2")) << "the next pull goes on where the last one stopped";
        EXPECT_TRUE(isSyncedStatus(b->cloud->status())) << b->cloud->status();
    }
}

// The meetings are read before the voices. A meeting another machine wrote in between, stamped a
// little behind a voice written after it, came after the meetings' read and before the cursor the
// voice set: the next pull must still read it.
TEST_F(SyncTest, AMeetingWrittenWhileTheVoicesAreReadComesWithTheNextPull) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    fake.holdQueriesOf("voices");
    const int heldBefore = fake.held();
    b->cloud->sync().pull();
    ASSERT_TRUE(pollUntil([&] { return fake.held() == heldBefore + 1; }, 30s));
    // The meetings were read by now. Another machine, its clock two minutes behind the service's,
    // finishes a meeting; a voice is learned elsewhere just after.
    const Date heldAt = now();
    fake.putDocument("uidMaria1", "meetings", "late",
                     meetingFieldsAt(makeMeeting("late"), Sync::timestampText(heldAt - 119600ms)));
    const VoiceProfile voice = makeVoice("ana", "Ana");
    fake.putDocument("uidMaria1", "voices", "ana",
                     json{{"name", {{"stringValue", "Ana"}}},
                          {"data", {{"stringValue", voice.toJSON()}}},
                          {"updatedAt", {{"timestampValue", Sync::timestampText(heldAt + 500ms)}}}});
    // The voices are read once the service's clock has passed the voice's stamp.
    std::this_thread::sleep_for(2s);
    fake.release();
    b->settle();
    ASSERT_EQ(b->store.voices().size(), 1u);
    EXPECT_FALSE(b->store.meeting("late"));

    b->cloud->sync().pull();
    b->settle();
    EXPECT_TRUE(b->store.meeting("late")) << "passed by the cursor the voice moved";
}

TEST_F(SyncTest, VoicesTheStoreWouldRefuseAreNotCountedAsApplied) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    int pulledSignals = 0;
    QObject::connect(b->cloud.get(), &Cloud::meetingsPulled, [&] { ++pulledSignals; });
    std::string data = makeVoice("ana", "Ana").toJSON();
    auto at = data.find("0.25");
    ASSERT_NE(at, std::string::npos);
    data.replace(at, 4, "1e39");  // beyond what a float holds
    fake.putDocument("uidMaria1", "voices", "ana",
                     json{{"name", {{"stringValue", "Ana"}}},
                          {"data", {{"stringValue", data}}},
                          {"updatedAt", {{"timestampValue", "2026-03-04T13:06:00.000Z"}}}});
    b->cloud->sync().pull();
    b->settle();
    QCoreApplication::processEvents();
    EXPECT_TRUE(b->store.voices().empty());
    EXPECT_EQ(pulledSignals, 0);
    EXPECT_TRUE(isSyncedStatus(b->cloud->status())) << b->cloud->status();
}

// ---- what the document store refuses for good ------------------------------------------------------

// The sign-in of `a`, waited for without waiting for retries (a push that retries for ever never
// settles).
void signInNoSettle(CloudMachine& a, const std::string& refresh, const std::string& uid) {
    a.cloud->signIn();
    a.cloud->handle("sonavel://auth?state=" + a.cloud->pendingState().value_or("") + "&refresh=" + refresh +
                    "&uid=" + uid + "&email=maria@example.com&name=Maria");
    a.store.waitForSyncRequests();
    a.cloud->sync().waitUntilIdle(false);
}

void waitWithoutRetries(CloudMachine& a) {
    a.store.waitForSyncRequests();
    a.cloud->sync().waitUntilIdle(false);
    // Long enough for a dozen rounds of a retry every 50 ms.
    std::this_thread::sleep_for(1s);
    a.cloud->sync().waitUntilIdle(false);
}

// A proxy's or a server's error page that repeats the request holds the account's ID token; the
// notice quotes the start of that page, and nothing of the token.
TEST_F(SyncTest, AnErrorPageThatRepeatsTheRequestNeverShowsTheToken) {
    struct Case {
        const char* what;
        bool query;
        std::size_t before;  // bytes of the page before the repeated header
    } cases[] = {
        {"a write, at the start", false, 0},
        {"a write, across the end of what is quoted", false, 270},
        {"a pull, at the start", true, 0},
        {"a pull, across the end of what is quoted", true, 270},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCloud f;
        f.addAccount("rt-maria", "uidMaria1");
        test::TempDir home;
        CloudMachine a(f, home.path());
        const std::string page = std::string(c.before, '.') + "Authorization: {auth}\nUser-Agent: x";
        if (c.query)
            f.failQueriesOf("meetings", page);
        else
            f.failPathsContaining("/meetings/m1", 503, page);
        ASSERT_TRUE(a.store.save(makeMeeting("m1")));
        signInNoSettle(a, "rt-maria", "uidMaria1");
        waitWithoutRetries(a);
        const auto sent = f.requests();
        const auto withToken = std::find_if(sent.begin(), sent.end(), [](const auto& r) {
            return r.authorization.rfind("Bearer ", 0) == 0;
        });
        ASSERT_NE(withToken, sent.end());
        const std::string token = withToken->authorization.substr(7);
        const auto alerts = a.alerts();
        ASSERT_FALSE(alerts.empty());
        const std::string& body = alerts[0].body;
        EXPECT_EQ(alerts[0].title, "Sincronização falhou (503)");
        // Not even its first characters: "id-1-" names the token's start.
        EXPECT_EQ(body.find(token.substr(0, 5)), std::string::npos) << body;
        if (c.before == 0) EXPECT_EQ(body, "Authorization: Bearer ***\nUser-Agent: x");
        else EXPECT_EQ(body.size(), 300u);
    }
}

TEST_F(SyncTest, WhatTheStoreRefusesForGoodIsToldOnceAndHoldsNothingBack) {
    struct Case {
        const char* what;
        int status;  // 0: the store's own size limit
        const char* page = nullptr;  // the answer, when not the store's own error
    } cases[] = {
        {"larger than a document may be", 0},
        {"a gone parent", 404},
        {"a conflict", 409},
        {"a failed precondition", 412},
        // Hours of turns past what the service's front end takes in one request, which answers
        // with its own page.
        {"larger than a request may be", 413, "<html><title>413 Request Entity Too Large</title></html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCloud f;
        f.addAccount("rt-maria", "uidMaria1");
        test::TempDir home;
        CloudMachine a(f, home.path());
        Meeting heavy = makeMeeting("m2");
        // Five hours of turns and a long pasted note.
        if (c.status == 0) heavy.notes = std::string(1'100'000, 'n');
        for (const Meeting& m : {makeMeeting("m1"), heavy, makeMeeting("m3")}) ASSERT_TRUE(a.store.save(m));
        ASSERT_TRUE(a.store.saveVoice(makeVoice("ana", "Ana"), true));
        if (c.status != 0)
            f.failPathsContaining("/meetings/m2", c.status,
                                  c.page ? std::string(c.page)
                                         : R"({"error":{"code":)" + std::to_string(c.status) + R"(,"status":"REFUSED"}})");

        // The first complete upload after sign-in.
        signInNoSettle(a, "rt-maria", "uidMaria1");
        waitWithoutRetries(a);
        EXPECT_EQ(f.count("PATCH", "/meetings/m2"), 1u) << "sent once, not every few seconds";
        EXPECT_EQ(f.refusedAsTooLarge.load(), c.status == 0 ? 1 : 0);
        EXPECT_TRUE(f.document("uidMaria1", "meetings", "m1"));
        EXPECT_TRUE(f.document("uidMaria1", "meetings", "m3"));
        EXPECT_TRUE(f.document("uidMaria1", "voices", "ana"));
        EXPECT_FALSE(f.document("uidMaria1", "meetings", "m2"));
        EXPECT_TRUE(a.defaults.boolean("cloud.pushedAll")) << "the next start does not upload everything again";
        EXPECT_EQ(a.cloud->sync().pendingCount(), 0u);
        ASSERT_EQ(a.alerts().size(), 1u);
        EXPECT_EQ(a.alerts()[0].title, "Sincronização falhou (" + std::to_string(c.status ? c.status : 400) + ")");
        const std::string status = a.cloud->status();
        const std::size_t timeEnds = std::string("Sincronizado às 14:05").size();
        EXPECT_TRUE(status.size() > timeEnds && isSyncedStatus(status.substr(0, timeEnds)) &&
                    status.substr(timeEnds) == "; a nuvem recusou 1 item")
            << status;

        // Later changes go up as usual: a deletion and a voice.
        ASSERT_TRUE(a.store.deleteMeeting("m3", true));
        ASSERT_TRUE(a.store.saveVoice(makeVoice("bia", "Bia"), true));
        waitWithoutRetries(a);
        EXPECT_TRUE((*f.document("uidMaria1", "meetings", "m3"))["fields"]["deleted"]["booleanValue"].get<bool>());
        EXPECT_TRUE(f.document("uidMaria1", "voices", "bia"));
        EXPECT_EQ(f.count("PATCH", "/meetings/m2"), 1u);

        // "Sincronizar agora" tries it once more.
        a.cloud->sync().full();
        waitWithoutRetries(a);
        EXPECT_EQ(f.count("PATCH", "/meetings/m2"), 2u);

        // Once it can be taken (the note trimmed, the service mended), its next change goes up.
        f.failPathsContaining(std::nullopt);
        heavy.notes = "Resumida.";
        ASSERT_TRUE(a.store.save(heavy));
        waitWithoutRetries(a);
        auto doc = f.document("uidMaria1", "meetings", "m2");
        ASSERT_TRUE(doc);
        EXPECT_EQ(Meeting::fromJSON(field(*doc, "data", "stringValue")).notes, "Resumida.");
        EXPECT_TRUE(isSyncedStatus(a.cloud->status())) << a.cloud->status();
        a.cloud->signOut();
        a.cloud->sync().waitUntilIdle(false);
    }
}

TEST_F(SyncTest, AStoreThatRefusesEveryWriteLeavesTheFirstUploadToDo) {
    // A project that answers 404 to every write: nothing is given up for good. (Queries are
    // answered: with none, the first upload would wait for one before writing at all.)
    auto a = machine("a");
    for (const char* id : {"m1", "m2"}) ASSERT_TRUE(a->store.save(makeMeeting(id)));
    fake.failPathsContaining("/meetings/", 404, R"({"error":{"code":404,"status":"NOT_FOUND"}})");
    signInNoSettle(*a, "rt-maria", "uidMaria1");
    waitWithoutRetries(*a);
    EXPECT_EQ(fake.count("PATCH", "/meetings/"), 2u);
    EXPECT_FALSE(a->defaults.boolean("cloud.pushedAll"));
    fake.failPathsContaining(std::nullopt);
    a->cloud->sync().full();
    a->settle();
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m1"));
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m2"));
    EXPECT_TRUE(a->defaults.boolean("cloud.pushedAll"));
}

TEST_F(SyncTest, RefusalsThatHealAreTriedAgain) {
    for (int status : {403, 408, 429, 500}) {
        SCOPED_TRACE(status);
        FakeCloud f;
        f.addAccount("rt-maria", "uidMaria1");
        test::TempDir home;
        CloudMachine a(f, home.path());
        a.signIn("rt-maria", "uidMaria1");
        f.failNextDocumentRequests({status});
        ASSERT_TRUE(a.store.save(makeMeeting("m1")));
        a.settle();
        EXPECT_EQ(f.count("PATCH", "/meetings/m1"), 2u);
        EXPECT_TRUE(f.document("uidMaria1", "meetings", "m1"));
        EXPECT_TRUE(isSyncedStatus(a.cloud->status())) << a.cloud->status();
    }
}

// A write answered 200 with something other than the document it wrote (a proxy's page, an answer
// cut short) is no upload: it goes again, and the meeting reaches the cloud.
TEST_F(SyncTest, AWriteAnsweredWithoutItsDocumentGoesAgain) {
    const std::vector<std::pair<const char*, std::string>> answers = {
        {"an HTML page", "<html><body><h1>Entre na rede</h1></body></html>"},
        {"a document cut short", R"({"name":"projects/sonavel-test/databases/(default)/documents/users/uidMaria1/meet)"},
        {"nothing", ""},
        {"an array", "[]"},
    };
    for (const auto& [what, body] : answers) {
        SCOPED_TRACE(what);
        FakeCloud f;
        f.addAccount("rt-maria", "uidMaria1");
        test::TempDir home;
        CloudMachine a(f, home.path());
        a.signIn("rt-maria", "uidMaria1");
        f.failNextDocumentRequests({200}, body);
        ASSERT_TRUE(a.store.save(makeMeeting("m1")));
        a.settle();
        EXPECT_EQ(f.count("PATCH", "/meetings/m1"), 2u);
        EXPECT_TRUE(f.document("uidMaria1", "meetings", "m1")) << "the meeting never reached the cloud";
        EXPECT_EQ(a.cloud->sync().pendingCount(), 0u);
        EXPECT_TRUE(isSyncedStatus(a.cloud->status())) << a.cloud->status();
    }
}

// ---- a slow or changing upload --------------------------------------------------------------------

// Over a link too slow for a whole page of the pull within the time limit, or through a proxy that
// ends long answers, the pull still gets through: each try keeps what arrived and goes on from
// there, instead of asking for the same page again and stopping at the same place every time.
TEST_F(SyncTest, APullWhosePagesComeCutStillGetsThrough) {
    struct Case {
        const char* what;
        std::function<void(FakeCloud&)> link;
    };
    const std::vector<Case> cases = {
        // About half a second a document at this pace, three seconds for an answer.
        {"a slow link", [](FakeCloud& f) { f.trickleQueryAnswers(40'000); }},
        {"answers ended at 100 kB", [](FakeCloud& f) { f.cutQueryAnswersAt(100'000); }},
    };
    constexpr int count = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCloud f;
        f.addAccount("rt-maria", "uidMaria1");
        for (int i = 0; i < count; ++i) {
            Meeting m = makeMeeting("slow" + std::to_string(10 + i));
            m.notes = std::string(20'000, 'a' + i);
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "2026-03-04T13:05:%02d.000Z", 10 + i);
            f.putDocument("uidMaria1", "meetings", m.id, meetingFieldsAt(m, stamp));
        }
        c.link(f);
        test::TempDir home;
        CloudMachine a(f, home.path(), 0.05, "Maria Souza", [](CloudServices& s) { s.requestTimeLimit = 3; });
        a.signIn("rt-maria", "uidMaria1");

        for (int i = 0; i < count; ++i) {
            const std::string id = "slow" + std::to_string(10 + i);
            const auto m = a.store.meeting(id);
            ASSERT_TRUE(m) << id << " never arrived";
            EXPECT_EQ(m->notes, std::string(20'000, 'a' + i));
        }
        EXPECT_EQ(a.defaults.string("cloud.cursor").value_or(""), "2026-03-04T13:05:21.000Z");
        EXPECT_TRUE(isSyncedStatus(a.cloud->status())) << a.cloud->status();
    }
}

// The network changes under the requests (Wi-Fi to mobile, a VPN coming up, the lid closed): a
// link that cuts every other one at a random place, the upload part-way through its body, the
// answer right after its headers or part-way through its body, with a reset or a plain close, a
// renewal of the session among them. What was left goes up by itself, each item once as one
// document, the user stays signed in; nothing is shown but the retry's status line meanwhile.
TEST_F(SyncTest, UploadsCutAtRandomPlacesAllGoUpOnceAndWhole) {
    // Before the link: its threads ask the rule until it goes.
    std::mt19937 random(16);
    int cutsLeft = 40, exchanges = 0;
    test::CuttingLink link(fake.port());
    auto a = std::make_unique<CloudMachine>(fake, dir / "a", 0.05, "Maria Souza", [&](CloudServices& s) {
        s.endpoints.tokenService = s.endpoints.documentStore = link.endpoint();
    });
    ASSERT_TRUE(a->store.save(makeMeeting("gone1")));
    a->store.waitForSyncRequests();
    a->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(fake.document("uidMaria1", "meetings", "gone1"));

    link.setRule([&](const std::string& method, const std::string&) -> std::optional<test::CuttingLink::Cut> {
        if (cutsLeft == 0 || ++exchanges % 2 == 0) return std::nullopt;
        --cutsLeft;
        test::CuttingLink::Cut cut;
        const auto where = random() % 3;
        cut.where = where == 0 && method == "PATCH" ? test::CuttingLink::Cut::Where::requestBody
                                                     : test::CuttingLink::Cut::Where::answerBody;
        // A third of the answers cut right after their headers.
        cut.fraction = where == 1 ? 0.0 : std::uniform_real_distribution<double>(0, 1)(random);
        cut.reset = random() % 2 == 0;
        return cut;
    });
    a->advanceClock(2h);  // the session's ID token runs out: its renewal goes over the link too
    std::map<std::string, std::string> notes;
    for (int i = 0; i < 8; ++i) {
        Meeting m = makeMeeting("cut" + std::to_string(i));
        m.notes = std::string(20'000 + i, static_cast<char>('a' + i));
        notes[m.id] = m.notes;
        ASSERT_TRUE(a->store.save(m));
    }
    ASSERT_TRUE(a->store.deleteMeeting("gone1", true));
    ASSERT_TRUE(a->store.saveVoice(makeVoice("ana", "Ana"), true));
    a->store.waitForSyncRequests();

    ASSERT_TRUE(pollUntil([&] { return a->cloud->sync().pendingCount() == 0; }, 120s))
        << a->cloud->sync().pendingCount() << " items still wait; cuts: " << link.cuts();
    a->settle();
    EXPECT_GE(link.cuts(), 5);
    EXPECT_EQ(a->cloud->userID(), "uidMaria1");
    EXPECT_TRUE(a->secret());
    EXPECT_TRUE(isSyncedStatus(a->cloud->status())) << a->cloud->status();
    for (const auto& [id, text] : notes) {
        auto doc = fake.document("uidMaria1", "meetings", id);
        ASSERT_TRUE(doc) << id;
        EXPECT_EQ(Meeting::fromJSON(field(*doc, "data", "stringValue")).notes, text) << id;
    }
    auto gone = fake.document("uidMaria1", "meetings", "gone1");
    ASSERT_TRUE(gone);
    EXPECT_TRUE((*gone)["fields"]["deleted"]["booleanValue"].get<bool>());
    EXPECT_TRUE(fake.document("uidMaria1", "voices", "ana"));
    // Eight meetings, the deleted one and the voice: nothing twice under another name.
    EXPECT_EQ(fake.documentCount(), 10u);
    EXPECT_TRUE(a->alerts().empty()) << a->alerts().front().title;
    link.setRule(nullptr);
    a->cloud->signOut();
    a->settle();
}

// The pull's pages cut at random places, right after their headers or part-way through, with a
// reset or a plain close, and pages that end early but well formed (fewer results than they had):
// after every pull each meeting the cursor has passed is here, whole; nothing is stored half-read;
// and the pulls that follow bring the rest, with the cursor ending at the newest stamp.
TEST_F(SyncTest, PullPagesCutAtRandomPlacesNeverLeaveTheCursorPastWhatWasApplied) {
    std::mt19937 random(16);
    int queries = 0, cutsMade = 0;
    test::CuttingLink link(fake.port());
    auto b = std::make_unique<CloudMachine>(fake, dir / "b", 0.05, "Maria Souza", [&](CloudServices& s) {
        s.endpoints.tokenService = s.endpoints.documentStore = link.endpoint();
        s.pullPageSize = 5;
    });
    b->signIn("rt-maria", "uidMaria1");
    constexpr int count = 25;
    std::map<std::string, std::string> stamps, notes;
    for (int i = 0; i < count; ++i) {
        Meeting m = makeMeeting("page" + std::to_string(10 + i));
        m.notes = std::string(8'000 + i, static_cast<char>('a' + i % 26));
        char stamp[40];
        // Pairs of documents share a stamp: a page may end between the two.
        std::snprintf(stamp, sizeof stamp, "2026-03-04T13:05:%02d.000Z", 10 + i / 2);
        fake.putDocument("uidMaria1", "meetings", m.id, meetingFieldsAt(m, stamp));
        stamps[m.id] = stamp;
        notes[m.id] = m.notes;
    }
    // Every third query is cut, by turns: the request cut before it reached the cloud, the answer
    // cut right after its headers, part-way through its body at a place drawn from the seed, and
    // a page ended early but well formed. A pull takes more queries than that: begun again from
    // its cursor each time, it would stop near the same place every time.
    link.setRule([&](const std::string&, const std::string& path) -> std::optional<test::CuttingLink::Cut> {
        using Where = test::CuttingLink::Cut::Where;
        if (path.find(":runQuery") == std::string::npos || ++queries % 3 != 0) return std::nullopt;
        test::CuttingLink::Cut cut;
        const double somewhere = std::uniform_real_distribution<double>(0, 1)(random);
        switch (cutsMade++ % 4) {
            case 0: cut = {Where::requestBody, somewhere}; break;
            case 1: cut = {Where::answerBody, 0.0}; break;
            case 2: cut = {Where::answerBody, somewhere}; break;
            default: cut = {Where::shorterArray, somewhere}; break;
        }
        cut.reset = random() % 2 == 0;
        return cut;
    });
    bool all = false;
    for (int pull = 0; pull < 40 && !all; ++pull) {
        b->cloud->sync().pull();
        b->settle();
        const std::string cursor = b->defaults.string("cloud.cursor").value_or("");
        all = true;
        for (const auto& [id, stamp] : stamps) {
            const auto m = b->store.meeting(id);
            if (m) {
                EXPECT_EQ(m->notes, notes[id]) << id << " stored half-read";
                continue;
            }
            all = false;
            if (stamp < cursor) ADD_FAILURE() << "pull " << pull << ": the cursor " << cursor << " passed " << id;
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(all) << "cuts: " << link.cuts();
    link.setRule(nullptr);
    b->cloud->sync().pull();
    b->settle();
    EXPECT_EQ(b->defaults.string("cloud.cursor").value_or(""), "2026-03-04T13:05:22.000Z");
    EXPECT_TRUE(isSyncedStatus(b->cloud->status())) << b->cloud->status();
    EXPECT_EQ(b->cloud->userID(), "uidMaria1");
    b->cloud->signOut();
    b->settle();
}

TEST_F(SyncTest, QuittingDoesNotWaitForAHungRequestNorDoesSavingAMeeting) {
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    fake.holdWritesContaining("/meetings/m1");
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    ASSERT_TRUE(pollUntil([&] { return fake.held() == 1; }, 30s));
    // The server never answers: a meeting is still saved and reported at once.
    ASSERT_TRUE(a->store.save(makeMeeting("m2")));
    a->store.waitForSyncRequests();
    // Quitting cancels the request instead of waiting out its time limit.
    std::atomic<bool> gone{false};
    std::thread quit([&] {
        a.reset();
        gone = true;
    });
    EXPECT_TRUE(pollUntil([&] { return gone.load(); }, 30s));
    fake.release();
    quit.join();
}

TEST_F(SyncTest, AChangeMadeWhileAnOlderVersionUploadsStillGoesUp) {
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    fake.holdWritesContaining("/meetings/m1");
    Meeting m = makeMeeting("m1");
    m.summary = "primeira versão";
    ASSERT_TRUE(a->store.save(m));
    ASSERT_TRUE(pollUntil([&] { return fake.held() == 1; }, 30s));
    // The processing ends while the upload of its previous step is on the way.
    m.summary = "versão final";
    ASSERT_TRUE(a->store.save(m));
    a->store.waitForSyncRequests();
    fake.release();
    a->settle();
    auto doc = fake.document("uidMaria1", "meetings", "m1");
    ASSERT_TRUE(doc);
    EXPECT_EQ(Meeting::fromJSON(field(*doc, "data", "stringValue")).summary, "versão final");
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
}

// ---- one machine, two accounts ----------------------------------------------------------------

// The keyring lost the token (a new login keyring, say), so the app asks for a sign-in while the
// user id of the last account is still stored; the user then signs in, with that account or another.
TEST_F(SyncTest, AnotherAccountSignedInOverAStoredOneStartsAsAfterASignOut) {
    fake.addAccount("rt-joao", "uidJoao1");
    // João's meeting went up from another machine long before Maria's last pull here.
    const std::string old = "2025-06-01T10:00:00.000Z";
    Meeting his = makeMeeting("j1", MeetingStatus::done, *Sync::parseTimestamp(old));
    fake.putDocument("uidJoao1", "meetings", "j1", meetingFieldsAt(his, old));
    struct Case {
        const char* what;
        const char* refresh;
        const char* uid;
        bool startsAfresh;
    } cases[] = {
        {"another account", "rt-joao", "uidJoao1", true},
        {"the same account", "rt-maria", "uidMaria1", false},
    };
    for (const auto& c : cases) {
        auto a = machine(c.what);
        a->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(a->store.save(makeMeeting("m1")));
        a->settle();
        a->cloud->sync().pull();
        a->settle();
        auto cursor = a->defaults.string("cloud.cursor");
        ASSERT_TRUE(cursor);
        ASSERT_TRUE(a->defaults.boolean("cloud.pushedAll"));
        a->setSecret(std::nullopt);
        ASSERT_FALSE(a->cloud->isSignedIn());

        a->signIn(c.refresh, c.uid);
        ASSERT_EQ(a->cloud->userID(), c.uid) << c.what;
        if (c.startsAfresh) {
            // As after a sign-out: everything of the new account is read, and what this machine
            // holds goes up to it once.
            EXPECT_TRUE(a->store.meeting("j1")) << c.what << ": the new account's older meetings are pulled";
            EXPECT_TRUE(fake.document("uidJoao1", "meetings", "m1")) << c.what;
        } else {
            // Nothing is read or sent again.
            EXPECT_GE(a->defaults.string("cloud.cursor").value_or(""), *cursor) << c.what;
        }
        EXPECT_TRUE(a->defaults.boolean("cloud.pushedAll")) << c.what;
        a->cloud->signOut();
        a->settle();
    }
    EXPECT_FALSE(fake.document("uidMaria1", "meetings", "j1")) << "nothing of João's went to Maria";
}

// A sign-out while a sync is on the way: what that sync learns about the account it began with is
// not kept for the next account, nor is a token it was handed.
TEST_F(SyncTest, ASignOutDuringASyncLeavesNothingOfTheAccountBehind) {
    // A pull whose last query is answered after the sign-out.
    {
        auto a = machine("pull");
        a->signIn("rt-maria", "uidMaria1");
        fake.holdQueriesOf("voices");
        a->cloud->sync().pull();
        ASSERT_TRUE(pollUntil([&] { return fake.held() == 1; }, 30s));
        a->cloud->signOut();
        fake.release();
        a->settle();
        EXPECT_FALSE(a->defaults.string("cloud.cursor")) << "the cursor of the signed-out account";
        EXPECT_EQ(a->cloud->status(), "");
    }
    // A first upload whose one write is answered after the sign-out.
    {
        auto a = machine("full");
        ASSERT_TRUE(a->store.save(makeMeeting("m1")));
        fake.holdWritesContaining("/meetings/m1");
        a->cloud->signIn();
        a->cloud->handle("sonavel://auth?state=" + a->cloud->pendingState().value_or("") +
                         "&refresh=rt-maria&uid=uidMaria1");
        ASSERT_TRUE(pollUntil([&] { return fake.held() == 2; }, 30s));
        a->cloud->signOut();
        fake.release();
        a->settle();
        EXPECT_FALSE(a->defaults.boolean("cloud.pushedAll")) << "the first upload of the signed-out account";
        EXPECT_FALSE(a->defaults.string("cloud.cursor"));
    }
    // A refresh that hands out a new token after the sign-out.
    {
        auto a = machine("refresh");
        a->signIn("rt-maria", "uidMaria1");
        a->advanceClock(3600s);
        fake.rotateNextRefreshTo("rt-maria-2");
        fake.holdTokenExchanges();
        std::size_t heldBefore = static_cast<std::size_t>(fake.held());
        ASSERT_TRUE(a->store.save(makeMeeting("m2")));
        ASSERT_TRUE(pollUntil([&] { return static_cast<std::size_t>(fake.held()) == heldBefore + 1; }, 30s));
        a->cloud->signOut();
        fake.release();
        a->settle();
        EXPECT_FALSE(a->secret()) << "a token kept in the keyring after the sign-out";
        EXPECT_FALSE(fake.document("uidMaria1", "meetings", "m2")) << "sent for the account after its sign-out";
        EXPECT_EQ(a->cloud->status(), "");
    }
    // A refresh that the service answers 400 (revoked) in the middle of a pull signs out; the
    // pull's failure is no news of the account that is gone.
    {
        fake.addAccount("rt-revoked", "uidMaria1");
        auto a = machine("revoked");
        a->signIn("rt-revoked", "uidMaria1");
        a->advanceClock(3600s);
        fake.revoke("rt-revoked");
        a->cloud->sync().pull();
        a->settle();
        EXPECT_FALSE(a->cloud->userID());
        EXPECT_EQ(a->cloud->status(), "");
        EXPECT_FALSE(a->defaults.string("cloud.cursor"));
    }
}

// A keyring slow to clear the token at sign-out (a busy or hung one): the sign-out waits for it
// there, and the test says when it may go on.
struct SlowClear {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    void wrap(CloudServices& s, const std::shared_ptr<SlowClear>& self) {
        s.writeRefreshToken = [inner = s.writeRefreshToken, self](const std::string& v) {
            if (v.empty()) {
                std::unique_lock lock(self->mutex);
                self->entered = true;
                self->changed.notify_all();
                self->changed.wait(lock, [&] { return self->open; });
            }
            inner(v);
        };
    }
    bool reached() {
        std::lock_guard lock(mutex);
        return entered;
    }
    void letGo() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// The user signs out while a push or a pull is under way, and the keyring takes its time to clear
// the token: the rest of that push or pull sends nothing with the session's ID token. What waited
// goes up when the account signs in again.
TEST_F(SyncTest, NothingMoreGoesOutWithTheSessionsTokenOnceTheUserSignsOut) {
    for (const bool pushing : {true, false}) {
        SCOPED_TRACE(pushing ? "a push under way" : "a pull under way");
        const std::string name = pushing ? "push" : "pull";
        auto slow = std::make_shared<SlowClear>();
        auto a = std::make_unique<CloudMachine>(fake, dir / name, 600.0, "Maria Souza", [&](CloudServices& s) {
            slow->wrap(s, slow);
            s.pullPageSize = 1;  // a pull of several requests
        });
        a->signIn("rt-maria", "uidMaria1");
        const std::string first = name + "-1", second = name + "-2";
        if (pushing) {
            ASSERT_TRUE(a->store.save(makeMeeting(first)));
            ASSERT_TRUE(a->store.save(makeMeeting(second)));
            a->store.waitForSyncRequests();
            fake.holdWritesContaining("/meetings/" + first);
        } else {
            for (const auto& id : {first, second})
                fake.putDocument("uidMaria1", "meetings", id, meetingFieldsAt(makeMeeting(id), Sync::timestampText(now())));
            fake.holdQueriesOf("meetings");
        }
        const int heldBefore = fake.held();
        if (pushing)
            a->cloud->sync().finishPending(0);
        else
            a->cloud->sync().pull();
        ASSERT_TRUE(pollUntil([&] { return fake.held() == heldBefore + 1; }, 30s));
        fake.clearRequests();

        std::thread signingOut([&] { a->cloud->signOut(); });
        struct Joined {
            std::thread& thread;
            SlowClear& slow;
            ~Joined() {
                slow.letGo();
                if (thread.joinable()) thread.join();
            }
        } joined{signingOut, *slow};
        ASSERT_TRUE(pollUntil([&] { return slow->reached(); }, 30s));
        fake.release();
        a->cloud->sync().waitUntilIdle();
        slow->letGo();
        signingOut.join();
        a->settle();
        // The request held when the user signed out arrives; nothing after it.
        const auto sent = fake.requests();
        ASSERT_FALSE(sent.empty());
        for (std::size_t i = 1; i < sent.size(); ++i)
            ADD_FAILURE() << "sent after the sign-out: " << sent[i].method << " " << sent[i].path;
        if (pushing) {
            EXPECT_FALSE(fake.document("uidMaria1", "meetings", second));
            a->signIn("rt-maria", "uidMaria1");
            EXPECT_TRUE(fake.document("uidMaria1", "meetings", second)) << "what waited did not go up";
        } else {
            EXPECT_FALSE(a->store.meeting(second)) << "read after the sign-out";
        }
        a->cloud->signOut();
        a->settle();
    }
}

// The app quits (or finishes the meeting it was processing, then quits) before the upload's
// moment: what was queued goes up before it ends, and a network that does not answer holds the
// quit only as long as it was allowed.
TEST_F(SyncTest, WhatIsQueuedWhenTheAppQuitsGoesUpBeforeItEnds) {
    auto a = machine("a", 600.0);
    a->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    ASSERT_TRUE(a->store.saveVoice(makeVoice("ana", "Ana"), true));
    a->store.waitForSyncRequests();
    a->cloud->sync().finishPending(60);
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "m1"));
    EXPECT_TRUE(fake.document("uidMaria1", "voices", "ana"));
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);

    fake.holdWritesContaining("/meetings/m2");
    ASSERT_TRUE(a->store.save(makeMeeting("m2")));
    a->store.waitForSyncRequests();
    const auto start = std::chrono::steady_clock::now();
    a->cloud->sync().finishPending(0.5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(fake.held(), 1);
    a.reset();
    fake.release();
}

// ---- what outlives the process ----------------------------------------------------------------

// Each change is kept pending in the same write that stores it; the sync's own report of it then
// adds no second write. A pending row of another account does not hold this account's pull back.
TEST_F(SyncTest, AChangeIsKeptPendingOnceAndOnlyForItsAccount) {
    auto a = machine("a", 600.0);
    a->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    ASSERT_TRUE(a->store.saveVoice(makeVoice("ana", "Ana"), true));
    ASSERT_TRUE(a->store.deleteMeeting("m1", true));
    a->store.waitForSyncRequests();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((a->folder() / "sonavel.sqlite").c_str(), &db), SQLITE_OK);
    const auto number = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    // Three changes, three versions: one write each.
    EXPECT_EQ(number("SELECT max(version) FROM cloud_pending"), 3);
    EXPECT_EQ(number("SELECT count(*) FROM cloud_pending"), 2);

    // A deletion left pending for another account (just before a sign-out) is not this one's.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE cloud_pending SET uid='uidOther9' WHERE kind='deleted'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Meeting again = makeMeeting("m1", MeetingStatus::done, now());
    fake.putDocument("uidMaria1", "meetings", "m1", meetingFieldsAt(again, Sync::timestampText(now())));
    a->cloud->sync().pull();
    a->cloud->sync().waitUntilIdle();
    EXPECT_TRUE(a->store.meeting("m1")) << "held back by another account's pending deletion";
}

// The process ends with changes still queued, as a kill, a crash, a power cut or the logout's
// SIGTERM end it: nothing is flushed on the way out. The next start (boot's full sync) uploads
// them, without a new change of the same items.
TEST_F(SyncTest, WhatWasPendingWhenTheProcessEndedGoesUpAtTheNextStart) {
    {
        auto a = machine("a", 600.0);
        // Stored before the first sign-in, so the first full sync uploads it.
        ASSERT_TRUE(a->store.save(makeMeeting("gone1")));
        // Its report reaches the sync while signed out, as it would without a loaded machine.
        a->store.waitForSyncRequests();
        a->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(fake.document("uidMaria1", "meetings", "gone1"));

        // The upload of "a0" (the first in order) is under way when the process ends: the cloud
        // never confirmed it, and nothing after it was sent.
        ASSERT_TRUE(a->store.save(makeMeeting("a0")));
        Meeting edited = makeMeeting("m1");
        edited.summary = "Resumo final";
        ASSERT_TRUE(a->store.save(edited));
        ASSERT_TRUE(a->store.saveVoice(makeVoice("ana", "Ana"), true));
        ASSERT_TRUE(a->store.deleteMeeting("gone1", true));
        // Queued, then deleted by a pull (the deletion came from elsewhere): nothing to send.
        ASSERT_TRUE(a->store.save(makeMeeting("pulled1")));
        ASSERT_TRUE(a->store.deleteMeeting("pulled1", false));
        fake.holdWritesContaining("/meetings/a0");
        a->store.waitForSyncRequests();
        a->cloud->sync().finishPending(0.2);
        ASSERT_TRUE(pollUntil([&] { return fake.held() == 1; }, 30s));
        a.reset();
        fake.release();
        // The server goes on with the write it held once released; the client is gone by then.
        ASSERT_TRUE(pollUntil([&] { return fake.count("PATCH", "/meetings/a0") == 1; }, 30s));
    }
    fake.clearRequests();

    auto a = machine("a", 600.0);
    a->setSecret("rt-maria");
    ASSERT_TRUE(a->cloud->isSignedIn());
    a->cloud->sync().full();
    a->settle();

    auto m1 = fake.document("uidMaria1", "meetings", "m1");
    ASSERT_TRUE(m1) << "a meeting queued before the end";
    EXPECT_EQ(Meeting::fromJSON(field(*m1, "data", "stringValue")).summary, "Resumo final");
    // The cloud stored the upload the end cut off: the start's pull finds this very copy there,
    // and it is not sent again.
    EXPECT_TRUE(fake.document("uidMaria1", "meetings", "a0")) << "an upload cut off by the end";
    EXPECT_EQ(fake.count("PATCH", "/meetings/a0"), 0u) << "an upload cut off by the end, sent again";
    EXPECT_TRUE(fake.document("uidMaria1", "voices", "ana")) << "a voice learned before the end";
    auto gone = fake.document("uidMaria1", "meetings", "gone1");
    ASSERT_TRUE(gone);
    EXPECT_TRUE((*gone)["fields"]["deleted"]["booleanValue"].get<bool>()) << "a deletion made before the end";
    // The start's pull read the cloud's older copy of the deleted meeting: it stays deleted here.
    EXPECT_FALSE(a->store.meeting("gone1"));
    EXPECT_EQ(fake.count("PATCH", "/meetings/pulled1"), 0u);
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);

    // Sent once: nothing waits for a third start.
    fake.clearRequests();
    a.reset();
    a = machine("a", 600.0);
    a->setSecret("rt-maria");
    a->cloud->sync().full();
    a->settle();
    EXPECT_EQ(fake.count("PATCH"), 0u);
}

// A first upload of a library too large for one run of the app: each start queues the whole
// library again, and what an earlier start already put in the cloud is not sent again, so every
// start gets further and the last meetings go up too.
TEST_F(SyncTest, AFirstUploadCutOffGoesOnWhereItEndedAtTheNextStart) {
    const std::vector<std::string> ids{"m1", "m2", "m3", "m4", "m5", "m6"};
    {
        auto a = machine("a", 600.0);
        for (const auto& id : ids) ASSERT_TRUE(a->store.save(makeMeeting(id)));
        a->store.waitForSyncRequests();
        // The app quits while "m4" goes up: the cloud stores it, but its answer never comes.
        fake.holdWritesContaining("/meetings/m4");
        a->cloud->signIn();
        a->cloud->handle("sonavel://auth?state=" + a->cloud->pendingState().value_or("") +
                         "&refresh=rt-maria&uid=uidMaria1");
        ASSERT_TRUE(pollUntil([&] { return fake.held() == 1; }, 30s));
        a.reset();
        fake.release();
        ASSERT_TRUE(pollUntil([&] { return fake.document("uidMaria1", "meetings", "m4").has_value(); }, 30s));
    }
    for (const char* id : {"m1", "m2", "m3"}) ASSERT_TRUE(fake.document("uidMaria1", "meetings", id)) << id;
    ASSERT_FALSE(fake.document("uidMaria1", "meetings", "m5"));
    fake.clearRequests();

    auto a = machine("a", 600.0);
    a->setSecret("rt-maria");
    ASSERT_TRUE(a->cloud->isSignedIn());
    ASSERT_FALSE(a->defaults.boolean("cloud.pushedAll"));
    a->cloud->sync().full();
    a->settle();
    for (const char* id : {"m1", "m2", "m3", "m4"})
        EXPECT_EQ(fake.count("PATCH", std::string("/meetings/") + id), 0u) << id << " was in the cloud already";
    for (const char* id : {"m5", "m6"}) {
        EXPECT_EQ(fake.count("PATCH", std::string("/meetings/") + id), 1u) << id;
        EXPECT_TRUE(fake.document("uidMaria1", "meetings", id)) << id;
    }
    EXPECT_TRUE(a->defaults.boolean("cloud.pushedAll"));
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
    for (const auto& id : ids) EXPECT_TRUE(a->store.meeting(id)) << id;
}

// What waits is the account's: a sign-out, or another account signing in over a stored one,
// leaves none of it for the next account, also across a restart.
TEST_F(SyncTest, WhatWaitedForOneAccountNeverGoesToAnother) {
    fake.addAccount("rt-joao", "uidJoao1");
    struct Case {
        const char* what;
        bool signsOut;  // otherwise the keyring lost the token, and the process ended
    } cases[] = {{"signed out", true}, {"token lost", false}};
    for (const auto& c : cases) {
        const std::string folder = std::string("m-") + (c.signsOut ? "out" : "lost");
        {
            auto a = machine(folder, 600.0);
            ASSERT_TRUE(a->store.save(makeMeeting("shared1")));
            a->store.waitForSyncRequests();
            a->signIn("rt-maria", "uidMaria1");
            ASSERT_TRUE(a->store.deleteMeeting("shared1", true));
            ASSERT_TRUE(a->store.saveVoice(makeVoice("ana", "Ana"), true));
            a->store.waitForSyncRequests();
            ASSERT_EQ(a->cloud->sync().pendingCount(), 2u) << c.what;
            if (c.signsOut) a->cloud->signOut();
        }
        auto a = machine(folder, 600.0);
        a->signIn("rt-joao", "uidJoao1");
        EXPECT_FALSE(fake.document("uidJoao1", "meetings", "shared1")) << c.what << ": Maria's deletion";
        // Ana's voice is stored here: a new account's first upload takes what is stored, as it is.
        EXPECT_TRUE(fake.document("uidJoao1", "voices", "ana")) << c.what;
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u) << c.what;
        a->cloud->signOut();
        a->settle();
    }
}

// The session runs out (the refresh token revoked or expired) while a deletion and an edit wait to
// go up. They were the user's all the same: signing in again to that account sends them, so the
// deleted meeting does not come back from the cloud; signing in to another account sends it none.
TEST_F(SyncTest, WhatWaitedWhenTheSessionRanOutGoesUpWhenTheAccountSignsInAgain) {
    fake.addAccount("rt-joao", "uidJoao1");
    struct Case {
        const char* what;
        std::string refresh, uid;
    } cases[] = {{"the same account", "rt-maria-again", "uidMaria1"}, {"another account", "rt-joao", "uidJoao1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.addAccount("rt-maria", "uidMaria1");
        const std::string folder = std::string("expired-") + c.uid;
        const std::string old = "old-" + c.uid, kept = "kept-" + c.uid;
        auto a = machine(folder, 600.0);
        ASSERT_TRUE(a->store.save(makeMeeting(old)));
        ASSERT_TRUE(a->store.save(makeMeeting(kept)));
        a->store.waitForSyncRequests();
        a->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(fake.document("uidMaria1", "meetings", old));
        ASSERT_TRUE(a->store.deleteMeeting(old, true));
        Meeting edited = *a->store.meeting(kept);
        edited.summary = "resumo editado antes de a sessão expirar";
        ASSERT_TRUE(a->store.save(edited));
        a->store.waitForSyncRequests();
        ASSERT_EQ(a->cloud->sync().pendingCount(), 2u);

        fake.revoke("rt-maria");
        a->advanceClock(2h);  // the ID token at hand runs out too
        a->cloud->sync().pull();
        ASSERT_TRUE(pollUntil([&] { return !a->cloud->userID(); }, 20s)) << "still signed in";
        a->cloud->sync().waitUntilIdle();
        ASSERT_FALSE(a->alerts().empty());
        EXPECT_EQ(a->alerts().back().title, "Sua sessão do Sonavel expirou");

        // Later, in a new run (the debounced push of the edits never comes in this one).
        a.reset();
        a = machine(folder, 600.0);
        if (c.uid == "uidMaria1") fake.addAccount(c.refresh, c.uid);
        a->signIn(c.refresh, c.uid);
        ASSERT_EQ(a->cloud->userID(), c.uid);
        EXPECT_FALSE(a->store.meeting(old)) << "the deleted meeting came back";
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
        auto gone = fake.document("uidMaria1", "meetings", old);
        ASSERT_TRUE(gone);
        if (c.uid == "uidMaria1") {
            EXPECT_TRUE((*gone)["fields"]["deleted"]["booleanValue"].get<bool>()) << "the deletion was dropped";
            auto doc = fake.document("uidMaria1", "meetings", kept);
            ASSERT_TRUE(doc);
            EXPECT_EQ(Meeting::fromJSON(field(*doc, "data", "stringValue")).summary,
                      "resumo editado antes de a sessão expirar");
        } else {
            EXPECT_FALSE(fake.document("uidJoao1", "meetings", old)) << "Maria's deletion went to João's account";
        }
        a->cloud->signOut();
        a->settle();
    }
}

// The user signs out ("Sair") while a deletion and an edit made while signed in still wait to go
// up (offline, or within the debounce), and later signs in to the same account, in the same run or
// after a restart: both reach the cloud, the deleted meeting does not come back here from the
// cloud's copy, and the other machine of the account loses it too.
TEST_F(SyncTest, WhatWaitedWhenTheUserSignedOutGoesUpWhenTheySignInAgain) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "in the same run");
        const std::string folder = std::string("out-") + (restart ? "restart" : "same");
        const std::string old = "old-" + folder, kept = "kept-" + folder;
        auto other = machine(folder + "-other");
        other->signIn("rt-maria", "uidMaria1");
        auto a = machine(folder);
        ASSERT_TRUE(a->store.save(makeMeeting(old)));
        ASSERT_TRUE(a->store.save(makeMeeting(kept)));
        a->store.waitForSyncRequests();
        a->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(fake.document("uidMaria1", "meetings", old));
        other->cloud->sync().pull();
        other->settle();
        ASSERT_TRUE(other->store.meeting(old));

        // The cloud takes no write for now (offline, in effect): both wait.
        fake.failPathsContaining("/meetings/", 503);
        ASSERT_TRUE(a->store.deleteMeeting(old, true));
        Meeting edited = *a->store.meeting(kept);
        edited.summary = "resumo editado antes de sair";
        ASSERT_TRUE(a->store.save(edited));
        a->store.waitForSyncRequests();
        ASSERT_TRUE(pollUntil([&] { return fake.count("PATCH", "/meetings/" + old) > 1; }, 30s));
        ASSERT_EQ(a->cloud->sync().pendingCount(), 2u);
        a->cloud->signOut();
        a->settle();
        fake.failPathsContaining(std::nullopt);
        // Meanwhile another machine renames the edited meeting, from the copy the cloud had.
        Meeting there = Meeting::fromJSON(field(*fake.document("uidMaria1", "meetings", kept), "data", "stringValue"));
        there.title = "Título mudado no outro";
        there.updatedAt = *a->store.meeting(kept)->updatedAt + 1h;
        fake.putDocument("uidMaria1", "meetings", kept, meetingFieldsAt(there, Sync::timestampText(*there.updatedAt)));

        if (restart) {
            a.reset();
            a = machine(folder);
        }
        a->signIn("rt-maria", "uidMaria1");
        ASSERT_EQ(a->cloud->userID(), "uidMaria1");
        EXPECT_FALSE(a->store.meeting(old)) << "the deleted meeting came back";
        auto gone = fake.document("uidMaria1", "meetings", old);
        ASSERT_TRUE(gone);
        EXPECT_TRUE((*gone)["fields"]["deleted"]["booleanValue"].get<bool>()) << "the deletion was dropped";
        auto doc = fake.document("uidMaria1", "meetings", kept);
        ASSERT_TRUE(doc);
        const Meeting up = Meeting::fromJSON(field(*doc, "data", "stringValue"));
        EXPECT_EQ(up.summary, "resumo editado antes de sair") << "the edit made before the sign-out was lost";
        EXPECT_EQ(up.title, "Título mudado no outro");
        ASSERT_TRUE(a->store.meeting(kept));
        EXPECT_EQ(a->store.meeting(kept)->summary, "resumo editado antes de sair");
        EXPECT_EQ(a->store.meeting(kept)->title, "Título mudado no outro");
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
        other->cloud->sync().pull();
        other->settle();
        EXPECT_FALSE(other->store.meeting(old)) << "the other machine kept the meeting deleted here";
        a->cloud->signOut();
        a->settle();
        other->cloud->signOut();
        other->settle();
    }
}

// The settings did not come along (a new machine given only the data folder, or a settings file set
// aside as damaged): the app knows no account, while the database still holds what waited for it.
// Signing in again with that account sends what waited, so a meeting deleted before does not come
// back from the cloud; what waited for another account still goes nowhere.
TEST_F(SyncTest, WhatWaitedGoesUpWhenItsAccountSignsInAgainWithoutItsSettings) {
    fake.addAccount("rt-joao", "uidJoao1");
    {
        auto a = machine("m", 600.0);
        ASSERT_TRUE(a->store.save(makeMeeting("old1")));
        ASSERT_TRUE(a->store.save(makeMeeting("edited1")));
        a->store.waitForSyncRequests();
        a->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(fake.document("uidMaria1", "meetings", "old1"));
        ASSERT_TRUE(a->store.deleteMeeting("old1", true));
        Meeting edited = makeMeeting("edited1");
        edited.summary = "resumo editado offline";
        ASSERT_TRUE(a->store.save(edited));
        a->store.waitForSyncRequests();
        ASSERT_EQ(a->cloud->sync().pendingCount(), 2u);
        // One that waited for another account (marked just before a sign-out there).
        ASSERT_TRUE(a->store.queueUploads(PendingUpload::Kind::voice, {"ana"}, "uidJoao1"));
    }
    std::filesystem::remove(dir / "m" / "settings.json");

    auto a = machine("m", 600.0);
    a->signIn("rt-maria", "uidMaria1");
    auto gone = fake.document("uidMaria1", "meetings", "old1");
    ASSERT_TRUE(gone);
    EXPECT_TRUE((*gone)["fields"]["deleted"]["booleanValue"].get<bool>()) << "the deletion made before";
    EXPECT_FALSE(a->store.meeting("old1")) << "a deleted meeting came back";
    auto edited = fake.document("uidMaria1", "meetings", "edited1");
    ASSERT_TRUE(edited);
    EXPECT_EQ(Meeting::fromJSON(field(*edited, "data", "stringValue")).summary, "resumo editado offline");
    EXPECT_FALSE(fake.document("uidJoao1", "voices", "ana"));
    EXPECT_EQ(a->store.pendingUploadCount("uidJoao1"), 1u) << "it waits for João's next sign-in";
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
}

// Another account signs in on this machine for a while (after "Sair", or by its sign-in link over
// the first), then the first again: a deletion made in the first account and still waiting to go
// up (offline, or within the debounce) goes up when it is back, and only to its own cloud, so the
// meeting does not come back from there and its other machine loses it too.
TEST_F(SyncTest, WhatWaitedForAnAccountGoesUpWhenItIsBackAfterAnother) {
    fake.addAccount("rt-joao", "uidJoao1");
    for (const bool signsOutFirst : {true, false}) {
        SCOPED_TRACE(signsOutFirst ? "signed out, then another account" : "another account's sign-in over it");
        const std::string folder = std::string("back-") + (signsOutFirst ? "out" : "over");
        const std::string old = "old-" + folder;
        auto other = machine(folder + "-other");
        other->signIn("rt-maria", "uidMaria1");
        auto a = machine(folder);
        ASSERT_TRUE(a->store.save(makeMeeting(old)));
        a->store.waitForSyncRequests();
        a->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(fake.document("uidMaria1", "meetings", old));
        other->cloud->sync().pull();
        other->settle();
        ASSERT_TRUE(other->store.meeting(old));
        // The cloud takes no write of it for now (offline, in effect): the deletion waits.
        fake.failPathsContaining("/meetings/" + old, 503);
        ASSERT_TRUE(a->store.deleteMeeting(old, true));
        a->store.waitForSyncRequests();
        ASSERT_TRUE(pollUntil([&] { return fake.count("PATCH", "/meetings/" + old) > 1; }, 30s));
        ASSERT_EQ(a->cloud->sync().pendingCount(), 1u);

        if (signsOutFirst) {
            a->cloud->signOut();
            a->settle();
        }
        a->signIn("rt-joao", "uidJoao1", "joao@example.com");
        ASSERT_EQ(a->cloud->userID(), "uidJoao1");
        fake.failPathsContaining(std::nullopt);
        EXPECT_FALSE(fake.document("uidJoao1", "meetings", old)) << "Maria's deletion went to João's account";
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u) << "João has nothing waiting";
        a->cloud->signOut();
        a->settle();

        a->signIn("rt-maria", "uidMaria1");
        ASSERT_EQ(a->cloud->userID(), "uidMaria1");
        EXPECT_FALSE(a->store.meeting(old)) << "the deleted meeting came back";
        auto gone = fake.document("uidMaria1", "meetings", old);
        ASSERT_TRUE(gone);
        EXPECT_TRUE((*gone)["fields"]["deleted"]["booleanValue"].get<bool>()) << "the deletion was dropped";
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
        EXPECT_FALSE(fake.document("uidJoao1", "meetings", old));
        other->cloud->sync().pull();
        other->settle();
        EXPECT_FALSE(other->store.meeting(old)) << "the other machine kept the meeting deleted here";
        a->cloud->signOut();
        a->settle();
        other->cloud->signOut();
        other->settle();
    }
}

// A change made under one account that could not go up yet (the cloud unreachable), then another
// account signed in on the machine, whose first upload sends it everything stored here. What
// waited stays the first account's, with the copy its change started from: an edit made meanwhile
// on that account's other machine is merged with it when the account is back, and a deletion
// made again under the other account goes to both accounts' clouds.
TEST_F(SyncTest, WhatWaitedForAnAccountStaysItsOwnThroughAnotherAccountsFirstUpload) {
    fake.addAccount("rt-joao", "uidJoao1");
    for (const bool deletion : {false, true}) {
        SCOPED_TRACE(deletion ? "deleted under Maria, and again under João" : "renamed under Maria");
        const std::string id = deletion ? "twice-deleted" : "renamed-away";
        auto other = machine(id + "-other");
        other->signIn("rt-maria", "uidMaria1");
        auto a = machine(id);
        ASSERT_TRUE(a->store.save(makeMeeting(id)));
        a->store.waitForSyncRequests();
        a->signIn("rt-maria", "uidMaria1");
        other->cloud->sync().pull();
        other->settle();
        ASSERT_TRUE(other->store.meeting(id));
        if (deletion)  // João's account had it too (sent there from this machine before, say)
            fake.putDocument("uidJoao1", "meetings", id,
                             meetingFieldsAt(*a->store.meeting(id), Sync::timestampText(now())));

        // Maria's cloud takes no write of it for now: the change waits.
        fake.failPathsContaining("uidMaria1/meetings/" + id, 503);
        if (deletion) {
            ASSERT_TRUE(a->store.deleteMeeting(id, true));
        } else {
            Meeting renamed = *a->store.meeting(id);
            renamed.title = "Título dado em A";
            renamed.eventID = renamedByUser;
            ASSERT_TRUE(a->store.save(renamed));
        }
        a->store.waitForSyncRequests();
        ASSERT_TRUE(pollUntil([&] { return fake.count("PATCH", "uidMaria1/meetings/" + id) > 1; }, 30s));
        a->cloud->signOut();
        a->settle();

        a->signIn("rt-joao", "uidJoao1", "joao@example.com");
        ASSERT_EQ(a->cloud->userID(), "uidJoao1");
        if (deletion) {
            ASSERT_TRUE(a->store.meeting(id)) << "João's copy did not come down";
            ASSERT_TRUE(a->store.deleteMeeting(id, true));
            a->settle();
            auto gone = fake.document("uidJoao1", "meetings", id);
            ASSERT_TRUE(gone);
            EXPECT_TRUE((*gone)["fields"]["deleted"]["booleanValue"].get<bool>());
        } else {
            auto sent = fake.document("uidJoao1", "meetings", id);
            ASSERT_TRUE(sent) << "João's first upload left out a meeting of this machine";
        }
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u) << "João has nothing waiting";
        fake.failPathsContaining(std::nullopt);
        if (!deletion) {
            // Meanwhile Maria takes notes on her other machine.
            std::this_thread::sleep_for(1100ms);
            Meeting noted = *other->store.meeting(id);
            noted.notes = "notas da outra máquina";
            ASSERT_TRUE(other->store.save(noted));
            other->settle();
        }
        a->cloud->signOut();
        a->settle();

        a->signIn("rt-maria", "uidMaria1");
        a->cloud->sync().pull();
        a->settle();
        other->cloud->sync().pull();
        other->settle();
        auto inCloud = fake.document("uidMaria1", "meetings", id);
        ASSERT_TRUE(inCloud);
        if (deletion) {
            EXPECT_TRUE((*inCloud)["fields"]["deleted"]["booleanValue"].get<bool>()) << "Maria's deletion was lost";
            EXPECT_FALSE(a->store.meeting(id)) << "the deleted meeting came back";
            EXPECT_FALSE(other->store.meeting(id));
        } else {
            const Meeting up = Meeting::fromJSON(field(*inCloud, "data", "stringValue"));
            for (const auto& [where, m] : std::vector<std::pair<const char*, std::optional<Meeting>>>{
                     {"in the cloud", up}, {"here", a->store.meeting(id)}, {"on the other machine", other->store.meeting(id)}}) {
                SCOPED_TRACE(where);
                ASSERT_TRUE(m);
                EXPECT_EQ(m->title, "Título dado em A") << "the rename made here was lost";
                EXPECT_EQ(m->notes, "notas da outra máquina");
            }
        }
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
        a->cloud->signOut();
        a->settle();
        other->cloud->signOut();
        other->settle();
    }
}

// The cursor tells how far the pulls went, and what they brought lives in the store. A store put
// back from an older copy (a backup restored, a database removed and made anew) under settings that
// kept the cursor lacks what the pulls since brought: the next start reads it again, meetings,
// voices and deletions, and the pulls after go on from the cursor as before.
TEST_F(SyncTest, AStoreOlderThanTheCursorGetsBackWhatThePullsSinceBrought) {
    struct Case {
        const char* what;
        const char* prefix;
        bool fromBackup;  // otherwise the database was removed and the store starts empty
        std::string day;  // each case's documents come after the other's
    } cases[] = {{"restored from an older backup", "bk-", true, "2026-03-04"},
                 {"removed and made anew", "nw-", false, "2026-03-05"}};
    auto voiceAt = [](const VoiceProfile& v, const std::string& at) {
        return json{{"name", {{"stringValue", v.name}}},
                    {"data", {{"stringValue", v.toJSON()}}},
                    {"updatedAt", {{"timestampValue", at}}}};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = c.prefix, name = std::string("b") + c.prefix;
        const auto database = dir / name / "sonavel.sqlite", backup = dir / (name + "-backup.sqlite");
        const VoiceProfile voice = makeVoice(p + "ana", "Ana");
        const std::string t1 = c.day + "T13:00:00.000Z", t2 = c.day + "T14:00:00.000Z", t3 = c.day + "T15:00:00.000Z";
        {
            auto b = machine(name);
            b->signIn("rt-maria", "uidMaria1");
            fake.putDocument("uidMaria1", "meetings", p + "kept", meetingFieldsAt(makeMeeting(p + "kept"), t1));
            fake.putDocument("uidMaria1", "meetings", p + "gone", meetingFieldsAt(makeMeeting(p + "gone"), t1));
            b->cloud->sync().pull();
            b->settle();
            ASSERT_TRUE(b->store.meeting(p + "gone"));
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
            const std::string copy = "VACUUM INTO '" + backup.string() + "'";
            ASSERT_EQ(sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);

            // Made and deleted elsewhere after the backup, and pulled here.
            fake.putDocument("uidMaria1", "meetings", p + "later", meetingFieldsAt(makeMeeting(p + "later"), t2));
            fake.putDocument("uidMaria1", "voices", voice.key, voiceAt(voice, t2));
            fake.putDocument("uidMaria1", "meetings", p + "gone", deletedFieldsAt(t2));
            b->cloud->sync().pull();
            b->settle();
            fake.putDocument("uidMaria1", "meetings", p + "newest", meetingFieldsAt(makeMeeting(p + "newest"), t3));
            b->cloud->sync().pull();
            b->settle();
            ASSERT_TRUE(b->store.meeting(p + "later"));
            ASSERT_FALSE(b->store.meeting(p + "gone"));
            ASSERT_EQ(b->defaults.string("cloud.cursor"), t3);
        }
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database.string() + suffix);
        if (c.fromBackup) std::filesystem::copy_file(backup, database);

        auto b = machine(name);
        b->setSecret("rt-maria");
        ASSERT_TRUE(b->cloud->isSignedIn());
        b->cloud->sync().full();
        b->settle();
        EXPECT_TRUE(b->store.meeting(p + "kept"));
        EXPECT_TRUE(b->store.meeting(p + "later")) << "a meeting pulled after the store's copy was made";
        EXPECT_TRUE(b->store.meeting(p + "newest"));
        EXPECT_FALSE(b->store.meeting(p + "gone")) << "a meeting deleted elsewhere came back";
        auto voices = b->store.voices();
        EXPECT_TRUE(std::any_of(voices.begin(), voices.end(), [&](const VoiceProfile& v) { return v == voice; }))
            << "a voice pulled after the store's copy was made";
        EXPECT_EQ(fake.count("PATCH", "/meetings/" + p), 0u) << "nothing of it went back up";

        EXPECT_EQ(nextPullFrom(*b), c.day + "T14:58:00.000Z") << "the next pull goes on from the cursor";
    }
}

// A store that cannot keep how far the pulls went (a file opened read-only, a full disk; here a
// the file refuses just that row): after the first pull of the process, each pull goes on from the
// cursor instead of reading the whole account again.
TEST_F(SyncTest, AStoreThatCannotKeepItsMarkIsNotReadFromTheStartAtEveryPull) {
    auto b = machine("b");
    b->signIn("rt-maria", "uidMaria1");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "b" / "sonavel.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DELETE FROM cloud_cursor", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    const test::RefusedWrites refused(dir / "b" / "sonavel.sqlite", "cloud_cursor",
                                      test::RefusedWrites::inserts | test::RefusedWrites::updates);
    const std::string t1 = "2026-03-04T13:00:00.000Z", t2 = "2026-03-04T14:00:00.000Z";
    fake.putDocument("uidMaria1", "meetings", "m1", meetingFieldsAt(makeMeeting("m1"), t1));
    fake.clearRequests();
    b->cloud->sync().pull();
    b->settle();
    ASSERT_TRUE(b->store.meeting("m1"));
    ASSERT_FALSE(b->store.pulledUpTo("uidMaria1"));

    fake.putDocument("uidMaria1", "meetings", "m2", meetingFieldsAt(makeMeeting("m2"), t2));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(nextPullFrom(*b), i == 0 ? "2026-03-04T12:58:00.000Z" : "2026-03-04T13:58:00.000Z")
            << "pull " << i + 2 << " read the whole account again";
    EXPECT_TRUE(b->store.meeting("m2"));
    EXPECT_EQ(b->defaults.string("cloud.cursor"), t2);
}

// A backup taken while a learned voice waited to go up, put back after the voice was learned
// further: the waiting upload is of an older voice than the cloud's, and must not replace it.
TEST_F(SyncTest, AVoiceWaitingInARestoredBackupDoesNotReplaceTheCloudsNewerOne) {
    const auto database = dir / "b" / "sonavel.sqlite", backup = dir / "b-backup.sqlite";
    VoiceProfile older = makeVoice("ana", "Ana");
    older.samples = 3;
    older.updated_at = "2026-01-02T03:04:05-03:00";
    VoiceProfile newer = older;
    newer.samples = 9;
    newer.embedding = {0.5f, -0.25f, 0.75f};
    newer.updated_at = "2026-02-10T09:00:00-03:00";
    {
        // A debounce longer than the test: the voice waits in the store when the backup is made.
        auto b = machine("b", 600);
        b->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(b->store.saveVoice(older, true));
        b->store.waitForSyncRequests();
        ASSERT_EQ(b->cloud->sync().pendingCount(), 1u);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        const std::string copy = "VACUUM INTO '" + backup.string() + "'";
        ASSERT_EQ(sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        b->cloud->sync().finishPending(30);
        ASSERT_TRUE(b->store.saveVoice(newer, true));
        b->store.waitForSyncRequests();
        b->cloud->sync().finishPending(30);
        ASSERT_EQ(b->cloud->sync().pendingCount(), 0u);
        auto doc = fake.document("uidMaria1", "voices", "ana");
        ASSERT_TRUE(doc);
        ASSERT_EQ(VoiceProfile::fromJSON(field(*doc, "data", "stringValue")).toJSON(), newer.toJSON());
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database.string() + suffix);
    std::filesystem::copy_file(backup, database);

    auto b = machine("b");
    b->setSecret("rt-maria");
    ASSERT_TRUE(b->cloud->isSignedIn());
    b->cloud->sync().full();
    b->settle();
    auto doc = fake.document("uidMaria1", "voices", "ana");
    ASSERT_TRUE(doc);
    EXPECT_EQ(VoiceProfile::fromJSON(field(*doc, "data", "stringValue")).toJSON(), newer.toJSON())
        << "the backup's older voice went up over the cloud's newer one";
    ASSERT_EQ(b->store.voices().size(), 1u);
    EXPECT_EQ(b->store.voices()[0].toJSON(), newer.toJSON());
    EXPECT_EQ(b->cloud->sync().pendingCount(), 0u);

    // A voice learned here later than the cloud's copy still goes up over it.
    VoiceProfile learned = newer;
    learned.samples = 10;
    learned.updated_at = "2026-02-11T09:00:00-03:00";
    ASSERT_TRUE(b->store.saveVoice(learned, true));
    b->settle();
    doc = fake.document("uidMaria1", "voices", "ana");
    ASSERT_TRUE(doc);
    EXPECT_EQ(VoiceProfile::fromJSON(field(*doc, "data", "stringValue")).toJSON(), learned.toJSON());
}

// The same meeting edited on two machines: the edit here waited (the upload kept failing, or the
// process ended first) while another machine uploaded a newer one. The newer edit is taken here
// and stays in the cloud; the older one does not overwrite it.
TEST_F(SyncTest, AnEditThatWaitedDoesNotOverwriteANewerOneFromAnotherMachine) {
    struct Case {
        const char* what;
        bool restarts;
    } cases[] = {{"retried", false}, {"after a restart", true}};
    for (const auto& c : cases) {
        const std::string id = c.restarts ? "restart1" : "retry1";
        auto a = machine(std::string("a-") + id, c.restarts ? 600.0 : 0.05);
        a->signIn("rt-maria", "uidMaria1");
        if (!c.restarts) fake.failPathsContaining("/meetings/" + id, 503);
        Meeting here = makeMeeting(id);
        here.summary = "edição daqui";
        ASSERT_TRUE(a->store.save(here));
        a->store.waitForSyncRequests();
        const Date mine = *a->store.meeting(id)->updatedAt;
        if (c.restarts) {
            a.reset();
        } else {
            ASSERT_TRUE(pollUntil([&] { return fake.count("PATCH", "/meetings/" + id) >= 2; }, 30s)) << c.what;
        }

        // The other machine's edit, a minute later, reaches the cloud meanwhile.
        Meeting there = makeMeeting(id, MeetingStatus::done, mine + 60s);
        there.summary = "edição de lá";
        fake.putDocument("uidMaria1", "meetings", id, meetingFieldsAt(there, Sync::timestampText(now())));

        if (c.restarts) {
            a = machine(std::string("a-") + id, 600.0);
            a->setSecret("rt-maria");
            a->cloud->sync().full();
        } else {
            // A retry reads it before the network comes back for the upload.
            ASSERT_TRUE(pollUntil([&] {
                auto local = a->store.meeting(id);
                return local && local->summary == "edição de lá";
            }, 30s)) << c.what;
            fake.failPathsContaining(std::nullopt);
        }
        a->settle();
        auto doc = fake.document("uidMaria1", "meetings", id);
        ASSERT_TRUE(doc) << c.what;
        EXPECT_EQ(Meeting::fromJSON(field(*doc, "data", "stringValue")).summary, "edição de lá") << c.what;
        ASSERT_TRUE(a->store.meeting(id)) << c.what;
        EXPECT_EQ(a->store.meeting(id)->summary, "edição de lá") << c.what;
        EXPECT_EQ(a->cloud->sync().pendingCount(), 0u) << c.what;
    }
}

// The same, where the store cannot take in the newer copy (a full disk; here the file refuses
// every write of a meeting): the edit that waited must not go up over that copy meanwhile. Once the
// store takes writes again, the newer copy comes in and nothing is lost.
TEST_F(SyncTest, AnEditThatWaitedDoesNotGoUpOverACopyTheStoreCouldNotTakeIn) {
    const std::string id = "full1";
    const auto database = dir / "a" / "sonavel.sqlite";
    auto a = machine("a", 600.0);
    a->signIn("rt-maria", "uidMaria1");
    Meeting here = makeMeeting(id);
    here.summary = "edição daqui";
    ASSERT_TRUE(a->store.save(here));
    a->store.waitForSyncRequests();
    const Date mine = *a->store.meeting(id)->updatedAt;
    a.reset();

    Meeting there = makeMeeting(id, MeetingStatus::done, mine + 60s);
    there.summary = "edição de lá";
    fake.putDocument("uidMaria1", "meetings", id, meetingFieldsAt(there, Sync::timestampText(now())));
    // As a full disk would.
    std::optional<test::RefusedWrites> refused;
    refused.emplace(database, "meetings", test::RefusedWrites::inserts | test::RefusedWrites::updates);

    a = machine("a");
    a->setSecret("rt-maria");
    a->cloud->sync().full();
    a->settle();
    auto doc = fake.document("uidMaria1", "meetings", id);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Meeting::fromJSON(field(*doc, "data", "stringValue")).summary, "edição de lá")
        << "the older edit went up over the copy the store could not take in";
    EXPECT_EQ(a->cloud->sync().pendingCount(), 1u);
    EXPECT_EQ(a->cloud->status(), "Falha ao buscar da nuvem") << "what the store refused was told as synced";

    refused.reset();
    a->cloud->sync().pull();
    a->settle();
    doc = fake.document("uidMaria1", "meetings", id);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Meeting::fromJSON(field(*doc, "data", "stringValue")).summary, "edição de lá");
    ASSERT_TRUE(a->store.meeting(id));
    EXPECT_EQ(a->store.meeting(id)->summary, "edição de lá");
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
    EXPECT_TRUE(isSyncedStatus(a->cloud->status())) << a->cloud->status();
}

// A meeting deleted on one machine while the other still processes it: the processing machine's
// later saves (each step, then the end) must not put it back in the cloud, nor on the machine
// where it was deleted. Once processing ends, the deletion is applied there too.
TEST_F(SyncTest, AMeetingDeletedWhileAnotherMachineProcessesItStaysDeleted) {
    auto a = machine("a");
    auto b = machine("b");
    a->signIn("rt-maria", "uidMaria1");
    b->signIn("rt-maria", "uidMaria1");
    Meeting m = makeMeeting("proc1", MeetingStatus::processing);
    platform::FileLock processing = workingHere(*b, "proc1");
    ASSERT_TRUE(b->store.save(m));
    b->settle();
    a->cloud->sync().pull();
    a->settle();
    ASSERT_TRUE(a->store.meeting("proc1"));

    ASSERT_TRUE(a->store.deleteMeeting("proc1", true));
    a->settle();
    b->cloud->sync().pull();
    b->settle();
    ASSERT_TRUE(b->store.meeting("proc1")) << "not taken away while it is processed";
    // Left for later by choice, not refused by the store: nothing failed.
    EXPECT_TRUE(isSyncedStatus(b->cloud->status())) << b->cloud->status();

    // B goes on: a step of processing, then the end.
    Meeting step = *b->store.meeting("proc1");
    step.summary = "a meio caminho";
    ASSERT_TRUE(b->store.save(step));
    b->settle();
    auto doc = fake.document("uidMaria1", "meetings", "proc1");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->at("fields").at("deleted").at("booleanValue").get<bool>()) << "a step undid the deletion";
    Meeting finished = *b->store.meeting("proc1");
    finished.status = MeetingStatus::done;
    ASSERT_TRUE(b->store.save(finished));
    b->settle();

    doc = fake.document("uidMaria1", "meetings", "proc1");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->at("fields").at("deleted").at("booleanValue").get<bool>()) << "the end undid the deletion";
    EXPECT_FALSE(b->store.meeting("proc1")) << "the deletion is applied once processing ends";
    EXPECT_EQ(b->cloud->sync().pendingCount(), 0u);
    a->cloud->sync().pull();
    a->settle();
    EXPECT_FALSE(a->store.meeting("proc1")) << "the deleted meeting came back";
}

// A meeting that another machine was processing when this one pulled it, and that is then deleted
// there: the copy here is only that machine's processing, not work under way here, and the
// deletion takes it away instead of waiting for a result that never comes.
TEST_F(SyncTest, AMeetingProcessingElsewhereAndDeletedThereGoesHereToo) {
    auto a = machine("a");
    auto b = machine("b");
    a->signIn("rt-maria", "uidMaria1");
    b->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(b->store.save(makeMeeting("away1", MeetingStatus::processing)));
    b->settle();
    a->cloud->sync().pull();
    a->settle();
    ASSERT_TRUE(a->store.meeting("away1"));
    ASSERT_EQ(a->store.meeting("away1")->status, MeetingStatus::processing);

    ASSERT_TRUE(b->store.deleteMeeting("away1", true));
    b->settle();
    ASSERT_TRUE(a->store.save(makeMeeting("later1")));
    a->settle();
    a->cloud->sync().pull();
    a->settle();
    EXPECT_FALSE(a->store.meeting("away1")) << "the deleted meeting stayed";
    const auto cursor = Sync::parseTimestamp(a->defaults.string("cloud.cursor").value_or(""));
    const auto later = Sync::parseTimestamp(field(*fake.document("uidMaria1", "meetings", "later1"), "updatedAt", "timestampValue"));
    ASSERT_TRUE(cursor && later);
    EXPECT_GE(*cursor, *later) << "the pull cursor is held back at the deletion";
}

// A machine whose clock is an hour behind edits a meeting after another machine did: its edit is
// the later one and wins, on both machines, instead of being replaced by the earlier edit because
// its own clock stamped it earlier.
TEST_F(SyncTest, TheLaterEditWinsAlsoFromAMachineWhoseClockIsBehind) {
    auto [right, slow] = twoClocksAnHourApartWith("late1");
    ASSERT_FALSE(HasFailure());
    const auto nextSecond = [] { std::this_thread::sleep_for(1100ms); };
    nextSecond();
    Meeting first = *right->store.meeting("late1");
    first.notes = "primeira edição";
    ASSERT_TRUE(right->store.save(first));
    right->settle();
    nextSecond();
    Meeting later = *slow->store.meeting("late1");
    later.notes = "edição posterior";
    ASSERT_TRUE(slow->store.save(later));
    slow->settle();

    EXPECT_EQ(slow->store.meeting("late1")->notes, "edição posterior") << "the later edit was replaced";
    right->cloud->sync().pull();
    right->settle();
    EXPECT_EQ(right->store.meeting("late1")->notes, "edição posterior");
}

// The same field changed on two machines, the later change made on the machine whose clock is an
// hour behind, after a restart and while it cannot reach the cloud (no answer has told it the
// cloud's time in this run): once online, its change is the later one, on both machines.
TEST_F(SyncTest, AnOfflineEditAfterARestartOnAClockBehindStillCountsAsTheLaterOne) {
    auto [right, slow] = twoClocksAnHourApartWith("restart1");
    ASSERT_FALSE(HasFailure());
    const auto nextSecond = [] { std::this_thread::sleep_for(1100ms); };

    // Restarted, with no way to the cloud yet (its session's secret is not at hand).
    slow.reset();
    slow = machineAnHourBehind("slow", 600.0);
    ASSERT_TRUE(slow->cloud->userID());

    nextSecond();
    nextSecond();
    Meeting there = *right->store.meeting("restart1");
    there.title = "Título de lá";
    there.eventID = renamedByUser;
    ASSERT_TRUE(right->store.save(there));
    right->settle();
    nextSecond();
    Meeting here = *slow->store.meeting("restart1");
    here.title = "Título daqui, depois";
    here.eventID = renamedByUser;
    ASSERT_TRUE(slow->store.save(here));
    slow->store.waitForSyncRequests();
    EXPECT_EQ(slow->cloud->sync().pendingCount(), 1u);

    // Online: what waits goes up, after reading the cloud.
    slow->setSecret("rt-maria");
    slow->cloud->sync().finishPending(30);
    slow->store.waitForSyncRequests();
    slow->cloud->sync().waitUntilIdle();
    EXPECT_EQ(slow->store.meeting("restart1")->title, "Título daqui, depois") << "the later edit was lost";
    right->cloud->sync().pull();
    right->settle();
    EXPECT_EQ(right->store.meeting("restart1")->title, "Título daqui, depois");
}

// One meeting changed on two machines while one of them could not upload (offline, its change
// waiting), then both online: what only one side changed ends on both machines and in the cloud;
// a field both changed keeps the later change.
TEST_F(SyncTest, ChangesOfOneMeetingOnTwoMachinesMeetWhenTheWaitingOneComesOnline) {
    using Edit = std::function<void(Meeting&)>;
    const auto named = [](int cluster, const char* name) {
        return [cluster, name](Meeting& m) {
            for (auto& l : m.speakers)
                if (l.cluster == cluster) l.name = name, l.source = "manual", l.confirmed = true;
        };
    };
    // Three voices where the run before heard two.
    const Edit processedAgain = [](Meeting& m) {
        m.segments.clear();
        for (int cluster : {0, 1, 2, 1}) {
            Segment s;
            s.channel = Channel::others;
            s.start = 10.0 * double(m.segments.size());
            s.end = s.start + 5;
            s.text = "fala " + std::to_string(m.segments.size());
            s.cluster = cluster;
            m.segments.push_back(s);
        }
        m.speakers = {{0, "Ana", std::nullopt, "voz", true, std::nullopt},
                      {1, "Bruno", std::nullopt, "claude", false, std::nullopt},
                      {2, "Carla", std::nullopt, "agenda", false, std::nullopt}};
        m.summary = "resumo da nova execução";
    };
    const auto expectRunWithRename = [](const Meeting& m) {
        ASSERT_EQ(m.segments.size(), 4u);
        EXPECT_EQ(m.summary.value_or(""), "resumo da nova execução");
        for (const auto& s : m.segments) {
            auto label = std::find_if(m.speakers.begin(), m.speakers.end(),
                                      [&](const SpeakerLabel& l) { return l.cluster == s.cluster; });
            EXPECT_NE(label, m.speakers.end()) << "a turn names cluster " << s.cluster.value_or(-1)
                                               << ", which the speakers do not have";
        }
        ASSERT_EQ(m.speakers.size(), 3u);
        EXPECT_EQ(m.speakers[0].name, "Ana");
        EXPECT_EQ(m.speakers[1].name, "Maria") << "the name the user gave";
        EXPECT_TRUE(m.speakers[1].confirmed);
        EXPECT_EQ(m.speakers[1].source, "manual");
        EXPECT_EQ(m.speakers[2].name, "Carla");
    };
    // Ana named before; a new run numbers the two voices the other way round and carries her name
    // to her voice, as a run does. A name given meanwhile on the other machine, in the old
    // numbering, must land on the voice it was given to, and hers must stay.
    const std::vector<float> anaVoice{1, 0, 0, 0}, otherVoice{0, 1, 0, 0};
    const std::vector<SpeakerLabel> anaNamedBefore = {{0, "Ana", std::nullopt, "manual", true, anaVoice},
                                                      {1, "Falante 2", std::nullopt, "claude", false, otherVoice}};
    const Edit processedAgainSwapped = [](Meeting& m) {
        m.segments.clear();
        for (int cluster : {1, 0, 1, 0}) {
            Segment s;
            s.channel = Channel::others;
            s.start = 10.0 * double(m.segments.size());
            s.end = s.start + 5;
            s.text = "fala " + std::to_string(m.segments.size());
            s.cluster = cluster;
            m.segments.push_back(s);
        }
        m.speakers = {{0, "Falante 1", std::nullopt, "claude", false, std::vector<float>{0.05f, 1, 0, 0}},
                      {1, "Ana", std::nullopt, "manual", true, std::vector<float>{1, 0.05f, 0, 0}}};
        m.summary = "resumo da nova execução";
    };
    const auto expectOnTheirVoices = [](const char* other, const char* ana) {
        return [other, ana](const Meeting& m) {
            ASSERT_EQ(m.segments.size(), 4u);
            EXPECT_EQ(m.summary.value_or(""), "resumo da nova execução");
            ASSERT_EQ(m.speakers.size(), 2u);
            // The new run's cluster 1 is Ana's voice, its cluster 0 the other one.
            EXPECT_EQ(m.speakers[0].cluster, 0);
            EXPECT_EQ(m.speakers[0].name, other) << "the other voice";
            EXPECT_EQ(m.speakers[1].cluster, 1);
            EXPECT_EQ(m.speakers[1].name, ana) << "Ana's voice";
            EXPECT_TRUE(m.speakers[1].confirmed);
            EXPECT_EQ(m.speakers[1].source, "manual");
        };
    };
    struct Case {
        const char* what;
        MeetingStatus from;
        Edit there;         // made on the machine that uploads at once
        Edit here;          // made on the machine whose change waits
        bool hereIsLater;
        std::function<void(const Meeting&)> expect;
        std::vector<SpeakerLabel> speakers = {};  // the meeting's before either change, when not the two guesses
    } cases[] = {
        {"title there, notes here later", MeetingStatus::done,
         [](Meeting& m) {
             m.title = "Título de lá";
             m.eventID = renamedByUser;  // as the app marks a rename
         },
         [](Meeting& m) { m.notes = "notas daqui"; }, true,
         [](const Meeting& m) {
             EXPECT_EQ(m.title, "Título de lá");
             EXPECT_EQ(m.eventID.value_or(""), renamedByUser);
             EXPECT_EQ(m.notes, "notas daqui");
         }},
        {"notes here, title there later", MeetingStatus::done, [](Meeting& m) { m.title = "Título de lá"; },
         [](Meeting& m) { m.notes = "notas daqui"; }, false,
         [](const Meeting& m) {
             EXPECT_EQ(m.title, "Título de lá");
             EXPECT_EQ(m.notes, "notas daqui");
         }},
        {"one speaker named on each", MeetingStatus::done, named(0, "Ana"), named(1, "Bruno"), true,
         [](const Meeting& m) {
             ASSERT_EQ(m.speakers.size(), 2u);
             EXPECT_EQ(m.speakers[0].name, "Ana");
             EXPECT_EQ(m.speakers[1].name, "Bruno");
             EXPECT_TRUE(m.speakers[0].confirmed && m.speakers[1].confirmed);
         }},
        // One voice, two names for it: the later naming stays, on that speaker alone.
        {"one speaker named on both, here later", MeetingStatus::done, named(0, "Ana"), named(0, "Ana Souza"), true,
         [](const Meeting& m) {
             ASSERT_EQ(m.speakers.size(), 2u);
             EXPECT_EQ(m.speakers[0].name, "Ana Souza");
             EXPECT_EQ(m.speakers[1].name, "Falante 2");
             EXPECT_FALSE(m.speakers[1].confirmed);
         }},
        {"one speaker named on both, there later", MeetingStatus::done, named(0, "Ana"), named(0, "Ana Souza"), false,
         [](const Meeting& m) {
             ASSERT_EQ(m.speakers.size(), 2u);
             EXPECT_EQ(m.speakers[0].name, "Ana");
             EXPECT_EQ(m.speakers[1].name, "Falante 2");
         }},
        {"processed here offline, renamed there later", MeetingStatus::processing,
         [](Meeting& m) { m.title = "Título de lá"; },
         [](Meeting& m) {
             m.status = MeetingStatus::done;
             m.summary = "resumo daqui";
         },
         false,
         [](const Meeting& m) {
             EXPECT_EQ(m.title, "Título de lá");
             EXPECT_EQ(m.status, MeetingStatus::done);
             EXPECT_EQ(m.summary.value_or(""), "resumo daqui");
         }},
        // A new run's turns name its own clusters: its speakers come with them, and the name the
        // user gave on the other machine is laid over its cluster.
        {"processed again here offline, a speaker renamed there later", MeetingStatus::done, named(1, "Maria"),
         processedAgain, false, expectRunWithRename},
        {"a speaker renamed there, processed again here later", MeetingStatus::done, named(1, "Maria"),
         processedAgain, true, expectRunWithRename},
        // The new run numbers the voices anew: each name follows its voice, by what the labels carry.
        {"voices renumbered here offline, the other voice named there later", MeetingStatus::done,
         named(1, "Bruno"), processedAgainSwapped, false, expectOnTheirVoices("Bruno", "Ana"), anaNamedBefore},
        {"the other voice named there, voices renumbered here later", MeetingStatus::done, named(1, "Bruno"),
         processedAgainSwapped, true, expectOnTheirVoices("Bruno", "Ana"), anaNamedBefore},
        {"voices renumbered there, the other voice named here later", MeetingStatus::done, processedAgainSwapped,
         named(1, "Bruno"), true, expectOnTheirVoices("Bruno", "Ana"), anaNamedBefore},
        {"the other voice named here, voices renumbered there later", MeetingStatus::done, processedAgainSwapped,
         named(1, "Bruno"), false, expectOnTheirVoices("Bruno", "Ana"), anaNamedBefore},
        {"voices renumbered here offline, Ana renamed there later", MeetingStatus::done, named(0, "Ana Souza"),
         processedAgainSwapped, false, expectOnTheirVoices("Falante 1", "Ana Souza"), anaNamedBefore},
        {"Ana renamed here, voices renumbered there later", MeetingStatus::done, processedAgainSwapped,
         named(0, "Ana Souza"), false, expectOnTheirVoices("Falante 1", "Ana Souza"), anaNamedBefore},
        // Both changed the same text: nothing can keep both, the later one stays.
        {"the notes on both, here later", MeetingStatus::done, [](Meeting& m) { m.notes = "de lá"; },
         [](Meeting& m) { m.notes = "daqui"; }, true, [](const Meeting& m) { EXPECT_EQ(m.notes, "daqui"); }},
        {"the notes on both, there later", MeetingStatus::done, [](Meeting& m) { m.notes = "de lá"; },
         [](Meeting& m) { m.notes = "daqui"; }, false, [](const Meeting& m) { EXPECT_EQ(m.notes, "de lá"); }},
    };
    const auto nextSecond = [] { std::this_thread::sleep_for(1100ms); };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "both" + std::to_string(++n);
        auto there = machine("there-" + id);
        auto here = machine("here-" + id, 600.0);  // its change waits, as offline
        there->signIn("rt-maria", "uidMaria1");
        Meeting m = makeMeeting(id, c.from);
        m.speakers = {{0, "Falante 1", std::nullopt, "claude", false, std::nullopt},
                      {1, "Falante 2", std::nullopt, "claude", false, std::nullopt}};
        if (!c.speakers.empty()) m.speakers = c.speakers;
        ASSERT_TRUE(there->store.save(m));
        there->settle();
        here->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(here->store.meeting(id));

        const auto editThere = [&] {
            Meeting e = *there->store.meeting(id);
            c.there(e);
            ASSERT_TRUE(there->store.save(e));
            there->settle();
        };
        const auto editHere = [&] {
            Meeting e = *here->store.meeting(id);
            c.here(e);
            ASSERT_TRUE(here->store.save(e));
            here->store.waitForSyncRequests();
        };
        nextSecond();
        if (c.hereIsLater) editThere(); else editHere();
        nextSecond();
        if (c.hereIsLater) editHere(); else editThere();

        // Back online: what waits goes up, after reading the cloud.
        here->cloud->sync().finishPending(30);
        here->store.waitForSyncRequests();
        here->cloud->sync().waitUntilIdle();
        there->cloud->sync().pull();
        there->settle();

        auto doc = fake.document("uidMaria1", "meetings", id);
        ASSERT_TRUE(doc);
        {
            SCOPED_TRACE("in the cloud");
            c.expect(Meeting::fromJSON(field(*doc, "data", "stringValue")));
        }
        for (CloudMachine* machine : {here.get(), there.get()}) {
            SCOPED_TRACE(machine == here.get() ? "on the machine that waited" : "on the other machine");
            auto local = machine->store.meeting(id);
            ASSERT_TRUE(local);
            c.expect(*local);
        }
        EXPECT_EQ(here->cloud->sync().pendingCount(), 0u);
        // Once up, no copy of the meeting is kept beside it.
        for (CloudMachine* machine : {here.get(), there.get()}) {
            EXPECT_EQ(rowsIn(*machine, "cloud_base"), 0);
        }
    }
}

// One meeting changed on two machines while both were offline (the title on one, or the meeting
// deleted there, and the notes on the other a moment later), and both come online at the same
// moment: each reads the cloud before the other's copy is up, and both copies go up, in either
// order. Every machine and the cloud end the same, with both changes (a deletion wins, as when one
// machine's change waits), and once they agree nothing more goes up.
TEST_F(SyncTest, OneMeetingChangedOfflineOnTwoMachinesThatComeOnlineAtOnceEndsTheSameEverywhere) {
    struct Case {
        const char* what;
        bool deletedOnA;  // otherwise renamed there
        bool aLandsFirst;
    } cases[] = {{"renamed on A, landing first", false, true},
                 {"renamed on A, the notes landing first", false, false},
                 {"deleted on A, landing first", true, true},
                 {"deleted on A, the notes landing first", true, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "atonce" + std::to_string(++n);
        auto a = machine(id + "-a", 600.0), b = machine(id + "-b", 600.0);  // their changes wait, as offline
        Meeting onB;
        ASSERT_NO_FATAL_FAILURE(changedOnBoth(*a, *b, id, c.deletedOnA, 1100ms, onB));

        // Back online together: the first copy to arrive waits until the other machine has read the
        // cloud and sent its own.
        int before = 0;
        ASSERT_NO_FATAL_FAILURE(bothSentAndHeld(*a, *b, id, before));
        const auto upNow = [&]() -> std::optional<Meeting> {
            auto doc = fake.document("uidMaria1", "meetings", id);
            if (!doc || (*doc)["fields"]["deleted"]["booleanValue"].get<bool>()) return std::nullopt;
            return Meeting::fromJSON(field(*doc, "data", "stringValue"));
        };
        fake.releaseHeld(c.aLandsFirst ? before : before + 1);
        ASSERT_TRUE(pollUntil(
            [&] {
                const auto up = upNow();
                if (!c.aLandsFirst) return up && up->notes == onB.notes;
                return c.deletedOnA ? !up : up && up->title == "Título dado em A";
            },
            30s));
        fake.release();
        quiet(*a);
        quiet(*b);

        pullAndPushRounds(*a, *b, 3);
        const auto expectBoth = [&](const std::optional<Meeting>& m) {
            if (c.deletedOnA) {
                EXPECT_FALSE(m) << "the deleted meeting is back";
                return;
            }
            ASSERT_TRUE(m);
            EXPECT_EQ(m->title, "Título dado em A");
            EXPECT_EQ(m->notes, "notas de B");
        };
        {
            SCOPED_TRACE("in the cloud");
            ASSERT_TRUE(fake.document("uidMaria1", "meetings", id));
            expectBoth(upNow());
        }
        for (CloudMachine* x : {a.get(), b.get()}) {
            SCOPED_TRACE(x == a.get() ? "on machine A" : "on the machine that took notes");
            expectBoth(x->store.meeting(id));
            EXPECT_EQ(x->cloud->sync().pendingCount(), 0u);
        }
        const std::size_t writes = fake.count("PATCH", "/meetings/" + id);
        pullAndPushRounds(*a, *b, 2);
        EXPECT_EQ(fake.count("PATCH", "/meetings/" + id), writes) << "copies kept going up once all agreed";
        // An hour on, for the cloud as for the machines, nothing of what was sent is kept beside
        // the meeting.
        fake.advanceClock(2h);
        for (CloudMachine* x : {a.get(), b.get()}) {
            x->advanceClock(2h);
            x->cloud->sync().pull();
            quiet(*x);
            EXPECT_EQ(rowsIn(*x, "cloud_sent"), 0);
        }
        for (CloudMachine* x : {a.get(), b.get()}) {
            x->cloud->signOut();
            quiet(*x);
        }
    }
}

// As above, A's copy landing first and B's over it, where what A keeps of the copy it sent may be
// missed: A signs in to another account and back (Maria, João, Maria) within the hour before it
// reads the cloud again, or A's clock runs two hours ahead of the cloud's (which it follows). B's
// copy is still taken as made without A's.
TEST_F(SyncTest, ACopyWrittenOverTheOneSentIsStillMergedAfterASwitchOfAccountOrOnAClockHoursAhead) {
    fake.addAccount("rt-joao", "uidJoao1");
    struct Case {
        const char* what;
        bool deletedOnA;  // otherwise renamed there
        bool switchesAccount;
        std::chrono::hours ahead;
    } cases[] = {{"renamed on A, then João's session", false, true, 0h},
                 {"deleted on A, then João's session", true, true, 0h},
                 {"renamed on A, its clock ahead", false, false, 2h},
                 {"deleted on A, its clock ahead", true, false, 2h}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "sent-missed" + std::to_string(++n);
        auto a = machine(id + "-a", 600.0), b = machine(id + "-b", 600.0);  // their changes wait, as offline
        if (c.ahead > 0h) {
            a->advanceClock(c.ahead);
            a->store.setClock(a->services().clock);
            // It learns the cloud's time, and from then on stamps in it.
            signInNoSettle(*a, "rt-maria", "uidMaria1");
            a->cloud->signOut();
            quiet(*a);
        }
        Meeting onB;
        ASSERT_NO_FATAL_FAILURE(changedOnBoth(*a, *b, id, c.deletedOnA, 1100ms, onB));
        ASSERT_NO_FATAL_FAILURE(aLandsThenB(*a, *b, id, c.deletedOnA));
        ASSERT_EQ(Meeting::fromJSON(field(*fake.document("uidMaria1", "meetings", id), "data", "stringValue")).notes,
                  onB.notes);

        if (c.switchesAccount) {
            a->cloud->signOut();
            quiet(*a);
            signInNoSettle(*a, "rt-joao", "uidJoao1");
            ASSERT_EQ(a->cloud->userID(), "uidJoao1");
            a->cloud->signOut();
            quiet(*a);
            signInNoSettle(*a, "rt-maria", "uidMaria1");
            ASSERT_EQ(a->cloud->userID(), "uidMaria1");
        }

        pullAndPushRounds(*a, *b, 3);
        ASSERT_NO_FATAL_FAILURE(bothChangesKeptEverywhere(*a, *b, id, c.deletedOnA));
        for (CloudMachine* x : {a.get(), b.get()}) {
            x->cloud->signOut();
            quiet(*x);
        }
    }
}

// As above, the notes taken on a machine whose clock runs two days ahead: farther off than the sync
// follows, so its changes carry its own clock's stamps, later than anything the others do. Landing
// after the rename or the deletion it was made without, its copy still counts as made without it.
TEST_F(SyncTest, OneMeetingChangedOnTwoMachinesAtOnceMeetsAlsoFromAClockFarAhead) {
    for (const bool deletedOnA : {false, true}) {
        SCOPED_TRACE(deletedOnA ? "deleted on A" : "renamed on A");
        const std::string id = deletedOnA ? "ahead-deleted" : "ahead-renamed";
        auto a = machine(id + "-a", 600.0), b = machine(id + "-b", 600.0);  // their changes wait, as offline
        b->advanceClock(48h);
        b->store.setClock(b->services().clock);
        Meeting onB;
        ASSERT_NO_FATAL_FAILURE(changedOnBoth(*a, *b, id, deletedOnA, 0ms, onB));
        ASSERT_GT(*b->store.meeting(id)->updatedAt, now() + 24h);

        // A's copy lands first; B's, sent from what B read before it, lands over it.
        ASSERT_NO_FATAL_FAILURE(aLandsThenB(*a, *b, id, deletedOnA));

        pullAndPushRounds(*a, *b, 3);
        ASSERT_NO_FATAL_FAILURE(bothChangesKeptEverywhere(*a, *b, id, deletedOnA));
        for (CloudMachine* x : {a.get(), b.get()}) {
            x->cloud->signOut();
            quiet(*x);
        }
    }
}

// As above, A's copy (a rename, or the deletion) landing first and B's over it; A then goes to
// sleep (the lid closed, the app quit just after sending) and reads the cloud again only three
// hours later. B's copy went up within moments of A's, which is what tells it was made without
// A's: how long A slept tells nothing of it.
TEST_F(SyncTest, ACopyWrittenOverTheOneSentIsStillMergedWhenThisMachineReadsItHoursLater) {
    for (const bool deletedOnA : {false, true}) {
        SCOPED_TRACE(deletedOnA ? "deleted on A" : "renamed on A");
        const std::string id = deletedOnA ? "slept-deleted" : "slept-renamed";
        auto a = machine(id + "-a", 600.0), b = machine(id + "-b", 600.0);  // their changes wait, as offline
        Meeting onB;
        ASSERT_NO_FATAL_FAILURE(changedOnBoth(*a, *b, id, deletedOnA, 1100ms, onB));
        ASSERT_NO_FATAL_FAILURE(aLandsThenB(*a, *b, id, deletedOnA));

        fake.advanceClock(3h);
        a->advanceClock(3h);
        b->advanceClock(3h);
        pullAndPushRounds(*a, *b, 3);
        ASSERT_NO_FATAL_FAILURE(bothChangesKeptEverywhere(*a, *b, id, deletedOnA));
        for (CloudMachine* x : {a.get(), b.get()}) {
            x->cloud->signOut();
            quiet(*x);
        }
    }
}

// A's copy (a rename, or the deletion) is on its way up on a slow link when B, two seconds later
// and before that copy has landed, writes notes and sends them: B read the cloud before A's copy
// was there, so its copy, landing over A's, was made without it, though stamped after A sent its
// own. Both machines' clocks follow the cloud's only as closely as its answers travel, and a
// meeting's stamp keeps whole seconds: a second or two tells nothing of which was made first.
TEST_F(SyncTest, ACopyMadeJustAfterAnotherWasSentAndLandingOverItCountsAsMadeWithoutIt) {
    for (const bool deletedOnA : {false, true}) {
        SCOPED_TRACE(deletedOnA ? "deleted on A" : "renamed on A");
        const std::string id = deletedOnA ? "justafter-deleted" : "justafter-renamed";
        auto a = machine(id + "-a", 600.0), b = machine(id + "-b", 600.0);  // pushed only when asked
        ASSERT_TRUE(a->store.save(makeMeeting(id)));
        a->store.waitForSyncRequests();
        a->signIn("rt-maria", "uidMaria1");
        b->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(b->store.meeting(id));

        const int before = fake.held();
        fake.holdWritesContaining("/meetings/" + id);
        if (deletedOnA) {
            ASSERT_TRUE(a->store.deleteMeeting(id, true));
        } else {
            Meeting onA = *a->store.meeting(id);
            onA.title = "Título dado em A";
            onA.eventID = renamedByUser;
            ASSERT_TRUE(a->store.save(onA));
        }
        quiet(*a);
        a->cloud->sync().finishPending(0);
        ASSERT_TRUE(pollUntil([&] { return fake.held() == before + 1; }, 30s));

        // Two seconds on, for the cloud and both machines, B takes its notes and sends them.
        fake.advanceClock(2s);
        a->advanceClock(2s);
        b->advanceClock(2s);
        Meeting onB = *b->store.meeting(id);
        onB.notes = "notas de B";
        ASSERT_TRUE(b->store.save(onB));
        quiet(*b);
        b->cloud->sync().finishPending(0);
        ASSERT_TRUE(pollUntil([&] { return fake.held() == before + 2; }, 30s));

        // A's lands first, B's over it.
        fake.releaseHeld(before);
        ASSERT_TRUE(pollUntil(
            [&] {
                auto doc = fake.document("uidMaria1", "meetings", id);
                return doc && (*doc)["fields"]["deleted"]["booleanValue"].get<bool>() == deletedOnA &&
                       (deletedOnA || Meeting::fromJSON(field(*doc, "data", "stringValue")).title == "Título dado em A");
            },
            30s));
        fake.release();
        quiet(*a);
        quiet(*b);

        pullAndPushRounds(*a, *b, 3);
        ASSERT_NO_FATAL_FAILURE(bothChangesKeptEverywhere(*a, *b, id, deletedOnA));
        for (CloudMachine* x : {a.get(), b.get()}) {
            x->cloud->signOut();
            quiet(*x);
        }
    }
}

// A's sign-in token has run out when it sends a deletion (or a voice), and the renewal's answer
// takes ten minutes to come (a token service that hangs, a turn another process holds). Meanwhile B
// sends a meeting of its own and reads the cloud, which moves its cursor past the time A began
// sending. A's document lands after that reading, and is stamped with the time it went, not with
// the time A began: B's next pull, which reads from a little before its last, still finds it.
TEST_F(SyncTest, ADocumentSentAfterASlowRenewalIsStampedWhenItGoesAndOtherMachinesStillReadIt) {
    fake.addAccount("rt-maria-b", "uidMaria1");
    for (const bool deletion : {true, false}) {
        SCOPED_TRACE(deletion ? "a deletion" : "a voice");
        const std::string id = deletion ? "slowrenewal-deleted" : "slowrenewal-voice";
        const std::string voiceKey = id + "@example.com";
        auto a = machine(id + "-a", 600.0), b = machine(id + "-b", 600.0);  // pushed only when asked
        ASSERT_TRUE(a->store.save(makeMeeting(id)));
        a->store.waitForSyncRequests();
        a->signIn("rt-maria", "uidMaria1");
        b->signIn("rt-maria-b", "uidMaria1");
        ASSERT_TRUE(b->store.meeting(id));

        // Two hours on: both ID tokens ran out.
        fake.advanceClock(2h);
        a->advanceClock(2h);
        b->advanceClock(2h);
        const int before = fake.held();
        fake.holdTokenExchangesOf("rt-maria");
        if (deletion)
            ASSERT_TRUE(a->store.deleteMeeting(id, true));
        else
            ASSERT_TRUE(a->store.saveVoice(makeVoice(voiceKey, "Ana"), true));
        quiet(*a);
        a->cloud->sync().finishPending(0);
        ASSERT_TRUE(pollUntil([&] { return fake.held() == before + 1; }, 30s));

        fake.advanceClock(10min);
        a->advanceClock(10min);
        b->advanceClock(10min);
        ASSERT_TRUE(b->store.save(makeMeeting(id + "-own")));
        quiet(*b);
        b->cloud->sync().finishPending(30);
        quiet(*b);
        ASSERT_TRUE(fake.document("uidMaria1", "meetings", id + "-own"));
        b->cloud->sync().pull();
        quiet(*b);
        fake.release();
        quiet(*a);
        ASSERT_EQ(a->cloud->sync().pendingCount(), 0u);

        b->cloud->sync().pull();
        quiet(*b);
        if (deletion) {
            EXPECT_FALSE(b->store.meeting(id)) << "the deletion never reached B";
        } else {
            const auto voices = b->store.voices();
            EXPECT_TRUE(std::any_of(voices.begin(), voices.end(), [&](const VoiceProfile& v) { return v.key == voiceKey; }))
                << "the voice never reached B";
        }
        for (CloudMachine* x : {a.get(), b.get()}) {
            x->cloud->signOut();
            quiet(*x);
        }
    }
}

// A pull decides from the local copy as it read it; a change stored here before the pulled or
// merged copy is (the user typing notes, the command line deleting the meeting) must not be
// written over. The second connection writes at the moment the pull's own save asks for its stamp.
TEST_F(SyncTest, AnEditStoredHereWhileAPullDecidesIsNotWrittenOver) {
    struct Case {
        const char* what;
        std::function<void(Store&, const std::string&)> meanwhile;
        bool deleted;
    } cases[] = {
        {"notes typed here",
         [](Store& other, const std::string& id) {
             ASSERT_TRUE(other.update(id, [](Meeting& m) {
                 m.notes += " e mais isto";
                 return true;
             }));
         },
         false},
        {"deleted here", [](Store& other, const std::string& id) { ASSERT_TRUE(other.deleteMeeting(id, true)); },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "gap" + std::to_string(++n);
        auto there = machine("there-" + id);
        auto here = machine("here-" + id, 600.0);  // its change waits, as offline
        there->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(there->store.save(makeMeeting(id)));
        there->settle();
        here->signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(here->store.meeting(id));

        std::this_thread::sleep_for(1100ms);
        ASSERT_TRUE(here->store.update(id, [](Meeting& m) {
            m.notes = "notas daqui";
            return true;
        }));
        here->store.waitForSyncRequests();
        std::this_thread::sleep_for(1100ms);
        Meeting renamed = *there->store.meeting(id);
        renamed.title = "Título de lá";
        ASSERT_TRUE(there->store.save(renamed));
        there->settle();

        Store other(here->folder() / "sonavel.sqlite", here->folder() / "meetings");
        other.setSync(std::make_shared<LaterSync>("uidMaria1"));
        auto gap = std::make_shared<test::WriteWhileStamping>(here->cloud->syncHandle());
        gap->write = [&] { c.meanwhile(other, id); };
        here->store.setSync(gap);
        here->cloud->sync().pull();
        here->cloud->sync().waitUntilIdle();
        here->store.waitForSyncRequests();
        here->store.setSync(here->cloud->syncHandle());
        EXPECT_FALSE(gap->write) << "the pull stored nothing over the local copy";

        if (c.deleted) {
            EXPECT_FALSE(here->store.meeting(id)) << "the meeting deleted here came back";
        } else {
            auto local = here->store.meeting(id);
            ASSERT_TRUE(local);
            EXPECT_EQ(local->title, "Título de lá");
            EXPECT_EQ(local->notes, "notas daqui e mais isto");
        }
        here->cloud->sync().finishPending(30);
        here->store.waitForSyncRequests();
        here->cloud->sync().waitUntilIdle();
        auto doc = fake.document("uidMaria1", "meetings", id);
        ASSERT_TRUE(doc);
        if (c.deleted) {
            EXPECT_TRUE(doc->at("fields").at("deleted").at("booleanValue").get<bool>()) << "the deletion did not go up";
        } else {
            const Meeting up = Meeting::fromJSON(field(*doc, "data", "stringValue"));
            EXPECT_EQ(up.title, "Título de lá");
            EXPECT_EQ(up.notes, "notas daqui e mais isto");
        }
        EXPECT_EQ(here->cloud->sync().pendingCount(), 0u);
        other.setSync(nullptr);
        other.waitForSyncRequests();
    }
}

// A meeting deleted on one machine and edited on another before that one read the deletion: the
// deletion wins, as it does for a pull, and the edit's upload does not bring the meeting back.
TEST_F(SyncTest, AnEditMadeBeforeADeletionWasReadDoesNotBringTheMeetingBack) {
    auto a = machine("a");
    auto b = machine("b");
    a->signIn("rt-maria", "uidMaria1");
    b->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(a->store.save(makeMeeting("del1")));
    a->settle();
    b->cloud->sync().pull();
    b->settle();
    ASSERT_TRUE(b->store.meeting("del1"));

    ASSERT_TRUE(a->store.deleteMeeting("del1", true));
    a->settle();
    Meeting edited = *b->store.meeting("del1");
    edited.notes = "anotação depois";
    ASSERT_TRUE(b->store.save(edited));
    b->settle();

    auto doc = fake.document("uidMaria1", "meetings", "del1");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->at("fields").at("deleted").at("booleanValue").get<bool>()) << "the edit undid the deletion";
    EXPECT_FALSE(b->store.meeting("del1"));
    a->cloud->sync().pull();
    a->settle();
    EXPECT_FALSE(a->store.meeting("del1")) << "the deleted meeting came back";
}

// While the cloud answers writes but not queries, a machine cannot see what changed elsewhere: an
// edit it sends of a meeting the cloud already holds would overwrite a deletion or a rename made
// on another machine, and the others would take it for the later change. Such an edit waits for a
// query that works; a meeting the cloud never had (one recorded meanwhile) goes up all the same.
TEST_F(SyncTest, AnEditMadeWhileTheCloudCannotBeReadWaitsAndLosesNothingMadeElsewhere) {
    struct Case {
        const char* what;
        bool deleteThere;
    } cases[] = {{"deleted there", true}, {"renamed there", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = c.deleteThere ? "unread-del" : "unread-ren";
        const std::string fresh = id + "-new";
        auto a = machine(std::string("a-") + id);
        auto b = machine(std::string("b-") + id);
        ASSERT_NO_FATAL_FAILURE(bothHold(*a, *b, id));

        if (c.deleteThere) {
            ASSERT_TRUE(a->store.deleteMeeting(id, true));
        } else {
            Meeting renamed = *a->store.meeting(id);
            renamed.title = "Nome dado lá";
            ASSERT_TRUE(a->store.save(renamed));
        }
        a->settle();

        fake.failQueriesOf("meetings");
        Meeting edited = *b->store.meeting(id);
        edited.notes = "anotação daqui";
        ASSERT_TRUE(b->store.save(edited));
        Meeting recorded = makeMeeting(fresh, MeetingStatus::recording);
        ASSERT_TRUE(b->store.save(recorded));
        recorded.status = MeetingStatus::done;
        ASSERT_TRUE(b->store.save(recorded));
        // Ids go up in order, so once the new meeting is there the edit had its turn.
        ASSERT_TRUE(pollUntil([&] { return fake.document("uidMaria1", "meetings", fresh).has_value(); }, 30s))
            << "a new meeting waited behind the failing query";
        auto doc = fake.document("uidMaria1", "meetings", id);
        ASSERT_TRUE(doc);
        if (c.deleteThere) {
            EXPECT_TRUE(doc->at("fields").at("deleted").at("booleanValue").get<bool>()) << "the edit undid the deletion";
        } else {
            EXPECT_EQ(Meeting::fromJSON(field(*doc, "data", "stringValue")).title, "Nome dado lá")
                << "the edit overwrote the rename";
        }
        (void)pollUntil([&] { return b->cloud->sync().pendingCount() <= 1; }, 30s);
        EXPECT_EQ(b->cloud->sync().pendingCount(), 1u) << "the edit should wait";

        fake.failQueriesOf(std::nullopt);
        b->settle();
        a->cloud->sync().pull();
        a->settle();
        EXPECT_EQ(b->cloud->sync().pendingCount(), 0u);
        doc = fake.document("uidMaria1", "meetings", id);
        ASSERT_TRUE(doc);
        if (c.deleteThere) {
            EXPECT_TRUE(doc->at("fields").at("deleted").at("booleanValue").get<bool>());
            EXPECT_FALSE(b->store.meeting(id));
            EXPECT_FALSE(a->store.meeting(id)) << "the deleted meeting came back";
        } else {
            for (auto* m : {a.get(), b.get()}) {
                auto local = m->store.meeting(id);
                ASSERT_TRUE(local);
                EXPECT_EQ(local->title, "Nome dado lá");
                EXPECT_EQ(local->notes, "anotação daqui");
            }
        }
        EXPECT_TRUE(a->store.meeting(fresh));
    }
}

// The other machine's version carries a stamp in the last second a date holds (a clock set that
// far, a damaged copy): the merge of an edit that waited here has no later second to take. A second
// more wrapped around to 1677, and that version outranked the merge everywhere.
TEST_F(SyncTest, AnEditThatWaitedMeetsAVersionStampedInTheLastSecondADateHolds) {
    const std::string id = "last-second";
    auto a = machine("a-last");
    auto b = machine("b-last");
    ASSERT_NO_FATAL_FAILURE(bothHold(*a, *b, id));
    fake.failQueriesOf("meetings");
    Meeting edited = *b->store.meeting(id);
    edited.notes = "anotação daqui";
    ASSERT_TRUE(b->store.save(edited));
    Meeting there = *a->store.meeting(id);
    there.title = "Nome dado lá";
    there.updatedAt = parseISO8601("2262-04-11T23:47:16Z");
    fake.putDocument("uidMaria1", "meetings", id, meetingFieldsAt(there, "2262-04-11T23:47:16.000Z"));
    fake.failQueriesOf(std::nullopt);
    b->settle();
    const auto local = b->store.meeting(id);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->title, "Nome dado lá");
    EXPECT_EQ(local->notes, "anotação daqui");
    const auto doc = fake.document("uidMaria1", "meetings", id);
    ASSERT_TRUE(doc);
    const Meeting up = Meeting::fromJSON(field(*doc, "data", "stringValue"));
    EXPECT_EQ(up.title, "Nome dado lá");
    EXPECT_EQ(up.notes, "anotação daqui");
    EXPECT_EQ(b->cloud->sync().pendingCount(), 0u);
    a->cloud->sync().pull();
    a->settle();
    ASSERT_TRUE(a->store.meeting(id));
    EXPECT_EQ(a->store.meeting(id)->title, "Nome dado lá");
    EXPECT_EQ(a->store.meeting(id)->notes, "anotação daqui");
}

// A machine whose clock runs an hour ahead stamped the last version; another machine, with the
// right time, edits that version. The edit is newer than what it edited, whatever the clocks say:
// it reaches the fast machine, and neither machine keeps its own copy for ever.
TEST_F(SyncTest, AnEditOfAVersionStampedByAFastClockStillWins) {
    auto fast = machine("fast");
    auto right = machine("right");
    Meeting ahead = makeMeeting("skew1", MeetingStatus::done, now() + 1h);
    ahead.summary = "versão do relógio adiantado";
    ASSERT_TRUE(fast->store.save(ahead, "", false));
    const Date aheadStamp = *fast->store.meeting("skew1")->updatedAt;
    fast->signIn("rt-maria", "uidMaria1");
    right->signIn("rt-maria", "uidMaria1");
    ASSERT_TRUE(right->store.meeting("skew1"));

    Meeting edited = *right->store.meeting("skew1");
    edited.summary = "editado depois";
    ASSERT_TRUE(right->store.save(edited));
    right->settle();
    EXPECT_GT(*right->store.meeting("skew1")->updatedAt, aheadStamp);
    fast->cloud->sync().pull();
    fast->settle();
    ASSERT_TRUE(fast->store.meeting("skew1"));
    EXPECT_EQ(fast->store.meeting("skew1")->summary, "editado depois") << "the later edit never reached the fast machine";
    right->cloud->sync().pull();
    right->settle();
    EXPECT_EQ(right->store.meeting("skew1")->summary, "editado depois");
}

// A machine whose clock was set two hours ahead since its last run (the offset it learned then no
// longer holds) renames a meeting before any answer has told it the cloud's time, and sends it. The
// other machine, which had not read that, renames it too, later. Both renames meet: the later one
// is kept everywhere, not the one whose stamp lay two hours ahead.
TEST_F(SyncTest, ARenameStampedByAClockSetAheadDoesNotOutrankALaterOneElsewhere) {
    auto right = machine("right");
    auto fast = machine("fast", 600.0);  // its change waits for the test to send it
    bothHold(*right, *fast, "set-ahead");
    fast.reset();
    fast = machine("fast", 600.0);
    fast->setSecret("rt-maria");
    fast->advanceClock(2h);
    fast->store.setClock(fast->services().clock);

    const auto renamed = [](CloudMachine& x, const char* title) {
        Meeting m = *x.store.meeting("set-ahead");
        m.title = title;
        m.eventID = renamedByUser;
        ASSERT_TRUE(x.store.save(m));
    };
    ASSERT_NO_FATAL_FAILURE(renamed(*fast, "Título da máquina adiantada"));
    ASSERT_GT(*fast->store.meeting("set-ahead")->updatedAt, now() + 1h);
    fast->cloud->sync().finishPending(30);
    quiet(*fast);
    auto doc = fake.document("uidMaria1", "meetings", "set-ahead");
    ASSERT_TRUE(doc);
    ASSERT_EQ(Meeting::fromJSON(field(*doc, "data", "stringValue")).title, "Título da máquina adiantada");

    std::this_thread::sleep_for(1100ms);
    ASSERT_NO_FATAL_FAILURE(renamed(*right, "Título dado depois"));
    right->settle();
    pullAndPushRounds(*right, *fast, 2);

    doc = fake.document("uidMaria1", "meetings", "set-ahead");
    ASSERT_TRUE(doc);
    for (const auto& [where, m] : std::vector<std::pair<const char*, std::optional<Meeting>>>{
             {"in the cloud", Meeting::fromJSON(field(*doc, "data", "stringValue"))},
             {"on the machine set right", right->store.meeting("set-ahead")},
             {"on the machine set ahead", fast->store.meeting("set-ahead")}}) {
        SCOPED_TRACE(where);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->title, "Título dado depois") << "the earlier rename outranked the later one";
        EXPECT_LT(*m->updatedAt, now() + 10min) << "a stamp from the clock set ahead went on";
    }
    EXPECT_EQ(fast->cloud->sync().pendingCount(), 0u);
    EXPECT_EQ(right->cloud->sync().pendingCount(), 0u);
}

// Two machines rename one meeting from the same copy, each change stamped in the same second (two
// clocks, each within a second of the cloud's). The copy that goes up last was made without the
// first, and must count as the newer one where the first was made, or that machine keeps its own
// title while the cloud and the other machine hold the other.
TEST_F(SyncTest, TwoChangesOfOneMeetingStampedInOneSecondEndTheSameEverywhere) {
    auto a = machine("tie-a"), b = machine("tie-b");
    bothHold(*a, *b, "tie");
    const Meeting held = *a->store.meeting("tie");
    const Date stamp = std::chrono::floor<std::chrono::seconds>(now()) + 5s;
    const auto renamed = [&](CloudMachine& x, const char* title) {
        Meeting m = held;
        m.title = title;
        m.eventID = renamedByUser;
        m.updatedAt = stamp;
        ASSERT_TRUE(x.store.save(m, "", false));
        ASSERT_TRUE(x.store.queueUploads(PendingUpload::Kind::meeting, {"tie"}, "uidMaria1"));
        x.store.setSyncBase(held, "uidMaria1");
    };
    ASSERT_NO_FATAL_FAILURE(renamed(*a, "Título de A"));
    ASSERT_NO_FATAL_FAILURE(renamed(*b, "Título de B"));
    a->cloud->sync().finishPending(30);
    quiet(*a);
    b->cloud->sync().finishPending(30);
    quiet(*b);
    pullAndPushRounds(*a, *b, 2);

    auto doc = fake.document("uidMaria1", "meetings", "tie");
    ASSERT_TRUE(doc);
    const std::string inCloud = Meeting::fromJSON(field(*doc, "data", "stringValue")).title;
    EXPECT_EQ(a->store.meeting("tie")->title, inCloud) << "A kept its own copy";
    EXPECT_EQ(b->store.meeting("tie")->title, inCloud) << "B kept its own copy";
    EXPECT_EQ(a->cloud->sync().pendingCount(), 0u);
    EXPECT_EQ(b->cloud->sync().pendingCount(), 0u);
}

// ---- hostile document stores -------------------------------------------------------------------

// A document store of the test's own, in front of the fake's token service.
class HostileStore {
public:
    httplib::Server server;
    std::atomic<bool> stopping{false};
    std::atomic<int> disconnects{0};

    HostileStore() { port_ = server.bind_to_any_port("127.0.0.1"); }
    void start() { thread_ = std::thread([this] { server.listen_after_bind(); }); }
    ~HostileStore() {
        stopping = true;
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    std::thread thread_;
};

std::unique_ptr<CloudMachine> machineOver(FakeCloud& fake, const std::filesystem::path& folder, const HostileStore& store,
                                          double timeLimit, int pageSize = 100) {
    auto m = std::make_unique<CloudMachine>(fake, folder, 0.05);
    CloudServices s = m->services();
    s.endpoints.documentStore = store.endpoint();
    s.requestTimeLimit = timeLimit;
    s.pullPageSize = pageSize;
    m->store.setSync(nullptr);
    m->cloud = std::make_unique<Cloud>(s);
    m->store.setSync(m->cloud->syncHandle());
    return m;
}

TEST_F(SyncTest, AReplyThatTricklesEndsAtTheTimeLimit) {
    HostileStore hostile;
    // Two bytes every half second, for as long as the client listens.
    auto trickle = [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&, sent = false](std::size_t, httplib::DataSink& sink) mutable {
            if (hostile.stopping) {
                sink.done();
                return true;
            }
            if (!sent) {
                sent = true;
                return sink.write("[", 1);
            }
            std::this_thread::sleep_for(500ms);
            if (!sink.write("  ", 2)) {
                ++hostile.disconnects;
                return false;
            }
            return true;
        });
    };
    hostile.server.Post(".*", trickle);
    hostile.server.Patch(".*", trickle);
    hostile.start();
    auto a = machineOver(fake, dir / "a", hostile, 2);
    a->cloud->signIn();
    a->cloud->handle("sonavel://auth?state=" + a->cloud->pendingState().value_or("") +
                     "&refresh=rt-maria&uid=uidMaria1&email=maria@example.com");
    // The sign-in's full sync ends its pull at the time limit, and says so.
    EXPECT_TRUE(pollUntil([&] { return a->cloud->status() == "Falha ao buscar da nuvem"; }, 30s)) << a->cloud->status();
    ASSERT_TRUE(a->cloud->userID());

    ASSERT_TRUE(a->store.save(makeMeeting("m1")));
    EXPECT_TRUE(
        pollUntil([&] { return a->cloud->status() == "Falha ao sincronizar; tento de novo em instantes"; }, 30s))
        << a->cloud->status();
    a->cloud->signOut();
    hostile.stopping = true;
    a->cloud->sync().waitUntilIdle(true);
}

// The token service stops answering in the middle of a sync (the network went, a proxy holds
// every request): the first request without an answer ends the run, and the rest waits for the
// retry, instead of each pending item waiting out the time limit in turn.
TEST_F(SyncTest, ARunEndsAtTheFirstRequestWithoutAnAnswer) {
    auto a = std::make_unique<CloudMachine>(fake, dir / "a", 0.3);
    CloudServices s = a->services();
    s.requestTimeLimit = 1;
    a->store.setSync(nullptr);
    a->cloud = std::make_unique<Cloud>(s);
    a->store.setSync(a->cloud->syncHandle());
    a->signIn("rt-maria", "uidMaria1");
    a->advanceClock(2h);  // the ID token ran out: the next request asks for a new one
    fake.holdTokenExchanges();
    for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) ASSERT_TRUE(a->store.save(makeMeeting(id)));
    ASSERT_TRUE(pollUntil([&] { return a->cloud->status() == "Falha ao sincronizar; tento de novo em instantes"; },
                          60s))
        << a->cloud->status();
    // The pull before the upload, and the first upload.
    EXPECT_LE(fake.held(), 2);
    a->cloud->signOut();
    fake.release();
    a->cloud->sync().waitUntilIdle(true);
}

// The network gone for long: the sync keeps trying, but the log hears of it once, then once an
// hour, and once more when the cloud answers again; a meeting edited many times meanwhile goes up
// once, as it stands last.
TEST_F(SyncTest, ANetworkGoneForLongIsLoggedOnceAnHourAndWhatWaitedGoesUpOnceWhenItReturns) {
    // A loopback port nothing listens on, once the socket that found it is closed.
    int port = 0;
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(probe, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        ::close(probe);
    }
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    CloudServices s = a->services();
    s.endpoints.tokenService = s.endpoints.documentStore = "http://127.0.0.1:" + std::to_string(port);
    a->store.setSync(nullptr);
    a->cloud = std::make_unique<Cloud>(s);
    a->store.setSync(a->cloud->syncHandle());
    ASSERT_TRUE(a->cloud->userID());

    test::AppLogLines log;
    Meeting m = makeMeeting("m1");
    for (int i = 0; i < 6; ++i) {
        m.notes = "versão " + std::to_string(i);
        ASSERT_TRUE(a->store.save(m));
    }
    // Each run asks at least once; the debounced retries ask too, meanwhile.
    for (int i = 0; i < 20; ++i) {
        a->cloud->sync().full();
        a->cloud->sync().waitUntilIdle();
    }
    // Told, as any upload that waits for a retry.
    EXPECT_TRUE(pollUntil([&] { return a->cloud->status() == "Falha ao sincronizar; tento de novo em instantes"; }, 20s))
        << a->cloud->status();
    EXPECT_EQ(log.count("cloud request failed: "), 1) << log.all();

    a->advanceClock(3601s);
    a->cloud->sync().full();
    a->cloud->sync().waitUntilIdle();
    ASSERT_EQ(log.count("cloud request failed: "), 2) << log.all();
    EXPECT_NE(log.lines().back().find("more failed since the last line"), std::string::npos) << log.all();

    // The service is back where it was.
    FakeCloud back(port);
    back.addAccount("rt-maria", "uidMaria1");
    ASSERT_TRUE(pollUntil([&] { return back.document("uidMaria1", "meetings", "m1").has_value(); }, 60s));
    a->settle();
    EXPECT_TRUE(isSyncedStatus(a->cloud->status())) << a->cloud->status();
    EXPECT_EQ(back.count("PATCH", "/meetings/m1"), 1u);
    auto data = (*back.document("uidMaria1", "meetings", "m1"))["fields"]["data"]["stringValue"].get<std::string>();
    EXPECT_EQ(Meeting::fromJSON(data).notes, "versão 5");
    EXPECT_EQ(log.count("cloud request failed: "), 2) << log.all();
    EXPECT_EQ(log.count("cloud answers again, after "), 1) << log.all();
    a->cloud->signOut();
    a->cloud->sync().waitUntilIdle(true);
}

// A network that answers for the cloud (a hotel's or an airport's login page, a proxy asking for
// its password): nobody is signed out, no token is thrown away, nothing queued is given up, nothing
// of its pages is stored, the cursor stays and the log hears of it once; and once the cloud
// answers again, everything that waited goes up.
TEST_F(SyncTest, ANetworkAnsweringForTheCloudSignsNobodyOutAndEverythingGoesUpOnceItIsGone) {
    struct Case {
        const char* what;
        int status;
        const char* page;
    } cases[] = {
        {"a login page", 200, "<html><body><h1>Bem-vindo ao Wi-Fi do hotel</h1></body></html>"},
        {"sent to a login page", 302, "<html><body><a href=\"http://portal.example.test/\">Entrar</a></body></html>"},
        {"a proxy asking for its password", 407, "<html><body>Proxy Authentication Required</body></html>"},
        {"a portal refusing what it does not know", 400, "<html><body>Bad Request</body></html>"},
        {"a portal without the page", 404, "<html><body>Not Found</body></html>"},
        {"a portal that takes no PATCH", 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cloud = std::make_unique<FakeCloud>();
        const int port = cloud->port();
        cloud->addAccount("rt-maria", "uidMaria1");
        test::TempDir home;
        CloudMachine a(*cloud, home.path());
        Meeting kept = makeMeeting("m1");
        ASSERT_TRUE(a.store.save(kept));
        ASSERT_TRUE(a.store.save(makeMeeting("m0")));
        a.signIn("rt-maria", "uidMaria1");
        ASSERT_TRUE(cloud->document("uidMaria1", "meetings", "m0"));
        const auto cursor = a.defaults.string("cloud.cursor");
        cloud.reset();

        // The same address now reaches the network's own server, whatever is asked: a box whose
        // clock is hours off (local time sent as GMT).
        httplib::Server portal;
        auto page = [&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_header("Date", httpDateIn(-5h));
            if (c.status == 302) res.set_header("Location", "http://portal.example.test/login");
            if (c.status == 407) res.set_header("Proxy-Authenticate", "Basic realm=\"hotel\"");
            res.set_content(c.page, "text/html");
        };
        portal.Get(".*", page);
        portal.Post(".*", page);
        portal.Patch(".*", page);
        ASSERT_TRUE(portal.bind_to_port("127.0.0.1", port));
        {
            // Stopped at the end of this block, also when an assertion ends the test in it.
            struct Serving {
                httplib::Server& server;
                std::thread thread;
                ~Serving() {
                    server.stop();
                    thread.join();
                }
            } serving{portal, std::thread([&portal] { portal.listen_after_bind(); })};
            test::AppLogLines log;
            // While the ID token is still good, the writes meet the page...
            kept.notes = "anotado no hotel";
            ASSERT_TRUE(a.store.save(kept));
            ASSERT_TRUE(a.store.save(makeMeeting("m2")));
            ASSERT_TRUE(a.store.deleteMeeting("m0", true));
            waitWithoutRetries(a);
            // ... and once it ran out, the renewal too.
            a.advanceClock(2h);
            ASSERT_TRUE(a.store.saveVoice(makeVoice("ana", "Ana"), true));
            a.cloud->sync().pull();
            waitWithoutRetries(a);

            EXPECT_TRUE(a.cloud->isSignedIn());
            EXPECT_EQ(a.secret(), "rt-maria");
            EXPECT_LE(a.alerts().size(), 1u);
            for (const auto& alert : a.alerts()) EXPECT_NE(alert.title, "Sua sessão do Sonavel expirou");
            EXPECT_EQ(a.store.setAsideCount("uidMaria1"), 0u) << "given up as if the cloud had refused it";
            EXPECT_EQ(a.cloud->sync().pendingCount(), 4u);
            EXPECT_EQ(a.cloud->status().rfind("Falha ao ", 0), 0u) << a.cloud->status();
            EXPECT_EQ(a.defaults.string("cloud.cursor"), cursor);
            std::vector<std::string> here;
            for (const auto& m : a.store.list("", 100)) here.push_back(m.id);
            std::sort(here.begin(), here.end());
            EXPECT_EQ(here, (std::vector<std::string>{"m1", "m2"}));
            EXPECT_EQ(a.store.meeting("m1").value_or(Meeting{}).notes, "anotado no hotel");
            // Changes made meanwhile are not stamped by the box's clock.
            const auto stamp = a.cloud->sync().changeTime();
            ASSERT_TRUE(stamp);
            EXPECT_LT(std::chrono::abs(*stamp - a.services().clock()), 2min);
            // Once, and once more after the hour the clock was moved on.
            EXPECT_LE(log.lines().size(), 2u) << log.all();
        }

        // The cloud is back where it was (its documents lost meanwhile, so each must go up again).
        FakeCloud back(port);
        back.addAccount("rt-maria", "uidMaria1");
        EXPECT_TRUE(pollUntil([&] { return a.cloud->sync().pendingCount() == 0 && isSyncedStatus(a.cloud->status()); },
                              30s))
            << a.cloud->status();
        a.settle();
        auto m1 = back.document("uidMaria1", "meetings", "m1");
        EXPECT_TRUE(m1);
        EXPECT_EQ(m1 ? Meeting::fromJSON(field(*m1, "data", "stringValue")).notes : "", "anotado no hotel");
        EXPECT_TRUE(back.document("uidMaria1", "meetings", "m2"));
        auto m0 = back.document("uidMaria1", "meetings", "m0");
        EXPECT_TRUE(m0);
        EXPECT_TRUE(m0 && (*m0)["fields"]["deleted"]["booleanValue"].get<bool>());
        EXPECT_TRUE(back.document("uidMaria1", "voices", "ana"));
        EXPECT_TRUE(a.cloud->isSignedIn());
        EXPECT_EQ(a.secret(), "rt-maria");
        a.cloud->signOut();
        a.cloud->sync().waitUntilIdle(true);
    }
}

TEST_F(SyncTest, RepliesAreBoundedByWhatAPageCanHold) {
    HostileStore hostile;
    std::atomic<std::size_t> served{0};
    // An answer that never ends: results of the right shape, one after another.
    hostile.server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&, first = true](std::size_t, httplib::DataSink& sink) mutable {
            if (hostile.stopping || served > (std::size_t(256) << 20)) {
                sink.write("]", 1);
                sink.done();
                return true;
            }
            const std::string result =
                R"({"readTime":"2026-01-01T00:00:00.000000Z","skippedResults":1,"padding":")" + std::string(4000, 'x') +
                R"("})";
            std::string piece = first ? "[" : ",";
            first = false;
            piece += result;
            for (int i = 0; i < 30; ++i) piece += "," + result;
            served += piece.size();
            return sink.write(piece.data(), piece.size());
        });
    });
    hostile.start();
    auto a = machineOver(fake, dir / "a", hostile, 60, 1);
    a->signIn("rt-maria", "uidMaria1");
    EXPECT_EQ(a->cloud->status(), "Falha ao buscar da nuvem");
    // A page of one document can take a few MiB; far short of the quarter GiB on offer.
    EXPECT_LT(served.load(), std::size_t(64) << 20);
    EXPECT_EQ(a->defaults.string("cloud.cursor"), std::nullopt);
    a->cloud->signOut();
    hostile.stopping = true;
    a->cloud->sync().waitUntilIdle(true);
}

// Times from a store that is far off, or not times at all, are not followed: uploads keep the
// machine's own time.
TEST_F(SyncTest, AStoresTimeFarOffOrUnreadableIsNotFollowed) {
    const std::vector<std::string> dates = {"Fri, 31 Dec 9999 23:59:59 GMT", "Thu, 01 Jan 1970 00:00:00 GMT",
                                            "Sun, 06 Nov 2094 08:49:37 GMT", "Wed, 99 Foo 2026 25:61:00 GMT",
                                            "agora", ""};
    HostileStore hostile;
    std::mutex mutex;
    std::vector<std::string> stamps;
    std::size_t next = 0;
    auto dated = [&](httplib::Response& res) {
        res.set_header("Date", dates[next % dates.size()]);
        ++next;
    };
    hostile.server.Patch(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        auto body = json::parse(req.body, nullptr, false);
        stamps.push_back(body.is_discarded() ? "" : body["fields"]["updatedAt"].value("timestampValue", ""));
        dated(res);
        res.set_content("{}", "application/json");
    });
    hostile.server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        dated(res);
        res.set_content(R"([{"readTime":"9999-12-31T23:59:59.999999Z"},{"readTime":"0001-01-01T00:00:00Z"}])",
                        "application/json");
    });
    hostile.start();
    auto a = machineOver(fake, dir / "a", hostile, 60);
    a->signIn("rt-maria", "uidMaria1");
    for (std::size_t i = 0; i < dates.size(); ++i) {
        ASSERT_TRUE(a->store.save(makeMeeting("m" + std::to_string(i))));
        a->settle();
        a->cloud->sync().pull();
        a->settle();
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(stamps.size(), dates.size());
    for (const auto& stamp : stamps) {
        auto t = Sync::parseTimestamp(stamp);
        ASSERT_TRUE(t) << stamp;
        EXPECT_LT(*t, now() + 1min) << stamp;
        EXPECT_GT(*t, now() - 10min) << stamp;
    }
}

// Another client stored a meeting with a field of about 1 MiB of control characters, which the
// store may hold: each comes back escaped as six bytes, so its result is about 6 MiB. It is read
// like any other, and so is what comes after it.
TEST_F(SyncTest, ADocumentWhoseAnswerIsSixTimesItsSizeIsRead) {
    auto a = machine("a");
    a->signIn("rt-maria", "uidMaria1");
    json wide = meetingFieldsAt(makeMeeting("ctl1"), "2026-03-04T13:05:09.250Z");
    wide["anexo"] = {{"stringValue", std::string(1'000'000, '\x01')}};
    fake.putDocument("uidMaria1", "meetings", "ctl1", wide);
    fake.putDocument("uidMaria1", "meetings", "after1",
                     meetingFieldsAt(makeMeeting("after1"), "2026-03-04T13:06:00.000Z"));
    for (int pull = 0; pull < 2; ++pull) {
        a->cloud->sync().pull();
        a->settle();
        EXPECT_TRUE(isSyncedStatus(a->cloud->status())) << a->cloud->status();
    }
    EXPECT_TRUE(a->store.meeting("ctl1"));
    EXPECT_TRUE(a->store.meeting("after1"));
    EXPECT_EQ(a->defaults.string("cloud.cursor"), "2026-03-04T13:06:00.000Z");
}

// A store that answers with a result larger than any document can be: the pull goes past it
// (read without holding it), says so, and takes the documents around it, page after page.
TEST_F(SyncTest, AResultLargerThanADocumentCanBeIsPassedAndTold) {
    HostileStore hostile;
    const std::string root = "projects/" + fake.projectId + "/databases/(default)/documents/users/uidMaria1/meetings/";
    auto result = [&](const std::string& id, const std::string& stamp, std::size_t padding) {
        json fields = meetingFieldsAt(makeMeeting(id), stamp);
        if (padding) fields["anexo"] = {{"stringValue", std::string(padding, 'x')}};
        return json{{"document", {{"name", root + id}, {"fields", fields}}},
                    {"readTime", "2026-03-04T14:00:00.000000Z"}}
            .dump();
    };
    const std::vector<std::string> page = {result("before1", "2026-03-04T13:05:00.000Z", 0),
                                           result("huge1", "2026-03-04T13:05:09.250Z", std::size_t(9) << 20),
                                           result("after1", "2026-03-04T13:06:00.000Z", 0)};
    const std::vector<std::string> names = {root + "before1", root + "huge1", root + "after1"};
    hostile.server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        const json q = json::parse(req.body)["structuredQuery"];
        std::size_t next = 0;
        if (q["from"][0]["collectionId"] == "voices") {
            next = page.size();
        } else if (q.contains("startAt")) {
            const std::string after = q["startAt"]["values"][1]["referenceValue"];
            next = std::find(names.begin(), names.end(), after) - names.begin() + 1;
        }
        res.set_content(next < page.size() ? "[" + page[next] + "]" : R"([{"readTime":"2026-03-04T14:00:00.000000Z"}])",
                        "application/json");
    });
    hostile.start();
    auto a = machineOver(fake, dir / "a", hostile, 60, 1);
    a->signIn("rt-maria", "uidMaria1");
    EXPECT_TRUE(a->store.meeting("before1"));
    EXPECT_TRUE(a->store.meeting("after1")) << "the pull stopped at the large result";
    EXPECT_FALSE(a->store.meeting("huge1"));
    EXPECT_EQ(a->defaults.string("cloud.cursor"), "2026-03-04T13:06:00.000Z");
    EXPECT_NE(a->cloud->status().find("grande demais"), std::string::npos) << a->cloud->status();
    a->cloud->signOut();
    a->cloud->sync().waitUntilIdle(true);
}

// The speakers of one meeting changed on two machines: a name the user gave on one side stays over
// the other side's guesses, a cluster the newer copy no longer has is not brought back, and a name
// given on both keeps the newer one.
TEST(SyncMerge, ANameTheUserGaveStaysOverTheOtherSidesGuesses) {
    const auto label = [](int cluster, const char* name, const char* source, bool confirmed) {
        return SpeakerLabel{cluster, name, std::nullopt, source, confirmed, std::nullopt};
    };
    Meeting base = makeMeeting("merge1");
    base.speakers = {label(0, "Falante 1", "desconhecido", false), label(1, "Falante 2", "desconhecido", false)};
    struct Case {
        const char* what;
        std::vector<SpeakerLabel> older, newer;
        std::vector<std::pair<std::string, bool>> expected;  // name and confirmed, by cluster order
    } cases[] = {
        {"named here, guessed again there",
         {label(0, "Falante 1", "desconhecido", false), label(1, "Carla", "manual", true)},
         {label(0, "Ana", "agenda", false), label(1, "Bruno", "claude", false)},
         {{"Ana", false}, {"Carla", true}}},
        {"named on both: the newer name",
         {label(0, "Falante 1", "desconhecido", false), label(1, "Carla", "manual", true)},
         {label(0, "Falante 1", "desconhecido", false), label(1, "Bia", "manual", true)},
         {{"Falante 1", false}, {"Bia", true}}},
        {"a cluster the newer copy no longer has",
         {label(0, "Falante 1", "desconhecido", false), label(1, "Carla", "manual", true)},
         {label(0, "Ana", "claude", false)},
         {{"Ana", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Meeting older = base, newer = base;
        older.speakers = c.older;
        newer.speakers = c.newer;
        newer.summary = "resumo novo";
        const Meeting merged = Sync::mergeChanges(base, older, newer);
        ASSERT_EQ(merged.speakers.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(merged.speakers[i].name, c.expected[i].first);
            EXPECT_EQ(merged.speakers[i].confirmed, c.expected[i].second);
        }
        EXPECT_EQ(merged.summary.value_or(""), "resumo novo");
    }
    // A number listed twice, both names given (a hand-edited or pulled row): the speaker is named
    // by the first, and neither side's second label lands on it, whether the older copy was
    // renamed or processed again.
    base.speakers = {label(0, "Ana", "manual", true), label(0, "Bia", "manual", true),
                     label(1, "Falante 2", "desconhecido", false)};
    for (const bool olderRan : {false, true}) {
        SCOPED_TRACE(olderRan ? "processed again on the older side" : "renamed on the older side");
        Meeting older = base, newer = base;
        older.speakers[2] = label(1, "Carla", "manual", true);
        newer.speakers[2] = label(1, "Bruno", "claude", false);
        if (olderRan) older.segments = {Segment{UUID(), Channel::others, 1, 2, "transcrito de novo", 1}};
        const Meeting merged = Sync::mergeChanges(base, older, newer);
        std::vector<std::string> names;
        for (const SpeakerLabel& l : merged.speakers) names.push_back(l.name);
        EXPECT_EQ(names, (std::vector<std::string>{"Ana", "Bia", "Carla"}));
    }
}

TEST(SyncAnswers, AnArrayOfObjectsAndNothingElse) {
    // What the pull takes as an answer, fed in pieces of every size.
    const std::pair<std::string, bool> cases[] = {
        {R"([{"a":1},{"b":"x}]\"{"}])", true},
        {R"( [ ] )", true},
        {R"([{"a":[1,{"b":2}]} , {}])", true},
        {R"({"a":1})", false},
        {R"([1])", false},
        {R"([{},])", false},
        {R"([,{}])", false},
        {R"([{}{}])", false},
        {R"([{}] x)", false},
        {R"([{})", false},
    };
    for (const auto& [text, good] : cases) {
        for (std::size_t piece : {std::size_t(1), std::size_t(3), text.size()}) {
            Sync::AnswerCheck check = Sync::checkAnswer(text, piece, 1 << 20);
            EXPECT_EQ(check.wellFormed, good) << text << " in pieces of " << piece;
        }
    }
    EXPECT_EQ(Sync::checkAnswer(R"([{"a":1},{"b":"x}]\"{"}])", 2, 1 << 20).elements,
              (std::vector<std::string>{R"({"a":1})", R"({"b":"x}]\"{"})"}));
    EXPECT_FALSE(Sync::checkAnswer(R"([{"a":"0123456789"}])", 4, 10).wellFormed) << "an element over the limit";
    // Past the limit, an element is read without its long texts; its structure must still fit.
    const std::string wide = R"([{"name":"n\"1","data":")" + std::string(20000, 'x') + R"(\"y","ok":[true,"z"]},{}])";
    for (std::size_t piece : {std::size_t(1), std::size_t(7), wide.size()}) {
        Sync::AnswerCheck check = Sync::checkAnswer(wide, piece, 10000);
        EXPECT_TRUE(check.wellFormed) << piece;
        EXPECT_EQ(check.elements, (std::vector<std::string>{R"({"name":"n\"1","data":"","ok":[true,"z"]})", "{}"})) << piece;
        EXPECT_EQ(check.reduced, (std::vector<bool>{true, false})) << piece;
    }
    const std::string manyShort = "[{\"a\":[" + std::string(20000, '1') + "]}]";
    EXPECT_FALSE(Sync::checkAnswer(manyShort, 5, 10000).wellFormed) << "structure alone over the limit";
}

TEST(SyncFormats, TimestampsAndIds) {
    Date t = Date{} + 1'741'093'509s + 250ms;
    EXPECT_EQ(Sync::timestampText(t), "2025-03-04T13:05:09.250Z");
    EXPECT_EQ(Sync::timestampText(Date{} - 120s), "1969-12-31T23:58:00.000Z");
    EXPECT_EQ(Sync::parseTimestamp("2025-03-04T13:05:09.250Z"), t);
    EXPECT_EQ(Sync::parseTimestamp("2025-03-04T13:05:09.250000Z"), t);
    EXPECT_EQ(Sync::parseTimestamp("2025-03-04T13:05:09Z"), dateFromEpochSeconds(1'741'093'509));
    for (const char* bad : {"2025-03-04T13:05:09.Z", "2025-03-04", "", "x2025-03-04T13:05:09Z"})
        EXPECT_FALSE(Sync::parseTimestamp(bad)) << bad;
    // The last second a Date holds is only partly there; past it nothing wraps around.
    EXPECT_EQ(Sync::parseTimestamp("2262-04-11T23:47:16.854775807Z"), Date::max());
    for (const char* far : {"2262-04-11T23:47:16.900Z", "2262-04-11T23:47:17Z", "9999-12-31T23:59:59.999Z"})
        EXPECT_FALSE(Sync::parseTimestamp(far)) << far;
    for (const char* good : {"uidMaria1", "a", "A-b_9"}) EXPECT_TRUE(Sync::isValidUserID(good)) << good;
    for (const char* bad : {"", "a/b", "a:runQuery", "..", "a b", "é"}) EXPECT_FALSE(Sync::isValidUserID(bad)) << bad;
}

}  // namespace
}  // namespace sonavel
