#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "Platform/Keychain/SecretStore.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/Summarizer.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/Keychain.h"
#include "tests/Sonavel/Cloud/CloudMachine.h"
#include "tests/Sonavel/Engine/FakePipelines.h"
#include "tests/Sonavel/Services/KnowledgeBaseFixture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace sonavel {
namespace {

using namespace std::chrono_literals;

// A program started for the tests, ended by its pid.
struct Daemon {
    pid_t pid = -1;
    int out = -1;

    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               const std::string& input) {
        int o[2], i[2];
        if (pipe2(o, O_CLOEXEC) != 0) return false;
        if (pipe2(i, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, i[0], 0);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        // The given entries replace inherited ones of the same name (a duplicate would lose).
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& x : extraEnv) replaced = replaced || x.rfind(name, 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        std::vector<char*> a, ev;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
        ev.push_back(nullptr);
        int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        close(o[1]);
        close(i[0]);
        if (!input.empty() && write(i[1], input.data(), input.size()) < 0) {
        }
        close(i[1]);
        out = o[0];
        return rc == 0;
    }

    std::string readLine(std::chrono::milliseconds limit) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out, &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        pid = -1;
        out = -1;
    }
};

// A private session bus that starts no service by itself; its address is the first line it prints.
bool startBareBus(const std::filesystem::path& dir, Daemon& bus) {
    std::ofstream(dir / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" << dir.string() << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    return bus.start({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=1"},
                     {}, "");
}

// A private D-Bus session with its own unlocked keyring, for the whole suite.
class KeychainTest : public ::testing::Test {
protected:
    static inline test::TempDir* dir = nullptr;
    static inline Daemon bus, keyring;
    static inline std::string skipReason;

