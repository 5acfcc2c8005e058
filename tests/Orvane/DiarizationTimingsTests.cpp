/*
 * Pins down how diarization timings are printed, both as a compact key-value line and as a
 * multi-line report, and how options and timings pass through their base interfaces. The compact
 * form is parsed into a map, so its checks don't depend on field order, while the report is
 * compared character by character, tabs included. Further cases cover averages without a valid
 * chunk count, the number format of the audio length and the starting point of the clock.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <type_traits>

#include "Orvane/Diarizer.h"
#include "Orvane/Pyannote/PyannoteDiarizationOptions.h"
#include "Orvane/Pyannote/PyannoteDiarizationTimings.h"

using namespace orvane;

namespace {

// Parses "DiarizationTimings({k: v, k: v})" into a map; fails the test when the frame is wrong.
std::map<std::string, std::string> pairsOf(const std::string& text) {
    const std::string head = "DiarizationTimings({";
    const std::string tail = "})";
    // EXPECT is used throughout because the ASSERT macros return without a value, which doesn't
    // compile in a function that returns a map.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_GE(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    std::map<std::string, std::string> pairs;
    const std::string body = text.substr(head.size(), text.size() - head.size() - tail.size());
    size_t start = 0;
    // The loop runs once even for an empty body, which is then reported as a pair without a colon.
    // After the last pair, start becomes body.size() + 2 and ends the loop.
    while (start <= body.size()) {
        size_t end = body.find(", ", start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        const size_t colon = pair.find(": ");
        EXPECT_NE(colon, std::string::npos) << pair;
        if (colon != std::string::npos) {
            // emplace refuses a key that is already there, so a field printed twice fails here
            // instead of being hidden by the map.
            EXPECT_TRUE(pairs.emplace(pair.substr(0, colon), pair.substr(colon + 2)).second) << "duplicate " << pair;
        }
        start = end + 2;
    }
    return pairs;
}

}  // namespace

TEST(DiarizationTimingsTest, ZeroTimingsPrintZerosInBothForms) {
    const PyannoteDiarizationTimings timings;
    // Counts print as integers, durations with three decimals, and the audio length in its
    // shortest form with at least one decimal.
    const std::map<std::string, std::string> expected = {
        {"input_length", "0.0"},   {"num_chunks", "0"},          {"num_embeddings", "0"},
        {"num_speakers", "0"},     {"num_segmenter_workers", "0"}, {"num_embedder_workers", "0"},
        {"loading_time", "0.000"}, {"segmenter_time", "0.000"},   {"embedding_time", "0.000"},
        {"clustering_time", "0.000"}, {"total_time", "0.000"},
    };
    // Comparing whole maps also catches a missing or an additional field.
    EXPECT_EQ(pairsOf(timings.description()), expected);
    EXPECT_EQ(timings.debugDescription(),
              "---- Diarization Timings ----\nAudio Length: \t\t\t 0.0 seconds\nModel Load Time: \t\t 0.000 ms\n"
              "Total Time: \t\t\t 0.000 ms\nSegmenter:\n- Number of Chunks: \t\t 0\n- Total Time: \t\t\t 0.000 ms\n"
              "- Number of Workers: \t\t 0\n- Average Time per Chunk: \t 0.000 ms\nEmbedder:\n"
              "- Total Time: \t\t\t 0.000 ms\n- Number of Workers: \t\t 0\n- Average Time per Chunk: \t 0.000 ms\n"
              "Clustering:\n- Number of Embeddings: \t 0\n- Number of Speakers: \t\t 0\n"
              "- Clustering Time: \t\t 0.000 ms");
}

TEST(DiarizationTimingsTest, FilledTimingsPrintEveryFieldAndPerChunkAverages) {
    PyannoteDiarizationTimings timings;
    // Every field gets a different value, so two fields swapped in the output can't go unnoticed.
    timings.inputAudioSeconds = 12.5;
    timings.numberOfChunks = 4;
    timings.numberOfEmbeddings = 37;
    timings.numberOfSpeakers = 3;
    timings.numberOfSegmenterWorkers = 2;
    timings.numberOfEmbedderWorkers = 5;
    timings.pipelineStart = 787654321.25;  // never shown
    timings.modelLoading = 1.23456;
    timings.segmenterTime = 100;
    timings.embedderTime = 50;
    // Expected to print as 7.000, so a decimal that looks like a half step is not simply rounded
    // up. 1.23456 and 2345.6789 round to 1.235 and 2345.679.
    timings.clusteringTime = 7.0005;
    timings.fullPipeline = 2345.6789;

    const std::map<std::string, std::string> expected = {
        {"input_length", "12.5"},  {"num_chunks", "4"},          {"num_embeddings", "37"},
        {"num_speakers", "3"},     {"num_segmenter_workers", "2"}, {"num_embedder_workers", "5"},
        {"loading_time", "1.235"}, {"segmenter_time", "100.000"}, {"embedding_time", "50.000"},
        {"clustering_time", "7.000"}, {"total_time", "2345.679"},
    };
    const std::string text = timings.description();
    EXPECT_EQ(pairsOf(text), expected);
    EXPECT_EQ(text.find("787654321"), std::string::npos);

    // The embedder average is per chunk too, not per worker.
    EXPECT_EQ(timings.debugDescription(),
              "---- Diarization Timings ----\nAudio Length: \t\t\t 12.5 seconds\nModel Load Time: \t\t 1.235 ms\n"
              "Total Time: \t\t\t 2345.679 ms\nSegmenter:\n- Number of Chunks: \t\t 4\n"
              "- Total Time: \t\t\t 100.000 ms\n- Number of Workers: \t\t 2\n"
              "- Average Time per Chunk: \t 25.000 ms\nEmbedder:\n- Total Time: \t\t\t 50.000 ms\n"
              "- Number of Workers: \t\t 5\n- Average Time per Chunk: \t 12.500 ms\nClustering:\n"
              "- Number of Embeddings: \t 37\n- Number of Speakers: \t\t 3\n- Clustering Time: \t\t 7.000 ms");
}

TEST(DiarizationTimingsTest, AveragesAreZeroBelowOneChunk) {
    PyannoteDiarizationTimings timings;
    timings.numberOfChunks = -3;  // a nonsense count must not divide
    timings.segmenterTime = 90;
    timings.embedderTime = 30;
    const std::string text = timings.debugDescription();
    // Both average lines read the same, so each search includes the heading that follows, which
    // tells the segmenter's line from the embedder's. Dividing by -3 would have printed -30.000
    // and -10.000.
    EXPECT_NE(text.find("- Average Time per Chunk: \t 0.000 ms\nEmbedder:"), std::string::npos) << text;
    EXPECT_NE(text.find("- Average Time per Chunk: \t 0.000 ms\nClustering:"), std::string::npos) << text;
}

TEST(DiarizationTimingsTest, AudioLengthIsShortestRoundTripWithFraction) {
    // Whole numbers keep a ".0", and 1/3 shows the 16 digits needed to tell it from neighbouring
    // doubles. 123456789 is still written out in full.
    const std::pair<double, const char*> cases[] = {
        {60.0, "60.0"},     {12.5, "12.5"},          {0.1, "0.1"},       {1.0 / 3.0, "0.3333333333333333"},
        {3600.0, "3600.0"}, {30.000001, "30.000001"}, {-2.0, "-2.0"},   {0.25, "0.25"},
        // Very large and very small magnitudes take the exponent form.
        {1e16, "1e+16"},    {5e-05, "5e-05"},         {123456789.0, "123456789.0"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(PyannoteDiarizationTimings::shortestDecimal(value), text) << value;
        // Exact equality is intended: the printed text must read back as the very same double.
        EXPECT_EQ(std::stod(PyannoteDiarizationTimings::shortestDecimal(value)), value);
    }
    PyannoteDiarizationTimings timings;
    timings.inputAudioSeconds = 60;
    EXPECT_EQ(pairsOf(timings.description()).at("input_length"), "60.0");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(timings.debugDescription().rfind("---- Diarization Timings ----\nAudio Length: \t\t\t 60.0 seconds\n", 0),
              0u);
}

TEST(DiarizationTimingsTest, ReferenceDateIsTwoThousandOne) {
    // 2026-01-01 00:00:00 UTC is 1767225600 s after the Unix epoch; the run clock must be past it.
    EXPECT_GT(PyannoteDiarizationTimings::referenceDateNow(), 1767225600.0 - 978307200.0);
    EXPECT_LT(PyannoteDiarizationTimings::referenceDateNow(), 4102444800.0 - 978307200.0);  // before 2100
}

TEST(DiarizationTimingsTest, ResultCarriesTimingsThroughTheInterface) {
    auto timings = std::make_shared<PyannoteDiarizationTimings>();
    timings->numberOfSpeakers = 2;
    DiarizationResult result({{1, 0}, {0, 1}}, 58.9f, {}, timings);
    ASSERT_NE(result.timings, nullptr);
    // The call goes through the type that the result stores, so this shows that the concrete
    // description is reached. The cast below shows that callers can get back to the concrete
    // fields.
    EXPECT_EQ(pairsOf(result.timings->description()).at("num_speakers"), "2");
    EXPECT_NE(dynamic_cast<const PyannoteDiarizationTimings*>(result.timings.get()), nullptr);
}

TEST(DiarizationOptionsTest, DefaultsMeanNoOptionsAndEveryFieldIsKept) {
    const PyannoteDiarizationOptions defaults;
    // An unset optional differs from a zero value: it says that the caller made no choice.
    EXPECT_FALSE(defaults.numberOfSpeakers);
    EXPECT_FALSE(defaults.minActiveOffset);
    EXPECT_FALSE(defaults.clusterDistanceThreshold);
    EXPECT_FALSE(defaults.minClusterSize);
    EXPECT_TRUE(defaults.useExclusiveReconciliation);
    EXPECT_EQ(defaults.centroidSource, SpeakerCentroidSource::finalAssignment);
    EXPECT_TRUE(defaults.clipTimestamps.empty());

    // Arguments are positional and neighbouring ones convert into each other silently, so all the
    // numbers differ to expose a swapped pair.
    PyannoteDiarizationOptions options(3, 0.5f, 0.7f, 4, false, SpeakerCentroidSource::trainableOnly, {1.0f, 2.0f, 5.0f});
    // Comparing an optional with a plain value is false when it is unset, so this checks presence
    // and value together.
    EXPECT_EQ(options.numberOfSpeakers, 3);
    EXPECT_EQ(options.minActiveOffset, 0.5f);
    EXPECT_EQ(options.clusterDistanceThreshold, 0.7f);
    EXPECT_EQ(options.minClusterSize, 4);
    EXPECT_FALSE(options.useExclusiveReconciliation);
    EXPECT_EQ(options.centroidSource, SpeakerCentroidSource::trainableOnly);
    EXPECT_EQ(options.clipTimestamps, (std::vector<float>{1.0f, 2.0f, 5.0f}));
    // Fields stay changeable after construction, and a count can be taken back to unset.
    options.numberOfSpeakers.reset();
    options.clipTimestamps.push_back(9.0f);
    EXPECT_FALSE(options.numberOfSpeakers);
    EXPECT_EQ(options.clipTimestamps.size(), 4u);

    // Passed through the marker interface, a diarizer recognises its own options.
    const DiarizationOptions& marker = options;
    // The pointer form of dynamic_cast gives null on a type mismatch instead of throwing, so a
    // diarizer can test for options that aren't its own.
    EXPECT_NE(dynamic_cast<const PyannoteDiarizationOptions*>(&marker), nullptr);
    EXPECT_NE(std::hash<SpeakerCentroidSource>()(SpeakerCentroidSource::finalAssignment),
              std::hash<SpeakerCentroidSource>()(SpeakerCentroidSource::trainableOnly));
}
