/*
 * Checks the text that the SRT, VTT and JSON writers put on disk and how they behave when they
 * cannot write. The tests build small transcription results by hand, write them into a temporary
 * directory and read the files back. Subtitles are compared as exact text, while JSON is decoded
 * again and compared as a result. A failed write comes back in the returned value's error, whereas
 * a direct call to formatTime throws.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "Narvox/Utilities/ResultWriting.h"
#include "tests/support/TestSupport.h"

using namespace narvox;
namespace fs = std::filesystem;
using sonavel::test::readFile;

namespace {

TranscriptionSegment seg(float start, float end, std::string text,
                         std::optional<std::vector<WordTiming>> words = std::nullopt) {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.words = std::move(words);
    return s;
}

}  // namespace

TEST(ResultWriting, FormatTime) {
    WriteSRT w(".");
    struct Case {
        float seconds;
        bool hours;
        const char* marker;
        const char* expected;
    };
    // The fractions used are exact in a float, so no expected value depends on rounding: 65.25 s
    // is 1 min, 5 s and 250 ms. The flag only forces the hours field, since 3661.5 s shows its
    // hour without it. 100 hours widen that field to three digits.
    const Case cases[] = {
        {65.25f, false, ".", "01:05.250"},     {65.25f, true, ",", "00:01:05,250"},
        {3661.5f, false, ".", "01:01:01.500"}, {0, true, ",", "00:00:00,000"},
        {360000, true, ",", "100:00:00,000"},  {-1.5f, false, ".", "00:-1.500"},
        {1.0f, false, "%d", "00:01%d000"},  // the marker is copied, not interpreted
    };
    for (const auto& c : cases)
        EXPECT_EQ(w.formatTime(c.seconds, c.hours, c.marker), c.expected) << c.seconds;
    EXPECT_THROW(w.formatTime(std::numeric_limits<float>::infinity(), false, "."), std::invalid_argument);
}

TEST(ResultWriting, SubtitlesWithAndWithoutWords) {
    sonavel::test::TempDir dir;
    TranscriptionResult plain(" Olá", {seg(0, 2.5f, " Olá")});
    WriteSRT srt(dir.path().string());
    WriteVTT vtt(dir.path().string());

    auto out = srt.write(plain, "meeting");
    ASSERT_TRUE(out.succeeded()) << out.error;
    EXPECT_EQ(*out.url, "file://" + (dir.path() / "meeting.srt").string());
    EXPECT_EQ(readFile(dir / "meeting.srt"), "1\n00:00:00,000 --> 00:00:02,500\n Olá\n\n");
    ASSERT_TRUE(vtt.write(plain, "meeting").succeeded());
    EXPECT_EQ(readFile(dir / "meeting.vtt"), "WEBVTT\n\n00:00.000 --> 00:02.500\n Olá\n\n");

    // The first segment has word timings and gives one cue per word; the second has none and gives
    // a single cue. SRT numbers run on across segments, so that last cue is number 3.
    TranscriptionResult words(
        "",
        {seg(0, 2, " Bom dia", std::vector<WordTiming>{{" Bom", {1}, 0, 0.5f, 1}, {" dia", {2}, 0.5f, 2, 1}}),
         seg(3, 4.25f, " tudo bem?")});
    ASSERT_TRUE(srt.write(words, "words").succeeded());
    EXPECT_EQ(readFile(dir / "words.srt"),
              "1\n00:00:00,000 --> 00:00:00,500\n Bom\n\n"
              "2\n00:00:00,500 --> 00:00:02,000\n dia\n\n"
              "3\n00:00:03,000 --> 00:00:04,250\n tudo bem?\n\n");
    ASSERT_TRUE(vtt.write(words, "words").succeeded());
    EXPECT_EQ(readFile(dir / "words.vtt"),
              "WEBVTT\n\n00:00.000 --> 00:00.500\n Bom\n\n00:00.500 --> 00:02.000\n dia\n\n"
              "00:03.000 --> 00:04.250\n tudo bem?\n\n");

    TranscriptionResult empty;
    ASSERT_TRUE(srt.write(empty, "empty").succeeded());
    ASSERT_TRUE(vtt.write(empty, "empty").succeeded());
    EXPECT_EQ(readFile(dir / "empty.srt"), "");
    EXPECT_EQ(readFile(dir / "empty.vtt"), "WEBVTT\n\n");
    // No temporary files are left behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    // Three names in two formats make six files, so a leftover temporary file would raise the
    // count.
    EXPECT_EQ(files, 6u);
}

TEST(ResultWriting, JSONReadsBack) {
    sonavel::test::TempDir dir;
    TranscriptionResult r(
        " Olá", {seg(0, 2.5f, " Olá", std::vector<WordTiming>{{" Olá", {5}, 0, 2.5f, 0.5f}})}, "pt");
    auto out = WriteJSON(dir.path().string()).write(r, "result");
    ASSERT_TRUE(out.succeeded()) << out.error;
    const std::string text = readFile(dir / "result.json");
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty printed
    // Decoding instead of comparing text leaves key order and spacing free to change.
    auto back = TranscriptionResult::decode(text);
    EXPECT_EQ(back.segments(), r.segments());
    EXPECT_EQ(back.language(), "pt");
}

TEST(ResultWriting, FailuresAreReportedNotThrown) {
    sonavel::test::TempDir dir;
    TranscriptionResult r("x", {seg(0, 1, "x")});
    // This directory is not created, so the writers have nowhere to put their output.
    const std::string missing = (dir / "missing").string();
    std::vector<std::unique_ptr<ResultWriting>> writers;
    writers.push_back(std::make_unique<WriteJSON>(missing));
    writers.push_back(std::make_unique<WriteSRT>(missing));
    writers.push_back(std::make_unique<WriteVTT>(missing));
    for (const auto& writer : writers) {
        auto out = writer->write(r, "r");
        EXPECT_FALSE(out.succeeded());
        EXPECT_FALSE(out.error.empty());
    }

    // A non-finite time is refused, and an existing file is left as it was.
    std::ofstream(dir / "keep.srt") << "old";
    // The temporary stream above closes at the end of its statement, so "old" is on disk before
    // the writer runs.
    TranscriptionResult bad("x", {seg(0, std::numeric_limits<float>::infinity(), "x")});
    EXPECT_FALSE(WriteSRT(dir.path().string()).write(bad, "keep").succeeded());
    EXPECT_EQ(readFile(dir / "keep.srt"), "old");
    EXPECT_FALSE(WriteJSON(dir.path().string()).write(bad, "bad").succeeded());
    EXPECT_FALSE(fs::exists(dir / "bad.json"));
}
