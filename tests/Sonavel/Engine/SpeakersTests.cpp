#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "Sonavel/Engine/Speakers.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Store/SyncMarks.h"
#include "tests/support/WriteWhileStamping.h"

namespace sonavel {
namespace {

Segment others(double start, double end, std::string text = "x") {
    Segment s;
    s.channel = Channel::others;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    return s;
}

Segment mine(double start, double end, std::string text) {
    Segment s = others(start, end, std::move(text));
    s.channel = Channel::me;
    return s;
}

// Store voices are shared by the whole test program: each test uses its own keys and model-free
// clusters, and clears what it added.
class SpeakersTest : public ::testing::Test {
protected:
    void SetUp() override { clearVoices(); }
    void TearDown() override { clearVoices(); }
    static void clearVoices() {
        for (auto& v : Store::shared().voices()) {
            v.model = "removed";  // no delete operation: make them invisible to matching
            (void)Store::shared().saveVoice(v, false);
        }
    }
    static void addVoice(const std::string& key, const std::string& name, std::vector<float> embedding,
                         std::optional<std::string> email = std::nullopt) {
        VoiceProfile p{key, name, email, Speakers::model, std::move(embedding), 1, "2025-03-01T10:00:00Z"};
        ASSERT_TRUE(Store::shared().saveVoice(p, false));
    }
};

TEST_F(SpeakersTest, AssignPicksTheLargestOverlapThenTheNearestTurn) {
    Diarization d;
    d.segments = {{0, 9.0f, 11.0f}, {1, 11.0f, 15.0f}, {0, 11.5f, 12.0f}, {std::nullopt, 10.0f, 12.0f}};
    std::vector<Segment> segs = {others(10.0, 12.0), mine(10.0, 12.0, "eu")};
    segs[1].cluster = 7;
    Speakers::assign(segs, d);
    EXPECT_EQ(segs[0].cluster, 0);
    EXPECT_EQ(segs[1].cluster, 7);

    Diarization far;
    far.segments = {{0, 0.0f, 5.0f}, {1, 30.0f, 40.0f}};
    std::vector<Segment> lone = {others(20.0, 21.0)};
    Speakers::assign(lone, far);
    EXPECT_EQ(lone[0].cluster, 1);  // midpoints 2.5 and 35.0 against 20.5: 35.0 is nearer
    Diarization tie;
    tie.segments = {{4, 10.0f, 11.0f}, {2, 30.0f, 31.0f}};
    lone = {others(20.0, 21.0)};
    Speakers::assign(lone, tie);
    EXPECT_EQ(lone[0].cluster, 4);  // equal distances: the earlier turn

    Diarization crowded;
    crowded.segments = {{std::nullopt, 0.0f, 50.0f}};
    lone[0].cluster = 3;
    Speakers::assign(lone, crowded);
    EXPECT_FALSE(lone[0].cluster);
}

TEST_F(SpeakersTest, LabelNamesFromVoicesThenTheCalendarThenNumbers) {
    const std::map<int, std::vector<float>> clusters = {{0, {1, 0, 0}}, {2, {0, 1, 0}}, {5, {0, 0, 1}}};
    std::vector<Attendee> two = {{"Bia", "bia@x.com", std::nullopt}, {"Caio", std::nullopt, std::nullopt}};

    auto numbered = Speakers::label(clusters, {0, 2, 5}, two, "");
    ASSERT_EQ(numbered.size(), 3u);
    EXPECT_EQ(numbered[0].name, "Falante 1");
    EXPECT_EQ(numbered[1].name, "Falante 2");
    EXPECT_EQ(numbered[2].name, "Falante 3");
    EXPECT_EQ(numbered[2].cluster, 5);
    EXPECT_EQ(numbered[1].source, "desconhecido");
    EXPECT_EQ(numbered[1].embedding, (std::vector<float>{0, 1, 0}));
    EXPECT_TRUE(Speakers::label(clusters, {}, two, "").empty());

    addVoice("bia@x.com", "Bia", {1, 0.1f, 0}, "bia@x.com");
    auto named = Speakers::label(clusters, {0, 2}, two, "");
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].name, "Bia");
    EXPECT_EQ(named[0].source, "voz");
    EXPECT_EQ(named[1].name, "Caio");
    EXPECT_EQ(named[1].source, "agenda");
    EXPECT_FALSE(named[1].email);

