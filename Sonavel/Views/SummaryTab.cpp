#include "Sonavel/Views/SummaryTab.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <QVBoxLayout>

#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/SelectableText.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/Card.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/Placeholder.h"
#include "Sonavel/Views/ScrollWatch.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

std::vector<std::string> ownerNames(const std::string& owners, std::size_t most) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= owners.size() && out.size() < most) {
        std::size_t to = owners.find(',', from);
        if (to == std::string::npos) to = owners.size();
        std::string name = trimSpacesAndTabs(owners.substr(from, to - from));
        if (!name.empty()) out.push_back(std::move(name));
        from = to + 1;
    }
    return out;
}

SummaryParts summaryParts(const Meeting& meeting) {
    return {meeting.summary.has_value(), !meeting.decisions.empty(), !meeting.actionItems.empty()};
}

namespace {

// Rows per block: a block laid out is this many rows, and the rows are made this many at a time.
constexpr std::size_t batchRows = 40;

QWidget* column(QWidget* parent, int spacing, QVBoxLayout** layout) {
    auto* w = new QWidget(parent);
    w->setAttribute(Qt::WA_TranslucentBackground);
    *layout = new QVBoxLayout(w);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return w;
}

// A symbol before a text block, on the text's first line.
QHBoxLayout* symbolRow(QWidget* symbol) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(symbol, 0, Qt::AlignTop);
    return row;
}

// A pulled meeting's texts may be of any size, and laying out megabytes took the window away
// for minutes: each is shown in part, as the notes are; the meeting keeps them whole.
QString shown(const std::string& text, std::size_t most = lineShownCharacters) {
    return QString::fromStdString(shownPart(text, most));
}

void addDecisionRow(QWidget* block, QVBoxLayout* rows, const std::string& decision) {
    auto* row = symbolRow(new SymbolView("checkmark.seal.fill", 13, Theme::yellowInk, block));
    row->addWidget(new SelectableText(shown(decision), Theme::font(13), Theme::ink, block), 1);
    rows->addLayout(row);
}

void addActionItemRow(QWidget* block, QVBoxLayout* rows, const ActionItem& item) {
    QVBoxLayout* stack = nullptr;
    QWidget* body = column(block, 4, &stack);
    stack->addWidget(new SelectableText(shown(item.title), Theme::font(14, QFont::Medium), Theme::ink, body));
    if (item.details) stack->addWidget(new SelectableText(shown(*item.details), Theme::font(13), Theme::muted, body));
    if (!item.owners.empty()) {
        // The row takes the width it is given, its names shortened to fit: asking for their whole
        // width, a few names made the whole tab wider than the window, and every line of it lost
        // its end.
        auto* chipRow = new QWidget(body);
        chipRow->setAttribute(Qt::WA_TranslucentBackground);
        chipRow->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto* chips = new QHBoxLayout(chipRow);
        chips->setContentsMargins(0, 0, 0, 0);
        chips->setSpacing(6);
        // A pulled meeting or a model's answer may name hundreds of thousands: made each, they
        // took the window away for a minute, and the row showed none of them past its width.
        for (const std::string& name : ownerNames(item.owners, ownerChipsMade)) {
            const ThemeColor tint = Theme::color(name);
            chips->addWidget(
                new Chip(shown(name, titleShownCharacters), std::string("person"), tint, tint.opacity(0.12), chipRow));
        }
        chips->addStretch(1);
        stack->addWidget(chipRow);
    }
    auto* row = symbolRow(new SymbolView("circle", 13, Theme::faint, block));
    row->addWidget(body, 1);
    rows->addLayout(row);
}

}  // namespace

SummaryTab::SummaryTab(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(16);
}

