#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Foundation/UTF8.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Engine/Speakers.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Session/MeetingLock.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/RunMode.h"
#include "Sonavel/Support/TextUtil.h"
#include "tests/Sonavel/Cloud/CloudMachine.h"
#include "tests/Sonavel/Engine/FakePipelines.h"
#include "tests/Sonavel/Engine/ModelFolders.h"
#include "tests/Sonavel/Services/KnowledgeBaseFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Threads.h"
#include "tests/support/WriteWhileStamping.h"

namespace sonavel {
namespace {

using test::WriteWhileStamping;

namespace fs = std::filesystem;
using test::seg;

std::vector<float> speech(double seconds) {
    std::vector<float> v(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.2f * std::sin(float(i) * 0.2f);
    return v;
}

Segment stored(Channel channel, double start, std::string text) {
    Segment s;
    s.channel = channel;
    s.start = start;
    s.end = start + 1;
    s.text = std::move(text);
    return s;
}

class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        forgetVoices();
        kb.installPython();
        Settings::shared().setOwnerName("Ana Souza");
        Settings::shared().setOwnerEmail("ana@x.com");
        Settings::shared().setExportToMnemar(false);
        Alerts::setNoticeSink([this](const std::string& t, const std::string& b, const std::string& id) {
            notices.emplace_back(t, b);
            noticeIDs.push_back(id);
        });
        // The microphone says one thing; the call says two things, one of them twice (echo).
        speechKit->answer = [](const std::vector<float>& samples) {
            if (samples.size() == 16000 * 6) {
                return std::vector{seg(0.5f, 2.0f, "bom dia pessoal"), seg(3.0f, 5.0f, "proposta comercial aprovada")};
            }
            return std::vector{seg(0.0f, 2.0f, "proposta comercial aprovada"), seg(4.0f, 6.0f, "vamos fechar contrato"),
                               seg(6.5f, 7.5f, "Obrigado.")};
        };
        speakerKit->answer = [](const std::vector<float>&) {
            Diarization d;
            d.segments = {{0, 0.0f, 3.0f}, {1, 3.5f, 8.0f}};
            d.speakerCentroidEmbeddings = {{0, {1, 0}}, {1, {0, 1}}};
            return d;
        };
    }
    void TearDown() override {
        Alerts::setNotificationSink(nullptr);
        forgetVoices();
    }
    // The store's voices are the whole test program's: a name confirmed in one test is learned, and
    // would name the same voice in the next one run in this process.
    static void forgetVoices() {
        for (auto& v : Store::shared().voices()) {
            v.model = "removed";  // no delete operation: make them invisible to matching
            (void)Store::shared().saveVoice(v, false);
        }
    }

    // The fake speech kit beside the speaker models themselves, with random weights of the tiny size
    // written into the speaker folder.
    ModelProvider throughTheSpeakerModels() {
        fs::remove_all(Engine::speakerFolder());
        fs::create_directories(Engine::speakerFolder());
        platform::runtime::writeRandomSpeakerBundles(Engine::speakerFolder(), platform::runtime::tinySpeakerDims(), 5);
        std::ofstream(Engine::speakerFolder() / Engine::readyMarker);
        ModelProvider provider = test::fakeProvider(speechKit, speakerKit);
        provider.loadSpeakers = packageModelProvider().loadSpeakers;
        return provider;
    }

    Meeting recorded(const std::string& id, bool writeTracks = true) {
        Meeting m;
        m.id = id;
        m.title = "Reunião de teste";
        m.othersOffset = 1.0;
        m.segments = {stored(Channel::me, 0, "transcrição ao vivo")};
        if (writeTracks) {
            writeTrackFile(speech(6), Paths::meeting(id) / "eu.caf");
            writeTrackFile(speech(8), Paths::meeting(id) / "outros.caf");
        }
        return m;
    }

    // The notes model's answer with a title and nothing to list.
    static nlohmann::json bareNotes(const std::string& title) {
        return {{"titulo", title},
                {"notas", "- notas"},
                {"resumo", "Resumo."},
                {"decisoes", nlohmann::json::array()},
                {"proximos_passos", nlohmann::json::array()},
                {"falantes", nlohmann::json::array()}};
    }

    // A `claude` tool on this machine that answers every notes request with `notes`, adding a line
    // to `asked`, if given, each time it is asked.
    void notesTool(const nlohmann::json& notes, const fs::path& asked = {}) {
        const fs::path bin = kb.home.path() / ".local" / "bin";
        std::ofstream(bin / "claude") << "#!/bin/sh\ncat > /dev/null\n"
                                      << (asked.empty() ? std::string() : "echo x >> '" + asked.string() + "'\n")
                                      << "cat <<'EOF'\n"
                                      << nlohmann::json({{"structured_output", notes}}).dump() << "\nEOF\n";
        fs::permissions(bin / "claude", fs::perms::owner_all);
    }

    test::KnowledgeBase kb;
    std::shared_ptr<test::FakeSpeech> speechKit = std::make_shared<test::FakeSpeech>();
    std::shared_ptr<test::FakeSpeakers> speakerKit = std::make_shared<test::FakeSpeakers>();
    Engine engine{test::fakeProvider(speechKit, speakerKit)};
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> noticeIDs;
};

// A meeting cut off is ended at the longer of its tracks and of the time its recording mark noted
// (the time asleep is not in the tracks). Something else at the mark's name (a synced folder,
// another program) tells no time, and a pipe there held the start that took the meeting up until
// something wrote to it.
TEST_F(ProcessorTest, ACutMeetingsEndIsTakenFromItsTracksWhateverLiesAtItsRecordingMark) {
    const std::vector<std::tuple<const char*, std::function<void(const fs::path&)>, double>> cases = {
        {"a noted time", [](const fs::path& f) { std::ofstream(f) << "30.000\n"; }, 30.0},
        {"a pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, 8.0},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, 8.0},
    };
    int n = 0;
    for (const auto& [what, make, seconds] : cases) {
        SCOPED_TRACE(what);
        Meeting m = recorded("cortada-" + std::to_string(++n));
        m.startedAt = sonavel::now();
        const fs::path mark = Paths::meeting(m.id) / MeetingLock::recordingFileName;
        make(mark);
        auto ended = std::async(std::launch::async, [&] { return Processor::completeCutTracks(m); });
        if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            do {  // let the reader go, so that the test ends
                const int writer = ::open(mark.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            } while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
            ADD_FAILURE() << "still reading the mark after 30 s";
            continue;
        }
        const std::optional<Date> end = ended.get();
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, addSeconds(m.startedAt, seconds));
    }
}

TEST_F(ProcessorTest, TranscribesNamesSpeakersDropsEchoAndStores) {
    Meeting m = recorded("proc-full");
    m.speakers = {{1, "Carla", std::nullopt, "manual", true, std::nullopt}};
    Meeting out = Processor::finish(m, true, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_FALSE(out.error);
    ASSERT_EQ(out.segments.size(), 3u);
    EXPECT_EQ(out.segments[0].text, "bom dia pessoal");
    EXPECT_EQ(out.segments[0].channel, Channel::me);
    EXPECT_EQ(out.segments[1].text, "proposta comercial aprovada");  // the call's words, not the echo
    EXPECT_EQ(out.segments[1].channel, Channel::others);
    EXPECT_DOUBLE_EQ(out.segments[1].start, 1.0);
    EXPECT_EQ(out.segments[1].cluster, 0);
    EXPECT_EQ(out.segments[2].cluster, 1);
    ASSERT_EQ(out.speakers.size(), 2u);
    EXPECT_EQ(out.speakers[0].name, "Falante 1");
    EXPECT_EQ(out.speakers[1].name, "Carla");  // the confirmed name stays, with the new centroid
    EXPECT_TRUE(out.speakers[1].confirmed);
    EXPECT_EQ(out.speakers[1].embedding, (std::vector<float>{0, 1}));
    EXPECT_FALSE(out.enhancedNotes);  // no notes service on this machine

    auto saved = Store::shared().meeting("proc-full");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, MeetingStatus::done);
    EXPECT_EQ(saved->segments.size(), 3u);
    EXPECT_TRUE(saved->updatedAt);
    if (!commandLineActive()) {
        ASSERT_FALSE(notices.empty());
        EXPECT_EQ(notices.back(), (std::pair<std::string, std::string>{"Reunião pronta", "Reunião de teste"}));
        // The meeting's own identifier: each meeting keeps its notice, a second run replaces it.
        EXPECT_EQ(noticeIDs.back(), "proc-full");
    }
}

// Runs asked for together (several meetings recovered at a start, "Reprocessar tudo") transcribe
// their tracks one after another, and one waiting for its turn has not read its tracks: an hour's
// two tracks are about 460 MB, held for nothing while the run before it transcribes.
TEST_F(ProcessorTest, RunsTranscribeTheirTracksInTurnAndOneWaitingHoldsNoAudio) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, open = false;
        std::vector<std::string> seen;  // what reached the models, in order
        void note(const std::string& what) {
            std::lock_guard lock(mutex);
            seen.push_back(what);
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    // The first run's microphone track (6 s) is held until the test lets it go; the second run's
    // call track is 9 s long, the first's 8 s.
    struct Speech : SpeechPipeline {
        std::shared_ptr<Gate> gate;
        std::vector<narvox::TranscriptionSegment> transcribe(const std::vector<float>& samples,
                                                             const narvox::DecodingOptions&) override {
            const std::size_t seconds = samples.size() / 16000;
            gate->note("transcrição " + std::to_string(seconds) + " s");
            std::unique_lock lock(gate->mutex);
            if (seconds == 6 && !gate->held) {
                gate->held = true;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->open; });
            }
            if (seconds == 6) return {seg(0.5f, 2.0f, "bom dia pessoal")};
            return {seg(0.0f, 2.0f, "proposta comercial aprovada")};
        }
    };
    struct Speakers : SpeakerPipeline {
        std::shared_ptr<Gate> gate;
        Diarization diarize(const std::vector<float>& samples) override {
            gate->note("separação " + std::to_string(samples.size() / 16000) + " s");
            Diarization d;
            d.segments = {{0, 0.0f, 9.0f}};
            d.speakerCentroidEmbeddings = {{0, {1, 0}}};
            return d;
        }
    };
    auto speechModel = std::make_shared<Speech>();
    speechModel->gate = gate;
    auto speakers = std::make_shared<Speakers>();
    speakers->gate = gate;
    ModelProvider provider = test::fakeProvider(speechKit, speakerKit);
    provider.loadSpeech = [speechModel](const std::string&, const fs::path&, const fs::path&) {
        return std::shared_ptr<SpeechPipeline>(speechModel);
    };
    provider.loadSpeakers = [speakers](const fs::path&, const std::optional<fs::path>&, bool) {
        return std::shared_ptr<SpeakerPipeline>(speakers);
    };
    Engine gated(provider);
    gated.prepareAll();
    std::mutex noticesMutex;
    Alerts::setNoticeSink([&](const std::string& t, const std::string& b, const std::string&) {
        std::lock_guard lock(noticesMutex);
        notices.emplace_back(t, b);
    });

    const Meeting first = recorded("proc-turn-1");
    Meeting second = recorded("proc-turn-2");
    writeTrackFile(speech(9), Paths::meeting(second.id) / "outros.caf");
    Meeting firstOut, secondOut;
    std::thread one([&] { firstOut = Processor::finish(first, true, false, false, gated); });
    {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->held; });
    }
    std::thread two([&] { secondOut = Processor::finish(second, true, false, false, gated); });
    // A grace for the second run to do what it would: read its tracks and hand the call track to
    // the speaker models, or transcribe beside the first.
    std::vector<std::string> whileHeld;
    {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait_for(lock, std::chrono::seconds(3), [&] {
            return std::any_of(gate->seen.begin(), gate->seen.end(), [](const std::string& s) { return s.find(" 9 s") != s.npos; });
        });
        whileHeld = gate->seen;
        gate->open = true;
    }
    gate->changed.notify_all();
    one.join();
    two.join();
    Alerts::setNoticeSink(nullptr);

    for (const auto& what : whileHeld) EXPECT_EQ(what.find(" 9 s"), what.npos) << what << " while the first run transcribed";
    for (const Meeting* out : {&firstOut, &secondOut}) {
        EXPECT_EQ(out->status, MeetingStatus::done) << out->id;
        ASSERT_EQ(out->segments.size(), 2u) << out->id;
        EXPECT_EQ(out->segments[0].text, "bom dia pessoal");
        EXPECT_EQ(out->segments[1].text, "proposta comercial aprovada");
    }
    // The second run's own steps, once the first's tracks were done.
    std::set<std::string> secondSteps;
    for (const auto& what : gate->seen)
        if (what.find(" 9 s") != what.npos) secondSteps.insert(what);
    EXPECT_EQ(secondSteps, (std::set<std::string>{"separação 9 s", "transcrição 9 s"}));
}

