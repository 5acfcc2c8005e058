#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "Platform/Foundation/UTF8.h"
#include "Sonavel/App/CLI.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Session/MeetingLock.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/UUID.h"
#include "Sonavel/Support/Paths.h"
#include "tests/Sonavel/Cloud/CloudMachine.h"
#include "tests/Sonavel/Engine/FakePipelines.h"
#include "tests/Sonavel/Engine/ModelFolders.h"
#include "tests/Sonavel/Services/KnowledgeBaseFixture.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/Unprivileged.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using test::seg;

std::string sonavelBinary() { return std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel"; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

TEST(CommandLineParsing, OptionValuesAndAttendees) {
    std::vector<std::string> args = {"sonavel", "--process", "a", "b", "--title", "X", "--title", "Y", "--notes"};
    EXPECT_EQ(CLI::value(args, "--title"), "X");
    EXPECT_FALSE(CLI::value(args, "--notes"));
    EXPECT_FALSE(CLI::value(args, "--attendees"));

    auto a = CLI::parseAttendees("A B <X.Y>; C ;; <Z>");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].name, "A B");
    EXPECT_EQ(a[0].email, "x.y");
    EXPECT_EQ(a[1].name, "C");
    EXPECT_FALSE(a[1].email);
    EXPECT_EQ(a[2].name, "");
    EXPECT_EQ(a[2].email, "z");
    EXPECT_EQ(CLI::parseAttendees("A <b")[0].name, "A <b");
    EXPECT_EQ(CLI::parseAttendees("A < b >")[0].email, " b ");
    EXPECT_EQ(CLI::parseAttendees("x > y <z>")[0].email, "z");
    EXPECT_EQ(CLI::parseAttendees("Y > Z")[0].name, "Y > Z");
    EXPECT_TRUE(CLI::parseAttendees(" ; \t;").empty());

    std::vector<SpeakerLabel> s = {{0, "Bia", std::nullopt, "voz", false, std::nullopt},
                                   {2, "Caio", std::nullopt, "claude", false, std::nullopt},
                                   {3, "Dani", std::nullopt, "claude", true, std::nullopt}};
    EXPECT_EQ(CLI::speakersLine(s), "0=Bia [voz], 2=Caio (provável) [claude], 3=Dani [claude]");
    s[0].name = "Bia\nerro: nada";
    EXPECT_EQ(CLI::speakersLine(s), "0=Bia erro: nada [voz], 2=Caio (provável) [claude], 3=Dani [claude]");
}

TEST(CommandLineProgram, UsageErrorsAndTheMissingInterface) {
    // Output of one run (runCommand appends to what it is given).
    auto sh = [](const std::string& command, std::string* out) {
        out->clear();
        return test::runCommand(command, out);
    };
    std::string out;
    EXPECT_EQ(sh("'" + sonavelBinary() + "' --nada 2>&1", &out), 0);
    EXPECT_EQ(out, std::string(CLI::usageLine()) + "\n");
    EXPECT_EQ(sh("'" + sonavelBinary() + "' --snapshot 2>&1", &out), 0);
    EXPECT_EQ(out, std::string(CLI::usageLine()) + "\n");

    EXPECT_NE(sh("'" + sonavelBinary() + "' --transcribe", &out), 0);
    EXPECT_EQ(out.rfind("erro: ", 0), 0u) << out;
    EXPECT_NE(sh("'" + sonavelBinary() + "' --process --title X a.wav b.wav 2>&1", &out), 0);
    EXPECT_EQ(out.rfind("erro: ", 0), 0u) << out;
    // A home and runtime folder of its own: an app the developer has open would otherwise take
    // this start over and end it with success.
    test::TempDir home;
    EXPECT_NE(sh("HOME='" + home.path().string() + "' XDG_RUNTIME_DIR='" + home.path().string() + "' '" +
                     sonavelBinary() + "' -x 2>&1",
                 &out),
              0);
    EXPECT_NE(out.find("interface gráfica"), std::string::npos);

    EXPECT_EQ(sh("HOME='" + home.path().string() + "' '" + sonavelBinary() + "' --settings", &out), 0);
    auto l = lines(out);
    ASSERT_EQ(l.size(), 3u) << out;
    EXPECT_EQ(l[0].rfind("nome: ", 0), 0u);
    EXPECT_NE(l[0].find(" | e-mail: "), std::string::npos);
    EXPECT_EQ(l[1].rfind("mnemar: ", 0), 0u);
    EXPECT_NE(l[1].find(") | telegram: "), std::string::npos);
    EXPECT_EQ(l[2], "claude: false (CLI: -)");
    EXPECT_EQ(sh("HOME='" + home.path().string() + "' '" + sonavelBinary() + "' --telegram-test", &out), 0);
    EXPECT_EQ(out, "telegram status -1 python não encontrado\n");
}

// An output that cannot take the command's lines (a redirection to a full disk, an output the
// caller closed) means the user never saw the result: no success, and the reason on the error
// output.
TEST(CommandLineProgram, AnOutputThatCannotBeWrittenEndsTheCommandWithItsReason) {
    test::TempDir home;
    const std::string env = "HOME='" + home.path().string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                            "' XDG_CONFIG_HOME='" + (home / "config").string() + "' ";
    const std::pair<const char*, const char*> outputs[] = {{">/dev/full", "sem espaço livre no disco"},
                                                           {">&-", "ela está fechada"}};
    for (const auto& [redirection, reason] : outputs) {
        for (const char* command : {"--settings", "--nada", "--telegram-test"}) {
            SCOPED_TRACE(std::string(command) + " " + redirection);
            std::string err;
            EXPECT_EQ(test::runCommand("(" + env + "'" + sonavelBinary() + "' " + command + " " + redirection + ")", &err),
                      1);
            EXPECT_EQ(err, std::string("erro: não consegui escrever o resultado na saída padrão: ") + reason + "\n");
        }
    }
}

// Settings edited by hand into a file that is not JSON: --settings shows the defaults in force
// and says why, instead of showing them as if they were the user's.
TEST(CommandLineProgram, SettingsFromAFileThatIsNotJSONAreToldAsSuch) {
    test::TempDir home;
    const fs::path file = home / "config" / "sonavel" / "settings.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{\"ownerName\": \"Ana Lima\", \"exportToMnemar\": tru}\n";
    std::string out;
    const std::string env = "HOME='" + home.path().string() + "' XDG_CONFIG_HOME='" + (home / "config").string() + "' ";
    EXPECT_EQ(test::runCommand("(" + env + "'" + sonavelBinary() + "' --settings 2>&1 >/dev/null)", &out), 0);
    EXPECT_EQ(out.rfind("aviso: O arquivo de ajustes " + file.string() + " não é um JSON válido", 0), 0u) << out;
    out.clear();
    EXPECT_EQ(test::runCommand("(" + env + "'" + sonavelBinary() + "' --settings 2>/dev/null)", &out), 0);
    EXPECT_EQ(lines(out).size(), 3u) << out;
    EXPECT_TRUE(fs::exists(file)) << "a look at the settings sets nothing aside";
}

// A settings file the user may not read (left by a run as root): the defaults in force are
// shown as such, with the reason, and the file is left as it was.
TEST(CommandLineProgram, SettingsFromAFileThatCannotBeReadAreToldAsSuch) {
    test::TempDir home;
    ::chmod(home.path().c_str(), 0755);
    const fs::path file = home / "config" / "sonavel" / "settings.json";
    test::writeFile(file, "{\"ownerName\": \"Ana Lima\"}\n");
    for (const fs::path& p : {home / "config", home / "config" / "sonavel", file})
        ASSERT_EQ(::chown(p.c_str(), test::unprivilegedUser(), gid_t(-1)), 0);
    fs::permissions(file, fs::perms::none);
    const std::string user = std::to_string(test::unprivilegedUser());
    const std::string asUser =
        ::geteuid() == 0 ? "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups " : std::string();
    const std::string program = test::runnableByUnprivileged(sonavelBinary()).string();
    std::string out;
    EXPECT_EQ(test::runCommand("(" + asUser + "env HOME='" + home.path().string() + "' XDG_CONFIG_HOME='" +
                                   (home / "config").string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                                   "' '" + program + "' --settings 2>&1 >/dev/null)",
                               &out),
              0);
    EXPECT_EQ(out, "aviso: Não consegui ler o arquivo de ajustes " + file.string() +
                       " (sem permissão de leitura): valem os ajustes padrão até ele poder ser lido.\n");
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_EQ(test::readFile(file), "{\"ownerName\": \"Ana Lima\"}\n");
}

