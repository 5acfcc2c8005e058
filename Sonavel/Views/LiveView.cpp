#include "Sonavel/Views/LiveView.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "Sonavel/Session/AppState.h"
#include "Sonavel/Session/Session.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Theme/Avatar.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/CardFrame.h"
#include "Sonavel/Theme/Elapsed.h"
#include "Sonavel/Theme/KeyFocusButton.h"
#include "Sonavel/Theme/KeyFocusFrame.h"
#include "Sonavel/Theme/LevelMeter.h"
#include "Sonavel/Theme/NotesEditor.h"
#include "Sonavel/Theme/PulsingDot.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/Symbols.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/Placeholder.h"
#include "Sonavel/Views/Turns.h"

namespace sonavel {

namespace {

constexpr int maxAvatars = 6;
constexpr int titleLines = 3;

TextLabel* smallCapsTitle(const QString& text, QWidget* parent) {
    auto* label = new TextLabel(text, Theme::smallCaps(Theme::font(11, QFont::DemiBold)), Theme::muted, parent);
    label->setFixedToContent(true);
    return label;
}

// The trash symbol as a plain button in red.
class TrashButton : public KeyFocusButton {
public:
    explicit TrashButton(QWidget* parent) : KeyFocusButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Parar e apagar"));
        // Drawn as a symbol alone: a screen reader would read a nameless button.
        setAccessibleName(toolTip());
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const int side = Symbols::box(15) + 8;
        return {side, side};
    }

protected:
    // It deletes the recording with no question.
    bool pressedByReturnOnly() const override { return true; }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(isDown() ? 0.6 : 1.0);
        Symbols::draw(painter, "trash", QRectF(rect()), 15, Theme::red.in(this));
        painter.setOpacity(1.0);
        paintKeyFocus(painter, QRectF(rect()), 6, Theme::red.in(this));
    }
};

}  // namespace

