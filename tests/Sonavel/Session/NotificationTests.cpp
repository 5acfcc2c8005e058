// Notifications through a real notification server (dunst on a private bus and display): the
// recording notice with its two actions, each action carried out, and the plain notices.
#include <thread>

#include "tests/Sonavel/Session/AppStateFixture.h"
#include "tests/Sonavel/Session/PrivateDesktop.h"

namespace sonavel::test {
namespace {

class DesktopNotifications : public AppStateTest {
protected:
    void SetUp() override {
        if (!haveProgram("dunst") || !haveProgram("Xvfb") || !haveProgram("dbus-daemon"))
            SONAVEL_SKIP_MISSING("dunst, Xvfb or dbus-daemon is not installed");
        AppStateTest::SetUp();
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->ok());
        server = std::make_unique<NotificationServer>(*bus);
        ASSERT_TRUE(server->ok());
        real = std::make_shared<platform::NotificationCenter>(bus->connect("sonavel-test"), nullptr);
    }
    void TearDown() override {
        AppStateTest::TearDown();
        real.reset();
        server.reset();
        bus.reset();
    }
    int displayed() {
        std::string out;
        server->run("dunstctl count displayed", &out);
        return std::atoi(out.c_str());
    }
    bool delivered(const std::string& identifier) {
        const auto ids = real->deliveredIdentifiers();
        return std::find(ids.begin(), ids.end(), identifier) != ids.end();
    }
    std::string history() {
        std::string out;
        server->run("dunstctl history", &out);
        return out;
    }

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<NotificationServer> server;
    std::shared_ptr<platform::NotificationCenter> real;
};

TEST_F(DesktopNotifications, RecordingNoticeCarriesItsActionsAndEachActionWorks) {
    settings->setNoticeText("Estou transcrevendo esta reunião.");
    AppServices sv = services();
    sv.notifications = real;
    AppState& s = make(std::move(sv));
    s.boot();
    ASSERT_EQ(real->notificationCategories().size(), 1u);
    const auto& category = real->notificationCategories()[0];
    EXPECT_EQ(category.identifier, "RECORDING");
    ASSERT_EQ(category.actions.size(), 2u);
    EXPECT_EQ(category.actions[0].identifier, "COPY_NOTICE");
    EXPECT_FALSE(category.actions[0].destructive);
    EXPECT_EQ(category.actions[1].identifier, "STOP_DISCARD");
    EXPECT_TRUE(category.actions[1].destructive);

    s.start("Zoom");
    const std::string first = s.session()->meeting().id;
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; }));

    // "Copiar aviso" puts the notice text on the clipboard; the recording goes on.
    std::string menu;
    server->choose("Copiar aviso", &menu);
    EXPECT_NE(menu.find("Copiar aviso"), std::string::npos) << menu;
    EXPECT_NE(menu.find("Parar e apagar"), std::string::npos) << menu;
    ASSERT_TRUE(waitUntil([&] { return clipboard == "Estou transcrevendo esta reunião."; }));
    EXPECT_TRUE(s.recording());

    // Stopping withdraws the recording notice.
    s.stop(false);
    ASSERT_TRUE(waitUntil([&] { return !delivered("rec-" + first) && displayed() == 0 && s.processing().empty(); }));

    // "Parar e apagar" on the next recording's notice deletes that recording.
    clock = plus(clock, 600);
    s.start("manual");
    const std::string second = s.session()->meeting().id;
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; }));
    server->choose("Parar e apagar");
    ASSERT_TRUE(waitUntil([&] { return !s.recording(); }));
    s.waitForBackgroundWork();  // the session ends and the meeting goes off the main thread
    EXPECT_FALSE(store->meeting(second));
    EXPECT_TRUE(store->meeting(first));
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; })) << "the discard notice";
    server->run("dunstctl close-all");
    ASSERT_TRUE(waitUntil([&] { return history().find("Gravação apagada") != std::string::npos ||
                                       history().find("Grava\\u00e7\\u00e3o apagada") != std::string::npos; }))
        << history();
}

TEST_F(DesktopNotifications, ClickingANoticeRunsNoActionAndPlainNoticesShowWithoutActions) {
    AppServices sv = services();
    sv.notifications = real;
    AppState& s = make(std::move(sv));
    s.boot();
    s.start("Zoom");
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; }));
    server->run("dunstctl action 0");
    drainEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drainEvents();
    EXPECT_TRUE(s.recording());
    EXPECT_TRUE(clipboard.empty());
    s.stop(true);
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1 && real->deliveredIdentifiers().size() == 1; }));

    // The processor's notices go through the same center, one per meeting: a second meeting ready
    // does not replace the first one's notice, a meeting processed again does.
    server->run("dunstctl close-all");
    ASSERT_TRUE(waitUntil([&] { return displayed() == 0; }));
    Alerts::notify("Reunião pronta", "Retrospectiva", "meeting-1");
    Alerts::notify("Reunião pronta", "Planejamento", "meeting-2");
    ASSERT_TRUE(waitUntil([&] { return displayed() == 2; }));
    Alerts::notify("Reunião pronta", "Retrospectiva revista", "meeting-1");
    // Shown after the replacement, in order: once it is on screen, the replacement is done.
    Alerts::notify("Sonavel: marcador", "fim", "marker");
    ASSERT_TRUE(waitUntil([&] { return displayed() >= 3; }));
    EXPECT_EQ(displayed(), 3);
    server->run("dunstctl close-all");
    ASSERT_TRUE(waitUntil([&] { return displayed() == 0; }));
    Alerts::notify("Reunião pronta", "Planejamento semanal", "meeting-3");
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; }));
    std::string menu;
    server->choose("Planejamento", &menu);
    EXPECT_EQ(menu.find("Copiar aviso"), std::string::npos) << menu;
    server->run("dunstctl close-all");
    ASSERT_TRUE(waitUntil([&] { return history().find("Planejamento semanal") != std::string::npos; })) << history();
}

TEST_F(DesktopNotifications, BodiesReachTheServiceAsPlainText) {
    // A server's error text and a calendar title, neither of them markup.
    platform::NotificationRequest request;
    request.identifier = "plain";
    request.title = "Sincronização falhou (500)";
    request.body = "<b>quota</b> & <i>1:1 Ana <> Bia</i>";
    real->add(request);
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; }));
    server->run("dunstctl close-all");
    ASSERT_TRUE(waitUntil([&] { return history().find("quota") != std::string::npos; })) << history();
    EXPECT_NE(history().find("&lt;b&gt;quota&lt;/b&gt; &amp; &lt;i&gt;1:1 Ana &lt;&gt; Bia&lt;/i&gt;"), std::string::npos)
        << history();
}

}  // namespace
}  // namespace sonavel::test
