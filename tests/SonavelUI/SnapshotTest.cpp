#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QImage>
#include <QListView>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScrollBar>
#include <QVBoxLayout>
#include <fstream>
#include <memory>

#include "MeetingWorld.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Theme/BirdMark.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/Sidebar.h"
#include "UITest.h"
#include "tests/support/PulseServer.h"
#include "tests/support/Unprivileged.h"

namespace sonavel {
namespace {

// `sonavel --snapshot` in a fresh home, with no display and no platform chosen (and no session
// bus unless `bus` names one).
QProcessEnvironment snapshotEnvironment(const std::filesystem::path& home, const QString& bus = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(name);
    if (!bus.isEmpty()) env.insert("DBUS_SESSION_BUS_ADDRESS", bus);
    env.insert("HOME", QString::fromStdString(home.string()));
    return env;
}

QString sonavelProgram() { return QString::fromStdString(std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel"); }

std::unique_ptr<QProcess> startSnapshot(const std::filesystem::path& home, const std::filesystem::path& out,
                                        const QString& bus = {}) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(snapshotEnvironment(home, bus));
    process->start(sonavelProgram(), {"--snapshot", QString::fromStdString(out.string())});
    return process;
}

TEST(SnapshotProcess, WritesEveryImageAtItsSizeFromTheUsersStore) {
    test::ensureApplication();
    test::TempDir filled, empty;
    {
        const auto support = filled.path() / ".local" / "share" / "sonavel";
        std::filesystem::create_directories(support / "meetings");
        Store store(support / "sonavel.sqlite", support / "meetings");
        for (const Meeting& m : test::meetingsOfEveryKind(now())) ASSERT_TRUE(store.save(m, "Ana Lima", false));
    }
    // Folders that do not exist yet, parents included; both runs at once.
    const auto outFilled = filled.path() / "saida" / "imagens";
    const auto outEmpty = empty.path() / "vazio" / "a";
    auto first = startSnapshot(filled.path(), outFilled);
    auto second = startSnapshot(empty.path(), outEmpty);
    for (QProcess* p : {first.get(), second.get()}) {
        ASSERT_TRUE(p->waitForFinished(120000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    }

    struct Image {
        const char* name;
        int width, height;
        bool needsMeetings;
    } images[] = {
        {"principal", 1280, 820, false},  {"principal-escuro", 1280, 820, false}, {"transcricao", 900, 900, true},
        {"resumo", 900, 900, true},       {"lateral", 290, 700, false},           {"glyph", 100, 92, false},
        {"boasvindas-0", 600, 560, false}, {"boasvindas-1", 600, 560, false},     {"boasvindas-2", 600, 560, false},
        {"boasvindas-3", 600, 560, false}, {"boasvindas-4", 600, 560, false},     {"painel", 320, 330, false},
        {"vazio", 700, 500, false},
    };
    for (auto [process, out, withMeetings] : {std::tuple{first.get(), outFilled, true},
                                              std::tuple{second.get(), outEmpty, false}}) {
        QStringList expectedLines;
        for (const Image& image : images) {
            if (image.needsMeetings && !withMeetings) continue;
            const std::string path = (out / (std::string(image.name) + ".png")).string();
            expectedLines << QString::fromStdString(path);
            const QImage png(QString::fromStdString(path));
            ASSERT_FALSE(png.isNull()) << path;
            EXPECT_EQ(png.size(), QSize(image.width, image.height)) << path;
        }
        const QString printed = QString::fromUtf8(process->readAllStandardOutput());
        EXPECT_EQ(printed.split('\n', Qt::SkipEmptyParts), expectedLines);
        EXPECT_EQ(expectedLines.size(), withMeetings ? 13 : 11);
    }
    // Kept with the other rendered views for a look.
    std::error_code ec;
    std::filesystem::create_directories(test::artefactDir() / "snapshot", ec);
    for (const auto& entry : std::filesystem::directory_iterator(outFilled, ec))
        std::filesystem::copy_file(entry.path(), test::artefactDir() / "snapshot" / entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    // The dark main view is the same view in the other appearance.
    const QImage light(QString::fromStdString((outFilled / "principal.png").string()));
    const QImage dark(QString::fromStdString((outFilled / "principal-escuro.png").string()));
    EXPECT_GT(light.pixelColor(5, 5).lightness(), dark.pixelColor(5, 5).lightness());
}

// Images that cannot be written are said, and the run fails: no path is listed for a file that is
// not there. A folder that cannot be made stops the run at once.
TEST(SnapshotProcess, WhatCannotBeWrittenIsToldAndTheRunFails) {
    test::ensureApplication();
    test::TempDir root;
    ::chmod(root.path().c_str(), 0755);
    const auto home = root.path() / "home";
    std::filesystem::create_directories(home);
    ASSERT_TRUE(test::handToUnprivileged(home));

    std::ofstream(root.path() / "arquivo") << "não é uma pasta";
    auto intoAFile = startSnapshot(home, root.path() / "arquivo" / "imagens");
    ASSERT_TRUE(intoAFile->waitForFinished(120000));
    EXPECT_EQ(intoAFile->exitCode(), 1);
    EXPECT_TRUE(intoAFile->readAllStandardOutput().isEmpty());
    const std::string said = intoAFile->readAllStandardError().toStdString();
    EXPECT_NE(said.find("erro: não consegui criar a pasta " + (root.path() / "arquivo" / "imagens").string()),
              std::string::npos)
        << said;

    // A folder this user may not write into (root writes anywhere: the run is another user's; any
    // other user owns the folder, and so may not write only with no write bit).
    const auto closed = root.path() / "fechada";
    std::filesystem::create_directories(closed);
    ::chmod(closed.c_str(), 0555);
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(snapshotEnvironment(home));
    QString program = sonavelProgram();
    QStringList arguments = {"--snapshot", QString::fromStdString(closed.string())};
    if (::geteuid() == 0) {
        const QString user = QString::number(test::unprivilegedUser());
        program = QString::fromStdString(test::runnableByUnprivileged(program.toStdString()).string());
        arguments = QStringList{"--reuid=" + user, "--regid=" + user, "--clear-groups", program} + arguments;
        program = "setpriv";
    }
    process->start(program, arguments);
    ASSERT_TRUE(process->waitForFinished(120000));
    EXPECT_EQ(process->exitCode(), 1);
    EXPECT_TRUE(process->readAllStandardOutput().isEmpty());
    const std::string errors = process->readAllStandardError().toStdString();
    EXPECT_NE(errors.find("erro: não consegui gravar a imagem " + (closed / "principal.png").string()),
              std::string::npos)
        << errors;
    EXPECT_TRUE(std::filesystem::is_empty(closed));
}

// The snapshot draws the onboarding's permissions step from given results: under a sound server
// with a microphone and a session bus that would start the keyring, the notification server and
// the calendar, it opens no recording stream and starts none of them.
TEST(SnapshotProcess, OpensNoRecordingStreamAndStartsNoDesktopService) {
    test::ensureApplication();
    for (const char* program : {"dbus-daemon", "pactl"})
        if (!test::haveProgram(program)) SONAVEL_SKIP_MISSING(std::string(program) + " is not installed");
    test::PulseServer pulse({"module-null-sink sink_name=callsink",
                             "module-remap-source source_name=virtmic master=callsink.monitor"});
    if (!pulse.available()) SONAVEL_SKIP_MISSING(pulse.why());
    ASSERT_TRUE(pulse.pactl("set-default-source virtmic"));
    test::TempDir home, bus;
    namespace fs = std::filesystem;

    // Every stream made on the sound server from now on, as the server announces it.
    QProcess events;
    events.setProcessChannelMode(QProcess::MergedChannels);
    events.start("stdbuf", {"-oL", "pactl", "subscribe"});
    ASSERT_TRUE(events.waitForStarted());
    QByteArray announced;
    const auto heard = [&](const char* what, int times, int timeoutMs = 20000) {
        return test::waitUntil([&] {
            events.waitForReadyRead(50);
            announced += events.readAll();
            return announced.count(what) >= times;
        }, timeoutMs);
    };
    // Subscribed once a client coming and going is announced.
    ASSERT_TRUE(test::waitUntil([&] {
        pulse.pactl("info");
        return heard("on client #", 1, 1000);
    }, 20000)) << announced.toStdString();
    ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=before"));
    ASSERT_TRUE(heard("'new' on sink #", 1)) << announced.toStdString();

    // A bus that starts each desktop service on demand by leaving a mark instead.
    fs::create_directories(bus / "services");
    std::ofstream(bus / "mark.sh") << "touch '" << (bus / "started-").string() << "'\"$1\"\n";
    const std::vector<std::string> services = {"org.freedesktop.secrets", "org.freedesktop.Notifications",
                                               "org.gnome.evolution.dataserver.Sources5",
                                               "org.gnome.evolution.dataserver.Calendar8"};
    for (const std::string& name : services)
        std::ofstream(bus / "services" / (name + ".service"))
            << "[D-BUS Service]\nName=" << name << "\nExec=/bin/sh " << (bus / "mark.sh").string() << " " << name
            << "\n";
    std::ofstream(bus / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (bus / "socket").string() << "</listen><servicedir>" << (bus / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    QProcess daemon;
    daemon.start("dbus-daemon", {"--config-file=" + QString::fromStdString((bus / "bus.conf").string()), "--nofork",
                                 "--nopidfile", "--print-address"});
    ASSERT_TRUE(daemon.waitForStarted());
    // It takes connections once it prints its address; its socket file is there a moment before.
    ASSERT_TRUE(test::waitUntil([&] {
        daemon.waitForReadyRead(50);
        return daemon.canReadLine();
    }, 10000));
    // The marks really come when a service is asked for.
    const QString address = QString::fromStdString("unix:path=" + (bus / "socket").string());
    (void)test::runCommand("DBUS_SESSION_BUS_ADDRESS='" + address.toStdString() +
                           "' gdbus call --session --dest org.gnome.evolution.dataserver.Calendar8 --object-path / "
                           "--method org.freedesktop.DBus.Peer.Ping --timeout 5");
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(bus / "started-org.gnome.evolution.dataserver.Calendar8"); },
                                10000));
    fs::remove(bus / "started-org.gnome.evolution.dataserver.Calendar8");

    auto snapshot = startSnapshot(home.path(), home / "imagens", address);
    ASSERT_TRUE(snapshot->waitForFinished(120000));
    EXPECT_EQ(snapshot->exitCode(), 0) << snapshot->readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(snapshot->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size(), 11);

    // Anything made after the snapshot shows up after all it made.
    ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=after"));
    ASSERT_TRUE(heard("'new' on sink #", 2)) << announced.toStdString();
    EXPECT_FALSE(announced.contains("'new' on source-output")) << announced.toStdString();
    EXPECT_FALSE(announced.contains("'new' on sink-input")) << announced.toStdString();
    for (const std::string& name : services) EXPECT_FALSE(fs::exists(bus / ("started-" + name))) << name;
    events.kill();
    events.waitForFinished();
    daemon.kill();
    daemon.waitForFinished();
}

// Mark, title, text and button 14 points apart (the button 6 more), centred as a group in
// whatever room the empty state is given, as in the snapshot's 700 x 500.
TEST(SnapshotViews, EmptyStateKeepsItsGroupTogetherInTheMiddle) {
    test::ensureApplication();
    test::MeetingWorld world;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* empty = new EmptyState(world.state());
    layout->addWidget(empty);
    window.setFixedSize(700, 500);
    test::showOffscreen(&window);

    const auto box = [&](QWidget* w) { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); };
    auto* mark = empty->findChild<BirdMark*>();
    ASSERT_NE(mark, nullptr);
    std::vector<TextLabel*> texts;
    for (auto* label : empty->findChildren<TextLabel*>())
        if (label->parentWidget() == empty) texts.push_back(label);
    ASSERT_EQ(texts.size(), 3u);
    std::sort(texts.begin(), texts.end(), [&](TextLabel* a, TextLabel* b) { return box(a).top() < box(b).top(); });
    EXPECT_EQ(texts[0]->text(), "Sona vel.");
    const QRect m = box(mark), title = box(texts[0]), first = box(texts[1]), second = box(texts[2]),
                button = box(empty->recordButton());
    EXPECT_EQ(title.top() - m.bottom() - 1, 14);
    EXPECT_EQ(first.top() - title.bottom() - 1, 14);
    EXPECT_EQ(second.top() - first.bottom() - 1, 0) << "one text of two lines";
    EXPECT_EQ(button.top() - second.bottom() - 1, 20);
    EXPECT_LE(std::abs(m.top() - (499 - button.bottom())), 2) << "above " << m.top() << ", below " << 499 - button.bottom();
    for (const QRect& r : {m, title, first, second, button}) EXPECT_LE(std::abs(r.center().x() - 350), 1);
}

// Shown with its first meeting selected (the snapshot's sidebar, the main window at launch), the
// list starts at the top: the first day's heading ("Hoje") is in sight above the selected meeting.
TEST(SnapshotViews, SidebarAndMainWindowOpenWithTheFirstDayHeadingInSight) {
    test::ensureApplication();
    test::MeetingWorld world;
    world.add(test::meetingsOfEveryKind(sonavel::now()));
    ASSERT_FALSE(world.state().meetings().empty());
    const auto headingInSight = [](Sidebar* sidebar) {
        QListView* list = sidebar->list();
        const QModelIndex top = sidebar->model()->index(0);
        EXPECT_EQ(top.data(MeetingListModel::kindRole).toInt(), MeetingListModel::heading);
        EXPECT_EQ(list->verticalScrollBar()->value(), 0);
        EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(top)));
        EXPECT_TRUE(sidebar->selection().has_value());
        const int row = sidebar->model()->rowOf(QString::fromStdString(*sidebar->selection()));
        EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(sidebar->model()->index(row))));
    };
    {
        auto* sidebar = new Sidebar(world.state());
        sidebar->setSelection(world.state().meetings().front().id);
        sidebar->setFixedWidth(290);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(sidebar);
        window.setFixedSize(290, 700);
        test::showOffscreen(&window);
        headingInSight(sidebar);
    }
    {
        MainView::Hooks hooks;
        hooks.signedIn = [] { return true; };
        MainView view(world.state(), hooks);
        view.resize(1180, 760);
        test::showOffscreen(&view);
        ASSERT_TRUE(view.sidebar()->selection().has_value());
        headingInSight(view.sidebar());
    }
}

}  // namespace
}  // namespace sonavel
