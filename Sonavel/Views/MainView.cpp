#include "Sonavel/Views/MainView.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextEdit>
#include <QPainter>
#include <QSplitter>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Theme/BirdMark.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Spinner.h"
#include "Sonavel/Theme/TabOrder.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/Sidebar.h"

namespace sonavel {

namespace {

// The paper behind the detail column.
class PaperColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::paper.in(this));
    }
};

TextLabel* centredText(const QString& text, QFont font, ThemeColor color, QWidget* parent) {
    auto* label = new TextLabel(text, font, color, parent);
    label->setMaxLines(0);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

TextLabel* titleText(const QString& text, double size, QWidget* parent) {
    auto* label = new TextLabel(text, Theme::serifFont(size, QFont::DemiBold), Theme::ink, parent);
    label->setFixedToContent(true);
    return label;
}

// Whether keys on this widget are typing text into it.
bool takesTyping(QWidget* widget) {
    if (auto* line = qobject_cast<QLineEdit*>(widget)) return !line->isReadOnly();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) return !plain->isReadOnly();
    if (auto* rich = qobject_cast<QTextEdit*>(widget)) return !rich->isReadOnly();
    return false;
}

std::optional<std::string> liveIDOf(AppState& state) {
    if (RecordingSession* s = state.session()) return s->meeting().id;
    return std::nullopt;
}

}  // namespace

// --- the sign-in gate

LoginGate::LoginGate(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(14);
    column->addWidget(new BirdMark(84, this), 0, Qt::AlignHCenter);
    column->addWidget(titleText(QStringLiteral("Entre para usar o Sonavel"), 28, this), 0, Qt::AlignHCenter);
    auto* body = centredText(QStringLiteral("As suas reuniões ficam na sua conta e voltam em qualquer computador em "
                                            "que você entrar."),
                             Theme::font(13), Theme::muted, this);
    body->setMaximumWidth(420);
    body->setMinimumWidth(std::min(420, body->naturalWidth()));
    column->addWidget(body, 0, Qt::AlignHCenter);
    button_ = new CapsuleButton(QStringLiteral("Entrar ou criar conta"), PrimaryButtonStyle{}.look(),
                                std::string("person.crop.circle"));
    button_->setParent(this);
    button_->setFixedWidth(240 + button_->look().padding.left() + button_->look().padding.right());
    button_->setExpanding(true);
    column->addSpacing(6);
    column->addWidget(button_, 0, Qt::AlignHCenter);

    waitingRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(waitingRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new Spinner(14, waitingRow_), 0, Qt::AlignVCenter);
    auto* waitingText = new TextLabel(QStringLiteral("Esperando o login no navegador…"), Theme::font(12), Theme::muted,
                                      waitingRow_);
    waitingText->setFixedToContent(true);
    row->addWidget(waitingText, 0, Qt::AlignVCenter);
    waitingRow_->hide();
    column->addWidget(waitingRow_, 0, Qt::AlignHCenter);
    notice_ = centredText({}, Theme::font(12), Theme::muted, this);
    notice_->setMaximumWidth(420);
    notice_->hide();
    column->addWidget(notice_, 0, Qt::AlignHCenter);
    outer->addLayout(column);
    outer->addStretch(1);

    // Pressing again starts another sign-in; the waiting line stays.
    connect(button_, &QAbstractButton::clicked, this, [this] {
        waiting_ = true;
        waitingRow_->show();
        emit signInRequested();
    });
}

void LoginGate::setNotice(const std::optional<std::string>& notice) {
    notice_->setVisible(notice.has_value());
    notice_->setText(notice ? QString::fromStdString(*notice) : QString());
    if (notice) notice_->setMinimumWidth(std::min(420, notice_->naturalWidth()));
    button_->setEnabled(!notice);
}

void LoginGate::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::paper.in(this));
}

// --- the greeting

