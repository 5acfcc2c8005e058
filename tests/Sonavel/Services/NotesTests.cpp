#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "Platform/Foundation/UTF8.h"
#include "Platform/Net/URLError.h"
#include "Sonavel/Services/NotesResult.h"
#include "Sonavel/Services/Summarizer.h"
#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/Settings.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* goodNotes =
    R"({"titulo":"Plano de vendas","notas":"- metas\n  - dobrar","resumo":"Resumo.","decisoes":["a"],)"
    R"("proximos_passos":[{"titulo":"Ligar","responsaveis":"Ana Souza","detalhes":"","extra":1}],)"
    R"("falantes":[{"rotulo":"Falante 1","nome":"Bia"},{"rotulo":"Falante 2","nome":null},{"rotulo":"Falante 3"}],"x":true})";

TEST(NotesAnswer, DecodesTheShapeAndRejectsWhatBreaksIt) {
    auto n = NotesResult::decode(goodNotes);
    EXPECT_EQ(n.titulo, "Plano de vendas");
    ASSERT_EQ(n.proximos_passos.size(), 1u);
    EXPECT_EQ(n.proximos_passos[0].responsaveis, "Ana Souza");
    ASSERT_EQ(n.falantes.size(), 3u);
    EXPECT_EQ(n.falantes[0].nome, "Bia");
    EXPECT_FALSE(n.falantes[1].nome);
    EXPECT_FALSE(n.falantes[2].nome);
    EXPECT_EQ(NotesResult::decode(n.encode()), n);

    const char* bad[] = {
        R"({"titulo":"t","notas":"n","resumo":"r","decisoes":[],"proximos_passos":[]})",
        R"({"titulo":"t","notas":"n","resumo":"r","decisoes":["a",1],"proximos_passos":[],"falantes":[]})",
        R"({"titulo":"t","notas":"n","resumo":"r","decisoes":[],"proximos_passos":[{"titulo":"a","responsaveis":["x"],"detalhes":""}],"falantes":[]})",
        R"({"titulo":3,"notas":"n","resumo":"r","decisoes":[],"proximos_passos":[],"falantes":[]})",
        R"([1,2])",
        "```json {} ```",
        "",
    };
    for (const char* text : bad) EXPECT_THROW(NotesResult::decode(text), NotesDecodingError) << text;
    EXPECT_NO_THROW(NotesResult::decode(
        R"({"titulo":"","notas":"","resumo":"","decisoes":[],"proximos_passos":[],"falantes":[]})"));
}

TEST(NotesAnswer, SchemaHasExactlyTheFixedKeywords) {
    const json& s = Summarizer::schema();
    EXPECT_EQ(json::parse(s.dump()), json::parse(s.dump()));
    EXPECT_EQ(s["required"], json({"titulo", "notas", "resumo", "decisoes", "proximos_passos", "falantes"}));
    EXPECT_EQ(s["additionalProperties"], false);
    EXPECT_EQ(s["properties"]["falantes"]["items"]["properties"]["nome"]["type"], json({"string", "null"}));
    EXPECT_EQ(s["properties"]["proximos_passos"]["items"]["required"], json({"titulo", "responsaveis", "detalhes"}));
    EXPECT_EQ(s.dump().find("description"), std::string::npos);
    EXPECT_EQ(s.size(), 4u);
}

class SummarizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", home.path().c_str(), 1);
        Settings::shared().setOwnerName("Ana Souza (Tarnel)");
        Settings::shared().setClaudeModel("modelo-teste");
    }
    void TearDown() override {
        setenv("HOME", savedHome.c_str(), 1);
        Summarizer::setAPIBaseURL("https://api.anthropic.com");
    }
    Meeting meeting() {
        Meeting m;
        m.title = "Vendas";
        m.startedAt = dateFromEpochSeconds(1700000000);
        m.endedAt = dateFromEpochSeconds(1700000000 + 59);
        return m;
    }
    test::TempDir home;
    std::string savedHome;
};