// A run never holds a meeting's two tracks at once: an hour of each is about 230 MB, and a long
// meeting's two beside the models are what a laptop of 8 GB runs out of memory on. The call track
// is read only once the microphone's is transcribed: written anew meanwhile, the run transcribes
// and separates the call track as it is then.
TEST_F(ProcessorTest, TheCallTrackIsReadOnlyOnceTheMicrophonesIsTranscribed) {
    Meeting m = recorded("proc-one-track-held");
    const fs::path call = Paths::meeting(m.id) / "outros.caf";
    std::vector<std::size_t> transcribed;  // seconds of each track transcribed, in order
    speechKit->answer = [&](const std::vector<float>& samples) {
        transcribed.push_back(samples.size() / 16000);
        if (samples.size() / 16000 == 6) {
            writeTrackFile(speech(9), call);
            return std::vector{seg(0.5f, 2.0f, "bom dia pessoal")};
        }
        return std::vector{seg(0.0f, 2.0f, "proposta comercial aprovada")};
    };
    std::size_t separated = 0;  // seconds of the call track whose voices were separated
    speakerKit->answer = [&](const std::vector<float>& samples) {
        separated = samples.size() / 16000;
        Diarization d;
        d.segments = {{0, 0.0f, 9.0f}};
        d.speakerCentroidEmbeddings = {{0, {1, 0}}};
        return d;
    };
    const Meeting out = Processor::finish(m, true, false, false, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(transcribed, (std::vector<std::size_t>{6, 9}));
    EXPECT_EQ(separated, 9u) << "the call track was read before the microphone's was transcribed";
    ASSERT_EQ(out.segments.size(), 2u);
    EXPECT_EQ(out.segments[0].text, "bom dia pessoal");
    EXPECT_EQ(out.segments[1].text, "proposta comercial aprovada");
    EXPECT_EQ(out.segments[1].cluster, 0);
}

// Call tracks as they come, through the speaker models themselves (random weights): silent, one
// burst too short to be words, one voice, two voices at once. No speaker is named that no kept
// segment carries, every kept call segment's speaker has its name, the microphone's words belong
// to nobody from the call, and nothing fails.
TEST_F(ProcessorTest, OddCallTracksThroughTheSpeakerModels) {
    Engine real(throughTheSpeakerModels());
    speechKit->answer = [](const std::vector<float>& samples) {
        if (samples.size() == 16000 * 6) return std::vector{seg(0.5f, 2.0f, "bom dia pessoal")};
        return std::vector{seg(1.0f, 3.0f, "primeira fala do cliente"), seg(5.0f, 8.0f, "segunda fala do cliente"),
                           seg(9.9f, 10.4f, "curta demais")};
    };
    auto voice = [](std::vector<float>& v, double from, double to, float step) {
        for (auto i = std::size_t(from * 16000); i < std::size_t(to * 16000) && i < v.size(); ++i)
            v[i] += 0.2f * std::sin(float(i) * step);
    };
    struct Case {
        const char* name;
        std::vector<float> others;
        bool callWords;
    };
    std::vector<Case> cases = {{"silence", std::vector<float>(16000 * 20), false},
                               {"one short burst", std::vector<float>(16000 * 20), false},
                               {"one voice", std::vector<float>(16000 * 12), true},
                               {"two voices at once", std::vector<float>(16000 * 12), true}};
    voice(cases[1].others, 10.0, 10.3, 0.2f);
    voice(cases[2].others, 0.5, 11.5, 0.2f);
    voice(cases[3].others, 0.5, 11.5, 0.2f);
    voice(cases[3].others, 0.5, 11.5, 0.07f);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "proc-odd-" + std::to_string(n++);
        Meeting m = recorded(id);
        m.othersOffset = 0;
        writeTrackFile(c.others, Paths::meeting(id) / "outros.caf");
        const Meeting out = Processor::finish(m, true, false, false, real);
        EXPECT_EQ(out.status, MeetingStatus::done);
        EXPECT_FALSE(out.error) << *out.error;
        std::set<int> used;
        int callSegments = 0;
        for (const auto& s : out.segments) {
            if (s.channel == Channel::me) {
                EXPECT_FALSE(s.cluster) << s.text;
                continue;
            }
            ++callSegments;
            if (s.cluster) used.insert(*s.cluster);
        }
        EXPECT_EQ(callSegments > 0, c.callWords);
        EXPECT_EQ(!used.empty(), c.callWords);  // the call's words went to the models' speakers
        EXPECT_EQ(out.segments.size(), std::size_t(1 + callSegments));  // the microphone's words stay
        std::set<int> named;
        for (const auto& l : out.speakers) {
            EXPECT_TRUE(named.insert(l.cluster).second) << "cluster " << l.cluster << " named twice";
            for (float x : l.embedding.value_or(std::vector<float>{})) {
                EXPECT_TRUE(std::isfinite(x));
            }
        }
        EXPECT_EQ(named, used);
    }
}

// Tracks of odd lengths beside each other (a microphone that gave nothing, or a second, or stopped
// mid-call; a call track that stayed empty; one track never made; both silent), through the
// speaker models: each run ends done and stored, with each track's words inside its own audio, in
// order, and nothing left marked as under way.
TEST_F(ProcessorTest, TracksOfOddLengthsBesideEachOtherEndDoneWithTheWordsEachHolds) {
    Engine real(throughTheSpeakerModels());
    // A word every ten seconds of whatever audio it is given, named by the track's length.
    speechKit->answer = [](const std::vector<float>& samples) {
        const float seconds = float(samples.size()) / 16000.0f;
        std::vector<narvox::TranscriptionSegment> said;
        for (float t = 0; t + 2 <= seconds; t += 10)
            said.push_back(seg(t, t + 2, "fala " + std::to_string(int(t)) + " de " + std::to_string(int(seconds))));
        return said;
    };
    struct Case {
        const char* name;
        std::optional<double> me, others;  // seconds of each track; none: no file
        bool silent;
        std::size_t meWords, callWords;
    };
    const Case cases[] = {
        {"a microphone of nothing", 0.0, 40.0, false, 0, 4},
        {"a microphone of one second", 1.0, 40.0, false, 0, 4},
        {"a microphone that stopped mid-call", 12.0, 40.0, false, 2, 4},
        {"a call track of nothing", 40.0, 0.0, false, 4, 0},
        {"a call track of one second", 40.0, 1.0, false, 4, 0},
        {"no call track", 40.0, std::nullopt, false, 4, 0},
        {"no microphone track", std::nullopt, 40.0, false, 0, 4},
        {"both silent", 40.0, 40.0, true, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "proc-lengths-" + std::to_string(n++);
        Meeting m = recorded(id, false);
        m.segments.clear();
        m.micOffset = 0.5;
        m.othersOffset = 1.0;
        for (const auto& [seconds, track] : {std::pair{c.me, "eu.caf"}, std::pair{c.others, "outros.caf"}}) {
            if (!seconds) continue;
            writeTrackFile(c.silent ? std::vector<float>(std::size_t(*seconds * 16000)) : speech(*seconds),
                           Paths::meeting(id) / track);
        }
        const Meeting out = Processor::finish(m, true, false, false, real);
        EXPECT_EQ(out.status, MeetingStatus::done);
        EXPECT_FALSE(out.error) << *out.error;
        std::size_t me = 0, call = 0;
        for (std::size_t i = 0; i < out.segments.size(); ++i) {
            const Segment& s = out.segments[i];
            const bool mine = s.channel == Channel::me;
            (mine ? me : call)++;
            const double from = mine ? m.micOffset : m.othersOffset;
            EXPECT_GE(s.start, from) << s.text;
            EXPECT_LE(s.end, from + (mine ? c.me : c.others).value_or(0)) << s.text;
            if (i > 0) {
                EXPECT_LE(out.segments[i - 1].start, s.start);
            }
        }
        EXPECT_EQ(me, c.meWords);
        EXPECT_EQ(call, c.callWords);
        if (!call) {
            EXPECT_TRUE(out.speakers.empty());
        }
        if (c.silent) {
            EXPECT_EQ(out.summary, "Nenhuma fala detectada nesta gravação.");
        }
        const auto stored = Store::shared().meeting(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, MeetingStatus::done);
        EXPECT_EQ(stored->segments.size(), out.segments.size());
        EXPECT_FALSE(fs::exists(Paths::meeting(id) / Paths::runStageMark));
    }
}

TEST_F(ProcessorTest, MissingOrUnreadableTracksFailAndKeepTheTranscript) {
    Meeting none = recorded("proc-none", false);
    Meeting out = Processor::finish(none, true, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::failed);
    ASSERT_TRUE(out.error);
    EXPECT_NE(out.error->find("nenhuma faixa de áudio"), std::string::npos);
    EXPECT_EQ(out.segments, none.segments);
    EXPECT_FALSE(out.summary);

    Meeting broken = recorded("proc-broken");
    std::ofstream(Paths::meeting(broken.id) / "outros.caf", std::ios::trunc) << "lixo";
    std::ofstream(Paths::meeting(broken.id) / "eu.caf", std::ios::trunc) << "lixo";
    out = Processor::finish(broken, true, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::failed);
    EXPECT_NE(out.error->find("não consegui ler outros.caf"), std::string::npos) << *out.error;
    EXPECT_NE(out.error->find("não consegui ler eu.caf"), std::string::npos) << *out.error;
    EXPECT_EQ(out.segments, broken.segments);
    EXPECT_EQ(Store::shared().meeting("proc-broken")->segments, broken.segments);

    Meeting deleted = recorded("proc-deleted", false);
    deleted.audioDeleted = true;
    out = Processor::finish(deleted, true, true, true, engine);
    EXPECT_EQ(out.error, "o áudio desta reunião já foi apagado");

    Meeting onlyMe = recorded("proc-only-me");
    fs::remove(Paths::meeting(onlyMe.id) / "outros.caf");
    out = Processor::finish(onlyMe, true, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(out.segments.size(), 2u);
    EXPECT_EQ(speakerKit->calls, 0);

    Meeting bad = recorded("proc-ok");
    bad.id = "../../fora";
    out = Processor::finish(bad, true, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::failed);

    // A meeting folder that is a link to a folder elsewhere (made by hand, carried over from
    // another machine) is not used, not even to redo the notes: the user is told why, in their words.
    Meeting linked = recorded("proc-linked", false);
    const fs::path elsewhere = Paths::support() / "elsewhere";
    fs::create_directories(elsewhere);
    writeTrackFile(speech(6), elsewhere / "eu.caf");
    fs::remove_all(Paths::support() / "meetings" / linked.id);
    fs::create_directory_symlink(elsewhere, Paths::support() / "meetings" / linked.id);
    for (const bool retranscribe : {false, true}) {
        SCOPED_TRACE(retranscribe ? "transcribed again" : "notes redone");
        out = Processor::finish(linked, retranscribe, true, true, engine);
        EXPECT_EQ(out.status, MeetingStatus::failed);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(*out.error, "a pasta da reunião " + (Paths::support() / "meetings" / linked.id).string() +
                                  " é um link para outro lugar, e o Sonavel só lê e grava áudio dentro de " +
                                  (Paths::support() / "meetings").string());
        EXPECT_EQ(out.segments, linked.segments);
        EXPECT_TRUE(fs::exists(elsewhere / "eu.caf"));
    }
}

// One track that cannot be read (its header cut when it was made, a damaged file) beside one that
// can: the readable one is transcribed, the words the other had in the transcript stay, and the
// meeting says which track could not be read.
TEST_F(ProcessorTest, AnUnreadableTrackLeavesTheOtherTranscribedAndKeepsItsOwnWords) {
    struct Case {
        const char* track;
        bool headerCut;  // else the file is not audio at all
    };
    int n = 0;
    for (const Case c : {Case{"outros.caf", true}, Case{"outros.caf", false}, Case{"eu.caf", true},
                         Case{"eu.caf", false}}) {
        SCOPED_TRACE(std::string(c.track) + (c.headerCut ? " cut" : " damaged"));
        const bool callBroken = c.track[0] == 'o';
        Meeting m = recorded("proc-unreadable-" + std::to_string(++n));
        m.segments = {stored(Channel::me, 0.5, "ao vivo do microfone"), stored(Channel::others, 4.0, "ao vivo da call")};
        m.segments[1].cluster = 3;
        m.speakers = {SpeakerLabel{3, "Bruno", std::nullopt, "agenda", true, std::nullopt}};
        const fs::path file = Paths::meeting(m.id) / c.track;
        if (c.headerCut) {
            fs::resize_file(file, 12);
        } else {
            std::ofstream(file, std::ios::trunc) << "isto não é áudio";
        }
        ASSERT_TRUE(Store::shared().save(m, "", false));
        notices.clear();

        Meeting out = Processor::finish(m, true, false, true, engine);
        EXPECT_EQ(out.status, MeetingStatus::done);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->rfind(std::string("não consegui ler ") + c.track + ": ", 0), 0u) << *out.error;
        ASSERT_FALSE(notices.empty());
        EXPECT_EQ(notices.back().first, "Sonavel: Problema ao processar Reunião de teste");
        EXPECT_EQ(notices.back().second, *out.error);

        std::vector<std::string> me, call;
        for (const auto& s : out.segments) (s.channel == Channel::me ? me : call).push_back(s.text);
        if (callBroken) {
            // The microphone transcribed anew, the call's live words as they were, with their speaker.
            EXPECT_EQ(me, (std::vector<std::string>{"bom dia pessoal", "proposta comercial aprovada"}));
            EXPECT_EQ(call, std::vector<std::string>{"ao vivo da call"});
            EXPECT_EQ(speakerKit->calls, 0);
            EXPECT_EQ(out.speakers, m.speakers);
        } else {
            EXPECT_EQ(me, std::vector<std::string>{"ao vivo do microfone"});
            EXPECT_EQ(call, (std::vector<std::string>{"proposta comercial aprovada", "vamos fechar contrato"}));
        }
        const auto saved = Store::shared().meeting(m.id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->segments, out.segments);
        EXPECT_EQ(saved->error, out.error);
        EXPECT_EQ(saved->status, MeetingStatus::done);
    }

    // The readable track has no words: the meeting is silent as far as it was heard, and still
    // says which track could not be read.
    speechKit->answer = [](const std::vector<float>&) { return std::vector<narvox::TranscriptionSegment>{}; };
    Meeting quiet = recorded("proc-unreadable-quiet");
    quiet.segments = {stored(Channel::me, 0.5, "ao vivo do microfone")};
    fs::resize_file(Paths::meeting(quiet.id) / "outros.caf", 12);
    notices.clear();
    Meeting out = Processor::finish(quiet, true, false, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->rfind("não consegui ler outros.caf: ", 0), 0u) << *out.error;
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().first, "Sonavel: Problema ao processar Reunião de teste");
}

