// Values a meeting can bring from outside, at sizes meant to freeze the window: the time to lay out
// and draw a title of 10,000 and 100,000 characters, a notes line of 50,000 characters and 20,000
// bullet lines; and, over the desktop's calendar store, the time and memory of the next-call
// query with an invite that repeats every second.
//
//   HostileValuesBench              (the calendar part needs Evolution Data Server on a session
//   dbus-run-session -- HostileValuesBench    bus; run it under its own, as here)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <QApplication>

#include "BenchSupport.h"
#include "Platform/Calendar/CalendarStore.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Views/MeetingHeader.h"
#include "Sonavel/Views/NotesTab.h"

using namespace sonavel;
using bench::cpuSeconds;
using bench::wallSeconds;
namespace fs = std::filesystem;

namespace {

// Words of ordinary length, so the title wraps as a long sentence would.
std::string words(std::size_t characters) {
    std::string out;
    std::size_t i = 0;
    while (out.size() < characters) {
        out += bench::kWords[i++ % 16];
        out += ' ';
    }
    out.resize(characters);
    return out;
}

void report(const char* what, double wall, double cpu) {
    std::printf("%-44s wall %8.1f ms   cpu %8.1f ms\n", what, wall * 1e3, cpu * 1e3);
}

void title(std::size_t characters) {
    const std::string text = words(characters);
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    TitleField field;
    field.showTitle(text);
    field.resize(724, field.heightForWidth(724));
    for (int i = 0; i < 10; ++i) (void)field.heightForWidth(724);  // as layouts ask
    (void)field.grab();
    char label[64];
    std::snprintf(label, sizeof label, "title of %zu characters", characters);
    report(label, wallSeconds() - w0, cpuSeconds() - c0);
}

void notes(const char* what, const std::string& markdown) {
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    NotesDocument doc(markdown, "");
    doc.resize(724, doc.heightForWidth(724));
    for (int i = 0; i < 10; ++i) (void)doc.heightForWidth(724);
    (void)doc.grab();
    report(what, wallSeconds() - w0, cpuSeconds() - c0);
}

long maxResidentKB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void repeatingInvite() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::printf("next-call query: skipped (no session bus; run under dbus-run-session)\n");
        return;
    }
    auto store = std::make_shared<platform::EDSCalendarStore>();
    if (!store->requestFullAccessToEvents()) {
        std::printf("next-call query: skipped (no calendar store)\n");
        return;
    }
    const time_t now = std::time(nullptr);
    char start[32];
    const time_t begun = now - 3600;
    std::strftime(start, sizeof start, "%Y%m%dT%H%M%SZ", std::gmtime(&begun));
    const std::string ics = std::string("BEGIN:VEVENT\r\nUID:every-second@bench\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:") +
                            start + "\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:Convite hostil\r\n"
                            "LOCATION:https://meet.google.com/abc-defg-hij\r\n"
                            "ATTENDEE;CN=Ana:mailto:ana@example.com\r\nEND:VEVENT\r\n";
    std::string error;
    if (!store->addEvent(ics, &error)) {
        std::printf("next-call query: skipped (%s)\n", error.c_str());
        return;
    }
    Agenda agenda(store);
    agenda.setGranted(true);
    const long rss0 = maxResidentKB();
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    const auto from = std::chrono::system_clock::now() - std::chrono::seconds(300);
    const auto events = agenda.events(from, from + std::chrono::seconds(300 + 43'200));
    report("next-call query, invite every second", wallSeconds() - w0, cpuSeconds() - c0);
    std::printf("  %zu occurrences read, peak memory grew by %ld MB\n", events.size(), (maxResidentKB() - rss0) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    bench::printLoad();
    // The calendar store of this run is a folder of its own, never the user's.
    const fs::path home = fs::temp_directory_path() / ("sonavel-hostilebench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        setenv(name, (home / name).c_str(), 1);
    QApplication app(argc, argv);

    title(10'000);
    title(100'000);
    notes("notes line of 50,000 characters", "- " + words(50'000));
    std::string bullets;
    for (int i = 0; i < 20'000; ++i) bullets += "- item " + std::to_string(i) + " da pauta, com **destaque**\n";
    notes("20,000 bullet lines", bullets);
    repeatingInvite();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