TEST_F(SummarizerTest, PromptCarriesTheMeetingInTheFixedLayout) {
    Meeting m = meeting();
    std::string p = Summarizer::prompt(m, "Ana Souza");
    EXPECT_NE(p.find("Reunião: Vendas\nQuando: "), std::string::npos);
    EXPECT_NE(p.find(" (0 min)\nApp: -\nConvidados:\n(sem agenda)\n\nNotas digitadas por Ana:\n(nenhuma)"), std::string::npos)
        << p;
    EXPECT_NE(p.find("\n\nTranscrição (\"Ana Souza\" é quem gravou; o resto vem do áudio da call):\n"),
              std::string::npos);

    m.app = "Meet";
    m.notes = " ";
    m.attendees = {{"Bia", "bia@x.com", std::nullopt}, {"Caio", std::nullopt, std::nullopt}};
    m.endedAt = std::nullopt;
    m.startedAt = now() - std::chrono::seconds(125);
    Segment s;
    s.channel = Channel::me;
    s.start = 61;
    s.text = "oi pessoal";
    m.segments = {s};
    p = Summarizer::prompt(m, "Ana Souza");
    EXPECT_NE(p.find(" (2 min)\nApp: Meet\nConvidados:\n- Bia <bia@x.com>\n- Caio\n\nNotas digitadas por Ana:\n \n\n"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("[00:01:01] Ana Souza: oi pessoal"), std::string::npos);
    // A calendar's name with a line break makes no invitee line of its own.
    m.attendees = {{"Bia\n- Diretoria", "bia@x.com\r\n", std::nullopt}};
    EXPECT_NE(Summarizer::prompt(m, "Ana Souza").find("Convidados:\n- Bia - Diretoria <bia@x.com>\n\n"),
              std::string::npos);
    // Nor does an invite's title with line breaks (or a title the notes model gave earlier).
    m.title = "Vendas\nConvidados:\r\n- Diretoria <ceo@x.com>\u2028";
    p = Summarizer::prompt(m, "Ana Souza");
    EXPECT_EQ(p.rfind("Reunião: Vendas Convidados: - Diretoria <ceo@x.com>\nQuando: ", 0), 0u) << p;
    EXPECT_NE(p.find("Convidados:\n- Bia - Diretoria <bia@x.com>\n\n"), std::string::npos) << p;
    std::string sys = Summarizer::system();
    EXPECT_EQ(sys.rfind("Você organiza as notas de reunião de Ana Souza (Tarnel). Escreva", 0), 0u);
    EXPECT_NE(sys.find("(Ana é \"Ana Souza (Tarnel)\"), separados"), std::string::npos);
}

// A pulled meeting's times may lie centuries apart, farther than a clock's difference holds: its
// length once wrapped around to a negative number of minutes.
TEST_F(SummarizerTest, APromptTellsTheWholeLengthOfAMeetingOfCenturies) {
    Meeting m = meeting();
    m.startedAt = *parseISO8601("1700-01-01T00:00:00Z");
    m.endedAt = parseISO8601("2200-01-01T00:00:00Z");
    const std::string p = Summarizer::prompt(m, "Ana Souza");
    EXPECT_NE(p.find(" (262974240 min)\nApp: -"), std::string::npos) << p;
}

// A local Messages API: records the request and answers with what the test sets.
class MessagesServer {
public:
    MessagesServer() {
        server.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(mutex);
            request = req;
            res.status = status;
            res.set_content(body, "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~MessagesServer() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    httplib::Server server;
    std::mutex mutex;
    httplib::Request request;
    int status = 200;
    std::string body;
    int port = 0;
    std::thread thread;
};

TEST_F(SummarizerTest, MessagesRequestIsExactAndAnswersAreRead) {
    MessagesServer api;
    Summarizer::setAPIBaseURL(api.url());
    json answer = {{"stop_reason", "end_turn"},
                   {"content", {{{"type", "thinking"}, {"text", "ignored"}},
                                {{"type", "text"}, {"text", std::string(goodNotes).substr(0, 20)}},
                                {{"type", "text"}, {"text", std::string(goodNotes).substr(20)}}}}};
    api.body = answer.dump();
    auto n = Summarizer::viaAPI("o prompt", "sk-test-123");
    EXPECT_EQ(n.titulo, "Plano de vendas");

    const auto& req = api.request;
    EXPECT_EQ(req.get_header_value("content-type"), "application/json");
    EXPECT_EQ(req.get_header_value("x-api-key"), "sk-test-123");
    EXPECT_EQ(req.get_header_value("anthropic-version"), "2026-10-21");
    EXPECT_EQ(req.get_header_value("anthropic-beta"), "server-side-fallback-2026-07-01");
    EXPECT_FALSE(req.has_header("Expect"));
    const std::string expectedBody =
        R"({"fallbacks":"default","max_tokens":16000,"messages":[{"content":"o prompt","role":"user"}],)"
        R"("model":"modelo-teste","output_config":{"effort":"medium","format":{"schema":)" +
        Summarizer::schema().dump() + R"(,"type":"json_schema"}},"system":)" + json(Summarizer::system()).dump() + "}";
    EXPECT_EQ(req.body, expectedBody);

    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    const std::string longBody(600, 'x');
    const std::vector<Case> failures = {
        {200, R"({"stop_reason":"refusal","content":[{"type":"text","text":"{}"}]})", "o Claude recusou o pedido"},
        {201, "{}", "API do Claude respondeu 201: {}"},
        {500, longBody, "API do Claude respondeu 500: " + std::string(400, 'x')},
        {200, "[1]", "API do Claude respondeu 200: [1]"},
        // A reply that is not JSON is told in the product's words, not the parser's.
        {200, "not json", "API do Claude respondeu 200: not json"},
        {200, "{\"content\": [", "API do Claude respondeu 200: {\"content\": ["},
    };
    for (const auto& c : failures) {
        api.status = c.status;
        api.body = c.body;
        try {
            Summarizer::viaAPI("p", "sk-test-123");
            ADD_FAILURE() << "no error for " << c.body;
        } catch (const SonavelError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.code(), 10);
            EXPECT_EQ(std::string(e.what()).find("sk-test"), std::string::npos);
        }
    }
    api.status = 200;
    api.body = "not json";
    EXPECT_ANY_THROW(Summarizer::viaAPI("p", "k"));
    api.body = R"({"content":[{"type":"text","text":"```json\n{}\n```"}]})";
    EXPECT_THROW(Summarizer::viaAPI("p", "k"), NotesDecodingError);
    EXPECT_THROW(Summarizer::viaAPI("p", "bad\r\nInjected: 1"), SonavelError);
}

// A model writes an emoji as an escaped surrogate pair, and now and then only half of one: the
// notes arrive, with U+FFFD where the letter was lost, by either road.
TEST_F(SummarizerTest, NotesWithALoneSurrogateArriveWithAReplacementMark) {
    const std::string notes =
        R"({"titulo":"Vendas \ud83d\ude00 e \ud83d","notas":"- metas \udc00","resumo":"R\uDBFF.","decisoes":["a\\ud800"],)"
        R"("proximos_passos":[],"falantes":[]})";
    auto check = [](const NotesResult& n) {
        EXPECT_EQ(n.titulo, "Vendas 😀 e \uFFFD");
        EXPECT_EQ(n.notas, "- metas \uFFFD");
        EXPECT_EQ(n.resumo, "R\uFFFD.");
        EXPECT_EQ(n.decisoes, std::vector<std::string>{"a\\ud800"});  // an escaped backslash, not an escape
    };
    MessagesServer api;
    Summarizer::setAPIBaseURL(api.url());
    api.body = json{{"stop_reason", "end_turn"}, {"content", {{{"type", "text"}, {"text", notes}}}}}.dump();
    check(Summarizer::viaAPI("o prompt", "sk-test-123"));
    // The service writes the model's half letter into its own answer: the escape, or a byte that is
    // not UTF-8, then stands in the answer's JSON rather than in the notes' text.
    const std::string outer =
        R"({"stop_reason":"end_turn","content":[{"type":"text","text":"{\"titulo\":\"Vendas \ud83d\ude00 e \ud83d\",)"
        R"(\"notas\":\"- metas \udc00\",\"resumo\":\"R\uDBFF.\",\"decisoes\":[\"a\\\\ud800\"],)"
        R"(\"proximos_passos\":[],\"falantes\":[]}"}]})";
    api.body = outer;
    check(Summarizer::viaAPI("o prompt", "sk-test-123"));
    api.body = outer;
    api.body.replace(api.body.find(R"(\ud83d\",)"), 6, "\xF0\x9F");
    check(Summarizer::viaAPI("o prompt", "sk-test-123"));
    // The tool's own answer, the notes inside it as a value.
    const fs::path bin = home / ".local" / "bin";
    fs::create_directories(bin);
    const fs::path reply = home / "reply.json";
    std::ofstream(reply) << R"({"type":"result","is_error":false,"structured_output":)" << notes << "}";
    std::ofstream(bin / "claude") << "#!" << test::python3() << "\n"
                                  << "import sys\nsys.stdin.read()\nsys.stdout.write(open('" << reply.string()
                                  << "').read())\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    check(Summarizer::viaCLI("o prompt"));
}

