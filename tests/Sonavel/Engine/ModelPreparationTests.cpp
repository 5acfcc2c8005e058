// The engine over the real speech package: first-run download from a hub on 127.0.0.1, loading a
// ready folder, refetching a damaged one, and the errors a caller sees.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "Narvox/Core/Narvox.h"
#include "Narvox/Utilities/ModelUtilities.h"
#include "Orvane/Orvane.h"
#include "Orvane/Pyannote/PyannoteConfig.h"
#include "Platform/Foundation/UTF8.h"
#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "Platform/ML/Runtime/Ops/KeptMemory.h"
#include "Sonavel/App/CLI.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Support/Settings.h"
#include "tests/Sonavel/Engine/ModelFolders.h"
#include "tests/support/LocalHub.h"
#include "tests/support/NoLocks.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Unprivileged.h"
#include "tools/bundles/RandomBundles.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using test::readFile;

const char* const downloading = "Baixando o modelo de transcrição (1,5 GB)";
const char* const preparing = "Preparando o modelo para o seu computador (na primeira vez leva uns minutos)";
const std::string variant = "openai_whisper-tiny";

// Tiny random-weight bundles beside the real multilingual tokenizer: what a converted model holds.
const fs::path& speechBundles() {
    static test::TempDir dir;
    static const fs::path folder = [] {
        platform::runtime::writeRandomWhisperBundles(dir.path(), platform::runtime::tinyWhisperDims(), 5);
        const auto tokenizer = test::sharedDataDir() / "whisper-multilingual-tokenizer";
        for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
            fs::copy_file(tokenizer / name, dir.path() / name, fs::copy_options::overwrite_existing);
        return dir.path();
    }();
    return folder;
}

// The model repository as the hub holds it: the variant's folder and one other variant.
void publish(test::LocalHub& hub) {
    hub.setCommit(Engine::speechRepo, std::string(40, 'c'));
    for (const auto& entry : fs::recursive_directory_iterator(speechBundles())) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(Engine::speechRepo, variant + "/" + fs::relative(entry.path(), speechBundles()).string(),
                    readFile(entry.path()));
    }
    hub.addFile(Engine::speechRepo, "openai_whisper-base/config.json", "{}");
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Nothing listens on port 1 of the loopback address: a hub that cannot be reached.
const char* const unreachableHub = "http://127.0.0.1:1";

using Status = std::pair<std::string, std::optional<double>>;

// `sonavel --prepare` in a home of its own under `dir` (data in dir/data, its output in dir/out and
// dir/err) against the hub. In parentheses: what runCommand adds to the line must not send the
// errors elsewhere.
std::string prepareCommand(const test::TempDir& dir, const test::LocalHub& hub, const std::string& tag = "") {
    test::writeFile(dir / "config" / "sonavel" / "settings.json", "{\"whisperModel\": \"" + variant + "\"}");
    return "(XDG_DATA_HOME='" + (dir / "data").string() + "' XDG_CONFIG_HOME='" + (dir / "config").string() +
           "' HF_ENDPOINT='" + hub.endpoint() + "' '" + std::string(SONAVEL_BINARY_DIR) +
           "/Sonavel/sonavel' --prepare >'" + (dir / ("out" + tag)).string() + "' 2>'" + (dir / ("err" + tag)).string() +
           "')";
}

class RealSpeechModels : public ::testing::Test {
protected:
    void SetUp() override {
        previousModel_ = Settings::shared().whisperModel();
        Settings::shared().setWhisperModel(variant);
        fs::remove_all(Engine::modelsBase() / "models");
        Engine::setOnStatus([this](const std::string& text, std::optional<double> progress) {
            std::lock_guard guard(mutex_);
            statuses_.emplace_back(text, progress);
        });
    }
    void TearDown() override {
        Engine::setOnStatus({});
        fs::remove_all(Engine::modelsBase() / "models");
        Settings::shared().setWhisperModel(previousModel_);
    }

    std::vector<Status> statuses() {
        std::lock_guard guard(mutex_);
        auto out = statuses_;
        statuses_.clear();
        return out;
    }

    void makeReadyFolder() {
        fs::create_directories(Engine::speechFolder());
        fs::copy(speechBundles(), Engine::speechFolder(), fs::copy_options::recursive);
        std::ofstream(Engine::speechFolder() / Engine::readyMarker);
    }

    static bool ready() { return fs::exists(Engine::speechFolder() / Engine::readyMarker); }

private:
    std::string previousModel_;
    std::mutex mutex_;
    std::vector<Status> statuses_;
};

narvox::DecodingOptions shortOptions() {
    return narvox::DecodingOptions({.temperatureFallbackCount = 0, .sampleLength = 6});
}

std::vector<float> tone(double seconds) {
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(float(i) * 0.09f);
    return samples;
}

TEST_F(RealSpeechModels, AHubReplyOfAnotherShapeIsToldInTheProductsWords) {
    // The listing of a hub that answers with the wrong types: the command says what was wrong,
    // never the JSON library's own text.
    test::LocalHub hub;
    std::mutex mutex;
    std::string reply;
    hub.intercept = [&](const httplib::Request& request, httplib::Response& response) {
        if (request.path.rfind("/api/", 0) != 0) return false;
        std::lock_guard guard(mutex);
        response.set_content(reply, "application/json");
        return true;
    };
    ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
    Engine::shared().setProvider(packageModelProvider());
    const std::vector<std::string> replies = {"5", "[]", "\"texto\"", "{\"siblings\": 5}", "{\"siblings\": [1]}",
                                              "{\"siblings\": [{\"rfilename\": 3}]}", "não é JSON", "{\"siblings\""};
    for (const std::string& body : replies) {
        SCOPED_TRACE(body);
        {
            std::lock_guard guard(mutex);
            reply = body;
        }
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(CLI::run({"sonavel", "--prepare"}), 1);
        (void)testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "erro: o servidor de modelos respondeu num formato inesperado\n");
        EXPECT_EQ(err.find("json"), std::string::npos) << err;
    }
}