    // The user among the invitees (marked, or by e-mail in another case) is never "agenda".
    std::vector<Attendee> withMe = {{"Eu", "EU@x.com", std::nullopt}, {"Dani", std::nullopt, true}};
    auto alone = Speakers::label({{4, {0, 0, 1}}}, {4}, withMe, "eu@X.com");
    EXPECT_EQ(alone[0].source, "desconhecido");
}

TEST_F(SpeakersTest, DistanceLimitsDependOnWhoIsInvited) {
    // cos distance 0.40 exactly: a = (1, 0), b = (0.6, 0.8).
    const std::map<int, std::vector<float>> c = {{0, {1, 0}}};
    addVoice("zeca", "Zeca", {0.6f, 0.8f});
    std::vector<Attendee> zeca = {{"Zeca", std::nullopt, std::nullopt}, {"Outro", std::nullopt, std::nullopt}};
    std::vector<Attendee> stranger = {{"Outro", std::nullopt, std::nullopt}};
    EXPECT_EQ(Speakers::label(c, {0}, zeca, "")[0].source, "voz");
    EXPECT_EQ(Speakers::label(c, {0}, stranger, "")[0].source, "agenda");  // voice rejected at 0.315
    EXPECT_EQ(Speakers::label(c, {0}, {}, "")[0].source, "voz");
}

TEST_F(SpeakersTest, OneVoiceGoesToTheClosestClusterOnly) {
    addVoice("ana", "Ana", {1, 0, 0});
    const std::map<int, std::vector<float>> clusters = {{0, {1, 0.3f, 0}}, {1, {1, 0.05f, 0}}};
    auto labels = Speakers::label(clusters, {0, 1}, {}, "");
    EXPECT_EQ(labels[0].name, "Falante 1");
    EXPECT_EQ(labels[1].name, "Ana");
    EXPECT_EQ(Speakers::cosineDistance({1, 2}, {1, 2, 3}), 2.0f);
    EXPECT_EQ(Speakers::cosineDistance({0, 0}, {1, 2}), 2.0f);
}

TEST_F(SpeakersTest, EchoOfTheCallInTheMicrophoneIsDropped) {
    const std::string said = "orçamento aprovado amanhã";
    std::vector<Segment> near = {others(0.0, 7.1, said), mine(10.0, 12.0, "Orçamento aprovado amanhã!"),
                                 mine(10.0, 11.0, "a é ok")};
    auto kept = Speakers::dropEcho(near);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].text, "a é ok");

    std::vector<Segment> exact = {others(0.0, 7.0, said), mine(10.0, 12.0, "Orçamento aprovado amanhã!")};
    EXPECT_EQ(Speakers::dropEcho(exact).size(), 2u);
}

// A transcript from outside holds together only segment by segment: out of order, overlapping,
// ending before it starts, a call segment hours long, times of 1e15 or not a number. Whatever the
// echo check skips to stay quick on long ones, it drops exactly what comparing each microphone
// segment with every call segment drops.
TEST_F(SpeakersTest, TheEchoCheckDropsTheSameOnTranscriptsThatDoNotHoldTogether) {
    auto everyPair = [](const std::vector<Segment>& segments) {
        std::vector<Segment> kept;
        for (const auto& s : segments) {
            bool echo = false;
            const auto w = Speakers::wordSet(s.text);
            if (s.channel == Channel::me && w.size() > 2) {
                for (const auto& o : segments) {
                    if (o.channel != Channel::others || !(o.end > s.start - 3.0 && o.start < s.end + 3.0)) continue;
                    const auto ow = Speakers::wordSet(o.text);
                    std::size_t common = 0;
                    for (const auto& word : w) common += ow.count(word);
                    if (double(common) / double(w.size()) > 0.6) echo = true;
                }
            }
            if (!echo) kept.push_back(s);
        }
        return kept;
    };
    const char* said[] = {"orçamento aprovado amanhã", "prazo da entrega semana", "cliente pediu versão nova"};
    const double odd[] = {1e15, -1e15, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -3.0, 0.0};
    // A call segment that began long before and is still going on, with other talk started since
    // that ended long ago: the echo of it is still found.
    std::vector<Segment> long_ = {others(0, 5000, said[0])};
    for (int i = 0; i < 50; ++i) long_.push_back(others(10.0 + i * 20, 12.0 + i * 20, said[1]));
    long_.push_back(mine(2000, 2002, std::string(said[0]) + " sim"));
    EXPECT_EQ(Speakers::dropEcho(long_).size(), long_.size() - 1);
    EXPECT_EQ(everyPair(long_).size(), long_.size() - 1);
    std::uint32_t seed = 20261220;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 200; ++round) {
        std::vector<Segment> segments;
        const int count = 2 + int(next() % 40);
        for (int i = 0; i < count; ++i) {
            double start = double(next() % 600) / 10.0;
            double end = start + double(int(next() % 120) - 30) / 10.0;
            if (next() % 8 == 0) start = odd[next() % 6];
            if (next() % 8 == 0) end = odd[next() % 6];
            if (next() % 20 == 0) end = start + 5000;
            const std::string text = said[next() % 3];
            segments.push_back(next() % 2 ? others(start, end, text) : mine(start, end, text + " sim"));
        }
        const auto kept = Speakers::dropEcho(segments), expected = everyPair(segments);
        ASSERT_EQ(kept.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].id, expected[i].id) << "round " << round;
    }
}