// A finished meeting one of whose tracks is gone (deleted by hand, left out of a backup): "Reprocessar
// tudo" would transcribe the other track alone and throw away the words of the missing one. The
// run fails, says which track is missing, and the transcript and notes stay as they were.
TEST_F(ProcessorTest, AReprocessWithATrackGoneKeepsTheWordsThatTrackHad) {
    for (const char* gone : {"outros.caf", "eu.caf"}) {
        SCOPED_TRACE(gone);
        Meeting m = recorded(std::string("proc-gone-") + (gone[0] == 'e' ? "me" : "others"));
        m.status = MeetingStatus::done;
        m.segments = {stored(Channel::me, 0, "bom dia"), stored(Channel::others, 1, "proposta aprovada")};
        m.summary = "Proposta aprovada";
        m.enhancedNotes = "- fechar contrato";
        ASSERT_TRUE(Store::shared().save(m, "", false));
        fs::remove(Paths::meeting(m.id) / gone);
        const int transcriptions = speechKit->calls;

        Meeting out = Processor::finish(m, true, true, true, engine);
        EXPECT_EQ(out.status, MeetingStatus::failed);
        ASSERT_TRUE(out.error);
        EXPECT_NE(out.error->find(gone), std::string::npos) << *out.error;
        EXPECT_EQ(speechKit->calls, transcriptions);
        const auto saved = Store::shared().meeting(m.id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->segments, m.segments);
        EXPECT_EQ(saved->summary, m.summary);
        EXPECT_EQ(saved->enhancedNotes, m.enhancedNotes);
        EXPECT_EQ(saved->error, out.error);

        // "Refazer as notas" needs no audio and goes on over the stored transcript.
        out = Processor::finish(*saved, false, true, true, engine);
        EXPECT_EQ(out.status, MeetingStatus::done);
        ASSERT_EQ(out.segments.size(), 2u);
        EXPECT_EQ(out.segments[0].text, "bom dia");
        EXPECT_EQ(out.segments[1].text, "proposta aprovada");
    }
}

TEST_F(ProcessorTest, ARunThatFindsNoAudioHereDoesNotStampTheMeeting) {
    // A meeting pulled from the machine that recorded it: its tracks are there, not here.
    Meeting pulled = recorded("proc-pulled", false);
    pulled.status = MeetingStatus::done;
    pulled.summary = "Resumo feito na outra máquina";
    const Date stamp = dateFromEpochSeconds(1'760'000'000);
    pulled.updatedAt = stamp;
    for (bool audioDeleted : {false, true}) {
        pulled.audioDeleted = audioDeleted;
        ASSERT_TRUE(Store::shared().save(pulled, "", false));
        Meeting out = Processor::finish(pulled, true, true, true, engine);
        EXPECT_EQ(out.status, MeetingStatus::failed);
        auto saved = Store::shared().meeting(pulled.id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->updatedAt, stamp) << "a newer stamp would replace the finished copy everywhere";
        EXPECT_EQ(saved->summary, pulled.summary);
        EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / pulled.id));
    }
}

TEST_F(ProcessorTest, AnEngineFailureOnTheCallTrackDiscardsTheMicrophoneResults) {
    auto inner = speechKit->answer;
    speechKit->answer = [inner](const std::vector<float>& samples) {
        if (samples.size() != 16000 * 6) throw std::runtime_error("modelo quebrou");
        return inner(samples);
    };
    Meeting m = recorded("proc-engine");
    Meeting out = Processor::finish(m, true, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::failed);
    EXPECT_EQ(out.error, "modelo quebrou");
    EXPECT_EQ(out.segments, m.segments);
}

TEST_F(ProcessorTest, AMeetingRecordedBeforeTheModelsArriveFailsClearlyAndIsProcessedOnceTheyDo) {
    // A first run with no network: no model on the machine and the hub out of reach.
    fs::remove_all(Engine::modelsBase() / "models");
    Engine firstRun(packageModelProvider());
    Meeting m = recorded("proc-before-models");
    const auto micBytes = fs::file_size(Paths::meeting(m.id) / "eu.caf");
    const auto callBytes = fs::file_size(Paths::meeting(m.id) / "outros.caf");
    Meeting out;
    {
        test::EnvironmentValue unreachable("HF_ENDPOINT", "http://127.0.0.1:1");
        out = Processor::finish(m, true, true, true, firstRun);
    }

    // A failure that says why and keeps what the live transcription had; never "ready" or "no speech".
    EXPECT_EQ(out.status, MeetingStatus::failed);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error, "sem conexão com o servidor de modelos");
    EXPECT_EQ(out.segments, m.segments);
    EXPECT_FALSE(out.summary);
    auto stored = Store::shared().meeting(m.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::failed);
    EXPECT_EQ(stored->error, out.error);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "Sonavel: Problema ao processar Reunião de teste");
    EXPECT_EQ(notices[0].second, *out.error);
    EXPECT_EQ(fs::file_size(Paths::meeting(m.id) / "eu.caf"), micBytes);
    EXPECT_EQ(fs::file_size(Paths::meeting(m.id) / "outros.caf"), callBytes);

    // The models are in place later: processing it again makes the meeting whole.
    firstRun.setProvider(test::fakeProvider(speechKit, speakerKit));
    out = Processor::finish(*stored, true, true, true, firstRun);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.segments.empty());
    EXPECT_EQ(Store::shared().meeting(m.id)->status, MeetingStatus::done);
}

TEST_F(ProcessorTest, KeptSegmentsAndFailedStepsAreCollected) {
    Meeting m = recorded("proc-kept");
    m.audioDeleted = true;
    m.segments = {stored(Channel::others, 1, "texto antigo da call"), stored(Channel::me, 2, "texto antigo da call")};
    Meeting out = Processor::finish(m, false, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(out.segments.size(), 1u);  // echo removed
    EXPECT_EQ(speechKit->calls, 0);
    EXPECT_EQ(speakerKit->calls, 0);

    speakerKit->answer = [](const std::vector<float>&) -> Diarization { throw std::runtime_error("sem memória"); };
    out = Processor::finish(recorded("proc-diar"), true, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(out.error, "separação de vozes: sem memória");

    speechKit->answer = [](const std::vector<float>&) { return std::vector{seg(0.0f, 1.0f, "Obrigado.")}; };
    out = Processor::finish(recorded("proc-silent"), true, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(out.summary, "Nenhuma fala detectada nesta gravação.");
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.segments.empty());
}

// A run that failed told so; the run tried again that goes well takes the place of that notice
// with its "Reunião pronta", and a new failure takes the place of either: the meeting has one
// notice on screen, the one of its last run.
TEST_F(ProcessorTest, AMeetingsLastRunTakesThePlaceOfTheNoticeItsEarlierRunLeft) {
    if (commandLineActive()) GTEST_SKIP() << "notices are posted only by the application";
    auto answer = speechKit->answer;
    speechKit->answer = [](const std::vector<float>&) -> std::vector<narvox::TranscriptionSegment> {
        throw std::runtime_error("modelo quebrou");
    };
    const Meeting m = recorded("proc-again");
    notices.clear();
    noticeIDs.clear();
    EXPECT_EQ(Processor::finish(m, true, true, true, engine).status, MeetingStatus::failed);
    speechKit->answer = answer;
    EXPECT_EQ(Processor::finish(m, true, true, true, engine).status, MeetingStatus::done);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].first, "Sonavel: Problema ao processar Reunião de teste");
    EXPECT_EQ(notices[1].first, "Reunião pronta");
    EXPECT_EQ(noticeIDs, (std::vector<std::string>{"proc-again", "proc-again"}));
}

TEST_F(ProcessorTest, AResultThatCannotBeStoredIsReportedNeverAnnouncedAsReady) {
    if (commandLineActive()) GTEST_SKIP() << "notices are posted only by the application";
    struct Case {
        const char* id;
        bool speech;
    };
    for (const Case c : {Case{"proc-disk-full", true}, Case{"proc-disk-full-silent", false}}) {
        if (!c.speech) speechKit->answer = [](const std::vector<float>&) { return std::vector{seg(0.0f, 1.0f, "Obrigado.")}; };
        const Meeting m = recorded(c.id);
        notices.clear();
        Meeting out;
        {
            test::FileSizeLimit full;
            out = Processor::finish(m, true, true, true, engine);
        }
        EXPECT_FALSE(Store::shared().meeting(c.id)) << c.id;
        ASSERT_TRUE(out.error) << c.id;
        EXPECT_NE(out.error->find("não consegui salvar a reunião"), std::string::npos) << *out.error;
        ASSERT_EQ(notices.size(), 1u) << c.id;
        EXPECT_EQ(notices[0].first, "Sonavel: Problema ao processar Reunião de teste");
        EXPECT_NE(notices[0].second.find("não consegui salvar a reunião"), std::string::npos) << notices[0].second;
    }
}

// The meeting's folder on a disk that fills up while the meeting is transcribed (a download, a
// small partition): the tracks stay whole, the transcript and the notes are stored, the export
// (its document written in that folder) fails saying the disk is full rather than passing for
// done, no mark of the run is left behind, and once there is room the notes asked again export.
TEST_F(ProcessorTest, AMeetingFolderOnADiskThatFillsKeepsItsAudioAndTellsWhyTheExportFailed) {
    notesTool(bareNotes("Título do modelo"));
    kb.writeScript(kb.ingest(), "print(json.dumps({'doc_id': 9}))\n");
    Settings::shared().setExportToMnemar(true);
    const std::string id = "proc-folder-disk-full";
    const fs::path folder = Paths::meeting(id);
    test::SmallDisk disk(folder, 8 << 20);
    if (!disk.mounted()) SONAVEL_SKIP_MISSING(disk.why());
    const Meeting m = recorded(id);
    const std::vector<float> me = loadSamples(folder / "eu.caf"), call = loadSamples(folder / "outros.caf");
    const auto answer = speechKit->answer;
    bool filled = false;
    speechKit->answer = [&](const std::vector<float>& samples) {
        if (!filled) filled = disk.fill();
        return answer(samples);
    };
    notices.clear();
    const Meeting out = Processor::finish(m, true, true, true, engine);
    speechKit->answer = answer;
    ASSERT_TRUE(filled);

    const auto stored = Store::shared().meeting(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::done);
    EXPECT_EQ(stored->segments.size(), 3u);
    EXPECT_EQ(stored->enhancedNotes, "- notas");
    EXPECT_FALSE(stored->mnemarDocID);
    ASSERT_TRUE(stored->error);
    EXPECT_EQ(*stored->error, "mnemar: sem espaço livre no disco para gravar " + (folder / "mnemar.json").string());
    if (!commandLineActive()) {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].first, "Sonavel: Problema ao processar Título do modelo");
    }
    EXPECT_EQ(loadSamples(folder / "eu.caf"), me);
    EXPECT_EQ(loadSamples(folder / "outros.caf"), call);
    EXPECT_FALSE(fs::exists(folder / Paths::runStageMark));

    disk.freeRoom();
    const Meeting again = Processor::finish(*stored, false, true, true, engine);
    EXPECT_EQ(again.status, MeetingStatus::done);
    EXPECT_FALSE(again.error) << *again.error;
    EXPECT_EQ(Store::shared().meeting(id)->mnemarDocID, 9);
    Settings::shared().setExportToMnemar(false);
}