TEST_F(RealSpeechModels, FirstRunFetchesTheVariantFromTheHubLoadsItAndMarksTheFolder) {
    test::LocalHub hub;
    publish(hub);
    ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
    Engine engine(packageModelProvider());

    auto kit = engine.prepareWhisper();
    ASSERT_NE(kit, nullptr);
    auto seen = statuses();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), Status(downloading, 0.0));
    EXPECT_EQ(seen.back(), Status(preparing, std::nullopt));
    double last = 0;
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, downloading);
        ASSERT_TRUE(seen[i].second);
        EXPECT_GE(*seen[i].second, last);
        EXPECT_LE(*seen[i].second, 1.0);
        last = *seen[i].second;
    }
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_TRUE(ready());
    EXPECT_TRUE(fs::exists(Engine::speechFolder() / "AudioEncoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(Engine::speechFolder().parent_path() / "openai_whisper-base"));
    bool listed = false;
    for (const auto& r : hub.requests("GET"))
        listed = listed || r.target.rfind("/api/models/tessarinc/narvox-coreml/revision/main", 0) == 0;
    EXPECT_TRUE(listed);

    // Kept for the life of the engine: no disk, no status.
    EXPECT_EQ(engine.prepareWhisper(), kit);
    EXPECT_TRUE(statuses().empty());

    // The pipeline hands back the segments of every result the package returns, options unchanged.
    const auto samples = tone(2.0);
    const auto got = kit->transcribe(samples, shortOptions());
    narvox::Narvox direct(narvox::NarvoxConfig({.modelFolder = speechBundles().string(), .verbose = false}));
    std::vector<narvox::TranscriptionSegment> expected;
    for (const auto& result : direct.transcribe(samples, shortOptions())) {
        for (const auto& s : result->segments()) expected.push_back(s);
    }
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, expected[i].text);
        EXPECT_EQ(got[i].start, expected[i].start);
        EXPECT_EQ(got[i].end, expected[i].end);
    }
}

TEST_F(RealSpeechModels, ReadyFolderLoadsOfflineAndADamagedOneIsFetchedAgain) {
    makeReadyFolder();
    {
        ScopedEnv endpoint("HF_ENDPOINT", unreachableHub);
        Engine engine(packageModelProvider());
        EXPECT_NE(engine.prepareWhisper(), nullptr);
        EXPECT_EQ(statuses(), std::vector<Status>{Status(preparing, std::nullopt)});
    }

    // The marker is there but a model is gone: the folder is removed, fetched again and loaded.
    fs::remove_all(Engine::speechFolder() / "AudioEncoder.mlmodelc");
    test::LocalHub hub;
    publish(hub);
    {
        ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
        Engine engine(packageModelProvider());
        EXPECT_NE(engine.prepareWhisper(), nullptr);
        auto seen = statuses();
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[0], Status(preparing, std::nullopt));
        EXPECT_EQ(seen[1], Status(downloading, 0.0));
        EXPECT_EQ(seen.back(), Status(preparing, std::nullopt));
        EXPECT_TRUE(fs::exists(Engine::speechFolder() / "AudioEncoder.mlmodelc"));
        EXPECT_TRUE(ready());
    }

    // Damaged again with no hub: the second attempt's error reaches the caller, the folder is gone.
    fs::remove_all(Engine::speechFolder() / "TextDecoder.mlmodelc");
    {
        ScopedEnv endpoint("HF_ENDPOINT", unreachableHub);
        Engine engine(packageModelProvider());
        EXPECT_ANY_THROW(engine.prepareWhisper());
        EXPECT_FALSE(ready());
    }
}

// What a power cut leaves of files that were moved into place before they reached the disk: their
// blocks read as zeros, or the files are empty, while the hub cache's metadata (written later, and
// synced) still vouches for them. Every file of the folder, or only the last ones written (the
// tokenizer's); with the marker written before the cut, or not yet. The load refuses them, and the
// folder is fetched again and loads; never a crash, never a model taken as good.
TEST_F(RealSpeechModels, FilesAPowerCutLeftAsZerosOrEmptyAreFetchedAgain) {
    test::LocalHub hub;
    publish(hub);
    ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
    const std::string decoderWeights = "TextDecoder.mlmodelc/weights.safetensors";
    for (const bool empty : {false, true}) {
        for (const bool onlyTheTokenizer : {false, true}) {
            for (const bool marked : {false, true}) {
                SCOPED_TRACE(std::string(empty ? "empty" : "zeros") + (onlyTheTokenizer ? ", tokenizer" : ", all") +
                             (marked ? ", marked" : ", not marked"));
                fs::remove_all(Engine::modelsBase() / "models");
                {
                    Engine engine(packageModelProvider());
                    ASSERT_NE(engine.prepareWhisper(), nullptr);
                }
                for (const auto& entry : fs::recursive_directory_iterator(Engine::speechFolder())) {
                    const std::string name = entry.path().filename().string();
                    if (!entry.is_regular_file() || name == Engine::readyMarker) continue;
                    if (onlyTheTokenizer && name.rfind("tokenizer", 0) != 0) continue;
                    const auto size = fs::file_size(entry.path());
                    test::writeFile(entry.path(), empty ? std::string() : std::string(size, '\0'));
                }
                if (!marked) fs::remove(Engine::speechFolder() / Engine::readyMarker);
                (void)statuses();
                Engine engine(packageModelProvider());
                std::shared_ptr<SpeechPipeline> kit;
                try {
                    kit = engine.prepareWhisper();
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "not prepared: " << error.what();
                    continue;
                }
                ASSERT_NE(kit, nullptr);
                EXPECT_TRUE(ready());
                EXPECT_EQ(readFile(Engine::speechFolder() / decoderWeights), readFile(speechBundles() / decoderWeights));
                EXPECT_EQ(readFile(Engine::speechFolder() / "tokenizer.json"),
                          readFile(speechBundles() / "tokenizer.json"));
                EXPECT_FALSE(kit->transcribe(tone(2.0), shortOptions()).empty());
            }
        }
    }
}

