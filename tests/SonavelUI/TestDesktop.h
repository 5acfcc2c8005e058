#pragma once

// The desktop services the onboarding checks, each started by the test on a private session bus
// of its own: the Secret Service (gnome-keyring), the notification server (dunst on its own
// Xvfb), the calendar store (Evolution Data Server, activated by the bus once enabled) and the
// sound server (tests/support/PulseServer.h). The bus activates only what the test put in its
// service folder, so a service the test did not start is really missing.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/Sonavel/Session/PrivateDesktop.h"

namespace sonavel::test {

class TestDesktop {
public:
    TestDesktop() {
        namespace fs = std::filesystem;
        requireOwnProcess();
        fs::create_directories(home_ / "run");
        fs::create_directories(home_ / "services");
        ::chmod((home_ / "run").c_str(), 0700);
        setenv("HOME", home_.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        address_ = "unix:path=" + (home_ / "run" / "bus").string();
        std::ofstream(home_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address_ << "</listen><servicedir>" << (home_ / "services").string()
            << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // The bus ends only after this process: the calendar library ends its process when its
        // bus goes away, which must not cut a test short.
        bus_ = Child({"sh", "-c",
                      busOutlivingThisProcess("dbus-daemon --config-file='" + (home_ / "bus.conf").string() +
                                              "' --nofork --nopidfile --print-address=3 3>'" +
                                              (home_ / "bus.address").string() + "'")},
                     (home_ / "dbus.log").string(), true, true);
        bus_.detach();
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ok_ = busPrintedAddress(home_ / "bus.address", std::chrono::seconds(10));
    }
    ~TestDesktop() {
        stopNotifications();
        stopKeyring();
        for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
        for (const HeldProcess& service : activated_) service.signal(SIGTERM);
    }

    bool ok() const { return ok_; }
    const std::filesystem::path& home() const { return home_.path(); }

    // A connection of the test's own (Qt keeps one session bus per process).
    QDBusConnection connect(const QString& name) {
        const QString unique = name + QString::fromStdString("@" + address_);
        names_.push_back(unique);
        return QDBusConnection::connectToBus(QString::fromStdString(address_), unique);
    }

    bool startKeyring() {
        // The password from a file, so that the daemon is the child itself and stops with it.
        std::ofstream(home_ / "keyring.pw") << "sonavel-test";
        keyring_ = Child({"sh", "-c",
                          "exec gnome-keyring-daemon --foreground --unlock --components=secrets < '" +
                              (home_ / "keyring.pw").string() + "'"},
                         (home_ / "keyring.log").string());
        return pollUntil([] {
            return runCommand("printf x | secret-tool store --label=probe sonavel-probe 1 >/dev/null 2>&1") == 0 &&
                   runCommand("secret-tool clear sonavel-probe 1 >/dev/null 2>&1") == 0;
        }, std::chrono::seconds(15));
    }
    void stopKeyring() { keyring_.stop(); }

    bool startNotifications() {
        display_ = startXvfb(xvfb_, home_.path());
        if (display_.empty()) return false;
        std::ofstream(home_ / "dunstrc") << "[global]\n    font = DejaVu Sans 10\n[urgency_normal]\n    timeout = 0\n";
        const std::string previous = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        setenv("DISPLAY", display_.c_str(), 1);
        dunst_ = Child({"dunst", "-config", (home_ / "dunstrc").string()}, (home_ / "dunst.log").string());
        if (previous.empty()) unsetenv("DISPLAY");
        else setenv("DISPLAY", previous.c_str(), 1);
        QDBusConnection probe = connect("probe-notifications");
        return pollUntil(
            [&] { return probe.interface()->isServiceRegistered("org.freedesktop.Notifications").value(); },
            std::chrono::seconds(15));
    }
    void stopNotifications() {
        dunst_.stop();
        xvfb_.stop();
        display_.clear();
    }

    // Lets the bus start Evolution Data Server when a client asks for it, and starts it as a
    // desktop has it running: its registry up with the built-in calendar listed, and the calendar
    // factory serving. The check under test then meets the calendar store, not one half started.
    bool enableCalendar() {
        namespace fs = std::filesystem;
        bool any = false;
        for (const auto& entry : fs::directory_iterator("/usr/share/dbus-1/services")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("org.gnome.evolution.dataserver.", 0) != 0) continue;
            fs::copy_file(entry.path(), home_ / "services" / name, fs::copy_options::overwrite_existing);
            any = true;
        }
        QDBusConnection bus = connect("reload");
        bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "ReloadConfig"));
        if (!any) return false;
        const bool listed = pollUntil([] {
            std::string sources;
            return runCommand("gdbus call --session --dest org.gnome.evolution.dataserver.Sources5 --object-path "
                              "/org/gnome/evolution/dataserver/SourceManager --method "
                              "org.freedesktop.DBus.ObjectManager.GetManagedObjects 2>/dev/null",
                              &sources) == 0 &&
                   sources.find("system-calendar") != std::string::npos;
        }, std::chrono::seconds(30));
        return listed && bus.interface()->startService("org.gnome.evolution.dataserver.Calendar8").isValid();
    }
    // The processes the bus started for these names, to end them with the test.
    void trackActivated(const std::vector<QString>& names) {
        QDBusConnection bus = connect("track");
        for (const QString& name : names) {
            QDBusReply<uint> pid = bus.interface()->servicePid(name);
            if (pid.isValid() && pid.value() > 0) activated_.emplace_back(int(pid.value()), "");
        }
    }

private:
    TempDir home_;
    std::string address_;
    std::vector<QString> names_;
    std::vector<HeldProcess> activated_;
    std::string display_;
    Child bus_, keyring_, xvfb_, dunst_;
    bool ok_ = false;
};

}  // namespace sonavel::test
