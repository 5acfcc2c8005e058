/*
 * Checks how the engine prepares its models, gates the audio it is given and cleans the text that
 * comes back, with fake pipelines in place of real models. The first tests call the text rules and
 * Engine::filter directly on made-up segments, and one feeds the filter from the real segment
 * seeker. The fixture tests build an Engine on a provider whose downloads and loads are counted
 * and can be made to fail by flags or by marker files in the model folder. The status callback,
 * the settings and the log sink belong to the whole process, so what a test changes there has to
 * be put back. The last test runs two transcriptions at once and uses a gate inside the pipeline
 * to fix their order.
 */
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Narvox/Core/Text/SegmentSeeker.h"
#include "Platform/ML/Runtime/Ops/KeptMemory.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Engine/Hallucination.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/Settings.h"
#include "tests/support/TestSupport.h"
#include "tests/Narvox/support/FakeWhisperTokenizer.h"
#include "tests/Sonavel/Engine/FakePipelines.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using test::seg;

// A sine of 0.3 radians per sample, with no randomness. The default amplitude counts as speech for
// voicedSeconds; 0.005 does not.
std::vector<float> tone(std::size_t n, float amplitude = 0.1f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(float(i) * 0.3f);
    return v;
}

TEST(HallucinationFilter, JudgesTextByPhrasesFillersProbabilitiesAndRepetition) {
    struct Case {
        const char* text;
        float noSpeech;
        float logprob;
        bool junk;
    };
    // Rows come in near pairs that differ in one respect. A thank-you alone is junk but not inside
    // a longer sentence; eight equal words are junk, seven are not, nor are eight that alternate.
    // The probability rule needs both limits passed, strictly: 0.61 with -1.01 is junk, while 0.6
    // with -1.01 and 0.61 with -1.0 are kept.
    const Case cases[] = {
        {"Obrigado.", 0.1f, -0.2f, true},
        {"Obrigado por assistir!", 0.1f, -0.2f, true},
        {"Muito obrigado pela reunião de hoje", 0.1f, -0.2f, false},
        {"E aí?", 0.1f, -0.2f, true},
        {"Hmm...", 0.1f, -0.2f, true},
        {"Hmm, acho que sim", 0.1f, -0.2f, false},
        {"TRANSCRIÇÃO E LEGENDAS ao vivo", 0.1f, -0.2f, true},
        {"Legendas pela comunidade Amara.org", 0.1f, -0.2f, true},
        {"Inscreva-se no canal", 0.1f, -0.2f, true},
        {"vamos falar do orçamento", 0.61f, -1.01f, true},
        {"vamos falar do orçamento", 0.6f, -1.01f, false},
        {"vamos falar do orçamento", 0.61f, -1.0f, false},
        {"sim sim sim sim sim sim sim sim", 0.1f, -0.2f, true},
        {"sim sim sim sim sim sim sim", 0.1f, -0.2f, false},
        {"sim não sim não sim não sim não", 0.1f, -0.2f, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hallucination::isJunk(c.text, c.noSpeech, c.logprob), c.junk) << c.text;
    }
    // The list sizes are pinned, so a phrase or filler added or removed needs a change here too.
    EXPECT_EQ(Hallucination::junk().size(), 10u);
    EXPECT_EQ(Hallucination::fillers().size(), 13u);
    // Folding lowers case and strips accents but leaves punctuation alone, which is how the
    // upper-case "TRANSCRIÇÃO E LEGENDAS" row can match.
    EXPECT_EQ(Hallucination::fold("Transcrição, Tchau"), "transcricao, tchau");
}

TEST(HallucinationFilter, VoicedSecondsCountLoudWindowsOfATenthOfASecond) {
    // A null pointer is accepted when the count is zero.
    EXPECT_EQ(voicedSeconds(nullptr, 0), 0.0f);
    auto loud = tone(5600);  // three windows of 1,600 and one of 800
    // 5,600 samples last 0.35 s at 16 kHz, yet the answer is 0.4: the last, partial window counts
    // as a whole tenth.
    EXPECT_FLOAT_EQ(voicedSeconds(loud.data(), loud.size()), 0.4f);
    auto quiet = tone(5600, 0.005f);
    EXPECT_EQ(voicedSeconds(quiet.data(), quiet.size()), 0.0f);
}