TEST_F(ProcessorTest, NotesRenameUnknownSpeakersAndExportRespectsTheRunFlag) {
    notesTool({{"titulo", "Fechamento do contrato"},
               {"notas", "- notas"},
               {"resumo", "Resumo."},
               {"decisoes", {"fechar"}},
               {"proximos_passos", {{{"titulo", "Enviar"}, {"responsaveis", "Bia"}, {"detalhes", ""}}}},
               {"falantes", {{{"rotulo", "Falante 1"}, {"nome", "Bia"}}}}});
    kb.writeScript(kb.ingest(), "print(json.dumps({'doc_id': 7}))\n");
    Settings::shared().setExportToMnemar(true);

    Meeting m = recorded("proc-notes");
    m.attendees = {{"Bia", "bia@x.com", std::nullopt}, {"Caio", std::nullopt, std::nullopt}};
    Meeting out = Processor::finish(m, true, true, false, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(out.title, "Fechamento do contrato");
    EXPECT_EQ(out.enhancedNotes, "- notas");
    ASSERT_EQ(out.actionItems.size(), 1u);
    EXPECT_FALSE(out.actionItems[0].details);
    EXPECT_EQ(out.speakers[0].name, "Bia");
    EXPECT_EQ(out.speakers[0].email, "bia@x.com");
    EXPECT_EQ(out.speakers[0].source, "claude");
    EXPECT_EQ(out.speakers[1].name, "Falante 2");
    EXPECT_FALSE(out.mnemarDocID);  // this run was not allowed to export
    EXPECT_TRUE(Settings::shared().exportToMnemar());

    m.eventID = "evento";
    out = Processor::finish(m, true, true, true, engine);
    EXPECT_EQ(out.title, "Reunião de teste");
    EXPECT_EQ(out.mnemarDocID, 7);
    EXPECT_TRUE(out.mnemarExportedAt);

    kb.writeScript(kb.ingest(), "sys.stderr.write('quebrou')\nsys.exit(1)\n");
    out = Processor::finish(m, true, false, true, engine);
    EXPECT_EQ(out.error, "mnemar: ingestão no mnemar falhou: quebrou");
    EXPECT_FALSE(out.enhancedNotes);
}

// The notes asked for again, of a meeting a newer version wrote members into the next steps of:
// a step the model gives again word for word keeps them, once; a step said otherwise is another
// step and carries none, and one the model no longer gives goes with them.
TEST_F(ProcessorTest, NotesAskedAgainKeepWhatANewerVersionWroteOnlyInTheSameSteps) {
    notesTool({{"titulo", "Título do modelo"},
               {"notas", "- notas"},
               {"resumo", "Resumo."},
               {"decisoes", nlohmann::json::array()},
               {"proximos_passos",
                {{{"titulo", "Revisar contrato"}, {"responsaveis", "Carla"}, {"detalhes", ""}},
                 {{"titulo", "Enviar ata"}, {"responsaveis", "Bia"}, {"detalhes", "até sexta"}},
                 {{"titulo", "Enviar ata"}, {"responsaveis", "Bia"}, {"detalhes", "até sexta"}},
                 {{"titulo", "Ligar"}, {"responsaveis", "Caio"}, {"detalhes", ""}}}},
               {"falantes", nlohmann::json::array()}});
    Meeting m = recorded("proc-steps-newer");
    m.status = MeetingStatus::done;
    m.actionItems = {{"Enviar ata", "Bia", "até sexta"}, {"Revisar", "Carla", std::nullopt},
                     {"Ligar", "Bia", std::nullopt}, {"Pagar", "Ana", std::nullopt}};
    nlohmann::json newer = nlohmann::json::parse(m.toJSON());
    newer["actionItems"][0]["done"] = true;
    newer["actionItems"][1]["done"] = false;
    newer["actionItems"][2]["done"] = true;
    newer["actionItems"][3]["done"] = true;
    m = Meeting::fromJSON(newer.dump());
    ASSERT_TRUE(Store::shared().save(m, "", true));

    const Meeting out = Processor::finish(m, false, true, false, engine);
    EXPECT_FALSE(out.error);
    const std::optional<Meeting> saved = Store::shared().meeting(m.id);
    ASSERT_TRUE(saved);
    nlohmann::json steps = nlohmann::json::parse(saved->toJSON())["actionItems"];
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0]["title"], "Revisar contrato");
    EXPECT_FALSE(steps[0].contains("done"));
    EXPECT_EQ(steps[1]["title"], "Enviar ata");
    EXPECT_EQ(steps[1]["done"], true);
    EXPECT_FALSE(steps[2].contains("done")) << "one step's members went to two";
    EXPECT_EQ(steps[3]["owners"], "Caio");
    EXPECT_FALSE(steps[3].contains("done"));
}

// The notes service fails in the ways a real one does: the meeting, its transcript and the notes an
// earlier run wrote stay; the failure is told as the notes step's, and nothing says "Reunião pronta".
TEST_F(ProcessorTest, ANotesServiceThatFailsKeepsTheMeetingItsTranscriptAndTheEarlierNotes) {
    const fs::path bin = kb.home.path() / ".local" / "bin";
    auto tool = [&](const std::string& body) {
        std::ofstream(bin / "claude") << "#!/bin/sh\ncat > /dev/null\n" << body;
        fs::permissions(bin / "claude", fs::perms::owner_all);
    };
    const nlohmann::json wrongType = {{"titulo", "Título do modelo"},
                                      {"notas", {"não", "texto"}},
                                      {"resumo", "r"},
                                      {"decisoes", nlohmann::json::array()},
                                      {"proximos_passos", nlohmann::json::array()},
                                      {"falantes", nlohmann::json::array()}};
    struct Case {
        const char* what;
        std::string tool;
        std::string error;  // a part of the meeting's error text
    };
    const std::vector<Case> cases = {
        {"the tool fails", "echo 'API Error: 529 Overloaded' >&2\nexit 1\n",
         "notas do Claude: claude CLI falhou (1): API Error: 529 Overloaded"},
        {"prose instead of JSON", "echo 'Claro! Aqui estão as notas.'\n",
         "notas do Claude: claude CLI falhou (0): "},
        {"a wrong type",
         "cat <<'EOF'\n" + nlohmann::json({{"structured_output", wrongType}}).dump() + "\nEOF\n",
         "notas do Claude: \"notas\" não é texto"},
        {"killed by a signal", "kill -9 $$\n", "notas do Claude: claude CLI falhou (9)"},
        // Every section empty: no notes to take in place of the earlier ones.
        {"an empty answer",
         "cat <<'EOF'\n" +
             nlohmann::json({{"structured_output",
                              {{"titulo", "Título do modelo"},
                               {"notas", " \n"},
                               {"resumo", ""},
                               {"decisoes", nlohmann::json::array()},
                               {"proximos_passos", nlohmann::json::array()},
                               {"falantes", nlohmann::json::array()}}}})
                 .dump() +
             "\nEOF\n",
         "notas do Claude: a resposta veio vazia, sem notas e sem resumo"},
        // The tool ends well and says that the model's request failed.
        {"the request failed inside the tool",
         "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":true,\"num_turns\":1,"
         "\"result\":\"Credit balance is too low\"}'\n",
         "notas do Claude: claude CLI falhou (0):  {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":true,"
         "\"num_turns\":1,\"result\":\"Credit balance is too low\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tool(c.tool);
        Meeting m = recorded("proc-notes-fail");
        m.status = MeetingStatus::done;
        m.enhancedNotes = "- notas da vez anterior";
        m.summary = "Resumo anterior.";
        m.actionItems = {{"Ligar para o cliente", "Bia", std::nullopt}};
        m.decisions = {"fechar"};
        ASSERT_TRUE(Store::shared().save(m, "", true));
        notices.clear();
        const Meeting out = Processor::finish(m, true, true, true, engine);
        const std::optional<Meeting> saved = Store::shared().meeting(m.id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, MeetingStatus::done);
        ASSERT_TRUE(saved->error);
        EXPECT_NE(saved->error->find(c.error), std::string::npos) << *saved->error;
        EXPECT_EQ(out.error, saved->error);
        EXPECT_EQ(saved->segments.size(), 3u);
        EXPECT_EQ(saved->title, "Reunião de teste");
        EXPECT_EQ(saved->enhancedNotes, m.enhancedNotes);
        EXPECT_EQ(saved->summary, m.summary);
        EXPECT_EQ(saved->actionItems, m.actionItems);
        EXPECT_EQ(saved->decisions, m.decisions);
        for (const auto& [title, body] : notices) EXPECT_NE(title, "Reunião pronta");
        if (!commandLineActive()) {
            ASSERT_FALSE(notices.empty());
            EXPECT_EQ(notices.back().first, "Sonavel: Problema ao processar Reunião de teste");
        }
    }
}

// A meeting in which nobody spoke asks no notes service, also when the user asks for the notes again.
TEST_F(ProcessorTest, AMeetingWithoutWordsAsksNoNotesService) {
    const fs::path asked = kb.file("claude-asked");
    const fs::path bin = kb.home.path() / ".local" / "bin";
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat > /dev/null\ntouch '" << asked.string() << "'\nexit 1\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    speechKit->answer = [](const std::vector<float>&) { return std::vector{seg(0.0f, 1.0f, "Obrigado.")}; };

    Meeting m = recorded("proc-no-words");
    m.segments.clear();
    notices.clear();
    Meeting out = Processor::finish(m, true, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(out.summary, "Nenhuma fala detectada nesta gravação.");
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.enhancedNotes);
    // "Refazer as notas" over the empty transcript.
    out = Processor::finish(*Store::shared().meeting(m.id), false, true, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.segments.empty());
    EXPECT_FALSE(fs::exists(asked)) << "the notes service was asked about a meeting without words";
    if (!commandLineActive()) {
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[0].first, "Gravação sem fala");
        EXPECT_EQ(notices[0].second, "Reunião de teste: não detectei ninguém falando.");
    }
}

// What the user typed during the call is the skeleton the model is given; the model's notes go
// beside it, never over it.
TEST_F(ProcessorTest, TheTypedNotesGoToTheModelAndStayTheUsers) {
    const fs::path bin = kb.home.path() / ".local" / "bin";
    const fs::path seen = kb.file("prompt.txt");
    const nlohmann::json notes = {{"titulo", "Plano"},
                                  {"notas", "Pauta: orçamento\n- dobrar metas"},
                                  {"resumo", "Resumo."},
                                  {"decisoes", nlohmann::json::array()},
                                  {"proximos_passos", nlohmann::json::array()},
                                  {"falantes", nlohmann::json::array()}};
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat > '" << seen.string() << "'\ncat <<'EOF'\n"
                                  << nlohmann::json({{"structured_output", notes}}).dump() << "\nEOF\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    Meeting m = recorded("proc-typed");
    m.notes = "Pauta: orçamento";
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "Refazer as notas" : "after the call");
        const Meeting out = Processor::finish(again ? *Store::shared().meeting(m.id) : m, !again, true, true, engine);
        std::stringstream prompt;
        prompt << std::ifstream(seen).rdbuf();
        EXPECT_NE(prompt.str().find("\n\nNotas digitadas por Ana:\nPauta: orçamento\n\nTranscrição"), std::string::npos)
            << prompt.str();
        const auto saved = Store::shared().meeting(m.id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->notes, "Pauta: orçamento");
        EXPECT_EQ(saved->enhancedNotes, "Pauta: orçamento\n- dobrar metas");
        EXPECT_EQ(out.notes, saved->notes);
    }
}

