/*
 * Checks that transcription words, segments and results keep their values when written to JSON and
 * read back, and that malformed or unwritable input raises CodingError. Two small builders make
 * segments and words with fixed filler values, so each test states just the fields it cares about.
 * Further tests cover equality together with hashing, changes to one result from several threads,
 * the layout of the timing report, and the order in which the fallback checks are applied.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Narvox/Core/DecodingResult.h"
#include "Narvox/Core/TranscriptionProgress.h"
#include "Narvox/Core/TranscriptionResult.h"
#include "Narvox/Utilities/CodingError.h"
#include "tests/support/TestSupport.h"

using namespace narvox;
using Json = nlohmann::ordered_json;

namespace {

// Leaving out words gives a segment whose word list is absent, which the coded form and equality
// both tell apart from an empty list. Two calls with the same arguments give equal segments,
// because the remaining fields are constants.
TranscriptionSegment segment(int64_t id, float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
    TranscriptionSegment s;
    s.id = id;
    s.seek = 0;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    // Three tokens per segment, with one log-probability map for each token, keyed by its id.
    // TimingReport relies on this count: two such segments must be reported as 6 tokens.
    s.tokens = {50364, 400, 50414};
    s.tokenLogProbs = {{{50364, -0.25f}}, {{400, -0.5f}}, {{50414, -0.125f}}};
    s.temperature = 0.2f;
    s.avgLogprob = -0.3f;
    s.compressionRatio = 1.25f;
    s.noSpeechProb = 0.01f;
    s.words = std::move(words);
    return s;
}

WordTiming word(std::string text, float start, float end) {
    return WordTiming{std::move(text), {1, 2}, start, end, 0.9f};
}

}  // namespace

TEST(WordTiming, CodedFormFromLiteral) {
    const char* literal = R"({"word":" olá","tokens":[1,2],"start":0.5,"end":1.25,"probability":0.75})";
    // 0.5, 1.25 and 0.75 are exact in binary, so the duration, 1.25 - 0.5, can be compared with
    // plain equality.
    WordTiming w = WordTiming::decode(literal);
    EXPECT_EQ(w.word, " olá");
    EXPECT_EQ(w.duration(), 0.75f);
    EXPECT_EQ(Json::parse(w.encode()), Json::parse(literal));
    EXPECT_EQ(w.encode(), literal);  // key order kept
    // The probability key is missing here; a word does not fall back to a default for it.
    EXPECT_THROW(WordTiming::decode(R"({"word":"a","tokens":[],"start":0,"end":1})"), CodingError);
}

// In a process whose locale writes a decimal comma (the desktop app's, for Brazilian users), the
// coded form still carries every number whole.
TEST(WordTiming, CodedFormUnderADecimalCommaLocale) {
    // Set up before any encoding, so that the calls below run under the comma locale. Without the
    // locale on the machine the test has nothing to prove and is skipped.
    sonavel::test::ProcessLocale locale("pt_BR.UTF-8");
    if (!locale.ok()) SONAVEL_SKIP_MISSING("localedef or the pt_BR locale sources (Debian's locales)");
    const WordTiming w{" olá", {1, 2}, 0.5f, 1.25f, 0.75f};
    EXPECT_EQ(w.encode(), R"({"word":" olá","tokens":[1,2],"start":0.5,"end":1.25,"probability":0.75})");
    const TranscriptionSegment s = segment(7, 12.34f, 15.5f, " Oi", std::vector<WordTiming>{w});
    // 12.34f and 0.2f have no exact binary form, so this round trip holds only if enough digits
    // are written to recover the same float.
    EXPECT_EQ(TranscriptionSegment::decode(s.encode()), s);
    const Json coded = Json::parse(s.encode());
    // Read back as a double, the number must be 12.34 itself. Widening the float to double before
    // printing would give about 12.34000015 and fail, so the writer has to use the short decimal
    // form of the float.
    EXPECT_EQ(coded["start"].get<double>(), 12.34);
    EXPECT_EQ(coded["temperature"].get<double>(), 0.2);
}

TEST(TranscriptionSegment, CodedFormAndWords) {
    const char* literal =
        R"({"id":3,"seek":480000,"start":30.0,"end":31.5,"text":" Bom dia","tokens":[50364,400],)"
        R"("tokenLogProbs":[{"50364":-0.25},{"400":-0.5}],"temperature":0.0,"avgLogprob":-0.3,)"
        R"("compressionRatio":1.2,"noSpeechProb":0.01})";
    // JSON object keys are strings, so decoding must turn "400" into the integer key that at(400)
    // looks up below.
    TranscriptionSegment s = TranscriptionSegment::decode(literal);
    EXPECT_EQ(s.seek, 480000);
    EXPECT_FALSE(s.words);
    EXPECT_EQ(s.tokenLogProbs[1].at(400), -0.5f);
    // The input has no words key, and writing must not invent one, neither as null nor as an empty
    // array.
    EXPECT_EQ(Json::parse(s.encode()), Json::parse(literal));
    EXPECT_FALSE(Json::parse(s.encode()).contains("words"));

    // A list that is present but empty is written as [], so a reader can tell "no words found"
    // from "words not given".
    s.words = std::vector<WordTiming>{};
    EXPECT_EQ(Json::parse(s.encode())["words"], Json::array());
    s.words = std::vector<WordTiming>{word(" Bom", 30, 30.5f), word(" dia", 30.5f, 31.5f)};
    EXPECT_EQ(TranscriptionSegment::decode(s.encode()), s);

    Json bad = Json::parse(literal);
    // "x" cannot be read as an integer token id, so the whole segment is rejected instead of the
    // entry being dropped.
    bad["tokenLogProbs"] = Json::parse(R"([{"x":1.0}])");
    EXPECT_THROW(TranscriptionSegment::decode(bad.dump()), CodingError);
    bad = Json::parse(literal);
    // Unlike words, noSpeechProb is required.
    bad.erase("noSpeechProb");
    EXPECT_THROW(TranscriptionSegment::decode(bad.dump()), CodingError);
    // Non-finite numbers cannot be written.
    s.avgLogprob = std::numeric_limits<float>::quiet_NaN();
    // JSON has no notation for NaN, and nlohmann's dump would write null in its place, so encode
    // has to raise the error itself.
    EXPECT_THROW(s.encode(), CodingError);
}

TEST(TranscriptionSegment, EqualityAndHashing) {
    auto a = segment(0, 0, 1, "ação");
    auto b = a;
    // The bytes differ from a's text, so equality must compare by canonical equivalence. The
    // literal is split because a hex escape swallows the hex digits after it: \xA7 followed
    // directly by a would be read as one longer escape.
    b.text =
        "ac\xCC\xA7"
        "a\xCC\x83"
        "o";  // the same text, decomposed
    EXPECT_EQ(a, b);
    // Equal segments must hash alike, or an unordered_set could hold both; the hash therefore has
    // to treat composed and decomposed text the same.
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(a), std::hash<TranscriptionSegment>{}(b));

    b = a;
    b.id = 1;
    EXPECT_NE(a, b);
    b = a;
    // The two zeros compare equal but have different bits, so a hash taken over the raw bits would
    // break the rule checked here.
    b.start = -0.0f;
    a.start = 0.0f;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(a), std::hash<TranscriptionSegment>{}(b));
    b = a;
    b.words = std::vector<WordTiming>{};
    EXPECT_NE(a, b);  // absent and empty differ
    b = a;
    b.noSpeechProb = std::numeric_limits<float>::quiet_NaN();
    // NaN is unequal to itself, and a segment holding one inherits that: it does not even equal
    // itself.
    EXPECT_NE(b, b);

    // The repeated a collapses into one entry and the segment with id 1 stays apart, which leaves
    // two.
    std::unordered_set<TranscriptionSegment> set{a, a, segment(1, 0, 1, "x")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(TranscriptionResult, CodedFormWritesNullSeekTime) {
    TranscriptionResult r(" Olá", {segment(0, 0.5f, 2.25f, " Olá")}, "pt");
    Json j = Json::parse(r.encode());
    std::vector<std::string> keys;
    // ordered_json iterates in the order the keys were written; the default nlohmann::json would
    // sort them and hide a wrong order.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "segments", "language", "timings", "seekTime"}));
    EXPECT_TRUE(j["seekTime"].is_null());

    TranscriptionResult back = TranscriptionResult::decode(r.encode());
    EXPECT_EQ(back.text(), " Olá");
    EXPECT_EQ(back.segments(), r.segments());
    EXPECT_EQ(back.timings(), r.timings());
    EXPECT_FALSE(back.seekTime());

    r.setSeekTime(30.0f);
    EXPECT_EQ(TranscriptionResult::decode(r.encode()).seekTime(), 30.0f);

    // j still holds the first encoding, where seekTime was null. For this type null is a valid
    // value but a missing key is an error.
    j.erase("seekTime");
    EXPECT_THROW(TranscriptionResult::decode(j.dump()), CodingError);
    // The value twin leaves the key out and reads it as absent.
    TranscriptionResultStruct s = TranscriptionResultStruct::decode(j.dump());
    EXPECT_FALSE(s.seekTime);
    EXPECT_FALSE(Json::parse(s.encode()).contains("seekTime"));
    s.seekTime = 1.5f;
    EXPECT_EQ(TranscriptionResultStruct::decode(s.encode()).seekTime, 1.5f);
}

TEST(TranscriptionResult, AllWordsSkipsSegmentsWithout) {
    TranscriptionResult empty;
    EXPECT_TRUE(empty.allWords().empty());
    // The middle segment has no word list. The joined "abc" shows both that it is passed over and
    // that words keep segment order.
    TranscriptionResult r(
        "", {segment(0, 0, 1, "ab", std::vector<WordTiming>{word("a", 0, .5f), word("b", .5f, 1)}),
             segment(1, 1, 2, "none"), segment(2, 2, 3, "c", std::vector<WordTiming>{word("c", 2, 3)})});
    auto words = r.allWords();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].word + words[1].word + words[2].word, "abc");
}

// Four threads append 250 segments each. If reading, changing and storing the list were not one
// step, two threads could start from the same list and one append would be lost, leaving fewer
// than 1000.
TEST(TranscriptionResult, ModifyIsAtomicPerField) {
    auto r = std::make_shared<TranscriptionResult>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([r] {
            for (int i = 0; i < 250; ++i)
                r->modifySegments([](auto& s) { s.push_back(TranscriptionSegment{}); });
        });
    }
    // All threads must be joined before the count is read; destroying a thread that is still
    // joinable would also end the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(r->segments().size(), 1000u);
}

TEST(TranscriptionResult, TimingReport) {
    TranscriptionResult r;
    const std::string report = r.timingReport();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = report.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(report.substr(start, nl - start));
    // The text after the last newline is a line too. A report ending in a newline would add an
    // empty one here and break the count of 30.
    lines.push_back(report.substr(start));
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines[0], "---- Transcription Timings ----");
    EXPECT_EQ(lines[15], "-------------------------------");
    EXPECT_EQ(lines[24], "Time to first token:           0.00 seconds");
    EXPECT_EQ(lines[25], "Total Tokens:                  0");
    EXPECT_EQ(lines[29], "Fallbacks:                     0.0");
    EXPECT_NE(lines[1].find("nan"), std::string::npos);  // a zero total gives not-a-number shares

    TranscriptionTimings t;
    // Chosen to give round figures: encoding takes 0.5 s over 2 runs, so 250 ms each and 25% of
    // the 2 s pipeline. Tokens per second is 100 loops / 2 s = 50, divided by the full pipeline
    // and not by the 1 s decoding loop. The real time factor is 2 / 8 and the speed factor 8 / 2.
    t.fullPipeline = 2;
    t.decodingLoop = 1;
    t.totalDecodingLoops = 100;
    t.inputAudioSeconds = 8;
    t.totalDecodingFallbacks = 2;
    t.encoding = 0.5;
    t.totalEncodingRuns = 2;
    r.setTimings(t);
    r.setSegments({segment(0, 0, 1, "x"), segment(1, 1, 2, "y")});
    const std::string busy = r.timingReport();
    EXPECT_NE(busy.find("Encoding:              500.00 ms /      2 runs (  250.00 ms/run) 25.00%"),
              std::string::npos);
    EXPECT_NE(busy.find("Total Tokens:                  6"), std::string::npos);
    EXPECT_NE(busy.find("Tokens per Second:             50.00 tok/s"), std::string::npos);
    EXPECT_NE(busy.find("Real Time Factor:              0.250"), std::string::npos);
    EXPECT_NE(busy.find("Speed Factor:                  4.000"), std::string::npos);
    EXPECT_NE(busy.find("Fallbacks:                     2.0"), std::string::npos);
}

TEST(DecodingFallback, FirstTestThatHoldsDecides) {
    DecodingOptions defaults;
    struct Case {
        bool firstTokenTooLow;
        float noSpeech, compression, avgLogProb;
        std::optional<std::pair<bool, std::string>> expected;
    };
    // The values in the first rows would trip several checks at once, so the expected reason shows
    // which comes first: first token, silence, compression, then log probability. Silence yields a
    // decision that asks for no fallback. In the last row NaN fails every ordered comparison, so
    // it does not count as silence.
    const Case cases[] = {
        {true, 0.9f, 9, -9, std::make_pair(true, "firstTokenLogProbThreshold")},
        {false, 0.9f, 9, -9, std::make_pair(false, "silence")},
        {false, 0.1f, 2.5f, -9, std::make_pair(true, "compressionRatioThreshold")},
        {false, 0.1f, 2.4f, -0.5f, std::nullopt},  // equal to the threshold does not trigger
        {false, 0.1f, 1.0f, -1.5f, std::make_pair(true, "logProbThreshold")},
        {false, std::numeric_limits<float>::quiet_NaN(), 1.0f, -0.5f, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got =
            DecodingFallback::decide(defaults, c.firstTokenTooLow, c.noSpeech, c.compression, c.avgLogProb);
        // Must stop the test on a mismatch, since expected is dereferenced below after testing got
        // alone.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->needsFallback, c.expected->first);
            EXPECT_EQ(got->fallbackReason, c.expected->second);
        }
    }
    // An unset threshold switches its check off, so even extreme values give no decision.
    DecodingOptions none({.compressionRatioThreshold = std::nullopt,
                          .logProbThreshold = std::nullopt,
                          .firstTokenLogProbThreshold = std::nullopt,
                          .noSpeechThreshold = std::nullopt});
    EXPECT_FALSE(DecodingFallback::decide(none, false, 1, 100, -100));
}

TEST(TranscriptionState, Descriptions) {
    EXPECT_EQ(description(TranscriptionState::convertingAudio), "Converting Audio");
    EXPECT_EQ(description(TranscriptionState::finished), "Finished");
    DecodingResult empty = DecodingResult::emptyResults();
    EXPECT_TRUE(empty.text.empty());
    EXPECT_FALSE(empty.cache || empty.timings || empty.fallback);
}

TEST(TranscriptionResult, ReadsAndWritesLiteralJSON) {
    std::string timings = "{";
    double v = 0.5;
    // Each field gets its own value in steps of 0.25, so two swapped fields would be noticed, and
    // all of them are exact in binary. The comma is added once the text is longer than the opening
    // brace.
    for (const auto& f : TranscriptionTimings::fields()) {
        timings += (timings.size() > 1 ? "," : "") + std::string("\"") + std::string(f.name) +
                   "\":" + nlohmann::json(v).dump();
        v += 0.25;
    }
    timings += "}";
    const std::string literal =
        R"({"text":" Olá, tudo bem?","segments":[{"id":0,"seek":0,"start":0.0,"end":1.5,"text":" Olá,",)"
        R"("tokens":[50364,2422],"tokenLogProbs":[{"50364":-0.125},{"2422":-0.5}],"temperature":0.0,)"
        R"("avgLogprob":-0.3125,"compressionRatio":0.75,"noSpeechProb":0.015625,"words":[{"word":" Olá,",)"
        R"("tokens":[2422],"start":0.0,"end":1.5,"probability":0.875}]}],"language":"pt","timings":)" +
        timings + R"(,"seekTime":30.0})";
    TranscriptionResult r = TranscriptionResult::decode(literal);
    EXPECT_EQ(r.language(), "pt");
    EXPECT_EQ(r.seekTime(), 30.0f);
    EXPECT_EQ(r.timings().pipelineStart, 0.5);
    // fullPipeline sits at index 32 in fields(), so its value is 0.5 + 8 = 8.5.
    EXPECT_EQ(r.timings().fullPipeline, 0.5 + 32 * 0.25);
    ASSERT_EQ(r.allWords().size(), 1u);
    EXPECT_EQ(Json::parse(r.encode()), Json::parse(literal));
    EXPECT_EQ(Json::parse(TranscriptionTimings::decode(timings).encode()), Json::parse(timings));
}