LiveView::LiveView(AppState& state, RecordingSession& recording, QWidget* parent) : QWidget(parent) {
    // The pane paints its own paper: whatever the column showed before (a meeting, the greeting)
    // must not stay on screen under its translucent parts.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const Meeting meeting = recording.meeting();
    Session* session = recording.session();
    RunningTime origin = session ? session->runningTime() : RunningTime(meeting.startedAt);

    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(sidePadding, 44, sidePadding, 24);
    body->setSpacing(16);

    // Header: status, title, people and meters; the actions on the right.
    auto* header = header_ = new QHBoxLayout;
    header->setSpacing(12);
    auto* info = new QVBoxLayout;
    info->setSpacing(8);
    auto* status = status_ = new QHBoxLayout;
    status->setSpacing(8);
    status->addWidget(new PulsingDot(Theme::red, this), 0, Qt::AlignVCenter);
    auto* recordingLabel = new TextLabel(QStringLiteral("GRAVANDO"), Theme::smallCaps(Theme::font(11, QFont::DemiBold)),
                                         Theme::red, this);
    recordingLabel->setFixedToContent(true);
    status->addWidget(recordingLabel, 0, Qt::AlignVCenter);
    clock_ = new Elapsed(std::move(origin), Theme::font(12, QFont::Medium), Theme::muted, this);
    clock_->setFixedToContent(true);
    status->addWidget(clock_, 0, Qt::AlignVCenter);
    status->addStretch(1);
    info->addLayout(status);
    // Where even the status line cannot hold the actions whole (a window carrying the panel, on
    // 1366 x 768 at 150 %), they take a row of their own; empty, the row takes no room.
    actionsRow_ = new QHBoxLayout;
    actionsRow_->addStretch(1);
    info->addLayout(actionsRow_);
    title_ = new TextLabel({}, Theme::serifFont(30, QFont::DemiBold), Theme::ink, this);
    // An invite's title can be a paragraph: unbounded, it pushed the notes and the transcript
    // below the window, which then grew past the screen.
    title_->setMaxLines(titleLines);
    info->addWidget(title_);
    auto* people = people_ = new QHBoxLayout;
    people->setSpacing(10);
    avatarRow_ = new QWidget(this);
    avatars_ = new QHBoxLayout(avatarRow_);
    avatars_->setContentsMargins(0, 0, 0, 0);
    avatars_->setSpacing(-7);
    people->addWidget(avatarRow_, 0, Qt::AlignVCenter);
    mic_ = new MeterLabel(QStringLiteral("Você"), 0, this);
    call_ = new MeterLabel(QStringLiteral("Call"), 0, this);
    people->addWidget(mic_, 0, Qt::AlignVCenter);
    people->addWidget(call_, 0, Qt::AlignVCenter);
    people->addStretch(1);
    info->addLayout(people);
    header->addLayout(info, 1);

    actions_ = new QWidget(this);
    auto* actions = new QHBoxLayout(actions_);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    copy_ = new CapsuleButton(QStringLiteral("Copiar aviso"), QuietButtonStyle{}.look(), std::nullopt, actions_);
    stop_ = new CapsuleButton(QStringLiteral("Parar"), PrimaryButtonStyle{Theme::ink, Theme::paper}.look(), std::nullopt,
                              actions_);
    discard_ = new TrashButton(actions_);
    // A click leaves the keyboard where it was: after "Copiar aviso" the typing goes on in the
    // notes, not into the button (where a space would copy the notice again).
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(copy_), static_cast<QAbstractButton*>(stop_), discard_})
        button->setFocusPolicy(Qt::TabFocus);
    actions->addWidget(copy_, 0, Qt::AlignVCenter);
    actions->addWidget(stop_, 0, Qt::AlignVCenter);
    actions->addWidget(discard_, 0, Qt::AlignVCenter);
    header->addWidget(actions_, 0, Qt::AlignTop);
    body->addLayout(header);

    // The notes on the left, the live transcript on the right; the divider can be dragged.
    auto* split = split_ = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);

    auto* left = notesPane_ = new QWidget(split);
    left->setMinimumWidth(notesMinimumWidth);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 10, 0);
    leftColumn->setSpacing(8);
    const QString notesTitle = QStringLiteral("Suas notas");
    leftColumn->addWidget(smallCapsTitle(notesTitle, left));
    auto* card = new CardFrame(14, left);
    auto* cardLayout = new QGridLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    notes_ = new NotesEditor(card);
    notes_->setFrameShape(QFrame::NoFrame);
    notes_->setFont(Theme::font(15));
    notes_->viewport()->setAutoFillBackground(false);
    notes_->setAttribute(Qt::WA_TranslucentBackground);
    notes_->document()->setDocumentMargin(12);
    // A screen reader reads the editor the keys are in, not the title beside it.
    notes_->setAccessibleName(notesTitle);
    cardLayout->addWidget(notes_, 0, 0);
    notesPlaceholder_ = new TextLabel(QStringLiteral("Anote só o que importa.") + QChar(QChar::LineSeparator) +
                                          QStringLiteral("O Sonavel completa o resto quando a call acabar."),
                                      Theme::font(15), Theme::faint, card);
    notesPlaceholder_->setMaxLines(0);
    notesPlaceholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Where the editor's first line starts (its document margin): the placeholder reads as the
    // text the user is about to type.
    auto* placeholderBox = new QVBoxLayout;
    const int inset = int(notes_->document()->documentMargin()) + notes_->frameWidth();
    placeholderBox->setContentsMargins(inset, inset, inset, inset);
    placeholderBox->addWidget(notesPlaceholder_);
    placeholderBox->addStretch(1);
    cardLayout->addLayout(placeholderBox, 0, 0);
    leftColumn->addWidget(card, 1);

    auto* right = transcriptPane_ = new QWidget(split);
    right->setMinimumWidth(transcriptMinimumWidth);
    auto* rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(10, 0, 0, 0);
    rightColumn->setSpacing(8);
    auto* liveHeader = new QHBoxLayout;
    liveHeader->setSpacing(6);
    const QString liveTitle = QStringLiteral("Ao vivo");
    liveHeader->addWidget(smallCapsTitle(liveTitle, right));
    auto* delay = new TextLabel(QStringLiteral("chega com uns 30 s de atraso"), Theme::font(11), Theme::faint, right);
    // On a narrow column (1366 x 768 at 200 %) the note goes on a second line rather than be cut.
    delay->setMaxLines(2);
    liveHeader->addWidget(delay, 1);
    rightColumn->addLayout(liveHeader);
    scroll_ = new QScrollArea(right);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAccessibleName(liveTitle);
    // At each segment its height is asked at its natural width, which moves as rows come: it tells
    // the height where it stands instead, and no earlier row is measured again.
    auto* content = new WrappedColumn;
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto* contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(0, 0, 0, 0);
    contentColumn->setSpacing(12);
    livePlaceholder_ =
        new Placeholder("waveform", QStringLiteral("Ouvindo… as primeiras falas aparecem em instantes."), content);
    contentColumn->addWidget(livePlaceholder_);
    conversation_ = new Conversation(content, 12);
    conversation_->setBuildsFromEnd(true);
    contentColumn->addWidget(conversation_);
    contentColumn->addStretch(1);
    scroll_->setWidget(content);
    // The scroll area turns its content's background filling on; a translucent content that
    // claims to fill its background is taken as opaque, and nothing would paint under the turns.
    content->setAutoFillBackground(false);
    rightColumn->addWidget(scroll_, 1);
    // Ctrl+Tab out of the notes lands here, where the arrows and Page Up read back: the scroll
    // area shows no frame of its own.
    new KeyFocusFrame(scroll_, 8, Theme::ink);
    split->addWidget(left);
    split->addWidget(right);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    body->addWidget(split, 1);

    // Each action is one call into the application model.
    AppState* model = &state;
    connect(copy_, &QAbstractButton::clicked, this, [model] { model->copyNotice(); });
    connect(stop_, &QAbstractButton::clicked, this, [model] { model->stop(false); });
    connect(discard_, &QAbstractButton::clicked, this, [model] { model->stop(true); });

    // The typed notes go into the recording's meeting, while it is still the one running.
    const RecordingSession* mine = &recording;
    // Text an input method is composing is not typed yet, but it is on screen under the
    // placeholder.
    connect(notes_, &NotesEditor::compositionChanged, this, &LiveView::showNotesPlaceholder);
    // A stop from anywhere (this view, the pill, the tray, a notice, the call's end) or the quit
    // takes the notes as they stand: the word the user is still composing goes in with them. A
    // recording deleted keeps nothing.
    connect(model, &AppState::recordingEnding, this, [this, model, mine](bool kept) {
        if (kept && model->session() == mine) notes_->commitComposition();
    });
    connect(notes_, &QPlainTextEdit::textChanged, this, [this, model, mine] {
        showNotesPlaceholder();
        const QString text = notes_->toPlainText();
        if (RecordingSession* running = model->session(); running && running == mine)
            running->setNotes(text.toStdString());
        emit notesEdited(text);
    });

    setMeeting(meeting);
    notes_->setPlainText(QString::fromStdString(meeting.notes));
    // Back on the call's notes (from another meeting, the live card, the pill), the typing goes on
    // after what was typed, not before it.
    notes_->moveCursor(QTextCursor::End);
    setLive(recording.live());
    if (session) {
        setLevels(session->micLevel(), session->callLevel());
        // The session's loops signal from their threads; the calls come here queued, and read the
        // session only while it is still the running one.
        auto current = [model, session]() -> Session* {
            RecordingSession* running = model->session();
            return running && running->session() == session ? session : nullptr;
        };
        connect(session, &Session::liveChanged, this, [this, current] {
            if (Session* s = current()) setLive(s->live());
        });
        connect(session, &Session::levelsChanged, this, [this, current] {
            if (Session* s = current()) setLevels(s->micLevel(), s->callLevel());
        });
    }
    shown_ = true;
}