// Bytes that are not UTF-8 in the tool's answer are replaced, not stored, and cost no notes.
TEST_F(ProcessorTest, NotesWithBytesThatAreNotUTF8AreStoredRepaired) {
    const fs::path bin = kb.home.path() / ".local" / "bin";
    std::string answer = nlohmann::json({{"structured_output",
                                          {{"titulo", "Plano"},
                                           {"notas", "- metas BAD"},
                                           {"resumo", "Resumo."},
                                           {"decisoes", nlohmann::json::array()},
                                           {"proximos_passos", nlohmann::json::array()},
                                           {"falantes", nlohmann::json::array()}}}})
                             .dump();
    answer.replace(answer.find("BAD"), 3, "\xff\xfe");
    std::ofstream(kb.file("answer.json"), std::ios::binary) << answer;
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat > /dev/null\ncat '" << kb.file("answer.json").string() << "'\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    const Meeting out = Processor::finish(recorded("proc-bad-bytes"), true, true, true, engine);
    EXPECT_FALSE(out.error);
    const auto saved = Store::shared().meeting("proc-bad-bytes");
    ASSERT_TRUE(saved && saved->enhancedNotes);
    EXPECT_TRUE(platform::utf8::isValid(*saved->enhancedNotes)) << *saved->enhancedNotes;
    EXPECT_EQ(saved->enhancedNotes->rfind("- metas ", 0), 0u) << *saved->enhancedNotes;
}

// The model's title names a meeting nobody named; blanks around it are not part of it, and a title
// of blanks only leaves the meeting's own. So does one longer than the views show: taken, it made
// the title read-only, and the meeting could never be renamed.
TEST_F(ProcessorTest, TheModelsTitleIsTakenWithoutItsBlanks) {
    const std::string thousand = std::string(500, 'a') + std::string(250, '\x20') + std::string(250, 'b');
    std::string piled = "e";
    for (int i = 0; i < 40; ++i) piled += "\u0301";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Fechamento do contrato", "Fechamento do contrato"},
        {"  Fechamento do contrato\n", "Fechamento do contrato"},
        {"", "Reunião de teste"},
        {" \n\t", "Reunião de teste"},
        {"\u200B", "Reunião de teste"},                     // a zero-width space
        {"\u200E\uFEFF \u2060\u00AD", "Reunião de teste"},  // marks, a joiner, a soft hyphen
        {"\u200BRevisão", "\u200BRevisão"},                 // a title that shows something is the model's
        {thousand, thousand},                                 // as long as a view shows
        {thousand + "c", "Reunião de teste"},
        {piled, "Reunião de teste"},                          // more marks on a letter than a view shows
    };
    for (const auto& [titulo, expected] : cases) {
        SCOPED_TRACE(titulo);
        notesTool(bareNotes(titulo));
        const Meeting out = Processor::finish(recorded("proc-model-title"), true, true, true, engine);
        EXPECT_EQ(out.title, expected);
        EXPECT_EQ(Store::shared().meeting("proc-model-title")->title, expected);
        if (!commandLineActive()) {
            ASSERT_FALSE(notices.empty());
            EXPECT_EQ(notices.back(), (std::pair<std::string, std::string>{"Reunião pronta", sonavel::noticeTitle(expected)}));
        }
    }
}

// The model's speaker names go only to the labels nobody named, and only as names.
TEST_F(ProcessorTest, TheModelsSpeakerNamesNeverOverrideTheUsersOrNameNobody) {
    struct Case {
        const char* what;
        std::string rotulo;
        nlohmann::json nome;
        // The first label (cluster 0) after the notes; the second is the user's and stays.
        std::string name;
        std::string source;
        std::optional<std::string> email;
    };
    const std::vector<Case> cases = {
        {"the user's label", "Carla", "Bia", "Falante 1", "desconhecido", std::nullopt},
        {"a name another label has", "Falante 1", "Carla", "Carla", "claude", "carla@x.com"},
        {"a label not in the transcript", "Falante 7", "Bia", "Falante 1", "desconhecido", std::nullopt},
        {"an empty name", "Falante 1", "", "Falante 1", "desconhecido", std::nullopt},
        {"a blank name", "Falante 1", " \t", "Falante 1", "desconhecido", std::nullopt},
        {"a name nobody sees", "Falante 1", "\u200B\u200F ", "Falante 1", "desconhecido", std::nullopt},
        {"no name", "Falante 1", nullptr, "Falante 1", "desconhecido", std::nullopt},
        {"a name between spaces", "Falante 1", " Bia\n", "Bia", "claude", "bia@x.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notesTool({{"titulo", "Título do modelo"},
                   {"notas", "- notas"},
                   {"resumo", "Resumo."},
                   {"decisoes", nlohmann::json::array()},
                   {"proximos_passos", nlohmann::json::array()},
                   {"falantes", {{{"rotulo", c.rotulo}, {"nome", c.nome}}}}});
        Meeting m = recorded("proc-falantes");
        m.attendees = {{"Bia", "bia@x.com", std::nullopt}, {"Carla", "carla@x.com", std::nullopt}};
        m.speakers = {{1, "Carla", std::string("carla@x.com"), "manual", true, std::nullopt}};
        const Meeting out = Processor::finish(m, true, true, true, engine);
        EXPECT_FALSE(out.error);
        ASSERT_EQ(out.speakers.size(), 2u);
        EXPECT_EQ(out.speakers[0].name, c.name);
        EXPECT_EQ(out.speakers[0].source, c.source);
        EXPECT_EQ(out.speakers[0].email, c.email);
        EXPECT_EQ(out.speakers[1].name, "Carla");
        EXPECT_EQ(out.speakers[1].source, "manual");
        EXPECT_TRUE(out.speakers[1].confirmed);
        EXPECT_EQ(out.speakers[1].email, "carla@x.com");
        EXPECT_EQ(Store::shared().meeting(m.id)->speakers, out.speakers);
    }
}

// The user works on the meeting while it is processed (the detail pane; a copy edited on another
// machine and pulled): the result stored at the end keeps what they changed, and a meeting they
// deleted stays deleted.
// The knowledge base lives on a drive that is not mounted now (or its folder was moved): with the
// export on, the meeting is not announced as ready as if it had been exported; the run says where it
// looked. Once the folder is back, the next export goes through and the error goes.
TEST_F(ProcessorTest, AKnowledgeBaseFolderThatIsGoneIsToldAndTheNextRunExportsOnceItIsBack) {
    Settings::shared().setExportToMnemar(true);
    const fs::path mnemar = kb.home.path() / "mnemar";
    kb.writeScript(kb.ingest(), "print(json.dumps({'doc_id': 9}))\n");
    fs::rename(mnemar, kb.home.path() / "unmounted");

    Meeting m = recorded("proc-kb-gone");
    Meeting out = Processor::finish(m, true, false, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, "mnemar: script do mnemar não encontrado em " + kb.ingest().string());
    EXPECT_FALSE(out.mnemarDocID);
    EXPECT_EQ(Store::shared().meeting(m.id)->error, out.error);
    if (!commandLineActive()) {
        ASSERT_FALSE(notices.empty());
        EXPECT_EQ(notices.back().first, "Sonavel: Problema ao processar Reunião de teste");
    }

    fs::rename(kb.home.path() / "unmounted", mnemar);
    out = Processor::finish(*Store::shared().meeting(m.id), false, false, true, engine);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.mnemarDocID, 9);

    // With the export off, a missing folder is nobody's business.
    Settings::shared().setExportToMnemar(false);
    fs::rename(mnemar, kb.home.path() / "unmounted");
    out = Processor::finish(m, true, false, true, engine);
    EXPECT_FALSE(out.error);
}

// "Sair" while the meeting is being sent to the knowledge base ends the app under the run, its notes
// made and paid for; while the notes are being written, its transcript made. The next start takes
// the run up where it was cut: notes answered are not asked for again, the tracks are not
// transcribed nor their voices separated again (the names the notes gave stay), what failed before
// the cut is still told, and the meeting reaches the knowledge base. A run the user asked for
// behind the one cut ("Refazer as notas") is done whole.
TEST_F(ProcessorTest, ARunCutOffDuringTheExportIsTakenUpWithoutAskingForTheNotesAgain) {
    // The runs go on in forked children, which allocate: forked from a process with threads left by
    // earlier tests they can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    struct Case {
        const char* what;
        bool speakersFail;
        bool askedBehind;
        bool cutInNotes;
    };
    const std::vector<Case> cases = {
        {"cut during the export", false, false, false},
        {"a step failed before the notes", true, false, false},
        {"another run asked behind the one cut", false, true, false},
        {"cut while the notes are written", false, false, true},
    };
    // The tool notes the title of each meeting it is asked about. Asked first about the last case's,
    // it goes on until the process of the run is gone.
    const fs::path asked = kb.file("notes-asked");
    const fs::path writing = kb.file("notes-begun");
    const fs::path bin = kb.home.path() / ".local" / "bin";
    nlohmann::json notes = bareNotes("Fechamento do contrato");
    notes["falantes"] = {{{"rotulo", "Falante 1"}, {"nome", "Bia"}}};
    std::ofstream(bin / "claude")
        << "#!/bin/sh\nfirst=$(sed -n 1p)\necho \"$first\" >> '" << asked.string() << "'\n"
        << "if [ \"$first\" = 'Reunião: Caso " << cases.size() - 1 << "' ] && [ ! -e '" << writing.string()
        << "' ]; then\n  touch '" << writing.string() << "'\n  parent=$(cut -d' ' -f4 /proc/$$/stat)\n"
        << "  while [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$parent\" ]; do sleep 0.05; done\n  exit 1\nfi\n"
        << "cat <<'EOF'\n"
        << nlohmann::json({{"structured_output", notes}}).dump() << "\nEOF\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    auto timesAsked = [&](const Meeting& m) {
        std::istringstream lines(test::readFile(asked));
        int count = 0;
        for (std::string line; std::getline(lines, line);) count += line == "Reunião: " + m.title;
        return count;
    };
    // The export goes on until the process of the run is gone, as the quit ends the app.
    kb.writeScript(kb.ingest(),
                   "import time\nparent = os.getppid()\nopen(sys.argv[2] + '.begun', 'w').write('x')\n"
                   "while os.getppid() == parent: time.sleep(0.05)\nsys.exit(1)\n");
    Settings::shared().setExportToMnemar(true);
    const auto separated = speakerKit->answer;

    // The runs cut, each in a process of its own, before this one opens the database.
    std::vector<Meeting> meetings;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Meeting m = recorded("proc-cut-export-" + std::to_string(i));
        m.title = "Caso " + std::to_string(i);
        m.eventID = "evento";  // keeps its title
        m.attendees = {{"Bia", "bia@x.com", std::nullopt}};
        meetings.push_back(m);
        speakerKit->answer = separated;
        if (cases[i].speakersFail)
            speakerKit->answer = [](const std::vector<float>&) -> Diarization {
                throw std::runtime_error("modelo de vozes quebrado");
            };
        ASSERT_TRUE(test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)Processor::finish(m, true, true, true, engine);
            std::_Exit(0);
        }
        const fs::path begun =
            cases[i].cutInNotes ? writing : Paths::support() / "meetings" / m.id / "mnemar.json.begun";
        const bool cut = test::pollUntil([&] { return fs::exists(begun); }, std::chrono::minutes(3));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(cut) << "the run never reached the export";
    }
    speakerKit->answer = separated;

    // The next start.
    const fs::path exports = kb.file("exports");
    kb.writeCountingIngest(exports, 7);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::optional<Meeting> left = Store::shared().meeting(meetings[i].id);
        ASSERT_TRUE(left);
        ASSERT_EQ(left->status, MeetingStatus::processing);
        ASSERT_EQ(timesAsked(*left), 1);
        if (c.askedBehind) Processor::noteRunQueued(left->id);
        speechKit->calls = 0;
        speakerKit->calls = 0;
        fs::remove(exports);
        Processor::takingUpCutRun(left->id);
        const Meeting out = Processor::finish(*left, true, true, true, engine);
        EXPECT_EQ(out.status, MeetingStatus::done);
        EXPECT_EQ(out.enhancedNotes, "- notas");
        EXPECT_EQ(out.mnemarDocID, 7);
        EXPECT_EQ(test::readFile(exports), "x");
        EXPECT_EQ(timesAsked(out), c.askedBehind || c.cutInNotes ? 2 : 1)
            << "how often the notes were asked for";
        if (c.speakersFail) {
            EXPECT_EQ(out.error, "separação de vozes: modelo de vozes quebrado");
        } else {
            EXPECT_FALSE(out.error) << *out.error;
            ASSERT_FALSE(out.speakers.empty());
            EXPECT_EQ(out.speakers[0].name, "Bia");
            EXPECT_EQ(out.speakers[0].source, "claude");
        }
        if (!c.askedBehind) {
            EXPECT_EQ(speechKit->calls, 0) << "transcribed again";
            EXPECT_EQ(speakerKit->calls, 0) << "voices separated again";
        }
        const std::optional<Meeting> row = Store::shared().meeting(out.id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, MeetingStatus::done);
        EXPECT_EQ(row->mnemarDocID, 7);

        // Taken up once: the user's "Reprocessar" afterwards asks for new notes.
        Processor::startsOver(out.id, true);
        (void)Processor::finish(*row, true, true, true, engine);
        EXPECT_EQ(timesAsked(out), c.askedBehind || c.cutInNotes ? 3 : 2);
    }
}