EmptyState::EmptyState(AppState& state, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    // The group stays together, centred in whatever room it is given.
    column->addStretch(1);
    column->addWidget(new BirdMark(84, this), 0, Qt::AlignHCenter);
    column->addWidget(titleText(QStringLiteral("Sona vel."), 30, this), 0, Qt::AlignHCenter);
    // One text of two lines, each centred.
    auto* lines = new QVBoxLayout;
    lines->setSpacing(0);
    for (const char* line : {"Entre numa call e o Sonavel começa sozinho.", "Tudo é transcrito aqui no seu computador."}) {
        auto* label = new TextLabel(QString::fromUtf8(line), Theme::font(13), Theme::muted, this);
        label->setFixedToContent(true);
        lines->addWidget(label, 0, Qt::AlignHCenter);
    }
    column->addLayout(lines);
    column->addSpacing(6);
    button_ = new CapsuleButton(QStringLiteral("Gravar agora"), PrimaryButtonStyle{}.look(),
                                std::string("record.circle"), this);
    column->addWidget(button_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // The new recording is selected by the main view when the session appears.
    connect(button_, &QAbstractButton::clicked, this, [&state] { state.start("manual"); });
}

// --- the main view

MainView::Hooks& MainView::defaultHooks() {
    static Hooks hooks;
    return hooks;
}

MainView::MainView(AppState& state, Hooks hooks, QWidget* parent)
    : QWidget(parent), state_(state), hooks_(std::move(hooks)) {
    screens_ = new QStackedLayout(this);
    screens_->setContentsMargins(0, 0, 0, 0);

    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setChildrenCollapsible(false);
    split_->setHandleWidth(1);
    sidebar_ = new Sidebar(state_, split_);
    column_ = new PaperColumn(split_);
    columnLayout_ = new QVBoxLayout(column_);
    columnLayout_->setContentsMargins(0, 0, 0, 0);
    split_->addWidget(sidebar_);
    split_->addWidget(column_);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({Sidebar::idealWidth, width - Sidebar::idealWidth});
    screens_->addWidget(split_);

    connect(sidebar_, &Sidebar::selectionRequested, this, &MainView::setSelection);
    connect(&state_, &AppState::meetingsChanged, this, &MainView::updateDetail);
    connect(&state_, &AppState::sessionChanged, this, &MainView::sessionChanged);
    if (hooks_.account) {
        for (auto signal : {&Cloud::emailChanged, &Cloud::nameChanged})
            connect(hooks_.account, signal, this, &MainView::accountChanged);
    }
    liveID_ = liveIDOf(state_);
    resize(width, height);
    accountChanged();
    if (!showsGate()) appear();
}

MainView::~MainView() = default;

bool MainView::showsGate() const { return gate_ && screens_->currentWidget() == gate_; }

MeetingDetail* MainView::meetingDetail() const { return qobject_cast<MeetingDetail*>(detail_.data()); }

void MainView::accountChanged() {
    const bool signedIn = hooks_.signedIn && hooks_.signedIn();
    if (!signedIn) {
        if (!gate_) {
            // A new gate every time the user is signed out: it starts without the waiting line.
            gate_ = new LoginGate(this);
            connect(gate_, &LoginGate::signInRequested, this, [this] {
                if (hooks_.signIn) hooks_.signIn();
            });
            screens_->addWidget(gate_);
        }
        gate_->setNotice(hooks_.setupNotice ? hooks_.setupNotice() : std::nullopt);
        screens_->setCurrentWidget(gate_);
        return;
    }
    if (gate_) {
        screens_->removeWidget(gate_);
        gate_->deleteLater();
        gate_ = nullptr;
        screens_->setCurrentWidget(split_);
        appear();
        if (isVisible()) focusSearch();
    }
}

void MainView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!showsGate()) focusSearch();
}

void MainView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The window closed, or the app quits (every window is hidden, then the event loop ends): the
    // typing in progress is stored now, as when the pane is left for another meeting.
    if (MeetingDetail* pane = meetingDetail(); pane && (pane->notesPending() || pane->titlePending())) pane->save();
}

void MainView::focusSearch() {
    QWidget* focused = window()->focusWidget();
    // The column holds the keys only while typing cut off by a pane that went would land elsewhere.
    if (focused && focused != window() && focused != column_ && split_->isAncestorOf(focused)) return;
    sidebar_->searchField()->edit()->setFocus(Qt::OtherFocusReason);
}

void MainView::showRecording() {
    const std::optional<std::string> live = liveIDOf(state_);
    if (!live || showsGate()) return;
    if (selection_ != live) setSelection(live);
    if (auto* view = qobject_cast<LiveView*>(detail_.data())) view->notesEditor()->setFocus(Qt::OtherFocusReason);
}

void MainView::holdClicks(QWidget* pane) {
    pane->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // Counted once the event loop is back: the stop's own work may hold it while the click waits.
    QPointer<QWidget> held(pane);
    QTimer::singleShot(0, pane, [held] {
        QTimer::singleShot(QApplication::doubleClickInterval(), held, [held] {
            if (held) held->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        });
    });
}

void MainView::appear() { setSelection(selectionOnAppear(liveIDOf(state_), state_.meetings())); }

void MainView::setSelection(const std::optional<std::string>& id) {
    selection_ = id;
    sidebar_->setSelection(id);
    updateDetail();
}

void MainView::sessionChanged() {
    const std::optional<std::string> live = liveIDOf(state_);
    const bool started = live && live != liveID_;
    liveID_ = live;
    recordingChanging_ = true;
    if (started) setSelection(live);
    else updateDetail();
    recordingChanging_ = false;
}

