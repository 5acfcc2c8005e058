// Notifications through a real notification server (dunst on a private bus and display): the
// recording notice with its two actions, each action carried out, and the plain notices.
#include <mutex>
#include <thread>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <nlohmann/json.hpp>

#include "Sonavel/Session/Session.h"
#include "tests/Sonavel/Session/AppStateFixture.h"
#include "tests/Sonavel/Session/PrivateDesktop.h"
#include "tests/support/PulseServer.h"

namespace sonavel::test {
namespace {

class DesktopNotifications : public AppStateTest {
protected:
    void SetUp() override {
        if (!haveProgram("dunst") || !haveProgram("Xvfb") || !haveProgram("dbus-daemon"))
            SONAVEL_SKIP_MISSING("dunst, Xvfb or dbus-daemon is not installed");
        // The bus and its environment stay out of a process that runs other tests too.
        if (ranInOwnProcess()) return AppStateTest::SetUp();
        // The environment is set before the fixture starts threads (its stand-in notification
        // center starts the D-Bus library's), which read it as they start: a change of it
        // meanwhile can crash them.
        // The bus starts the desktop's own notification server when ours is gone; on no display
        // that one fails at once, so a gap in the service stays a gap.
        unsetenv("DISPLAY");
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->ok());
        server = std::make_unique<NotificationServer>(*bus);
        ASSERT_TRUE(server->ok());
        AppStateTest::SetUp();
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
    SONAVEL_IN_OWN_PROCESS();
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

// Any program on the bus can send a signal named like the server's: an "apagar" answer that
// does not come from the notification server, sent to all or to the app alone, discards nothing.
TEST_F(DesktopNotifications, AnActionSignalFromAnotherProgramThanTheServerIsIgnored) {
    SONAVEL_IN_OWN_PROCESS();
    settings->setNoticeText("aviso");
    AppServices sv = services();
    sv.notifications = real;
    AppState& s = make(std::move(sv));
    s.boot();
    s.start("Zoom");
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; }));

    QDBusConnection intruder = bus->connect("intruder");
    ASSERT_TRUE(intruder.isConnected());
    const QString app = bus->connect("sonavel-test").baseService();
    for (uint id = 0; id < 32; ++id) {
        for (bool targeted : {false, true}) {
            QDBusMessage forged =
                targeted ? QDBusMessage::createTargetedSignal(app, "/org/freedesktop/Notifications",
                                                              "org.freedesktop.Notifications", "ActionInvoked")
                         : QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                      "ActionInvoked");
            forged << id << QStringLiteral("STOP_DISCARD");
            ASSERT_TRUE(intruder.send(forged));
        }
    }
    // The bus routes one sender's messages in order: once it answers this, the app has them all.
    (void)intruder.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetId"));
    // And the server's own answer, chosen after them, arrives after them.
    server->choose("Copiar aviso");
    ASSERT_TRUE(waitUntil([&] { return clipboard == "aviso"; }));
    drainEvents();
    EXPECT_TRUE(s.recording());
    ASSERT_TRUE(s.session());
    EXPECT_TRUE(store->meeting(s.session()->meeting().id));
    s.stop(true);
    s.waitForBackgroundWork();
}