TEST_F(SpeakersTest, LearningStartsAndRefinesOneProfilePerPerson) {
    SpeakerLabel l{3, "João Lima", std::nullopt, "manual", true, std::vector<float>{1, 3}};
    auto first = Speakers::learn(l);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->key, "joao lima");
    EXPECT_EQ(first->samples, 1);
    EXPECT_EQ(first->model, "orvane-pyannote");
    EXPECT_TRUE(parseISO8601(first->updated_at));

    l.name = "JOÃO LIMA";
    l.embedding = std::vector<float>{3, 5};
    auto second = Speakers::learn(l);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->samples, 2);
    EXPECT_EQ(second->embedding, (std::vector<float>{2, 4}));
    EXPECT_EQ(second->name, "JOÃO LIMA");
    int stored = 0;
    for (const auto& v : Store::shared().voices()) stored += v.key == "joao lima";
    EXPECT_EQ(stored, 1);

    l.embedding = std::nullopt;
    EXPECT_FALSE(Speakers::learn(l));
}

// A voice's stamp is compared with those of other machines (the cloud's copy, the knowledge
// base's): under a sync that follows the cloud's time, two hours behind this machine's clock, a
// voice learned here is stamped in the cloud's time, as a meeting's change is, and does not outrank
// one learned elsewhere after it.
TEST_F(SpeakersTest, ALearnedVoiceIsStampedInTheCloudsTimeWhenTheSyncKnowsIt) {
    struct CloudTime final : SyncMarks {
        void markDirty(const std::string&) override {}
        void markDeleted(const std::string&) override {}
        void markVoice(const std::string&) override {}
        std::optional<Date> changeTime() override { return now() - std::chrono::hours(2); }
    };
    struct SignedOutAfter {
        ~SignedOutAfter() { Store::shared().setSync(nullptr); }
    } signedOutAfter;
    Store::shared().setSync(std::make_shared<CloudTime>());
    auto learned = Speakers::learn({4, "Teresa Lopes", std::nullopt, "manual", true, std::vector<float>{1, 2}});
    ASSERT_TRUE(learned);
    const auto stamp = parseISO8601(learned->updated_at);
    ASSERT_TRUE(stamp) << learned->updated_at;
    const auto cloudNow = now() - std::chrono::hours(2);
    EXPECT_LT(*stamp, cloudNow + std::chrono::minutes(10)) << "stamped by this machine's clock: " << learned->updated_at;
    EXPECT_GT(*stamp, cloudNow - std::chrono::minutes(10)) << learned->updated_at;
}