void MainView::updateDetail() {
    const DetailChoice choice = detailChoice(selection_, liveIDOf(state_), state_.meetings());
    RecordingSession* session = state_.session();
    std::string id;
    if (choice.kind == DetailKind::meeting) id = state_.meetings()[choice.index].id;
    if (choice.kind == DetailKind::live) id = session->meeting().id;
    // The same meeting keeps its pane (and the pane its state); the same recording its live view.
    if (detail_ && choice.kind == shownKind_) {
        if (choice.kind == DetailKind::empty) return;
        if (choice.kind == DetailKind::meeting && id == shownID_) return;
        if (choice.kind == DetailKind::live && session == shownSession_) return;
    }
    if (MeetingDetail* old = meetingDetail()) old->savePendingLater();
    // The call ended while the user typed its notes: they go on typing in the same meeting's notes
    // editor, from the text they typed (the list may not hold it yet).
    std::optional<QString> liveNotesTyped;
    // Where the user was typing: in the middle of the notes (a word added to an earlier line),
    // the next keys go there too, not to the end.
    int liveAnchor = 0, livePosition = 0;
    if (auto* live = qobject_cast<LiveView*>(detail_.data());
        live && choice.kind == DetailKind::meeting && id == shownID_ && window()->focusWidget() == live->notesEditor()) {
        liveNotesTyped = live->notesEditor()->toPlainText();
        const QTextCursor typing = live->notesEditor()->textCursor();
        liveAnchor = typing.anchor();
        livePosition = typing.position();
    }
    // The pane that goes may hold the keyboard (notes being typed as a call starts or ends).
    // Hidden, it would hand the keys to the next widget in line, often "Gravar agora", which the
    // next Return for a new line presses. The keys go to the search field, unless the user is
    // typing there: the rest of the word would become a search that hides the list, kept after
    // the call. Then the column holds the keys, and what is typed there goes nowhere.
    if (detail_) {
        QWidget* focused = window()->focusWidget();
        if (focused && detail_->isAncestorOf(focused)) {
            if (takesTyping(focused) && window()->isActiveWindow()) column_->setFocus(Qt::OtherFocusReason);
            else sidebar_->searchField()->edit()->setFocus(Qt::OtherFocusReason);
        }
    }
    // The recording began or ended under the pointer: the pane that comes takes the place of the
    // one the user was clicking, and its buttons lie where the other's were ("Parar" where the
    // meeting's "Ações" is). The second click of a double click on "Parar", or a click aimed at
    // the meeting as the call check started a recording, must not press them. A pane the user
    // chose takes clicks at once.
    const bool recordingSwap =
        recordingChanging_ && detail_ && (shownKind_ == DetailKind::live || choice.kind == DetailKind::live);
    if (detail_) {
        columnLayout_->removeWidget(detail_);
        detail_->hide();
        detail_->deleteLater();
    }
    shownKind_ = choice.kind;
    shownID_ = id;
    shownSession_ = choice.kind == DetailKind::live ? session : nullptr;
    QWidget* made = nullptr;
    switch (choice.kind) {
        case DetailKind::empty: {
            made = new QWidget(column_);
            auto* centre = new QVBoxLayout(made);
            centre->addStretch(1);
            centre->addWidget(new EmptyState(state_, made), 0, Qt::AlignHCenter);
            centre->addStretch(1);
            break;
        }
        case DetailKind::live:
            made = new LiveView(state_, *session, column_);
            break;
        case DetailKind::meeting:
            made = new MeetingDetail(state_, state_.meetings()[choice.index], 0, column_);
            break;
    }
    detail_ = made;
    columnLayout_->addWidget(made);
    // Made after the rest of the window (the panel a window without a tray carries on its right,
    // say), the pane would take the keys after all of it: it takes them after the sidebar, where
    // it stands.
    followInTabOrder(lastTabStopIn(sidebar_), made);
    made->show();
    if (recordingSwap) holdClicks(made);
    if (auto* pane = meetingDetail(); pane && liveNotesTyped) {
        pane->setNotesOpen(true);
        QPlainTextEdit* editor = pane->notesTab()->editor();
        // A list older than the last keystrokes: they are the pane's typing in progress, which its
        // refreshes keep until the stored notes are the same.
        if (editor->toPlainText() != *liveNotesTyped) editor->setPlainText(*liveNotesTyped);
        QTextCursor typing(editor->document());
        const int end = editor->document()->characterCount() - 1;
        typing.setPosition(std::clamp(liveAnchor, 0, end));
        typing.setPosition(std::clamp(livePosition, 0, end), QTextCursor::KeepAnchor);
        editor->setTextCursor(typing);
        editor->ensureCursorVisible();
        editor->setFocus(Qt::OtherFocusReason);
        pane->ensureWidgetVisible(editor);
    }
}

}  // namespace sonavel