TEST_F(RealSpeechModels, WithoutNetworkAReadyFolderIsKeptAndItsCachedTokenizerLoadsOffline) {
    // A ready folder holding only the bundles: its tokenizer comes from the hub on the first load.
    const auto dims = platform::runtime::tinyWhisperDims();
    fs::create_directories(Engine::speechFolder());
    platform::runtime::writeRandomWhisperBundles(Engine::speechFolder(), dims, 5);
    std::ofstream(Engine::speechFolder() / Engine::readyMarker);
    {
        ScopedEnv endpoint("HF_ENDPOINT", unreachableHub);
        Engine engine(packageModelProvider());
        EXPECT_ANY_THROW(engine.prepareWhisper());
        // The network was at fault, not the folder: nothing is removed or fetched again.
        EXPECT_TRUE(ready());
        EXPECT_TRUE(fs::exists(Engine::speechFolder() / "AudioEncoder.mlmodelc"));
        EXPECT_EQ(statuses(), std::vector<Status>{Status(preparing, std::nullopt)});
    }
    test::LocalHub hub;
    const std::string tokenizerRepo = narvox::ModelUtilities::tokenizerNameForVariant(
        narvox::ModelUtilities::detectVariant(dims.n_vocab, dims.n_audio_state));
    hub.setCommit(tokenizerRepo, std::string(40, 't'));
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
        hub.addFile(tokenizerRepo, name, readFile(test::sharedDataDir() / "whisper-multilingual-tokenizer" / name));
    {
        ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
        Engine engine(packageModelProvider());
        EXPECT_NE(engine.prepareWhisper(), nullptr);
    }
    EXPECT_FALSE(hub.requests("GET").empty());
    {
        // Fetched once, the tokenizer loads from the local cache with no network.
        ScopedEnv endpoint("HF_ENDPOINT", unreachableHub);
        Engine engine(packageModelProvider());
        EXPECT_NE(engine.prepareWhisper(), nullptr);
        EXPECT_TRUE(ready());
    }
}

TEST_F(RealSpeechModels, AFailedFirstDownloadIsTheCallersErrorAndStopsThePreparation) {
    test::LocalHub hub;
    hub.addFile(Engine::speechRepo, "openai_whisper-base/config.json", "{}");
    struct Case {
        const char* name;
        std::string endpoint;
        const char* message;  // part of the error text; empty: any
    };
    const Case cases[] = {
        {"hub unreachable", unreachableHub, ""},
        {"variant not in the repository", hub.endpoint(), "o servidor de modelos não tem o modelo de transcrição"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv endpoint("HF_ENDPOINT", c.endpoint);
        Engine engine(packageModelProvider());
        try {
            engine.prepareAll();
            ADD_FAILURE() << "expected an error";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // Only the first status: no load, no speaker step.
        EXPECT_EQ(statuses(), std::vector<Status>{Status(downloading, 0.0)});
        EXPECT_FALSE(ready());
    }
}

const char* const speakersDownloading = "Baixando o modelo de separação de vozes";
const char* const speakersPreparing = "Preparando a separação de vozes";

// Tiny random-weight speaker bundles in the repository's layout.
const fs::path& speakerBundles() {
    static test::TempDir dir;
    static const fs::path folder = [] {
        platform::runtime::writeRandomSpeakerBundles(dir.path(), platform::runtime::tinySpeakerDims(), 9);
        return dir.path();
    }();
    return folder;
}

// The speaker repository as the hub holds it.
void publishSpeakers(test::LocalHub& hub) {
    hub.setCommit(Engine::speakerRepo, std::string(40, 'd'));
    for (const auto& entry : fs::recursive_directory_iterator(speakerBundles())) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(Engine::speakerRepo, fs::relative(entry.path(), speakerBundles()).generic_string(),
                    readFile(entry.path()));
    }
}

class RealSpeakerModels : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(Engine::modelsBase() / "models");
        Engine::setOnStatus([this](const std::string& text, std::optional<double> progress) {
            std::lock_guard guard(mutex_);
            statuses_.emplace_back(text, progress);
        });
    }
    void TearDown() override {
        Engine::setOnStatus({});
        fs::remove_all(Engine::modelsBase() / "models");
    }
    std::vector<Status> statuses() {
        std::lock_guard guard(mutex_);
        auto out = statuses_;
        statuses_.clear();
        return out;
    }
    static bool ready() { return fs::exists(Engine::speakerFolder() / Engine::readyMarker); }

private:
    std::mutex mutex_;
    std::vector<Status> statuses_;
};

TEST_F(RealSpeakerModels, ReadyFolderLoadsOfflineAndDiarizesAsThePackageDoes) {
    fs::create_directories(Engine::speakerFolder());
    fs::copy(speakerBundles(), Engine::speakerFolder(), fs::copy_options::recursive);
    std::ofstream(Engine::speakerFolder() / Engine::readyMarker);
    ScopedEnv endpoint("HF_ENDPOINT", unreachableHub);
    Engine engine(packageModelProvider());

    const auto samples = loadSamples(test::sharedDataDir() / "audio" / "jfk.flac");
    const auto got = engine.diarize(samples);
    ASSERT_TRUE(got);
    EXPECT_EQ(statuses(), std::vector<Status>{Status(speakersPreparing, std::nullopt)});
    EXPECT_TRUE(ready());

    // The same turns and centroids as the package gives for that folder.
    orvane::PyannoteConfig::HubArguments a;
    a.downloadBase = (Engine::modelsBase()).string();
    a.modelFolder = Engine::speakerFolder().string();
    a.download = false;
    a.modelEndpoint = unreachableHub;
    orvane::Orvane direct(std::make_shared<orvane::PyannoteConfig>(a));
    const auto expected = direct.diarize(samples);
    ASSERT_EQ(got->segments.size(), expected.segments.size());
    ASSERT_FALSE(got->segments.empty());
    const float duration = float(samples.size()) / 16000.0f;
    for (std::size_t i = 0; i < got->segments.size(); ++i) {
        const auto& turn = got->segments[i];
        const auto id = expected.segments[i].speaker.speakerId();
        EXPECT_EQ(turn.speakerId.has_value(), id.has_value() && *id >= 0);
        if (turn.speakerId) {
            EXPECT_EQ(*turn.speakerId, *id);
            EXPECT_TRUE(got->speakerCentroidEmbeddings.count(*turn.speakerId));
        }
        EXPECT_EQ(turn.startTime, expected.segments[i].startTime);
        EXPECT_EQ(turn.endTime, expected.segments[i].endTime);
        EXPECT_LE(turn.startTime, turn.endTime);
        EXPECT_LE(turn.endTime, duration + 0.1f);
        if (i > 0) {
            EXPECT_LE(got->segments[i - 1].startTime, turn.startTime);
        }
    }
    ASSERT_EQ(got->speakerCentroidEmbeddings.size(), expected.speakerCentroidEmbeddings.size());
    for (const auto& [id, centroid] : expected.speakerCentroidEmbeddings) {
        EXPECT_EQ(got->speakerCentroidEmbeddings.at(int(id)), centroid);
    }

    // Kept for the life of the engine.
    EXPECT_EQ(engine.prepareSpeakers(), engine.prepareSpeakers());
    EXPECT_TRUE(statuses().empty());
}