TEST(HallucinationFilter, SegmentsAreCleanedTimedAndDroppedByTheRules) {
    auto samples = tone(16000 * 10);
    std::fill(samples.begin() + 16000 * 8, samples.end(), 0.0f);  // the last 2 s are silent
    // Two of the seven survive. The first has nothing left once its tokens are stripped, 0.35 s of
    // speech is long enough where 0.3 s is not, one lies in the silent tail, one starts after the
    // 10 s of audio end, and the last is a known phrase.
    std::vector<narvox::TranscriptionSegment> in = {
        seg(0.0f, 1.0f, "<|pt|><|transcribe|>"),
        seg(1.5f, 3.0f, "<|1.50|> Olá,\n   tudo   bem? <|3.00|>"),
        seg(3.0f, 3.35f, "curto mas falado"),
        seg(3.5f, 3.8f, "curto demais"),
        seg(8.5f, 9.5f, "no silêncio"),
        seg(12.0f, 13.0f, "depois do fim"),
        seg(4.0f, 5.0f, "Obrigado."),
    };
    auto out = Engine::filter(in, samples, 120.0, Channel::others);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "Olá, tudo bem?");
    // The offset of 120 s is added to the segment's own times: 1.5 becomes 121.5 and 3.0 becomes
    // 123.
    EXPECT_DOUBLE_EQ(out[0].start, 121.5);
    EXPECT_DOUBLE_EQ(out[0].end, 123.0);
    EXPECT_EQ(out[0].channel, Channel::others);
    // The filter sets the channel but leaves the cluster without a value.
    EXPECT_FALSE(out[0].cluster);
    EXPECT_EQ(out[1].text, "curto mas falado");
    EXPECT_NE(out[0].id, out[1].id);
}

// A window whose last words have no closing timestamp: the seek moves past the whole window, so
// those words are in no later window either; they must reach the transcript.
TEST(HallucinationFilter, WordsAfterAWindowsLastTimestampReachTheTranscript) {
    const narvox::test::FakeWhisperTokenizer tokenizer(
        {{1000, " Bom"}, {1001, " dia"}, {1002, " vamos"}, {1003, " ao"}, {1004, " orçamento"}});
    const auto& special = tokenizer.specialTokens();
    // Timestamp tokens step by 0.02 s, so 1.5 s is token 75 after the first. Rounding matters
    // because the division may land just below a whole number.
    auto ts = [&](double seconds) { return special.timeTokenBegin + std::int64_t(std::lround(seconds / 0.02)); };
    narvox::DecodingResult window;
    // The doubled 1.5 s token closes the first segment and opens the second, whose three words run
    // into the end token with no closing time.
    window.tokens = {special.startOfTranscriptToken, ts(0), 1000, 1001, ts(1.5), ts(1.5), 1002, 1003, 1004,
                     special.endToken};
    // One entry per token, so the log probabilities stay parallel to the tokens.
    for (auto t : window.tokens) window.tokenLogProbs.push_back({{t, -0.1f}});
    window.avgLogProb = -0.2f;
    auto options = Engine::decodingOptions();
    const auto samples = tone(16000 * 6);  // speech all through the window
    const auto found = narvox::SegmentSeeker().findSeekPointAndSegments(
        window, options, 0, 0, std::int64_t(samples.size()), 16000, special.timeTokenBegin,
        special.specialTokenBegin, tokenizer);
    // All 96,000 samples are passed over, so no later window would decode these words again.
    EXPECT_EQ(found.seek, std::int64_t(samples.size()));
    ASSERT_TRUE(found.segments);
    const auto kept = Engine::filter(*found.segments, samples, 0.0, Channel::me);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].text, "Bom dia");
    EXPECT_EQ(kept[1].text, "vamos ao orçamento");
    EXPECT_DOUBLE_EQ(kept[1].start, 1.5);
    // With no closing timestamp, the segment ends where the window does: 96,000 / 16,000 = 6 s.
    EXPECT_DOUBLE_EQ(kept[1].end, 6.0);
}