// The first mistakes of a new user, a wrong file given to a command, are told in the product's
// words with the file's name, and end the command with status 1.
TEST(CommandLineProgram, AWrongAudioFileIsToldInTheUsersWords) {
    test::TempDir dir;
    const fs::path folder = dir / "pasta";
    fs::create_directories(folder);
    const fs::path empty = dir / "vazio.wav";
    std::ofstream(empty).close();
    const fs::path text = dir / "notas.wav";
    std::ofstream(text) << "isto não é áudio, só texto num arquivo com nome de áudio\n";
    // A mono 16-bit WAV file at `rate` whose header declares `declared` bytes of samples, followed
    // by 1,600 samples.
    auto writeWav = [](const fs::path& file, std::uint32_t rate, std::uint32_t declared) {
        std::string wav;
        auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav += char((v >> (8 * i)) & 0xff); };
        auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) wav += char((v >> (8 * i)) & 0xff); };
        wav += "RIFF";
        u32(36 + declared);
        wav += "WAVEfmt ";
        u32(16);
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        wav += "data";
        u32(declared);
        for (int i = 0; i < 1600; ++i) u16(std::uint16_t(i % 2 ? 3000 : -3000));
        std::ofstream(file, std::ios::binary) << wav;
    };
    // A header that promises a second of samples, followed by a tenth of them.
    const fs::path cut = dir / "cortado.wav";
    writeWav(cut, 16000, 32000);
    // A header claiming 8 samples a second: read, each would turn into 2,000.
    const fs::path slow = dir / "8hz.wav";
    writeWav(slow, 8, 3200);
    const fs::path unreadable = dir / "fechado.wav";
    std::ofstream(unreadable) << "RIFF";
    ::chmod(unreadable.c_str(), 0);
    ::chmod(dir.path().c_str(), 0755);
    // Root reads any file: the unreadable case runs as an account the modes bind.
    const std::string user = std::to_string(test::unprivilegedUser());
    const std::string asUser =
        ::geteuid() == 0 ? "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups " : std::string();
    const std::string program = test::runnableByUnprivileged(sonavelBinary()).string();

    struct Case {
        std::string given;
        std::string prefix;  // runs the command as another user when set
        std::string told;
    };
    const std::vector<Case> cases = {
        {(dir / "nao-existe.wav").string(), "", "o arquivo de áudio " + (dir / "nao-existe.wav").string() + " não existe"},
        {folder.string(), "", folder.string() + " é uma pasta, não um arquivo de áudio"},
        {empty.string(), "", "o arquivo de áudio " + empty.string() + " está vazio"},
        {text.string(), "", "não reconheci " + text.string() + " como um arquivo de áudio"},
        {cut.string(), "", "o arquivo de áudio " + cut.string() + " está danificado ou incompleto"},
        {slow.string(), "", "o arquivo de áudio " + slow.string() + " está danificado ou incompleto"},
        {unreadable.string(), asUser, "sem permissão para ler o arquivo de áudio " + unreadable.string()},
    };
    for (const Case& c : cases) {
        for (const char* command : {"--transcribe", "--raw"}) {
            std::string out;
            const int status = test::runCommand(c.prefix + "env HOME='" + dir.path().string() +
                                                    "' HF_ENDPOINT=http://127.0.0.1:9 '" + program + "' " +
                                                    command + " '" + c.given + "' 2>&1",
                                                &out);
            EXPECT_NE(status, 0) << command << " " << c.given;
            EXPECT_EQ(out, "erro: " + c.told + "\n") << command << " " << c.given;
        }
    }
}

// Two fixture recordings: a Portuguese voice on the user's track, two voices on the call's.
class Recordings {
public:
    Recordings() {
        available = test::haveProgram("espeak-ng") && test::haveProgram("sox");
        if (!available) return;
        say("pt-br", "Bom dia a todos. Vamos revisar a proposta comercial de hoje.", dir / "eu.wav");
        say("pt-br+m3", "O cliente aprovou o orçamento ontem à tarde.", dir / "a.wav");
        say("pt-br+f3", "Então podemos assinar o contrato na semana que vem.", dir / "b.wav");
        available = test::runCommand("sox '" + (dir / "a.wav").string() + "' '" + (dir / "b.wav").string() + "' '" +
                                     (dir / "outros.wav").string() + "' 2>/dev/null") == 0;
    }
    void say(const std::string& voice, const std::string& text, const fs::path& file) {
        if (test::runCommand("espeak-ng -v " + voice + " -w '" + file.string() + "' '" + text + "' 2>/dev/null") != 0) {
            available = false;
        }
    }
    test::TempDir dir;
    bool available = false;
};

// Stands in for the models: one segment per voiced stretch of the user's track (transcribed
// first), one per half of the call's track, and two speakers, one for each half of the call.
ModelProvider scriptedModels() {
    auto speech = std::make_shared<test::FakeSpeech>();
    auto counter = std::make_shared<int>(0);
    speech->answer = [counter](const std::vector<float>& samples) {
        const bool mine = (*counter)++ % 2 == 0;
        std::vector<narvox::TranscriptionSegment> out;
        if (!mine) {
            // One stretch per voice: the recording's two halves.
            const float half = float(samples.size()) / 32000.0f;
            return std::vector{seg(0.0f, half, " Resposta do cliente, trecho 1."),
                               seg(half, 2 * half, " Resposta do cliente, trecho 2.")};
        }
        const std::size_t window = 1600;
        std::optional<std::size_t> begin;
        std::size_t quiet = 0;
        int n = 0;
        auto close = [&](std::size_t end) {
            out.push_back(seg(float(*begin) / 16000, float(end) / 16000,
                              std::string(" Pauta da proposta, parte ") +
                                  std::to_string(++n) + "."));
            begin.reset();
        };
        for (std::size_t i = 0; i + window <= samples.size(); i += window) {
            float sum = 0;
            for (std::size_t j = i; j < i + window; ++j) sum += samples[j] * samples[j];
            bool loud = std::sqrt(sum / window) > 0.02f;
            if (loud) {
                if (!begin) begin = i;
                quiet = 0;
            } else if (begin && ++quiet >= 4) {
                close(i - (quiet - 1) * window);
            }
        }
        if (begin) close(samples.size());
        return out;
    };
    auto speakers = std::make_shared<test::FakeSpeakers>();
    speakers->answer = [](const std::vector<float>& samples) {
        Diarization d;
        float half = float(samples.size()) / 32000.0f;
        d.segments = {{0, 0.0f, half}, {1, half, 2 * half}};
        d.speakerCentroidEmbeddings = {{0, {0.3f, 0.2f, 0.9f, 0.1f}}, {1, {0.9f, 0.1f, 0.2f, 0.3f}}};
        return d;
    };
    return test::fakeProvider(speech, speakers);
}

class ProcessCommand : public ::testing::Test {
protected:
    void SetUp() override {
        if (!recordings.available) SONAVEL_SKIP_MISSING("espeak-ng or sox is not installed");
        Settings::shared().setOwnerName("Ana Souza");
        Settings::shared().setOwnerEmail("ana@x.com");
        Engine::shared().setProvider(scriptedModels());
    }
    void TearDown() override { Engine::shared().setProvider(packageModelProvider()); }