// "Sair" while the call track is transcribed, or while its voices are separated, ends the app under
// the run: the microphone's track, or both, transcribed already. The next start transcribes only
// what was not, into the transcript a run never cut makes. A track written since, another machine's
// copy come in over the row, or the user's "Reprocessar" has it transcribed again.
TEST_F(ProcessorTest, ARunCutOffDuringTheCallTrackOrItsVoicesKeepsTheTracksAlreadyTranscribed) {
    // The runs go on in forked children (see the test above): a fresh process.
    SONAVEL_IN_OWN_PROCESS();
    struct Case {
        const char* what;
        bool cutInVoices;     // else while the call track is transcribed
        bool micRewritten;    // "eu.caf" written again after the cut
        bool reprocessAsked;  // the next run is the user's "Reprocessar"
        bool otherCopy;       // another machine's copy of the meeting came in over the row
        int tracksTranscribed;
    };
    const std::vector<Case> cases = {
        {"cut during the call track", false, false, false, false, 1},
        {"cut while the voices are separated", true, false, false, false, 0},
        {"the microphone track written again since", false, true, false, false, 2},
        {"Reprocessar after the cut", false, false, true, false, 2},
        {"another copy came in over the row", false, false, false, true, 2},
    };
    const auto transcribed = speechKit->answer;
    const auto separated = speakerKit->answer;
    const fs::path begun = kb.file("call-track-begun");

    std::vector<Meeting> meetings;
    std::vector<bool> cutOff;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        Meeting m = recorded("proc-cut-tracks-" + std::to_string(i));
        meetings.push_back(m);
        fs::remove(begun);
        speechKit->answer = transcribed;
        speakerKit->answer = separated;
        // Whatever is cut never ends: the run is killed in it.
        if (c.cutInVoices) {
            speakerKit->answer = [](const std::vector<float>&) -> Diarization {
                for (;;) ::pause();
            };
        } else {
            speechKit->answer = [transcribed, begun](const std::vector<float>& samples) {
                if (samples.size() == 16000 * 6) return transcribed(samples);
                std::ofstream(begun) << "x";
                for (;;) ::pause();
            };
        }
        ASSERT_TRUE(test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)Processor::finish(m, true, false, true, engine);
            std::_Exit(0);
        }
        const fs::path mark = Paths::support() / "meetings" / m.id / Paths::runStageMark;
        const bool cut = test::pollUntil(
            [&] {
                if (!c.cutInVoices) return fs::exists(begun);
                const auto kept = nlohmann::json::parse(test::readFile(mark), nullptr, false);
                return kept.is_object() && kept.contains("tracks") && kept["tracks"].contains("others");
            },
            std::chrono::minutes(3));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // While the voices are separated, the cut waits for the run to keep both tracks.
        EXPECT_TRUE(cut) << (c.cutInVoices ? "the run never kept its tracks" : "the run never reached the call track");
        cutOff.push_back(cut);
    }
    speakerKit->answer = separated;
    auto tracks = std::make_shared<std::atomic<int>>(0);
    speechKit->answer = [transcribed, tracks](const std::vector<float>& samples) {
        ++*tracks;
        return transcribed(samples);
    };
    auto shown = [](const Meeting& m) {
        std::vector<std::tuple<Channel, double, double, std::string, std::optional<int>>> lines;
        for (const Segment& s : m.segments) lines.emplace_back(s.channel, s.start, s.end, s.text, s.cluster);
        return lines;
    };
    const Meeting whole = Processor::finish(recorded("proc-cut-tracks-whole"), true, false, true, engine);
    ASSERT_EQ(whole.status, MeetingStatus::done);
    ASSERT_EQ(*tracks, 2);

    // The next start.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        if (!cutOff[i]) continue;
        std::optional<Meeting> left = Store::shared().meeting(meetings[i].id);
        ASSERT_TRUE(left);
        ASSERT_EQ(left->status, MeetingStatus::processing);
        ASSERT_EQ(left->segments.size(), 1u) << "the live transcript stays until the run's own";
        const fs::path mic = Paths::support() / "meetings" / left->id / "eu.caf";
        if (c.micRewritten) {
            const auto written = fs::last_write_time(mic);
            writeTrackFile(speech(6), mic);
            fs::last_write_time(mic, written + std::chrono::seconds(2));
        }
        if (c.reprocessAsked) Processor::startsOver(left->id, true);
        if (c.otherCopy) {
            ASSERT_TRUE(Store::shared().update(
                left->id,
                [](Meeting& row) {
                    row.segments = {stored(Channel::me, 0, "a transcrição de outra máquina")};
                    return true;
                },
                false));
            left = Store::shared().meeting(left->id);
            ASSERT_TRUE(left);
        }
        *tracks = 0;
        speakerKit->calls = 0;
        Processor::takingUpCutRun(left->id);
        const Meeting out = Processor::finish(*left, true, false, true, engine);
        EXPECT_EQ(out.status, MeetingStatus::done);
        EXPECT_FALSE(out.error) << *out.error;
        EXPECT_EQ(*tracks, c.tracksTranscribed) << "tracks transcribed at the next start";
        EXPECT_EQ(speakerKit->calls, 1);
        EXPECT_EQ(shown(out), shown(whole));
        EXPECT_EQ(out.speakers, whole.speakers);
        const std::optional<Meeting> row = Store::shared().meeting(out.id);
        ASSERT_TRUE(row);
        EXPECT_EQ(shown(*row), shown(whole));
        EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / out.id / Paths::runStageMark));
    }
}

// A stage mark that outlives its run (its folder made read-only during the export, so that the
// run's end could not remove it) is no run to take up: the user's "Reprocessar" afterwards
// transcribes and asks for the notes again, instead of ending at once with the old result.
TEST_F(ProcessorTest, AStageMarkThatCouldNotBeRemovedIsNotTakenUpByTheNextRun) {
    const fs::path asked = kb.file("notes-asked");
    notesTool(bareNotes("Título do modelo"), asked);
    auto timesAsked = [&] { return int(test::readFile(asked).size() / 2); };
    // Root passes over folder permissions; the immutable mark keeps even root from removing a name.
    const fs::path probe = kb.file("probe");
    fs::create_directories(probe / "inside");
    const bool immutable = test::runCommand("chattr +i '" + probe.string() + "' 2>/dev/null") == 0;
    std::error_code ec;
    const bool holds = immutable && !fs::remove(probe / "inside", ec);
    if (immutable) (void)test::runCommand("chattr -i '" + probe.string() + "'");

    struct Case {
        const char* what;
        bool folderLocked;  // else the mark is put back, as a removal that did not take leaves it
    };
    int n = 0;
    for (const Case& c : {Case{"the folder made read-only during the export", true},
                          Case{"the mark put back after the user asked to start over", false}}) {
        SCOPED_TRACE(c.what);
        if (c.folderLocked && !holds) {
            std::cout << "(no immutable folders here: \"" << c.what << "\" not run)\n";
            continue;
        }
        const std::string id = "proc-stale-mark-" + std::to_string(++n);
        const fs::path folder = Paths::support() / "meetings" / id;
        const fs::path mark = folder / Paths::runStageMark, saved = kb.file("saved-mark-" + id);
        struct Unlock {
            fs::path folder;
            ~Unlock() { (void)test::runCommand("chattr -i '" + folder.string() + "' 2>/dev/null"); }
        } unlock{folder};
        // The export keeps a copy of the notes' mark, and locks the folder when asked.
        kb.writeScript(kb.ingest(), "import shutil, subprocess\nfolder = os.path.dirname(sys.argv[2])\n"
                                    "shutil.copyfile(os.path.join(folder, '.run-stage'), " +
                                        nlohmann::json(saved.string()).dump() + ")\n" +
                                        (c.folderLocked ? "subprocess.run(['chattr', '+i', folder], check=True)\n" : "") +
                                        "print(json.dumps({'doc_id': 7}))\n");
        Settings::shared().setExportToMnemar(true);
        fs::remove(asked);
        const Meeting first = Processor::finish(recorded(id), true, true, true, engine);
        ASSERT_EQ(first.status, MeetingStatus::done);
        ASSERT_EQ(first.mnemarDocID, 7);
        ASSERT_EQ(timesAsked(), 1);
        ASSERT_NE(test::readFile(saved).find("\"notes\""), std::string::npos) << "no notes mark at the export";
        if (c.folderLocked) {
            ASSERT_TRUE(fs::exists(mark)) << "the folder let the mark go";
            EXPECT_EQ(test::readFile(mark), "") << "the mark left says where to take up";
        } else {
            ASSERT_FALSE(fs::exists(mark));
        }

        // "Reprocessar": the row shows "processing" while the run waits, as the app marks it.
        ASSERT_TRUE(Store::shared().update(
            id,
            [](Meeting& row) {
                row.status = MeetingStatus::processing;
                return true;
            },
            false));
        Processor::startsOver(id, true);
        if (!c.folderLocked) fs::copy_file(saved, mark);
        speechKit->calls = 0;
        const Meeting again = Processor::finish(*Store::shared().meeting(id), true, true, false, engine);
        EXPECT_EQ(again.status, MeetingStatus::done);
        EXPECT_EQ(speechKit->calls, 2) << "tracks transcribed again";
        EXPECT_EQ(timesAsked(), 2) << "notes asked for again";
        EXPECT_NE(again.segments.front().id, first.segments.front().id);
    }
}