TEST(EngineDecodingOptions, PortugueseWithoutSpecialTokensChunkedByVoiceActivity) {
    auto o = Engine::decodingOptions();
    EXPECT_FALSE(o.verbose);
    EXPECT_EQ(o.task, narvox::DecodingTask::transcribe);
    EXPECT_EQ(o.language, "pt");
    EXPECT_EQ(o.temperature, 0.0f);
    // Starting from temperature 0, five fallbacks of 0.2 go up to 1.0.
    EXPECT_EQ(o.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(o.temperatureFallbackCount, 5);
    EXPECT_EQ(o.sampleLength, 224);
    EXPECT_EQ(o.topK, 5);
    EXPECT_TRUE(o.usePrefillPrompt);
    EXPECT_FALSE(o.detectLanguage);
    EXPECT_TRUE(o.skipSpecialTokens);
    // Timestamps stay on because Engine::filter relies on the start and end of each segment.
    EXPECT_FALSE(o.withoutTimestamps);
    EXPECT_FALSE(o.wordTimestamps);
    EXPECT_FALSE(o.maxInitialTimestamp);
    EXPECT_FALSE(o.maxWindowSeek);
    EXPECT_TRUE(o.clipTimestamps.empty());
    EXPECT_EQ(o.windowClipTime, 1.0f);
    EXPECT_FALSE(o.promptTokens);
    EXPECT_FALSE(o.prefixTokens);
    EXPECT_FALSE(o.suppressBlank);
    EXPECT_TRUE(o.suppressTokens.empty());
    EXPECT_EQ(o.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(o.logProbThreshold, -1.0f);
    EXPECT_EQ(o.firstTokenLogProbThreshold, -1.5f);
    // This and the log probability limit above are the same two values at which
    // Hallucination::isJunk changes its answer.
    EXPECT_EQ(o.noSpeechThreshold, 0.6f);
    EXPECT_EQ(o.concurrentWorkerCount, 16);
    EXPECT_EQ(o.chunkingStrategy, narvox::ChunkingStrategy::vad);
}

// Each test starts with no models on disk, and the fakes, counters and recorded statuses are new
// for each one.
class EnginePreparation : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(Engine::modelsBase(), ec);
        // The callback is static in Engine and captures this fixture, so TearDown has to clear it
        // before the fixture is destroyed.
        Engine::setOnStatus([this](const std::string& text, std::optional<double> progress) {
            statuses.emplace_back(text, progress);
        });
    }
    void TearDown() override { Engine::setOnStatus(nullptr); }

    // A provider that "downloads" into the real model folder, like the hub cache does.
    ModelProvider provider() {
        // The lambdas below capture the fixture, so an engine built on this provider must not
        // outlive the test body.
        ModelProvider p = test::fakeProvider(speech, speakers);
        p.downloadSpeech = [this](const std::string&, const fs::path&, const std::function<void(double)>& progress) {
            // Counted before the offline check, so a failed download counts as well.
            ++downloads;
            if (offline) throw std::runtime_error("sem rede");
            progress(0.5);
            progress(1.0);
            // The folder is made without the ready marker; writing that is left to the engine.
            fs::create_directories(Engine::speechFolder());
            return Engine::speechFolder();
        };
        // Copied first, since the replacement below calls the original loader.
        auto inner = p.loadSpeech;
        p.loadSpeech = [this, inner](const std::string& v, const fs::path& b, const fs::path& f) {
            ++speechLoads;
            // The two marker files choose the kind of failure. ModelFolderDamaged makes the engine
            // remove the folder and download again; a plain runtime_error must leave the folder
            // alone.
            if (fs::exists(f / "damaged")) throw ModelFolderDamaged("modelo danificado");
            if (fs::exists(f / "needs-network")) throw std::runtime_error("sem rede para o tokenizador");
            return inner(v, b, f);
        };
        p.loadSpeakers = [this](const fs::path&, const std::optional<fs::path>& folder, bool download) {
            // Only the arguments are recorded and no folder is made, so a speaker marker found on
            // disk is the engine's own work.
            speakerCalls.emplace_back(folder, download);
            return std::shared_ptr<SpeakerPipeline>(speakers);
        };
        return p;
    }

    // Shared with the engine, so a test can set or change the answer after the engine is built.
    std::shared_ptr<test::FakeSpeech> speech = std::make_shared<test::FakeSpeech>();
    std::shared_ptr<test::FakeSpeakers> speakers = std::make_shared<test::FakeSpeakers>();
    // The progress has no value for steps that report only a text.
    std::vector<std::pair<std::string, std::optional<double>>> statuses;
    // The folder handed to the speaker loader, without a value when there is no ready one, and
    // whether it may download.
    std::vector<std::pair<std::optional<fs::path>, bool>> speakerCalls;
    int downloads = 0;
    // Counts attempts, including those that throw.
    int speechLoads = 0;
    bool offline = false;
};