    std::string run(std::vector<std::string> extra, int* status = nullptr) {
        std::vector<std::string> args = {"sonavel", "--process", (recordings.dir / "eu.wav").string(),
                                         (recordings.dir / "outros.wav").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        testing::internal::CaptureStdout();
        int rc = CLI::run(args);
        if (status) *status = rc;
        return testing::internal::GetCapturedStdout();
    }

    static Recordings recordings;
    test::KnowledgeBase kb;
};

Recordings ProcessCommand::recordings;

TEST_F(ProcessCommand, TurnsTwoRecordingsIntoAStoredSearchableMeeting) {
    int status = -1;
    const std::string out = run({}, &status);
    EXPECT_EQ(status, 0);
    auto l = lines(out);
    ASSERT_GE(l.size(), 7u) << out;
    ASSERT_EQ(l[0].rfind("id: cli-", 0), 0u) << out;
    const std::string id = l[0].substr(4, l[0].find("  status: ") - 4);
    EXPECT_EQ(id.size(), 40u);
    EXPECT_NE(l[0].find("  status: done  tempo: "), std::string::npos);
    EXPECT_EQ(l[0].substr(l[0].size() - 2), " s");
    EXPECT_EQ(l[1], "título: Teste do Sonavel");
    EXPECT_EQ(l[2], "falantes: 0=Falante 1 [desconhecido], 1=Falante 2 [desconhecido]");
    EXPECT_EQ(l[3], "mnemar: -");
    EXPECT_EQ(l[4], "--- transcrição");
    EXPECT_EQ(l[5].rfind("[00:00:0", 0), 0u);
    EXPECT_NE(out.find("] Ana Souza: Pauta da proposta, parte 1."), std::string::npos) << out;
    EXPECT_NE(out.find("] Falante 1: Resposta do cliente, trecho 1."), std::string::npos) << out;
    EXPECT_NE(out.find("] Falante 2: Resposta do cliente, trecho "), std::string::npos) << out;
    EXPECT_EQ(out.find("--- notas"), std::string::npos);

    auto stored = Store::shared().meeting(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::done);
    EXPECT_EQ(stored->app, "cli");
    EXPECT_FALSE(stored->eventID);
    EXPECT_EQ(stored->speakers.size(), 2u);
    const double others = double(loadSamples(recordings.dir / "outros.wav").size()) / 16000;
    EXPECT_NEAR(epochSeconds(*stored->endedAt) - epochSeconds(stored->startedAt), others, 1.0);
    bool found = false;
    for (const auto& m : Store::shared().list("cliente resposta", 50)) found = found || m.id == id;
    EXPECT_TRUE(found);

    for (const char* track : {"eu.caf", "outros.caf"}) {
        std::string info;
        const fs::path file = Paths::meeting(id) / track;
        for (const std::string flag : {"-r", "-c", "-b"}) {
            std::string one;
            ASSERT_EQ(test::runCommand("soxi " + flag + " '" + file.string() + "'", &one), 0) << track;
            info += one;
        }
        EXPECT_EQ(info, "16000\n1\n16\n");
    }
}

// A command run on a clock years behind that no time server has set (a first start before the
// network is up): once one has set it, the audio the command stored is kept for the whole setting
// counted from then, as a recording's is.
TEST_F(ProcessCommand, AudioStoredOnAClockYearsBehindIsAgedFromWhenATimeServerSetsIt) {
    struct UnsetClock {
        UnsetClock() {
            CLI::clockSynchronized = [] { return false; };
            shiftWallClockForTesting(-std::chrono::hours(24 * 365 * 3));
        }
        ~UnsetClock() { setRight(); }
        void setRight() {
            shiftWallClockForTesting(std::chrono::nanoseconds(0));
            CLI::clockSynchronized = [] { return wallClockSynchronized(); };
        }
    } unset;
    int status = -1;
    const std::string out = run({"--no-summary", "--no-export"}, &status);
    unset.setRight();
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(out.rfind("id: cli-", 0), 0u) << out;
    const std::string id = out.substr(4, out.find("  status: ") - 4);
    ASSERT_TRUE(Store::shared().meeting(id));
    ASSERT_TRUE(Store::shared().hasTracks(id));
    Store::shared().clockSet(now());
    for (const Meeting& m : Store::shared().expiredAudio(addSeconds(now(), -7 * 86400.0), 5000))
        EXPECT_NE(m.id, id) << "its audio would go at the next retention";
}

TEST_F(ProcessCommand, NotesTitleAttendeesAndTheExportSwitch) {
    kb.installPython();
    const fs::path bin = kb.home.path() / ".local" / "bin";
    nlohmann::json notes = {{"titulo", "Proposta aprovada"},
                            {"notas", "- proposta\n  - aprovada"},
                            {"resumo", "O cliente aprovou."},
                            {"decisoes", {"assinar"}},
                            {"proximos_passos", {{{"titulo", "Assinar contrato"}, {"responsaveis", "Bia Lima"}, {"detalhes", "sexta"}}}},
                            {"falantes", {{{"rotulo", "Falante 2"}, {"nome", "Bia Lima"}}}}};
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat > \"$HOME/prompt.txt\"\ncat <<'EOF'\n"
                                  << nlohmann::json({{"structured_output", notes}}).dump() << "\nEOF\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    kb.writeScript(kb.ingest(), "print(json.dumps({'doc_id': 31}))\n");
    Settings::shared().setExportToMnemar(true);
    std::ofstream(kb.file("notas.md")) << "- proposta";

    const std::string out = run({"--notes", kb.file("notas.md").string(), "--attendees", "Bia Lima <BIA@x.com>; Caio",
                                 "--no-export", "--title", "Revisão da proposta"});
    auto l = lines(out);
    EXPECT_EQ(l[1], "título: Revisão da proposta");
    EXPECT_EQ(l[2], "falantes: 0=Falante 1 [desconhecido], 1=Bia Lima (provável) [claude]") << out;
    EXPECT_EQ(l[3], "mnemar: -");
    EXPECT_TRUE(Settings::shared().exportToMnemar());
    EXPECT_NE(out.find("\n--- notas\n- proposta\n  - aprovada\n--- resumo\nO cliente aprovou.\n- Assinar contrato (Bia Lima)\n"),
              std::string::npos)
        << out;
    std::ifstream prompt(kb.file("prompt.txt"));
    std::string promptText((std::istreambuf_iterator<char>(prompt)), {});
    EXPECT_NE(promptText.find("Convidados:\n- Bia Lima <bia@x.com>\n- Caio\n\nNotas digitadas por Ana:\n- proposta"),
              std::string::npos)
        << promptText;

    const std::string exported = run({"--no-summary"});
    EXPECT_NE(exported.find("\nmnemar: 31\n"), std::string::npos) << exported;
    EXPECT_NE(exported.find("título: Teste do Sonavel"), std::string::npos);
    EXPECT_EQ(exported.find("--- notas"), std::string::npos);
}

// What the command prints holds no control character but the line breaks of its layout, and
// valid UTF-8 only.
void expectHarmless(const std::string& out, const std::string& what) {
    EXPECT_TRUE(platform::utf8::isValid(out)) << what;
    for (std::size_t i = 0; i < out.size();) {
        const char32_t c = platform::utf8::next(out, i);
        if (c == '\n') continue;
        EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << what << ": U+" << std::hex << unsigned(c) << " in\n" << out;
        // A direction override or isolate would show the rest of the line reversed or moved.
        EXPECT_FALSE((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            << what << ": U+" << std::hex << unsigned(c) << " in\n" << out;
    }
}

// A file's name is text from outside too (a download named by its sender): the warnings and the
// error that quote it reach the terminal harmless, the name still recognisable.
TEST(CommandLineProgram, AFileNameWithEscapeSequencesIsQuotedHarmless) {
    test::TempDir home;
    const std::string name = "notas\x1b]52;c;cm0gLXJmIH4K\x07\x1b[2J\rfim\u202Edm.exe";
    const std::string shownName = "notas ]52;c;cm0gLXJmIH4K [2J fimdm.exe";
    struct Case {
        const char* what;
        bool exists;  // with bytes that are not UTF-8
        const char* warning;
    } cases[] = {
        {"missing", false, "não consegui ler o arquivo de notas "},
        {"not UTF-8", true, "o arquivo de notas "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path notes = home / c.what / name;
        fs::create_directories(notes.parent_path());
        if (c.exists) std::ofstream(notes, std::ios::binary) << "Or\xe7" "amento";
        const fs::path audio = home / c.what / ("eu\x1b[1A\x1b[2K\u2067.wav");
        std::string err;
        const std::string env = "HOME='" + home.path().string() + "' XDG_CONFIG_HOME='" + (home / "config").string() +
                                "' XDG_DATA_HOME='" + (home / "data").string() + "' ";
        EXPECT_EQ(test::runCommand("(" + env + "'" + sonavelBinary() + "' --process '" + audio.string() + "' '" +
                                       audio.string() + "' --notes '" + notes.string() + "' 2>&1 >/dev/null)",
                                   &err),
                  1);
        expectHarmless(err, "standard error");
        const std::string folder = (home / c.what).string();
        EXPECT_EQ(err.rfind("aviso: " + std::string(c.warning) + folder + "/" + shownName, 0), 0u) << err;
        EXPECT_NE(err.find("erro: o arquivo de áudio " + folder + "/eu [1A [2K.wav não existe"), std::string::npos)
            << err;
    }
}

// Escape sequences from the notes model, the transcription, an invite or the settings would reach the
// user's terminal: the screen cleared, the clipboard written, a line hidden behind a carriage return.
// They are printed harmless, the layout's own lines kept, and stored as they came.
TEST_F(ProcessCommand, HostileTextIsPrintedHarmlessAndStoredAsItCame) {
    struct Case {
        const char* text;
        const char* line;   // as printed on a line of its own
        const char* block;  // as printed in a block of lines (the notes, the summary)
    };
    const Case cases[] = {
        {"Pauta\x1b[2J\x1b[H limpa", "Pauta [2J [H limpa", "Pauta [2J [H limpa"},
        {"Ata\x1b]52;c;cm0gLXJmIH4K\x07 final", "Ata ]52;c;cm0gLXJmIH4K final", "Ata ]52;c;cm0gLXJmIH4K final"},
        {"tudo certo\rerro: falhou", "tudo certo erro: falhou", "tudo certo erro: falhou"},
        {"a\xC2\x9B" "31mverm\x7F" "elho", "a 31mverm elho", "a 31mverm elho"},
        {"Decisão 🎉\n- forjado\a e mais", "Decisão 🎉 - forjado e mais", "Decisão 🎉\n- forjado e mais"},
        {"linha\r\n[00:00:09] Ana Souza: falso\x1b[1A\x1b[2K", "linha [00:00:09] Ana Souza: falso [1A [2K",
         "linha\n[00:00:09] Ana Souza: falso [1A [2K"},
        // Direction controls never closed, which would turn around what follows them on the line.
        {"Pauta \u202Eodanimret\u202C e \u2067fim\u202B", "Pauta odanimret e fim", "Pauta odanimret e fim"},
    };
    kb.installPython();
    const fs::path bin = kb.home.path() / ".local" / "bin";
    for (const Case& c : cases) {
        const std::string hostile = c.text, shown = c.line, block = c.block;
        SCOPED_TRACE(shown);
        nlohmann::json notes = {{"titulo", hostile},
                                {"notas", hostile},
                                {"resumo", hostile},
                                {"decisoes", {hostile}},
                                {"proximos_passos", {{{"titulo", hostile}, {"responsaveis", hostile}, {"detalhes", hostile}}}},
                                {"falantes", {{{"rotulo", "Falante 2"}, {"nome", hostile}}}}};
        std::ofstream(bin / "claude") << "#!/bin/sh\ncat > /dev/null\ncat <<'EOF'\n"
                                      << nlohmann::json({{"structured_output", notes}}).dump() << "\nEOF\n";
        fs::permissions(bin / "claude", fs::perms::owner_all);
        auto speech = std::make_shared<test::FakeSpeech>();
        speech->answer = [hostile](const std::vector<float>& samples) {
            const float half = float(samples.size()) / 32000.0f;
            return std::vector{seg(0.0f, half, " " + hostile), seg(half, 2 * half, " " + hostile)};
        };
        auto speakers = std::make_shared<test::FakeSpeakers>();
        speakers->answer = [](const std::vector<float>& samples) {
            Diarization d;
            const float half = float(samples.size()) / 32000.0f;
            d.segments = {{0, 0.0f, half}, {1, half, 2 * half}};
            d.speakerCentroidEmbeddings = {{0, {0.3f, 0.2f, 0.9f, 0.1f}}, {1, {0.9f, 0.1f, 0.2f, 0.3f}}};
            return d;
        };
        Engine::shared().setProvider(test::fakeProvider(speech, speakers));

        const std::string out = run({"--attendees", hostile + " <x@y.com>", "--no-export"});
        expectHarmless(out, "--process");
        const auto l = lines(out);
        ASSERT_GE(l.size(), 7u) << out;
        const std::string id = l[0].substr(4, l[0].find("  status: ") - 4);
        EXPECT_EQ(l[1], "título: " + shown);
        EXPECT_EQ(l[2], "falantes: 0=Falante 1 [desconhecido], 1=" + shown + " (provável) [claude]");
        EXPECT_EQ(l[4], "--- transcrição");
        // Each segment on its one line, up to the notes.
        std::size_t transcript = 0;
        for (std::size_t i = 5; i < l.size() && l[i] != "--- notas"; ++i, ++transcript) {
            EXPECT_EQ(l[i].rfind("[00:00:0", 0), 0u) << out;
            EXPECT_TRUE(l[i].ends_with(": " + shown)) << out;
        }
        EXPECT_NE(out.find("\n--- notas\n" + block + "\n--- resumo\n" + block + "\n- " + shown + " (" + shown + ")\n"),
                  std::string::npos)
            << out;

        auto stored = Store::shared().meeting(id);
        ASSERT_TRUE(stored) << out;
        EXPECT_EQ(stored->title, hostile);
        EXPECT_EQ(stored->enhancedNotes, hostile);
        EXPECT_EQ(stored->summary, hostile);
        ASSERT_EQ(stored->actionItems.size(), 1u);
        EXPECT_EQ(stored->actionItems[0].title, hostile);
        const auto given = CLI::parseAttendees(hostile + " <x@y.com>");  // split at each ";"
        ASSERT_EQ(stored->attendees.size(), given.size());
        for (std::size_t i = 0; i < given.size(); ++i) EXPECT_EQ(stored->attendees[i].name, given[i].name);
        bool named = false;
        for (const auto& speaker : stored->speakers) named = named || speaker.name == hostile;
        EXPECT_TRUE(named);
        EXPECT_EQ(stored->segments.size(), transcript) << out;

        // The transcription alone, raw or filtered.
        const std::string me = (recordings.dir / "eu.wav").string();
        for (const char* command : {"--transcribe", "--raw"}) {
            testing::internal::CaptureStdout();
            EXPECT_EQ(CLI::run({"sonavel", command, me}), 0);
            const std::string printed = testing::internal::GetCapturedStdout();
            expectHarmless(printed, command);
            const auto pl = lines(printed);
            // A heading line, the two segments on a line each, and with --transcribe a closing line.
            ASSERT_EQ(pl.size(), std::string(command) == "--raw" ? 3u : 4u) << printed;
            for (std::size_t i = 1; i < 3; ++i)
                EXPECT_TRUE(pl[i].ends_with(" " + shown)) << printed;
        }

        // A name written into the settings by a pull.
        Settings::shared().setOwnerName(hostile);
        Settings::shared().setOwnerEmail(hostile);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CLI::run({"sonavel", "--settings"}), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        Settings::shared().setOwnerName("Ana Souza");
        Settings::shared().setOwnerEmail("ana@x.com");
        expectHarmless(printed, "--settings");
        const auto sl = lines(printed);
        ASSERT_EQ(sl.size(), 3u) << printed;
        EXPECT_EQ(sl[0].rfind("nome: " + shown + " | e-mail: " + shown + " | onboarded: ", 0), 0u) << printed;
    }
}

TEST_F(ProcessCommand, AMeetingThatEndsFailedEndsTheProgramWithStatus1AndKeepsWhatItStored) {
    // The real executable with no model folder and a hub that cannot be reached (nothing listens on
    // port 1 of the loopback address): the download fails and the meeting ends as failed. A script
    // that runs the command must not take that for a success. The models folder is this test
    // program's, where the tests over ready models leave theirs.
    fs::remove_all(Engine::modelsBase() / "models");
    test::TempDir dir;
    std::string out;
    int rc = test::runCommand("(HF_ENDPOINT=http://127.0.0.1:1 '" + sonavelBinary() + "' --process '" +
                                  (recordings.dir / "eu.wav").string() + "' '" +
                                  (recordings.dir / "outros.wav").string() + "' 2>'" + (dir / "err").string() + "')",
                              &out);
    const std::string err = test::readFile(dir / "err");
    EXPECT_EQ(rc, 1) << out << err;
    auto l = lines(out);
    ASSERT_GE(l.size(), 6u) << out;
    EXPECT_NE(l[0].find("  status: failed  "), std::string::npos) << out;
    EXPECT_EQ(l[4], "problemas: sem conexão com o servidor de modelos") << out;
    const std::string id = l[0].substr(4, l[0].find("  status: ") - 4);
    EXPECT_EQ(err, "erro: não consegui processar a reunião " + id + ": sem conexão com o servidor de modelos\n" +
                       "a reunião ficou salva, com as faixas de áudio em " + Paths::meeting(id).string() + "\n");
    auto stored = Store::shared().meeting(id);
    ASSERT_TRUE(stored) << out;
    EXPECT_EQ(stored->status, MeetingStatus::failed);
    EXPECT_EQ(stored->error, "sem conexão com o servidor de modelos");
    for (const char* track : {"eu.caf", "outros.caf"}) EXPECT_TRUE(fs::exists(Paths::meeting(id) / track)) << track;
}

// The same inside the process, for the two ways a run ends without its result: a step that fails
// the meeting, and a database that refuses the finished meeting (a full disk, say).
TEST_F(ProcessCommand, AMeetingWithoutItsResultIsNoSuccess) {
    const fs::path database = Paths::support() / "sonavel.sqlite";
    // As a full disk would, from the transcription on.
    std::optional<test::RefusedWrites> refused;
    struct Case {
        const char* name;
        std::function<void()> duringTranscription;
        std::string told;  // the first line of the error output, after "erro: "
    };
    const Case cases[] = {
        {"transcription fails", [] { throw std::runtime_error("o modelo de transcrição travou"); },
         "não consegui processar a reunião @: o modelo de transcrição travou"},
        {"result refused",
         [&] {
             if (!refused) refused.emplace(database, "meetings", test::RefusedWrites::updates);
         },
         "não consegui gravar o resultado da reunião @ no banco de dados"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto speech = std::make_shared<test::FakeSpeech>();
        speech->answer = [&c](const std::vector<float>&) {
            c.duringTranscription();
            return std::vector{seg(0.0f, 1.0f, " Bom dia.")};
        };
        Engine::shared().setProvider(test::fakeProvider(speech, std::make_shared<test::FakeSpeakers>()));
        testing::internal::CaptureStderr();
        int status = -1;
        const std::string out = run({"--no-summary", "--no-export"}, &status);
        const std::string err = testing::internal::GetCapturedStderr();
        refused.reset();

        EXPECT_EQ(status, 1) << out << err;
        ASSERT_EQ(out.rfind("id: cli-", 0), 0u) << out;
        const std::string id = out.substr(4, out.find("  status: ") - 4);
        std::string told = c.told;
        told.replace(told.find('@'), 1, id);
        EXPECT_EQ(err.substr(0, err.find('\n')), "erro: " + told) << err;
        EXPECT_NE(err.find(Paths::meeting(id).string()), std::string::npos) << err;
        EXPECT_TRUE(fs::exists(Paths::meeting(id) / "eu.caf"));
        EXPECT_TRUE(Store::shared().meeting(id)) << "the row of the meeting stays";
        // Left unfinished, the next command would take it up.
        (void)Store::shared().deleteMeeting(id, false);
    }
}

std::set<std::string> meetingFolders() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Paths::dir("meetings"))) names.insert(entry.path().filename());
    return names;
}

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// A usage error: status 1, nothing printed or stored, and on standard error the reason, then the
// usage line.
void expectUsageError(const std::function<std::string(int*)>& run, const std::string& reason) {
    const auto before = meetingFolders();
    testing::internal::CaptureStderr();
    int status = -1;
    const std::string out = run(&status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "erro: " + reason + "\n" + CLI::usageLine() + "\n");
    EXPECT_EQ(meetingFolders(), before);
}

TEST_F(ProcessCommand, AnOptionWithoutItsValueIsAUsageError) {
    const std::vector<std::vector<std::string>> cases = {
        {"--title"}, {"--title", "--no-summary"}, {"--notes"}, {"--attendees", "--title", "X"},
        {"--no-summary", "--notes", "--no-export"}};
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.front() + " " + extra.back());
        const std::string flag = extra.front() == "--no-summary" ? "--notes" : extra.front();
        expectUsageError([&](int* status) { return run(extra, status); }, "a opção " + flag + " precisa de um valor");
    }
}

