/*
 * Renders the notes, transcript and summary tabs, and the live view, in light and dark, and checks
 * that no text is clipped. Each pass builds a new view, fills it, sets its window's appearance,
 * shows it offscreen and lets Qt process events before measuring. The tab test also checks the
 * background's brightness, and the live test looks for fixed labels. Both hand a named image of
 * the window to the artefact helper.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QScrollArea>
#include <QVBoxLayout>

#include "MeetingWorld.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/SummaryTab.h"
#include "Sonavel/Views/TranscriptTab.h"
#include "UITest.h"

namespace sonavel {
namespace {

// A window as the detail holds a tab: a scrolling column of the detail's width.
struct Column {
    QScrollArea window;
    QVBoxLayout* layout;
    Column() {
        // The scroll area takes ownership of this widget in setWidget, so a tab added to its
        // layout is freed with the Column.
        auto* content = new QWidget;
        layout = new QVBoxLayout(content);
        layout->setContentsMargins(48, 44, 48, 60);
        window.setWidget(content);
        window.setWidgetResizable(true);
        window.resize(820, 900);
    }
};

TEST(TabsRendered, EveryTabOfEveryKindOfMeetingInBothAppearances) {
    test::ensureApplication();
    test::MeetingWorld world;
    world.add(test::meetingsOfEveryKind(now()));
    for (const Meeting& m : world.state().meetings()) {
        // 0 is notes, 1 transcript, 2 summary; the number also goes into the artefact name, as in
        // "tab1-<id>-dark".
        for (int tab = 0; tab < 3; ++tab) {
            for (Appearance appearance : {Appearance::light, Appearance::dark}) {
                Column column;
                QWidget* view = nullptr;
                if (tab == 0) {
                    auto* notes = new NotesTab(world.state());
                    notes->setMeeting(m);
                    notes->setNotesOpen(true);
                    view = notes;
                } else if (tab == 1) {
                    auto* transcript = new TranscriptTab(world.state());
                    transcript->setMeeting(m);
                    view = transcript;
                } else {
                    auto* summary = new SummaryTab;
                    summary->setMeeting(m);
                    view = summary;
                }
                column.layout->addWidget(view);
                // Set on this window alone, so the app-wide appearance stays as it was for the
                // next pass.
                Theme::setWindowAppearance(&column.window, appearance);
                test::showOffscreen(&column.window);
                column.window.resize(820, 900);
                QCoreApplication::processEvents();
                const std::string name = "tab" + std::to_string(tab) + "-" + m.id +
                                         (appearance == Appearance::dark ? "-dark" : "");
                EXPECT_EQ(test::clippedTexts(column.layout->parentWidget()), std::vector<std::string>{}) << name;
                // An empty tab has nothing to clip and would pass the check above.
                EXPECT_FALSE(test::visibleTexts(view).empty()) << name;
                const QImage image = test::grabToArtefact(&column.window, name);
                // The appearance reaches the paper behind the text.
                const QColor corner = image.pixelColor(2, 2);
                // Lightness runs from 0 to 255. The paper colours ThemeTest expects give 246 in
                // light and 21 in dark, well either side of 128. Pixel (2, 2) lies inside the
                // column's margins, away from the tab's text.
                EXPECT_EQ(corner.lightness() < 128, appearance == Appearance::dark) << name;
            }
        }
    }
}

TEST(TabsRendered, LiveViewInBothAppearances) {
    test::ensureApplication();
    test::MeetingWorld world;
    Meeting m;
    m.title = "Reunião de integração — ação! 🚀 com um título longo que passa de uma linha na janela";
    m.attendees = {{"Ana Lima", {}, true}, {"João Gonçalves", {}, {}}};
    // Declared outside the loop, so it outlives every view built on it.
    test::QuietRecording recording(m);
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        LiveView view(world.state(), recording);
        // One line from each side, for the "Você" and "Call" labels looked for below.
        view.setLive({test::mine(0, "Vamos lá."), test::call(4, "Ótimo, João aqui 👋")});
        view.resize(980, 620);
        Theme::setWindowAppearance(&view, appearance);
        test::showOffscreen(&view);
        view.resize(980, 620);
        QCoreApplication::processEvents();
        EXPECT_EQ(test::clippedTexts(&view), std::vector<std::string>{});
        const auto texts = test::visibleTexts(&view);
        // Matches whole texts, so a label with anything added to it counts as missing.
        for (const char* t : {"GRAVANDO", "Suas notas", "Ao vivo", "chega com uns 30 s de atraso", "Copiar aviso", "Parar",
                              "Você", "Call"})
            EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
        test::grabToArtefact(&view, appearance == Appearance::dark ? "live-dark" : "live");
    }
}

}  // namespace
}  // namespace sonavel