TEST_F(DesktopNotifications, ClickingANoticeRunsNoActionAndPlainNoticesShowWithoutActions) {
    SONAVEL_IN_OWN_PROCESS();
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

TEST_F(DesktopNotifications, AServerGoneAndRestartedDuringACallLeavesTheRecordingAndLaterNoticesWorking) {
    SONAVEL_IN_OWN_PROCESS();
    AppServices sv = services();
    sv.notifications = real;
    AppState& s = make(std::move(sv));
    s.boot();
    // A notice of the first server that the user has not dismissed yet.
    Alerts::notify("Reunião pronta", "Retrospectiva", "meeting-1");
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; }));
    callApp = "Zoom";
    s.tick();
    ASSERT_TRUE(s.recording());
    const std::string first = s.session()->meeting().id;
    ASSERT_TRUE(waitUntil([&] { return displayed() == 2; }));
    drainEvents();

    // The server goes away during the call: what is posted meanwhile is lost, nothing else.
    ASSERT_TRUE(server->stop());
    real->add(platform::NotificationRequest{"gap", "Sonavel", "ninguém para mostrar", {}, true});
    ASSERT_TRUE(delivered("gap"));
    ASSERT_TRUE(waitUntil([&] { return !delivered("gap"); })) << "the notice is still waiting for its answer";
    clock = plus(clock, 2);
    s.tick();
    EXPECT_TRUE(s.recording());
    EXPECT_EQ(s.session()->meeting().id, first);

    // A new server numbers its notifications from the start again.
    ASSERT_TRUE(server->start());
    callApp.reset();
    clock = plus(clock, 60);
    s.tick();
    ASSERT_FALSE(s.recording());
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty() && store->meeting(first); }));

    // The next call's notice and its actions are this recording's.
    clock = plus(clock, 600);
    s.start("manual");
    const std::string second = s.session()->meeting().id;
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1 && delivered("rec-" + second); }));
    drainEvents();
    // A meeting processed again tells so beside the recording notice, without taking its place.
    Alerts::notify("Reunião pronta", "Retrospectiva revista", "meeting-1");
    ASSERT_TRUE(waitUntil([&] { return displayed() >= 2; }, 5000)) << "a later notice took the recording notice's place";
    std::string menu;
    server->choose("Parar e apagar", &menu);
    EXPECT_NE(menu.find("Parar e apagar"), std::string::npos) << menu;
    ASSERT_TRUE(waitUntil([&] { return !s.recording(); }, 10000)) << "the recording notice's action did nothing";
    s.waitForBackgroundWork();
    EXPECT_FALSE(store->meeting(second));
    EXPECT_TRUE(store->meeting(first));
    // The notice the user still had on screen is there after the recording's was withdrawn.
    server->run("dunstctl close-all");
    ASSERT_TRUE(waitUntil([&] { return history().find("Retrospectiva revista") != std::string::npos; })) << history();
}

// The notification server restarts during the call (the desktop's shell crashed and came back):
// the recording's notice went with the old one, and with it "Copiar aviso" and "Parar e apagar".
// The new server shows it again, once, and its actions are this recording's; one that restarts
// again does the same, and after the stop nothing says the app records.
TEST_F(DesktopNotifications, TheRecordingNoticeComesBackOnceWithItsActionsWhenTheServerRestartsDuringTheCall) {
    SONAVEL_IN_OWN_PROCESS();
    settings->setNoticeText("Estou transcrevendo esta reunião.");
    AppServices sv = services();
    sv.notifications = real;
    AppState& s = make(std::move(sv));
    s.boot();
    s.start("Zoom");
    ASSERT_TRUE(s.recording());
    const std::string id = s.session()->meeting().id;
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1 && delivered("rec-" + id); }));

    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart + 1));
        ASSERT_TRUE(server->stop());
        ASSERT_TRUE(waitUntil([&] { return !delivered("rec-" + id); })) << "the notice of the server gone is kept";
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(waitUntil([&] { return displayed() == 1 && delivered("rec-" + id); }, 10000))
            << "the recording's notice did not come back: " << displayed() << " on screen";
        // Whatever else the restart set off has reached the server: still the one notice.
        drainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        drainEvents();
        EXPECT_EQ(displayed(), 1);
        std::string menu;
        server->choose("Copiar aviso", &menu);
        EXPECT_NE(menu.find("Parar e apagar"), std::string::npos) << menu;
        ASSERT_TRUE(waitUntil([&] { return clipboard == "Estou transcrevendo esta reunião."; }))
            << "the notice that came back has no working action";
        clipboard.clear();
        EXPECT_TRUE(s.recording());
    }

    // Its "Parar e apagar" stops and deletes this recording.
    server->choose("Parar e apagar");
    ASSERT_TRUE(waitUntil([&] { return !s.recording(); }, 10000)) << "the notice's action did nothing";
    s.waitForBackgroundWork();
    EXPECT_FALSE(store->meeting(id));
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1 && !delivered("rec-" + id); })) << "the discard notice";
    // A server that starts after the stop shows no recording.
    ASSERT_TRUE(server->stop());
    ASSERT_TRUE(server->start());
    drainEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    drainEvents();
    EXPECT_EQ(displayed(), 0);
    EXPECT_TRUE(real->deliveredIdentifiers().empty());
}