TEST_F(ProcessCommand, AnOptionThatDoesNotExistIsAUsageError) {
    const std::vector<std::vector<std::string>> cases = {
        {"--titel", "Revisão"}, {"--title", "Revisão", "--no-sumary"}, {"--notes", "n.md", "--export"}};
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.back());
        const std::string flag = extra.front() == "--titel" ? "--titel" : extra.back();
        expectUsageError([&](int* status) { return run(extra, status); }, "a opção " + flag + " não existe");
    }
}

TEST_F(ProcessCommand, ABadSecondTrackLeavesNoAudioBehind) {
    test::TempDir dir;
    std::ofstream(dir / "junk.wav") << "RIFF not really";
    fs::create_directory(dir / "folder.wav");
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    const auto before = meetingFolders();
    for (const char* name : {"junk.wav", "missing.wav", "folder.wav", "pipe.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> args = {"sonavel", "--process", (recordings.dir / "eu.wav").string(),
                                               (dir / name).string()};
        testing::internal::CaptureStderr();
        EXPECT_EQ(CLI::run(args), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("erro: ", 0), 0u) << err;
        EXPECT_NE(err.find((dir / name).string()), std::string::npos) << err;
    }
    EXPECT_EQ(meetingFolders(), before);
}

TEST_F(ProcessCommand, ARunKilledWhileWritingTracksLeavesARowThatTheNextCommandFinishes) {
    // The program in a folder of its own, killed by the file-size limit while it writes the tracks
    // (90 s of tone make tracks of about 2.9 MB each).
    test::TempDir home;
    const fs::path tone = home / "tom.wav";
    ASSERT_EQ(test::runCommand("sox -n -r 16000 -c 1 -b 16 '" + tone.string() + "' synth 90 sine 440 2>/dev/null"), 0);
    const std::string program = "env XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" +
                                (home / "config").string() + "' HF_ENDPOINT=http://127.0.0.1:1 '" + sonavelBinary() +
                                "' --process ";
    std::string out;
    EXPECT_NE(test::runCommand("ulimit -f 1024; " + program + "'" + tone.string() + "' '" + tone.string() + "' 2>&1", &out),
              0)
        << out;
    const fs::path support = home / "data" / "sonavel";
    std::string id;
    double cutSeconds = 0;
    {
        Store store(support / "sonavel.sqlite", support / "meetings");
        const auto left = store.list("", 50);
        ASSERT_EQ(left.size(), 1u) << "the cut run is found by its row";
        id = left[0].id;
        EXPECT_EQ(left[0].status, MeetingStatus::recording);
        EXPECT_EQ(left[0].app, "cli");
        EXPECT_TRUE(fs::exists(support / "meetings" / id));
        cutSeconds = double(loadSamples(support / "meetings" / id / "eu.caf").size()) / 16000.0;
        EXPECT_GT(cutSeconds, 10.0);
    }

    // The next command finishes it first: no models can be fetched here, so it ends failed with
    // the reason, like the new meeting (which makes the command's status 1); nothing is left
    // "recording" or "processing".
    out.clear();
    EXPECT_EQ(test::runCommand(program + "'" + (recordings.dir / "eu.wav").string() + "' '" +
                                   (recordings.dir / "outros.wav").string() + "' 2>&1",
                               &out),
              1)
        << out;
    EXPECT_NE(out.find("retomando a reunião interrompida " + id), std::string::npos) << out;
    EXPECT_NE(out.find("aviso: a reunião interrompida " + id +
                       " não foi processada: sem conexão com o servidor de modelos\n"),
              std::string::npos)
        << out;
    Store store(support / "sonavel.sqlite", support / "meetings");
    const auto all = store.list("", 50);
    EXPECT_EQ(all.size(), 2u);
    for (const Meeting& m : all) {
        SCOPED_TRACE(m.id);
        EXPECT_EQ(m.status, MeetingStatus::failed);
        EXPECT_TRUE(m.error);
    }
    // The cut meeting lasts as long as the audio it kept, not until the command that finished it.
    const auto cut = store.meeting(id);
    ASSERT_TRUE(cut && cut->endedAt);
    EXPECT_NEAR(std::chrono::duration<double>(*cut->endedAt - cut->startedAt).count(), cutSeconds, 1.5);
}

