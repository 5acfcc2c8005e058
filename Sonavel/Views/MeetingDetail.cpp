/*
 * Shows one meeting in a scrolling column and keeps two versions of it: meeting_, the working copy
 * with the user's edits, and seen_, the version those edits are compared with. Edits change only
 * meeting_ and raise a pending flag; save and savePendingLater hand both versions to
 * AppState::saveEdited. When AppState reports changed meetings, refresh takes over the stored
 * version but keeps pending text, then updates the header, the banner and the tabs built so far.
 * Tabs are built when first shown and afterwards only hidden.
 */
#include "Sonavel/Views/MeetingDetail.h"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Sonavel/Session/AppState.h"
#include "Sonavel/Views/ErrorBanner.h"
#include "Sonavel/Views/MainViewModel.h"
#include "Sonavel/Views/MeetingHeader.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/SummaryTab.h"
#include "Sonavel/Views/TabBar.h"
#include "Sonavel/Views/TranscriptTab.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

// The positions are the tab indices that showTab and tabContent test, so the order must change in
// all three together.
const QStringList& MeetingDetail::tabTitles() {
    static const QStringList titles = {QStringLiteral("Notas"), QStringLiteral("Transcrição"), QStringLiteral("Resumo")};
    return titles;
}

// seen_ copies the member because the parameter has been moved from by then; meeting_ must
// therefore be declared before seen_.
MeetingDetail::MeetingDetail(AppState& state, Meeting meeting, int tab, QWidget* parent)
    : QScrollArea(parent), state_(state), meeting_(std::move(meeting)), seen_(meeting_), tab_(tab) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The detail column's paper shows through.
    setAutoFillBackground(false);
    // The viewport is a widget of its own with its own background flag.
    viewport()->setAutoFillBackground(false);

    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->setSpacing(0);
    column_ = new QWidget(page);
    column_->setMaximumWidth(maximumColumnWidth);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The column takes all the width up to its maximum; beyond that the two stretches share the
    // rest and keep it centred.
    centre->addStretch(0);
    centre->addWidget(column_, 1);
    centre->addStretch(0);

    auto* outer = new QVBoxLayout(column_);
    outer->setContentsMargins(48, 44, 48, 60);
    outer->setSpacing(18);
    // The header receives this pane while it is still being built: the banner, the tab bar and the
    // tabs do not exist yet.
    header_ = new MeetingHeader(*this, column_);
    outer->addWidget(header_);
    banner_ = new ErrorBanner({}, column_);
    connect(banner_, &ErrorBanner::retry, this, [this] {
        // Tested again at the click, since a run may have started in the meantime.
        if (!errorBannerShown(meeting_, processingHere())) return;
        // A copy, so that a refresh during the call can replace meeting_ without changing the
        // argument.
        const Meeting copy = meeting_;
        state_.retry(copy);
    });
    outer->addWidget(banner_);
    tabBar_ = new TabBar(tabTitles(), tab_, column_);
    connect(tabBar_, &TabBar::selectionChanged, this, [this](int index) {
        tab_ = index;
        showTab();
    });
    outer->addWidget(tabBar_);
    stack_ = new QVBoxLayout;
    stack_->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(stack_);
    outer->addStretch(1);
    setWidget(page);

    // Both run on the meeting passed in, because the refresh at the end does nothing when the
    // store does not list it.
    updateBanner();
    showTab();
    connect(&state_, &AppState::meetingsChanged, this, &MeetingDetail::refresh);
    connect(&state_, &AppState::processingChanged, header_, &MeetingHeader::refresh);
    connect(&state_, &AppState::processingChanged, this, &MeetingDetail::updateBanner);
    refresh();
}

MeetingDetail::~MeetingDetail() = default;

void MeetingDetail::setTab(int tab) {
    if (tab == tab_) return;
    // Set before the tab bar is told, so a selectionChanged coming back from it finds the new
    // index already in place.
    tab_ = tab;
    tabBar_->setSelection(tab);
    showTab();
}

void MeetingDetail::editTitle(const std::string& title) {
    // Compares with the working copy, not the stored title, so typing the old title back still
    // counts as an edit.
    if (title == meeting_.title) return;
    meeting_.title = title;
    titlePending_ = true;
}

void MeetingDetail::editNotes(const std::string& notes) {
    if (notes == meeting_.notes) return;
    meeting_.notes = notes;
    notesPending_ = true;
}

// Only the title's flag is cleared here; the notes stay pending until refresh finds the same text
// stored.
void MeetingDetail::save() {
    titlePending_ = false;
    const Meeting copy = meeting_;
    // Kept aside because seen_ is overwritten before the call. Setting seen_ afterwards could undo
    // what a refresh during the save put there.
    const Meeting from = seen_;
    // What is stored next is this copy's edits: a later save compares with it.
    seen_ = copy;
    state_.saveEdited(copy, from);
}