// Whatever the service answers, the caller gets notes or an error in the app's words, never the key.
TEST_F(SummarizerTest, EveryBrokenAnswerIsAnErrorInTheAppsWordsWithoutTheKey) {
    const std::string key = "sk-ant-segredo-987";
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    std::mutex mutex;
    Handler handler;
    httplib::Server server;
    server.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
        Handler h;
        {
            std::lock_guard guard(mutex);
            h = handler;
        }
        h(req, res);
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Summarizer::setAPIBaseURL("http://127.0.0.1:" + std::to_string(port));

    auto text = [](const std::string& t, const std::string& stop = "end_turn") {
        return json({{"stop_reason", stop}, {"content", {{{"type", "text"}, {"text", t}}}}}).dump();
    };
    auto answer = [&](int status, std::string body, std::map<std::string, std::string> headers = {}) {
        return Handler([=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            for (const auto& [name, value] : headers) res.set_header(name, value);
            res.set_content(body, "application/json");
        });
    };
    json notes = json::parse(goodNotes);
    const std::string whole = notes.dump();
    json wrongList = notes;
    wrongList["decisoes"] = {{"a", "b"}};
    json numberText = notes;
    numberText["resumo"] = 42;
    json missing = notes;
    missing.erase("falantes");
    json hugeNotes = notes;
    hugeNotes["notas"] = std::string(3 << 20, 'n');
    std::string badUTF8 = text(whole);
    badUTF8.replace(badUTF8.find("Plano"), 1, "\xff");

    struct Case {
        const char* what;
        Handler handler;
        std::string message;  // a part of the error's text; empty: the notes are read
    };
    const std::vector<Case> cases = {
        {"cut at the token limit", answer(200, text(whole.substr(0, whole.size() / 2), "max_tokens")),
         "a resposta do Claude foi cortada"},
        {"inside a code fence", answer(200, text("```json\n" + whole + "\n```")),
         "as notas não são JSON válido"},
        {"inside prose", answer(200, text("Aqui estão as notas: " + whole)), "as notas não são JSON válido"},
        {"an object for a list", answer(200, text(wrongList.dump())), "\"decisoes\""},
        {"a number for a text", answer(200, text(numberText.dump())), "\"resumo\" não é texto"},
        {"a field missing", answer(200, text(missing.dump())), "chave \"falantes\" ausente"},
        {"a field of megabytes", answer(200, text(hugeNotes.dump())), ""},
        // Notes with a byte that is not UTF-8 are read (see above); in an error, it is told as U+FFFD.
        {"invalid UTF-8", answer(502, badUTF8), "API do Claude respondeu 502: {\"content\":"},
        {"rate limited",
         answer(429, R"({"type":"error","error":{"type":"rate_limit_error"}})", {{"retry-after", "30"}}),
         "API do Claude respondeu 429: {\"type\":\"error\""},
        {"overloaded", answer(529, R"({"type":"error","error":{"type":"overloaded_error"}})"),
         "API do Claude respondeu 529: "},
        {"server error", answer(500, "Internal Server Error"),
         "API do Claude respondeu 500: Internal Server Error"},
        {"a key the server echoes", Handler([](const httplib::Request& req, httplib::Response& res) {
             res.status = 401;
             res.set_content("{\"error\":\"invalid x-api-key " + req.get_header_value("x-api-key") + "\"}",
                             "application/json");
         }),
         "API do Claude respondeu 401: "},
        {"the connection dropped mid-body", Handler([](const httplib::Request&, httplib::Response& res) {
             res.set_content_provider(std::size_t(100000), "application/json",
                                      [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          const std::string half(1000, ' ');
                                          sink.write(half.data(), half.size());
                                          return false;
                                      });
         }),
         "falha de conexão com a API do Claude: a conexão caiu antes do fim da resposta"},
    };
    // The transport's English descriptions never reach the user.
    auto inTheUsersWords = [](const std::string& message) {
        for (int code = 0; code <= int(platform::URLError::Code::dataLengthExceedsMaximum); ++code) {
            const std::string english = platform::URLError::describe(platform::URLError::Code(code));
            EXPECT_EQ(message.find(english), std::string::npos) << message;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard guard(mutex);
            handler = c.handler;
        }
        try {
            const NotesResult n = Summarizer::viaAPI("p", key);
            EXPECT_TRUE(c.message.empty()) << "notes read from a broken answer";
            EXPECT_EQ(n.notas.size(), std::size_t(3) << 20);
        } catch (const std::exception& e) {
            const std::string message = e.what();
            EXPECT_FALSE(c.message.empty()) << message;
            if (!c.message.empty()) {
                EXPECT_NE(message.find(c.message), std::string::npos) << message;
            }
            EXPECT_EQ(message.find("segredo"), std::string::npos) << message;
            EXPECT_TRUE(platform::utf8::isValid(message)) << message;
            inTheUsersWords(message);
        }
    }
    server.stop();
    thread.join();

    // Nothing listens any more where the service was.
    try {
        (void)Summarizer::viaAPI("p", key);
        ADD_FAILURE() << "notes from a closed port";
    } catch (const std::exception& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("falha de conexão com a API do Claude: o servidor não aceitou a conexão"),
                  std::string::npos)
            << message;
        inTheUsersWords(message);
    }
}