// A database file that does not open: the command says why and stops, writes nothing over the
// file and leaves no audio behind.
TEST_F(ProcessCommand, ADamagedDatabaseStopsTheCommandWithItsReasonAndIsLeftAsItWas) {
    test::TempDir home;
    const fs::path support = home / "data" / "sonavel";
    fs::create_directories(support);
    const fs::path file = support / "sonavel.sqlite";
    std::string damaged(8192, '\0');
    for (std::size_t i = 0; i < damaged.size(); ++i) damaged[i] = char((i * 131 + 7) % 251);
    std::ofstream(file, std::ios::binary) << damaged;
    std::string out;
    EXPECT_EQ(test::runCommand("env XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" +
                                   (home / "config").string() + "' '" + sonavelBinary() + "' --process '" +
                                   (recordings.dir / "eu.wav").string() + "' '" +
                                   (recordings.dir / "outros.wav").string() + "' 2>&1",
                               &out),
              1)
        << out;
    EXPECT_NE(out.find("não consegui gravar a reunião no banco de dados"), std::string::npos) << out;
    EXPECT_NE(out.find("not a database"), std::string::npos) << out;
    EXPECT_TRUE(test::readFile(file) == damaged) << "the damaged file was written over";
    EXPECT_TRUE(!fs::exists(support / "meetings") || fs::is_empty(support / "meetings"));
}

// A home, data folder, database or meetings folder the user may not write (left by a run as root,
// a home mounted read-only): the command names the folder or file at fault instead of the
// database library's "unable to open database file", and leaves nothing behind.
TEST_F(ProcessCommand, AFolderOrDatabaseThatCannotBeWrittenIsNamed) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // Tracks the other account can read.
    for (const char* track : {"eu.wav", "outros.wav"}) {
        fs::copy_file(recordings.dir / track, dir / track);
        fs::permissions(dir / track, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
    }
    const uid_t user = test::unprivilegedUser();
    const std::string asUser = ::geteuid() == 0 ? "setpriv --reuid=" + std::to_string(user) + " --regid=" +
                                                      std::to_string(user) + " --clear-groups "
                                                : std::string();
    const std::string program = test::runnableByUnprivileged(sonavelBinary()).string();
    const fs::path home = dir / "casa";
    const fs::path data = home / "dados", support = data / "sonavel", database = support / "sonavel.sqlite";
    const fs::path meetings = support / "meetings";
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string environment;
        std::string told;  // the error output; a '*' stands for the new meeting's id
    };
    auto give = [user](const fs::path& path, fs::perms mode) {
        ASSERT_EQ(::chown(path.c_str(), user, gid_t(-1)), 0);
        fs::permissions(path, mode);
    };
    const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec;
    const Case cases[] = {
        {"home", [&] { fs::create_directories(home); give(home, readOnly); }, "HOME='" + home.string() + "'",
         "erro: não consegui gravar a reunião no banco de dados (não consegui criar a pasta " +
             (home / ".local/share/sonavel").string() + ": sem permissão para gravar na pasta " + home.string() +
             ")\n"},
        {"data folder",
         [&] {
             fs::create_directories(support);
             give(home, fs::perms::owner_all);
             give(data, fs::perms::owner_all);
             give(support, readOnly);
         },
         "HOME='" + home.string() + "' XDG_DATA_HOME='" + data.string() + "'",
         "erro: não consegui gravar a reunião no banco de dados (sem permissão para gravar na pasta " +
             support.string() + ")\n"},
        {"database",
         [&] {
             fs::create_directories(support);
             {
                 Store store(database, support / "meetings");
                 ASSERT_FALSE(store.openFailure());
             }
             for (const char* side : {"-wal", "-shm"}) fs::remove(database.string() + side);
             fs::remove_all(support / "meetings");
             give(home, fs::perms::owner_all);
             give(data, fs::perms::owner_all);
             give(support, fs::perms::owner_all);
             give(database, fs::perms::owner_read);
         },
         "HOME='" + home.string() + "' XDG_DATA_HOME='" + data.string() + "'",
         "erro: não consegui gravar a reunião no banco de dados (sem permissão para gravar no arquivo " +
             database.string() + "; o banco de dados abre somente leitura e nada novo pode ser salvo)\n"},
        {"meetings folder",
         [&] {
             fs::create_directories(meetings);
             give(home, fs::perms::owner_all);
             give(data, fs::perms::owner_all);
             give(support, fs::perms::owner_all);
             give(meetings, readOnly);
         },
         "HOME='" + home.string() + "' XDG_DATA_HOME='" + data.string() + "'",
         "erro: não consegui criar o arquivo " + (meetings / "*" / "eu.caf").string() +
             ": sem permissão para gravar na pasta " + meetings.string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        c.setUp();
        std::string out;
        const int rc = test::runCommand("(" + asUser + "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME " + c.environment +
                                            " HF_ENDPOINT=http://127.0.0.1:1 '" + program + "' --process '" +
                                            (dir / "eu.wav").string() + "' '" + (dir / "outros.wav").string() + "')",
                                        &out);
        EXPECT_EQ(rc, 1) << out;
        const std::size_t any = c.told.find('*');
        if (any == std::string::npos) {
            EXPECT_EQ(out, c.told);
        } else {
            EXPECT_EQ(out.rfind(c.told.substr(0, any), 0), 0u) << out;
            EXPECT_TRUE(out.ends_with(c.told.substr(any + 1))) << out;
        }
        EXPECT_FALSE(fs::exists(meetings) && !fs::is_empty(meetings));
        if (fs::exists(database)) {
            Store store(database, meetings);
            EXPECT_TRUE(store.list("", 10).empty());
        }
    }
}