// Stands in for a notification service: answers the questions about itself at once, and keeps
// each Notify unanswered until the test answers it, when it likes (after giving up the name).
class HeldNotifyService : public QDBusVirtualObject {
public:
    explicit HeldNotifyService(QDBusConnection connection) : connection_(std::move(connection)) {
        ok_ = connection_.registerVirtualObject("/org/freedesktop/Notifications", this,
                                                QDBusConnection::SingleNode);
    }
    ~HeldNotifyService() override { connection_.unregisterObject("/org/freedesktop/Notifications"); }
    bool ok() const { return ok_; }
    QString introspect(const QString&) const override { return {}; }
    // Called on the bus library's own thread.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (member == "Notify") {
            std::lock_guard lock(mutex_);
            notifies_.push_back(message);
        } else if (member == "GetCapabilities") {
            connection.send(message.createReply(QVariant(QStringList{"body", "actions"})));
        } else if (member == "GetServerInformation") {
            connection.send(message.createReply(QVariantList{"stand-in", "test", "1", "1.2"}));
        } else if (member == "CloseNotification") {
            connection.send(message.createReply());
        } else {
            return false;
        }
        return true;
    }
    std::vector<QDBusMessage> notifies() const {
        std::lock_guard lock(mutex_);
        return notifies_;
    }
    void answer(std::size_t index, uint id) { connection_.send(notifies().at(index).createReply(QVariant(id))); }

private:
    QDBusConnection connection_;
    bool ok_ = false;
    mutable std::mutex mutex_;
    std::vector<QDBusMessage> notifies_;
};

// A service that ends, or that another one replaces, can still answer a Notify it took before:
// the bus has told of the change by then, and the id it gives is none of the new service's. The
// notice is not kept as shown: the next one with its identifier replaces nothing on the new
// service (whose notice of that number may be another program's).
TEST(NotificationServiceChange, AnAnswerFromAServiceThatHasSinceGoneIsNotKept) {
    SONAVEL_IN_OWN_PROCESS();
    (void)qtApp();
    // The bus would start the desktop's own server in a gap: none here.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    const QString name = QStringLiteral("org.freedesktop.Notifications");
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by another" : "ended");
        const QString round = replaced ? "-replaced" : "-ended";
        QDBusConnection firstBus = bus.connect("first" + round);
        HeldNotifyService first(firstBus);
        ASSERT_TRUE(first.ok());
        ASSERT_EQ(firstBus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::AllowReplacement)
                      .value(),
                  QDBusConnectionInterface::ServiceRegistered);
        platform::NotificationCenter center(bus.connect("app" + round), nullptr);
        center.add(platform::NotificationRequest{"rec-1", "Gravando", "aviso", {}, false});
        ASSERT_TRUE(waitUntil([&] { return first.notifies().size() == 1; }));

        QDBusConnection secondBus = bus.connect("second" + round);
        HeldNotifyService second(secondBus);
        ASSERT_TRUE(second.ok());
        if (replaced) {
            ASSERT_EQ(secondBus.interface()->registerService(name, QDBusConnectionInterface::ReplaceExistingService,
                                                             QDBusConnectionInterface::DontAllowReplacement)
                          .value(),
                      QDBusConnectionInterface::ServiceRegistered);
        } else {
            ASSERT_TRUE(firstBus.unregisterService(name));
        }
        // After the bus told of the change: the answer comes after it.
        first.answer(0, 7);
        EXPECT_TRUE(waitUntil([&] { return center.deliveredIdentifiers().empty(); }))
            << "the notice of the service gone is kept";

        if (!replaced) {
            ASSERT_EQ(secondBus.interface()->registerService(name).value(), QDBusConnectionInterface::ServiceRegistered);
        }
        center.add(platform::NotificationRequest{"rec-1", "Gravando", "aviso", {}, false});
        ASSERT_TRUE(waitUntil([&] { return second.notifies().size() == 1; }));
        EXPECT_EQ(second.notifies()[0].arguments().at(1).toUInt(), 0u) << "replaces a notice of the new service";
        second.answer(0, 1);
        ASSERT_TRUE(waitUntil([&] { return center.deliveredIdentifiers().size() == 1; }));
        secondBus.unregisterService(name);
        ASSERT_TRUE(waitUntil([&] { return center.deliveredIdentifiers().empty(); }));
    }
}