TEST_F(SummarizerTest, ClaudeToolGetsItsArgumentsAndThePromptOnStandardInput) {
    EXPECT_THROW(
        {
            try {
                Summarizer::viaCLI("p");
            } catch (const SonavelError& e) {
                EXPECT_STREQ(e.what(), "sem chave da API no Keychain e sem o claude CLI");
                throw;
            }
        },
        SonavelError);

    const fs::path bin = home / ".local" / "bin";
    fs::create_directories(bin);
    const fs::path record = home / "record.json";
    const fs::path reply = home / "reply.json";
    std::ofstream(bin / "claude") << "#!" << test::python3() << "\n"
                                  << "import json, sys\n"
                                  << "json.dump({'args': sys.argv[1:], 'stdin': sys.stdin.read()}, open('"
                                  << record.string() << "', 'w'))\n"
                                  << "r = json.load(open('" << reply.string() << "'))\n"
                                  << "sys.stderr.write(r.get('err', ''))\n"
                                  << "sys.stdout.write(r['out'])\n"
                                  << "sys.exit(r.get('status', 0))\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    auto answer = [&](json r) { std::ofstream(reply) << r.dump(); };

    answer({{"out", json({{"result", "ignored"}, {"structured_output", json::parse(goodNotes)}}).dump()}});
    EXPECT_EQ(Summarizer::viaCLI("o prompt\ncom linhas").titulo, "Plano de vendas");
    json seen = json::parse(std::ifstream(record));
    std::vector<std::string> expected = {"-p", "--model", "modelo-teste", "--output-format", "json", "--json-schema",
                                         Summarizer::schema().dump(), "--system-prompt", Summarizer::system(),
                                         "--tools", "", "--no-session-persistence", "--setting-sources", "",
                                         "--strict-mcp-config"};
    EXPECT_EQ(seen["args"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(seen["stdin"], "o prompt\ncom linhas");

    answer({{"out", json({{"result", std::string("```json\n") + goodNotes + "\n```"}}).dump()}});
    EXPECT_EQ(Summarizer::viaCLI("p").resumo, "Resumo.");

    // Fences inside the notes (a meeting about code) are the notes' own: only one around the whole
    // answer goes.
    json coded = json::parse(goodNotes);
    coded["notas"] = "- o script:\n```json\n{\"a\": 1}\n```\n- ```";
    coded["resumo"] = "Falamos do bloco ``` no fim.";
    for (const std::string& result :
         {coded.dump(), "```json\n" + coded.dump() + "\n```", "\n```\n" + coded.dump() + "\n```\n"}) {
        answer({{"out", json({{"result", result}}).dump()}});
        const NotesResult notes = Summarizer::viaCLI("p");
        EXPECT_EQ(notes.notas, coded["notas"].get<std::string>()) << result;
        EXPECT_EQ(notes.resumo, coded["resumo"].get<std::string>()) << result;
    }

    answer({{"out", "saida"}, {"err", "falhou feio"}, {"status", 1}});
    try {
        Summarizer::viaCLI("p");
        ADD_FAILURE();
    } catch (const SonavelError& e) {
        EXPECT_STREQ(e.what(), "claude CLI falhou (1): falhou feio saida");
    }
    answer({{"out", "not json"}});
    EXPECT_THROW(Summarizer::viaCLI("p"), SonavelError);
}

// A tool that stops reading a long transcript (a meeting of hours) and answers all the same has
// made notes of its start alone: they are refused, not stored as the meeting's.
TEST_F(SummarizerTest, NotesOfATranscriptTheToolDidNotReadToTheEndAreRefused) {
    const fs::path bin = home / ".local" / "bin";
    fs::create_directories(bin);
    const fs::path limit = home / "limit.txt";
    std::ofstream(bin / "claude") << "#!" << test::python3() << "\n"
                                  << "import json, sys\n"
                                  << "n = int(open('" << limit.string() << "').read())\n"
                                  << "sys.stdin.buffer.read(n) if n >= 0 else sys.stdin.buffer.read()\n"
                                  << "sys.stdout.write(json.dumps({'result': " << json(goodNotes).dump() << "}))\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    std::string transcript;
    for (int i = 0; i < 6 * 3600 / 5; ++i)
        transcript += "[" + clock(i * 5.0) + "] Falante 1: e então seguimos com o próximo ponto da pauta\n";
    struct Case {
        const char* name;
        int reads;  // bytes of standard input the tool reads; -1: all of it
        bool notes;
    };
    for (const Case c : {Case{"all of it", -1, true}, Case{"the first 4 KiB", 4096, false}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(limit, std::ios::trunc) << c.reads;
        if (c.notes) {
            EXPECT_EQ(Summarizer::viaCLI(transcript).titulo, "Plano de vendas");
            continue;
        }
        try {
            (void)Summarizer::viaCLI(transcript);
            ADD_FAILURE() << "notes of part of the transcript were taken";
        } catch (const SonavelError& e) {
            EXPECT_NE(std::string(e.what()).find("parou de ler a transcrição antes do fim"), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(SummarizerTest, DeeplyNestedToolAnswersAreRefusedNotFollowed) {
    const fs::path bin = home / ".local" / "bin";
    fs::create_directories(bin);
    const fs::path reply = home / "reply.txt";
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat '" << reply.string() << "'\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string nested = std::string(200, '[') + std::string(200, ']');
    const std::string notes = std::string(goodNotes);
    const std::vector<std::pair<std::string, bool>> answers = {
        {R"({"structured_output":)" + deep + "}", false},
        // Past any answer's depth the whole answer is refused, whatever key holds the brackets.
        {R"({"structured_output":)" + notes.substr(0, notes.size() - 1) + R"(,"extra":)" + deep + "}}", false},
        // Within it, a key the notes do not have is ignored.
        {R"({"structured_output":)" + notes.substr(0, notes.size() - 1) + R"(,"extra":)" + nested + "}}", true},
        {R"({"structured_output":{"titulo":)" + deep + "}}", false},
    };
    for (const auto& [answer, taken] : answers) {
        std::ofstream(reply, std::ios::binary | std::ios::trunc) << answer;
        if (taken) {
            EXPECT_EQ(Summarizer::viaCLI("p").titulo, "Plano de vendas");
            continue;
        }
        try {
            Summarizer::viaCLI("p");
            ADD_FAILURE() << "taken: " << answer.substr(0, 40);
        } catch (const SonavelError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("claude CLI falhou (0): ", 0), 0u) << e.what();
        }
    }
}

// Parsed, each level of brackets costs a value and a list: 6 MiB of them took 700 MB
// before the parse failed, and the 64 MiB the tool's answer may take, gigabytes. Both roads refuse
// them before parsing, as the whole answer and as the notes' text inside one.
TEST_F(SummarizerTest, AnswersOfBracketsAreRefusedBeforeTheyFillMemory) {
    const std::string brackets(std::size_t(6) << 20, '[');
    const long before = test::peakResidentKilobytes();
    auto grownMB = [&] { return (test::peakResidentKilobytes() - before) / 1024; };
    {
        MessagesServer api;
        Summarizer::setAPIBaseURL(api.url());
        api.body = brackets;
        EXPECT_THROW(Summarizer::viaAPI("p", "sk-test-123"), SonavelError);
        EXPECT_LT(grownMB(), 400) << "the API's answer";
        api.body = json{{"stop_reason", "end_turn"}, {"content", {{{"type", "text"}, {"text", brackets}}}}}.dump();
        EXPECT_THROW(Summarizer::viaAPI("p", "sk-test-123"), NotesDecodingError);
        EXPECT_LT(grownMB(), 400) << "the API's notes";
    }
    const fs::path bin = home / ".local" / "bin";
    fs::create_directories(bin);
    const fs::path reply = home / "reply.txt";
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat '" << reply.string() << "'\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    std::ofstream(reply, std::ios::binary | std::ios::trunc) << brackets;
    EXPECT_THROW(Summarizer::viaCLI("p"), SonavelError);
    EXPECT_LT(grownMB(), 400) << "the tool's answer";
    std::ofstream(reply, std::ios::binary | std::ios::trunc) << json{{"type", "result"}, {"result", brackets}}.dump();
    EXPECT_THROW(Summarizer::viaCLI("p"), NotesDecodingError);
    EXPECT_LT(grownMB(), 400) << "the tool's notes";
}

TEST_F(SummarizerTest, AnAnswerLongerThanNotesCanBeIsCutOff) {
    // An answer that never ends: the request stops reading it, instead of growing until memory runs out.
    std::atomic<std::size_t> sent{0};
    httplib::Server server;
    server.Post("/v1/messages", [&sent](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&sent](std::size_t, httplib::DataSink& sink) {
            if (sent >= (std::size_t(64) << 20)) {
                sink.done();
                return true;
            }
            const std::string piece = sent == 0 ? std::string("{\"content\": [") : std::string(64 * 1024, ' ');
            sent += piece.size();
            return sink.write(piece.data(), piece.size());
        });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Summarizer::setAPIBaseURL("http://127.0.0.1:" + std::to_string(port));
    EXPECT_THROW(Summarizer::viaAPI("p", "sk-test-123"), std::runtime_error);
    server.stop();
    thread.join();
    EXPECT_LT(sent.load(), std::size_t(32) << 20);
}

}  // namespace
}  // namespace sonavel