// A disk that fills up while the command stores the meeting: the program runs in a mount
// namespace of its own with its data folder on a small tmpfs. The command says so in the user's
// words and leaves neither a row nor half a track.
TEST_F(ProcessCommand, AFullDiskIsToldAndLeavesNothingBehind) {
    if (!test::haveProgram("unshare") || test::runCommand("unshare -Urm true 2>/dev/null") != 0)
        SONAVEL_SKIP_MISSING("unshare with user and mount namespaces");
    test::TempDir dir;
    const fs::path tone = dir / "tom.wav", seed = dir / "semente";
    ASSERT_EQ(test::runCommand("sox -n -r 16000 -c 1 -b 16 '" + tone.string() + "' synth 60 sine 440 2>/dev/null"), 0);
    fs::create_directories(seed / "sonavel");
    {
        Store made(seed / "sonavel" / "sonavel.sqlite", seed / "sonavel" / "meetings");
        ASSERT_FALSE(made.openFailure());
    }
    struct Case {
        const char* name;
        std::string setUp;  // shell lines run on the mounted data folder "$D"
        std::string told;   // the error output; a '*' stands for the new meeting's id
    };
    const Case cases[] = {
        // Room for one track of about 1.9 MB and half of the other.
        // (Without the options mount(8) would carry over from the mount table: for a user other than
        // root they hold ids the namespace does not map, and the remount fails.)
        {"the second track", "mount --options-source=disable -o remount,size=3m \"$D\" || exit 91\n",
         "erro: sem espaço livre no disco para gravar $D/sonavel/meetings/*/outros.caf\n"},
        // A database already made, on a disk with no room left at all.
        {"the meeting's row",
         "cp -a '" + seed.string() + "/.' \"$D/\"\ndd if=/dev/zero of=\"$D/outro\" bs=4k 2>/dev/null\n",
         "erro: não consegui gravar a reunião no banco de dados (sem espaço livre no disco para gravar "
         "$D/sonavel/sonavel.sqlite)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir run;
        const fs::path data = run / "dados", kept = run / "kept";
        fs::create_directories(data);
        fs::create_directories(kept);
        test::writeFile(run / "run.sh", "D='" + data.string() + "'\nmount -t tmpfs -o size=64m tmpfs \"$D\" || exit 90\n" +
                                            c.setUp + "XDG_DATA_HOME=\"$D\" XDG_CONFIG_HOME='" +
                                            (run / "config").string() + "' HF_ENDPOINT=http://127.0.0.1:1 '" +
                                            sonavelBinary() + "' --process '" + tone.string() + "' '" +
                                            tone.string() + "' >'" + (run / "out").string() + "' 2>'" +
                                            (run / "err").string() + "'\necho $? >'" + (run / "rc").string() +
                                            "'\nrm -f \"$D/outro\"\ncp -a \"$D/.\" '" + kept.string() + "/'\n");
        ASSERT_EQ(test::runCommand("unshare -Urm sh '" + (run / "run.sh").string() + "'"), 0);
        const std::string err = test::readFile(run / "err");
        EXPECT_EQ(test::readFile(run / "rc"), "1\n") << err;
        EXPECT_EQ(test::readFile(run / "out"), "");
        std::string told = c.told;
        for (std::size_t at; (at = told.find("$D")) != std::string::npos;) told.replace(at, 2, data.string());
        const std::size_t any = told.find('*');
        if (any == std::string::npos) {
            EXPECT_EQ(err, told);
        } else {
            EXPECT_EQ(err.rfind(told.substr(0, any), 0), 0u) << err;
            EXPECT_TRUE(err.ends_with(told.substr(any + 1))) << err;
        }
        EXPECT_TRUE(!fs::exists(kept / "sonavel" / "meetings") || fs::is_empty(kept / "sonavel" / "meetings"));
        Store store(kept / "sonavel" / "sonavel.sqlite", kept / "sonavel" / "meetings");
        EXPECT_TRUE(store.list("", 10).empty());
    }
}

TEST_F(ProcessCommand, TheNextCommandFinishesAnInterruptedRunAndLeavesALiveOneAlone) {
    // Rows of earlier commands: one killed while processing, one whose process still runs (it
    // holds the processing lock), and a recording of the desktop app.
    auto leftover = [&](const std::string& title, MeetingStatus status, const std::string& app) {
        Meeting m;
        m.id = (app == "cli" ? "cli-" : "") + UUID().lowercaseString();
        m.title = title;
        m.app = app;
        m.startedAt = now();
        m.status = status;
        EXPECT_TRUE(Store::shared().save(m, "", true));
        CLI::writeSamples(loadSamples(recordings.dir / "eu.wav"), Paths::meeting(m.id) / "eu.caf");
        CLI::writeSamples(loadSamples(recordings.dir / "outros.wav"), Paths::meeting(m.id) / "outros.caf");
        return m;
    };
    Meeting cut = leftover("Cortada", MeetingStatus::processing, "cli");
    // Killed by a power cut while processing, soon after its tracks were closed: the call track's
    // size reached the disk, the last second of its samples did not.
    cut.endedAt = cut.startedAt + std::chrono::seconds(5);
    ASSERT_TRUE(Store::shared().save(cut, "", true));
    const fs::path torn = Paths::meeting(cut.id) / "outros.caf";
    fs::resize_file(torn, fs::file_size(torn) - 32000 + 1);
    const Meeting live = leftover("Ainda rodando", MeetingStatus::processing, "cli");
    const Meeting app = leftover("Gravando no app", MeetingStatus::recording, "Zoom");
    {
        MeetingLock running = MeetingLock::acquire(live.id);
        const std::string out = run({"--no-summary"});
        EXPECT_EQ(out.rfind("retomando a reunião interrompida " + cut.id + " (Cortada)\nid: " + cut.id +
                                "  status: done\nid: cli-",
                            0),
                  0u)
            << out;
        EXPECT_EQ(out.find(live.id), std::string::npos);
        EXPECT_EQ(out.find(app.id), std::string::npos);
    }
    EXPECT_EQ(Store::shared().meeting(cut.id)->status, MeetingStatus::done);
    EXPECT_FALSE(Store::shared().meeting(cut.id)->segments.empty());
    // The torn track's header now tells what it holds: other programs open it too.
    std::string frames;
    EXPECT_EQ(test::runCommand("soxi -s '" + torn.string() + "' 2>&1", &frames), 0) << frames;
    EXPECT_EQ(frames, std::to_string((fs::file_size(torn) - 68) / 2) + "\n");
    EXPECT_EQ(Store::shared().meeting(live.id)->status, MeetingStatus::processing);
    EXPECT_EQ(Store::shared().meeting(app.id)->status, MeetingStatus::recording);
    // Not left for the next test.
    for (const Meeting& m : {live, app}) (void)Store::shared().deleteMeeting(m.id, false);
}

// A meeting the command line processes on another machine of the account comes here with a pull
// while it is under way there, without its tracks. It is that machine's to finish: run here, it
// ended failed ("no audio") and, the newer copy, went up over the finished one.
TEST_F(ProcessCommand, AMeetingPulledWhileTheCommandLineOfAnotherMachineRunsItIsLeftToThatMachine) {
    Meeting pulled;
    pulled.id = "cli-" + UUID().lowercaseString();
    pulled.title = "Processando no notebook";
    pulled.app = "cli";
    pulled.startedAt = now() - std::chrono::hours(1);
    pulled.endedAt = now() - std::chrono::minutes(50);
    pulled.status = MeetingStatus::processing;
    // As a pull stores it: its tracks are not on this machine.
    pulled.audioDeleted = true;
    ASSERT_TRUE(Store::shared().save(pulled, "", false));
    const std::string out = run({"--no-summary"});
    EXPECT_EQ(out.find(pulled.id), std::string::npos) << out;
    const auto stored = Store::shared().meeting(pulled.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::processing);
    EXPECT_FALSE(stored->error) << *stored->error;
    (void)Store::shared().deleteMeeting(pulled.id, false);
}

// A run of another process (the app, on a meeting of the command line) ends while this command
// resumes an earlier leftover: the meeting it had read as under way is finished by the time its
// lock is free, and is neither resumed nor written over.
TEST_F(ProcessCommand, ARunThatEndsWhileTheCommandResumesAnotherIsLeftFinished) {
    auto leftover = [&](const std::string& title, Date started) {
        Meeting m;
        m.id = "cli-" + UUID().lowercaseString();
        m.title = title;
        m.app = "cli";
        m.startedAt = started;
        m.status = MeetingStatus::processing;
        EXPECT_TRUE(Store::shared().save(m, "", true));
        CLI::writeSamples(loadSamples(recordings.dir / "eu.wav"), Paths::meeting(m.id) / "eu.caf");
        CLI::writeSamples(loadSamples(recordings.dir / "outros.wav"), Paths::meeting(m.id) / "outros.caf");
        return m;
    };
    const Meeting cut = leftover("Cortada", now());
    const Meeting running = leftover("No app", now() - std::chrono::seconds(60));  // listed after
    std::optional<MeetingLock> elsewhere = MeetingLock::acquire(running.id);

    auto speech = std::make_shared<test::FakeSpeech>();
    speech->answer = [&](const std::vector<float>&) {
        if (elsewhere) {
            // The other process stores its result and lets go of the meeting.
            EXPECT_TRUE(Store::shared().update(running.id, [](Meeting& row) {
                row.status = MeetingStatus::done;
                row.summary = "feito no app";
                return true;
            }));
            elsewhere.reset();
        }
        return std::vector{test::seg(0.0f, 1.5f, " Bom dia a todos.")};
    };
    Engine::shared().setProvider(test::fakeProvider(speech, std::make_shared<test::FakeSpeakers>()));
    const std::string out = run({"--no-summary", "--no-export"});
    EXPECT_FALSE(elsewhere) << out;
    EXPECT_NE(out.find("retomando a reunião interrompida " + cut.id), std::string::npos) << out;
    EXPECT_EQ(out.find("retomando a reunião interrompida " + running.id), std::string::npos) << out;
    const std::optional<Meeting> stored = Store::shared().meeting(running.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, MeetingStatus::done);
    EXPECT_EQ(stored->summary, std::optional<std::string>("feito no app"));
    EXPECT_TRUE(stored->segments.empty()) << "transcribed again";
}

// A command cut off on a meeting that fifty newer ones have since passed is resumed all the same:
// left, it would read "processing" for good.
TEST_F(ProcessCommand, AnInterruptedRunBehindFiftyNewerMeetingsIsResumed) {
    Meeting cut;
    cut.id = "cli-" + UUID().lowercaseString();
    cut.title = "Antiga";
    cut.app = "cli";
    cut.startedAt = now() - std::chrono::hours(24 * 400);
    cut.endedAt = cut.startedAt + std::chrono::seconds(5);
    cut.status = MeetingStatus::processing;
    ASSERT_TRUE(Store::shared().save(cut, "", true));
    CLI::writeSamples(loadSamples(recordings.dir / "eu.wav"), Paths::meeting(cut.id) / "eu.caf");
    CLI::writeSamples(loadSamples(recordings.dir / "outros.wav"), Paths::meeting(cut.id) / "outros.caf");
    std::vector<std::string> newer;
    for (int i = 0; i < 50; ++i) {
        Meeting m;
        m.title = "Depois " + std::to_string(i);
        m.status = MeetingStatus::done;
        m.startedAt = now() - std::chrono::hours(24 * (300 - i));
        m.endedAt = m.startedAt + std::chrono::seconds(600);
        ASSERT_TRUE(Store::shared().save(m, "", false));
        newer.push_back(m.id);
    }
    auto speech = std::make_shared<test::FakeSpeech>();
    speech->answer = [](const std::vector<float>&) { return std::vector{test::seg(0.0f, 1.5f, " Bom dia a todos.")}; };
    Engine::shared().setProvider(test::fakeProvider(speech, std::make_shared<test::FakeSpeakers>()));
    const std::string out = run({"--no-summary", "--no-export"});
    EXPECT_NE(out.find("retomando a reunião interrompida " + cut.id), std::string::npos) << out;
    EXPECT_EQ(Store::shared().meeting(cut.id)->status, MeetingStatus::done);
    // Not left for the next test.
    for (const std::string& id : newer) (void)Store::shared().deleteMeeting(id, false);
}

TEST_F(ProcessCommand, NotesThatAreNotUTF8AreLeftOutAndSaidSo) {
    test::TempDir dir;
    std::ofstream(dir / "notas.md", std::ios::binary) << "Or\xe7" "amento aprovado";
    testing::internal::CaptureStderr();
    int status = -1;
    const std::string out = run({"--notes", (dir / "notas.md").string(), "--no-summary"}, &status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("aviso: o arquivo de notas " + (dir / "notas.md").string() + " não está em UTF-8"),
              std::string::npos)
        << err;
    const std::string id = out.substr(4, out.find("  status: ") - 4);
    auto stored = Store::shared().meeting(id);
    ASSERT_TRUE(stored) << out;
    EXPECT_EQ(stored->notes, "");
}

// Editors on other systems start a UTF-8 file with a byte-order mark: the notes are what follows it.
TEST_F(ProcessCommand, NotesSavedWithAByteOrderMarkAreTheTextAfterIt) {
    test::TempDir dir;
    std::ofstream(dir / "notas.md", std::ios::binary) << "\xEF\xBB\xBF" "Pauta: or\xC3\xA7" "amento\r\n\xEF\xBB\xBF" "fim";
    testing::internal::CaptureStderr();
    int status = -1;
    const std::string out = run({"--notes", (dir / "notas.md").string(), "--no-summary"}, &status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err.find("aviso"), std::string::npos) << err;
    const std::string id = out.substr(4, out.find("  status: ") - 4);
    auto stored = Store::shared().meeting(id);
    ASSERT_TRUE(stored) << out;
    // Only the file's first mark is the file's; one inside the text is the text's.
    EXPECT_EQ(stored->notes, "Pauta: or\xC3\xA7" "amento\r\n\xEF\xBB\xBF" "fim");
}

TEST_F(ProcessCommand, WhatItStoresIsReadableByTheOwnerOnly) {
    int status = -1;
    const std::string out = run({"--no-summary"}, &status);
    ASSERT_EQ(status, 0);
    const std::string id = out.substr(4, out.find("  status: ") - 4);
    EXPECT_EQ(modeOf(Paths::support()), 0700u);
    EXPECT_EQ(modeOf(Paths::support() / "meetings"), 0700u);
    EXPECT_EQ(modeOf(Paths::meeting(id)), 0700u);
    for (const char* file : {"sonavel.sqlite", "sonavel.sqlite-wal", "sonavel.sqlite-shm"}) {
        if (fs::exists(Paths::support() / file) || std::string(file) == "sonavel.sqlite") {
            EXPECT_EQ(modeOf(Paths::support() / file), 0600u) << file;
        }
    }
}

// The command line does not sync; signed in, its meeting waits in the store for the application:
// its next start uploads it (a start that by then queues nothing else by itself), and so does the
// periodic pull of an application already running.
TEST_F(ProcessCommand, AMeetingProcessedSignedInGoesUpWithTheApplicationsNextSync) {
    test::FakeCloud fake;
    fake.addAccount("rt-maria", "uidMaria1");
    auto& defaults = platform::UserDefaults::standard();
    test::TempDir dir;
    test::CloudMachine other(fake, dir / "other");
    for (const bool appRunning : {false, true}) {
        defaults.set("cloud.uid", "uidMaria1");
        defaults.set("cloud.pushedAll", true);
        std::optional<test::CloudBeside> app;
        if (appRunning) {
            app.emplace(other, defaults, Settings::shared(), Store::shared());
            app->signIn("rt-maria", "uidMaria1");
        }
        fake.clearRequests();
        int status = -1;
        const std::string out = run({"--no-summary"}, &status);
        ASSERT_EQ(status, 0) << out;
        const std::string id = out.substr(4, out.find("  status: ") - 4);
        EXPECT_EQ(fake.requests().size(), 0u) << "the command line itself sent nothing";

        if (appRunning) {
            app->cloud->sync().pull();
        } else {
            app.emplace(other, defaults, Settings::shared(), Store::shared());
            app->signIn("rt-maria", "uidMaria1");
        }
        app->settle();
        auto doc = fake.document("uidMaria1", "meetings", id);
        ASSERT_TRUE(doc) << "the command line's meeting reached the cloud; app running: " << appRunning;
        const Meeting up = Meeting::fromJSON((*doc)["fields"]["data"]["stringValue"].get<std::string>());
        EXPECT_EQ(up.status, MeetingStatus::done);
        EXPECT_FALSE(up.segments.empty());
        EXPECT_EQ(app->cloud->sync().pendingCount(), 0u);
        app->cloud->signOut();
        app->settle();
    }
    for (const char* key : {"cloud.tokenService", "cloud.documentStore", "cloud.loginPage", "cloud.allowLoopbackHTTP"})
        defaults.remove(key);
}

// The packages of this build over ready model folders of tiny bundles: the speech model says
// " bom dia" at the start of every window, the speaker models are random; the hub cannot be
// reached, so nothing downloads.
class ProcessWithModels : public ProcessCommand {
protected:
    void SetUp() override {
        ProcessCommand::SetUp();
        if (IsSkipped()) return;
        setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
        test::writeReadyModelFolders();
        Engine::shared().setProvider(packageModelProvider());
    }
    void TearDown() override {
        unsetenv("HF_ENDPOINT");
        ProcessCommand::TearDown();
    }

    // The block's lines, checked for the layout every run shares; returns the meeting id.
    static std::string checkBlock(const std::vector<std::string>& l, const std::string& title,
                                  const std::string& mnemar, const std::string& out) {
        EXPECT_GE(l.size(), 7u) << out;
        if (l.size() < 7) return "";
        EXPECT_EQ(l[0].rfind("id: cli-", 0), 0u) << out;
        const std::string id = l[0].substr(4, l[0].find("  status: ") - 4);
        EXPECT_EQ(id.size(), 40u) << out;
        EXPECT_NE(l[0].find("  status: done  tempo: "), std::string::npos) << out;
        EXPECT_EQ(l[1], "título: " + title);
        EXPECT_EQ(l[2].rfind("falantes: ", 0), 0u);
        EXPECT_EQ(l[3], "mnemar: " + mnemar);
        EXPECT_EQ(l[4], "--- transcrição") << out;  // no "problemas:" line
        return id;
    }
};

TEST_F(ProcessWithModels, TheProgramStoresTheTranscriptOfBothTracks) {
    std::string out;
    const int rc = test::runCommand("'" + sonavelBinary() + "' --process '" + (recordings.dir / "eu.wav").string() +
                                        "' '" + (recordings.dir / "outros.wav").string() + "' 2>/dev/null",
                                    &out);
    ASSERT_EQ(rc, 0) << out;
    const auto l = lines(out);
    const std::string id = checkBlock(l, "Teste do Sonavel", "-", out);
    EXPECT_NE(out.find("\n[00:00:00] Ana Souza: bom dia\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n[00:00:00] Falante "), std::string::npos) << out;
    EXPECT_EQ(out.find("--- notas"), std::string::npos);

    auto stored = Store::shared().meeting(id);
    ASSERT_TRUE(stored) << out;
    EXPECT_EQ(stored->status, MeetingStatus::done);
    ASSERT_EQ(stored->segments.size(), 2u) << out;
    for (const auto& segment : stored->segments) {
        EXPECT_EQ(segment.text, "bom dia");
        EXPECT_DOUBLE_EQ(segment.start, 0.0);
        EXPECT_DOUBLE_EQ(segment.end, 2.0);
    }
    EXPECT_NE(stored->segments[0].channel, stored->segments[1].channel);
    // The call's segment falls in a diarized turn; every cluster a segment names is a stored speaker,
    // and the printed line names each one.
    EXPECT_FALSE(stored->speakers.empty()) << out;
    for (const auto& segment : stored->segments) {
        EXPECT_EQ(segment.cluster.has_value(), segment.channel == Channel::others) << out;
        if (!segment.cluster) continue;
        bool named = false;
        for (const auto& speaker : stored->speakers) named = named || speaker.cluster == *segment.cluster;
        EXPECT_TRUE(named) << out;
    }
    EXPECT_EQ(l[2], "falantes: " + CLI::speakersLine(stored->speakers));
    bool found = false;
    for (const auto& m : Store::shared().list("bom dia", 500)) found = found || m.id == id;
    EXPECT_TRUE(found);

    for (const auto& [track, source] : {std::pair{"eu.caf", "eu.wav"}, std::pair{"outros.caf", "outros.wav"}}) {
        const fs::path file = Paths::meeting(id) / track;
        std::string info;
        for (const std::string flag : {"-t", "-r", "-c", "-b", "-e", "-s"}) {
            std::string one;
            ASSERT_EQ(test::runCommand("soxi " + flag + " '" + file.string() + "'", &one), 0) << track;
            info += one;
        }
        const auto samples = loadSamples(recordings.dir / source);
        EXPECT_EQ(info, "caf\n16000\n1\n16\nSigned Integer PCM\n" + std::to_string(samples.size()) + "\n")
            << track;
    }
}

// The result printed into a full disk is lost to the user, though the meeting is stored: the
// command says so and does not end as a success.
TEST_F(ProcessWithModels, AResultThatCannotBePrintedIsNoSuccessAndTheMeetingStaysStored) {
    std::set<std::string> before;
    for (const auto& m : Store::shared().list("", 500)) before.insert(m.id);
    std::string err;
    const int rc = test::runCommand("('" + sonavelBinary() + "' --process '" + (recordings.dir / "eu.wav").string() +
                                        "' '" + (recordings.dir / "outros.wav").string() + "' >/dev/full)",
                                    &err);
    EXPECT_EQ(rc, 1) << err;
    EXPECT_EQ(err, "erro: não consegui escrever o resultado na saída padrão: sem espaço livre no disco\n");
    std::vector<Meeting> made;
    for (const auto& m : Store::shared().list("", 500))
        if (!before.count(m.id)) made.push_back(m);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].status, MeetingStatus::done);
    EXPECT_FALSE(made[0].segments.empty());
}

