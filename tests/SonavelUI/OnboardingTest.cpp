#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonavel/Onboarding/OnboardingFlow.h"
#include "Sonavel/Cloud/FirebaseConfig.h"
#include "Sonavel/Onboarding/OnboardingView.h"
#include "Sonavel/Onboarding/PermissionRow.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Spinner.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/PanelRow.h"
#include "UITest.h"
#include "UnansweredPrompt.h"
#include "tests/support/EventLoop.h"

namespace sonavel {
namespace {

using Step = OnboardingFlow::Step;

TEST(OnboardingFlowModel, EachStepsButtons) {
    struct Case {
        int given;
        Step shown;
        bool back;
        const char* primary;
        bool finishes;
    } cases[] = {
        {0, OnboardingFlow::welcome, false, "Começar", false},
        {1, OnboardingFlow::account, true, "Continuar", false},
        {2, OnboardingFlow::permissions, true, "Continuar", false},
        {3, OnboardingFlow::notesKey, true, "Continuar", false},
        {4, OnboardingFlow::ready, false, "Abrir o Sonavel", true},
        {9, OnboardingFlow::ready, false, "Abrir o Sonavel", true},
    };
    for (const Case& c : cases) {
        const OnboardingFlow flow(c.given);
        EXPECT_EQ(flow.step(), c.shown) << c.given;
        EXPECT_EQ(flow.showsBack(), c.back) << c.given;
        EXPECT_EQ(flow.primaryTitle(), c.primary) << c.given;
        EXPECT_EQ(flow.primaryFinishes(), c.finishes) << c.given;
    }
}

TEST(OnboardingFlowModel, WhatMovesBetweenSteps) {
    enum class Event { primary, back, emailArrives, emailGoes, delayed };
    struct Case {
        const char* what;
        int from;
        Event event;
        bool signedIn;
        int to;
        bool moved;  // the primary button reacted / a delayed move was scheduled
    } cases[] = {
        {"start", 0, Event::primary, false, 1, true},
        {"account needs the sign-in", 1, Event::primary, false, 1, false},
        {"account once signed in", 1, Event::primary, true, 2, true},
        {"permissions never block", 2, Event::primary, false, 3, true},
        {"key step", 3, Event::primary, false, 4, true},
        {"ready finishes instead", 4, Event::primary, true, 4, false},
        {"back from account", 1, Event::back, false, 0, false},
        {"back from key", 3, Event::back, false, 2, false},
        {"no back on welcome", 0, Event::back, false, 0, false},
        {"no back on ready", 4, Event::back, false, 4, false},
        {"an arriving e-mail schedules the move", 1, Event::emailArrives, true, 1, true},
        {"an e-mail elsewhere does nothing", 2, Event::emailArrives, true, 2, false},
        {"a sign-out does not move", 1, Event::emailGoes, false, 1, false},
        {"the delayed move from the account", 1, Event::delayed, true, 2, false},
        {"the user went back meanwhile", 0, Event::delayed, true, 0, false},
        {"the user went on meanwhile", 2, Event::delayed, true, 2, false},
    };
    for (const Case& c : cases) {
        OnboardingFlow flow(c.from);
        bool moved = false;
        switch (c.event) {
            case Event::primary: moved = flow.advance(c.signedIn); break;
            case Event::back: flow.back(); break;
            case Event::emailArrives: moved = flow.emailChanged(true); break;
            case Event::emailGoes: moved = flow.emailChanged(false); break;
            case Event::delayed: flow.delayedAdvance(); break;
        }
        EXPECT_EQ(flow.step(), c.to) << c.what;
        EXPECT_EQ(moved, c.moved) << c.what;
    }
}

TEST(OnboardingFlowModel, WaitingLineAndIndicator) {
    OnboardingFlow flow(1);
    EXPECT_FALSE(flow.waitingLogin());
    flow.signInPressed();
    flow.signInPressed();
    EXPECT_TRUE(flow.waitingLogin());
    flow.emailChanged(false);
    EXPECT_TRUE(flow.waitingLogin()) << "only an arriving address ends the wait";
    flow.emailChanged(true);
    EXPECT_FALSE(flow.waitingLogin());

    const auto capsules = OnboardingFlow(2).indicator();
    const bool filled[] = {true, true, true, false, false};
    const int widths[] = {8, 8, 22, 8, 8};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(capsules[i].filled, filled[i]) << i;
        EXPECT_EQ(capsules[i].width, widths[i]) << i;
    }
}

TEST(OnboardingFlowModel, KeyToStoreAndModelStatus) {
    EXPECT_EQ(OnboardingFlow::keyToStore("  sk-ant-123 \n"), "sk-ant-123");
    EXPECT_EQ(OnboardingFlow::keyToStore(" \n\t "), std::nullopt);
    EXPECT_EQ(OnboardingFlow::keyToStore(""), std::nullopt);

    using I = OnboardingFlow::ModelStatus::Indicator;
    struct Case {
        std::optional<double> progress;
        const char* status;
        I indicator;
        const char* line;
    } cases[] = {
        {1.0, "modelos prontos", I::none, "Modelos de transcrição prontos."},
        {0.3, "Baixando o modelo de transcrição (1,5 GB)", I::bar, "Baixando o modelo de transcrição (1,5 GB)"},
        {std::nullopt, "carregando modelos…", I::spinner, "carregando modelos…"},
        {1.0, "erro nos modelos", I::spinner, "erro nos modelos"},
        {0.0, "modelos prontos", I::bar, "Modelos de transcrição prontos."},
    };
    for (const Case& c : cases) {
        const auto s = OnboardingFlow::modelStatus(c.progress, c.status);
        EXPECT_EQ(s.indicator, c.indicator) << c.status;
        EXPECT_EQ(s.line, c.line) << c.status;
        if (c.indicator == I::bar) {
            EXPECT_DOUBLE_EQ(s.progress, *c.progress);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The view, over services the test holds

struct Recorder {
    bool signedIn = false;
    std::optional<std::string> email;
    std::optional<std::string> claude;
    std::optional<double> progress;
    std::string status = "carregando modelos…";
    bool autoRecord = true;
    bool keyWorks = true;
    std::vector<std::string> calls;
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> notices;
    // What each check answers. Checks run on a worker and may outlive the test's view: they hold
    // this table themselves.
    struct Answers {
        std::mutex mutex;
        std::map<Permission, PermissionResult> results;
    };
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    void answer(Permission p, PermissionResult result) {
        std::lock_guard lock(answers->mutex);
        answers->results[p] = std::move(result);
    }

    bool tray = true;
    OnboardingServices services() {
        OnboardingServices s;
        s.signedIn = [this] { return signedIn; };
        s.signIn = [this] { calls.push_back("signIn"); };
        s.email = [this] { return email; };
        s.ownerName = [] { return std::string("Ana Souza"); };
        s.account = [this] {
            return accountContent({signedIn, email, signedIn ? "Sincronizado às 10:02" : "", false});
        };
        s.storeKey = [this](const std::string& key, std::string* error) {
            if (!keyWorks) {
                *error = "no Secret Service";
                return false;
            }
            keys.push_back(key);
            return true;
        };
        s.claudePath = [this] { return claude; };
        s.modelProgress = [this] { return progress; };
        s.engineStatus = [this] { return status; };
        s.autoRecord = [this] { return autoRecord; };
        s.setAutoRecord = [this](bool on) {
            autoRecord = on;
            calls.push_back(on ? "autoRecord on" : "autoRecord off");
        };
        s.markOnboarded = [this] { calls.push_back("onboarded"); };
        s.permissionsDone = [this] { calls.push_back("permissionsDone"); };
        s.showMain = [this] { calls.push_back("showMain"); };
        s.notify = [this](const std::string& t, const std::string& b) {
            calls.push_back("notify");
            notices.push_back({t, b});
        };
        s.trayShown = [this] { return tray; };
        auto answer = [table = answers](Permission p) {
            return [table, p] {
                std::lock_guard lock(table->mutex);
                auto it = table->results.find(p);
                return it == table->results.end() ? PermissionResult{false, {}} : it->second;
            };
        };
        s.checks.microphone = answer(Permission::microphone);
        s.checks.systemAudio = answer(Permission::systemAudio);
        s.checks.calendar = answer(Permission::calendar);
        s.checks.secrets = answer(Permission::secrets);
        s.checks.notifications = [answer](std::function<void(PermissionResult)> done) {
            done(answer(Permission::notifications)());
        };
        s.checks.calendarAnswered = [this](bool granted) { calls.push_back(granted ? "calendar granted" : "calendar refused"); };
        return s;
    }
};

bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool primaryShown(OnboardingView& view) { return view.primaryButton()->isVisibleTo(&view); }

TEST(OnboardingView, EveryStepRendersWholeInBothAppearances) {
    test::ensureApplication();
    struct Scene {
        const char* name;
        int step;
        bool signedIn;
        std::vector<std::string> shown, hidden;
    } scenes[] = {
        {"welcome", 0, false,
         {"Sona vel.", "Começa sozinho", "Fica no seu computador", "Notas que se completam", "Começar"},
         {"Voltar"}},
        {"account-signed-out", 1, false,
         {"Entre na sua conta", "Entrar ou criar conta", "Google ou e-mail e senha. A página de login abre no navegador.",
          "Voltar"},
         {"Conectado", "Esperando o login no navegador…"}},
        {"account-signed-in", 1, true, {"Ana Souza", "ana@example.com", "Conectado", "Continuar"}, {"Entrar ou criar conta"}},
        {"permissions", 2, false,
         {"O que o Linux vai pedir", "Microfone", "Áudio do sistema", "Agenda", "Notificações", "Chaveiro",
          "Negou sem querer? Configurações do sistema › Privacidade e Segurança.", "Continuar"},
         {}},
        {"notes-key", 3, false, {"Notas com o Claude", "Chave da API da Anthropic", "Continuar"}, {}},
        {"ready", 4, true,
         {"Tudo pronto.", "Baixando o modelo de transcrição (1,5 GB)", "ana@example.com", "Gravar as calls sozinho",
          "Abrir o Sonavel"},
         {"Voltar"}},
    };
    for (const Scene& scene : scenes) {
        for (Appearance appearance : {Appearance::light, Appearance::dark}) {
            Recorder r;
            r.signedIn = scene.signedIn;
            if (scene.signedIn) r.email = "ana@example.com";
            r.claude = "/home/ana/.local/bin/claude";
            r.progress = 0.3;
            r.status = "Baixando o modelo de transcrição (1,5 GB)";
            r.answer(Permission::microphone, {true, {}});
            r.answer(Permission::calendar, {false, PermissionChecks::noCalendar});
            OnboardingView view(r.services(), {}, scene.step);
            Theme::setWindowAppearance(&view, appearance);
            test::showOffscreen(&view);
            ASSERT_TRUE(test::waitUntil([&] { return view.row(Permission::microphone)->granted(); }));
            ASSERT_TRUE(test::waitUntil([&] {
                return view.row(Permission::calendar)->shownText() == PermissionChecks::noCalendar;
            }));
            const std::string name = std::string("onboarding-") + scene.name +
                                     (appearance == Appearance::dark ? "-dark" : "-light");
            const QImage image = test::grabToArtefact(&view, name);
            EXPECT_EQ(image.size(), QSize(600, 560)) << name;
            EXPECT_EQ(image.pixelColor(2, 300), Theme::paper.resolve(appearance)) << name;
            const auto texts = test::visibleTexts(&view);
            for (const auto& t : scene.shown) EXPECT_TRUE(has(texts, t)) << name << ": " << t;
            for (const auto& t : scene.hidden) EXPECT_FALSE(has(texts, t)) << name << ": " << t;
            const auto clipped = test::clippedTexts(&view);
            EXPECT_TRUE(clipped.empty()) << name << ": " << ::testing::PrintToString(clipped);
            // Every part of the step lies inside the window.
            QWidget* step = view.stepWidget(view.step());
            const QRect placed(step->mapTo(&view, QPoint(0, 0)), step->size());
            EXPECT_TRUE(view.rect().contains(placed)) << name;
            EXPECT_LE(placed.bottom(), view.primaryButton()->mapTo(&view, QPoint(0, 0)).y()) << name;
        }
    }
}

TEST(OnboardingView, AccountStepWaitsForTheSignInThenMovesOn) {
    test::ensureApplication();
    Recorder r;
    OnboardingView view(r.services(), {}, 1);
    test::showOffscreen(&view);
    EXPECT_FALSE(primaryShown(view)) << "invisible until signed in";
    view.primaryAction();
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(view.step(), OnboardingFlow::account);

    QTest::mouseClick(view.signInButton(), Qt::LeftButton);
    QTest::mouseClick(view.signInButton(), Qt::LeftButton);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"signIn", "signIn"}));
    EXPECT_TRUE(has(test::visibleTexts(&view), "Esperando o login no navegador…"));

    // The callback arrives: signed in, the address published.
    r.signedIn = true;
    r.email = "ana@example.com";
    view.emailChanged();
    EXPECT_FALSE(has(test::visibleTexts(&view), "Esperando o login no navegador…"));
    EXPECT_TRUE(primaryShown(view));
    EXPECT_TRUE(has(test::visibleTexts(&view), "Conectado"));
    EXPECT_EQ(view.step(), OnboardingFlow::account) << "not at once";
    EXPECT_TRUE(test::waitUntil([&] { return view.step() == OnboardingFlow::permissions; }));
}

TEST(OnboardingView, AccountStepSaysWhenTheCloudSettingsAreMissing) {
    test::ensureApplication();
    Recorder r;
    OnboardingServices s = r.services();
    const std::string notice = FirebaseConfig::missingNotice();
    s.setupNotice = [&] { return std::optional<std::string>(notice); };
    OnboardingView view(s, {}, 1);
    test::showOffscreen(&view);
    EXPECT_TRUE(has(test::visibleTexts(&view), notice));
    EXPECT_FALSE(view.signInButton()->isEnabled());
    QTest::mouseClick(view.signInButton(), Qt::LeftButton);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(test::clippedTexts(&view).empty()) << ::testing::PrintToString(test::clippedTexts(&view));
    test::grabToArtefact(&view, "onboarding-account-without-settings");
}

TEST(OnboardingView, TheUsersMoveWithinTheWaitWins) {
    test::ensureApplication();
    Recorder r;
    r.signedIn = true;
    r.email = "ana@example.com";
    OnboardingView view(r.services(), {}, 1);
    test::showOffscreen(&view);
    EXPECT_TRUE(primaryShown(view)) << "already signed in: usable at once";
    view.emailChanged();
    QTest::mouseClick(view.backButton(), Qt::LeftButton);
    EXPECT_EQ(view.step(), OnboardingFlow::welcome);
    test::waitUntil([] { return false; }, 1500);
    EXPECT_EQ(view.step(), OnboardingFlow::welcome);

    // A sign-out on the account step moves nothing.
    OnboardingView again(r.services(), {}, 1);
    test::showOffscreen(&again);
    r.signedIn = false;
    r.email.reset();
    again.emailChanged();
    EXPECT_FALSE(primaryShown(again));
    test::waitUntil([] { return false; }, 1400);
    EXPECT_EQ(again.step(), OnboardingFlow::account);
}

TEST(OnboardingView, TheKeyStepStoresATrimmedKeyAndKeepsTheFieldAcrossSteps) {
    test::ensureApplication();
    Recorder r;
    OnboardingView view(r.services(), {}, 3);
    test::showOffscreen(&view);
    EXPECT_FALSE(has(test::visibleTexts(&view), "Encontrei o Claude Code neste computador. As notas vão usar ele; "
                                                "uma chave da API é opcional."));
    EXPECT_EQ(view.keyField()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(view.keyField()->text().isEmpty()) << "never shows a stored key";

    QTest::keyClicks(view.keyField(), "   ");
    QTest::keyClick(view.keyField(), Qt::Key_Return);  // Return belongs to "Continuar"
    EXPECT_EQ(view.step(), OnboardingFlow::ready);
    EXPECT_TRUE(r.keys.empty()) << "a blank key writes nothing";

    OnboardingView flow(r.services(), {}, 2);
    test::showOffscreen(&flow);
    flow.primaryAction();
    flow.keyField()->setText(QStringLiteral("  sk-ant-abc  "));
    flow.backAction();
    flow.primaryAction();
    EXPECT_EQ(flow.keyField()->text(), QStringLiteral("  sk-ant-abc  ")) << "the typed key survives going back";
    flow.primaryAction();
    EXPECT_EQ(flow.step(), OnboardingFlow::ready);
    EXPECT_EQ(r.keys, (std::vector<std::string>{"sk-ant-abc"})) << "stored trimmed as the step is left";

    // The secret store refuses: the step stays, says so, and the key is still in the field.
    r.keyWorks = false;
    OnboardingView refused(r.services(), {}, 3);
    test::showOffscreen(&refused);
    refused.keyField()->setText(QStringLiteral("sk-ant-abc"));
    refused.primaryAction();
    EXPECT_EQ(refused.step(), OnboardingFlow::notesKey);
    EXPECT_TRUE(has(test::visibleTexts(&refused), "Não consegui guardar a chave no chaveiro: no Secret Service"));
    EXPECT_EQ(refused.keyField()->text(), QStringLiteral("sk-ant-abc"));
    refused.keyField()->clear();
    refused.primaryAction();
    EXPECT_EQ(refused.step(), OnboardingFlow::ready) << "an empty field goes on without a key";

    r.claude = "/usr/local/bin/claude";
    OnboardingView found(r.services(), {}, 3);
    test::showOffscreen(&found);
    EXPECT_TRUE(has(test::visibleTexts(&found), "Encontrei o Claude Code neste computador. As notas vão usar ele; "
                                                "uma chave da API é opcional."));
}

// A keyring kept locked puts its password prompt up at the save of the key, and the save waits
// until someone answers it: a prompt nobody answers held the window, frozen, for good. The window
// goes on drawing and says what it waits for, a second press stores nothing more, and once the
// keyring answers the step moves on.
TEST(OnboardingView, AKeyringPromptNobodyAnswersDoesNotHoldTheWindow) {
    test::ensureApplication();
    auto prompt = test::unansweredPrompt();
    Recorder r;
    OnboardingServices s = r.services();
    s.storeKey = [prompt](const std::string&, std::string* error) {
        if (prompt->wait()) return true;
        *error = "no answer";
        return false;
    };
    OnboardingView view(s, {}, 3);
    test::showOffscreen(&view);
    view.keyField()->setText(QStringLiteral("sk-ant-abc"));
    view.primaryAction();
    ASSERT_FALSE(prompt->waitedOut()) << "the window waited for the keyring's prompt";
    EXPECT_EQ(view.step(), OnboardingFlow::notesKey);
    EXPECT_TRUE(has(test::visibleTexts(&view),
                    "Esperando o chaveiro do sistema guardar a chave (ele pode estar pedindo a senha)…"));
    view.primaryAction();
    prompt->answer();
    EXPECT_TRUE(test::waitUntil([&] { return view.step() == OnboardingFlow::ready; }, 60'000));
    EXPECT_EQ(prompt->callCount(), 1) << "a second press stored the key again";
    EXPECT_EQ(view.keyField()->text(), QStringLiteral("sk-ant-abc"));
}

// A keyring that never answers the save of the key held the flow on the notes step for good:
// "Continuar" did nothing while the save was pending. With the field emptied, the user goes on
// without a key, and nothing more is stored.
TEST(OnboardingView, WhileTheKeyringHasNotAnsweredAnEmptiedFieldGoesOnWithoutAKey) {
    test::ensureApplication();
    auto prompt = test::unansweredPrompt();
    Recorder r;
    OnboardingServices s = r.services();
    s.storeKey = [prompt](const std::string&, std::string* error) {
        if (prompt->wait()) return true;
        *error = "no answer";
        return false;
    };
    OnboardingView view(s, {}, 3);
    test::showOffscreen(&view);
    view.keyField()->setText(QStringLiteral("sk-ant-abc"));
    view.primaryAction();
    ASSERT_FALSE(prompt->waitedOut()) << "the window waited for the keyring's prompt";
    ASSERT_EQ(view.step(), OnboardingFlow::notesKey);
    // The save's own thread may reach the keyring only after the window stopped waiting for it.
    ASSERT_TRUE(test::pollUntil([&] { return prompt->callCount() == 1; }, std::chrono::seconds(30)));
    view.keyField()->setText(QStringLiteral("  "));
    view.primaryAction();
    EXPECT_EQ(view.step(), OnboardingFlow::ready) << "the flow waits for a keyring that does not answer";
    EXPECT_EQ(prompt->callCount(), 1) << "the emptied field was stored";
    prompt->answer();
}

// On a desktop without a tray (GNOME as installed) the main window carries the panel, and the
// closing notice must not send the user to a tray that is not there.
TEST(OnboardingView, TheClosingNoticeSaysWhereTheAppStays) {
    test::ensureApplication();
    for (const bool tray : {true, false}) {
        Recorder r;
        r.tray = tray;
        r.status = "modelos prontos";
        OnboardingView view(r.services(), {}, 4);
        test::showOffscreen(&view);
        QTest::keyClick(&view, Qt::Key_Return);
        ASSERT_EQ(r.notices.size(), 1u) << tray;
        const auto& [title, body] = r.notices[0];
        EXPECT_EQ(title.find("bandeja") != std::string::npos, tray) << title;
        EXPECT_EQ(body.rfind("Ele começa a gravar sozinho quando uma call pegar o microfone.", 0), 0u) << body;
        if (!tray) {
            EXPECT_EQ(title, "O Sonavel continua aberto");
            EXPECT_NE(body.find("Fechar a janela não o encerra"), std::string::npos) << body;
        }
    }
}

TEST(OnboardingView, FinishRunsInOrderAndTheReadyStepFollowsTheModel) {
    test::ensureApplication();
    Recorder r;
    r.progress = 1.0;
    r.status = "modelos prontos";
    std::vector<std::string>* calls = &r.calls;
    auto view = std::make_unique<OnboardingView>(r.services(), [calls] { calls->push_back("onFinish"); }, 4);
    test::showOffscreen(view.get());
    EXPECT_TRUE(has(test::visibleTexts(view.get()), "Modelos de transcrição prontos."));
    EXPECT_FALSE(view->modelBar()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->modelSpinner()->isVisibleTo(view.get()));
    r.progress = 0.3;
    r.status = "Baixando o modelo de transcrição (1,5 GB)";
    view->refreshContent();
    auto* bar = view->modelBar();
    EXPECT_TRUE(bar->isVisibleTo(view.get()));
    EXPECT_DOUBLE_EQ(bar->value(), 0.3);
    EXPECT_EQ(bar->width(), 320);

    EXPECT_TRUE(view->autoRecordSwitch()->isChecked());
    QTest::mouseClick(view->autoRecordSwitch(), Qt::LeftButton);
    EXPECT_FALSE(r.autoRecord);

    r.calls.clear();
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"onboarded", "permissionsDone", "onFinish", "showMain", "notify"}));
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(r.notices[0].first, "O Sonavel está na bandeja do sistema");
    EXPECT_EQ(r.notices[0].second, "Ele começa a gravar sozinho quando uma call pegar o microfone.");
}

TEST(OnboardingView, PermissionRowsFollowTheChecksAndTheirRequests) {
    test::ensureApplication();
    Recorder r;
    r.answer(Permission::microphone, {true, {}});
    r.answer(Permission::calendar, {false, PermissionChecks::noCalendar});
    r.answer(Permission::notifications, {true, {}});
    r.answer(Permission::secrets, {false, PermissionChecks::noSecrets});
    r.answer(Permission::systemAudio, {false, PermissionChecks::noSystemAudio});
    OnboardingView view(r.services(), {}, 2);
    test::showOffscreen(&view);
    auto row = [&](Permission p) { return view.row(p); };
    ASSERT_TRUE(test::waitUntil([&] {
        return row(Permission::microphone)->granted() && row(Permission::notifications)->granted() &&
               row(Permission::secrets)->shownText() == PermissionChecks::noSecrets;
    }));
    EXPECT_FALSE(row(Permission::systemAudio)->granted()) << "asked only when pressed";
    EXPECT_EQ(row(Permission::systemAudio)->shownText(), "Para ouvir as outras pessoas da call, sem robô.");
    EXPECT_EQ(row(Permission::calendar)->shownText(), PermissionChecks::noCalendar);
    EXPECT_TRUE(row(Permission::calendar)->allowButton()->isVisibleTo(&view));

    // The system-audio request shows as made at once, and goes back when the capture failed.
    QTest::mouseClick(row(Permission::systemAudio)->allowButton(), Qt::LeftButton);
    EXPECT_TRUE(row(Permission::systemAudio)->granted());
    EXPECT_TRUE(test::waitUntil([&] { return !row(Permission::systemAudio)->granted(); }));
    EXPECT_EQ(row(Permission::systemAudio)->shownText(), PermissionChecks::noSystemAudio);

    // The calendar comes up; its request tells the calendar reader.
    r.answer(Permission::calendar, {true, {}});
    QTest::mouseClick(row(Permission::calendar)->allowButton(), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return row(Permission::calendar)->granted(); }));
    EXPECT_TRUE(has(r.calls, "calendar granted"));
    EXPECT_TRUE(row(Permission::calendar)->grantedLabel()->isVisibleTo(&view));

    // Nothing here blocks the flow.
    view.primaryAction();
    EXPECT_EQ(view.step(), OnboardingFlow::notesKey);
}

}  // namespace
}  // namespace sonavel