// Back-to-back calls: a recording's live transcription runs beside the last meeting's processing,
// and between meetings the app waits with its models loaded. What the models keep to speed up one
// run (the speaker models' working buffers, the decoder's cross keys of every window) goes when the
// run ends, and the next run gives the same result, bit for bit.
TEST_F(RealSpeechModels, WhatTheModelsKeepForOneRunGoesWhenItEnds) {
    namespace rt = platform::runtime;
    fs::create_directories(Engine::speechFolder());
    test::writeSpeakingWhisperBundles(Engine::speechFolder(), {1000, 1037, 1074}, 3);
    std::ofstream(Engine::speechFolder() / Engine::readyMarker);
    fs::create_directories(Engine::speakerFolder());
    fs::copy(speakerBundles(), Engine::speakerFolder(), fs::copy_options::recursive);
    std::ofstream(Engine::speakerFolder() / Engine::readyMarker);
    ScopedEnv endpoint("HF_ENDPOINT", unreachableHub);
    Engine engine(packageModelProvider());
    const auto samples = loadSamples(test::sharedDataDir() / "audio" / "jfk.flac");

    const auto turns = [](const Diarization& d) {
        std::vector<std::tuple<std::optional<int>, float, float>> out;
        for (const auto& t : d.segments) out.emplace_back(t.speakerId, t.startTime, t.endTime);
        return out;
    };
    const auto said = [](const std::vector<Segment>& segments) {
        std::vector<std::tuple<double, double, std::string>> out;
        for (const auto& s : segments) out.emplace_back(s.start, s.end, s.text);
        return out;
    };
    std::optional<Diarization> firstTurns;
    std::vector<Segment> firstWords;
    for (int run = 0; run < 2; ++run) {
        const auto d = engine.diarize(samples);
        ASSERT_TRUE(d);
        EXPECT_EQ(rt::KeptMemory::bytes(rt::KeptKind::speakers), 0u) << "run " << run << ": the speaker models keep their buffers";
        const auto words = engine.transcribe(samples, 0.0, Channel::others);
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(rt::KeptMemory::bytes(rt::KeptKind::speech), 0u) << "run " << run << ": the decoder keeps its windows";
        if (run == 0) {
            firstTurns = d;
            firstWords = words;
            continue;
        }
        EXPECT_EQ(turns(*d), turns(*firstTurns));
        EXPECT_EQ(d->speakerCentroidEmbeddings, firstTurns->speakerCentroidEmbeddings);
        EXPECT_EQ(said(words), said(firstWords));
    }
}