TEST_F(ProcessWithModels, NotesAndExportOverTheRealTranscript) {
    kb.installPython();
    const fs::path bin = kb.home.path() / ".local" / "bin";
    nlohmann::json notes = {{"titulo", "Bom dia geral"},
                            {"notas", "- saudação"},
                            {"resumo", "Todos se cumprimentaram."},
                            {"decisoes", nlohmann::json::array()},
                            {"proximos_passos", nlohmann::json::array()},
                            {"falantes", nlohmann::json::array()}};
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat > \"$HOME/prompt.txt\"\ncat <<'EOF'\n"
                                  << nlohmann::json({{"structured_output", notes}}).dump() << "\nEOF\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    kb.writeScript(kb.ingest(), "print(json.dumps({'doc_id': 7}))\n");
    Settings::shared().setExportToMnemar(true);

    int status = -1;
    const std::string out = run({}, &status);
    EXPECT_EQ(status, 0);
    const auto l = lines(out);
    const std::string id = checkBlock(l, "Bom dia geral", "7", out);
    EXPECT_NE(out.find("\n[00:00:00] Ana Souza: bom dia\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n--- notas\n- saudação\n--- resumo\nTodos se cumprimentaram.\n"), std::string::npos) << out;
    std::ifstream prompt(kb.file("prompt.txt"));
    const std::string promptText((std::istreambuf_iterator<char>(prompt)), {});
    EXPECT_NE(promptText.find("Ana Souza: bom dia"), std::string::npos) << promptText;

    auto stored = Store::shared().meeting(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->mnemarDocID, 7);
    EXPECT_EQ(stored->enhancedNotes, "- saudação");
    EXPECT_EQ(stored->segments.size(), 2u);
}