    static void SetUpTestSuite() {
        // Each test then starts the service again in a process of its own.
        if (!test::aloneInProcess()) return;
        if (!test::haveProgram("dbus-daemon") || !test::haveProgram("gnome-keyring-daemon")) {
            skipReason = "dbus-daemon or gnome-keyring-daemon is not installed";
            return;
        }
        static test::TempDir tmp;
        dir = &tmp;
        std::filesystem::create_directories(tmp / "run");
        std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
        // A bus that starts nothing by itself: only the keyring started below may answer, never
        // one the bus would launch on the first call with this process's own home folder.
        if (!startBareBus(tmp.path(), bus)) {
            skipReason = "dbus-daemon did not start";
            return;
        }
        std::string address = bus.readLine(5s);
        if (address.empty()) {
            skipReason = "dbus-daemon gave no address";
            return;
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        std::string home = tmp.path().string();
        if (!keyring.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                           {"HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run", "XDG_DATA_HOME=" + home + "/data",
                            "DBUS_SESSION_BUS_ADDRESS=" + address},
                           "test-password")) {
            skipReason = "gnome-keyring-daemon did not start";
            return;
        }
        // Ready once it takes a secret. The probe runs in its own process, so this process's
        // client first talks to the service once the service is whole.
        bool probeTool = test::haveProgram("secret-tool");
        for (int i = 0; i < 100; ++i) {
            if (probeTool) {
                std::string out;
                if (test::runCommand("printf x | secret-tool store --label=probe sonavel-probe 1", &out) == 0 &&
                    test::runCommand("secret-tool clear sonavel-probe 1") == 0) {
                    skipReason.clear();
                    return;
                }
                skipReason = "the private Secret Service did not answer: " + out;
            } else {
                try {
                    platform::SecretStore::store("probe", "probe", "probe", "x");
                    platform::SecretStore::clear("probe", "probe");
                    skipReason.clear();
                    return;
                } catch (const platform::SecretStoreError& e) {
                    skipReason = std::string("the private Secret Service did not answer: ") + e.what();
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    static void TearDownTestSuite() {
        keyring.stop();
        bus.stop();
    }

    void SetUp() override {
        if (test::ranInOwnProcess()) return;
        if (!skipReason.empty()) SONAVEL_SKIP_MISSING("a private Secret Service: " + skipReason);
    }
};

TEST_F(KeychainTest, StoresReadsReplacesAndDeletes) {
    SONAVEL_IN_OWN_PROCESS();
    const std::string item = Keychain::apiKeyItem;
    EXPECT_FALSE(Keychain::read(item));
    std::string error;
    ASSERT_TRUE(Keychain::write(item, "  sk-primeira\n", &error)) << error;
    EXPECT_EQ(Keychain::read(item), "sk-primeira");
    ASSERT_TRUE(Keychain::write(item, "sk-segunda"));
    EXPECT_EQ(Keychain::read(item), "sk-segunda");
    EXPECT_EQ(platform::SecretStore::lookup(item, Keychain::account()), "sk-segunda");  // one item, replaced
    EXPECT_FALSE(Keychain::read(Keychain::refreshTokenItem));  // names are separate
    ASSERT_TRUE(Keychain::write(item, ""));
    EXPECT_FALSE(Keychain::read(item));
    EXPECT_TRUE(Keychain::write(item, ""));  // deleting nothing is fine
}

TEST_F(KeychainTest, BlankValuesReadAsAbsentAndOtherAccountsAreNotSeen) {
    SONAVEL_IN_OWN_PROCESS();
    const std::string item = Keychain::refreshTokenItem;
    ASSERT_TRUE(Keychain::write(item, "   "));
    EXPECT_FALSE(Keychain::read(item));
    // Another program's item of the same service under another account is neither read nor removed.
    platform::SecretStore::store(item, "someone-else", "other", "alheio");
    EXPECT_FALSE(Keychain::read(item) && *Keychain::read(item) == "alheio");
    ASSERT_TRUE(Keychain::write(item, ""));
    EXPECT_EQ(platform::SecretStore::lookup(item, "someone-else"), "alheio");
    platform::SecretStore::clear(item, "someone-else");
}

// A transcript of one line, said here.
std::vector<Segment> oneLineSaid() {
    Segment said;
    said.channel = Channel::me;
    said.start = 0;
    said.end = 2;
    said.text = "vamos fechar a proposta na sexta";
    return {said};
}

// Meeting `id`, titled `title`, of that one line, processed with its notes asked for (the speech
// and speaker models stood in for).
Meeting processedWithNotes(const std::string& id, const std::string& title) {
    auto speech = std::make_shared<test::FakeSpeech>();
    auto speakers = std::make_shared<test::FakeSpeakers>();
    Engine engine{test::fakeProvider(speech, speakers)};
    Meeting m;
    m.id = id;
    m.title = title;
    m.segments = oneLineSaid();
    return Processor::finish(m, false, true, false, engine);
}

// Locks the keyring the private service made at its start, as a screen lock or a login without
// the keyring's password leaves it; with no prompter on this bus, nothing can unlock it again.
void lockTheKeyring() {
    std::string out;
    ASSERT_EQ(test::runCommand("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                               "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                               "array:objpath:/org/freedesktop/secrets/collection/login",
                               &out),
              0)
        << out;
    ASSERT_NE(out.find("/org/freedesktop/secrets/collection/login"), std::string::npos) << out;
}

TEST_F(KeychainTest, AKeyInALockedKeyringIsNotTakenForNoKeyAndTheNotesSayWhy) {
    SONAVEL_IN_OWN_PROCESS();
    test::KnowledgeBase kb;  // a home of its own, without a claude tool
    Settings::shared().setExportToMnemar(false);
    ASSERT_TRUE(Keychain::write(Keychain::apiKeyItem, "sk-trancada"));
    lockTheKeyring();

    bool locked = false;
    EXPECT_FALSE(Keychain::read(Keychain::apiKeyItem, locked));
    EXPECT_TRUE(locked) << "a locked key read as no key";
    locked = true;
    EXPECT_FALSE(Keychain::read(Keychain::refreshTokenItem, locked));
    EXPECT_FALSE(locked) << "a missing item read as locked";
    // The notes tab then says the meeting has no notes, not that a key should be put in Ajustes.
    EXPECT_TRUE(Processor::notesServiceAvailable());

    const Meeting out = processedWithNotes("keyring-locked", "Reunião com chave trancada");
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(out.error, "notas do Claude: a chave da API está no chaveiro do sistema, mas ele continua trancado (a "
                         "senha não foi pedida ou não foi dada); destranque o chaveiro e use \"Refazer as notas\"");
    ASSERT_EQ(out.segments.size(), 1u);
    EXPECT_EQ(out.segments[0].text, "vamos fechar a proposta na sexta");
    // The key is still there for when the keyring is unlocked.
    EXPECT_TRUE(platform::SecretStore::heldLocked(Keychain::apiKeyItem, Keychain::account()));
}

// A day's meetings reach the notes service one after another while it misbehaves: overloaded,
// rate limited, unavailable (with and without a time to come back), a refusal, an empty answer,
// and then the key revoked for the rest. Each meeting ends with its transcript and typed notes,
// none left processing and none told as ready without notes; each failure tells its own reason
// once; and once the service is back "Refazer as notas" makes each one's notes.
TEST_F(KeychainTest, MeetingsQueuedWhileTheNotesServiceFailsEndWithTheReasonAndGetTheirNotesOnceItIsBack) {
    SONAVEL_IN_OWN_PROCESS();
    test::KnowledgeBase kb;  // a home of its own, without a claude tool
    Settings::shared().setExportToMnemar(false);
    ASSERT_TRUE(Keychain::write(Keychain::apiKeyItem, "sk-ant-valida"));

    const nlohmann::json notes = {{"titulo", ""},
                                  {"notas", "- proposta fechada"},
                                  {"resumo", "Fechamos a proposta."},
                                  {"decisoes", {"fechar na sexta"}},
                                  {"proximos_passos", nlohmann::json::array()},
                                  {"falantes", nlohmann::json::array()}};
    auto text = [](const std::string& t, const std::string& stop) {
        return nlohmann::json({{"stop_reason", stop}, {"content", {{{"type", "text"}, {"text", t}}}}}).dump();
    };
    struct Answer {
        int status;
        std::string body;
        std::string retryAfter;
        std::string error;  // the meeting's error text; empty: the notes are made
    };
    const std::string overloaded = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
    const std::string revoked =
        R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
    std::vector<Answer> answers = {
        {200, text(notes.dump(), "end_turn"), "", ""},
        {529, overloaded, "", "notas do Claude: API do Claude respondeu 529: " + overloaded},
        {429, R"({"type":"error","error":{"type":"rate_limit_error"}})", "30",
         R"(notas do Claude: API do Claude respondeu 429: {"type":"error","error":{"type":"rate_limit_error"}})"},
        {503, "upstream unavailable", "", "notas do Claude: API do Claude respondeu 503: upstream unavailable"},
        {503, "upstream unavailable", "120", "notas do Claude: API do Claude respondeu 503: upstream unavailable"},
        {200, text("", "refusal"), "", "notas do Claude: o Claude recusou o pedido"},
        {200, R"({"stop_reason":"end_turn","content":[]})", "", "notas do Claude: as notas não são JSON válido"},
    };
    while (answers.size() < 10)
        answers.push_back({401, revoked, "", "notas do Claude: API do Claude respondeu 401: " + revoked});

    std::mutex mutex;
    std::size_t asked = 0;
    bool back = false;
    httplib::Server server;
    server.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard guard(mutex);
        const Answer& a = back ? answers[0] : answers.at(std::min(asked, answers.size() - 1));
        ++asked;
        res.status = a.status;
        if (!a.retryAfter.empty()) res.set_header("retry-after", a.retryAfter);
        res.set_content(a.body, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&server] { server.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            thread.join();
            Summarizer::setAPIBaseURL("https://api.anthropic.com");
            Alerts::setNoticeSink(nullptr);
        }
    } stop{server, thread};
    while (!server.is_running()) std::this_thread::sleep_for(2ms);
    Summarizer::setAPIBaseURL("http://127.0.0.1:" + std::to_string(port));

    std::mutex noticesMutex;
    std::vector<std::pair<std::string, std::string>> notices;
    Alerts::setNoticeSink([&](const std::string& title, const std::string& body, const std::string&) {
        std::lock_guard guard(noticesMutex);
        notices.emplace_back(title, body);
    });

    auto speech = std::make_shared<test::FakeSpeech>();
    auto speakers = std::make_shared<test::FakeSpeakers>();
    Engine engine{test::fakeProvider(speech, speakers)};
    std::vector<Meeting> queued;
    for (int i = 0; i < 10; ++i) {
        Meeting m;
        m.id = "dia-" + std::to_string(i);
        m.title = "Reunião " + std::to_string(i);
        m.status = MeetingStatus::processing;
        m.startedAt = dateFromEpochSeconds(1700000000 + 3600 * i);
        m.endedAt = dateFromEpochSeconds(1700000000 + 3600 * i + 1800);
        m.notes = "pauta " + std::to_string(i);
        m.segments = oneLineSaid();
        ASSERT_TRUE(Store::shared().save(m, "", true));
        queued.push_back(m);
    }
    for (const Meeting& m : queued) (void)Processor::finish(m, false, true, false, engine);

    auto toldAbout = [&](const std::string& title) {
        std::lock_guard guard(noticesMutex);
        return std::count_if(notices.begin(), notices.end(), [&](const auto& n) {
            return n.first == "Sonavel: Problema ao processar " + title ||
                   (n.first == "Reunião pronta" && n.second == title);
        });
    };
    for (std::size_t i = 0; i < queued.size(); ++i) {
        SCOPED_TRACE(queued[i].title);
        const std::optional<Meeting> stored = Store::shared().meeting(queued[i].id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, MeetingStatus::done);
        EXPECT_EQ(stored->notes, queued[i].notes);
        ASSERT_EQ(stored->segments.size(), 1u);
        EXPECT_EQ(stored->segments[0].text, "vamos fechar a proposta na sexta");
        if (answers[i].error.empty()) {
            EXPECT_FALSE(stored->error);
            EXPECT_EQ(stored->enhancedNotes, "- proposta fechada");
        } else {
            EXPECT_EQ(stored->error, answers[i].error);
            EXPECT_FALSE(stored->enhancedNotes) << "notes passed off from an answer that failed";
            EXPECT_EQ(stored->error->find("sk-ant-valida"), std::string::npos);
        }
        EXPECT_EQ(toldAbout(queued[i].title), 1) << "each meeting told once";
    }
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(asked, 10u) << "a failed request was retried on its own";
        back = true;
    }

    // The service reachable again: "Refazer as notas" on each that failed.
    for (std::size_t i = 1; i < queued.size(); ++i) {
        SCOPED_TRACE(queued[i].title);
        Meeting stored = *Store::shared().meeting(queued[i].id);
        stored.notes += " e mais";  // typed since, sent with the redo
        (void)Processor::finish(stored, false, true, false, engine);
        const Meeting redone = *Store::shared().meeting(queued[i].id);
        EXPECT_EQ(redone.status, MeetingStatus::done);
        EXPECT_FALSE(redone.error);
        EXPECT_EQ(redone.enhancedNotes, "- proposta fechada");
        EXPECT_EQ(redone.decisions, std::vector<std::string>{"fechar na sexta"});
        EXPECT_EQ(redone.notes, queued[i].notes + " e mais");
        EXPECT_EQ(redone.title, queued[i].title);
    }
}

// What Ajustes and signing out ask of a keyring locked meanwhile: neither a new key nor a removal
// can be made, and neither is reported as done. The secrets are there when it is unlocked.
TEST_F(KeychainTest, ALockedKeyringRefusesChangesAndSaysSoInsteadOfReportingThemDone) {
    SONAVEL_IN_OWN_PROCESS();
    ASSERT_TRUE(Keychain::write(Keychain::apiKeyItem, "sk-trancada"));
    ASSERT_TRUE(Keychain::write(Keychain::refreshTokenItem, "rt-trancado"));
    lockTheKeyring();
    struct Case {
        const char* what;
        const char* item;
        const char* value;
    };
    for (const Case& c : {Case{"a new key saved", Keychain::apiKeyItem, "sk-nova"},
                          Case{"the key field saved blank", Keychain::apiKeyItem, ""},
                          Case{"signing out", Keychain::refreshTokenItem, ""}}) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(Keychain::write(c.item, c.value, &error)) << "reported as done";
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(platform::SecretStore::heldLocked(c.item, Keychain::account())) << "the stored secret is gone";
    }
    // Each says why in the user's words: a key stored anew, one replaced, one removed.
    for (const auto& [item, value] : {std::pair<const char*, const char*>{"ainda-nao-guardado", "sk-nova"},
                                      {Keychain::apiKeyItem, "sk-nova"},
                                      {Keychain::apiKeyItem, ""}}) {
        SCOPED_TRACE(std::string(item) + " <- '" + value + "'");
        std::string error;
        EXPECT_FALSE(Keychain::write(item, value, &error));
        EXPECT_EQ(error, "o chaveiro do sistema continua trancado (a senha não foi pedida ou não foi dada); "
                         "destranque o chaveiro e tente de novo");
    }
    // A name the keyring holds nothing for is removed as before.
    EXPECT_TRUE(Keychain::write("ainda-nao-guardado", ""));
}

// A keyring that owns the Secret Service's name on the bus and answers every call with an error of
// its own, as a broken or misconfigured one does; or, silent, answers none, as a hung one does.
class RefusingKeyring {
public:
    static constexpr const char* refusal = "the keyring's storage is damaged";

