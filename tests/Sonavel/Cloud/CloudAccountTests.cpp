// Sign-in through the login page's callback, sign-out, and the hand-off of the callback URL from a
// second process, against the fake token service.
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "Platform/IPC/InstanceSocket.h"
#include "Sonavel/Cloud/URLHandoff.h"
#include "tests/Sonavel/Cloud/CloudMachine.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

using test::CloudMachine;
using test::FakeCloud;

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
    std::string state() { return machine->cloud->pendingState().value_or(""); }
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
    ASSERT_EQ(second.size(), 36u);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, QString::fromStdString(second).toUpper().toStdString());
    ASSERT_EQ(machine->opened().size(), 2u);
    EXPECT_EQ(machine->opened()[1], "https://login.example.test/login.html?state=" + second);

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
    machine->cloud->signIn();
    std::string pending = state();
    std::size_t alerts = 0;
    for (const auto& c : cases) {
        std::string query = c.query;
        if (auto at = query.find("{S}"); at != std::string::npos) query.replace(at, 3, pending);
        handle(callback(query));
        EXPECT_EQ(machine->alerts().size(), ++alerts) << c.what;
        EXPECT_FALSE(machine->cloud->isSignedIn()) << c.what;
        EXPECT_FALSE(machine->cloud->userID()) << c.what;
        EXPECT_FALSE(machine->secret()) << c.what;
        EXPECT_EQ(machine->cloud->pendingState(), pending) << c.what;
    }
    EXPECT_EQ(fake.count("PATCH"), 0u);
    handle(callback("state=" + pending + "&refresh=rt-maria&uid=uidMaria1"));
    EXPECT_TRUE(machine->cloud->isSignedIn());
}

TEST_F(CloudAccountTest, OtherURLsAreIgnoredSilently) {
    machine->cloud->signIn();
    std::string s = state();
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
        test::TempDir home;
        CloudMachine m(fake, home.path());
        m.settings.setOwnerName(c.ownerName);
        m.settings.setOwnerEmail(c.ownerEmail);
        m.settings.setOnboarded(c.onboarded);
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
        if (c.query.find("email") == std::string::npos) {
            EXPECT_FALSE(m.defaults.string("cloud.email")) << c.what;
        }
    }
}

TEST_F(CloudAccountTest, SignOutForgetsTheAccountAndBothHalvesAreNeeded) {
    machine->signIn("rt-maria", "uidMaria1");
    Cloud& cloud = *machine->cloud;
    ASSERT_TRUE(cloud.isSignedIn());
    ASSERT_TRUE(machine->defaults.string("cloud.cursor"));
    cloud.setSyncState(true, "Sincronizando…");

    machine->setSecret(std::nullopt);
    EXPECT_FALSE(cloud.isSignedIn());  // a user id alone is not a sign-in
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
    CloudServices s = machine->services();
    Cloud again(s);
    EXPECT_EQ(again.userID(), "uidMaria1");
    EXPECT_EQ(again.email(), "maria@example.com");
}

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

// A second start of the application with the callback URL reaches the running one.
TEST(URLHandoffTest, SecondProcessHandsTheCallbackToTheRunningInstance) {
    FakeCloud fake;
    fake.addAccount("rt-maria", "uidMaria1");
    test::TempDir dir;
    CloudMachine machine(fake, dir / "home");
    auto socket = dir / "sonavel.sock";
    auto listener = URLHandoff::listen(*machine.cloud, socket);
    EXPECT_EQ(std::filesystem::status(socket).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THROW(URLHandoff::listen(*machine.cloud, socket), platform::InstanceSocketError);

    machine.cloud->signIn();
    std::string url = "sonavel://auth?state=" + machine.cloud->pendingState().value_or("") +
                      "&refresh=rt-maria&uid=uidMaria1&email=maria%40example.com";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(URLHandoff::send(url, socket) == URLHandoff::Result::delivered ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The listener hands the URL over before it answers; the sign-in then completes on the worker.
    machine.settle();
    EXPECT_TRUE(machine.cloud->isSignedIn());

    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ(URLHandoff::send(url, socket), URLHandoff::Result::noInstance);
}

}  // namespace
}  // namespace sonavel
