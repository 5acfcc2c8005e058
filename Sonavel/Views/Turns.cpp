#include "Sonavel/Views/Turns.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QResizeEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <unordered_map>

#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Theme/Avatar.h"
#include "Sonavel/Theme/SelectableText.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Views/ScrollWatch.h"

namespace sonavel {

namespace {

constexpr const char* probableSuffix = " (provável)";
constexpr double turnWindow = 120.0;

// Two minutes of speech are a few thousand characters; a segment of a pulled meeting may hold
// megabytes, which laid out took the window away for minutes. A live turn has no two minutes: with
// the user quiet, the whole call is one turn, and cut at its start it stopped showing what is said.
// Control characters draw nothing, and the toolkit takes ten times as long over a text full of
// them (seconds for one turn): each run of them is shown as a space, as the list shows a title's.
QString shownText(const std::string& text, bool end) {
    return QString::fromStdString(withoutControlCharacters(
        end ? shownEnd(text, TurnView::endShownCharacters) : shownPart(text, notesShownCharacters), true));
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Indices of the segments in start order; equal starts keep their given order.
std::vector<std::size_t> startOrder(const std::vector<Segment>& segments) {
    std::vector<std::size_t> order(segments.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return segments[a].start < segments[b].start; });
    return order;
}

}  // namespace

std::vector<Turn> turns(const std::vector<Segment>& segments, const Meeting& meeting, const std::string& owner) {
    std::vector<Turn> out;
    // The whole name of the last turn: two long names alike in what is shown are still two people.
    std::string lastName;
    for (std::size_t i : startOrder(segments)) {
        const Segment& s = segments[i];
        std::string name = meeting.speakerName(s, owner);
        if (!out.empty()) {
            Turn& last = out.back();
            // A start that is not a number fails the comparison and opens a new turn.
            if (lastName == name && s.start - last.start < turnWindow) {
                last.text += ' ';
                last.text += s.text;
                continue;
            }
        }
        // Every turn keeps its own copy of its speaker's name, and a name from outside may be of
        // any length: one of a megabyte in a pulled meeting whose speakers take turns held
        // gigabytes. A turn keeps what its row shows of it (the row cuts it anyway).
        out.push_back(Turn{s.id, shownSpeakerName(name), s.channel == Channel::me, s.start, s.text});
        lastName = std::move(name);
    }
    return out;
}

std::vector<Turn> turns(const std::vector<Segment>& segments, const Meeting& meeting) {
    return turns(segments, meeting, Settings::shared().ownerName());
}

std::vector<Turn> liveTurns(const std::vector<Segment>& segments) {
    std::vector<Turn> out;
    for (std::size_t i : startOrder(segments)) {
        const Segment& s = segments[i];
        const bool me = s.channel == Channel::me;
        const char* name = me ? "Você" : "Call";
        if (!out.empty() && out.back().name == name) {
            out.back().text += ' ';
            out.back().text += s.text;
            continue;
        }
        out.push_back(Turn{s.id, name, me, s.start, s.text});
    }
    return out;
}

bool turnIsProbable(const Turn& turn) { return endsWith(turn.name, probableSuffix); }

std::string turnSpeakerText(const Turn& turn) {
    if (turn.me) return "Você";
    if (turnIsProbable(turn)) return turn.name.substr(0, turn.name.size() - std::string_view(probableSuffix).size());
    return turn.name;
}

// ---------------------------------------------------------------------------------------------

namespace {
TextLabel* probableMark(QWidget* parent) {
    QFont italic = Theme::font(10, QFont::Medium);
    italic.setItalic(true);
    auto* mark = new TextLabel(QStringLiteral("provável"), italic, Theme::faint, parent);
    mark->setFixedToContent(true);
    return mark;
}
}  // namespace

TurnView::TurnView(Turn turn, QWidget* parent, bool showsEnd)
    : QWidget(parent), turn_(std::move(turn)), showsEnd_(showsEnd) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    const int pad = turn_.me ? 10 : 0;
    row->setContentsMargins(pad, pad, pad, pad);
    row->setSpacing(12);

