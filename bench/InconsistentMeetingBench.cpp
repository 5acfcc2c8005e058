// A meeting of 200,000 segments that hold together only one by one, as a pulled or hand-edited row
// can: out of order, overlapping, of negative length, some at 1e15 s, speaker numbers no speaker
// has and one listed twice. Prints the wall and CPU time of each thing that meets it: storing it,
// opening the detail on each tab (laid out and drawn), typing a note (the store's write), searching
// it, the knowledge-base document, the transcript for the notes model, and the echo check of
// "Refazer as notas"; and the same for 200,000 segments of one speaker (a monologue).
//
//   InconsistentMeetingBench [segments]   (default 200000)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <QApplication>
#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "Sonavel/Engine/Speakers.h"
#include "Sonavel/Services/Mnemar.h"
#include "Sonavel/Views/MeetingDetail.h"

using namespace sonavel;
using bench::cpuSeconds;
using bench::wallSeconds;
namespace fs = std::filesystem;

namespace {

void measure(const char* what, const std::function<void()>& work) {
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    work();
    std::printf("  %-40s wall %9.1f ms   cpu %9.1f ms\n", what, (wallSeconds() - w0) * 1e3, (cpuSeconds() - c0) * 1e3);
}

Meeting inconsistent(int count, bool oneSpeaker) {
    Meeting m;
    m.title = oneSpeaker ? "Monólogo" : "Reunião incoerente";
    m.status = MeetingStatus::done;
    m.endedAt = m.startedAt + std::chrono::hours(2);
    const int clusters[] = {0, 1, 99, -1, 2147483647, -2147483647 - 1};
    for (int i = 0; i < count; ++i) {
        Segment s;
        s.channel = oneSpeaker || i % 3 == 0 ? Channel::me : Channel::others;
        s.start = oneSpeaker ? i * 3.0 : double((i * 7919) % count) * 3.0;
        s.end = !oneSpeaker && i % 5 == 0 ? s.start - 10 : s.start + 4.5;
        if (!oneSpeaker && i % 1000 == 1) s.start = 1e15;
        for (int w = 0; w < 8; ++w) s.text += std::string(bench::kWords[(i + w * 7) % 16]) + " ";
        if (s.channel == Channel::others) s.cluster = clusters[i % 6];
        m.segments.push_back(std::move(s));
    }
    m.speakers = {{0, "Ana", std::nullopt, "manual", true, std::nullopt},
                  {0, "Bia", std::nullopt, "manual", true, std::nullopt},
                  {1, "Falante 2", std::nullopt, "desconhecido", false, std::nullopt}};
    return m;
}

void run(Store& store, AppState& state, const Meeting& meeting) {
    std::printf("%s, %zu segments\n", meeting.title.c_str(), meeting.segments.size());
    measure("stored", [&] { (void)store.save(meeting); });
    for (int tab = 0; tab < 3; ++tab) {
        char what[64];
        std::snprintf(what, sizeof what, "detail opened on tab %d, drawn", tab);
        measure(what, [&] {
            MeetingDetail pane(state, *store.meeting(meeting.id), tab);
            pane.resize(900, 700);
            pane.show();
            QApplication::processEvents();
            (void)pane.grab();
        });
    }
    measure("a note typed and stored", [&] {
        Meeting edited = *store.meeting(meeting.id);
        const Meeting from = edited;
        edited.notes += "mais uma nota";
        state.saveEdited(edited, from);
    });
    measure("searched", [&] { (void)store.list("cliente", 50); });
    measure("knowledge-base document", [&] { (void)Mnemar::parsed(meeting, "Ana Lima", ""); });
    measure("transcript for the notes model", [&] { (void)meeting.transcriptText("Ana Lima"); });
    measure("echo check", [&] { (void)Speakers::dropEcho(meeting.segments); });
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::printLoad();
    const int count = argc > 1 ? std::atoi(argv[1]) : 200'000;
    const fs::path folder = fs::temp_directory_path() / ("sonavel-inconsistentbench-" + std::to_string(::getpid()));
    QApplication app(argc, argv);
    {
        auto store = bench::openStore(folder, [](Store&) { return 0; });
        bench::BenchUser user(folder);
        user.stayQuiet();
        AppState state(bench::headlessServices(*store, user.settings, user.defaults));
        run(*store, state, inconsistent(count, false));
        run(*store, state, inconsistent(count, true));
        state.waitForBackgroundWork();
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
