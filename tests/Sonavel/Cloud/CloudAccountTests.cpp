// Sign-in through the login page's callback, sign-out, and the hand-off of the callback URL from a
// second process, against the fake token service.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "Platform/IPC/InstanceSocket.h"
#include "Sonavel/Cloud/URLHandoff.h"
#include "Sonavel/Support/Keychain.h"
#include "tests/Sonavel/Cloud/CloudMachine.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Threads.h"

// POSIX leaves the declaration of this variable to the program. CallbackStart::start() passes it
// to posix_spawn, so the child inherits the test's environment before env changes single values in
// it.
extern char** environ;

namespace sonavel {
namespace {

using test::CloudMachine;
using test::FakeCloud;

// The machine is built on the fake service and the temporary folder. Members are destroyed in
// reverse order, so the machine goes before the two things it uses; keep it declared last.
class CloudAccountTest : public ::testing::Test {
protected:
    FakeCloud fake;
    test::TempDir dir;
    std::unique_ptr<CloudMachine> machine;

    void SetUp() override {
        fake.addAccount("rt-maria", "uidMaria1");
        machine = std::make_unique<CloudMachine>(fake, dir.path());
    }

    std::string callback(const std::string& query) { return "sonavel://auth?" + query; }
    // Gives empty text when no request is pending. An accepted callback clears the pending state,
    // so a URL for it has to be built beforehand.
    std::string state() { return machine->cloud->pendingState().value_or(""); }
    // The sign-in finishes on a worker, not inside Cloud::handle(). Without settle() the
    // expectations that follow a call would race against it.
    void handle(const std::string& url) {
        machine->cloud->handle(url);
        machine->settle();
    }
};

TEST_F(CloudAccountTest, OnlyTheLatestRequestCompletesAndStoresTheAccount) {
    Cloud& cloud = *machine->cloud;
    cloud.signIn();
    std::string first = state();
    cloud.signIn();
    std::string second = state();
    // 36 is the length of a hyphenated UUID: 8+4+4+4+12 digits and four hyphens. The next checks
    // want a new one for each request, equal to its own upper-case form, so with no lower-case
    // letter in it.
    ASSERT_EQ(second.size(), 36u);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, QString::fromStdString(second).toUpper().toStdString());
    ASSERT_EQ(machine->opened().size(), 2u);
    EXPECT_EQ(machine->opened()[1], "https://login.example.test/login.html?state=" + second);

    // Everything here is valid except that the state belongs to the request the second signIn()
    // replaced. The alert must not use up the newer request, which the next callback completes.
    handle(callback("state=" + first + "&refresh=rt-maria&uid=uidMaria1&email=maria%40example.com&name=Maria"));
    ASSERT_EQ(machine->alerts().size(), 1u);
    EXPECT_EQ(machine->alerts()[0].title, "Login não concluído");
    EXPECT_EQ(machine->alerts()[0].body,
              "O retorno do navegador não bateu com o pedido de login. Tente entrar de novo pelo app.");
    EXPECT_FALSE(cloud.isSignedIn());