// Both texts are compared whole, so rewording one in the engine breaks these tests until it is
// changed here.
const std::string downloading = "Baixando o modelo de transcrição (1,5 GB)";
const std::string preparing = "Preparando o modelo para o seu computador (na primeira vez leva uns minutos)";

TEST_F(EnginePreparation, FirstRunDownloadsAndMarksThenASecondRunOnlyLoads) {
    {
        Engine engine(provider());
        engine.prepareAll();
        using S = std::pair<std::string, std::optional<double>>;
        // The engine itself reports 0.0 before the download starts; 0.5 and 1.0 come from the fake
        // download.
        std::vector<S> expected = {S{downloading, 0.0}, S{downloading, 0.5}, S{downloading, 1.0},
                                   S{preparing, std::nullopt},
                                   S{"Baixando o modelo de separação de vozes", std::nullopt}};
        EXPECT_EQ(statuses, expected);
        EXPECT_TRUE(fs::exists(Engine::speechFolder() / ".sonavel-ok"));
        EXPECT_TRUE(fs::exists(Engine::speakerFolder() / ".sonavel-ok"));
        ASSERT_EQ(speakerCalls.size(), 1u);
        EXPECT_FALSE(speakerCalls[0].first);
        EXPECT_TRUE(speakerCalls[0].second);

        statuses.clear();
        auto again = engine.prepareWhisper();  // loaded: no disk, no status
        EXPECT_EQ(again.get(), speech.get());
        EXPECT_TRUE(statuses.empty());
    }
    statuses.clear();
    speakerCalls.clear();
    // A new engine holds nothing in memory, so what it skips it skips because of the markers on
    // disk.
    Engine second(provider());
    second.prepareAll();
    using S = std::pair<std::string, std::optional<double>>;
    std::vector<S> expected = {S{preparing, std::nullopt}, S{"Preparando a separação de vozes", std::nullopt}};
    EXPECT_EQ(statuses, expected);
    // Still the single download of the first engine.
    EXPECT_EQ(downloads, 1);
    ASSERT_EQ(speakerCalls.size(), 1u);
    EXPECT_EQ(speakerCalls[0].first, Engine::speakerFolder());
    EXPECT_FALSE(speakerCalls[0].second);
}

// The first load throws on the "damaged" file, the whole folder goes, one download makes it again
// and the second load succeeds: two loads, one download.
TEST_F(EnginePreparation, ADamagedReadyFolderIsRemovedAndDownloadedAgain) {
    fs::create_directories(Engine::speechFolder());
    std::ofstream(Engine::speechFolder() / ".sonavel-ok");
    std::ofstream(Engine::speechFolder() / "damaged");
    Engine engine(provider());
    EXPECT_EQ(engine.prepareWhisper().get(), speech.get());
    EXPECT_EQ(speechLoads, 2);
    EXPECT_EQ(downloads, 1);
    EXPECT_FALSE(fs::exists(Engine::speechFolder() / "damaged"));
    EXPECT_TRUE(fs::exists(Engine::speechFolder() / ".sonavel-ok"));
}