    avatar_ = new Avatar(turn_.me ? Settings::shared().ownerName() : turn_.name, 26, this);
    row->addWidget(avatar_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout;
    header_ = header;
    header->setSpacing(8);
    header->setContentsMargins(0, 0, 0, 0);
    speaker_ = new TextLabel(QString::fromStdString(turnSpeakerText(turn_)), Theme::font(12, QFont::DemiBold),
                             turn_.me ? Theme::yellowInk : Theme::color(turn_.name), this);
    // Cut when the row is too narrow for it: a name from outside may be of any length, and one held
    // at its whole width pushed the clock and the words of the turn out of the pane.
    header->addWidget(speaker_, 0, Qt::AlignVCenter);
    if (turnIsProbable(turn_)) {
        probable_ = probableMark(this);
        header->addWidget(probable_, 0, Qt::AlignVCenter);
    }
    // The system font's digits are of one width already.
    QFont digits = Theme::font(11);
    clock_ = new TextLabel(QString::fromStdString(clock(turn_.start)), digits, Theme::faint, this);
    clock_->setFixedToContent(true);
    header->addWidget(clock_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    column->addLayout(header);

    body_ = new SelectableText(shownText(turn_.text, showsEnd_), Theme::font(14), Theme::ink, this);
    column->addWidget(body_);
    row->addLayout(column, 1);
}

void TurnView::setText(const std::string& text) {
    if (text == turn_.text) return;
    const QString was = body_->text();
    const int from = body_->selectionStart();
    const QString selected = body_->selectedText();
    const int length = int(selected.size());
    // What joined the turn, in the shown text's units, when the turn only grew.
    const bool grew = text.size() > turn_.text.size() && text.compare(0, turn_.text.size(), turn_.text) == 0;
    const qsizetype added = grew ? QString::fromStdString(text.substr(turn_.text.size())).size() : 0;
    turn_.text = text;
    const QString now = shownText(text, showsEnd_);
    body_->setText(now);
    // A segment that joins the turn comes after its text: what the user selected there to copy
    // stays selected. A row showing a long turn's end lets as much go from its start as came.
    if (from >= 0 && length > 0 && now.startsWith(was)) {
        body_->setSelection(from, length);
    } else if (from >= 0 && length > 0 && grew && showsEnd_) {
        const qsizetype at = from - (was.size() + added - now.size());
        if (at >= 0 && QStringView(now).mid(at, length) == selected) body_->setSelection(int(at), length);
    }
    // Laid out now, so the column's height counts the longer text before the view follows it.
    layout()->activate();
}

void TurnView::setName(const std::string& name) {
    if (name == turn_.name) return;
    turn_.name = name;
    if (!turn_.me) avatar_->setName(name);
    speaker_->setText(QString::fromStdString(turnSpeakerText(turn_)));
    speaker_->setColor(turn_.me ? Theme::yellowInk : Theme::color(turn_.name));
    if (turnIsProbable(turn_) && !probable_) {
        probable_ = probableMark(this);
        header_->insertWidget(1, probable_, 0, Qt::AlignVCenter);
        probable_->show();
    } else if (!turnIsProbable(turn_) && probable_) {
        delete probable_;
        probable_ = nullptr;
    }
}

void TurnView::paintEvent(QPaintEvent*) {
    if (!turn_.me) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::yellowSoft.opacity(0.6).in(this));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

// ---------------------------------------------------------------------------------------------

namespace {
// Rows made at first, and at each step as the user nears the end of the made ones.
constexpr int batchRows = 40;

// A column that keeps its heights for the last few widths until something in it changes. Qt's
// column keeps one width, and a layout above asks for two or three in turn, so every question
// went down through every row of the column; with this, a changed row costs its own block.
class ColumnLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;

    int heightForWidth(int width) const override { return heights(width).height; }
    int minimumHeightForWidth(int width) const override { return heights(width).minimum; }
    void invalidate() override {
        heights_.fill({});
        QVBoxLayout::invalidate();
    }

private:
    struct Heights {
        int width = -1;
        int height = -1;
        int minimum = -1;
    };
    const Heights& heights(int width) const {
        for (const Heights& h : heights_)
            if (h.width == width) return h;
        Heights& h = heights_[next_++ % heights_.size()];
        h = {width, QVBoxLayout::heightForWidth(width), -1};
        // Qt's minimum asks this column's height for the width again: it is found above.
        h.minimum = QVBoxLayout::minimumHeightForWidth(width);
        return h;
    }
    mutable std::array<Heights, 4> heights_;
    mutable std::size_t next_ = 0;
};
}  // namespace

QSize WrappedColumn::sizeHint() const {
    QLayout* column = layout();
    if (!column || width() <= 0 || !column->hasHeightForWidth()) return QWidget::sizeHint();
    // The width it asks for is the layout's, as before.
    const QMargins margins = contentsMargins();
    return {column->sizeHint().width() + margins.left() + margins.right(), column->totalHeightForWidth(width())};
}

Conversation::Conversation(QWidget* parent, int spacing) : QWidget(parent), spacing_(spacing) {
    setAttribute(Qt::WA_TranslucentBackground);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

bool Conversation::hasHeightForWidth() const { return true; }

int Conversation::heightForWidth(int width) const {
    int height = 0;
    for (const QWidget* block : blocks_) height += block->heightForWidth(width);
    if (!blocks_.empty()) height += spacing_ * int(blocks_.size() - 1);
    return height;
}

QSize Conversation::sizeHint() const {
    int width = 0;
    for (const QWidget* block : blocks_) width = std::max(width, block->sizeHint().width());
    return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
}

QSize Conversation::minimumSizeHint() const {
    int width = 0;
    for (const QWidget* block : blocks_) width = std::max(width, block->minimumSizeHint().width());
    return {width, 0};
}

void Conversation::placeBlocks() {
    int y = 0;
    for (QWidget* block : blocks_) {
        const int height = block->heightForWidth(width());
        block->setGeometry(0, y, width(), height);
        y += height + spacing_;
    }
}

bool Conversation::event(QEvent* event) {
    // A block's rows changed: the blocks take their new places and the column its new height.
    if (event->type() == QEvent::LayoutRequest) {
        placeBlocks();
        updateGeometry();
        return true;
    }
    return QWidget::event(event);
}

void Conversation::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeBlocks();
}

QWidget* Conversation::newBlock(int at) {
    auto* block = new WrappedColumn(this);
    block->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new ColumnLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    // Rows a block apart stand as far apart as rows within one.
    column->setSpacing(spacing_);
    blocks_.insert(blocks_.begin() + at, block);
    // At the column's width from the start: its rows are not laid out at a stray width first.
    block->resize(width(), 0);
    block->show();
    // Placed when the column next lays out (at once when rows are made above).
    updateGeometry();
    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
    return block;
}

void Conversation::dropEmptyBlocks() {
    const std::size_t had = blocks_.size();
    std::erase_if(blocks_, [](QWidget* block) {
        if (block->layout()->count() > 0) return false;
        delete block;
        return true;
    });
    if (blocks_.size() != had) {
        updateGeometry();
        QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
    }
}

int Conversation::builtRows() const { return int(rows_.size()); }

TurnView* Conversation::row(int index) const {
    if (index < int(first_)) return nullptr;
    const std::size_t at = std::size_t(index) - first_;
    return at < rows_.size() ? rows_[at] : nullptr;
}

TurnView* Conversation::makeRow(std::size_t index, QWidget* block) {
    if (!block)
        block = blocks_.empty() || blocks_.back()->layout()->count() >= batchRows ? newBlock(int(blocks_.size()))
                                                                                 : blocks_.back();
    auto* view = new TurnView(turns_[index], block, fromEnd_);
    QLayout* column = block->layout();
    column->addWidget(view);
    // A row shown lays out its block at once: at the block's old height that squeezed every row
    // in it, and each then was laid out again at its own height.
    column->setEnabled(false);
    view->show();
    column->setEnabled(true);
    block->resize(width(), block->heightForWidth(width()));
    return view;
}

void Conversation::setTurns(std::vector<Turn> turns) {
    // Rows of unchanged turns stay; a row whose turn only grew gets the longer text, one whose
    // speaker was named the new name.
    const std::size_t made = rows_.size();
    std::size_t keep = 0;
    while (keep < rows_.size() && first_ + keep < turns.size()) {
        const Turn& now = turns[first_ + keep];
        const Turn& was = rows_[keep]->turn();
        // A speaker named anew keeps the rows: only their names change.
        if (now.id != was.id || now.me != was.me || now.start != was.start) break;
        rows_[keep]->setName(now.name);
        rows_[keep]->setText(now.text);
        ++keep;
    }
    // From the end, the rows start again at the last turns when the made ones do not lead to them
    // within a batch (other turns, or a long stretch said while the view was away).
    if (fromEnd_ && (keep == 0 || turns.size() - (first_ + keep) > std::size_t(batchRows))) keep = 0;
    turns_ = std::move(turns);
    if (!fromEnd_) keepLaterRows(keep);
    for (std::size_t i = keep; i < rows_.size(); ++i) delete rows_[i];
    rows_.resize(keep);
    dropEmptyBlocks();
    if (rows_.empty()) {
        first_ = fromEnd_ && turns_.size() > std::size_t(batchRows) ? turns_.size() - batchRows : 0;
    }
    // From the top, as many rows as were made come again before the column is laid out: with
    // fewer, the column would shrink under a reader further down (a name given, a run's result)
    // and the scroll area would pull them up to the last of the first rows.
    buildMore(fromEnd_ ? 0 : std::min(made, turns_.size()));
    // The layout above asks this column's height again, now, not once the blocks have told it.
    updateGeometry();
}

void Conversation::keepLaterRows(std::size_t& keep) {
    // Past the first turn that changed, the rows of turns still there stay too (a name given that
    // joins two speakers' turns, or parts them): a four-hour meeting read down to its end had
    // thousands of rows, all made again at every name.
    std::unordered_map<UUID, std::size_t> at;
    for (std::size_t i = first_ + keep; i < turns_.size(); ++i) at.emplace(turns_[i].id, i);
    std::vector<TurnView*> kept(rows_.begin(), rows_.begin() + std::ptrdiff_t(keep));
    std::size_t next = first_ + keep;  // the turn the next kept row is for
    for (std::size_t j = keep; j < rows_.size(); ++j) {
        TurnView* row = rows_[j];
        const auto found = at.find(row->turn().id);
        if (found == at.end() || found->second < next || turns_[found->second].me != row->turn().me ||
            turns_[found->second].start != row->turn().start) {
            delete row;
            continue;
        }
        // The turns new since, before it in its block.
        QWidget* block = row->parentWidget();
        auto* column = static_cast<QBoxLayout*>(block->layout());
        for (; next < found->second; ++next) {
            auto* made = new TurnView(turns_[next], block, fromEnd_);
            column->insertWidget(column->indexOf(row), made);
            made->show();
            kept.push_back(made);
        }
        row->setName(turns_[next].name);
        row->setText(turns_[next].text);
        kept.push_back(row);
        ++next;
    }
    for (QWidget* block : blocks_) block->resize(width(), block->heightForWidth(width()));
    rows_ = std::move(kept);
    keep = rows_.size();
}

void Conversation::buildMore(std::size_t atLeast) {
    if (fromEnd_) {
        // Every turn after the made rows: the end is where the view is read.
        while (first_ + rows_.size() < turns_.size()) rows_.push_back(makeRow(first_ + rows_.size()));
        return;
    }
    // Enough rows to fill what is visible of the column and one screen more, at least a batch.
    int wanted = std::max<int>({batchRows, int(rows_.size()), int(atLeast)});
    if (auto* area = watched_ ? qobject_cast<QAbstractScrollArea*>(watched_) : nullptr) {
        const QScrollBar* bar = area->verticalScrollBar();
        const int viewport = area->viewport()->height();
        const QPoint top = mapTo(area->viewport(), QPoint(0, 0));
        // How far below this column's top the visible area ends, plus a screen.
        const int reach = -top.y() + 2 * viewport;
        int madeHeight = rows_.empty() ? 0 : rows_.back()->mapTo(this, rows_.back()->rect().bottomLeft()).y();
        if (!rows_.empty() && madeHeight < reach && bar) wanted = std::max(wanted, int(rows_.size()) + batchRows);
    }
    wanted = std::min<int>(wanted, int(turns_.size()));
    while (int(rows_.size()) < wanted) rows_.push_back(makeRow(rows_.size()));
}

void Conversation::buildAbove() {
    auto* area = watched_ ? qobject_cast<QScrollArea*>(watched_) : nullptr;
    if (!fromEnd_ || first_ == 0 || rows_.empty() || !area || !isVisible() || buildingAbove_) return;
    // Until the made rows are laid out, where they stand is not known.
    if (rows_.front()->height() <= 0) return;
    const int viewport = area->viewport()->height();
    // The visible area's top, from this column's top; the rows above it come within a screen.
    if (-mapTo(area->viewport(), QPoint(0, 0)).y() >= viewport) return;
    TurnView* anchor = rows_.front();
    const int before = anchor->mapTo(area->viewport(), QPoint(0, 0)).y();
    const std::size_t from = first_ > std::size_t(batchRows) ? first_ - batchRows : 0;
    std::vector<TurnView*> made;
    QWidget* block = newBlock(0);
    for (std::size_t i = from; i < first_; ++i) made.push_back(makeRow(i, block));
    rows_.insert(rows_.begin(), made.begin(), made.end());
    first_ = from;
    // Laid out now, up to the scroll area's range, so the view moves by as much as the rows that
    // were in sight are pushed down, and the user goes on reading where they were.
    block->layout()->activate();
    keepInSight(area, anchor, before, false);
}

void Conversation::keepInSight(QScrollArea* area, TurnView* anchor, int before, bool quietScroll) {
    buildingAbove_ = true;
    placeBlocks();
    updateGeometry();
    for (QWidget* w = this; w && w != area->viewport(); w = w->parentWidget())
        if (QLayout* layout = w->layout()) layout->activate();
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(area, &request);
    if (!quietScroll) buildingAbove_ = false;
    QScrollBar* bar = area->verticalScrollBar();
    const int moved = anchor->mapTo(area->viewport(), QPoint(0, 0)).y() - before;
    lastValue_ = bar->value() + moved;
    bar->setValue(lastValue_);
    buildingAbove_ = false;
}

void Conversation::releaseFarAbove() {
    auto* area = watched_ ? qobject_cast<QScrollArea*>(watched_) : nullptr;
    if (!fromEnd_ || !area || !isVisible() || buildingAbove_ || blocks_.size() < 2) return;
    const int viewport = area->viewport()->height();
    // The visible area's top, from this column's top.
    const int shownTop = -mapTo(area->viewport(), QPoint(0, 0)).y();
    std::size_t rows = 0, dropped = 0;
    for (std::size_t b = 0; b + 1 < blocks_.size(); ++b) {
        QWidget* block = blocks_[b];
        const auto count = std::size_t(block->layout()->count());
        if (rows_.size() - (rows + count) < std::size_t(keptRows)) break;
        if (block->geometry().bottom() >= shownTop - 2 * viewport) break;
        bool selected = false;
        for (std::size_t r = rows; r < rows + count && !selected; ++r) selected = rows_[r]->body()->hasSelectedText();
        if (selected) break;
        rows += count;
        ++dropped;
    }
    if (dropped == 0) return;
    TurnView* anchor = rows_[rows];
    const int before = anchor->mapTo(area->viewport(), QPoint(0, 0)).y();
    for (std::size_t b = 0; b < dropped; ++b) delete blocks_[b];
    blocks_.erase(blocks_.begin(), blocks_.begin() + std::ptrdiff_t(dropped));
    rows_.erase(rows_.begin(), rows_.begin() + std::ptrdiff_t(rows));
    first_ += rows;
    // Laid out now, up to the scroll area's range, and the view moved by as much as the rows in
    // sight went up: nothing on the screen moves, and the scroll builds nothing meanwhile.
    keepInSight(area, anchor, before, true);
}

void Conversation::watchScrollArea() {
    watchEnclosingScrollArea(this, watched_, [this](QScrollBar* bar) {
        lastValue_ = bar->value();
        connect(bar, &QScrollBar::valueChanged, this, [this](int value) {
            if (!fromEnd_) return buildMore();
            // Earlier rows as the user scrolls up near the top of the made ones.
            const bool up = value < lastValue_;
            lastValue_ = value;
            if (up) buildAbove();
        });
        connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
            if (!fromEnd_) return buildMore();
            lastValue_ = bar->value();
            // Made rows that do not fill the view leave nothing to scroll up with.
            if (maximum < bar->pageStep()) buildAbove();
        });
    });
}

void Conversation::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchScrollArea();
    buildMore();
}

}  // namespace sonavel