    handle(callback("state=" + second + "&refresh=rt-maria&uid=uidMaria1&email=maria%40example.com&name=Maria+S"));
    EXPECT_TRUE(cloud.isSignedIn());
    EXPECT_EQ(cloud.userID(), "uidMaria1");
    EXPECT_EQ(machine->secret(), "rt-maria");
    EXPECT_EQ(machine->defaults.string("cloud.uid"), "uidMaria1");
    EXPECT_EQ(machine->defaults.string("cloud.email"), "maria@example.com");
    EXPECT_EQ(machine->defaults.string("cloud.name"), "Maria+S");  // a plus sign stays a plus sign
    EXPECT_EQ(cloud.email(), "maria@example.com");
    EXPECT_FALSE(cloud.pendingState());
    ASSERT_EQ(machine->notices().size(), 1u);
    EXPECT_EQ(machine->notices()[0].title, "Você entrou no Sonavel");
    EXPECT_EQ(machine->notices()[0].body, "Sincronizando as reuniões com a sua conta maria@example.com.");
    // The full sync ran after the sign-in.
    EXPECT_TRUE(machine->defaults.boolean("cloud.pushedAll"));
    EXPECT_EQ(fake.count("POST", ":runQuery"), 2u);
}

TEST_F(CloudAccountTest, RejectedCallbacksAlertAndKeepThePendingRequest) {
    // This token is a working one, so the "uid of another account" case can fail only because
    // token and uid belong to different accounts. The rt-unknown case covers a token the service
    // does not know.
    fake.addAccount("rt-other", "uidOther9");
    struct Case {
        const char* what;
        std::string query;  // {S} stands for the pending state
    } cases[] = {
        {"empty refresh", "state={S}&refresh=&uid=uidMaria1"},
        {"no uid", "state={S}&refresh=rt-maria"},
        {"first state empty", "state=&state={S}&refresh=rt-maria&uid=uidMaria1"},
        {"state of another request", "state=00000000-0000-0000-0000-000000000000&refresh=rt-maria&uid=uidMaria1"},
        {"uid that is not an id", "state={S}&refresh=rt-maria&uid=..%2Fadmin"},
        {"uid of another account", "state={S}&refresh=rt-other&uid=uidMaria1"},
        {"revoked refresh token", "state={S}&refresh=rt-unknown&uid=uidMaria1"},
    };
    // One request serves the whole table, because a rejected callback leaves it pending. A case
    // that used it up would show in its own pendingState check and also spoil the cases after it.
    machine->cloud->signIn();
    std::string pending = state();
    std::size_t alerts = 0;
    for (const auto& c : cases) {
        std::string query = c.query;
        // Replaces the three characters of the first {S}. The case with another request's state
        // has no placeholder and goes through unchanged.
        if (auto at = query.find("{S}"); at != std::string::npos) query.replace(at, 3, pending);
        handle(callback(query));
        // The machine collects alerts over the whole loop, so the expected total grows by exactly
        // one per case. A missing alert and a doubled one both fail.
        EXPECT_EQ(machine->alerts().size(), ++alerts) << c.what;
        EXPECT_FALSE(machine->cloud->isSignedIn()) << c.what;
        EXPECT_FALSE(machine->cloud->userID()) << c.what;
        EXPECT_FALSE(machine->secret()) << c.what;
        EXPECT_EQ(machine->cloud->pendingState(), pending) << c.what;
    }
    EXPECT_EQ(fake.count("PATCH"), 0u);
    // After all the rejections the same state still completes a sign-in, so a user can repeat the
    // login page without starting over in the app.
    handle(callback("state=" + pending + "&refresh=rt-maria&uid=uidMaria1"));
    EXPECT_TRUE(machine->cloud->isSignedIn());
}

// These URLs differ from a callback in host, scheme, letter case of the scheme, or by having no
// parameters. Unlike a rejected callback they raise no alert, although the first three carry the
// right state and a good token.
TEST_F(CloudAccountTest, OtherURLsAreIgnoredSilently) {
    machine->cloud->signIn();
    std::string s = state();
    // The elements of a braced list must share one type for the loop to deduce it. The first three
    // are already std::string through concatenation, so the two plain literals are converted by
    // hand.
    for (const std::string& url : {"sonavel://other?state=" + s + "&refresh=rt-maria&uid=uidMaria1",
                                   "https://auth?state=" + s + "&refresh=rt-maria&uid=uidMaria1",
                                   "Sonavel://auth?state=" + s + "&refresh=rt-maria&uid=uidMaria1",
                                   std::string("sonavel://auth"), std::string("sonavel://auth?")})
        handle(url);
    EXPECT_TRUE(machine->alerts().empty());
    EXPECT_EQ(machine->cloud->pendingState(), s);
    EXPECT_EQ(fake.count("POST"), 0u);
}

TEST_F(CloudAccountTest, FillsInTheOwnerAsTheAccountSays) {
    struct Case {
        const char* what;
        std::string ownerName, ownerEmail;
        bool onboarded;
        std::string query;  // after state/refresh/uid
        std::string expectName, expectEmail, expectBody;
    } cases[] = {
        {"default owner takes the name", "Maria Souza", "", true, "&email=m%40x.com&name=Maria", "Maria", "m@x.com",
         "Sincronizando as reuniões com a sua conta m@x.com."},
        {"chosen name kept after onboarding", "Mari", "old@x.com", true, "&email=m%40x.com&name=Maria", "Mari",
         "old@x.com", "Sincronizando as reuniões com a sua conta m@x.com."},
        {"chosen name replaced before onboarding", "Mari", "old@x.com", false, "&email=m%40x.com&name=Maria",
         "Maria", "m@x.com", "Sincronizando as reuniões com a sua conta m@x.com."},
        {"no name: e-mail local part", "", "", true, "&email=ana%40x.com", "ana", "ana@x.com",
         "Sincronizando as reuniões com a sua conta ana@x.com."},
        {"e-mail starting with @", "Maria Souza", "", true, "&email=%40x.com", "x.com", "@x.com",
         "Sincronizando as reuniões com a sua conta @x.com."},
        {"e-mail without @", "Maria Souza", "", true, "&email=ana", "ana", "ana",
         "Sincronizando as reuniões com a sua conta ana."},
        {"no e-mail, no name", "Maria Souza", "", true, "", "Maria Souza", "",
         "Sincronizando as reuniões com a sua conta ."},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder and machine, so settings, notices and the stored account
        // of one case cannot leak into the next. Only the fake service, with the account added in
        // SetUp(), is shared.
        test::TempDir home;
        CloudMachine m(fake, home.path());
        m.settings.setOwnerName(c.ownerName);
        m.settings.setOwnerEmail(c.ownerEmail);
        m.settings.setOnboarded(c.onboarded);
        // Plants an address from an earlier account. The case whose callback has no e-mail must
        // remove it, not merely leave it unwritten, which is checked at the end of the loop.
        m.defaults.set("cloud.email", "stale@x.com");
        m.cloud->signIn();
        m.cloud->handle("sonavel://auth?state=" + m.cloud->pendingState().value_or("") +
                        "&refresh=rt-maria&uid=uidMaria1" + c.query);
        m.settle();
        ASSERT_TRUE(m.cloud->isSignedIn()) << c.what;
        EXPECT_EQ(m.settings.ownerName(), c.expectName) << c.what;
        EXPECT_EQ(m.settings.ownerEmail(), c.expectEmail) << c.what;
        ASSERT_EQ(m.notices().size(), 1u) << c.what;
        EXPECT_EQ(m.notices()[0].body, c.expectBody) << c.what;
        // True only for the last case, whose query is empty. The other cases store the address
        // they bring.
        if (c.query.find("email") == std::string::npos) {
            EXPECT_FALSE(m.defaults.string("cloud.email")) << c.what;
        }
    }
}

// Each byte that cannot be decoded becomes one U+FFFD, and the text around it survives. %FF%FE
// gives two, the cut-off %C3 at the end of a name gives one, and the surrogate's %ED%A0%80 gives
// three, not one. The sign-in itself must still complete, because the values are stored, shown in
// a notice and followed by a sync.
TEST_F(CloudAccountTest, CallbackValuesThatAreNotTextCompleteTheSignInAsText) {
    struct Case {
        const char* what;
        std::string query;  // after state/refresh/uid
        // In the last row the raw byte is written as \xFF directly before "&". A hex escape runs
        // on over every following hex digit, so a letter from a to f there would change the byte.
        std::string expectEmail, expectName;
    } cases[] = {
        {"bytes that are not UTF-8", "&email=%FF%FEm%40x.com&name=Maria%C3", "\uFFFD\uFFFDm@x.com", "Maria\uFFFD"},
        {"a surrogate's bytes", "&email=m%40x.com&name=%ED%A0%80Bia", "m@x.com", "\uFFFD\uFFFD\uFFFDBia"},
        {"a raw byte in the link", "&email=m%40x.com\xFF&name=Bia", "m@x.com\uFFFD", "Bia"},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        CloudMachine m(fake, home.path());
        m.cloud->signIn();
        m.cloud->handle("sonavel://auth?state=" + m.cloud->pendingState().value_or("") +
                        "&refresh=rt-maria&uid=uidMaria1" + c.query);
        m.settle();
        ASSERT_TRUE(m.cloud->isSignedIn()) << c.what;
        EXPECT_EQ(m.defaults.string("cloud.email"), c.expectEmail) << c.what;
        EXPECT_EQ(m.defaults.string("cloud.name"), c.expectName) << c.what;
        EXPECT_EQ(m.settings.ownerEmail(), c.expectEmail) << c.what;
        ASSERT_EQ(m.notices().size(), 1u) << c.what;
        EXPECT_EQ(m.notices()[0].body, "Sincronizando as reuniões com a sua conta " + c.expectEmail + ".") << c.what;
        // The first full sync ran.
        EXPECT_TRUE(m.defaults.boolean("cloud.pushedAll")) << c.what;
    }
}

// Being signed in takes a user id in the defaults and a refresh token in the secret store. The
// test takes away one half at a time, then checks that signing out clears both.
TEST_F(CloudAccountTest, SignOutForgetsTheAccountAndBothHalvesAreNeeded) {
    machine->signIn("rt-maria", "uidMaria1");
    Cloud& cloud = *machine->cloud;
    ASSERT_TRUE(cloud.isSignedIn());
    // Makes sure there is a cursor to forget; otherwise the check for its absence after signOut()
    // would prove nothing.
    ASSERT_TRUE(machine->defaults.string("cloud.cursor"));
    // Puts on a status and the syncing flag by hand, so that signOut() has something to act on. It
    // clears the text but leaves the flag.
    cloud.setSyncState(true, "Sincronizando…");

    machine->setSecret(std::nullopt);
    EXPECT_FALSE(cloud.isSignedIn());  // a user id alone is not a sign-in
    // Puts the token back so that signOut() has one to delete. Without this the check that the
    // secret is gone would pass by itself.
    machine->setSecret("rt-maria");

    cloud.signOut();
    EXPECT_FALSE(cloud.isSignedIn());
    EXPECT_FALSE(machine->secret());
    EXPECT_FALSE(cloud.userID());
    EXPECT_FALSE(cloud.email());
    EXPECT_EQ(cloud.status(), "");
    EXPECT_TRUE(cloud.syncing());  // left as the running sync set it
    for (const char* key : {"cloud.uid", "cloud.email", "cloud.name", "cloud.cursor", "cloud.pushedAll"})
        EXPECT_FALSE(machine->defaults.object(key)) << key;
    machine->setSecret("rt-maria");
    EXPECT_FALSE(cloud.isSignedIn());  // a refresh token alone is not one either

    // A later start reads the account back from the defaults.
    machine->signIn("rt-maria", "uidMaria1");
    // A second Cloud on the same services stands for the next start of the app. It is given no
    // callback, so the id and address it reports can come only from what the first one stored.
    CloudServices s = machine->services();
    Cloud again(s);
    EXPECT_EQ(again.userID(), "uidMaria1");
    EXPECT_EQ(again.email(), "maria@example.com");
}

TEST_F(CloudAccountTest, WithoutAKeyringTheSignInIsRefusedClearlyAndTheTokenIsKeptNowhere) {
    // A desktop with no session bus, so no Secret Service, and one whose keyring holds an earlier
    // token and refuses to replace it (a locked collection the user did not open).
    test::EnvironmentValue bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // With no bus address set, D-Bus clients look for a socket named bus in the runtime folder.
    // Pointing that at a folder that does not exist keeps the test away from the real keyring of
    // whoever runs it.
    test::EnvironmentValue runtime("XDG_RUNTIME_DIR", "/nonexistent-runtime");
    struct Case {
        const char* what;
        // Cloud reaches the keyring only through these two functions, which lets a case replace
        // it. The second pair drops the write without an error and goes on returning
        // "rt-anterior". So the failure shows only when the token read back is compared with the
        // one written; finding some token there is not enough.
        std::function<std::optional<std::string>()> read;
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"no Secret Service", [] { return Keychain::read(Keychain::refreshTokenItem); },
         [](const std::string& v) { Keychain::write(Keychain::refreshTokenItem, v); }},
        {"a keyring that keeps an earlier token", [] { return std::optional<std::string>("rt-anterior"); },
         [](const std::string&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        CloudMachine local(fake, home.path());
        CloudServices s = local.services();
        s.readRefreshToken = c.read;
        s.writeRefreshToken = c.write;
        // This Cloud is separate from the one inside local but uses its services, so alerts,
        // notices and defaults are still looked up on local. The wait further down is on this
        // object's own sync for the same reason.
        Cloud cloud(s);
        cloud.signIn();
        cloud.handle(callback("state=" + cloud.pendingState().value_or("") +
                              "&refresh=rt-maria&uid=uidMaria1&email=maria%40example.com&name=Maria"));
        cloud.sync().waitUntilIdle(true);

        EXPECT_FALSE(cloud.isSignedIn());
        EXPECT_FALSE(cloud.userID());
        EXPECT_FALSE(local.defaults.object("cloud.uid"));
        ASSERT_EQ(local.alerts().size(), 1u);
        EXPECT_EQ(local.alerts()[0].title, "Login não concluído");
        EXPECT_EQ(local.alerts()[0].body, Cloud::keyringFailedBody);
        EXPECT_TRUE(local.notices().empty()) << "told the user they are in";
        // The fake is shared by both cases and its counts add up, so zero here means that neither
        // case so far has started a sync.
        EXPECT_EQ(fake.count("POST", ":runQuery"), 0u);
        // Nothing the app wrote holds the token in the clear instead.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
            // Folders have no content to search. Every regular file below the home folder is read
            // and searched for the token.
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(test::readFile(entry.path()).find("rt-maria"), std::string::npos) << entry.path();
        }
    }
}

// The callback is valid in every respect, and the fake's address is acceptable only through the
// loopback exception. With that switched off, the sign-in ends in one alert and no request.
TEST_F(CloudAccountTest, TokensGoOnlyToSecureAddresses) {
    test::TempDir home;
    CloudMachine strict(fake, home.path());
    strict.defaults.set("cloud.allowLoopbackHTTP", false);
    CloudServices s = strict.services();
    s.endpoints.allowLoopbackHTTP = false;
    Cloud cloud(s);
    cloud.signIn();
    cloud.handle("sonavel://auth?state=" + cloud.pendingState().value_or("") + "&refresh=rt-maria&uid=uidMaria1");
    cloud.sync().waitUntilIdle();
    EXPECT_FALSE(cloud.userID());
    EXPECT_EQ(fake.count("POST"), 0u);  // the refresh token never left
    EXPECT_EQ(strict.alerts().size(), 1u);
}

// The login page opens with the desktop's handler, which may start the browser: that browser
// lives on for days and must hold nothing of the app's (a connection or a lock opened by a library
// without close-on-exec would stay held through it).
TEST(LoginPageOpening, TheBrowserGetsTheAddressAndNothingOfTheApp) {
    test::TempDir dir;
    const std::filesystem::path marker = dir / "marca-do-app";
    // Opened without O_CLOEXEC on purpose: a plain fork and exec would pass this descriptor on to
    // the browser, and the marker's path would then appear in the listing below.
    const int leaky = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(leaky, 0);
    std::filesystem::create_directories(dir / "bin");
    const std::filesystem::path out = dir / "navegador";
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\n"
                                               "sleep 120 &\n"
                                               "echo $! > '" << out.string() << ".pid'\n"
                                               "{ printf '%s\\n' \"$1\"; ls -l /proc/$!/fd; } > '"
                                            << out.string() << ".tmp'\n"
                                               "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    {
        // The test's folder comes first, so its xdg-open is found before an installed one. The old
        // entries must stay, because the script itself needs sleep, ls and mv.
        test::EnvironmentValue path("PATH", (dir / "bin").string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
        CloudServices::standard().openURL("https://login.exemplo/login.html?state=AB-12");
    }
    ::close(leaky);
    // Waits up to 300 × 100 ms, or 30 s, well within the 120 s the sleep runs. Existence is enough
    // to test for because of the rename.
    for (int i = 0; i < 300 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(out);
    std::string url, listing, line;
    std::getline(in, url);
    while (std::getline(in, line)) listing += line + "\n";
    // Also guards the next check: if the script never ran, both texts are empty, and an empty
    // listing alone would pass.
    EXPECT_EQ(url, "https://login.exemplo/login.html?state=AB-12");
    EXPECT_EQ(listing.find(marker.string()), std::string::npos) << listing;
    std::ifstream pidFile(out.string() + ".pid");
    pid_t browser = 0;
    // Ends the sleep early. The test for a positive number matters, because kill() with 0 or a
    // negative number signals whole groups of processes.
    if (pidFile >> browser && browser > 0) ::kill(browser, SIGKILL);
}

// A second start of the application with the callback URL reaches the running one.
TEST(URLHandoffTest, SecondProcessHandsTheCallbackToTheRunningInstance) {
    SONAVEL_IN_OWN_PROCESS();
    test::TempDir dir;
    const auto socket = dir / "sonavel.sock";
    // The second start, forked before the cloud's server, worker and listener start threads whose
    // locks it would take; it is told the URL once there is one.
    ASSERT_TRUE(test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    // The child's exit status carries the result: 0 only for a delivered URL, 1 for any other
    // outcome. run() below supplies the URL, which cannot exist before signIn() has made a state.
    test::WaitingChild second([&](const std::string& url) {
        return URLHandoff::send(url, socket) == URLHandoff::Result::delivered ? 0 : 1;
    });
    FakeCloud fake;
    fake.addAccount("rt-maria", "uidMaria1");
    CloudMachine machine(fake, dir / "home");
    auto listener = URLHandoff::listen(*machine.cloud, socket);
    // Mode 0600: the URL that passes through this socket carries a refresh token, so no other user
    // gets access to it.
    EXPECT_EQ(std::filesystem::status(socket).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // While one listener lives, a second on the same path must throw and not take the socket over.
    // The delivery below then shows that the first one still works.
    EXPECT_THROW(URLHandoff::listen(*machine.cloud, socket), platform::InstanceSocketError);

    machine.cloud->signIn();
    std::string url = "sonavel://auth?state=" + machine.cloud->pendingState().value_or("") +
                      "&refresh=rt-maria&uid=uidMaria1&email=maria%40example.com";
    EXPECT_EQ(second.run(url), 0);
    // The listener hands the URL over before it answers; the sign-in then completes on the worker.
    machine.settle();
    EXPECT_TRUE(machine.cloud->isSignedIn());

    // Dropping the listener removes the socket file. A send after that reports noInstance, which
    // is how a start can tell that no application is running.
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ(URLHandoff::send(url, socket), URLHandoff::Result::noInstance);
}

TEST_F(CloudAccountTest, WithoutTheProjectSettingsTheScreensAreToldWhy) {
    EXPECT_FALSE(machine->cloud->setupNotice()) << "the machine has its settings";
    CloudServices s = machine->services();
    // Only the project settings are taken away and the other services stay, so the notice can have
    // no other cause.
    s.config.reset();
    Cloud bare(s);
    auto notice = bare.setupNotice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("Firebase.json"), std::string::npos);
    EXPECT_NE(notice->find("/sonavel/Firebase.json"), std::string::npos) << *notice;
}

// The user's own Firebase.json is there but gives no settings: the screens name that file as
// unreadable and say what it must hold, instead of asking for it to be put where it already is.
TEST(CloudProjectSettings, AFileInPlaceThatGivesNoSettingsIsNamedAsUnreadable) {
    test::TempDir dir;
    test::EnvironmentValue config("XDG_CONFIG_HOME", (dir / "config").string());
    // The notice shortens the home folder to "~". With HOME set to the test's folder, its
    // config/sonavel/Firebase.json reads "~/config/sonavel/Firebase.json", whatever the temporary
    // path is.
    test::EnvironmentValue home("HOME", dir.path().string());
    const std::filesystem::path file = dir / "config" / "sonavel" / "Firebase.json";
    // The cases below write to this path, so it has to be the first one searched. Otherwise they
    // would say nothing about what the app reads.
    ASSERT_EQ(FirebaseConfig::searchPaths().front(), file);
    std::filesystem::create_directories(file.parent_path());

    // Taken while the folder exists but the file does not. This is the "Faltam" wording that the
    // unreadable-file cases must not show.
    const std::string missing = FirebaseConfig::missingNotice();
    EXPECT_NE(missing.find("Faltam as configurações"), std::string::npos) << missing;
    EXPECT_NE(missing.find("~/config/sonavel/Firebase.json"), std::string::npos) << missing;

    struct Case {
        const char* what;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"the web console's snippet", "const firebaseConfig = {\n  apiKey: \"k\",\n  projectId: \"p\"\n};\n"},
        {"a member missing", R"({"projectId": "p", "apiKey": "k"})"},
        {"a member that is no text", R"({"projectId": "p", "apiKey": "k", "appId": 7})"},
        {"an empty file", ""},
    };
    for (const Case& c : cases) {
        // The stream is a temporary, so the content is flushed and closed before load() opens the
        // file. Truncating removes what the previous case left.
        std::ofstream(file, std::ios::trunc) << c.content;
        ASSERT_FALSE(FirebaseConfig::load(file)) << c.what;
        const std::string notice = FirebaseConfig::missingNotice();
        EXPECT_EQ(notice.find("Faltam"), std::string::npos) << c.what << ": " << notice;
        EXPECT_NE(notice.find("~/config/sonavel/Firebase.json não puderam ser lidas"), std::string::npos)
            << c.what << ": " << notice;
        for (const char* member : {"projectId", "apiKey", "appId"})
            EXPECT_NE(notice.find(member), std::string::npos) << c.what << ": " << notice;
    }

    // A folder by that name cannot be read either.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_NE(FirebaseConfig::missingNotice().find("não puderam ser lidas"), std::string::npos);

    // Nor a pipe, which held the app's start until something wrote to it, nor a link to a device
    // that never ends, which was read until the memory ran out.
    const std::vector<std::pair<const char*, std::function<void()>>> others = {
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
    };
    for (const auto& [what, make] : others) {
        SCOPED_TRACE(what);
        // Clears what the step before left at the path: first the empty folder, then the pipe. A
        // link would be removed itself, not its target.
        std::filesystem::remove(file);
        make();
        // load() runs on its own thread so that a read that never returns becomes a failure after
        // 30 s. The future of std::async waits for its thread on destruction, so the thread has to
        // be released before the test can end.
        auto loaded = std::async(std::launch::async, [&] { return FirebaseConfig::load(file).has_value(); });
        if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            do {  // let the reader go, so that the test ends
                // Opening a pipe for reading waits until someone opens it for writing. This open
                // wakes such a reader, and closing at once gives it end of file. With O_NONBLOCK
                // it fails when nobody is reading and does not wait itself; the loop then tries
                // again.
                const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            } while (loaded.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
            ADD_FAILURE() << "still reading after 30 s";
        }
        EXPECT_FALSE(loaded.get());
        EXPECT_NE(FirebaseConfig::missingNotice().find("não puderam ser lidas"), std::string::npos);
    }
}

TEST_F(CloudAccountTest, AnAcceptedCallbackBringsTheAppBack) {
    int started = 0, completed = 0;
    QObject::connect(machine->cloud.get(), &Cloud::signInStarted, [&] { ++started; });
    QObject::connect(machine->cloud.get(), &Cloud::signInCompleted, [&] { ++completed; });
    machine->cloud->signIn();
    EXPECT_EQ(started, 1);
    handle(callback("state=wrong&refresh=rt-maria&uid=uidMaria1"));
    // Runs whatever the rejected callback may have queued on this thread, so the zero below means
    // no signal was sent and not that one is still waiting.
    QCoreApplication::processEvents();
    EXPECT_EQ(completed, 0);
    handle(callback("state=" + state() + "&refresh=rt-maria&uid=uidMaria1"));
    QCoreApplication::processEvents();
    EXPECT_EQ(completed, 1);
}

// The desktop starts the executable with the login page's sonavel: link, which carries the
// refresh token.
class CallbackStart : public ::testing::Test {
protected:
    test::TempDir dir;
    // Initialized from dir, so it must stay declared after it.
    std::filesystem::path runtime = dir / "run";
    // A text that occurs nowhere else on the command line, so finding it there can only mean the
    // token is still visible.
    const std::string secret = "rt-SECRET-7f3a9c";
    std::string link() const { return "sonavel://auth?state=S1&refresh=" + secret + "&uid=uidMaria1"; }

    void SetUp() override {
        std::filesystem::create_directories(runtime);
        // Mode 0700, which the XDG base directory rules require of a runtime folder.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    }
    // Starts the executable with the link, its own runtime folder and no screen of its own.
    pid_t start() {
        // env sets the variables for the child alone and then replaces itself with the application
        // in the same process. The pid from posix_spawn is therefore the application's own, which
        // finish() and the look into /proc depend on. Leak detection is off because a leak report
        // would change the exit status the tests compare.
        std::vector<std::string> args = {"/usr/bin/env",
                                         "XDG_RUNTIME_DIR=" + runtime.string(),
                                         "QT_QPA_PLATFORM=offscreen",
                                         "ASAN_OPTIONS=detect_leaks=0",
                                         std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel",
                                         link()};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must neither change nor go away before
        // posix_spawn has returned. The closing null pointer marks the end of the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // ASSERT_EQ cannot be used in a function that returns a value, so a failure is only
        // recorded here. The tests check for a positive pid before they wait on it.
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // The exit status, or none when the process still runs after the deadline (it is then ended).
    static std::optional<int> finish(pid_t pid, std::chrono::seconds deadline) {
        auto end = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            // WNOHANG makes waitpid return at once while the process runs, so the deadline is
            // kept. A process ended by a signal gives -1, which no real exit status (0 to 255) can
            // equal.
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        // Collects the killed process so that no zombie stays behind. This wait may block, since
        // SIGKILL cannot be caught or ignored.
        waitpid(pid, &status, 0);
        return std::nullopt;
    }
};

TEST_F(CallbackStart, TheTokenLeavesTheCommandLineBeforeTheLinkIsHandedOver) {
    // Set by the test and read in the socket's callback, which can run on another thread before
    // start() has returned. Zero means the pid is not known yet, and the callback waits for it.
    std::atomic<pid_t> child{0};
    std::mutex mutex;
    std::string received, commandLine;
    platform::InstanceSocket running(runtime / "sonavel.sock", [&](const std::string& message) {
        // The second start waits for this receipt: it is still there to be looked at.
        while (child.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The kernel separates the arguments with zero bytes, so the file is read whole as binary.
        // Treating it as a C string would stop after the first argument and could miss the link.
        std::ifstream in("/proc/" + std::to_string(child.load()) + "/cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::lock_guard lock(mutex);
        received = message;
        commandLine = text;
    });
    child = start();
    ASSERT_GT(child.load(), 0);
    // Status 0 is the handed-over case; the test below expects 1 when no one listens. Waiting for
    // the exit also ensures the callback has run before its results are compared.
    EXPECT_EQ(finish(child, std::chrono::seconds(60)), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, link());
    // Without this, an empty read from /proc would satisfy both checks for the missing token.
    EXPECT_NE(commandLine.find("sonavel"), std::string::npos) << "the command line was read";
    EXPECT_EQ(commandLine.find(secret), std::string::npos);
    EXPECT_EQ(commandLine.find("refresh="), std::string::npos);
}

TEST_F(CallbackStart, WithNoAppRunningTheStartEnds) {
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    // Nothing could complete this sign-in: the process does not stay, holding the token.
    EXPECT_EQ(finish(pid, std::chrono::seconds(60)), 1);
    // Looked at after the process has ended, so it also shows that no socket file was left behind
    // for a later start to find.
    EXPECT_FALSE(std::filesystem::exists(runtime / "sonavel.sock")) << "it did not start listening";
}

}  // namespace
}  // namespace sonavel