TEST_F(ProcessorTest, WhatTheUserChangesWhileItRunsIsKept) {
    notesTool(bareNotes("Título do modelo"));
    const auto answer = speechKit->answer;

    struct Case {
        std::string id;
        std::function<void(Meeting&)> edit;  // on the stored row, while the tracks are transcribed
        bool engineFails = false;
    };
    const std::vector<Case> cases = {
        {"proc-edit-none", [](Meeting&) {}},
        {"proc-edit-title", [](Meeting& row) { row.title = "Nome que eu dei"; }},
        {"proc-edit-notes", [](Meeting& row) { row.notes = "anotei durante o processamento"; }},
        {"proc-edit-speaker",
         [](Meeting& row) {
             row.speakers[0] = {1, "Carla", std::string("carla@x.com"), "manual", true, std::nullopt};
         }},
        {"proc-edit-failed", [](Meeting& row) { row.title = "Nome que eu dei"; }, true},
        {"proc-edit-deleted",
         [](Meeting& row) { ASSERT_TRUE(Store::shared().deleteMeeting(row.id, false)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Meeting m = recorded(c.id);
        m.speakers = {{1, "Falante 2", std::nullopt, "desconhecido", false, std::nullopt}};
        bool edited = false;
        speechKit->answer = [&](const std::vector<float>& samples) {
            if (!edited) {
                edited = true;
                Meeting row = *Store::shared().meeting(c.id);
                c.edit(row);
                if (Store::shared().meeting(c.id)) {
                    EXPECT_TRUE(Store::shared().save(row, "", true));
                }
            }
            if (c.engineFails && samples.size() != 16000 * 6) throw std::runtime_error("modelo quebrou");
            return answer(samples);
        };
        notices.clear();
        const Meeting out = Processor::finish(m, true, true, true, engine);
        ASSERT_TRUE(edited);
        const std::optional<Meeting> saved = Store::shared().meeting(c.id);

        if (c.id == "proc-edit-deleted") {
            EXPECT_FALSE(saved) << "the deleted meeting came back";
            EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / c.id));
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, c.engineFails ? MeetingStatus::failed : MeetingStatus::done);
        EXPECT_EQ(out.title, saved->title);
        if (c.id == "proc-edit-title" || c.id == "proc-edit-failed") {
            EXPECT_EQ(saved->title, "Nome que eu dei");
        } else {
            EXPECT_EQ(saved->title, "Título do modelo");
        }
        EXPECT_EQ(saved->notes, c.id == "proc-edit-notes" ? "anotei durante o processamento" : "");
        if (c.engineFails) continue;
        EXPECT_EQ(saved->enhancedNotes, "- notas");
        EXPECT_EQ(saved->segments.size(), 3u);
        ASSERT_EQ(saved->speakers.size(), 2u);
        EXPECT_EQ(saved->speakers[0].name, "Falante 1");
        if (c.id == "proc-edit-speaker") {
            EXPECT_EQ(saved->speakers[1].name, "Carla");
            EXPECT_EQ(saved->speakers[1].email, "carla@x.com");
            EXPECT_EQ(saved->speakers[1].source, "manual");
            EXPECT_TRUE(saved->speakers[1].confirmed);
            EXPECT_EQ(saved->speakers[1].embedding, (std::vector<float>{0, 1}));
        } else {
            EXPECT_EQ(saved->speakers[1].name, "Falante 2");
            EXPECT_FALSE(saved->speakers[1].confirmed);
        }
    }
}

// "É essa pessoa" on a voice, then "Reprocessar tudo": the new separation may number the voices
// otherwise (another build of the models, more or fewer voices found), and the name stays on the
// turns of the voice it was given to, whether it was given before the run or while it ran. The
// separation's stand-in numbers the voices of the first run's turns anew in each case.
TEST_F(ProcessorTest, ANameGivenToAVoiceStaysOnThatVoiceWhenAReprocessNumbersTheVoicesAnew) {
    const std::vector<float> ana = {1, 0}, carla = {0, 1};
    auto separation = [](std::vector<SpeakerTurn> turns, std::map<int, std::vector<float>> centroids) {
        return [turns, centroids](const std::vector<float>&) { return Diarization{turns, centroids}; };
    };
    struct Case {
        const char* what;
        std::function<Diarization(const std::vector<float>&)> again;
        bool namedDuringTheRun;
        bool carlaSpeaks;  // her voice is in the new separation
    };
    const std::vector<Case> cases = {
        {"the same numbers", separation({{0, 0.0f, 3.0f}, {1, 3.5f, 8.0f}}, {{0, ana}, {1, carla}}), false, true},
        {"the numbers swapped", separation({{1, 0.0f, 3.0f}, {0, 3.5f, 8.0f}}, {{0, carla}, {1, ana}}), false, true},
        {"the numbers swapped, named while it ran",
         separation({{1, 0.0f, 3.0f}, {0, 3.5f, 8.0f}}, {{0, carla}, {1, ana}}), true, true},
        {"a third voice found first",
         separation({{1, 0.0f, 3.0f}, {2, 3.5f, 8.0f}}, {{0, {0.6f, -0.8f}}, {1, {1, 0.04f}}, {2, {0.05f, 1}}}),
         false, true},
        {"a third voice found first, named while it ran",
         separation({{1, 0.0f, 3.0f}, {2, 3.5f, 8.0f}}, {{0, {0.6f, -0.8f}}, {1, {1, 0.04f}}, {2, {0.05f, 1}}}),
         true, true},
        {"one voice found, numbered as hers was", separation({{1, 0.0f, 8.0f}}, {{1, ana}}), false, false},
        // Nothing tells her number is someone else's now.
        {"the same numbers, her centroid not given", separation({{0, 0.0f, 3.0f}, {1, 3.5f, 8.0f}}, {{0, ana}}),
         false, true},
    };
    const auto first = speakerKit->answer;
    const auto answer = speechKit->answer;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "proc-voices-" + std::to_string(++n);
        speakerKit->answer = first;
        speechKit->answer = answer;
        Processor::finish(recorded(id), true, true, true, engine);
        // "É essa pessoa" on the second voice: the name is stored and the voice learned.
        auto confirm = [&] {
            Meeting row = *Store::shared().meeting(id);
            ASSERT_EQ(row.speakers.size(), 2u);
            ASSERT_EQ(row.speakers[1].embedding, carla);
            row.speakers[1].name = "Carla";
            row.speakers[1].source = "manual";
            row.speakers[1].confirmed = true;
            ASSERT_TRUE(Store::shared().save(row, "", true));
            ASSERT_TRUE(Speakers::learn(row.speakers[1]));
        };
        if (!c.namedDuringTheRun) confirm();
        speakerKit->answer = c.again;
        speechKit->answer = [&, named = false](const std::vector<float>& samples) mutable {
            if (c.namedDuringTheRun && !named) {
                named = true;
                confirm();
            }
            return answer(samples);
        };
        Processor::finish(*Store::shared().meeting(id), true, true, true, engine);
        const Meeting saved = *Store::shared().meeting(id);
        ASSERT_EQ(saved.status, MeetingStatus::done);
        std::map<std::string, std::string> said;  // the call's words and who said them
        for (const Segment& s : saved.segments) {
            if (s.channel == Channel::others) said[s.text] = saved.speakerName(s, "Ana Souza");
        }
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said["vamos fechar contrato"], c.carlaSpeaks ? "Carla" : "Falante 1");
        EXPECT_EQ(said["proposta comercial aprovada"].rfind("Falante ", 0), 0u)
            << "her name is on another voice: " << said["proposta comercial aprovada"];
        const auto carlas = std::count_if(saved.speakers.begin(), saved.speakers.end(),
                                          [](const SpeakerLabel& l) { return l.name == "Carla"; });
        EXPECT_EQ(carlas, c.carlaSpeaks ? 1 : 0);
        for (const SpeakerLabel& l : saved.speakers) {
            if (l.name != "Carla") continue;
            EXPECT_TRUE(l.confirmed);
            EXPECT_EQ(l.source, "manual");
            // The centroid of the cluster it now names, for the next run to find her by.
            const auto centroids = c.again({}).speakerCentroidEmbeddings;
            const auto centroid = centroids.find(l.cluster);
            EXPECT_EQ(l.embedding, centroid == centroids.end() ? std::nullopt
                                                               : std::optional<std::vector<float>>(centroid->second));
        }
    }
}

// `sonavel --process` stores its result just as the app stores a rename and typed notes: both the
// result and the edit are kept, and the search finds the new name.
TEST_F(ProcessorTest, AnEditStoredByTheAppAsTheRunStoresItsResultIsKept) {
    notesTool(bareNotes("Título do modelo"));
    Meeting m = recorded("proc-edit-at-the-end");
    // The run's store looks at its file before the second connection opens one: a file an earlier
    // test removed with the whole data folder is put back first, and both then share it, instead
    // of the second making a new, empty one beside the removed file the run goes on writing.
    (void)Store::shared().meeting(m.id);
    Store app(Paths::support() / "sonavel.sqlite", Paths::support() / "meetings");
    auto sync = std::make_shared<WriteWhileStamping>();
    const auto previous = Store::shared().sync();
    Store::shared().setSync(sync);
    const auto answer = speechKit->answer;
    speechKit->answer = [&](const std::vector<float>& samples) {
        // Armed once the run stored its start: the next stamp is its result's.
        sync->write = [&] {
            auto stored = app.meeting(m.id);
            ASSERT_TRUE(stored) << "the stamp was asked for before the run stored the meeting";
            Meeting row = *stored;
            row.title = "Planejamento trimestral";
            row.notes = "anotei no fim";
            ASSERT_TRUE(app.save(row, "", true));
        };
        return answer(samples);
    };
    const Meeting out = Processor::finish(m, true, true, true, engine);
    Store::shared().setSync(previous);
    EXPECT_FALSE(sync->write) << "the app never wrote";
    const Meeting saved = *Store::shared().meeting(m.id);
    EXPECT_EQ(saved.status, MeetingStatus::done);
    EXPECT_EQ(saved.title, "Planejamento trimestral");
    EXPECT_EQ(saved.notes, "anotei no fim");
    EXPECT_EQ(saved.enhancedNotes, "- notas");
    EXPECT_EQ(saved.segments.size(), 3u);
    EXPECT_EQ(out.title, saved.title);
    const std::vector<Meeting> found = Store::shared().list("planejamento", 10);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().id, m.id);
}

// "Apagar reunião" a moment before the run begins, after the app last read the row it hands on:
// the run finds the meeting deleted and it stays deleted, on the run's way through and on the way
// of a run that cannot start (its audio gone). A meeting never stored (the command line's) is
// stored as ever.
TEST_F(ProcessorTest, AMeetingDeletedJustBeforeItsRunBeginsIsNotBroughtBack) {
    struct Case {
        const char* id;
        bool audioDeleted;
    };
    for (const Case c : {Case{"proc-deleted-before", false}, Case{"proc-deleted-before-no-audio", true}}) {
        SCOPED_TRACE(c.id);
        Meeting m = recorded(c.id);
        m.audioDeleted = c.audioDeleted;
        m.segments.clear();
        ASSERT_TRUE(Store::shared().save(m, "", true));
        const Meeting read = *Store::shared().meeting(c.id);
        // As the app deletes: its folder goes once its tracks are closed.
        ASSERT_TRUE(Store::shared().deleteMeeting(c.id, true, true));
        notices.clear();
        speechKit->calls = 0;
        (void)Processor::finish(read, true, true, true, engine);
        EXPECT_FALSE(Store::shared().meeting(c.id)) << "the deleted meeting came back";
        EXPECT_EQ(speechKit->calls, 0);
        EXPECT_TRUE(notices.empty()) << notices.front().first;
        Store::shared().removeFolder(c.id);
    }

    const Meeting fresh = recorded("proc-never-stored");
    EXPECT_EQ(Processor::finish(fresh, true, true, true, engine).status, MeetingStatus::done);
    const auto stored = Store::shared().meeting(fresh.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::done);
}

// "Parar", then "Apagar reunião" while the meeting is still being processed: what the user threw
// away goes to no notes service and into no knowledge base, whichever step the deletion finds.
TEST_F(ProcessorTest, AMeetingDeletedWhileItRunsIsSentToNoNotesServiceAndNoKnowledgeBase) {
    auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
    const fs::path asked = kb.file("claude-asked");
    const fs::path bin = kb.home.path() / ".local" / "bin";
    const nlohmann::json notes = {{"titulo", "Título do modelo"},
                                  {"notas", "- notas"},
                                  {"resumo", "Resumo."},
                                  {"decisoes", nlohmann::json::array()},
                                  {"proximos_passos", nlohmann::json::array()},
                                  {"falantes", nlohmann::json::array()}};
    const fs::path exported = kb.file("exported");
    kb.writeCountingIngest(exported, 7);
    Settings::shared().setExportToMnemar(true);
    const auto answer = speechKit->answer;

    // Deleted while the tracks are transcribed, while the notes are being written, or while the
    // export looks for its python3.
    enum class When { transcribing, notes, export_ };
    for (const When when : {When::transcribing, When::notes, When::export_}) {
        const std::string id = when == When::transcribing ? "proc-gone-transcribing"
                               : when == When::notes      ? "proc-gone-notes"
                                                          : "proc-gone-export";
        SCOPED_TRACE(id);
        const fs::path asking = kb.file("asking-" + id), gone = kb.file("gone-" + id);
        // The step the deletion is to come in leaves a mark, and goes on only once the user has
        // deleted the meeting meanwhile.
        const std::string waitForUser =
            "touch " + quoted(asking) + "\nwhile [ ! -e " + quoted(gone) + " ]; do sleep 0.05; done\n";
        std::ofstream(bin / "claude") << "#!/bin/sh\ncat > /dev/null\necho x >> " << quoted(asked) << "\n"
                                      << (when == When::notes ? waitForUser : std::string()) << "cat <<'EOF'\n"
                                      << nlohmann::json({{"structured_output", notes}}).dump() << "\nEOF\n";
        fs::permissions(bin / "claude", fs::perms::owner_all);
        std::ofstream(kb.home.path() / "pylib" / "libsql.py")
            << (when == When::export_ ? "import os, time\nopen(" + nlohmann::json(asking.string()).dump() +
                                            ", 'w').close()\nwhile not os.path.exists(" +
                                            nlohmann::json(gone.string()).dump() + "): time.sleep(0.05)\n"
                                      : std::string("\n"));
        fs::remove(asked);
        fs::remove(exported);

        Meeting m = recorded(id);
        std::atomic<bool> deleted{false};
        speechKit->answer = [&](const std::vector<float>& samples) {
            if (when == When::transcribing && !deleted) deleted = Store::shared().deleteMeeting(id, true);
            return answer(samples);
        };
        std::thread user;
        if (when != When::transcribing) {
            user = std::thread([&] {
                (void)test::pollUntil([&] { return fs::exists(asking); }, std::chrono::seconds(60));
                deleted = Store::shared().deleteMeeting(id, true);
                std::ofstream(gone) << "x";
            });
        }
        (void)Processor::finish(m, true, true, true, engine);
        if (user.joinable()) user.join();
        ASSERT_TRUE(deleted);
        EXPECT_FALSE(Store::shared().meeting(id)) << "the deleted meeting came back";
        EXPECT_EQ(fs::exists(asked), when != When::transcribing)
            << "the notes service was asked about a deleted meeting";
        EXPECT_FALSE(fs::exists(exported)) << "a deleted meeting was exported to the knowledge base";
        EXPECT_FALSE(fs::exists(Paths::support() / "meetings" / id)) << "the deleted meeting's folder is back";
        EXPECT_TRUE(notices.empty());
    }
}