    RefusingKeyring() = default;
    explicit RefusingKeyring(bool silent) : silent_(silent) {}

    // Owns `name` (the Secret Service's by default; the keyring's password prompter's, to see
    // whether anything asks for a password) and counts the calls it refuses.
    bool start(const std::string& address, const char* name = "org.freedesktop.secrets") {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            g_clear_error(&error);
            return false;
        }
        // Answered on the connection's own thread, before any dispatch: no main loop needed.
        filter_ = g_dbus_connection_add_filter(connection_, silent_ ? &RefusingKeyring::ignore : &RefusingKeyring::refuse,
                                               &calls_, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            return false;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1;  // the primary owner
    }

    ~RefusingKeyring() {
        if (!connection_) return;
        g_dbus_connection_remove_filter(connection_, filter_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

private:
    static GDBusMessage* refuse(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                gpointer calls) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        if (g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Peer") == 0) return message;
        ++*static_cast<std::atomic<int>*>(calls);
        GDBusMessage* reply =
            g_dbus_message_new_method_error_literal(message, "org.freedesktop.DBus.Error.Failed", refusal);
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        g_object_unref(message);
        return nullptr;
    }

    static GDBusMessage* ignore(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer calls) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        if (g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Peer") == 0) return message;
        ++*static_cast<std::atomic<int>*>(calls);
        g_object_unref(message);
        return nullptr;
    }

    bool silent_ = false;
    GDBusConnection* connection_ = nullptr;
    guint filter_ = 0;
    std::atomic<int> calls_{0};

public:
    int calls() const { return calls_.load(); }
};

// The account of a user signed in on this machine, in `defaults`, its token kept in the system's
// keyring as the app keeps it.
CloudServices signedInWithTheKeychain(platform::UserDefaults& defaults) {
    defaults.set("cloud.uid", std::string("uid-maria"));
    defaults.set("cloud.email", std::string("maria@exemplo.com"));
    const CloudServices standard = CloudServices::standard();
    CloudServices s;
    s.defaults = &defaults;
    s.readRefreshToken = standard.readRefreshToken;
    s.writeRefreshToken = standard.writeRefreshToken;
    s.holdsRefreshToken = standard.holdsRefreshToken;
    return s;
}

// An auto-login desktop leaves the login keyring locked: the user is still signed in (the token is
// there, only locked), may record, and the window, which asks at every refresh, never puts the
// keyring's password prompt up. Reading the token (the sync, on its worker) still may.
TEST_F(KeychainTest, ASignedInUserWithTheKeyringLockedStaysSignedInAndTheWindowAsksForNoPassword) {
    SONAVEL_IN_OWN_PROCESS();
    test::KnowledgeBase kb;
    RefusingKeyring prompter;
    ASSERT_TRUE(prompter.start(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "org.gnome.keyring.SystemPrompter"));
    test::TempDir dir;
    platform::UserDefaults defaults(dir.path() / "settings.json");
    Cloud cloud(signedInWithTheKeychain(defaults));
    EXPECT_FALSE(cloud.isSignedIn()) << "signed in with no token stored";
    ASSERT_TRUE(Keychain::write(Keychain::refreshTokenItem, "  \n"));
    EXPECT_FALSE(cloud.isSignedIn()) << "signed in with a blank token";
    ASSERT_TRUE(Keychain::write(Keychain::refreshTokenItem, "rt-maria"));
    EXPECT_TRUE(cloud.isSignedIn());
    EXPECT_EQ(prompter.calls(), 0);

    lockTheKeyring();
    EXPECT_TRUE(cloud.isSignedIn()) << "signed out by a locked keyring";
    EXPECT_EQ(prompter.calls(), 0) << "the window asked for the keyring's password";
    EXPECT_TRUE(platform::SecretStore::heldLocked(Keychain::refreshTokenItem, Keychain::account()));
    // A read does ask (and, refused here, finds nothing): it is what the sync does off the window.
    EXPECT_FALSE(Keychain::read(Keychain::refreshTokenItem));
    EXPECT_GT(prompter.calls(), 0);
}

// A keyring that hangs (its daemon stopped, or stuck) held each question for the bus's half-minute,
// and the window asks whether the user is signed in at every refresh and the call check at every
// tick: the main thread froze, and a user in a call could not stop the recording. The question
// goes to a thread of its own; a slow answer leaves the last known one, and the views are told
// once the late answer comes and differs.
TEST_F(KeychainTest, AKeyringThatHangsLeavesTheLastKnownSignInAndTheLateAnswerRedrawsTheViews) {
    SONAVEL_IN_OWN_PROCESS();
    test::ensureApplication();
    test::TempDir dir;
    platform::UserDefaults defaults(dir.path() / "settings.json");
    Cloud cloud(signedInWithTheKeychain(defaults));
    ASSERT_TRUE(Keychain::write(Keychain::refreshTokenItem, "rt-maria"));
    ASSERT_TRUE(cloud.isSignedIn());
    int redraws = 0;
    QObject::connect(&cloud, &Cloud::emailChanged, [&redraws] { ++redraws; });
    // Signed out elsewhere (another copy of the app, a keyring tool) while the keyring answered.
    ASSERT_TRUE(Keychain::write(Keychain::refreshTokenItem, ""));

    ASSERT_EQ(::kill(keyring.pid, SIGSTOP), 0);
    // Asked as a draw asks, with a bound far below the half-minute the keyring holds a question.
    auto askedInTime = [&cloud](bool& answer) {
        auto asked = std::async(std::launch::async, [&cloud] { return cloud.isSignedIn(); });
        if (asked.wait_for(15s) != std::future_status::ready) return false;
        answer = asked.get();
        return true;
    };
    bool first = false, second = false;
    const bool firstInTime = askedInTime(first);
    const bool secondInTime = firstInTime && askedInTime(second);
    ::kill(keyring.pid, SIGCONT);
    ASSERT_TRUE(firstInTime) << "the sign-in check waited on the hung keyring";
    EXPECT_TRUE(first) << "not the last known answer";
    ASSERT_TRUE(secondInTime) << "the second check waited on the hung keyring again";
    EXPECT_TRUE(second);
    EXPECT_EQ(redraws, 0);

    // The keyring answers again: the question it held comes back, the views draw the change.
    EXPECT_TRUE(test::waitUntil([&] { return redraws > 0; }, 60'000)) << "the late answer was not told";
    EXPECT_FALSE(cloud.isSignedIn());
    EXPECT_EQ(redraws, 1);
}

// Each way of having no keyring to talk to, as a fresh machine has them, one after the other in
// one process (the bus library keeps the first bus it reaches): the user reads why in their
// words, nothing is reported saved, and the secret is written nowhere.
TEST(KeychainWithoutService, ReadsNothingAndWritesFailClearlyWithoutLeakingTheSecret) {
    SONAVEL_IN_OWN_PROCESS();
    test::TempDir tmp;
    const std::string noBus =
        "não há barramento de sessão do D-Bus para chegar ao chaveiro do sistema; entre por uma sessão do desktop "
        "(ou defina DBUS_SESSION_BUS_ADDRESS) e tente de novo";
    const std::string noService =
        "nenhum chaveiro do sistema (Secret Service) está em execução nesta sessão; instale e inicie o "
        "gnome-keyring (ou outro Secret Service) e tente de novo";
    const std::string refused =
        std::string("o chaveiro do sistema recusou a mudança (") + RefusingKeyring::refusal + ")";
    Daemon bus;
    std::string address;
    RefusingKeyring keyring;
    struct Case {
        const char* what;
        std::function<bool()> arrange;  // false: cannot be arranged here
        const std::string& told;
    };
    const std::vector<Case> cases = {
        {"no session bus at all",
         [&] {
             unsetenv("DBUS_SESSION_BUS_ADDRESS");
             setenv("XDG_RUNTIME_DIR", (tmp / "no-runtime").c_str(), 1);
             return true;
         },
         noBus},
        {"a bus address whose socket is gone",
         [&] {
             setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "gone").string()).c_str(), 1);
             return true;
         },
         noBus},
        {"a bus with no keyring on it",
         [&] {
             if (!test::haveProgram("dbus-daemon") || !startBareBus(tmp.path(), bus)) return false;
             address = bus.readLine(10s);
             if (address.empty()) return false;
             setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
             return true;
         },
         noService},
        {"a keyring that answers with an error", [&] { return keyring.start(address); }, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.arrange()) {
            ADD_FAILURE() << "could not arrange: " << c.what;
            continue;
        }
        std::string logged;
        appLog().setSink([&](const std::string& line) { logged += line; });
        EXPECT_FALSE(Keychain::read(Keychain::apiKeyItem));
        for (const char* value : {"sk-segredo", ""}) {
            std::string error;
            EXPECT_FALSE(Keychain::write(Keychain::apiKeyItem, value, &error)) << "reported as saved";
            EXPECT_EQ(error, c.told);
        }
        appLog().setSink({});
        EXPECT_EQ(logged.find("sk-segredo"), std::string::npos);
        EXPECT_NE(logged.find("keychain"), std::string::npos);
    }
    bus.stop();
}

// The notes of a meeting whose key cannot be read: a keyring that refuses the read or does not
// answer may hold the key, so the meeting is not told as ready without notes; with no keyring on
// the bus there is no key, and the meeting ends without notes and without a complaint.
TEST(KeychainWithoutService, AKeyringThatCannotBeReadIsNotTakenForNoKeyAndTheNotesSayWhy) {
    SONAVEL_IN_OWN_PROCESS();
    if (!test::haveProgram("dbus-daemon")) SONAVEL_SKIP_MISSING("dbus-daemon");
    test::TempDir tmp;
    Daemon bus;
    ASSERT_TRUE(startBareBus(tmp.path(), bus));
    const std::string address = bus.readLine(10s);
    ASSERT_FALSE(address.empty());
    test::EnvironmentValue busAddress("DBUS_SESSION_BUS_ADDRESS", address);
    test::KnowledgeBase kb;  // a home of its own, without a claude tool
    Settings::shared().setExportToMnemar(false);

    std::mutex noticesMutex;
    std::vector<std::string> notices;
    Alerts::setNoticeSink([&](const std::string& title, const std::string&, const std::string&) {
        std::lock_guard guard(noticesMutex);
        notices.push_back(title);
    });
    struct Unsink {
        ~Unsink() { Alerts::setNoticeSink(nullptr); }
    } unsink;
    const std::string redo = "; as notas não foram feitas, use \"Refazer as notas\" quando o chaveiro responder";
    struct Case {
        const char* what;
        std::optional<bool> silent;  // none: no keyring on the bus
        std::optional<std::string> error;
        const char* notice;
    };
    const std::vector<Case> cases = {
        {"no keyring on the bus", std::nullopt, std::nullopt, "Reunião pronta"},
        {"a keyring that refuses the read", false,
         std::string("notas do Claude: não consegui ler a chave da API: o chaveiro do sistema recusou a leitura (") +
             RefusingKeyring::refusal + ")" + redo,
         "Sonavel: Problema ao processar Reunião sem chave"},
        {"a keyring that does not answer", true,
         "notas do Claude: não consegui ler a chave da API: o chaveiro do sistema não respondeu a tempo" + redo,
         "Sonavel: Problema ao processar Reunião sem chave"},
    };
    auto speech = std::make_shared<test::FakeSpeech>();
    auto speakers = std::make_shared<test::FakeSpeakers>();
    Engine engine{test::fakeProvider(speech, speakers)};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<RefusingKeyring> keyring;
        if (c.silent) {
            ASSERT_TRUE(keyring.emplace(*c.silent).start(address));
        }
        {
            std::lock_guard guard(noticesMutex);
            notices.clear();
        }
        Meeting m;
        m.id = "sem-chave-" + std::to_string(n++);
        m.title = "Reunião sem chave";
        m.segments = oneLineSaid();
        const Meeting out = Processor::finish(m, false, true, false, engine);
        EXPECT_EQ(out.status, MeetingStatus::done);
        EXPECT_EQ(out.error, c.error);
        EXPECT_FALSE(out.enhancedNotes);
        ASSERT_EQ(out.segments.size(), 1u);
        EXPECT_EQ(Store::shared().meeting(m.id)->error, c.error);
        {
            std::lock_guard guard(noticesMutex);
            EXPECT_EQ(notices, std::vector<std::string>{c.notice});
        }
        // Nor does --settings tell the key as missing without a word (a keyring that does not
        // answer is not waited for twice here).
        if (c.silent && *c.silent) continue;
        std::string err;
        EXPECT_EQ(test::runCommand("(DBUS_SESSION_BUS_ADDRESS='" + address + "' '" + SONAVEL_BINARY_DIR +
                                       "/Sonavel/sonavel' --settings 2>&1 >/dev/null)",
                                   &err),
                  0);
        if (c.silent) {
            EXPECT_NE(err.find(std::string("aviso: não consegui ler a chave da API: o chaveiro do sistema recusou a "
                                           "leitura (") +
                               RefusingKeyring::refusal + ")"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err.find("aviso:"), std::string::npos) << err;
        }
    }
    bus.stop();
}

// A keyring with no collection open (a password manager with its database closed, a keyring never
// made or unlocked): a key kept there is out of sight, not missing, so the meeting says why it has
// no notes; and a key cannot be stored there, which Ajustes says in the user's words.
TEST(KeychainWithoutService, AKeyringWithNoCollectionOpenIsNotTakenForNoKeyAndSaysSo) {
    SONAVEL_IN_OWN_PROCESS();
    if (!test::haveProgram("dbus-daemon") || !test::haveProgram("gnome-keyring-daemon") ||
        !test::haveProgram("dbus-send"))
        SONAVEL_SKIP_MISSING("dbus-daemon, dbus-send and gnome-keyring-daemon");
    test::TempDir tmp;
    Daemon bus, keyring;
    ASSERT_TRUE(startBareBus(tmp.path(), bus));
    const std::string address = bus.readLine(10s);
    ASSERT_FALSE(address.empty());
    test::EnvironmentValue busAddress("DBUS_SESSION_BUS_ADDRESS", address);
    std::filesystem::create_directories(tmp / "run");
    std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
    const std::string home = tmp.path().string();
    // Not unlocked at its start: no login keyring is made, and none exists on disk.
    ASSERT_TRUE(keyring.start({"gnome-keyring-daemon", "--foreground", "--components=secrets"},
                              {"HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run", "XDG_DATA_HOME=" + home + "/data",
                               "DBUS_SESSION_BUS_ADDRESS=" + address},
                              ""));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (test::runCommand("DBUS_SESSION_BUS_ADDRESS='" + address +
                            "' dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                            "/org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default "
                            ">/dev/null 2>&1") != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the keyring did not come on the bus";
        std::this_thread::sleep_for(50ms);
    }
    test::KnowledgeBase kb;  // a home of its own, without a claude tool
    Settings::shared().setExportToMnemar(false);

    const std::string noCollection =
        "o chaveiro do sistema não tem nenhuma coleção aberta (um gerenciador de senhas com o banco de dados "
        "fechado, ou um chaveiro que nunca foi criado ou destrancado)";
    bool locked = true;
    std::string unreadable;
    EXPECT_FALSE(Keychain::read(Keychain::apiKeyItem, locked, unreadable));
    EXPECT_FALSE(locked);
    EXPECT_EQ(unreadable, noCollection);
    EXPECT_TRUE(Processor::notesServiceAvailable()) << "the notes tab would ask for a key that may be stored";

    const Meeting out = processedWithNotes("sem-colecao", "Reunião com o chaveiro fechado");
    EXPECT_EQ(out.status, MeetingStatus::done);
    EXPECT_EQ(out.error, "notas do Claude: não consegui ler a chave da API: " + noCollection +
                             "; as notas não foram feitas, use \"Refazer as notas\" quando o chaveiro responder");
    ASSERT_EQ(out.segments.size(), 1u);

    std::string error;
    EXPECT_FALSE(Keychain::write(Keychain::apiKeyItem, "sk-sem-lugar", &error)) << "reported as saved";
    EXPECT_EQ(error, noCollection + "; abra o chaveiro e tente de novo");

    // A signed-in user whose token is out of sight stays signed in, and so recording.
    platform::UserDefaults defaults(tmp.path() / "settings.json");
    Cloud cloud(signedInWithTheKeychain(defaults));
    EXPECT_TRUE(cloud.isSignedIn()) << "signed out by a keyring with no collection open";
    keyring.stop();
    bus.stop();
}

// A signed-in user whose keyring answers with errors stays signed in, and a detected call is
// still recorded: the token may well be there. With no keyring on the bus there is no token.
TEST(KeychainWithoutService, ASignedInUserWhoseKeyringFailsToAnswerStaysSignedIn) {
    SONAVEL_IN_OWN_PROCESS();
    if (!test::haveProgram("dbus-daemon")) SONAVEL_SKIP_MISSING("dbus-daemon");
    test::TempDir tmp;
    Daemon bus;
    ASSERT_TRUE(startBareBus(tmp.path(), bus));
    const std::string address = bus.readLine(10s);
    ASSERT_FALSE(address.empty());
    test::EnvironmentValue busAddress("DBUS_SESSION_BUS_ADDRESS", address);
    platform::UserDefaults defaults(tmp.path() / "settings.json");
    Cloud cloud(signedInWithTheKeychain(defaults));
    EXPECT_FALSE(cloud.isSignedIn()) << "signed in with no keyring to hold the token";
    RefusingKeyring keyring;
    ASSERT_TRUE(keyring.start(address));
    EXPECT_TRUE(cloud.isSignedIn()) << "signed out by a keyring that answers with errors";
    EXPECT_GT(keyring.calls(), 0);
    bus.stop();
}

}  // namespace
}  // namespace sonavel