TEST_F(EnginePreparation, AFailureOutsideTheFolderKeepsItAndReportsTheCause) {
    fs::create_directories(Engine::speechFolder());
    std::ofstream(Engine::speechFolder() / ".sonavel-ok");
    std::ofstream(Engine::speechFolder() / "needs-network");
    // Stands for model files that would be costly to lose; it must survive the failed load.
    std::ofstream(Engine::speechFolder() / "weights");
    Engine engine(provider());
    try {
        engine.prepareWhisper();
        ADD_FAILURE() << "expected the load error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "sem rede para o tokenizador");
    }
    // One load and no download: an error of another type is passed on without a retry.
    EXPECT_EQ(speechLoads, 1);
    EXPECT_EQ(downloads, 0);
    EXPECT_TRUE(fs::exists(Engine::speechFolder() / "weights"));
    EXPECT_TRUE(fs::exists(Engine::speechFolder() / ".sonavel-ok"));
}

TEST_F(EnginePreparation, AModelSettingThatIsNotAFolderNameIsNotUsedAndNothingOutsideIsRemoved) {
    // Each value points at a folder that looks like a ready model whose load fails (the case in
    // which the engine removes the folder): the speaker models, a folder outside the models
    // folder, the models folder itself.
    const fs::path repo = Engine::modelsBase() / "models" / Engine::speechRepo;
    test::TempDir elsewhere;
    // Covers parent steps, empty and dot names, a path that climbs back out of a new name, an
    // absolute path and a backslash.
    const std::vector<std::string> hostile = {"../orvane-coreml", "../../../../outside", "", ".", "..",
                                              "novo/../../orvane-coreml", (elsewhere / "modelo").string(),
                                              "a\\b"};
    std::vector<std::string> logged;
    appLog().setSink([&](const std::string& line) { logged.push_back(line); });
    for (const std::string& value : hostile) {
        SCOPED_TRACE(value);
        std::error_code ec;
        fs::remove_all(Engine::modelsBase(), ec);
        // Joining an absolute value replaces the repository path, and an empty value or "." leaves
        // the repository itself. Normalizing resolves the parent steps, so "novo/.." needs no
        // folder called "novo".
        const fs::path target = (repo / value).lexically_normal();
        fs::create_directories(target);
        std::ofstream(target / ".sonavel-ok");
        // Were the value used, this file would make the load fail as damaged and the engine would
        // remove the folder, "precious" included.
        std::ofstream(target / "damaged");
        std::ofstream(target / "precious") << "keep";
        // Cleared before the setting changes, so a line logged by the setter would count too.
        logged.clear();
        Settings::shared().setWhisperModel(value);
        std::vector<std::string> variants;
        ModelProvider p = provider();
        auto load = p.loadSpeech;
        // Wraps the fixture's loader to record which variant the engine asks for.
        p.loadSpeech = [&variants, load](const std::string& v, const fs::path& b, const fs::path& f) {
            variants.push_back(v);
            return load(v, b, f);
        };
        Engine engine(p);
        EXPECT_EQ(engine.prepareWhisper().get(), speech.get());
        EXPECT_TRUE(fs::exists(target / "precious"));
        EXPECT_EQ(variants, std::vector<std::string>{Settings::defaultWhisperModel});
        EXPECT_EQ(Engine::speechFolder(), repo / Settings::defaultWhisperModel);
        // One line per bad value, although the model folder is asked for several times in a round.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("Modelo do Whisper inválido"), std::string::npos) << logged[0];
        EXPECT_NE(logged[0].find("não é um nome de pasta"), std::string::npos) << logged[0];
    }
    // The sink refers to a local vector, so it must go before that vector does.
    appLog().setSink({});
    // The settings are shared by the whole process; later tests expect the default model.
    Settings::shared().setWhisperModel(Settings::defaultWhisperModel);
    // Plain names are taken as they are.
    for (const char* name : {"openai_whisper-small", "modelo.v2", "...", "x..y"}) EXPECT_TRUE(Settings::isPlainFolderName(name));
}

TEST_F(EnginePreparation, ADownloadErrorReachesTheCallerAndSpeakersAreNotTried) {
    offline = true;
    Engine engine(provider());
    // Speech comes first in prepareAll, so its error ends the preparation before the speaker step.
    EXPECT_THROW(engine.prepareAll(), std::runtime_error);
    EXPECT_TRUE(speakerCalls.empty());
}