// A recording's live chunks transcribed while the last meeting's track is, through the real speech
// package: their windows decode side by side on the same models, and each call gives what it gives
// alone, bit for bit.
TEST_F(RealSpeechModels, LiveChunksBesideATrackGiveWhatEachGivesAlone) {
    namespace rt = platform::runtime;
    fs::create_directories(Engine::speechFolder());
    test::writeSpeakingWhisperBundles(Engine::speechFolder(), {1000, 1037, 1074}, 3);
    std::ofstream(Engine::speechFolder() / Engine::readyMarker);
    ScopedEnv endpoint("HF_ENDPOINT", unreachableHub);
    const auto chunk = loadSamples(test::sharedDataDir() / "audio" / "jfk.flac");
    std::vector<float> track;
    for (int i = 0; i < 6; ++i) {
        track.insert(track.end(), chunk.begin(), chunk.end());
        track.insert(track.end(), 16000 * (i + 1), 0.0f);
    }

    // Tells whether a chunk reached the package while the track was inside it.
    struct Watched : SpeechPipeline {
        std::shared_ptr<SpeechPipeline> inner;
        std::size_t trackSize = 0;
        std::atomic<int> tracksIn{0}, chunksBeside{0};
        std::vector<narvox::TranscriptionSegment> transcribe(const std::vector<float>& samples,
                                                             const narvox::DecodingOptions& options) override {
            const bool isTrack = samples.size() == trackSize;
            if (isTrack) ++tracksIn;
            else if (tracksIn > 0) ++chunksBeside;
            auto out = inner->transcribe(samples, options);
            if (isTrack) --tracksIn;
            return out;
        }
    };
    auto watched = std::make_shared<Watched>();
    watched->trackSize = track.size();
    ModelProvider p = packageModelProvider();
    p.loadSpeech = [watched, load = p.loadSpeech](const std::string& v, const fs::path& base, const fs::path& folder) {
        watched->inner = load(v, base, folder);
        return std::shared_ptr<SpeechPipeline>(watched);
    };
    Engine engine(p);

    const auto said = [](const std::vector<Segment>& segments) {
        std::vector<std::tuple<double, double, std::string>> out;
        for (const auto& s : segments) out.emplace_back(s.start, s.end, s.text);
        return out;
    };
    const auto trackAlone = said(engine.transcribe(track, 0.0, Channel::others, true));
    const auto chunkAlone = said(engine.transcribe(chunk, 56.0, Channel::me));
    ASSERT_GT(trackAlone.size(), chunkAlone.size());
    ASSERT_FALSE(chunkAlone.empty());

    std::atomic<bool> trackDone{false};
    std::vector<std::tuple<double, double, std::string>> trackBeside;
    std::thread processing([&] {
        trackBeside = said(engine.transcribe(track, 0.0, Channel::others, true));
        trackDone = true;
    });
    for (int wait = 0; wait < 60000 && watched->tracksIn == 0 && !trackDone; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int chunks = 0;
    do {
        EXPECT_EQ(said(engine.transcribe(chunk, 56.0, Channel::me)), chunkAlone) << "chunk " << chunks;
        ++chunks;
    } while (!trackDone);
    processing.join();

    EXPECT_EQ(trackBeside, trackAlone);
    EXPECT_GE(watched->chunksBeside.load(), 1) << chunks << " chunks, each after the whole track";
    EXPECT_EQ(rt::KeptMemory::bytes(rt::KeptKind::speech), 0u) << "the decoder keeps its windows after both";
}

TEST_F(RealSpeakerModels, FirstRunFetchesTheModelsFromTheHubAndMarksTheFolder) {
    test::LocalHub hub;
    publishSpeakers(hub);
    {
        ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
        Engine engine(packageModelProvider());
        EXPECT_NE(engine.prepareSpeakers(), nullptr);
        EXPECT_EQ(statuses(), std::vector<Status>{Status(speakersDownloading, std::nullopt)});
        EXPECT_TRUE(ready());
        bool listed = false;
        for (const auto& r : hub.requests("GET"))
            listed = listed || r.target.rfind("/api/models/tessarinc/orvane-coreml/revision/main", 0) == 0;
        EXPECT_TRUE(listed);
    }
    // The marked folder now loads with no hub at all.
    {
        ScopedEnv endpoint("HF_ENDPOINT", unreachableHub);
        Engine engine(packageModelProvider());
        EXPECT_NE(engine.prepareSpeakers(), nullptr);
        EXPECT_EQ(statuses(), std::vector<Status>{Status(speakersPreparing, std::nullopt)});
    }
}

TEST_F(RealSpeakerModels, NoModelsAndNoHubIsTheCallersErrorWithoutARetry) {
    // The hub was at fault, not the files: retrying at once would only fail the same way.
    ScopedEnv endpoint("HF_ENDPOINT", unreachableHub);
    Engine engine(packageModelProvider());
    EXPECT_ANY_THROW(engine.prepareSpeakers());
    EXPECT_EQ(statuses(), (std::vector<Status>{Status(speakersDownloading, std::nullopt)}));
    EXPECT_FALSE(ready());
}

TEST_F(RealSpeakerModels, AReadyFolderWithADamagedModelIsRemovedAndFetchedAgain) {
    test::LocalHub hub;
    publishSpeakers(hub);
    fs::create_directories(Engine::speakerFolder());
    fs::copy(speakerBundles(), Engine::speakerFolder(), fs::copy_options::recursive);
    std::ofstream(Engine::speakerFolder() / Engine::readyMarker);
    for (const auto& entry : fs::recursive_directory_iterator(Engine::speakerFolder())) {
        if (entry.path().filename() == "weights.safetensors") fs::resize_file(entry.path(), 100);
    }
    ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
    Engine engine(packageModelProvider());
    EXPECT_NE(engine.prepareSpeakers(), nullptr);
    EXPECT_EQ(statuses(), (std::vector<Status>{Status(speakersPreparing, std::nullopt),
                                               Status(speakersDownloading, std::nullopt)}));
    EXPECT_TRUE(ready());
}

// A disk that fills up while the models download: the program runs in a mount namespace of its own
// with its data folder on a small tmpfs, fed by a hub on 127.0.0.1.
TEST_F(RealSpeechModels, AFullDiskDuringTheDownloadIsToldInTheUsersWordsAndLeavesNoModelTakenAsWhole) {
    if (!test::haveProgram("unshare") || test::runCommand("unshare -Urm true 2>/dev/null") != 0)
        SONAVEL_SKIP_MISSING("unshare with user and mount namespaces");
    test::LocalHub hub;
    publish(hub);
    publishSpeakers(hub);
    auto kib = [](const fs::path& folder) {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) total += entry.file_size();
        return std::to_string(std::max<std::uintmax_t>(total / 1024, 8));
    };
    struct Case {
        const char* name;
        std::string setup;  // shell lines run on the mounted data folder "$D" before the command
        std::string room;   // the disk's size in KiB once set up, as a shell word
        fs::path model;     // the folder of the model that did not fit, under the data folder
    };
    const std::string speech = "sonavel/models/models/" + std::string(Engine::speechRepo) + "/" + variant;
    const std::string speakers = "sonavel/models/models/" + std::string(Engine::speakerRepo);
    const Case cases[] = {
        {"half of the speech model", "", "$((" + kib(speechBundles()) + " / 2))", speech},
        {"a disk with almost no room", "", "8", speech},
        // The speech model in place, half of the speaker models' room left.
        {"half of the speaker models",
         "mkdir -p \"$D/" + speech + "\" && cp -a '" + speechBundles().string() + "/.' \"$D/" + speech +
             "/\" && touch \"$D/" + speech + "/" + Engine::readyMarker + "\"\n",
         "$(( $(du -sk \"$D\" | cut -f1) + " + kib(speakerBundles()) + " / 2))", speakers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path data = dir / "data", config = dir / "config", kept = dir / "kept";
        fs::create_directories(data);
        fs::create_directories(kept);
        test::writeFile(config / "sonavel" / "settings.json", "{\"whisperModel\": \"" + variant + "\"}");
        // The command fails on the full disk; then the disk grows, as when the user frees space, and
        // the same command is run again.
        const std::string program = "XDG_DATA_HOME=\"$D\" XDG_CONFIG_HOME='" + config.string() + "' HF_ENDPOINT='" +
                                    hub.endpoint() + "' '" + std::string(SONAVEL_BINARY_DIR) +
                                    "/Sonavel/sonavel' --prepare";
        const std::string out = dir.path().string();
        const fs::path script = dir / "run.sh";
        // Without the options mount(8) would carry over from the mount table: for a user other than
        // root they hold the user's own ids, which the namespace does not map, and the remount fails.
        const std::string remount = "--options-source=disable -o remount,";
        test::writeFile(script, "D='" + data.string() + "'\nmount -t tmpfs -o size=64m tmpfs \"$D\" || exit 90\n" +
                                    c.setup + "mount " + remount + "size=" + c.room + "k \"$D\" || exit 91\n" + program +
                                    " >'" + out + "/out1' 2>'" + out + "/err1'\necho $? >'" + out + "/rc1'\n" +
                                    "cp -a \"$D/.\" '" + kept.string() + "/'\n" +
                                    "mount " + remount + "size=256m \"$D\" || exit 92\n" + program + " >'" + out +
                                    "/out2' 2>'" + out + "/err2'\necho $? >'" + out + "/rc2'\n");
        ASSERT_EQ(test::runCommand("unshare -Urm sh '" + script.string() + "'"), 0);

        const std::string err = readFile(dir / "err1");
        EXPECT_EQ(readFile(dir / "rc1"), "1\n") << err;
        EXPECT_EQ(readFile(dir / "out1"), "");
        EXPECT_EQ(err.rfind("erro: sem espaço livre no disco para gravar " + (data / c.model).string() + "/", 0), 0u)
            << err;
        EXPECT_EQ(err.find(".incomplete"), std::string::npos) << err;
        EXPECT_EQ(err.find("No space"), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        // Whatever reached the model's folder is whole: the marker is missing, and every file there
        // is the hub's, byte for byte.
        const fs::path folder = kept / c.model;
        const fs::path source = c.model == fs::path(speech) ? speechBundles() : speakerBundles();
        EXPECT_FALSE(fs::exists(folder / Engine::readyMarker));
        if (fs::exists(folder)) {
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (!entry.is_regular_file()) continue;
                const fs::path relative = fs::relative(entry.path(), folder);
                if (*relative.begin() == ".cache") continue;
                EXPECT_TRUE(readFile(entry.path()) == readFile(source / relative)) << relative;
            }
        }

        // With room again the download resumes and the models load.
        EXPECT_EQ(readFile(dir / "rc2"), "0\n") << readFile(dir / "err2");
        EXPECT_NE(readFile(dir / "out2").find("modelos prontos em "), std::string::npos);
    }
}

// A closed network's proxy that answers the model files' downloads with a page of its own (an
// HTML "access blocked", with status 200 or 403): the command says the download failed in the
// user's words, nothing is taken for a model, and once the network is open the same command
// fetches the models.
TEST_F(RealSpeechModels, AProxyPageInPlaceOfAModelFileIsToldAndTheNextRunFetchesTheModels) {
    test::LocalHub hub;
    publish(hub);
    publishSpeakers(hub);
    std::atomic<int> blockWith{0};
    hub.intercept = [&](const httplib::Request& req, httplib::Response& res) {
        const int status = blockWith.load();
        if (!status || req.method != "GET" || req.path.find("/resolve/") == std::string::npos) return false;
        res.status = status;
        res.set_content("<html><body>Acesso bloqueado pela rede</body></html>", "text/html");
        return true;
    };
    struct Case {
        const char* name;
        int status;
    };
    for (const Case& c : {Case{"a page with status 200", 200}, Case{"a page with status 403", 403}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path data = dir / "data";
        const std::string command = prepareCommand(dir, hub);
        blockWith = c.status;
        const int rc = test::runCommand(command);
        const std::string err = readFile(dir / "err");
        EXPECT_EQ(rc, 1) << err;
        EXPECT_EQ(err.rfind("erro: ", 0), 0u) << "[" << err << "]";
        EXPECT_TRUE(platform::utf8::isValid(err)) << err;
        for (const char* english : {"mismatch", "Hash", "Invalid", "error:", "File ", "Expected"})
            EXPECT_EQ(err.find(english), std::string::npos) << english << " in " << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_FALSE(fs::exists(data / "sonavel/models/models" / Engine::speechRepo / variant / Engine::readyMarker));
        EXPECT_FALSE(fs::exists(data / "sonavel/models/models" / Engine::speakerRepo / Engine::readyMarker));

        blockWith = 0;
        EXPECT_EQ(test::runCommand(command), 0) << readFile(dir / "err") << readFile(dir / "out");
        EXPECT_NE(readFile(dir / "out").find("modelos prontos em "), std::string::npos);
    }
}

// A hub that answers a model file's download and then sends nothing: each try ends at the stall
// limit, and after the retries the command says so in the user's words, not the transport's. The
// same command then fetches the models once the hub sends again.
TEST_F(RealSpeechModels, AHubThatStallsMidDownloadIsToldInTheUsersWordsAndTheNextRunFetchesTheModels) {
    test::LocalHub hub;
    publish(hub);
    publishSpeakers(hub);
    std::atomic<bool> stall{true};
    std::atomic<bool> released{false};
    hub.intercept = [&](const httplib::Request& req, httplib::Response& res) {
        if (!stall.load() || req.method != "GET" || req.path.find("/resolve/") == std::string::npos) return false;
        res.status = 200;
        res.set_content_provider(100000, "application/octet-stream", [&](size_t, size_t, httplib::DataSink&) {
            // Silent until the client gives up (or the test ends).
            for (int i = 0; i < 3000 && !released.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        });
        return true;
    };
    test::TempDir dir;
    const fs::path data = dir / "data";
    const std::string command = prepareCommand(dir, hub);
    EXPECT_EQ(test::runCommand(command), 1);
    EXPECT_EQ(readFile(dir / "err"), "erro: o download do modelo falhou: o servidor não respondeu a tempo; tente de novo\n");
    EXPECT_FALSE(fs::exists(data / "sonavel/models/models" / Engine::speechRepo / variant / Engine::readyMarker));

    stall = false;
    released = true;
    EXPECT_EQ(test::runCommand(command), 0) << readFile(dir / "err") << readFile(dir / "out");
    EXPECT_NE(readFile(dir / "out").find("modelos prontos em "), std::string::npos);
}

// The app's first start and `sonavel --prepare` fetching the same models into one cache at once (a
// hub slow enough for them to overlap): both end well, and the cache holds each file whole, with
// no partial file left and both folders marked ready. The first to fetch the speaker models is
// held on their last file, so the other reaches them while their cache is half filled: it must
// neither take that half for the models nor remove it as damaged.
TEST_F(RealSpeechModels, TwoProcessesFetchingTheSameModelsAtOnceBothEndWellWithEveryFileWhole) {
    // Before the hub, whose handlers use them until it stops.
    std::mutex mutex;
    std::condition_variable changed;
    int speakerFetches = 0, speakerListings = 0;
    std::map<std::string, int> speechChecks;
    test::LocalHub hub;
    publish(hub);
    publishSpeakers(hub);
    int speakerFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(speakerBundles())) speakerFiles += entry.is_regular_file();
    hub.intercept = [&](const httplib::Request& req, httplib::Response&) {
        const bool speakers = req.path.rfind(std::string("/") + Engine::speakerRepo + "/", 0) == 0;
        if (req.path.find("/resolve/") == std::string::npos) {
            std::lock_guard lock(mutex);
            speakerListings += req.path.rfind(std::string("/api/models/") + Engine::speakerRepo + "/revision/", 0) == 0;
            changed.notify_all();
            return false;
        }
        std::unique_lock lock(mutex);
        if (req.method == "HEAD") {
            // The second look at each speech file is slow: the process that makes it reaches the
            // speaker models after the first has begun to fetch them.
            if (!speakers && ++speechChecks[req.path] > 1) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            return false;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock.lock();
        if (!speakers || ++speakerFetches != speakerFiles) return false;
        // Held until the other process asks for the speaker models' listing (it found no usable
        // cache) or has had time enough to reach them; well within the download's stall limit.
        const int listings = speakerListings;
        changed.wait_for(lock, std::chrono::seconds(7), [&] { return speakerListings > listings; });
        return false;
    };
    test::TempDir dir;
    const fs::path data = dir / "data";
    const std::string a = prepareCommand(dir, hub, "1");
    const std::string b = prepareCommand(dir, hub, "2");
    ASSERT_EQ(test::runCommand("(" + a + "; echo $? >'" + (dir / "rc1").string() + "') & (" + b + "; echo $? >'" +
                               (dir / "rc2").string() + "') & wait"),
              0);
    for (const char* tag : {"1", "2"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(readFile(dir / (std::string("rc") + tag)), "0\n") << readFile(dir / (std::string("err") + tag));
        EXPECT_NE(readFile(dir / (std::string("out") + tag)).find("modelos prontos em "), std::string::npos);
    }
    const fs::path models = data / "sonavel/models/models";
    EXPECT_TRUE(fs::exists(models / Engine::speechRepo / variant / Engine::readyMarker));
    EXPECT_TRUE(fs::exists(models / Engine::speakerRepo / Engine::readyMarker));
    for (const auto& entry : fs::recursive_directory_iterator(speechBundles())) {
        if (!entry.is_regular_file()) continue;
        const auto name = fs::relative(entry.path(), speechBundles());
        EXPECT_EQ(readFile(models / Engine::speechRepo / variant / name), readFile(entry.path())) << name;
    }
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.size() > 11 && name.ends_with(".incomplete")) << entry.path();
    }
}

// A data folder on a filesystem that takes no locks (an NFS home whose lock service does not
// answer): the download cannot hold its lock, and the command says why in the user's words, not
// as the library's "No locks available". Nothing is taken for a model, and once locks work the
// same command fetches the models.
TEST_F(RealSpeechModels, AFilesystemWithoutLocksIsToldInTheUsersWordsAndNothingIsTakenForAModel) {
    test::LocalHub hub;
    publish(hub);
    publishSpeakers(hub);
    test::TempDir dir;
    const fs::path data = dir / "data";
    const std::string command = prepareCommand(dir, hub);
    const int rc = test::runWithoutLocks(command);
    ASSERT_NE(rc, 125) << "no seccomp filter";
    const std::string err = readFile(dir / "err");
    EXPECT_EQ(rc, 1) << err;
    EXPECT_EQ(err.rfind("erro: ", 0), 0u) << err;
    EXPECT_NE(err.find("não permite travar arquivos"), std::string::npos) << err;
    EXPECT_NE(err.find((data / "sonavel").string()), std::string::npos) << err;
    EXPECT_EQ(err.find("No locks"), std::string::npos) << err;
    EXPECT_EQ(err.find("filesystem error"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_FALSE(fs::exists(data / "sonavel/models/models" / Engine::speechRepo / variant / Engine::readyMarker));

    EXPECT_EQ(test::runCommand(command), 0) << readFile(dir / "err");
    EXPECT_NE(readFile(dir / "out").find("modelos prontos em "), std::string::npos);
}

// A cache folder that cannot take the processor's kernel choice (a home mounted read-only, a full
// disk): the models still load, the one line that says so is in the user's words, and nothing is
// left behind. The folder is set up in a mount namespace of the command's own.
TEST_F(RealSpeechModels, AKernelChoiceThatCannotBeKeptIsToldInTheUsersWords) {
    if (!test::haveProgram("unshare") || test::runCommand("unshare -Urm true 2>/dev/null") != 0)
        SONAVEL_SKIP_MISSING("unshare with user and mount namespaces");
    test::LocalHub hub;
    publish(hub);
    publishSpeakers(hub);
    struct Case {
        const char* name;
        std::string setUp;  // shell lines run on the cache folder "$C"
        std::string why;
    };
    const Case cases[] = {
        {"a read-only disk", "mount --bind \"$C\" \"$C\" && mount -o remount,bind,ro \"$C\" || exit 90\n",
         "fica num disco somente leitura"},
        {"a full disk",
         "mount -t tmpfs -o size=64k tmpfs \"$C\" || exit 90\ndd if=/dev/zero of=\"$C/outro\" bs=4k 2>/dev/null\n",
         "sem espaço livre no disco"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path cache = dir / "cache";
        fs::create_directories(cache);
        test::writeFile(dir / "config" / "sonavel" / "settings.json", "{\"whisperModel\": \"" + variant + "\"}");
        test::writeFile(dir / "run.sh",
                        "C='" + cache.string() + "'\n" + c.setUp +
                            "env -u SONAVEL_KERNELS XDG_CACHE_HOME=\"$C\" XDG_DATA_HOME='" + (dir / "data").string() +
                            "' XDG_CONFIG_HOME='" + (dir / "config").string() + "' HF_ENDPOINT='" + hub.endpoint() +
                            "' '" + std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel' --prepare >'" +
                            (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'\necho $? >'" +
                            (dir / "rc").string() + "'\nrm -f \"$C/outro\"\nls -A \"$C\" \"$C/sonavel\" >'" +
                            (dir / "left").string() + "' 2>/dev/null || true\n");
        // A calibration other work swayed is kept by no one, so nothing is written and nothing
        // told: on a loaded machine the run is made again, ahead of the other work where it can be.
        const std::string ahead = test::runCommand("nice -n -19 true 2>/dev/null") == 0 ? "nice -n -19 " : "";
        std::string err;
        for (int attempt = 0; attempt < 6 && err.empty(); ++attempt) {
            ASSERT_EQ(test::runCommand(ahead + "unshare -Urm sh '" + (dir / "run.sh").string() + "'"), 0);
            err = readFile(dir / "err");
        }
        EXPECT_EQ(readFile(dir / "rc"), "0\n") << err;
        EXPECT_NE(readFile(dir / "out").find("modelos prontos em "), std::string::npos) << err;
        EXPECT_EQ(err, "sonavel: não consegui guardar a escolha de cálculo deste processador em " +
                           (cache / "sonavel" / "kernels").string() + " (" + c.why +
                           "); ela será medida de novo no próximo início\n");
        // What the folder holds after the run: no half-written choice.
        const std::string left = readFile(dir / "left");
        EXPECT_EQ(left.find("kernels"), std::string::npos) << left;
    }
}

// A data folder the user may not write (made by another account, or on a disk mounted read-only):
// the models cannot be fetched into it, and the command says which folder is at fault.
TEST_F(RealSpeechModels, AModelsFolderThatCannotBeWrittenIsNamed) {
    test::LocalHub hub;
    publish(hub);
    test::TempDir dir;
    const fs::path data = dir / "data";
    const std::string user = std::to_string(test::unprivilegedUser());
    const std::string asUser =
        ::geteuid() == 0 ? "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups " : std::string();
    const std::string program =
        test::runnableByUnprivileged(std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel").string();
    ::chmod(dir.path().c_str(), 0755);
    test::writeFile(dir / "config" / "sonavel" / "settings.json", "{\"whisperModel\": \"" + variant + "\"}");
    for (const fs::path& p : {dir / "config", dir / "config" / "sonavel", dir / "config" / "sonavel" / "settings.json"})
        ASSERT_EQ(::chown(p.c_str(), test::unprivilegedUser(), gid_t(-1)), 0);
    struct Case {
        const char* name;
        fs::path closed;  // made, handed to the user and closed to writing
        std::string told;
    };
    const Case cases[] = {
        {"data folder", data / "sonavel",
         "erro: não consegui criar a pasta " + (data / "sonavel/models/models" / Engine::speechRepo).string() +
             ": sem permissão para gravar na pasta " + (data / "sonavel").string() + "\n"},
        {"models folder", data / "sonavel" / "models",
         "erro: não consegui criar a pasta " + (data / "sonavel/models/models" / Engine::speechRepo).string() +
             ": sem permissão para gravar na pasta " + (data / "sonavel" / "models").string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directories(c.closed);
        for (fs::path p = c.closed; p != dir.path(); p = p.parent_path()) {
            ASSERT_EQ(::chown(p.c_str(), test::unprivilegedUser(), gid_t(-1)), 0);
            ::chmod(p.c_str(), 0700);
        }
        ::chmod(c.closed.c_str(), 0500);
        std::string out;
        const int rc = test::runCommand("(" + asUser + "env XDG_DATA_HOME='" + data.string() + "' XDG_CONFIG_HOME='" +
                                            (dir / "config").string() + "' HF_ENDPOINT='" + hub.endpoint() + "' '" +
                                            program + "' --prepare)",
                                        &out);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(out, c.told);
    }
}

// A hub (a mirror named in HF_ENDPOINT, say) that lacks the model the settings name: the command
// says which model is missing, in the user's words.
TEST_F(RealSpeechModels, AModelTheHubDoesNotHaveIsToldByName) {
    test::LocalHub withoutSpeech;
    withoutSpeech.setCommit(Engine::speechRepo, std::string(40, 'c'));
    withoutSpeech.addFile(Engine::speechRepo, "openai_whisper-base/config.json", "{}");
    test::LocalHub withoutSpeakers;
    publish(withoutSpeakers);
    withoutSpeakers.setCommit(Engine::speakerRepo, std::string(40, 'd'));
    withoutSpeakers.addFile(Engine::speakerRepo, "README.md", "nada aqui");
    // A mirror without the repository at all, or a proxy of a closed network that answers 404 to
    // every address: the hub's listing itself is not found.
    test::LocalHub withoutSpeechRepo;
    publishSpeakers(withoutSpeechRepo);
    test::LocalHub withoutSpeakerRepo;
    publish(withoutSpeakerRepo);
    test::TempDir dir;
    test::writeFile(dir / "config" / "sonavel" / "settings.json", "{\"whisperModel\": \"" + variant + "\"}");
    struct Case {
        const char* name;
        std::string endpoint;
        std::string told;
    };
    const Case cases[] = {
        {"speech model", withoutSpeech.endpoint(),
         "erro: o servidor de modelos não tem o modelo de transcrição " + variant + "\n"},
        {"speaker models", withoutSpeakers.endpoint(),
         "erro: o servidor de modelos não tem os modelos de separação de vozes\n"},
        {"no speech repository", withoutSpeechRepo.endpoint(),
         "erro: o servidor de modelos não tem o modelo de transcrição " + variant + "\n"},
        {"no speaker repository", withoutSpeakerRepo.endpoint(),
         "erro: o servidor de modelos não tem os modelos de separação de vozes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A data folder each: what one hub had is not there for the next.
        const fs::path data = dir / ("data-" + std::to_string(&c - cases));
        std::string out;
        const int rc = test::runCommand("(XDG_DATA_HOME='" + data.string() + "' XDG_CONFIG_HOME='" +
                                            (dir / "config").string() + "' HF_ENDPOINT='" + c.endpoint + "' '" +
                                            std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel' --prepare >/dev/null)",
                                        &out);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(out, c.told);
    }
}

}  // namespace
}  // namespace sonavel