void MeetingDetail::savePendingLater() {
    if (!notesPending_ && !titlePending_) return;
    // Runs from the event loop with its own copies and never touches this pane, which may be gone
    // by then. With state_ as the context, the call is dropped if that object is destroyed first.
    QTimer::singleShot(0, &state_, [state = &state_, copy = meeting_, from = seen_] { state->saveEdited(copy, from); });
    seen_ = meeting_;
    notesPending_ = false;
    titlePending_ = false;
}

void MeetingDetail::refresh() {
    for (const Meeting& stored : state_.meetings()) {
        if (stored.id != meeting_.id) continue;
        Meeting fresh = stored;
        // Takes the stored version before pending text is laid over `fresh`. With "A" stored and
        // "B" being typed, seen_ holds "A" and meeting_ holds "B", so the next save still sees a
        // change.
        seen_ = stored;
        if (notesPending_) {
            // What the user is typing wins over the stored notes until those are the same text.
            if (fresh.notes == meeting_.notes) notesPending_ = false;
            else fresh.notes = meeting_.notes;
        }
        if (titlePending_) {
            // Likewise the title being typed: it is stored at a submit, not lost to a reload.
            if (fresh.title == meeting_.title) titlePending_ = false;
            else fresh.title = meeting_.title;
        }
        // Must come before the updates below, which read meeting_; the signal goes out last, when
        // the tabs built so far already have the new version.
        meeting_ = std::move(fresh);
        header_->refresh();
        updateBanner();
        if (notes_) notes_->setMeeting(meeting_);
        if (transcript_) transcript_->setMeeting(meeting_);
        if (summary_) summary_->setMeeting(meeting_);
        emit meetingChanged();
        return;
    }
}

bool MeetingDetail::processingHere() const { return state_.processing().count(meeting_.id) > 0; }

void MeetingDetail::updateBanner() {
    // Without an error the old text stays in the banner, which is then hidden.
    banner_->setVisible(errorBannerShown(meeting_, processingHere()));
    // In part when huge (a pulled meeting's), as every text of the pane.
    if (meeting_.error) banner_->setText(QString::fromStdString(shownPart(*meeting_.error, lineShownCharacters)));
}

// The names live in the transcript tab, so the map is empty until that tab has been opened.
std::map<int, std::string> MeetingDetail::names() const {
    return transcript_ ? transcript_->names() : std::map<int, std::string>();
}

// Once the notes tab exists its own state counts; notesOpen_ only holds the value until showTab
// builds the tab.
bool MeetingDetail::notesOpen() const { return notes_ ? notes_->notesOpen() : notesOpen_; }

void MeetingDetail::setNotesOpen(bool open) {
    notesOpen_ = open;
    if (notes_) notes_->setNotesOpen(open);
}

// Null while the chosen tab has not been built, so outside showTab the result needs a check.
QWidget* MeetingDetail::tabContent() const {
    if (tab_ == 0) return notes_;
    if (tab_ == 1) return transcript_;
    return summary_;
}

void MeetingDetail::showTab() {
    // Any index but the notes' and the transcript's shows the summary.
    if (tab_ == 0 && !notes_) {
        notes_ = new NotesTab(state_, column_);
        // Filled before notesEdited is connected, so filling it cannot come back as a user's edit.
        notes_->setMeeting(meeting_);
        notes_->setNotesOpen(notesOpen_);
        connect(notes_, &NotesTab::notesEdited, this, [this](const std::string& text) { editNotes(text); });
        // Reads meeting_ at the time of the call, so the tab gets edits made since it was built.
        notes_->setWorkingCopy([this] { return meeting_; });
        stack_->addWidget(notes_);
    } else if (tab_ == 1 && !transcript_) {
        transcript_ = new TranscriptTab(state_, column_);
        transcript_->setMeeting(meeting_);
        // The second function hands over seen_, so the tab has both the edited version and the one
        // to compare it with.
        transcript_->setWorkingCopy([this] { return meeting_; }, [this] { return seen_; });
        stack_->addWidget(transcript_);
    } else if (tab_ != 0 && tab_ != 1 && !summary_) {
        summary_ = new SummaryTab(column_);
        summary_->setMeeting(meeting_);
        stack_->addWidget(summary_);
    }
    QWidget* shown = tabContent();
    // Hidden widgets take no room in the layout, so the tabs can share stack_ and appear as one.
    for (QWidget* tab : {static_cast<QWidget*>(notes_), static_cast<QWidget*>(transcript_), static_cast<QWidget*>(summary_)})
        if (tab) tab->setVisible(tab == shown);
}

}  // namespace sonavel