// Another machine and this one (the application's own store), signed in to the same account.
struct TwoMachines {
    test::TempDir folders;
    test::FakeCloud fake;
    test::CloudMachine other{fake, folders.path() / "outra"};
    platform::UserDefaults defaults{folders.path() / "settings.json"};
    Settings settings{defaults, folders.path().string(), "Ana Souza"};
    test::CloudBeside here{other, defaults, settings, Store::shared()};
    TwoMachines() {
        fake.addAccount("rt-maria", "uidMaria1");
        other.signIn("rt-maria", "uidMaria1");
        here.signIn("rt-maria", "uidMaria1");
    }
    // `m` stored here, gone up, and pulled by the other machine.
    void onBoth(const Meeting& m) {
        ASSERT_TRUE(Store::shared().save(m, "", true));
        here.settle();
        other.cloud->sync().pull();
        other.settle();
        ASSERT_TRUE(other.store.meeting(m.id));
    }
};

// The meeting is renamed on another machine while this one processes it; the pull brings the new
// name in the middle of the run. The processed meeting keeps it, here and, once uploaded, there.
TEST_F(ProcessorTest, ANameGivenOnAnotherMachineAndPulledDuringTheRunIsKept) {
    TwoMachines machines;
    test::CloudMachine& other = machines.other;
    test::CloudBeside& here = machines.here;
    ASSERT_TRUE(here.cloud->userID());

    // Recorded here and already on the other machine.
    Meeting m = recorded("proc-pulled-name");
    m.status = MeetingStatus::processing;
    ASSERT_NO_FATAL_FAILURE(machines.onBoth(m));

    const auto answer = speechKit->answer;
    bool renamed = false;
    speechKit->answer = [&](const std::vector<float>& samples) {
        if (!renamed) {
            renamed = true;
            // Stamps keep whole seconds: the rename comes in a later second than this run's start.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            Meeting there = *other.store.meeting(m.id);
            there.title = "Nome dado na outra máquina";
            EXPECT_TRUE(other.store.save(there));
            other.settle();
            here.cloud->sync().pull();
            here.settle();
            EXPECT_EQ(Store::shared().meeting(m.id)->title, "Nome dado na outra máquina");
            // The run's result comes in a later second still.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        return answer(samples);
    };
    const Meeting out = Processor::finish(m, true, true, true, engine);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(Store::shared().meeting(m.id)->title, "Nome dado na outra máquina");
    EXPECT_EQ(Store::shared().meeting(m.id)->segments.size(), 3u);

    here.settle();
    other.cloud->sync().pull();
    other.settle();
    const Meeting there = *other.store.meeting(m.id);
    EXPECT_EQ(there.title, "Nome dado na outra máquina");
    EXPECT_EQ(there.status, MeetingStatus::done);
    EXPECT_EQ(there.segments.size(), 3u);
}

// The meeting is edited on another machine while this one processes it, and nothing is pulled here
// before the run ends (the pull comes every ten minutes): the run's result keeps the edit, here and,
// once uploaded, there, instead of being stored and uploaded over it.
TEST_F(ProcessorTest, AnEditMadeOnAnotherMachineDuringTheRunIsKept) {
    TwoMachines machines;
    test::CloudMachine& other = machines.other;
    test::CloudBeside& here = machines.here;
    ASSERT_TRUE(here.cloud->userID());

    struct Case {
        std::string id;
        std::function<void(Meeting&)> edit;
        std::function<void(const Meeting&)> check;
    };
    const std::vector<Case> cases = {
        {"proc-there-title",
         [](Meeting& x) {
             x.title = "Nome dado na outra máquina";
             x.eventID = renamedByUser;  // as the app marks a rename
         },
         [](const Meeting& x) {
             EXPECT_EQ(x.title, "Nome dado na outra máquina");
             EXPECT_EQ(x.eventID.value_or(""), renamedByUser);
         }},
        // "Refazer as notas" there too: the notes model's title is nobody's rename, and later runs
        // still title the meeting.
        {"proc-there-notes-run",
         [](Meeting& x) {
             x.title = "Título da outra execução";
             x.summary = "Resumo da outra execução.";
         },
         [](const Meeting& x) { EXPECT_FALSE(x.eventID) << *x.eventID; }},
        {"proc-there-notes", [](Meeting& x) { x.notes = "anotado na outra máquina"; },
         [](const Meeting& x) { EXPECT_EQ(x.notes, "anotado na outra máquina"); }},
        {"proc-there-speaker",
         [](Meeting& x) { x.speakers[0] = {1, "Carla", std::string("carla@x.com"), "manual", true, std::nullopt}; },
         [](const Meeting& x) {
             ASSERT_EQ(x.speakers.size(), 2u);
             EXPECT_EQ(x.speakers[1].name, "Carla");
             EXPECT_TRUE(x.speakers[1].confirmed);
         }},
    };
    const auto answer = speechKit->answer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Meeting m = recorded(c.id);
        m.status = MeetingStatus::processing;
        m.speakers = {{1, "Falante 2", std::nullopt, "desconhecido", false, std::nullopt}};
        ASSERT_NO_FATAL_FAILURE(machines.onBoth(m));

        bool edited = false;
        speechKit->answer = [&](const std::vector<float>& samples) {
            if (!edited) {
                edited = true;
                // Stamps keep whole seconds: the edit comes in a later second than the run's start,
                // and the run's result in a later second still.
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                Meeting there = *other.store.meeting(c.id);
                c.edit(there);
                EXPECT_TRUE(other.store.save(there));
                other.settle();
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            }
            return answer(samples);
        };
        const Meeting out = Processor::finish(m, true, true, true, engine);
        ASSERT_TRUE(edited);
        EXPECT_EQ(out.status, MeetingStatus::done);
        here.settle();
        const Meeting mine = *Store::shared().meeting(c.id);
        c.check(mine);
        EXPECT_EQ(mine.segments.size(), 3u);

        other.cloud->sync().pull();
        other.settle();
        const Meeting there = *other.store.meeting(c.id);
        c.check(there);
        EXPECT_EQ(there.status, MeetingStatus::done);
        EXPECT_EQ(there.segments.size(), 3u);

        if (c.id == "proc-there-notes-run") {
            speechKit->answer = answer;
            notesTool(bareNotes("Título da nova execução"));
            const Meeting again = Processor::finish(mine, true, true, true, engine);
            EXPECT_EQ(again.title, "Título da nova execução");
        }
    }
    speechKit->answer = answer;
}

// The meeting is renamed and annotated while this one processes it, on another machine or here, and
// nothing is pulled before the run ends: the knowledge base gets the meeting as it is stored, with
// the user's name and notes, once, and not the notes model's title.
TEST_F(ProcessorTest, TheKnowledgeBaseGetsTheNameAndNotesGivenDuringTheRun) {
    TwoMachines machines;
    test::CloudMachine& other = machines.other;
    test::CloudBeside& here = machines.here;
    ASSERT_TRUE(here.cloud->userID());
    const fs::path handed = kb.file("handed-over.json");
    const fs::path calls = kb.file("ingest-calls");
    kb.writeCountingIngest(calls, 11,
                           "import shutil\nshutil.copy(sys.argv[2], " + nlohmann::json(handed.string()).dump() + ")\n");
    Settings::shared().setExportToMnemar(true);
    notesTool(bareNotes("Título do modelo"));
    const auto answer = speechKit->answer;
    for (const bool onOther : {true, false}) {
        const std::string id = onOther ? "proc-kb-there" : "proc-kb-here";
        SCOPED_TRACE(id);
        fs::remove(handed);
        fs::remove(calls);
        Meeting m = recorded(id);
        m.status = MeetingStatus::processing;
        ASSERT_NO_FATAL_FAILURE(machines.onBoth(m));

        bool edited = false;
        speechKit->answer = [&](const std::vector<float>& samples) {
            if (!edited) {
                edited = true;
                // Stamps keep whole seconds: the edit comes in a later second than the run's start.
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                Store& store = onOther ? other.store : Store::shared();
                Meeting changed = *store.meeting(id);
                changed.title = "Nome dado pelo usuário";
                changed.eventID = renamedByUser;
                changed.notes = "anotado durante o processamento";
                EXPECT_TRUE(store.save(changed));
                if (onOther) other.settle();
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            }
            return answer(samples);
        };
        const Meeting out = Processor::finish(m, true, true, true, engine);
        ASSERT_TRUE(edited);
        EXPECT_EQ(out.status, MeetingStatus::done);
        EXPECT_EQ(out.mnemarDocID.value_or(0), 11);
        EXPECT_EQ(Store::shared().meeting(id)->title, "Nome dado pelo usuário");

        std::ifstream calledFile(calls);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(calledFile), {}), "x") << "exported other than once";
        std::ifstream handedFile(handed);
        const auto doc = nlohmann::json::parse(handedFile, nullptr, false);
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc["parsed"]["title"], "Nome dado pelo usuário") << "the knowledge base got the model's title";
        bool notesThere = false;
        for (const auto& section : doc["parsed"]["sections"])
            notesThere = notesThere || section.value("body", "") == "anotado durante o processamento";
        EXPECT_TRUE(notesThere) << doc["parsed"]["sections"].dump();
        here.settle();
    }
    speechKit->answer = answer;
}

// The meeting is deleted on another machine while this one processes it, and the deletion is pulled
// here during the run: what the user threw away goes to no notes service and into no knowledge base,
// is not told as ready, and once the run ends it goes here too, instead of coming back.
TEST_F(ProcessorTest, AMeetingDeletedOnAnotherMachineDuringTheRunIsSentNowhereAndGoesHereToo) {
    TwoMachines machines;
    test::CloudMachine& other = machines.other;
    test::CloudBeside& here = machines.here;
    ASSERT_TRUE(here.cloud->userID());
    const fs::path asked = kb.file("claude-asked-elsewhere");
    const fs::path exported = kb.file("exported-elsewhere");
    kb.writeCountingIngest(exported, 7);
    Settings::shared().setExportToMnemar(true);
    notesTool(bareNotes("Título do modelo"), asked);

    Meeting m = recorded("proc-deleted-there");
    m.status = MeetingStatus::processing;
    ASSERT_NO_FATAL_FAILURE(machines.onBoth(m));

    const auto answer = speechKit->answer;
    bool deleted = false;
    speechKit->answer = [&](const std::vector<float>& samples) {
        if (!deleted) {
            deleted = true;
            here.settle();  // the run's start has gone up
            EXPECT_TRUE(other.store.deleteMeeting(m.id, true));
            other.settle();
            here.cloud->sync().pull();
            here.settle();
            // Busy here: the deletion waits for the run.
            EXPECT_TRUE(Store::shared().meeting(m.id));
            EXPECT_TRUE(here.cloud->sync().deletedElsewhere(m.id));
        }
        return answer(samples);
    };
    notices.clear();
    {
        MeetingLock processing = MeetingLock::acquire(m.id);
        (void)Processor::finish(m, true, true, true, engine);
    }
    speechKit->answer = answer;
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(fs::exists(asked)) << "the notes service was asked about a meeting deleted elsewhere";
    EXPECT_FALSE(fs::exists(exported)) << "a meeting deleted elsewhere was exported to the knowledge base";
    for (const auto& [title, body] : notices) EXPECT_NE(title, "Reunião pronta");

    here.settle();
    EXPECT_FALSE(Store::shared().meeting(m.id)) << "the meeting deleted elsewhere stayed here";
    const auto doc = machines.fake.document("uidMaria1", "meetings", m.id);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->at("fields").at("deleted").at("booleanValue").get<bool>()) << "the result undid the deletion";
    other.cloud->sync().pull();
    other.settle();
    EXPECT_FALSE(other.store.meeting(m.id)) << "the deleted meeting came back";
}

}  // namespace
}  // namespace sonavel
