// The live transcript of a long call on the UI thread: every 30 s of call four segments arrive
// (both sides taking turns, about 15 s each), and the column is brought up to date the way the
// live view does it (turns rebuilt, new rows made, the column laid out and scrolled to its end).
// Prints, at each hour, the time of one update, the mean of that hour's updates and the worst one so
// far, the resident memory, and the heap the rows hold (in use now less in use before the first
// row and less the turns' own texts, over the rows made);
// then the time to open the view at the end (the user comes back to the recording late in the call);
// then an hour with one side quiet (a presentation heard muted), all of it one growing turn: the
// time of an update every ten minutes, and the length its row shows.
//
// Usage: LiveTranscriptBench [hours=4]
#include <QApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Sonavel/Theme/SelectableText.h"
#include "Sonavel/Views/Turns.h"

namespace {

long residentMb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return -1;
}

// Bytes of the heap in use: the same count for the same allocations, unlike the resident memory.
std::size_t heapInUse() { return mallinfo2().uordblks; }

// A scrolling column of turns as the live view has it, shown at the live view's size.
sonavel::Conversation* showColumn(QScrollArea& scroll, QApplication& app) {
    scroll.setWidgetResizable(true);
    scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* conversation = new sonavel::Conversation(content, 12);
    conversation->setBuildsFromEnd(true);
    column->addWidget(conversation);
    column->addStretch(1);
    scroll.setWidget(content);
    scroll.resize(520, 700);
    scroll.show();
    app.processEvents();
    return conversation;
}

// The column's rows brought up to date and scrolled to the end, as each arrival does.
void showTurns(QScrollArea& scroll, sonavel::Conversation* conversation, const std::vector<sonavel::Segment>& live,
               QApplication& app) {
    conversation->setTurns(sonavel::liveTurns(live));
    if (QLayout* layout = scroll.widget()->layout()) layout->activate();
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(&scroll, &request);
    scroll.verticalScrollBar()->setValue(scroll.verticalScrollBar()->maximum());
    app.processEvents();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sonavel;
    const int hours = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QScrollArea scroll;
    Conversation* conversation = showColumn(scroll, app);
    const std::size_t heapBefore = heapInUse();

    const std::string words =
        "então a gente precisa revisar o cronograma da entrega e ver quem fica com a parte do relatório";
    std::vector<Segment> live;
    double worst = 0;
    // The hour's updates, for their mean: one update alone is at the mercy of the machine's load.
    double hourWall = 0, hourCpu = 0;
    int made = 0;
    for (int update = 1; update <= hours * 120; ++update) {
        for (int k = 0; k < 4; ++k, ++made) {
            Segment s;
            s.channel = (made / 2) % 2 ? Channel::others : Channel::me;
            s.start = (update - 1) * 30.0 + k * 7.0;
            s.end = s.start + 6;
            s.text = words;
            live.push_back(std::move(s));
        }
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = bench::cpuSeconds();
        showTurns(scroll, conversation, live, app);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const double cpuMs = (bench::cpuSeconds() - cpuStart) * 1000;
        worst = std::max(worst, ms);
        hourWall += ms;
        hourCpu += cpuMs;
        if (update % 120 == 0) {
            // The segments and the turns kept by the column are not the rows' cost.
            std::size_t texts = live.capacity() * sizeof(Segment);
            for (const Segment& s : live) texts += s.text.capacity() + 1;
            for (const Turn& t : conversation->turns()) texts += sizeof(Turn) + t.text.capacity() + 1;
            const double perRow =
                (double(heapInUse()) - double(heapBefore) - double(texts)) / std::max(1, conversation->builtRows());
            std::printf("%d h: the rows hold %.1f KB each on the heap\n", update / 120, perRow / 1024);
            std::printf("%d h: %zu segments in %d rows: update %.1f ms wall, %.1f ms CPU (the hour's mean %.1f ms wall, "
                        "%.1f ms CPU; worst so far %.1f ms); resident %ld MB\n",
                        update / 120, live.size(), conversation->builtRows(), ms, cpuMs, hourWall / 120, hourCpu / 120,
                        worst, residentMb());
            hourWall = hourCpu = 0;
        }
    }
    // The view opened at that point (the user comes back to the recording).
    {
        QScrollArea reopened;
        Conversation* rows = showColumn(reopened, app);
        const auto start = std::chrono::steady_clock::now();
        showTurns(reopened, rows, live, app);
        std::printf("opened after %d h: %d rows made and laid out in %.1f ms\n", hours, rows->builtRows(),
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // One side quiet: every segment joins the one turn, whose row shows at most its last part.
    {
        QScrollArea quiet;
        Conversation* rows = showColumn(quiet, app);
        std::vector<Segment> heard;
        double hourWall = 0, hourCpu = 0;
        for (int update = 1; update <= 120; ++update) {
            Segment s;
            s.channel = Channel::others;
            s.start = (update - 1) * 30.0;
            s.end = s.start + 29;
            // Numbered: the row's last part differs at each update, as speech does.
            for (int k = 0; k < 4; ++k) s.text += (k ? " " : "") + words;
            s.text += " " + std::to_string(update) + ".";
            heard.push_back(std::move(s));
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = bench::cpuSeconds();
            showTurns(quiet, rows, heard, app);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            hourWall += ms;
            hourCpu += (bench::cpuSeconds() - cpuStart) * 1000;
            if (update % 20 != 0) continue;
            std::printf("one side quiet, %d min: one turn of %zu bytes, its row shows %lld characters: update %.1f ms "
                        "wall (the ten minutes' mean %.1f ms wall, %.1f ms CPU)\n",
                        update / 2, rows->turns().back().text.size(),
                        static_cast<long long>(rows->row(0)->body()->text().size()), ms, hourWall / 20, hourCpu / 20);
            hourWall = hourCpu = 0;
        }
    }
    bench::printLoad();
    return 0;
}