void SummaryTab::setMeeting(const Meeting& meeting) {
    // The working copy is set again at every refresh of the list: unchanged, the rows made stay,
    // and with them the place the user scrolled to.
    if (set_ && meeting.summary == summaryText_ && meeting.decisions == decisionTexts_ &&
        meeting.actionItems == actionItemValues_)
        return;
    set_ = true;
    summaryText_ = meeting.summary;
    // Changed, it is rebuilt with as many rows as were made, so the view keeps its length.
    const std::size_t madeDecisions = decisions_.made, madeActionItems = actionItems_.made;
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        delete item;
    }
    // The rows still to make read these; the rest of the meeting (its transcript) is not kept.
    decisionTexts_ = meeting.decisions;
    actionItemValues_ = meeting.actionItems;
    const SummaryParts parts = summaryParts(meeting);
    decisions_ = Rows{};
    decisions_.spacing = 10;
    actionItems_ = Rows{};
    actionItems_.spacing = 12;

    if (parts.summary) {
        auto* text = new SelectableText(shown(*meeting.summary, notesShownCharacters), Theme::serifFont(17), Theme::ink);
        layout_->addWidget(new Card(QStringLiteral("Em resumo"), text, this));
    }
    if (parts.decisions) {
        decisions_.count = decisionTexts_.size();
        decisions_.list = column(nullptr, decisions_.spacing, &decisions_.column);
        layout_->addWidget(new Card(QStringLiteral("Decisões"), decisions_.list, this));
        addBatch(decisions_);
    }
    if (parts.placeholder())
        layout_->addWidget(new Placeholder("list.bullet.rectangle", QStringLiteral("Sem resumo ainda."), this));
    layout_->addStretch(1);
    actionItems_.count = actionItemValues_.size();
    while (!decisions_.complete() && decisions_.made < madeDecisions) addBatch(decisions_);
    if (decisions_.complete()) addActionItemsCard();
    while (actionItems_.list && !actionItems_.complete() && actionItems_.made < madeActionItems) addBatch(actionItems_);
    if (isVisible()) buildMore();
}

void SummaryTab::addActionItemsCard() {
    if (actionItems_.list || actionItems_.count == 0) return;
    actionItems_.list = column(nullptr, actionItems_.spacing, &actionItems_.column);
    // Below the decisions, above the closing stretch.
    layout_->insertWidget(layout_->count() - 1, new Card(QStringLiteral("Próximos passos"), actionItems_.list, this));
    addBatch(actionItems_);
}

int SummaryTab::addBatch(Rows& rows) {
    auto* block = new QWidget(rows.list);
    block->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rows.spacing);
    const std::size_t end = std::min(rows.count, rows.made + batchRows);
    for (std::size_t i = rows.made; i < end; ++i) {
        if (&rows == &decisions_)
            addDecisionRow(block, column, decisionTexts_[i]);
        else
            addActionItemRow(block, column, actionItemValues_[i]);
    }
    rows.made = end;
    rows.blocks.push_back(block);
    rows.column->addWidget(block);
    const int width = rows.list->width();
    const int height = width > 0 ? block->heightForWidth(width) : 0;
    // At the list's width from the start: its rows are not laid out at a stray width first.
    if (width > 0) block->resize(width, height);
    block->show();
    return height;
}

void SummaryTab::buildMore() {
    auto* area = qobject_cast<QAbstractScrollArea*>(watched_);
    if (!area || !isVisible()) return;
    const int reach = 2 * area->viewport()->height();
    bool added = false;
    // The decisions until their end is within reach and the next steps' card is made under them.
    const bool toCome = actionItems_.count > 0 && !actionItems_.list;
    Rows* rows = !decisions_.complete() || toCome ? &decisions_
                 : actionItems_.list && !actionItems_.complete() ? &actionItems_
                                                                 : nullptr;
    if (rows && rows->list->width() > 0) {
        // How far below the visible area's top the made rows end: a list only grows at its end,
        // so its top stays where the last layout put it.
        const int width = rows->list->width();
        int bottom = rows->list->mapTo(area->viewport(), QPoint(0, 0)).y();
        for (const QWidget* block : rows->blocks) bottom += block->heightForWidth(width) + rows->spacing;
        while (bottom < reach && !rows->complete()) {
            bottom += addBatch(*rows) + rows->spacing;
            added = true;
        }
        // Every decision made and still room: the next steps' card comes under them, placed by the
        // next layout; its rows are measured from there.
        if (bottom < reach && rows == &decisions_ && toCome) {
            addActionItemsCard();
            added = true;
        }
    }
    if (added && !checkQueued_) {
        // Once laid out, the rows made may still leave the visible area short (a view whose range
        // does not change): look again then.
        checkQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            checkQueued_ = false;
            buildMore();
        });
    }
}

void SummaryTab::watchScrollArea() {
    watchEnclosingScrollArea(this, watched_, [this] { buildMore(); });
}

void SummaryTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchScrollArea();
    buildMore();
}

}  // namespace sonavel
