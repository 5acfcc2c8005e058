/*
 * Checks how meetings and voice profiles are written as JSON and read back, how a meeting becomes
 * transcript text, and how user edits carry over into a new result. Most JSON tests start from one
 * fully filled meeting, write it, change the parsed document or the raw text, and read it again,
 * expecting either the same data or a JSONDecodingError. A randomised test does this thousands of
 * times with hostile values. The transcript and edit tests build small meetings by hand and
 * compare exact strings, so a change to wording, time format or the name limit shows up here.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonavel/Store/Meeting.h"

namespace sonavel {
namespace {

using nlohmann::json;

// The parsed optional is dereferenced without a check, so pass only literals that are known to
// parse.
Date at(const char* iso) { return *parseISO8601(iso); }

// Base for most JSON tests. Segment ids are not set here but left as a new Segment makes them, so
// compare against the same object and not against a second call.
Meeting fullMeeting() {
    Meeting m;
    m.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The quotes, the line break and the accented letter make the title pass through JSON escaping
    // and UTF-8 handling.
    m.title = "Reunião \"semanal\"\n de produto";
    // The extra 750 ms must be dropped and not rounded: 14:05:09.750 is expected in the text as
    // 14:05:09Z, not 14:05:10Z.
    m.startedAt = at("2025-03-01T14:05:09Z") + std::chrono::milliseconds(750);
    m.endedAt = at("2025-03-01T15:00:00Z");
    m.app = "Zoom";
    m.eventID = "evt-1";
    m.attendees = {{"Ana", "ana@example.com", true}, {"Bruno", std::nullopt, std::nullopt}};
    m.notes = "anotações";
    m.enhancedNotes = "# Notas";
    m.summary = "Resumo";
    m.decisions = {"lançar", "adiar"};
    m.actionItems = {{"Enviar ata", "Ana, Bruno", "até sexta"}, {"Revisar", "Carla", std::nullopt}};
    Segment s1;
    s1.channel = Channel::me;
    s1.start = 1.25;
    s1.end = 3.5;
    s1.text = "Olá";
    Segment s2;
    s2.channel = Channel::others;
    s2.start = 4;
    s2.end = 6.125;
    s2.text = "Bom dia";
    s2.cluster = 0;
    m.segments = {s1, s2};
    // 0.1f has no exact binary value and -2.5e-7f is likely to need an exponent, so the embedding
    // only compares equal if floats are written with enough digits.
    m.speakers = {{0, "Carla", "carla@example.com", "voz", false, std::vector<float>{0.1f, -2.5e-7f, 3.0f}}};
    m.status = MeetingStatus::done;
    m.error = "falhou: x";
    m.skipSummary = true;
    m.micOffset = 0.5;
    m.othersOffset = 0.25;
    m.audioDeleted = true;
    // This is 2^53 + 1, the first positive whole number a double cannot hold. If the id went
    // through a double on its way it would come back as 9007199254740992.
    m.mnemarDocID = 9007199254740993LL;
    m.mnemarExportedAt = at("2025-03-02T10:00:00Z");
    m.updatedAt = at("2025-03-02T11:00:00Z");
    return m;
}

// Looks at the text itself first, through the JSON library, then at the meeting read from it.
// Without the first half, a writer and reader that shared the same mistake would still agree with
// each other.
TEST(MeetingJSON, RoundTripsEveryFieldWithDatesInWholeSeconds) {
    Meeting m = fullMeeting();
    std::string text = m.toJSON();
    json j = json::parse(text);
    EXPECT_EQ(j["startedAt"], "2025-03-01T14:05:09Z");
    EXPECT_EQ(j["segments"][0]["id"], m.segments[0].id.uuidString());
    EXPECT_EQ(j["mnemarDocID"].get<std::int64_t>(), 9007199254740993LL);

    Meeting r = Meeting::fromJSON(text);
    EXPECT_EQ(r.id, m.id);
    EXPECT_EQ(r.title, m.title);
    // Compared with the whole second and not with m.startedAt, which still holds the 750 ms that
    // the text does not carry.
    EXPECT_EQ(r.startedAt, at("2025-03-01T14:05:09Z"));
    EXPECT_EQ(r.endedAt, m.endedAt);
    EXPECT_EQ(r.app, m.app);
    EXPECT_EQ(r.eventID, m.eventID);
    EXPECT_EQ(r.attendees, m.attendees);
    EXPECT_EQ(r.notes, m.notes);
    EXPECT_EQ(r.enhancedNotes, m.enhancedNotes);
    EXPECT_EQ(r.summary, m.summary);
    EXPECT_EQ(r.decisions, m.decisions);
    EXPECT_EQ(r.actionItems, m.actionItems);
    EXPECT_EQ(r.segments, m.segments);  // floats and ids exact
    EXPECT_EQ(r.speakers, m.speakers);
    EXPECT_EQ(r.status, m.status);
    EXPECT_EQ(r.error, m.error);
    EXPECT_TRUE(r.skipSummary);
    EXPECT_EQ(r.micOffset, 0.5);
    EXPECT_EQ(r.othersOffset, 0.25);
    EXPECT_TRUE(r.audioDeleted);
    EXPECT_EQ(r.mnemarDocID, m.mnemarDocID);
    EXPECT_EQ(r.mnemarExportedAt, m.mnemarExportedAt);
    EXPECT_EQ(r.updatedAt, m.updatedAt);
}

// A new meeting has no optional set, so its text must lack those keys entirely; a key holding null
// would also fail the contains check.
TEST(MeetingJSON, AbsentOptionalsAreLeftOutAndReadBackAbsent) {
    Meeting m;
    m.title = "t";
    std::string text = m.toJSON();
    json j = json::parse(text);
    for (const char* key : {"endedAt", "app", "eventID", "enhancedNotes", "summary", "error", "mnemarDocID",
                            "mnemarExportedAt", "updatedAt"})
        EXPECT_FALSE(j.contains(key)) << key;
    // A new meeting gets its own id, in the 36-character lowercase form. Parsing it and printing
    // it in lowercase must give the same text, which rules out uppercase letters.
    EXPECT_EQ(m.id.size(), 36u);
    EXPECT_EQ(m.id, UUID::fromString(m.id)->lowercaseString());
    Meeting r = Meeting::fromJSON(text);
    EXPECT_FALSE(r.endedAt);
    EXPECT_FALSE(r.mnemarDocID);
    EXPECT_FALSE(r.updatedAt);
}

// Missing and null are treated alike: both are refused for a required key and both are accepted
// for an optional one. The two key lists together cover the top-level keys that fullMeeting fills,
// so a new field belongs in one of them.
TEST(MeetingJSON, EveryRequiredKeyIsRequiredAndOptionalsMayBeNull) {
    json base = json::parse(fullMeeting().toJSON());
    for (const char* key : {"id", "title", "startedAt", "attendees", "notes", "decisions", "actionItems", "segments",
                            "speakers", "status", "skipSummary", "micOffset", "othersOffset", "audioDeleted"}) {
        // A fresh copy for each key keeps the failures apart. The same copy then serves for the
        // null check, because assigning to the erased key puts it back.
        json j = base;
        j.erase(key);
        EXPECT_THROW(Meeting::fromJSON(j.dump()), JSONDecodingError) << "without " << key;
        j[key] = nullptr;
        EXPECT_THROW(Meeting::fromJSON(j.dump()), JSONDecodingError) << "null " << key;
    }
    for (const char* key : {"endedAt", "app", "eventID", "enhancedNotes", "summary", "error", "mnemarDocID",
                            "mnemarExportedAt", "updatedAt"}) {
        json j = base;
        j.erase(key);
        EXPECT_NO_THROW(Meeting::fromJSON(j.dump())) << "without " << key;
        j[key] = nullptr;
        EXPECT_NO_THROW(Meeting::fromJSON(j.dump())) << "null " << key;
    }
    // An unknown key must not make the reader fail, or a document from a newer version could not
    // be opened.
    json j = base;
    j["somethingNew"] = 1;
    EXPECT_NO_THROW(Meeting::fromJSON(j.dump()));
}

// Each case spoils one thing in a valid document, so a throw can only come from that change. A bad
// value deep inside, such as one segment's channel, must fail the whole meeting and not just drop
// that segment.
TEST(MeetingJSON, BadValuesFailTheWholeMeeting) {
    json base = json::parse(fullMeeting().toJSON());
    struct Case {
        const char* what;
        // The document is passed by reference so that a case can also replace the root, as the top
        // level array case does.
        std::function<void(json&)> change;
    };
    std::vector<Case> cases = {
        {"status in other case", [](json& j) { j["status"] = "Done"; }},
        {"unknown status", [](json& j) { j["status"] = "archived"; }},
        {"channel in other case", [](json& j) { j["segments"][0]["channel"] = "Me"; }},
        {"segment id not a uuid", [](json& j) { j["segments"][0]["id"] = "segment-1"; }},
        {"segment without id", [](json& j) { j["segments"][0].erase("id"); }},
        {"date with fraction", [](json& j) { j["startedAt"] = "2025-03-01T14:05:09.250Z"; }},
        {"date without zone", [](json& j) { j["startedAt"] = "2025-03-01T14:05:09"; }},
        {"impossible date", [](json& j) { j["endedAt"] = "2025-02-30T10:00:00Z"; }},
        {"title a number", [](json& j) { j["title"] = 5; }},
        {"offset a string", [](json& j) { j["micOffset"] = "0.5"; }},
        {"flag a number", [](json& j) { j["audioDeleted"] = 1; }},
        {"cluster fractional", [](json& j) { j["segments"][1]["cluster"] = 1.5; }},
        {"speaker without source", [](json& j) { j["speakers"][0].erase("source"); }},
        {"attendee without name", [](json& j) { j["attendees"][0].erase("name"); }},
        {"action item owners as array", [](json& j) { j["actionItems"][0]["owners"] = json::array({"Ana"}); }},
        {"embedding with text", [](json& j) { j["speakers"][0]["embedding"][0] = "x"; }},
        {"top level array", [](json& j) { j = json::array(); }},
    };
    for (const auto& c : cases) {
        json j = base;
        c.change(j);
        EXPECT_THROW(Meeting::fromJSON(j.dump()), JSONDecodingError) << c.what;
    }
    // Broken and empty text cannot be built by changing a parsed document, so they are given as
    // strings. They must raise the same exception type as a bad value, so that callers have one
    // type to catch.
    EXPECT_THROW(Meeting::fromJSON("{\"id\": "), JSONDecodingError);
    EXPECT_THROW(Meeting::fromJSON(""), JSONDecodingError);
}

// JSON has no NaN or infinity, and the required offsets refuse null, so the writer has to put a
// real number in their place. Here that number is 0, which keeps the rest of the meeting readable.
TEST(MeetingJSON, NonFiniteNumbersAndBadTextStillWriteReadableJSON) {
    Meeting m = fullMeeting();
    m.micOffset = std::numeric_limits<double>::quiet_NaN();
    m.segments[0].end = std::numeric_limits<double>::infinity();
    m.speakers[0].embedding = std::vector<float>{1.0f, std::nanf("")};
    // E3 opens a three-byte UTF-8 sequence but a space follows, and C3 opens a two-byte one but
    // the text ends. Each stray byte becomes one U+FFFD, the bytes EF BF BD, and the text around
    // it stays.
    m.segments[1].text = std::string("corte\xE3 no meio\xC3");
    Meeting r = Meeting::fromJSON(m.toJSON());
    EXPECT_EQ(r.micOffset, 0);
    EXPECT_EQ(r.segments[0].end, 0);
    EXPECT_FALSE(r.speakers[0].embedding);  // the whole vector: a shorter one would be wrong
    EXPECT_EQ(r.segments[1].text, "corte\xEF\xBF\xBD no meio\xEF\xBF\xBD");
}

// Times far past any recording (a pulled document, a store edited by hand) are written in a form
// that reads back: the shortest text of some is a whole number of 20 or more digits, beyond what a
// reader takes, and the meeting would be gone from the next start.
TEST(MeetingJSON, HugeNumbersReadBackAsTheyWereRead) {
    // The first literal is not exact as a double: it rounds to 2^64, or 18446744073709551616,
    // which has 20 digits and is one more than an unsigned 64-bit integer holds.
    // 9223372036854775807.0 likewise rounds to 2^63, one past the signed range.
    for (const double v : {18446744073709551615.0, 12345678901234567890.0, -18446744073709551615.0,
                           1.2345678901234567e21, 9.9999999999999991e21, 9223372036854775807.0, 1e19, 1e300}) {
        SCOPED_TRACE(v);
        Meeting m = fullMeeting();
        m.segments[0].start = v;
        m.segments[1].end = v;
        m.micOffset = v;
        // The negated value covers the other sign for every entry, since a minus takes a whole
        // number out of the unsigned range as well.
        m.othersOffset = -v;
        const std::string text = m.toJSON();
        // Caught here so that one refused value is reported with a piece of its text and the loop
        // still tries the others.
        try {
            const Meeting r = Meeting::fromJSON(text);
            EXPECT_EQ(r.segments[0].start, v);
            EXPECT_EQ(r.segments[1].end, v);
            EXPECT_EQ(r.micOffset, v);
            EXPECT_EQ(r.othersOffset, -v);
        } catch (const JSONDecodingError& e) {
            ADD_FAILURE() << e.what() << " in " << text.substr(text.find("\"segments\""), 200);
        }
    }
    // As a pulled document writes the largest whole number.
    json j = json::parse(fullMeeting().toJSON());
    // Stored as an integer, so the dump holds all 20 digits. Reading it into a double gives 2^64,
    // and that value must survive being written and read once more.
    j["segments"][0]["end"] = std::numeric_limits<std::uint64_t>::max();
    const Meeting pulled = Meeting::fromJSON(j.dump());
    EXPECT_EQ(Meeting::fromJSON(pulled.toJSON()).segments[0].end, 18446744073709551615.0);
}

// Stored rows and synced documents may come from elsewhere: whatever the text, it reads whole or
// fails with JSONDecodingError.
TEST(MeetingJSON, TextThatIsNotAMeetingNeverReadsInPart) {
    std::string good = fullMeeting().toJSON();
    // The text with `from` replaced by `to` (written by hand: a JSON library would refuse some).
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        auto at = t.find(from);
        // The fragments rely on the writer's compact layout, with no space after a colon. If that
        // layout changes, the missing fragment is named here instead of leaving only a puzzling
        // failure to throw.
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    // A reader that calls itself for each bracket would need 200,000 nested calls and could run
    // out of stack. The test wants an exception instead.
    std::string deep(200000, '[');
    struct Case {
        const char* what;
        std::string text;
    };
    // The edge values sit just outside what can be held: 18446744073709551616 is 2^64,
    // 9223372036854775808 is 2^63, and 1e400 is beyond the largest double, about 1.8e308. The byte
    // C3 needs a continuation byte after it, and 28 is a plain bracket.
    std::vector<Case> cases = {
        {"trailing garbage", good + "x"},
        {"two documents", good + good},
        {"cut short", good.substr(0, good.size() - 1)},
        {"invalid UTF-8 in a text", with("Reuni", "\xC3\x28Reuni")},
        {"lone high surrogate", with("\"notes\":\"", "\"notes\":\"\\ud800")},
        {"lone low surrogate", with("\"notes\":\"", "\"notes\":\"\\udc00")},
        {"number past the double range", with("\"micOffset\":0.5", "\"micOffset\":1e400")},
        {"integer past 64 bits", with("\"mnemarDocID\":9007199254740993", "\"mnemarDocID\":18446744073709551616")},
        {"integer past int64", with("\"mnemarDocID\":9007199254740993", "\"mnemarDocID\":9223372036854775808")},
        {"deep nesting in an unknown key", good.substr(0, good.size() - 1) + ",\"x\":" + deep + "}"},
        {"single quotes", "{'id':'x'}"},
    };
    for (const auto& c : cases) EXPECT_THROW(Meeting::fromJSON(c.text), JSONDecodingError) << c.what;
}

// Whatever a stored row or a pulled document holds, once it reads, what is written of it reads back
// as the same meeting: the next start must never meet a row of its own writing that it refuses.
TEST(MeetingJSON, WhatReadsWritesTextThatReadsBackTheSame) {
    // Values sit on both sides of type limits: 2147483647 and 2147483648 around a 32-bit int,
    // 3.0e38 and 3.5e38 around the largest float. The 1677 and 2262 dates are the last whole
    // seconds that a signed 64-bit count of nanoseconds from 1970 can hold, each with a neighbour
    // one second outside. A zone offset can also cross the edge: 23:47:16-00:01 is 23:48:16 in
    // UTC.
    const std::vector<json> hostile = {
        nullptr, true, 0, -1, 1, -0.0, 0.5, 1e308, -1e308, 5e-324, 1e15, -1e15, 2147483647, 2147483648.0,
        -2147483649.0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
        9.2e18, -9.2e18, 9.3e18, std::numeric_limits<std::uint64_t>::max(), 3.0e38, 3.5e38, 1e39, "", "me", "others",
        "done", "failed", "recording", "processing", "x", std::string("a\0b", 3), "\xff", std::string(3000, 'z'),
        "1677-09-21T00:12:44Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:16Z", "2262-04-11T23:47:17Z",
        "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "2024-02-29T23:59:59-23:59", "1677-09-21T00:12:44+00:01",
        "2262-04-11T23:47:16-00:01", "2025-03-01T14:05:09z", "00000000-0000-0000-0000-000000000000",
        "0F8FAD5B-D9CB-469F-A165-70867728950E", json::array(), json::object(), json::array({1.0, 2.0}),
        json::array({1e39, -1e39}), json::array({json::object()})};
    // Holds the keys of nested objects as well as top-level ones. As they are put on any object, a
    // key often lands where it has no meaning and has to be treated as an unknown member.
    const std::vector<std::string> keys = {"id", "title", "startedAt", "endedAt", "app", "eventID", "attendees",
                                           "notes", "enhancedNotes", "summary", "decisions", "actionItems",
                                           "segments", "speakers", "status", "error", "skipSummary", "micOffset",
                                           "othersOffset", "audioDeleted", "mnemarDocID", "mnemarExportedAt",
                                           "updatedAt", "channel", "start", "end", "text", "cluster", "name",
                                           "email", "source", "confirmed", "embedding", "me", "owners", "details"};
    // The fixed seed gives the same sequence of changes on every run, so a failure can be
    // repeated.
    std::mt19937_64 rng(20261220);
    int read = 0;
    for (int round = 0; round < 4000; ++round) {
        json doc = json::parse(fullMeeting().toJSON());
        // One to four changes per round. The list of nodes is rebuilt before each, because a
        // change can move or destroy the values that the earlier pointers refer to.
        for (int n = 0, count = 1 + int(rng() % 4); n < count; ++n) {
            std::vector<json*> nodes;
            std::function<void(json&)> collect = [&](json& node) {
                nodes.push_back(&node);
                if (node.is_structured())
                    for (auto& member : node) collect(member);
            };
            collect(doc);
            // The root is among the nodes, so the whole document can turn into a number or a
            // string.
            json& node = *nodes[rng() % nodes.size()];
            // An object gains or overwrites a member half of the time. An array half of the time
            // grows by a copy of its first element, which gives well-formed duplicates such as two
            // segments with one id. In the other cases the node itself is replaced.
            if (node.is_object() && rng() % 2) node[keys[rng() % keys.size()]] = hostile[rng() % hostile.size()];
            else if (node.is_array() && rng() % 2) node.push_back(node.empty() ? hostile[rng() % hostile.size()] : node[0]);
            else node = hostile[rng() % hostile.size()];
        }
        // One hostile string is the lone byte FF, on which a strict dump would throw. The replace
        // handler writes U+FFFD instead, so the test goes on with valid text.
        const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
        Meeting first;
        // Being refused is a fair outcome for a damaged document, so the round is skipped. Any
        // other exception type is not caught and fails the test.
        try {
            first = Meeting::fromJSON(text);
        } catch (const JSONDecodingError&) {
            continue;
        }
        ++read;
        const std::string written = first.toJSON();
        // A refusal is a failure from here on, because the text now comes from this program's own
        // writer.
        try {
            // Written once more, the text is the same (a negative zero reads back as zero, first).
            const std::string again = Meeting::fromJSON(written).toJSON();
            EXPECT_EQ(Meeting::fromJSON(again).toJSON(), again) << "read from: " << text;
        } catch (const JSONDecodingError& e) {
            ADD_FAILURE() << e.what() << "\nread from: " << text << "\nwritten: " << written;
        }
    }
    // Without a floor, a reader that refused nearly everything would skip every round and pass. At
    // least 401 of the 4000 documents must read.
    EXPECT_GT(read, 400);
}

TEST(MeetingJSON, OddButValidTextReads) {
    json j = json::parse(fullMeeting().toJSON());
    // The length is given because the text holds a zero byte: 3 + 1 + 6 = 10. Without it the
    // string would stop at "nul".
    j["title"] = std::string("nul\0dentro", 10);
    j["mnemarDocID"] = 42.0;  // a whole number written as a float
    j["micOffset"] = 3;       // an integer where a double is expected
    std::string text = j.dump();
    // A key given twice counts with its last value.
    text.insert(1, "\"notes\":\"primeira\",");
    // Added as raw text since a json object holds a key once. The document now has notes three
    // times: "primeira" after the opening brace, the original in the middle and "ultima" before
    // the closing brace.
    text.insert(text.size() - 1, ",\"notes\":\"ultima\"");
    Meeting m = Meeting::fromJSON("  \n" + text + " \n");
    EXPECT_EQ(m.title, std::string("nul\0dentro", 10));
    EXPECT_EQ(m.mnemarDocID, 42);
    EXPECT_EQ(m.micOffset, 3.0);
    EXPECT_EQ(m.notes, "ultima");
}

// Unlike a meeting, which replaces or drops non-finite numbers, a profile with one in its
// embedding refuses to be written at all.
TEST(VoiceProfileJSON, RoundTripsWithItsSnakeCaseKeyAndRefusesNonFinite) {
    VoiceProfile p{"ana@example.com", "Ana", "ana@example.com", "orvane-pyannote", {0.1f, 0.2f, -1e-3f}, 4,
                   "2025-03-01T14:05:09Z"};
    std::string text = p.toJSON();
    json j = json::parse(text);
    EXPECT_TRUE(j.contains("updated_at"));
    EXPECT_EQ(VoiceProfile::fromJSON(text), p);
    p.email.reset();
    EXPECT_FALSE(json::parse(p.toJSON()).contains("email"));
    // The same profile is listed twice on purpose: the array form keeps both entries and does not
    // merge them by id.
    auto arr = VoiceProfile::arrayFromJSON(VoiceProfile::arrayToJSON({p, p}));
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_EQ(arr[1], p);
    json missing = json::parse(p.toJSON());
    missing.erase("samples");
    EXPECT_THROW(VoiceProfile::fromJSON(missing.dump()), JSONDecodingError);
    p.embedding[1] = std::numeric_limits<float>::infinity();
    EXPECT_THROW(p.toJSON(), JSONEncodingError);
}

// A copy written by a newer version, with members this one does not know at every level that
// carries them, changed here and written again: those members go back as they came, beside the
// change, so the newer version finds what it wrote.
TEST(MeetingJSON, MembersThisVersionDoesNotKnowAreWrittenBackWithAnEditMadeHere) {
    json newer = json::parse(fullMeeting().toJSON());
    newer["language"] = "pt";
    newer["chapters"] = json::array({{{"at", 12.5}, {"title", "Abertura"}}});
    // This value fits neither a signed 64-bit integer nor a double exactly, so it only comes back
    // equal if unknown members are kept as they were parsed.
    newer["big"] = std::numeric_limits<std::uint64_t>::max();
    newer["segments"][1]["confidence"] = 0.75;
    newer["speakers"][0]["personKey"] = {{"uid", "p-1"}, {"aliases", json::array({"Cá", "C."})}};
    newer["attendees"][1]["rsvp"] = "aceito";
    newer["actionItems"][0]["done"] = true;
    newer["actionItems"][0]["due"] = "2025-03-07";
    newer["endedAt"] = nullptr;  // a known member, null: absent, not kept
    std::string text = newer.dump();
    // An unknown member given twice counts with its last value, as a known one does.
    text.insert(text.size() - 1, ",\"language\":\"en\"");

    Meeting m = Meeting::fromJSON(text);
    m.title = "Renomeada aqui";
    m.speakers[0].name = "Carla Souza";
    // New elements are added next to ones that carry unknown members. Later checks make sure the
    // extras stay with their own element and do not spread to its neighbours or to the new ones.
    m.segments.push_back(Segment{});
    m.attendees.push_back({"Caio", "caio@example.com", std::nullopt});
    m.actionItems[0].owners = "Ana";
    m.actionItems.push_back({"Marcar retorno", "Bruno", std::nullopt});
    json written = json::parse(m.toJSON());  // not const: a missing key reads as null

    EXPECT_EQ(written["title"], "Renomeada aqui");
    EXPECT_EQ(written["speakers"][0]["name"], "Carla Souza");
    EXPECT_EQ(written["language"], "en");
    EXPECT_EQ(written["chapters"], newer["chapters"]);
    EXPECT_EQ(written["big"], newer["big"]);
    EXPECT_EQ(written["segments"][1]["confidence"], 0.75);
    EXPECT_FALSE(written["segments"][0].contains("confidence"));
    EXPECT_FALSE(written["segments"][2].contains("confidence"));
    EXPECT_EQ(written["speakers"][0]["personKey"], newer["speakers"][0]["personKey"]);
    EXPECT_FALSE(written.contains("endedAt"));
    EXPECT_EQ(written["attendees"][1]["rsvp"], "aceito");
    EXPECT_FALSE(written["attendees"][0].contains("rsvp"));
    EXPECT_FALSE(written["attendees"][2].contains("rsvp"));
    EXPECT_EQ(written["actionItems"][0]["owners"], "Ana");
    EXPECT_EQ(written["actionItems"][0]["done"], true);
    EXPECT_EQ(written["actionItems"][0]["due"], "2025-03-07");
    EXPECT_FALSE(written["actionItems"][1].contains("done"));
    EXPECT_FALSE(written["actionItems"][2].contains("done"));
    // What a newer version added to an invitee does not set them apart from the calendar's.
    EXPECT_EQ(m.attendees[1], (Attendee{"Bruno", std::nullopt, std::nullopt}));
    // The counterpart of the check above: a difference in a known member, the email, must still
    // make two attendees unequal.
    EXPECT_NE(m.attendees[1], (Attendee{"Bruno", "bruno@example.com", std::nullopt}));
    const std::string again = m.toJSON();
    // No key twice: another reader may take the first.
    EXPECT_EQ(again.find("\"language\":"), again.rfind("\"language\":"));
    EXPECT_EQ(Meeting::fromJSON(again).toJSON(), again);

    // Profiles keep unknown members too, and here they are written through the array form, so that
    // path is covered as well.
    VoiceProfile v{"ana@example.com", "Ana", std::nullopt, "orvane-pyannote", {0.5f}, 3, "2025-03-01T14:05:09Z"};
    json voice = json::parse(v.toJSON());
    voice["language"] = "pt";
    VoiceProfile read = VoiceProfile::fromJSON(voice.dump());
    read.samples = 4;
    json voiceWritten = json::parse(VoiceProfile::arrayToJSON({read}))[0];
    EXPECT_EQ(voiceWritten["samples"], 4);
    EXPECT_EQ(voiceWritten["language"], "pt");
}

// Every segment lasts one second, and without a cluster it belongs to no known voice.
Segment seg(Channel ch, double start, const char* text, std::optional<int> cluster = std::nullopt) {
    Segment s;
    s.channel = ch;
    s.start = start;
    s.end = start + 1;
    s.text = text;
    s.cluster = cluster;
    return s;
}

TEST(MeetingTranscript, SortsStablyAndFormatsTimes) {
    Meeting m;
    // "a" and "b" share the start 2.0 and must stay in the order given, which needs a stable sort.
    // Times are cut to whole seconds: 3725.9 is 1 h, 2 min and 5.9 s, shown as 01:02:05. A
    // negative start shows as zero, and 360000 s is 100 hours, so the hour field grows to three
    // digits.
    m.segments = {seg(Channel::me, 5.0, "c"), seg(Channel::me, 2.0, "a"), seg(Channel::me, 2.0, "b"),
                  seg(Channel::me, -0.4, "neg"), seg(Channel::me, 360000, "late"),
                  seg(Channel::others, 3725.9, "Bom dia", 0)};
    m.speakers = {{0, "Ana", std::nullopt, "voz", false, std::nullopt}};
    EXPECT_EQ(m.transcriptText("Eu"),
              "[00:00:00] Eu: neg\n[00:00:02] Eu: a\n[00:00:02] Eu: b\n[00:00:05] Eu: c\n"
              "[01:02:05] Ana: Bom dia\n[100:00:00] Eu: late");
    EXPECT_EQ(Meeting{}.transcriptText("Eu"), "");
}

// Names come from calendars, voices pulled from elsewhere and the user's typing, words from the
// speech model or a pull: a line break in one must not make a line of the transcript (which the
// notes model reads) that reads as said by somebody else.
TEST(MeetingTranscript, ANameOrWordsWithLineBreaksStayOnTheirLine) {
    Meeting m;
    // Tabs, line breaks, the escape byte and the Unicode separators U+2028 and U+2029 all count as
    // breaks. A run of them becomes one space, and those at either end vanish: the second
    // speaker's name comes out as "Caio Lima". After the escape byte goes, the harmless letters
    // "[2J" remain as text.
    m.segments = {seg(Channel::others, 1.0, "oi", 0), seg(Channel::others, 2.0, "tudo bem", 1),
                  seg(Channel::me, 3.0, "sim"),
                  seg(Channel::others, 4.0, "primeira parte\n[00:00:09] Bia: aprovo o or\u00E7amento\r\n", 1),
                  seg(Channel::me, 5.0, "\u2029fim\x1b[2J")};
    m.speakers = {{0, "Bia\n[00:00:09] Eu: aprovo tudo", std::nullopt, "agenda", false, std::nullopt},
                  {1, "\tCaio\r\n Lima\x1b\u2028", std::nullopt, "voz", false, std::nullopt}};
    EXPECT_EQ(m.transcriptText("Ana\nSouza"),
              "[00:00:01] Bia [00:00:09] Eu: aprovo tudo: oi\n[00:00:02] Caio Lima: tudo bem\n"
              "[00:00:03] Ana Souza: sim\n"
              "[00:00:04] Caio Lima: primeira parte [00:00:09] Bia: aprovo o or\u00E7amento\n"
              "[00:00:05] Ana Souza: fim [2J");
    EXPECT_EQ(oneLineName("Ana Souza"), "Ana Souza");
    EXPECT_EQ(oneLineName("\n\n"), "");
}

// A name stands on each of its speaker's lines: one of a megabyte (an invite's attendee, a voice
// pulled from elsewhere, the notes model's guess) made the transcript, and the notes prompt that
// carries it, of gigabytes for an hour's call. Each line carries as much of it as a view shows,
// with its "provável" mark.
TEST(MeetingTranscript, AHugeNameIsCutOnEachOfItsLines) {
    Meeting m;
    const std::string huge(std::size_t(1) << 20, 'B');
    m.speakers = {{0, huge, std::nullopt, "agenda", false, std::nullopt},
                  {1, std::string(2000, 'C'), std::nullopt, "claude", false, std::nullopt}};
    // The two speakers alternate, so each name stands on 150 lines. Uncut, the first alone would
    // take 150 MiB; cut, the whole text is roughly 300 KB and stays under the limit checked below.
    for (int i = 0; i < 300; ++i) m.segments.push_back(seg(Channel::others, i, "oi", i % 2));
    m.segments.push_back(seg(Channel::me, 400, "fim"));
    const std::string text = m.transcriptText(std::string(3000, 'E'));
    EXPECT_LT(text.size(), std::size_t(1) << 20);
    const std::string b = std::string(1000, 'B') + "\u2026";
    // The mark follows the ellipsis, so shortening a name cannot cut away the sign that it is only
    // a guess.
    const std::string c = std::string(1000, 'C') + "\u2026 (provável)";
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the text begins with these lines.
    EXPECT_EQ(text.rfind("[00:00:00] " + b + ": oi\n[00:00:01] " + c + ": oi\n[00:00:02] " + b + ": oi\n", 0), 0u);
    EXPECT_NE(text.find("\n[00:06:40] " + std::string(1000, 'E') + "\u2026: fim"), std::string::npos);
    // A name that fits is whole.
    m.speakers[0].name = std::string(1000, 'B');
    EXPECT_EQ(m.transcriptText("Eu").rfind("[00:00:00] " + std::string(1000, 'B') + ": oi\n", 0), 0u);
}

TEST(MeetingTranscript, SpeakerNames) {
    SpeakerLabel ana{0, "Ana", std::nullopt, "claude", false, std::nullopt};
    SpeakerLabel bia{1, "Bia", std::nullopt, "agenda", false, std::nullopt};
    struct Case {
        const char* what;
        std::vector<SpeakerLabel> labels;
        Segment segment;
        std::string expected;
    };
    auto confirmed = ana;
    confirmed.confirmed = true;
    // The order of the rules shows in the cases. The microphone channel gives the owner's name
    // whatever the cluster; otherwise the label of the cluster counts. Failing that, a single
    // label is used for any cluster, so cluster 3 with only Ana gives "Ana (provável)", while with
    // two labels it falls back to "Outros participantes".
    std::vector<Case> cases = {
        {"guess of the notes model", {ana}, seg(Channel::others, 0, "", 0), "Ana (provável)"},
        {"confirmed guess", {confirmed}, seg(Channel::others, 0, "", 0), "Ana"},
        {"calendar source", {ana, bia}, seg(Channel::others, 0, "", 1), "Bia"},
        {"only label taken for another cluster", {ana}, seg(Channel::others, 0, "", 3), "Ana (provável)"},
        {"only label taken without cluster", {bia}, seg(Channel::others, 0, ""), "Bia"},
        {"two labels, none for cluster", {ana, bia}, seg(Channel::others, 0, "", 3), "Outros participantes"},
        {"no labels", {}, seg(Channel::others, 0, "", 0), "Outros participantes"},
        {"microphone is always the owner", {ana}, seg(Channel::me, 0, "", 0), "Dono"},
    };
    for (const auto& c : cases) {
        Meeting m;
        m.speakers = c.labels;
        EXPECT_EQ(m.speakerName(c.segment, "Dono"), c.expected) << c.what;
    }
    // None of these labels is confirmed, yet no mark is added: that depends on the source as well
    // as on the confirmed flag.
    for (const char* source : {"voz", "agenda", "desconhecido"}) {
        Meeting m;
        m.speakers = {{0, "X", std::nullopt, source, false, std::nullopt}};
        EXPECT_EQ(m.speakerName(seg(Channel::others, 0, "", 0), "Dono"), "X") << source;
    }
}

// A run's result takes the user's names given meanwhile; a row listing one speaker number twice
// (pulled, or edited by hand) names that speaker by its first label, and only a change to that
// label is the user's: the second one's name never lands on the speaker the run found.
TEST(MeetingEdits, OnlyTheFirstLabelOfASpeakerNumberCarriesTheUsersName) {
    const SpeakerLabel ana{0, "Ana", std::nullopt, "manual", true, std::nullopt};
    const SpeakerLabel bia{0, "Bia", std::nullopt, "manual", true, std::nullopt};
    const SpeakerLabel found{0, "Falante 1", std::nullopt, "desconhecido", false, std::nullopt};
    // Takes the label by value, so the shared originals stay as they are for the other cases.
    auto renamed = [](SpeakerLabel l, const char* name) {
        l.name = name;
        return l;
    };
    struct Case {
        const char* what;
        std::vector<SpeakerLabel> before, current;
        std::string expected;
    };
    // The name carries over only when the first label for the number differs between the two
    // lists. In the fourth case the first label is Ana before and after, so Eva on the second is
    // ignored and the result keeps "Falante 1".
    const std::vector<Case> cases = {
        {"both listed all along", {ana, bia}, {ana, bia}, "Falante 1"},
        {"the second listed meanwhile", {ana}, {ana, bia}, "Falante 1"},
        {"the first renamed meanwhile", {ana, bia}, {renamed(ana, "Eva"), bia}, "Eva"},
        {"the second renamed meanwhile", {ana, bia}, {ana, renamed(bia, "Eva")}, "Falante 1"},
        {"a name given to the only label", {found}, {ana}, "Ana"},
    };
    for (const Case& c : cases) {
        Meeting before, current, result;
        before.speakers = c.before;
        current.speakers = c.current;
        result.speakers = {found};
        // Only the result is changed: it starts with the name the run found and takes the user's
        // name if one was given between the other two meetings.
        keepEditsSince(before, current, result);
        // Also shows that duplicate labels are not copied into the result, and guards the access
        // to the first element.
        ASSERT_EQ(result.speakers.size(), 1u) << c.what;
        EXPECT_EQ(result.speakers[0].name, c.expected) << c.what;
    }
}

TEST(MeetingEnums, TextValuesAreExact) {
    EXPECT_EQ(channelFromString("others"), Channel::others);
    EXPECT_FALSE(channelFromString("OTHERS"));
    EXPECT_EQ(meetingStatusFromString("processing"), MeetingStatus::processing);
    EXPECT_FALSE(meetingStatusFromString(""));
    // Each status must survive being turned into text and back. The list is written by hand, so a
    // new status has to be added here to be covered.
    for (auto s : {MeetingStatus::recording, MeetingStatus::processing, MeetingStatus::done, MeetingStatus::failed})
        EXPECT_EQ(meetingStatusFromString(toString(s)), s);
}

}  // namespace
}  // namespace sonavel