// The same notification server, and a sound server whose microphone and call output take in only
// silence: real recordings, which warn about both tracks.
class SilentCallNotifications : public DesktopNotifications {
protected:
    void SetUp() override {
        if (!ranInOwnProcess()) {
            // Before the bus and the threads of the fixture: the sound server's address goes into
            // the environment.
            sound = std::make_unique<PulseServer>(std::vector<std::string>{
                "module-null-sink sink_name=callsink sink_properties=device.description=Call",
                "module-remap-source source_name=quietmic master=callsink.monitor "
                "source_properties='device.description=Quiet-Mic device.bus=usb'",
            });
            if (!sound->available()) SONAVEL_SKIP_MISSING(sound->why());
            ASSERT_TRUE(sound->pactl("set-default-sink callsink"));
            ASSERT_TRUE(sound->pactl("set-default-source quietmic"));
        }
        DesktopNotifications::SetUp();
    }
    void TearDown() override {
        DesktopNotifications::TearDown();
        sound.reset();
    }
    // The app with real recordings, which hear no words and warn of a silent track soon, and the
    // real notification center.
    AppState& bootRecordingForReal() {
        AppServices sv = services();
        sv.makeSession = [](const Meeting& m) -> std::unique_ptr<RecordingSession> {
            Session::Options options;
            options.livePeriod = std::chrono::milliseconds(300);
            options.silentAfter = std::chrono::milliseconds(1500);
            options.transcribe = [](const std::vector<float>&, double, Channel) { return std::vector<Segment>{}; };
            return std::make_unique<Session>(m, options);
        };
        sv.notifications = real;
        AppState& s = make(std::move(sv));
        s.boot();
        return s;
    }
    std::unique_ptr<PulseServer> sound;
};

// "O microfone/áudio da call não está chegando" tell of the tracks as the call records: once the
// recording is stopped or discarded they would be taken for true, of the next call too. They leave
// the screen with the recording notice.
TEST_F(SilentCallNotifications, TheSilentTrackWarningsLeaveTheScreenWhenTheRecordingEnds) {
    SONAVEL_IN_OWN_PROCESS();
    AppState& s = bootRecordingForReal();
    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discarded" : "kept");
        clock = plus(clock, 600);
        s.start("Zoom");
        ASSERT_TRUE(s.recording());
        const std::string id = s.session()->meeting().id;
        const std::string mic = "aviso-mic-" + id, call = "aviso-sys-" + id;
        // The recording notice and both warnings.
        ASSERT_TRUE(waitUntil([&] { return delivered(mic) && delivered(call) && displayed() == 3; })) << history();
        s.stop(discard);
        // Kept, nothing stays; discarded, "Gravação apagada" alone.
        EXPECT_TRUE(waitUntil([&] {
            return !delivered(mic) && !delivered(call) && displayed() == (discard ? 1 : 0) && s.processing().empty();
        })) << "on screen: " << displayed();
        s.waitForBackgroundWork();
        server->run("dunstctl close-all");
        ASSERT_TRUE(waitUntil([&] { return displayed() == 0; }));
    }
}