int LiveView::contentMinimumWidth() const {
    const int columns = notesMinimumWidth + split_->handleWidth() + transcriptMinimumWidth;
    return std::max(header_->minimumSize().width(), columns);
}

QSize LiveView::minimumSizeHint() const {
    return {contentMinimumWidth() + 2 * narrowSidePadding, QWidget::minimumSizeHint().height()};
}

LiveView::ActionsPlace LiveView::placeActions(int room, int infoAlone, int statusAlone, int actions, int spacing) {
    if (room >= infoAlone + spacing + actions) return ActionsPlace::besideInfo;
    if (room >= statusAlone + spacing + actions) return ActionsPlace::onStatusLine;
    return ActionsPlace::onOwnRow;
}

void LiveView::fitWidth() {
    // Where the header's row cannot hold the title, people and meters beside the whole actions
    // (1366 x 768 at 200 %), the actions go up to the status line, whose right side is empty:
    // squeezed, "Copiar aviso" was cut. Narrower still, they go on a row of their own.
    // The status line's own width, whether the actions stand on it or not.
    int statusAlone = 0, shown = 0;
    for (int i = 0; i < status_->count(); ++i) {
        QWidget* item = status_->itemAt(i)->widget();
        if (!item || item == actions_) continue;
        statusAlone += item->minimumSizeHint().width() + (shown++ ? status_->spacing() : 0);
    }
    const int infoAlone = std::max({statusAlone, people_->minimumSize().width(), title_->minimumSizeHint().width()});
    const ActionsPlace place = placeActions(width() - 2 * narrowSidePadding, infoAlone, statusAlone,
                                            actions_->sizeHint().width(), header_->spacing());
    if (place != actionsPlace()) {
        for (QLayout* holder : std::initializer_list<QLayout*>{header_, status_, actionsRow_}) holder->removeWidget(actions_);
        switch (place) {
            case ActionsPlace::besideInfo:
                header_->addWidget(actions_, 0, Qt::AlignTop);
                break;
            case ActionsPlace::onStatusLine:
                status_->addWidget(actions_, 0, Qt::AlignVCenter);
                break;
            case ActionsPlace::onOwnRow:
                actionsRow_->addWidget(actions_, 0, Qt::AlignVCenter);
                break;
        }
    }
    // The padding gives way first, evenly, down to its narrowest.
    const int side = std::clamp((width() - contentMinimumWidth()) / 2, narrowSidePadding, sidePadding);
    QMargins margins = layout()->contentsMargins();
    if (margins.left() != side || margins.right() != side) {
        margins.setLeft(side);
        margins.setRight(side);
        layout()->setContentsMargins(margins);
    }
    // Then the columns, in proportion: held at their usual least widths, the transcript ran past
    // the window's edge, its words and scroll bar cut off, or under the notes.
    const int room = width() - 2 * side - split_->handleWidth();
    int notes = notesMinimumWidth, transcript = transcriptMinimumWidth;
    if (room < notes + transcript) {
        notes = std::max(0, room) * notesMinimumWidth / (notesMinimumWidth + transcriptMinimumWidth);
        transcript = std::max(0, room - notes);
    }
    if (notesPane_->minimumWidth() != notes) notesPane_->setMinimumWidth(notes);
    if (transcriptPane_->minimumWidth() != transcript) transcriptPane_->setMinimumWidth(transcript);
}