// True when text is pattern with each '#' standing for one or more digits.
bool matchesDigits(const std::string& text, const std::string& pattern) {
    std::size_t t = 0;
    for (char p : pattern) {
        if (p != '#') {
            if (t >= text.size() || text[t] != p) return false;
            ++t;
            continue;
        }
        const std::size_t start = t;
        while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
        if (t == start) return false;
    }
    return t == text.size();
}

TEST_F(ProcessWithModels, PrepareTranscribeAndRawPrintTheirLines) {
    auto runCommand = [](std::vector<std::string> args) {
        testing::internal::CaptureStdout();
        const int rc = CLI::run(args);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << out;
        return lines(out);
    };
    const std::string me = (recordings.dir / "eu.wav").string();

    auto l = runCommand({"sonavel", "--prepare"});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(matchesDigits(l[0], "modelos prontos em # s")) << l[0];

    l = runCommand({"sonavel", "--transcribe", me});
    ASSERT_EQ(l.size(), 3u);
    EXPECT_TRUE(matchesDigits(l[0], "modelo carregado em #.# s")) << l[0];
    EXPECT_EQ(l[1], "[00:00:00] bom dia");
    EXPECT_TRUE(matchesDigits(l[2], "áudio 4 s, transcrito em #.# s")) << l[2];

    // The unfiltered segments, with the raw text and the figures the filter judges by.
    l = runCommand({"sonavel", "--raw", me});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].rfind("rms total 0.09", 0), 0u) << l[0];
    EXPECT_TRUE(matchesDigits(l[1], "0.0-2.0 nospeech 0.# logprob 0.# voz #.#s |  bom dia") ||
                matchesDigits(l[1], "0.0-2.0 nospeech 0.# logprob -0.# voz #.#s |  bom dia"))
        << l[1];
}

}  // namespace
}  // namespace sonavel
