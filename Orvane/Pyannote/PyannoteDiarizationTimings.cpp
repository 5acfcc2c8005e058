/*
 * Turns the counts and stage times of one diarization into text, and supplies the clock they are
 * measured with. The compact form and the multi-line report share two number formats: three fixed
 * decimals for times, and the shortest exact decimal for the audio length. Formatting reads the
 * fields without changing them.
 */
#include "Orvane/Pyannote/PyannoteDiarizationTimings.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// snprintf returns the length it wanted to write, which may exceed the buffer, so the length is
// capped at 511 characters. A formatting failure gives an empty string.
std::string fixed3(double value) {
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, "%.3f", value);
    if (n < 0) return {};
    return std::string(buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer - 1)));
}

}  // namespace

// NaN, infinities and zeros are handled first so that their spelling is fixed here, including the
// sign of negative zero.
std::string PyannoteDiarizationTimings::shortestDecimal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Very large and very small magnitudes read better in exponent form, as "1e+16" or "5e-05".
    const bool exponent = magnitude >= 9007199254740992.0 || magnitude < 1e-4;
    // Without a precision argument, to_chars writes the fewest digits that read back to the same
    // value. In fixed form 60 comes out as "60" and gets ".0" below, while 0.00005 takes the
    // exponent form "5e-05".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (!exponent && text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Shifts the system clock to the 2001 epoch: 978307260 Unix seconds become 60.0. The system clock
// can be adjusted while running, so differences between two readings follow such changes.
double PyannoteDiarizationTimings::referenceDateNow() {
    // The Unix epoch is 978,307,200 s before 1 January 2001, UTC.
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - 978307200.0;
}

// The values are rendered into a local list first, so the separator logic stays in one loop and a
// new entry needs only one more pair.
std::string PyannoteDiarizationTimings::description() const {
    const std::vector<std::pair<std::string_view, std::string>> pairs = {
        {"input_length", shortestDecimal(inputAudioSeconds)},
        {"num_chunks", std::to_string(numberOfChunks)},
        {"num_embeddings", std::to_string(numberOfEmbeddings)},
        {"num_speakers", std::to_string(numberOfSpeakers)},
        {"num_segmenter_workers", std::to_string(numberOfSegmenterWorkers)},
        {"num_embedder_workers", std::to_string(numberOfEmbedderWorkers)},
        {"loading_time", fixed3(modelLoading)},
        {"segmenter_time", fixed3(segmenterTime)},
        {"embedding_time", fixed3(embedderTime)},
        {"clustering_time", fixed3(clusteringTime)},
        {"total_time", fixed3(fullPipeline)},
    };
    std::string text = "DiarizationTimings({";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) text += ", ";
        text += pairs[i].first;
        text += ": ";
        text += pairs[i].second;
    }
    text += "})";
    return text;
}

// With no chunks both averages are 0 instead of a division by zero. A segmenter time of 1200 ms
// over 40 chunks prints 30.000. Stage times are summed over parallel workers, so the embedder
// total can exceed the total run time.
std::string PyannoteDiarizationTimings::debugDescription() const {
    // Both averages are per chunk, the embedder's too.
    const double segmenterAverage = numberOfChunks < 1 ? 0.0 : segmenterTime / static_cast<double>(numberOfChunks);
    const double embedderAverage = numberOfChunks < 1 ? 0.0 : embedderTime / static_cast<double>(numberOfChunks);
    std::string text;
    text += "---- Diarization Timings ----\nAudio Length: \t\t\t " + shortestDecimal(inputAudioSeconds);
    text += " seconds\nModel Load Time: \t\t " + fixed3(modelLoading);
    text += " ms\nTotal Time: \t\t\t " + fixed3(fullPipeline);
    text += " ms\nSegmenter:\n- Number of Chunks: \t\t " + std::to_string(numberOfChunks);
    text += "\n- Total Time: \t\t\t " + fixed3(segmenterTime);
    text += " ms\n- Number of Workers: \t\t " + std::to_string(numberOfSegmenterWorkers);
    text += "\n- Average Time per Chunk: \t " + fixed3(segmenterAverage);
    text += " ms\nEmbedder:\n- Total Time: \t\t\t " + fixed3(embedderTime);
    text += " ms\n- Number of Workers: \t\t " + std::to_string(numberOfEmbedderWorkers);
    text += "\n- Average Time per Chunk: \t " + fixed3(embedderAverage);
    text += " ms\nClustering:\n- Number of Embeddings: \t " + std::to_string(numberOfEmbeddings);
    text += "\n- Number of Speakers: \t\t " + std::to_string(numberOfSpeakers);
    text += "\n- Clustering Time: \t\t " + fixed3(clusteringTime);
    text += " ms";
    return text;
}

}  // namespace orvane