// The quit ("Sair", a logout's signal) during a silent call takes the warnings of its tracks down
// with the recording notice, though the event loop has returned by then and turns no more.
TEST_F(SilentCallNotifications, AQuitDuringTheCallTakesTheTrackWarningsDownAfterTheEventLoop) {
    SONAVEL_IN_OWN_PROCESS();
    AppState& s = bootRecordingForReal();
    s.start("Zoom");
    ASSERT_TRUE(s.recording());
    const std::string id = s.session()->meeting().id;
    ASSERT_TRUE(waitUntil([&] {
        return delivered("aviso-mic-" + id) && delivered("aviso-sys-" + id) && displayed() == 3;
    })) << history();
    // The server's answers to the notices came before the answer to this, on the same connection:
    // the center knows their ids on the server, as it does for a warning up well before a quit.
    auto answered = std::make_shared<bool>(false);
    real->requestAuthorization([answered](bool) { *answered = true; });
    ASSERT_TRUE(waitUntil([&] { return *answered; }));

    // As the app's end runs it, once its event loop has returned.
    s.prepareToQuit();
    (void)s.endRecordingAtExit();
    (void)s.waitForWorkBeforeExit();
    EXPECT_TRUE(pollUntil([&] { return displayed() == 0; }, std::chrono::seconds(20)))
        << "still on screen after the quit: " << displayed() << "\n" << history();
}

TEST_F(DesktopNotifications, BodiesReachTheServiceAsPlainText) {
    SONAVEL_IN_OWN_PROCESS();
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

// D-Bus carries neither a NUL nor ill-formed UTF-8 in a string: a title or body holding either
// (an invite's, a pulled meeting's) still reaches the service, whole.
TEST_F(DesktopNotifications, ANoticeWithANulOrBrokenUTF8ArrivesWhole) {
    SONAVEL_IN_OWN_PROCESS();
    platform::NotificationRequest request;
    request.identifier = "nul";
    using namespace std::string_literals;
    request.title = "Gravando: Reuni\xC3o\0secreta"s;
    request.body = "antes\0depois \xFF fim"s;
    real->add(request);
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; }));
    server->run("dunstctl close-all");
    ASSERT_TRUE(waitUntil([&] { return history().find("Gravando") != std::string::npos; })) << history();
    const std::string h = history();
    EXPECT_NE(h.find("secreta"), std::string::npos) << h;
    EXPECT_NE(h.find("depois"), std::string::npos) << h;
    EXPECT_NE(h.find("fim"), std::string::npos) << h;
}

// A notice's summary is one line (the notification protocol's word for it): an invite's title
// with line breaks arrives there on one line, each run of breaks a space; the body keeps its lines.
TEST_F(DesktopNotifications, ATitleWithLineBreaksArrivesInTheSummaryOnOneLine) {
    SONAVEL_IN_OWN_PROCESS();
    platform::NotificationRequest request;
    request.identifier = "linhas";
    request.title = "Gravando: Reunião\r\nDiretoria\u2028financeira\n\nanual";
    request.body = "primeira\nsegunda";
    real->add(request);
    ASSERT_TRUE(waitUntil([&] { return displayed() == 1; }));
    server->run("dunstctl close-all");
    ASSERT_TRUE(waitUntil([&] { return history().find("Gravando") != std::string::npos; })) << history();
    const nlohmann::json h = nlohmann::json::parse(history());
    const nlohmann::json& shown = h.at("data").at(0).at(0);
    EXPECT_EQ(shown.at("summary").at("data"), "Gravando: Reunião Diretoria financeira anual");
    EXPECT_EQ(shown.at("body").at("data"), "primeira\nsegunda");
}

}  // namespace
}  // namespace sonavel::test
