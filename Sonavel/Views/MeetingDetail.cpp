#include "Sonavel/Views/MeetingDetail.h"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Sonavel/Session/AppState.h"
#include "Sonavel/Views/ErrorBanner.h"
#include "Sonavel/Views/MeetingHeader.h"
#include "Sonavel/Views/TabBar.h"

namespace sonavel {

MeetingDetail::Tabs& MeetingDetail::defaultTabs() {
    static Tabs tabs;
    return tabs;
}

const QStringList& MeetingDetail::tabTitles() {
    static const QStringList titles = {QStringLiteral("Notas"), QStringLiteral("Transcrição"), QStringLiteral("Resumo")};
    return titles;
}

MeetingDetail::MeetingDetail(AppState& state, Meeting meeting, int tab, Tabs tabs, QWidget* parent)
    : QScrollArea(parent), state_(state), meeting_(std::move(meeting)), tab_(tab), tabs_(std::move(tabs)) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The detail column's paper shows through.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);

    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->setSpacing(0);
    column_ = new QWidget(page);
    column_->setMaximumWidth(maximumColumnWidth);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centre->addStretch(0);
    centre->addWidget(column_, 1);
    centre->addStretch(0);

    auto* outer = new QVBoxLayout(column_);
    outer->setContentsMargins(48, 44, 48, 60);
    outer->setSpacing(18);
    header_ = new MeetingHeader(*this, column_);
    outer->addWidget(header_);
    banner_ = new ErrorBanner({}, column_);
    connect(banner_, &ErrorBanner::retry, this, [this] {
        const Meeting copy = meeting_;
        state_.process(copy, !copy.audioDeleted, true);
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

    updateBanner();
    showTab();
    connect(&state_, &AppState::meetingsChanged, this, &MeetingDetail::refresh);
    connect(&state_, &AppState::processingChanged, header_, &MeetingHeader::refresh);
    refresh();
}

MeetingDetail::~MeetingDetail() = default;

void MeetingDetail::setTab(int tab) {
    if (tab == tab_) return;
    tab_ = tab;
    tabBar_->setSelection(tab);
    showTab();
}

void MeetingDetail::editTitle(const std::string& title) { meeting_.title = title; }

void MeetingDetail::editNotes(const std::string& notes) {
    if (notes == meeting_.notes) return;
    meeting_.notes = notes;
    notesPending_ = true;
}

void MeetingDetail::save() {
    const Meeting copy = meeting_;
    state_.saveEdited(copy);
}

void MeetingDetail::savePendingLater() {
    if (!notesPending_) return;
    QTimer::singleShot(0, &state_, [state = &state_, copy = meeting_] { state->saveEdited(copy); });
    notesPending_ = false;
}

void MeetingDetail::refresh() {
    for (const Meeting& stored : state_.meetings()) {
        if (stored.id != meeting_.id) continue;
        Meeting fresh = stored;
        if (notesPending_) {
            // What the user is typing wins over the stored notes until those are the same text.
            if (fresh.notes == meeting_.notes) notesPending_ = false;
            else fresh.notes = meeting_.notes;
        }
        meeting_ = std::move(fresh);
        header_->refresh();
        updateBanner();
        emit meetingChanged();
        return;
    }
}

void MeetingDetail::updateBanner() {
    banner_->setVisible(meeting_.error.has_value());
    if (meeting_.error) banner_->setText(QString::fromStdString(*meeting_.error));
}

void MeetingDetail::showTab() {
    if (content_) {
        stack_->removeWidget(content_);
        delete content_.data();
    }
    const TabMaker& maker = tab_ == 0 ? tabs_.notes : tab_ == 1 ? tabs_.transcript : tabs_.summary;
    QWidget* made = maker ? maker(*this) : nullptr;
    if (!made) made = new QWidget;
    made->setParent(column_);
    content_ = made;
    stack_->addWidget(made);
    made->show();
}

}  // namespace sonavel
