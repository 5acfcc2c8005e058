/*
 * Checks how long audio is split into chunks for transcription, both from samples held in memory
 * and from files loaded piece by piece. Signals with known loud and silent stretches go into the
 * chunker, and the resulting offsets and lengths are compared as sample ranges at 16 kHz, where
 * 480000 samples are 30 s. When loading from a file, a chunk holds its slot until the consumer
 * signals completion, and the producer waits once the slots are used up. The last test drives that
 * slot control by itself with two competing threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Narvox/Core/Audio/IncrementalLoadController.h"
#include "Narvox/Core/Audio/VADAudioChunker.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Audio/AudioFile.h"
#include "tests/Narvox/Audio/AudioTestSupport.h"

namespace narvox {
namespace {

using sonavel::test::TempDir;
using test::quote;
using test::sh;

// A half-open range of samples, so one chunk's end equals the next one's start when nothing is
// lost or doubled. GoogleTest picks up PrintTo to show readable ranges on a failure.
struct Span {
    int64_t start;
    int64_t end;
    bool operator==(const Span&) const = default;
    friend void PrintTo(const Span& s, std::ostream* out) { *out << "[" << s.start << ", " << s.end << ")"; }
};

// Reduces each chunk to its place in the source: the offset where it starts and that offset plus
// its sample count. A chunk at 323200 with 376800 samples becomes [323200, 700000).
std::vector<Span> spans(const std::vector<AudioChunk>& chunks) {
    std::vector<Span> out;
    for (const auto& c : chunks) out.push_back({c.seekOffsetIndex, c.seekOffsetIndex + int64_t(c.audioSamples.size())});
    return out;
}

std::vector<float> ramp(size_t n, float level) {
    // Loud everywhere, and each sample identifiable.
    std::vector<float> x(n);
    // The sign flips with each sample and the magnitude climbs from level to just under 1.1 times
    // level, starting over after 1000 samples. No magnitude falls below level, so no stretch can
    // pass for silence by chance.
    for (size_t i = 0; i < n; ++i) x[i] = (i % 2 ? level : -level) * (1.0f + float(i % 1000) * 1e-4f);
    return x;
}

// Clip times are a flat list in seconds, read as pairs of start and end; a start left without an
// end runs to the end of the audio.
DecodingOptions withClips(std::vector<float> clips) {
    DecodingOptions::Arguments a;
    a.clipTimestamps = std::move(clips);
    return DecodingOptions(a);
}

TEST(VADAudioChunker, CutsInTheMiddleOfTheLongestSilence) {
    VADAudioChunker chunker;
    const auto shortAudio = ramp(480000, 0.5f);
    EXPECT_EQ(spans(chunker.chunkAll(shortAudio, 480000, std::nullopt)), (std::vector<Span>{{0, 480000}}));

    const std::vector<float> silence(960000, 0.0f);
    // In silence throughout, each cut falls 360000 samples after the last, the midpoint of the
    // second half of a full chunk: (240000 + 480000) / 2 = 360000. The 240000 samples left after
    // 720000 fit in one chunk and stay whole.
    EXPECT_EQ(spans(chunker.chunkAll(silence, 480000, std::nullopt)),
              (std::vector<Span>{{0, 360000}, {360000, 720000}, {720000, 960000}}));

    // Speech with one pause of 0.5 s at 20 s: the cut lands in its middle frame.
    auto speech = ramp(700000, 0.5f);
    // The pause covers five frames of 1600 samples, and the middle one starts at 320000 + 2 * 1600
    // = 323200.
    std::fill(speech.begin() + 320000, speech.begin() + 328000, 0.0f);
    const auto chunks = chunker.chunkAll(speech, 480000, std::nullopt);
    ASSERT_EQ(spans(chunks), (std::vector<Span>{{0, 323200}, {323200, 700000}}));
    EXPECT_TRUE(std::equal(chunks[1].audioSamples.begin(), chunks[1].audioSamples.end(), speech.begin() + 323200));
}

// The audio after the last cut is speech too: it is kept, not dropped, in a chunk longer than the
// padding, since the transcription decodes no window of a second or less.
TEST(VADAudioChunker, KeepsTheRemainderAfterTheLastCut) {
    VADAudioChunker chunker;
    const auto loud = ramp(481000, 0.5f);
    const auto chunks = chunker.chunkAll(loud, 480000, std::nullopt);
    // A cut at 480000 would leave only 1000 samples. The cut comes earlier, so that 481000 -
    // 464999 = 16001 remain, one more than the 16000 of padding.
    ASSERT_EQ(spans(chunks), (std::vector<Span>{{0, 464999}, {464999, 481000}}));
    EXPECT_EQ(chunks[1].audioSamples, std::vector<float>(loud.begin() + 464999, loud.end()));
    // A pause whose middle lies within the last second is not where the cut goes: the cut lands in the
    // longest pause that leaves more than a second after it.
    auto paused = ramp(490000, 0.5f);
    std::fill(paused.begin() + 400000, paused.begin() + 408000, 0.0f);  // 0.5 s at 25 s
    // The middle of this pause is 477600, which would leave 12400 samples, too few to decode. So
    // the pause at 400000 is used, although this one is longer.
    std::fill(paused.begin() + 470400, paused.begin() + 484800, 0.0f);  // 0.9 s ending 0.325 s before the end
    EXPECT_EQ(spans(chunker.chunkAll(paused, 480000, std::nullopt)),
              (std::vector<Span>{{0, 403399}, {403399, 490000}}));
    // Every sample is in exactly one chunk, and every chunk is longer than the padding, whatever the length.
    for (size_t n : {481000u, 495000u, 496000u, 700000u, 959999u, 960001u, 975000u, 1000001u}) {
        // The lengths sit around the limits: 496000 is one full chunk plus exactly 16000, a
        // remainder still too short, while 960001 is two full chunks plus one sample. The trace
        // names the length when a check fails.
        SCOPED_TRACE(n);
        const auto audio = ramp(n, 0.3f);
        const auto got = spans(chunker.chunkAll(audio, 480000, std::nullopt));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().start, 0);
        EXPECT_EQ(got.back().end, int64_t(n));
        for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].start, got[i - 1].end);
        for (const auto& span : got) {
            EXPECT_GT(span.end - span.start, 16000);
            EXPECT_LE(span.end - span.start, 480000);
        }
    }
}

TEST(VADAudioChunker, ClipTimestampsAreHeldToTheAudio) {
    VADAudioChunker chunker;
    const auto audio = ramp(500000, 0.5f);
    // A clip reaching past the end is cut at the end of the audio.
    EXPECT_EQ(spans(chunker.chunkAll(audio, 480000, withClips({0.0f, 40.0f}))),
              (std::vector<Span>{{0, 480000}, {480000, 500000}}));
    // The clip from 2 s to 3 s is exactly one second long and gives nothing. The unpaired 10 s
    // becomes 10 * 16000 = 160000 and runs to the end, and those 340000 samples need no cut.
    EXPECT_EQ(spans(chunker.chunkAll(audio, 480000, withClips({2.0f, 3.0f, 10.0f}))),
              (std::vector<Span>{{160000, 500000}}));
    // Clips of one second or less give nothing; one that starts past the end and is longer is an error.
    EXPECT_TRUE(chunker.chunkAll(audio, 480000, withClips({0.0f, 1.0f})).empty());
    // A start of 31.5 s is sample 504000, past the 500000 available, yet the clip is only half a
    // second long, so it gives nothing rather than an error.
    EXPECT_TRUE(chunker.chunkAll(audio, 480000, withClips({31.5f, 32.0f})).empty());
    for (std::vector<float> clips : {std::vector<float>{40.0f, 50.0f}, std::vector<float>{-5.0f, 10.0f}}) {
        try {
            chunker.chunkAll(audio, 480000, withClips(clips));
            ADD_FAILURE() << clips[0];
        } catch (const WhisperError& e) {
            EXPECT_EQ(e.errorCase(), WhisperError::Case::audioProcessingFailed);
            EXPECT_EQ(e.message(), "startIndex is outside the buffer size");
        }
    }
    EXPECT_THROW(chunker.chunkAll(audio, 0, std::nullopt), WhisperError);
}

TEST(VADAudioChunker, MovesChunkResultsOntoTheWholeTimeline) {
    test::LogCapture log;
    TranscriptionSegment segment;
    segment.seek = 0;
    segment.start = 1.0f;
    segment.end = 2.5f;
    segment.words = std::vector<WordTiming>{{"hi", {1}, 1.0f, 1.5f, 0.9f}};
    TranscriptionSegment plain;
    plain.start = 3.0f;
    plain.end = 4.0f;
    auto result = std::make_shared<TranscriptionResult>("hi", std::vector<TranscriptionSegment>{segment, plain});
    // Outcomes and chunks are matched by position. The failed first outcome still takes the place
    // of the chunk at 0, so the good result belongs to the chunk at 480000, which is 30 s in.
    const std::vector<AudioChunk> chunks{AudioChunk(0, {}), AudioChunk(480000, {})};
    const std::vector<ChunkTranscriptionOutcome> outcomes{
        std::make_exception_ptr(WhisperError::decodingFailed("Decoding failed")),
        std::vector<std::shared_ptr<TranscriptionResult>>{result}};
    VADAudioChunker chunker;
    const auto moved = chunker.updateSeekOffsetsForResults(outcomes, chunks);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0], result);
    EXPECT_EQ(result->seekTime(), 30.0f);
    const auto segments = result->segments();
    // Sample positions move by 480000 and times by 480000 / 16000 = 30 s, so 1.0 to 2.5 becomes
    // 31.0 to 32.5, and the word inside shifts by the same amount.
    EXPECT_EQ(segments[0].seek, 480000);
    EXPECT_FLOAT_EQ(segments[0].start, 31.0f);
    EXPECT_FLOAT_EQ(segments[0].end, 32.5f);
    EXPECT_FLOAT_EQ((*segments[0].words)[0].start, 31.0f);
    EXPECT_FLOAT_EQ((*segments[0].words)[0].end, 31.5f);
    EXPECT_FLOAT_EQ(segments[1].start, 33.0f);
    EXPECT_FALSE(segments[1].words.has_value());
    EXPECT_TRUE(log.contains("Error transcribing chunk 0: Decoding failed"));
    EXPECT_TRUE(chunker.updateSeekOffsetsForResults({}, chunks).empty());
}

// Speech made with espeak-ng, with pauses of known length between utterances.
struct SpeechFixture {
    std::filesystem::path path;
    std::vector<float> samples;
};

// Each sentence is spoken into its own file, converted to 16 kHz mono and followed by 1.5 s of
// silence, then all are joined into meeting.wav. A command that fails marks the test as failed but
// returns only from sh, so this function runs on, and the caller's size check has to catch missing
// samples.
SpeechFixture makeSpeechWithPauses(const TempDir& dir) {
    const char* sentences[] = {
        "The quarterly review covered revenue, hiring plans and the new office in the north of the city, "
        "and everyone agreed that the schedule was tight but possible.",
        "Next we discussed the customer feedback from the pilot program, which was mostly positive, although "
        "several people asked for better search and faster exports.",
        "Finally the team decided to move the launch by two weeks, to write the migration guide first, and to "
        "meet again on Thursday morning to confirm the budget.",
        "Before closing, the chair thanked the guests for joining from three time zones and promised to share "
        "the notes and the recording with every participant by the end of the day.",
    };
    std::string parts;
    int i = 0;
    for (const char* sentence : sentences) {
        const auto raw = dir / ("s" + std::to_string(i) + ".wav");
        const auto seg = dir / ("p" + std::to_string(i) + ".wav");
        sh("espeak-ng -s 150 -w " + quote(raw) + " \"" + sentence + "\"");
        sh("sox " + quote(raw) + " -r 16000 -c 1 -b 16 " + quote(seg) + " pad 0 1.5");
        parts += quote(seg) + " ";
        ++i;
    }
    SpeechFixture fixture;
    fixture.path = dir / "meeting.wav";
    sh("sox " + parts + quote(fixture.path));
    sh("sox " + quote(fixture.path) + " -t f32 " + quote(dir / "meeting.f32"));
    fixture.samples = test::readRawF32(dir / "meeting.f32");
    return fixture;
}

// Tells whether the 800 samples on either side of index, 50 ms at 16 kHz, all stay within 0.01 in
// magnitude. The window is clamped to the audio, so index 300 checks samples 0 to 1099.
bool silentAround(const std::vector<float>& x, int64_t index) {
    for (int64_t i = std::max<int64_t>(0, index - 800); i < std::min<int64_t>(int64_t(x.size()), index + 800); ++i) {
        if (std::fabs(x[size_t(i)]) > 0.01f) return false;
    }
    return true;
}

TEST(VADAudioChunker, CutsRealSpeechInItsPauses) {
    if (!sonavel::test::haveProgram("espeak-ng")) SONAVEL_SKIP_MISSING("espeak-ng is not installed");
    TempDir dir;
    const SpeechFixture fixture = makeSpeechWithPauses(dir);
    ASSERT_GT(fixture.samples.size(), 600000u);
    const auto chunks = VADAudioChunker().chunkAll(fixture.samples, 480000, std::nullopt);
    ASSERT_GE(chunks.size(), 2u);
    for (size_t i = 1; i < chunks.size(); ++i) {
        EXPECT_TRUE(silentAround(fixture.samples, chunks[i].seekOffsetIndex)) << "cut at " << chunks[i].seekOffsetIndex;
        EXPECT_LE(chunks[i].audioSamples.size(), 480000u);
    }
    EXPECT_EQ(spans(chunks).back().end, int64_t(fixture.samples.size()));

    // Loaded incrementally in short slices, the same file arrives whole, in order, cut in pauses.
    auto stream = AudioProcessor::loadFileIncrementally(fixture.path.string(), AudioInputOptions::ChannelMode::sumChannels(),
                                                        7.0, 2, 240000);
    // Counting the samples received gives the offset that the next chunk must carry, so a gap, an
    // overlap or a swapped chunk shows up at once.
    int64_t expectedOffset = 0;
    std::vector<float> joined;
    while (auto chunk = stream.next()) {
        EXPECT_EQ(chunk->audioChunk.seekOffsetIndex, expectedOffset);
        if (expectedOffset > 0) {
            EXPECT_TRUE(silentAround(fixture.samples, expectedOffset)) << expectedOffset;
        }
        EXPECT_LE(chunk->audioChunk.audioSamples.size(), 240000u);
        expectedOffset += int64_t(chunk->audioChunk.audioSamples.size());
        joined.insert(joined.end(), chunk->audioChunk.audioSamples.begin(), chunk->audioChunk.audioSamples.end());
        // Without this signal the loop would stall once the two slots were taken.
        chunk->completionSignal();
    }
    // Exact equality can be asked for because meeting.wav is already 16 kHz mono, so nothing has
    // to be resampled or mixed.
    EXPECT_EQ(joined, fixture.samples);
}

TEST(IncrementalLoading, RefusesBadArgumentsBeforeStarting) {
    TempDir dir;
    sh("sox -n -r 16000 -c 1 " + quote(dir / "a.wav") + " synth 1 sine 300");
    const std::string good = (dir / "a.wav").string();
    const std::string missing = (dir / "none.wav").string();
    // Each row has a single bad argument, so its message can be traced to that argument. A chunk
    // length of 16000 is refused because the limit must be exceeded, not just met.
    struct Case {
        std::string path;
        double duration;
        int64_t buffered;
        int64_t maxChunk;
        std::string message;
    } cases[] = {
        {good, 0.0, 2, 480000, "Incremental chunk duration must be greater than 0"},
        {good, -1.0, 2, 480000, "Incremental chunk duration must be greater than 0"},
        {good, INFINITY, 2, 480000, "Incremental chunk duration must be greater than 0"},
        {good, NAN, 2, 480000, "Incremental chunk duration must be greater than 0"},
        {good, 120.0, 0, 480000, "Incremental chunk buffer size must be greater than 0"},
        {good, 120.0, 2, 16000, "Incremental max chunk length must be greater than 16000 samples"},
        {missing, 120.0, 2, 480000, "Audio file not found at path: " + missing},
    };
    for (const auto& c : cases) {
        try {
            AudioProcessor::loadFileIncrementally(c.path, AudioInputOptions::ChannelMode::sumChannels(), c.duration,
                                                  c.buffered, c.maxChunk);
            ADD_FAILURE() << c.message;
        } catch (const WhisperError& e) {
            EXPECT_EQ(e.errorCase(), WhisperError::Case::loadAudioFailed);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(IncrementalLoading, EmptyAndShortFiles) {
    TempDir dir;
    sh("sox -n -r 16000 -c 1 " + quote(dir / "empty.wav") + " trim 0 0");
    sh("sox -n -r 44100 -c 2 " + quote(dir / "short.flac") + " synth 3 sine 300");
    auto empty = AudioProcessor::loadFileIncrementally((dir / "empty.wav").string());
    EXPECT_FALSE(empty.next());
    auto shortStream = AudioProcessor::loadFileIncrementally((dir / "short.flac").string());
    auto chunk = shortStream.next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->audioChunk.seekOffsetIndex, 0);
    // 3 s of stereo at 44100 Hz, 132300 frames, come out as 3 * 16000 = 48000 mono samples.
    EXPECT_EQ(chunk->audioChunk.audioSamples.size(), 48000u);
    chunk->completionSignal();
    EXPECT_FALSE(shortStream.next());
}

// Delivered chunks wait for the consumer: without completion signals the producer stops after the slots.
TEST(IncrementalLoading, SlotsBoundWhatIsOutstanding) {
    TempDir dir;
    sh("sox -n -r 16000 -c 1 " + quote(dir / "tone.wav") + " synth 40 sine 300 vol 0.5");
    auto stream = AudioProcessor::loadFileIncrementally((dir / "tone.wav").string(),
                                                        AudioInputOptions::ChannelMode::sumChannels(), 4.0, 2, 32000);
    // 40 s of loud tone in chunks of 2 s: 20 chunks in all.
    auto first = stream.next();
    auto second = stream.next();
    ASSERT_TRUE(first && second);
    // The blocking call runs on its own thread so the test can watch it wait. The future is
    // declared after stream and its destructor waits for the call, so the captured reference stays
    // valid.
    auto third = std::async(std::launch::async, [&] { return stream.next(); });
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Releasing one slot lets one more chunk through. The third starts at 2 * 32000 = 64000, right
    // after the two already delivered.
    first->completionSignal();
    ASSERT_EQ(third.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto thirdChunk = third.get();
    ASSERT_TRUE(thirdChunk);
    EXPECT_EQ(thirdChunk->audioChunk.seekOffsetIndex, 64000);
    auto fourth = std::async(std::launch::async, [&] { return stream.next(); });
    EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Leaving the stream while the producer waits for a slot ends it without an error.
    stream.cancel();
    ASSERT_EQ(fourth.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NO_THROW(fourth.get());
    EXPECT_FALSE(stream.next());
}

TEST(IncrementalLoadController, HandsSlotsOutInOrderAndWakesEveryoneOnTermination) {
    IncrementalLoadController controller(1);
    controller.requestChunkSlot();
    EXPECT_EQ(controller.activeChunks(), 1);
    std::atomic<int> order{0};
    int firstDone = 0;
    int secondDone = 0;
    // Each producer is queued before the next starts: on a loaded machine a pause was not enough,
    // the second came first and took the slot, and the first waited for good.
    auto queued = [&](std::size_t count) {
        while (controller.waitingProducers() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::jthread a([&] {
        controller.requestChunkSlot();
        firstDone = ++order;
    });
    queued(1);
    std::jthread b([&] {
        controller.requestChunkSlot();
        secondDone = ++order;
    });
    queued(2);
    EXPECT_EQ(order.load(), 0);
    // The freed slot goes to the producer that has waited longest. That is why the count of active
    // chunks is 1 again after the join, while b is still waiting.
    controller.signalChunkConsumed();
    a.join();
    EXPECT_EQ(firstDone, 1);
    EXPECT_EQ(controller.activeChunks(), 1);
    controller.resumeWaitingProducers();
    b.join();
    EXPECT_EQ(secondDone, 2);
    EXPECT_EQ(controller.activeChunks(), 1);  // a slot taken after termination is not counted
    controller.signalChunkConsumed();
    controller.signalChunkConsumed();  // nothing below zero
    EXPECT_EQ(controller.activeChunks(), 0);
    controller.requestChunkSlot();  // terminated: returns at once without a slot
    EXPECT_EQ(controller.activeChunks(), 0);
}

}  // namespace
}  // namespace narvox
