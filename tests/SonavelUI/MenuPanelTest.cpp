/*
 * Checks the menu panel in two layers. The first feeds plain input structs to panelContent and
 * accountContent and compares the returned content with tables of cases, with no widget involved.
 * The second renders that same content into real widgets shown offscreen, then reads back visible
 * texts, clipping, pixels and emitted signals. Tests that build widgets call
 * test::ensureApplication first, and a recording card is handed to the panel before the render
 * that shows it.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QEvent>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <ctime>

#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/LevelMeter.h"
#include "Sonavel/Theme/Spinner.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Cloud/FirebaseConfig.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/MenuPanelModel.h"
#include "Sonavel/Views/PanelRow.h"
#include "Sonavel/Views/RecordingCard.h"
#include "UITest.h"

namespace sonavel {
namespace {

// Builds the instant at which a UTC-3 clock shows h:m on 4 March 2026. local(14, 5) takes 14:05
// UTC and adds 10800 seconds, giving 17:05 UTC, which the panel must print as 14:05.
Date local(int h, int m) {
    return dateFromEpochSeconds(epochSeconds(test::utcDate(2026, 3, 4, h, m)) + 3 * 3600);  // the tests' zone is UTC-3
}

// Recording outranks both other flags, so its three rows expect the same chip. When idle,
// autoRecord decides next, and hearsCalls matters just when autoRecord is on: without it the chip
// reads "Sem servidor de som", while with autoRecord off both values give "Pausado".
TEST(MenuPanelModel, ChipFollowsRecordingThenAutomaticRecording) {
    struct Case {
        bool recording, autoRecord, hearsCalls;
        const char* text;
        // Whether the chip carries an icon at all; which icon it is stays unchecked.
        bool waveform;
        ThemeColor tint;
    } cases[] = {
        {true, true, true, "Ouvindo", true, Theme::red},
        {true, false, true, "Ouvindo", true, Theme::red},
        {true, true, false, "Ouvindo", true, Theme::red},
        {false, true, true, "Atento às calls", false, Theme::muted},
        {false, true, false, "Sem servidor de som", false, Theme::muted},
        {false, false, true, "Pausado", false, Theme::muted},
        {false, false, false, "Pausado", false, Theme::muted},
    };
    for (const Case& c : cases) {
        // The expectations below carry no message of their own, so the trace puts the case's chip
        // text into a failure.
        SCOPED_TRACE(c.text);
        PanelInputs in;
        in.recording = c.recording;
        in.autoRecord = c.autoRecord;
        in.hearsCalls = c.hearsCalls;
        const PanelContent out = panelContent(in);
        EXPECT_EQ(out.chip.text, c.text);
        EXPECT_EQ(out.chip.icon.has_value(), c.waveform);
        EXPECT_EQ(out.chip.tint, c.tint);
        EXPECT_EQ(out.chip.fill, c.recording ? Theme::red.opacity(0.12) : Theme::line.opacity(0.6));
    }
}

// The card follows recording alone, so it stays even when the session has expired. The setup row
// and the call line belong to the start group: the fourth row has unfinished setup and a call
// ahead, yet expects neither because the card takes the group's place. Signed out and idle, a
// known call shows nothing either.
TEST(MenuPanelModel, RecordingBlockAndStartGroupParts) {
    struct Case {
        const char* what;
        bool recording, signedIn, onboarded, nextCall;
        RecordingBlock block;
        bool finishRow, callLine;
    } cases[] = {
        {"signed out, idle", false, false, true, true, RecordingBlock::none, false, false},
        {"signed in, set up", false, true, true, false, RecordingBlock::startGroup, false, false},
        {"signed in, setup unfinished, call ahead", false, true, false, true, RecordingBlock::startGroup, true, true},
        {"recording while signed in", true, true, false, true, RecordingBlock::card, false, false},
        {"recording after the session expired", true, false, true, false, RecordingBlock::card, false, false},
    };
    for (const Case& c : cases) {
        PanelInputs in;
        in.recording = c.recording;
        in.signedIn = c.signedIn;
        in.onboarded = c.onboarded;
        // Without a call the optional stays empty, which is how the inputs say that nothing is
        // ahead.
        if (c.nextCall) in.nextCall = NextCall{"Planejamento", local(14, 5)};
        const PanelContent out = panelContent(in);
        EXPECT_EQ(out.block, c.block) << c.what;
        EXPECT_EQ(out.finishSetupRow, c.finishRow) << c.what;
        EXPECT_EQ(out.nextCallHeading.has_value(), c.callLine) << c.what;
        if (c.callLine) {
            EXPECT_EQ(*out.nextCallHeading, "Próxima call · 14:05");
            EXPECT_EQ(out.nextCallTitle, "Planejamento");
        }
    }
}

// An absent progress and a finished one both give no bar, but 0.0 must give an empty bar rather
// than none, so code that tests the number for truth instead of presence would fail the last case.
// Values below 1.0 pass through unchanged.
TEST(MenuPanelModel, ProgressBarOnlyBelowCompletionAndStatusAlways) {
    struct Case {
        std::optional<double> progress;
        std::optional<double> bar;
    } cases[] = {{0.42, 0.42}, {1.0, std::nullopt}, {std::nullopt, std::nullopt}, {0.0, 0.0}};
    for (const Case& c : cases) {
        PanelInputs in;
        in.modelProgress = c.progress;
        in.engineStatus = "Baixando o modelo de transcrição (1,5 GB)";
        in.processing = true;
        const PanelContent out = panelContent(in);
        EXPECT_EQ(out.progressBar, c.bar);
        // The status keeps its prefix and full text in each case, including those where the bar is
        // gone.
        EXPECT_EQ(out.modelStatus, "Transcrição local: Baixando o modelo de transcrição (1,5 GB)");
        EXPECT_TRUE(out.processingLine);
    }
}

// Signed out, the button replaces the line, so symbol and text are expected empty although the
// inputs carry an address and a status. Signed in, a missing address and an empty one both fall
// back to "Conectado", and the last input flag picks the symbol: true gives the arrows, false the
// cloud.
TEST(MenuPanelModel, AccountLine) {
    struct Case {
        AccountInputs in;
        bool button;
        const char* symbol;
        const char* text;
    } cases[] = {
        {{false, "ana@example.com", "x", true}, true, "", ""},
        {{true, "ana@example.com", "Sincronizado às 10:02", false}, false, "icloud", "ana@example.com"},
        {{true, std::nullopt, "", true}, false, "arrow.triangle.2.circlepath", "Conectado"},
        {{true, std::string(), "", false}, false, "icloud", "Conectado"},
    };
    for (const Case& c : cases) {
        const AccountContent out = accountContent(c.in);
        EXPECT_EQ(out.signInButton, c.button);
        EXPECT_EQ(out.symbol, c.symbol);
        EXPECT_EQ(out.text, c.text);
        EXPECT_FALSE(out.notice);
        // The status is compared for signed-in rows alone; the table makes no promise about it
        // beside the button.
        if (!c.button) {
            EXPECT_EQ(out.status, c.in.status);
        }
    }
    // Without the cloud project's settings nobody can sign in: the line says why, not "sign in".
    const std::optional<std::string> missing = "Faltam as configurações";
    // Default inputs mean signed out, the one state in which the missing settings matter. The same
    // object is then switched to signed in to show that the notice goes away.
    AccountInputs in;
    EXPECT_FALSE(accountContent(in, missing).signInButton);
    EXPECT_EQ(accountContent(in, missing).notice, missing);
    in.signedIn = true;
    EXPECT_FALSE(accountContent(in, missing).notice) << "a signed-in line stays as it is";
}

TEST(MenuPanelView, AccountLineSaysWhenTheCloudSettingsAreMissing) {
    test::ensureApplication();
    AccountLine line;
    line.resize(288, 120);
    const std::string notice = FirebaseConfig::missingNotice();
    line.render(accountContent(AccountInputs{}, notice));
    test::showOffscreen(&line);
    EXPECT_FALSE(line.signInButton()->isVisibleTo(&line));
    EXPECT_TRUE(line.noticeLabel()->isVisibleTo(&line));
    EXPECT_NE(notice.find("Firebase.json"), std::string::npos);
    EXPECT_NE(notice.find(FirebaseConfig::searchPaths().front().filename().string()), std::string::npos);
    // The second render reuses the widget already on show, so it must undo the first: the button
    // comes back and the notice goes, with nothing left over.
    line.render(accountContent(AccountInputs{}));
    EXPECT_TRUE(line.signInButton()->isVisibleTo(&line));
    EXPECT_FALSE(line.noticeLabel()->isVisibleTo(&line));
}

// Compares whole strings, not parts of them, so an expected text must match an entry returned by
// visibleTexts exactly.
bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One panel state with the texts that must be visible and those that must not. The inputs also
// steer the test itself: in.recording decides whether a card is created.
struct Scene {
    const char* name;
    PanelInputs in;
    AccountInputs account;
    std::vector<std::string> shown, hidden;
};

TEST(MenuPanelRendered, ShowsEachStateWholeInBothAppearances) {
    test::ensureApplication();
    // Sets nothing but the engine status. The expected "Atento às calls" and the sign-in button
    // therefore rest on the defaults: signed out, automatic recording on, calls heard.
    PanelInputs signedOut;
    signedOut.engineStatus = "carregando modelos…";
    PanelInputs busy;
    busy.signedIn = true;
    busy.onboarded = false;
    busy.nextCall = NextCall{"Revisão trimestral com a diretoria e os parceiros de Lisboa", local(14, 5)};
    busy.processing = true;
    busy.modelProgress = 0.42;
    busy.engineStatus = "Baixando o modelo de transcrição (1,5 GB)";
    // Copied from the busy state so that the unfinished setup and the next call are still in the
    // inputs; the card has to hide them.
    PanelInputs recording = busy;
    recording.recording = true;
    PanelInputs deaf = busy;
    deaf.hearsCalls = false;

    const Scene scenes[] = {
        {"signed-out", signedOut, {false, {}, {}, false},
         {"Sonavel", "Atento às calls", "Entrar para guardar na nuvem", "Abrir Sonavel", "Gravar calls sozinho", "Ajustes…",
          "Sair", "Transcrição local: carregando modelos…"},
         {"Gravar agora", "Terminar a configuração", "Transcrevendo e escrevendo as notas…"}},
        {"signed-in", busy, {true, "ana.souza@example.com", "Sincronizado às 10:02", false},
         {"ana.souza@example.com", "Sincronizado às 10:02", "Gravar agora", "Terminar a configuração",
          "Próxima call · 14:05", "Transcrevendo e escrevendo as notas…",
          "Transcrição local: Baixando o modelo de transcrição (1,5 GB)"},
         {"Entrar para guardar na nuvem"}},
        {"no-sound-server", deaf, {true, "ana.souza@example.com", "Sincronizado às 10:02", false},
         {"Sem servidor de som", "Gravar agora", "Próxima call · 14:05"},
         {"Atento às calls"}},
        {"recording", recording, {true, std::nullopt, "", true},
         {"Ouvindo", "Conectado", "GRAVANDO", "Parar", "Copiar aviso", "Apagar", "Você", "Call"},
         {"Gravar agora", "Terminar a configuração", "Próxima call · 14:05"}},
    };
    for (const Scene& scene : scenes) {
        for (Appearance appearance : {Appearance::light, Appearance::dark}) {
            MenuPanel panel;
            Theme::setWindowAppearance(&panel, appearance);
            if (scene.in.recording)
                panel.setRecordingCard(new RecordingCard("Weekly sync", sonavel::now()));
            panel.render(panelContent(scene.in), accountContent(scene.account), scene.in.autoRecord);
            test::showOffscreen(&panel);
            const std::string name = std::string("panel-") + scene.name + (appearance == Appearance::dark ? "-dark" : "-light");
            const QImage image = test::grabToArtefact(&panel, name);
            EXPECT_EQ(panel.width(), 320) << name;
            // A pixel near the corner shows the bare background, which proves that the chosen
            // appearance reached the panel's paper colour.
            EXPECT_EQ(image.pixelColor(2, 2), Theme::paper.resolve(appearance)) << name;
            const auto texts = test::visibleTexts(&panel);
            for (const auto& t : scene.shown) EXPECT_TRUE(has(texts, t)) << name << ": " << t;
            for (const auto& t : scene.hidden) EXPECT_FALSE(has(texts, t)) << name << ": " << t;
            // Only the next call's long title may be cut, on its one line.
            std::vector<std::string> clipped = test::clippedTexts(&panel);
            // rfind with position 0 looks at the start of the string and nowhere else, so this is
            // a "starts with" test.
            std::erase_if(clipped, [](const std::string& s) { return s.rfind("Revisão trimestral", 0) == 0; });
            EXPECT_TRUE(clipped.empty()) << name << ": " << ::testing::PrintToString(clipped);
            // Presence is enough here because the scenes use either 0.42 or no progress; a scene
            // at 1.0 would have a value and still no bar.
            EXPECT_EQ(panel.progressBar()->isVisibleTo(&panel), scene.in.modelProgress.has_value()) << name;
            if (scene.in.processing) {
                EXPECT_TRUE(panel.findChild<Spinner*>()->spinning()) << name;
            }
        }
    }
}

TEST(MenuPanelRendered, ButtonsAndRowsReportTheirActions) {
    test::ensureApplication();
    MenuPanel panel;
    PanelInputs in;
    in.signedIn = true;
    in.autoRecord = true;
    panel.render(panelContent(in), accountContent({true, "a@b.c", "", false}), true);
    test::showOffscreen(&panel);
    // A spy records emissions from its construction onwards, so all of them must exist before the
    // first click.
    QSignalSpy start(&panel, &MenuPanel::startRequested), finish(&panel, &MenuPanel::finishSetupRequested),
        open(&panel, &MenuPanel::openMainRequested), autoRecord(&panel, &MenuPanel::autoRecordChanged),
        settings(&panel, &MenuPanel::settingsRequested), quit(&panel, &MenuPanel::quitRequested);
    panel.startButton()->click();
    panel.finishSetupRow()->click();
    panel.openRow()->click();
    panel.autoRecordSwitch()->click();
    panel.settingsRow()->click();
    panel.quitRow()->click();
    EXPECT_EQ(start.count(), 1);
    EXPECT_EQ(finish.count(), 1);
    EXPECT_EQ(open.count(), 1);
    // Stops the test on a wrong count, since the next line reads the first emission. The panel was
    // rendered with the switch on, so one click must report false.
    ASSERT_EQ(autoRecord.count(), 1);
    EXPECT_FALSE(autoRecord.first().first().toBool());
    EXPECT_EQ(settings.count(), 1);
    EXPECT_EQ(quit.count(), 1);
}

TEST(MenuPanelRendered, HoverHighlightsOnlyThatRowAndNeverTheSettingsLink) {
    test::ensureApplication();
    MenuPanel panel;
    panel.render(panelContent({}), accountContent({}), true);
    test::showOffscreen(&panel);
    // Sends the enter or leave event straight to the widget, so the result doesn't depend on where
    // the real pointer is.
    auto hover = [](QWidget* w, bool in) {
        if (in) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QCoreApplication::sendEvent(w, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(w, &leave);
        }
    };
    const QColor paper = Theme::paper.resolve(Appearance::light);
    // Grabs the row alone and samples it three pixels from the right edge at mid-height, where a
    // highlight replaces the paper colour.
    auto corner = [](QWidget* w) { return w->grab().toImage().pixelColor(w->width() - 3, w->height() / 2); };
    hover(panel.openRow(), true);
    EXPECT_NE(corner(panel.openRow()), paper);
    EXPECT_EQ(corner(panel.quitRow()), paper);
    hover(panel.openRow(), false);
    EXPECT_EQ(corner(panel.openRow()), paper);
    hover(panel.settingsRow(), true);
    EXPECT_EQ(corner(panel.settingsRow()), paper);
}

TEST(RecordingCardRendered, CutsLongTitlesAfterTwoLinesAndMetersFollowTheirTracks) {
    test::ensureApplication();
    MenuPanel panel;
    auto* card = new RecordingCard(
        "Revisão trimestral de resultados com a diretoria, os parceiros de Lisboa e o time de produto inteiro",
        sonavel::now());
    panel.setRecordingCard(card);
    PanelInputs in;
    in.recording = true;
    panel.render(panelContent(in), accountContent({}), true);
    test::showOffscreen(&panel);
    // Two different levels show that each meter follows its own track: silence lights nothing on
    // the microphone's, 0.2 lights 12 steps on the call's.
    card->setLevels(0.0f, 0.2f);
    EXPECT_EQ(card->micMeter()->meter()->lit(), 0);
    EXPECT_EQ(card->callMeter()->meter()->lit(), 12);
    const QFontMetrics fm(card->titleLabel()->textFont());
    EXPECT_TRUE(card->titleLabel()->isTruncated());
    // Line spacing includes the leading, which is not needed below the last line. With a font
    // height of 16 and a leading of 2, two lines take 2 * 18 - 2 = 34 pixels.
    EXPECT_EQ(card->titleLabel()->height(), 2 * fm.lineSpacing() - fm.leading());
    test::grabToArtefact(&panel, "card-long-title");

    QSignalSpy stop(card, &RecordingCard::stopRequested), copy(card, &RecordingCard::copyNoticeRequested),
        discard(card, &RecordingCard::discardRequested);
    card->stopButton()->click();
    card->copyButton()->click();
    card->discardButton()->click();
    // Together with the two checks below, a total of 3 forces exactly one discard.
    EXPECT_EQ(stop.count() + copy.count() + discard.count(), 3);
    EXPECT_EQ(stop.count(), 1);
    EXPECT_EQ(copy.count(), 1);

    // Leaving the recording drops the card in the same update.
    panel.setRecordingCard(nullptr);
    panel.render(panelContent({}), accountContent({}), true);
    // Reads the card after the panel has let go of it, so setRecordingCard(nullptr) must not
    // destroy it on the spot; an immediate delete would leave this pointer dangling.
    EXPECT_FALSE(card->isVisible());
}

}  // namespace
}  // namespace sonavel