LiveView::ActionsPlace LiveView::actionsPlace() const {
    if (status_->indexOf(actions_) >= 0) return ActionsPlace::onStatusLine;
    if (actionsRow_->indexOf(actions_) >= 0) return ActionsPlace::onOwnRow;
    return ActionsPlace::besideInfo;
}

void LiveView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitWidth();
}

void LiveView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), Theme::paper.in(this));
}

void LiveView::setMeeting(const Meeting& meeting) {
    title_->setText(QString::fromStdString(shownPart(meeting.title, titleShownCharacters)));
    while (QLayoutItem* item = avatars_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::size_t shown = std::min<std::size_t>(meeting.attendees.size(), maxAvatars);
    for (std::size_t i = 0; i < shown; ++i) avatars_->addWidget(new Avatar(meeting.attendees[i].name, 26, avatarRow_));
    avatarRow_->setVisible(shown > 0);
}

int LiveView::avatarCount() const { return avatarRow_->isVisibleTo(this) ? avatars_->count() : 0; }

void LiveView::showNotesPlaceholder() {
    notesPlaceholder_->setVisible(notes_->document()->isEmpty() && !notes_->composing());
}

bool LiveView::notesPlaceholderShown() const { return notesPlaceholder_->isVisibleTo(this); }

void LiveView::setLevels(float mic, float call) {
    mic_->setLevel(mic);
    call_->setLevel(call);
}

void LiveView::setLive(const std::vector<Segment>& live) {
    livePlaceholder_->setVisible(live.empty());
    const bool grew = live.size() != liveCount_;
    liveCount_ = live.size();
    if (!grew && shown_) return;
    conversation_->setTurns(liveTurns(live));
    if (conversation_->builtRows() == 0) return;
    // Opened late in a call, the view starts at the newest turn; after that, each change follows
    // the transcript.
    if (shown_) scrollToEnd();
    else openAtEnd_ = true;
}

void LiveView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (openAtEnd_) {
        openAtEnd_ = false;
        followOnShow_ = false;
        scrollToEnd(false);
    } else if (followOnShow_) {
        followOnShow_ = false;
        scrollToEnd();
    }
}

void LiveView::scrollToEnd(bool glide) {
    // Off the screen nothing is laid out and the end is not known yet: the view goes there when
    // it is shown again.
    if (!isVisible()) {
        followOnShow_ = true;
        return;
    }
    // After the new rows are laid out, glide to the bottom of the last one.
    QPointer<QScrollArea> scroll = scroll_;
    QPointer<Conversation> column = conversation_;
    QTimer::singleShot(0, this, [scroll, column, glide] {
        if (!scroll) return;
        // Before the glide starts from where the view stands.
        if (column) column->releaseFarAbove();
        // The scroll area sizes its content to its own width: the content's narrower size of its
        // own would lay out every row at that width and back.
        if (QWidget* content = scroll->widget(); content && content->layout()) content->layout()->activate();
        QEvent request(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(scroll, &request);
        QScrollBar* bar = scroll->verticalScrollBar();
        if (!glide) return bar->setValue(bar->maximum());
        auto* animation = new QPropertyAnimation(bar, "value", bar);
        animation->setDuration(250);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        animation->setStartValue(bar->value());
        animation->setEndValue(bar->maximum());
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

}  // namespace sonavel