// Stored voices come also from the knowledge base and the cloud: a count or values no model gives
// must not stop the user's confirmation from being learned, nor stop the program.
TEST_F(SpeakersTest, LearningOverAVoiceFromOutsideStoresWhatItReturns) {
    auto storedVoice = [](const std::string& key) -> std::optional<VoiceProfile> {
        for (auto& v : Store::shared().voices())
            if (v.key == key) return v;
        return std::nullopt;
    };
    const float big = 3e38f;
    addVoice("rita", "Rita", {big, big});
    VoiceProfile rita = *storedVoice("rita");
    rita.samples = 5;
    ASSERT_TRUE(Store::shared().saveVoice(rita, false));
    auto learned = Speakers::learn({1, "Rita", std::nullopt, "manual", true, std::vector<float>{0.5f, 0.5f}});
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->embedding, (std::vector<float>{0.5f, 0.5f}));  // the mean would overflow
    EXPECT_EQ(learned->samples, 6);
    ASSERT_TRUE(storedVoice("rita"));
    EXPECT_EQ(storedVoice("rita")->embedding, learned->embedding);

    // A voice that is not all numbers is not learned: it could be neither stored nor matched.
    EXPECT_FALSE(Speakers::learn(
        {2, "Nina", std::nullopt, "manual", true, std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 1}}));
    EXPECT_FALSE(storedVoice("nina"));

    addVoice("pedro", "Pedro", {1, 0});
    VoiceProfile pedro = *storedVoice("pedro");
    pedro.samples = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(Store::shared().saveVoice(pedro, false));
    learned = Speakers::learn({3, "Pedro", std::nullopt, "manual", true, std::vector<float>{0, 1}});
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->samples, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(storedVoice("pedro")->samples, learned->samples);
}

// The user confirms a name here while a pull lands the same person's voice, learned on another
// machine from three meetings: the confirmation refines the voice that landed, instead of writing
// the one read before it over it (and losing what the other machine learned).
TEST_F(SpeakersTest, AVoiceThatLandsWhileOneIsLearnedIsRefinedNotWrittenOver) {
    addVoice("lia", "Lia", {1, 1});
    struct SignedOutAfter {
        ~SignedOutAfter() { Store::shared().setSync(nullptr); }
    } signedOutAfter;
    auto landing = std::make_shared<test::WriteWhileStamping>();
    landing->write = [] {
        VoiceProfile pulled{"lia", "Lia", std::nullopt, Speakers::model, {3, 3}, 3, "2025-03-02T10:00:00Z"};
        ASSERT_TRUE(Store::shared().saveVoice(pulled, false));
    };
    Store::shared().setSync(landing);
    auto learned = Speakers::learn({0, "Lia", std::nullopt, "manual", true, std::vector<float>{0, 5}});
    ASSERT_TRUE(learned);
    EXPECT_FALSE(landing->write) << "nothing landed while the voice was learned";
    auto stored = Store::shared().voice("lia");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->samples, 4) << "the voice that landed was written over";
    EXPECT_EQ(stored->embedding, (std::vector<float>{2.25f, 3.5f}));
    EXPECT_EQ(learned->embedding, stored->embedding);
}

// A voice of another model under the person's key (pulled from the cloud or the knowledge base,
// learned by another version): confirming the person here stores this model's voice, which then
// names them; it is never averaged with the other model's values, whatever their length.
TEST_F(SpeakersTest, ConfirmingAPersonWhoseStoredVoiceIsOfAnotherModelLearnsThisModelsVoice) {
    struct Case {
        const char* name;
        std::vector<float> stored;
    };
    for (const Case& c : {Case{"Ana", {0.2f, 0.1f, 0.9f}}, Case{"Bia", {1.0f, 0.0f}}}) {
        SCOPED_TRACE(c.name);
        clearVoices();
        const std::string key = Speakers::key(c.name, std::nullopt);
        VoiceProfile other{key, c.name, std::nullopt, "another-model", c.stored, 4, "2025-03-01T10:00:00Z"};
        ASSERT_TRUE(Store::shared().saveVoice(other, false));
        const std::vector<float> heard{0.0f, 1.0f};
        auto learned = Speakers::learn({0, c.name, std::nullopt, "manual", true, heard});
        ASSERT_TRUE(learned);
        EXPECT_EQ(learned->model, Speakers::model);
        EXPECT_EQ(learned->embedding, heard);
        // The next meeting: a voice near the one confirmed is named from it.
        auto labels = Speakers::label({{0, {0.05f, 1.0f}}}, {0}, {}, "");
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0].name, c.name);
        EXPECT_EQ(labels[0].source, "voz");
    }
}

}  // namespace
}  // namespace sonavel