TEST_F(EnginePreparation, ShortOrQuietAudioNeverPreparesAModel) {
    Engine engine(provider());
    // Length and loudness are tested apart. 8,000 loud samples, exactly 0.5 s, are too short,
    // while 8,001 are long enough but silent; diarize has its limit at 48,000 samples, 3 s.
    EXPECT_TRUE(engine.transcribe(tone(8000), 0, Channel::me).empty());
    EXPECT_TRUE(engine.transcribe(std::vector<float>(8001, 0.0f), 0, Channel::me).empty());
    EXPECT_FALSE(engine.diarize(tone(48000)));
    EXPECT_FALSE(engine.diarize(std::vector<float>(48001, 0.0f)));
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(speech->calls, 0);
    EXPECT_TRUE(speakerCalls.empty());

    speech->answer = [](const std::vector<float>&) { return std::vector{seg(0.0f, 1.0f, " Bom dia a todos.")}; };
    auto out = engine.transcribe(tone(16000), 10.0, Channel::me, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "Bom dia a todos.");
    EXPECT_DOUBLE_EQ(out[0].start, 10.0);
    // The pipeline receives the engine's own options unchanged.
    EXPECT_EQ(speech->lastOptions, Engine::decodingOptions());
    speakers->answer = [](const std::vector<float>&) {
        Diarization d;
        d.segments.push_back({0, 0.0f, 3.5f});
        return d;
    };
    // One sample over the limit is enough.
    auto d = engine.diarize(tone(48001));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->segments.size(), 1u);
}

// A few sentences in a long, otherwise silent track (the owner who listens for most of a meeting,
// behind a microphone with noise suppression) are transcribed: the quiet level is judged per half
// minute, not over the whole track.
TEST_F(EnginePreparation, AFewSentencesInALongSilentTrackAreTranscribed) {
    Engine engine(provider());
    std::vector<float> track(16000 * 600, 0.0f);  // ten minutes
    // Why the half minute matters: this tone has an RMS near 0.021. Averaged over its 30 s block
    // that is about 0.0087, but over the ten minutes only about 0.0019.
    const auto words = tone(16000 * 5, 0.03f);    // five seconds at a soft speaking level
    std::copy(words.begin(), words.end(), track.begin() + 16000 * 300);
    // Held by shared pointer and captured by value, because the fixture's fake keeps the lambda
    // after this function returns.
    auto seen = std::make_shared<std::size_t>(0);
    speech->answer = [seen](const std::vector<float>& samples) {
        *seen = samples.size();
        // The times must fall on the voiced stretch, or the filter would drop the segment as
        // silence.
        return std::vector{seg(300.0f, 305.0f, " Posso fazer uma pergunta?")};
    };
    const auto out = engine.transcribe(track, 0.0, Channel::me, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "Posso fazer uma pergunta?");
    // The whole track goes to the pipeline, not just its loud part, so the segment times need no
    // shifting.
    EXPECT_EQ(*seen, track.size());

    // Silence, however long, is not worth the model; nor is a little noise in its last samples, which
    // is judged with the half minute before it.
    const int callsBefore = speech->calls;
    // 95 s is three half minutes and 5 s over, so the noise added below lands in the incomplete
    // last block.
    std::vector<float> silent(16000 * 95, 0.0f);
    EXPECT_TRUE(engine.transcribe(silent, 0.0, Channel::me).empty());
    std::fill(silent.end() - 20, silent.end(), 0.01f);
    EXPECT_TRUE(engine.transcribe(silent, 0.0, Channel::me).empty());
    EXPECT_EQ(speech->calls, callsBefore);
}

