/*
 * Connects the recording state, the settings and the account to the menu panels, the tray popup
 * and the recording pill. Changes flow one way: a signal or a settings notification leads to
 * refresh, which collects a fresh snapshot for each living panel and has it rendered. User actions
 * flow back through the panel, card and pill signals to the state, the settings or the caller's
 * action functions. Panels are held weakly, so they may be destroyed at any time between
 * refreshes.
 */
#include "Sonavel/Views/ShellController.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>

#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Pill/RecordingPill.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Session/Session.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/MenuPanelModel.h"
#include "Sonavel/Views/RecordingCard.h"
#include "Sonavel/Views/TrayPanel.h"

namespace sonavel {

namespace {

QString titleOf(RecordingSession& recording) { return QString::fromStdString(recording.meeting().title); }

}  // namespace

ShellController::ShellController(AppState& state, Settings& settings, Cloud* cloud, Reads reads, Actions actions,
                                 QObject* parent)
    : QObject(parent), state_(state), settings_(settings), cloud_(cloud), reads_(std::move(reads)),
      actions_(std::move(actions)) {
    // Session changes have their own handler because the tray must follow them too; the signals
    // below affect panel content alone.
    connect(&state_, &AppState::sessionChanged, this, &ShellController::sessionChanged);
    for (auto signal : {&AppState::processingChanged, &AppState::modelProgressChanged, &AppState::engineStatusChanged,
                        &AppState::nextEventChanged, &AppState::hearsCallsChanged})
        connect(&state_, signal, this, &ShellController::refresh);
    if (cloud_) {
        for (auto signal : {&Cloud::emailChanged, &Cloud::statusChanged, &Cloud::syncingChanged})
            connect(cloud_, signal, this, &ShellController::refresh);
    }
    // Settings tell before they change, from the changing thread: refresh afterwards, here.
    QPointer<ShellController> self(this);
    settingsToken_ = settings_.subscribe([self] {
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                // Several notifications in a row collapse into one redraw. Of three queued
                // together, the first raises the flag and queues the refresh behind the others,
                // which then find the flag up and return. The flag is touched on the application's
                // thread, so it needs no lock.
                if (!self || self->refreshQueued_) return;
                self->refreshQueued_ = true;
                QMetaObject::invokeMethod(
                    self,
                    [self] {
                        // Lowered before refreshing, so a setting changed during the refresh
                        // queues another one instead of being lost.
                        self->refreshQueued_ = false;
                        self->refresh();
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    });
}

// Uses the settings reference, so the settings must outlive the controller.
ShellController::~ShellController() { settings_.unsubscribe(settingsToken_); }

// Fills in the functions through which the state reaches the pill and the clipboard. showPill
// captures the controller directly, so the controller must live as long as that function can be
// called.
void ShellController::installModelHooks() {
    AppServices& services = state_.services();
    services.showPill = [this](RecordingSession& recording) {
        Session* session = recording.session();
        // A recording without a session still gets a pill: its clock starts now and no level
        // updates are connected.
        PillView* view = RecordingPill::shared().show(
            titleOf(recording), session ? session->runningTime() : RunningTime(sonavel::now()));
        if (!session) return;
        // Levels come from the session's own thread; read them here only while it still runs.
        connect(session, &Session::levelsChanged, view, [this, session, view] {
            RecordingSession* current = state_.session();
            if (current && current->session() == session) view->setLevels(session->micLevel(), session->callLevel());
        });
    };
    services.hidePill = [] { RecordingPill::shared().hide(); };
    services.copyText = [](const std::string& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) return false;
        clipboard->setText(QString::fromStdString(text));
        return true;
    };
    RecordingPill& pill = RecordingPill::shared();
    // "Abrir as notas" during a call opens this call's notes, not the meeting the window last showed.
    connect(&pill, &RecordingPill::openNotesRequested, this, [this] {
        if (actions_.showRecording) actions_.showRecording();
        else if (actions_.showMain) actions_.showMain();
    });
    connect(&pill, &RecordingPill::stopRequested, this, [this] { state_.stop(false); });
}

// Registers the panel, connects its requests and fills it at once, so it does not stay blank until
// the next change. Optional actions are tested when the request comes, so a missing one makes its
// button do nothing.
void ShellController::attach(MenuPanel* panel) {
    panels_.emplace_back(panel);
    connect(panel, &MenuPanel::startRequested, this, [this] { state_.start("manual"); });
    connect(panel, &MenuPanel::finishSetupRequested, this, [this] {
        if (actions_.showOnboarding) actions_.showOnboarding();
    });
    connect(panel, &MenuPanel::openMainRequested, this, [this] {
        if (actions_.showMain) actions_.showMain();
    });
    connect(panel, &MenuPanel::autoRecordChanged, this, [this](bool on) { settings_.setAutoRecord(on); });
    connect(panel, &MenuPanel::settingsRequested, this, [this] {
        if (actions_.showSettings) actions_.showSettings();
    });
    connect(panel, &MenuPanel::quitRequested, this, [this] {
        if (actions_.quit) actions_.quit();
    });
    connect(panel, &MenuPanel::signInRequested, this, [this] {
        if (cloud_) cloud_->signIn();
    });
    refreshPanel(panel);
}

// The popup's inner panel is attached like a standalone one, so refresh covers it as well. What is
// added here concerns the popup itself.
void ShellController::attach(TrayPanel* tray) {
    tray_ = tray;
    MenuPanel* panel = tray->panel();
    attach(panel);
    // Drawn again just before it opens, which also asks for the next calendar event anew.
    connect(tray, &TrayPanel::aboutToShow, this, [this, panel] { refreshPanel(panel); });
    // Opening a window or quitting closes the popup first.
    for (auto signal : {&MenuPanel::finishSetupRequested, &MenuPanel::openMainRequested, &MenuPanel::settingsRequested,
                        &MenuPanel::signInRequested})
        connect(panel, signal, tray, &TrayPanel::hidePanel);
    // sessionChanged reports later changes, so a recording already running has to be shown here.
    tray->setRecording(state_.recording());
}

void ShellController::refresh() {
    std::erase_if(panels_, [](const QPointer<MenuPanel>& p) { return p.isNull(); });
    for (const auto& panel : panels_) refreshPanel(panel);
}

void ShellController::refreshPanel(MenuPanel* panel) {
    if (!panel) return;
    PanelInputs in;
    in.recording = state_.recording();
    in.autoRecord = settings_.autoRecord();
    in.hearsCalls = state_.hearsCalls();
    // Without a signedIn function the user counts as signed out, which also keeps the calendar
    // from being read.
    in.signedIn = reads_.signedIn && reads_.signedIn();
    in.onboarded = settings_.onboarded();
    // Only the start group shows the next call: the calendar is read only then, on a worker; the
    // panel shows the last answer and is drawn again when a new one differs.
    if (!in.recording && in.signedIn) {
        state_.refreshNextEvent();
        if (const auto& next = state_.upcomingEvent()) in.nextCall = NextCall{next->title, next->start};
    }
    in.processing = !state_.processing().empty();
    in.modelProgress = state_.modelProgress();
    in.engineStatus = state_.engineStatus().toStdString();
    AccountInputs account;
    account.signedIn = in.signedIn;
    if (cloud_) {
        account.email = cloud_->email();
        account.status = cloud_->status();
        account.syncing = cloud_->syncing();
    }
    updateCard(panel);
    panel->render(panelContent(in), accountContent(account, cloud_ ? cloud_->setupNotice() : std::nullopt),
                  in.autoRecord);
}

// Matches the panel's card to the current recording: none removes it, the same recording keeps it,
// and another one gets a new card. Keeping it matters because refresh runs often, and a rebuilt
// card would lose its state.
void ShellController::updateCard(MenuPanel* panel) {
    RecordingSession* recording = state_.session();
    if (!recording) {
        panel->setRecordingCard(nullptr);
        return;
    }
    QWidget* existing = panel->recordingCard();
    // The recording's address is stored on the card as an identity mark. It is compared and never
    // followed, so a stale one does no harm by being read.
    if (existing && existing->property("recording").value<void*>() == static_cast<void*>(recording)) return;
    Session* session = recording->session();
    auto* card = new RecordingCard(titleOf(*recording),
                                   session ? session->runningTime() : RunningTime(sonavel::now()));
    card->setProperty("recording", QVariant::fromValue(static_cast<void*>(recording)));
    connect(card, &RecordingCard::stopRequested, this, [this] { state_.stop(false); });
    connect(card, &RecordingCard::copyNoticeRequested, this, [this] { state_.copyNotice(); });
    // Discarding is the one request that passes true; the stop buttons on the card and the pill
    // pass false.
    connect(card, &RecordingCard::discardRequested, this, [this] { state_.stop(true); });
    if (session) {
        connect(session, &Session::levelsChanged, card, [this, session, card] {
            RecordingSession* current = state_.session();
            if (current && current->session() == session) card->setLevels(session->micLevel(), session->callLevel());
        });
    }
    panel->setRecordingCard(card);
}

// The tray is updated separately because refresh deals with panels, not with the tray's recording
// mark.
void ShellController::sessionChanged() {
    if (tray_) tray_->setRecording(state_.recording());
    refresh();
}

}  // namespace sonavel
