#include <gtest/gtest.h>

#include <QTest>
#include <memory>
#include <string>

#include "Platform/Calendar/CalendarStore.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Onboarding/OnboardingView.h"
#include "Sonavel/Onboarding/PermissionRow.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "TestDesktop.h"
#include "UITest.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

// The permissions step over the real desktop services, each started (or left out) by the test.
// One private bus per test, each in a process of its own (SONAVEL_IN_OWN_PROCESS).
struct DesktopRun {
    std::shared_ptr<platform::NotificationCenter> notifications;
    std::shared_ptr<Agenda> agenda;
    std::unique_ptr<OnboardingView> view;

    DesktopRun(test::TestDesktop& desktop, const char* connection) {
        notifications = std::make_shared<platform::NotificationCenter>(desktop.connect(connection), nullptr);
        // A new onboarding over a new calendar reader, as at each start of the app.
        agenda = std::make_shared<Agenda>(std::make_shared<platform::EDSCalendarStore>());
        OnboardingServices s;
        s.checks = PermissionChecks::live(notifications, agenda);
        view = std::make_unique<OnboardingView>(s, std::function<void()>{}, 2);
        test::showOffscreen(view.get());
    }
    PermissionRow* row(Permission p) const { return view->row(p); }
};

struct Expect {
    Permission permission;
    bool granted;
    const char* text;
};

bool settled(DesktopRun& run, const std::vector<Expect>& expected) {
    return test::waitUntil([&] {
        for (const Expect& e : expected) {
            PermissionRow* row = run.row(e.permission);
            if (row->granted() != e.granted || row->shownText() != QString::fromUtf8(e.text)) return false;
        }
        return true;
    }, 20000);
}

std::string describe(DesktopRun& run) {
    std::string out;
    for (const auto& spec : permissionRows()) {
        PermissionRow* row = run.row(spec.permission);
        out += spec.title + ": " + (row->granted() ? "granted" : "missing") + " / " + row->shownText().toStdString() + "\n";
    }
    return out;
}

const char* micReason = "Para gravar a sua voz.";
const char* calendarReason = "Para dar nome às reuniões e saber quem participou.";
const char* notifyReason = "Para avisar quando começa a gravar e quando algo falha.";
const char* secretsReason = "Para guardar o acesso à sua conta e a chave da API.";
const char* systemReason = "Para ouvir as outras pessoas da call, sem robô.";

std::optional<std::string> missingPrograms() {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool", "dunst", "Xvfb", "pulseaudio"})
        if (!test::haveProgram(program)) return std::string(program) + " is not installed";
    if (!std::filesystem::exists("/usr/libexec/evolution-calendar-factory")) return std::string("no Evolution Data Server");
    return std::nullopt;
}

TEST(OnboardingPermissionsOnTheDesktop, ABareDesktopSaysWhatToInstallOrStartOnEveryRow) {
    SONAVEL_IN_OWN_PROCESS();
    if (auto why = missingPrograms()) SONAVEL_SKIP_MISSING(*why);
    test::ensureApplication();
    test::TestDesktop desktop;
    ASSERT_TRUE(desktop.ok());
    // No sound server either, and none to be started on demand.
    setenv("PULSE_SERVER", ("unix:" + (desktop.home() / "no-pulse").string()).c_str(), 1);
    DesktopRun run(desktop, "bare");
    EXPECT_TRUE(settled(run, {
                                 {Permission::microphone, false, PermissionChecks::noSoundServer},
                                 {Permission::calendar, false, PermissionChecks::noCalendar},
                                 {Permission::notifications, false, PermissionChecks::noNotifications},
                                 {Permission::secrets, false, PermissionChecks::noSecrets},
                                 {Permission::systemAudio, false, systemReason},
                             }))
        << describe(run);
    QTest::mouseClick(run.row(Permission::systemAudio)->allowButton(), Qt::LeftButton);
    EXPECT_TRUE(settled(run, {{Permission::systemAudio, false, PermissionChecks::noSystemAudio}})) << describe(run);
    QTest::mouseClick(run.row(Permission::calendar)->allowButton(), Qt::LeftButton);
    EXPECT_TRUE(settled(run, {{Permission::calendar, false, PermissionChecks::noCalendar}})) << describe(run);
    EXPECT_FALSE(run.agenda->granted());
    EXPECT_TRUE(run.row(Permission::calendar)->allowButton()->isVisibleTo(run.view.get()));
}

TEST(OnboardingPermissionsOnTheDesktop, EveryRowInPlaceThenOnlyTheMissingServicesRowChanges) {
    SONAVEL_IN_OWN_PROCESS();
    if (auto why = missingPrograms()) SONAVEL_SKIP_MISSING(*why);
    test::ensureApplication();
    test::TestDesktop desktop;
    ASSERT_TRUE(desktop.ok());
    test::PulseServer pulse({"module-null-sink sink_name=callsink",
                             "module-remap-source source_name=virtmic master=callsink.monitor"});
    ASSERT_TRUE(pulse.available()) << pulse.why();
    ASSERT_TRUE(pulse.pactl("set-default-source virtmic"));
    ASSERT_TRUE(desktop.startKeyring());
    ASSERT_TRUE(desktop.startNotifications());
    ASSERT_TRUE(desktop.enableCalendar());
    {
        DesktopRun run(desktop, "everything");
        EXPECT_TRUE(settled(run, {
                                     {Permission::microphone, true, micReason},
                                     {Permission::calendar, true, calendarReason},
                                     {Permission::notifications, true, notifyReason},
                                     {Permission::secrets, true, secretsReason},
                                 }))
            << describe(run);
        desktop.trackActivated({"org.gnome.evolution.dataserver.Sources5", "org.gnome.evolution.dataserver.Calendar8"});
        EXPECT_FALSE(run.row(Permission::systemAudio)->granted()) << "asked only when pressed";
        QTest::mouseClick(run.row(Permission::systemAudio)->allowButton(), Qt::LeftButton);
        EXPECT_TRUE(run.row(Permission::systemAudio)->granted()) << "shown as asked at once";
        test::waitUntil([] { return false; }, 500);
        EXPECT_TRUE(settled(run, {{Permission::systemAudio, true, systemReason}})) << describe(run);
    }

    desktop.stopNotifications();
    {
        DesktopRun run(desktop, "no-notifications");
        EXPECT_TRUE(settled(run, {{Permission::microphone, true, micReason},
                                  {Permission::calendar, true, calendarReason},
                                  {Permission::notifications, false, PermissionChecks::noNotifications},
                                  {Permission::secrets, true, secretsReason}}))
            << describe(run);
    }
    desktop.stopKeyring();
    {
        DesktopRun run(desktop, "no-keyring");
        EXPECT_TRUE(settled(run, {{Permission::microphone, true, micReason},
                                  {Permission::calendar, true, calendarReason},
                                  {Permission::secrets, false, PermissionChecks::noSecrets}}))
            << describe(run);
    }
    // Only the output's monitor left: no input that records a voice.
    ASSERT_TRUE(pulse.pactl("unload-module module-remap-source"));
    {
        DesktopRun run(desktop, "no-microphone");
        EXPECT_TRUE(settled(run, {{Permission::microphone, false, PermissionChecks::noMicrophone},
                                  {Permission::calendar, true, calendarReason}}))
            << describe(run);
    }
}

}  // namespace
}  // namespace sonavel