// The same for the call's track: a long call in which the others say a few sentences still has them
// separated and named, not left without a speaker.
TEST_F(EnginePreparation, AFewSentencesInALongSilentCallTrackAreSeparated) {
    Engine engine(provider());
    std::vector<float> track(16000 * 600, 0.0f);
    const auto words = tone(16000 * 5, 0.03f);
    std::copy(words.begin(), words.end(), track.begin() + 16000 * 300);
    speakers->answer = [](const std::vector<float>&) {
        Diarization d;
        d.segments.push_back({0, 300.0f, 305.0f});
        return d;
    };
    const auto d = engine.diarize(track);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->segments.size(), 1u);

    std::vector<float> silent(16000 * 95, 0.0f);
    std::fill(silent.end() - 20, silent.end(), 0.01f);
    // No value at all, rather than a result without segments, tells the caller that nothing was
    // separated.
    EXPECT_FALSE(engine.diarize(silent));
}

// A recording's live chunk arrives while the last meeting's track is being transcribed: its text
// comes while the track's transcription goes on, not minutes later once it ends. What the decoder
// keeps for the windows under way stays until the last of the two is over.
TEST_F(EnginePreparation, ALiveChunkIsTranscribedWhileATrackIsUnderWay) {
    namespace rt = platform::runtime;
    // Holds the track's transcription until the chunk's has come back (or a minute has passed).
    struct GatedSpeech : SpeechPipeline {
        // Guards both flags, which the pipeline and the test thread set in turn.
        std::mutex mutex;
        std::condition_variable changed;
        bool trackIn = false, chunkBack = false;
        std::vector<narvox::TranscriptionSegment> transcribe(const std::vector<float>& samples,
                                                             const narvox::DecodingOptions&) override {
            // Length tells the calls apart: the 28 s chunk returns at once without taking the
            // lock, the 120 s track waits below.
            if (samples.size() < 16000 * 60) return {seg(0.0f, 2.0f, " trecho ao vivo")};
            std::unique_lock lock(mutex);
            trackIn = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the test can set the flag. On a timeout the text
            // differs, and the test fails instead of hanging.
            const bool beside = changed.wait_for(lock, std::chrono::minutes(1), [&] { return chunkBack; });
            return {seg(0.0f, 2.0f, beside ? " faixa" : " faixa depois do trecho")};
        }
    };
    auto gated = std::make_shared<GatedSpeech>();
    ModelProvider p = provider();
    p.loadSpeech = [gated](const std::string&, const fs::path&, const fs::path&) { return std::shared_ptr<SpeechPipeline>(gated); };
    Engine engine(p);
    // Loaded before the thread starts, so neither transcription adds to the unlocked status list.
    engine.prepareWhisper();
    int released = 0;
    // Registers a release callback among what is kept for speech; the counter shows when the
    // engine lets go.
    const rt::KeptMemory kept(rt::KeptKind::speech, [&released] { ++released; }, [] { return std::size_t(0); });

    std::vector<Segment> trackWords;
    std::thread processing([&] { trackWords = engine.transcribe(tone(16000 * 120), 0.0, Channel::others, true); });
    {
        std::unique_lock lock(gated->mutex);
        // The chunk is sent only once the track is inside the pipeline. This is an EXPECT because
        // returning early with the thread still joinable would end the program.
        EXPECT_TRUE(gated->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gated->trackIn; }));
    }
    const auto chunkWords = engine.transcribe(tone(16000 * 28), 56.0, Channel::me);
    // Copied while the track is still held at the gate, since the count goes up when the track
    // ends.
    const int releasedBesideTheTrack = released;
    {
        // Set under the mutex, so the change cannot slip in between the waiter's check and its
        // sleep.
        std::lock_guard lock(gated->mutex);
        gated->chunkBack = true;
    }
    gated->changed.notify_all();
    // The track's words may be read only after the join, and the ASSERTs that can return early
    // come after it too.
    processing.join();

    ASSERT_EQ(chunkWords.size(), 1u);
    EXPECT_EQ(chunkWords[0].text, "trecho ao vivo");
    EXPECT_EQ(chunkWords[0].start, 56.0);
    ASSERT_EQ(trackWords.size(), 1u);
    EXPECT_EQ(trackWords[0].text, "faixa") << "the chunk waited for the whole track";
    EXPECT_EQ(releasedBesideTheTrack, 0) << "the chunk's end dropped what the track's windows use";
    // Two overlapping calls give one release, made when the last of them ends.
    EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace sonavel
