/*
 * Draws and runs the sidebar column: a record button or the running recording's card, a search
 * box, and the meetings listed by day. AppState is the source. Its signals lead to a relist, which
 * refills a flat model of heading and meeting rows, and a delegate paints those rows from the
 * model's roles. User actions go the other way, as calls to AppState or as selectionRequested,
 * while the selection shown is what setSelection last gave. A refill resets the model, so the
 * highlight and the scroll position have to be put back after it, in that order.
 */
#include "Sonavel/Views/Sidebar.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <cmath>

#include "Sonavel/Session/AppState.h"
#include "Sonavel/Session/Session.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Theme/BirdMark.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Elapsed.h"
#include "Sonavel/Theme/LevelMeter.h"
#include "Sonavel/Theme/PulsingDot.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/Symbols.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/ErrorBanner.h"

namespace sonavel {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The list's geometry: rows sit inset in the column, the selection drawn as a rounded fill.
constexpr int rowInset = 8;     // from the list's edges to the row's fill
constexpr int rowPadding = 8;   // from the fill to the content
constexpr int headingHeight = 30;
constexpr int meetingHeight = 44;
constexpr int markSide = 12;

QFont timeFont() { return Theme::font(11, QFont::Medium); }
QFont titleFont() { return Theme::font(13, QFont::Medium); }
QFont subtitleFont() { return Theme::font(11); }
QFont headingFont() { return Theme::smallCaps(Theme::font(11, QFont::DemiBold)); }

// The services may hold no settings; the owner's address is then empty.
std::string ownerEmailOf(AppState& state) {
    Settings* settings = state.services().settings;
    return settings ? settings->ownerEmail() : std::string();
}

// Gives the running recording's meeting id, or nothing when no session runs. It is read afresh at
// each call, so a caller that has just started a recording has to ask after the start.
std::optional<std::string> liveIDOf(AppState& state) {
    if (RecordingSession* s = state.session()) return s->meeting().id;
    return std::nullopt;
}

}  // namespace

// --- the list's rows

MeetingListModel::MeetingListModel(QObject* parent) : QAbstractListModel(parent) {}

// Flattens the day sections into one list: each section gives a heading row, then one row for each
// of its items, which are indexes into the meetings passed in. Two days with three and one
// meetings make six rows. The rows keep their own copies of what they show, so the vector need not
// outlive the call.
void MeetingListModel::setMeetings(const std::vector<Meeting>& meetings, const std::optional<std::string>& liveID,
                                   const std::set<std::string>& processing, const std::string& ownerEmail, Date now) {
    // The reset makes the view forget its current row and selection, which is why the sidebar
    // highlights again after calling this.
    beginResetModel();
    rows_.clear();
    ownerEmail_ = ownerEmail;
    for (const DaySection& section : groupByDay(meetings, liveID, now)) {
        rows_.push_back({heading, q(section.day), {}, {}, {}, false});
        for (std::size_t i : section.items) {
            const Meeting& m = meetings[i];
            Row row;
            row.kind = meeting;
            // Each repaint lays the row's texts out whole; the header shows no more of a title either.
            // The row has one line for it: an invite's line breaks would draw it over the subtitle.
            row.text = q(withoutControlCharacters(shownPart(m.title, titleShownCharacters)));
            row.id = q(m.id);
            row.time = q(clockTime(m.startedAt));
            // The brief holds the fields from which data() works out the subtitle and the mark on
            // request; the title is left out because the row's text already carries it.
            row.brief.id = m.id;
            row.brief.startedAt = m.startedAt;
            row.brief.endedAt = m.endedAt;
            row.brief.app = m.app;
            row.brief.attendees = m.attendees;
            row.brief.status = m.status;
            row.brief.error = m.error;
            row.brief.mnemarDocID = m.mnemarDocID;
            row.busy = processing.count(m.id) > 0;
            rows_.push_back(std::move(row));
        }
    }
    endResetModel();
}

// Changes busy flags in place instead of resetting the model, so selection and scroll position
// survive. Only rows whose flag really flips are announced, and only for their mark.
void MeetingListModel::setProcessing(const std::set<std::string>& processing) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        if (row.kind != meeting) continue;
        const bool busy = processing.count(row.brief.id) > 0;
        if (busy == row.busy) continue;
        row.busy = busy;
        const QModelIndex at = index(int(i));
        emit dataChanged(at, at, {markRole});
    }
}

// Decides whether the spinner's timer has to run.
bool MeetingListModel::anyBusy() const {
    for (const Row& row : rows_)
        if (row.busy) return true;
    return false;
}

// A flat list has children under the invalid root alone; Qt expects zero for any valid parent.
int MeetingListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

// Finds a meeting by walking the rows, and gives -1 when it is not listed, for instance because
// the search leaves it out. Headings carry an empty id, so the kind test keeps an empty id from
// matching one of them.
int MeetingListModel::rowOf(const QString& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].kind == meeting && rows_[i].id == id) return int(i);
    return -1;
}

QVariant MeetingListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const Row& row = rows_[std::size_t(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return row.text;
        case kindRole:
            return int(row.kind);
        case idRole:
            return row.id;
        case timeRole:
            return row.time;
        // The subtitle is worked out at each request against the current time, so a repaint can
        // show a new text without the model having changed.
        case subtitleRole:
            return row.kind == meeting
                       ? q(shownPart(rowSubtitle(row.brief, ownerEmail_, sonavel::now()), titleShownCharacters))
                       : QString();
        case markRole:
            return row.kind == meeting ? int(rowMark(row.brief, row.busy)) : int(RowMark::none);
        default:
            return {};
    }
}

// Headings are enabled but cannot be selected. One can still become the view's current index, so
// whoever listens to currentChanged has to test the row's kind.
Qt::ItemFlags MeetingListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    if (rows_[std::size_t(index.row())].kind == heading) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// --- drawing the rows

MeetingRowDelegate::MeetingRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// The two kinds of row differ in height, so the list must not assume uniform item sizes. The width
// is nominal.
QSize MeetingRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const bool isHeading = index.data(MeetingListModel::kindRole).toInt() == MeetingListModel::heading;
    return {100, isHeading ? headingHeight : meetingHeight};
}

// Places the parts of a meeting row, for painting and for the tooltip's hit test alike, so the two
// cannot drift apart. QRect::right() is the last pixel inside, hence the +1 terms. In a row 240
// wide starting at 0, the content runs from 16 to 223 and the mark from 212 to 223. With a time 30
// wide the title starts at 56, and is 152 wide beside a mark or 168 without one.
MeetingRowDelegate::Layout MeetingRowDelegate::layOut(const QRect& rect, const QModelIndex& index) const {
    Layout out;
    const QRect content = rect.adjusted(rowInset + rowPadding, 3, -(rowInset + rowPadding), -3);
    const QFontMetrics timeMetrics(timeFont()), titleMetrics(titleFont()), subMetrics(subtitleFont());
    const int timeWidth = timeMetrics.horizontalAdvance(index.data(MeetingListModel::timeRole).toString());
    // Title, a gap of 2 and subtitle are centred as one block: heights of 16 and 14 make 32, which
    // leaves 3 above and below in a content height of 38.
    const int titleTop = content.top() + (content.height() - (titleMetrics.height() + 2 + subMetrics.height())) / 2;
    // The time shares the title's baseline.
    const int baselineShift = titleMetrics.ascent() - timeMetrics.ascent();
    out.time = QRect(content.left(), titleTop + baselineShift, timeWidth, timeMetrics.height());
    const bool hasMark = index.data(MeetingListModel::markRole).toInt() != int(RowMark::none);
    out.mark = QRect(content.right() - markSide + 1, titleTop + (titleMetrics.height() - markSide) / 2, markSide,
                     markSide);
    const int left = out.time.right() + 1 + 10;
    const int right = (hasMark ? out.mark.left() - 4 : content.right() + 1);
    // In a very narrow column the right edge can fall left of the title's start; the width is then
    // held at zero instead of going negative.
    out.title = QRect(left, titleTop, std::max(0, right - left), titleMetrics.height());
    out.subtitle = QRect(left, titleTop + titleMetrics.height() + 2, out.title.width(), subMetrics.height());
    out.titleCut = titleMetrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()) > out.title.width();
    out.subtitleCut = subMetrics.horizontalAdvance(index.data(MeetingListModel::subtitleRole).toString()) >
                      out.subtitle.width();
    return out;
}

// Paints a heading and returns early, or paints a meeting row from back to front: fill, texts,
// mark. Both ways out must restore the painter, because the view goes on to use it for the other
// rows.
void MeetingRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QWidget* widget = option.widget;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QRect rect = option.rect;
    if (index.data(MeetingListModel::kindRole).toInt() == MeetingListModel::heading) {
        painter->setFont(headingFont());
        painter->setPen(Theme::muted.in(widget));
        const QRect text = rect.adjusted(rowInset + rowPadding, 10, -(rowInset + rowPadding), -2);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignBottom,
                          QFontMetrics(headingFont()).elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        painter->restore();
        return;
    }

    const QRectF fill = QRectF(rect.adjusted(rowInset, 1, -rowInset, -1));
    // Selection is tested first, so a selected row under the mouse keeps the selection's colour.
    if (option.state & QStyle::State_Selected) {
        // The list's highlight, in the main window's tint, the yellow ink.
        painter->setPen(Qt::NoPen);
        painter->setBrush(Theme::yellowInk.opacity(0.16).in(widget));
        painter->drawRoundedRect(fill, 7, 7);
    } else if (option.state & QStyle::State_MouseOver) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(Theme::line.opacity(0.5).in(widget));
        painter->drawRoundedRect(fill, 7, 7);
    }

    const Layout at = layOut(rect, index);
    painter->setFont(timeFont());
    painter->setPen(Theme::faint.in(widget));
    painter->drawText(at.time, Qt::AlignLeft | Qt::AlignTop, index.data(MeetingListModel::timeRole).toString());
    painter->setFont(titleFont());
    painter->setPen(Theme::ink.in(widget));
    painter->drawText(at.title, Qt::AlignLeft | Qt::AlignTop,
                      QFontMetrics(titleFont()).elidedText(index.data().toString(), Qt::ElideRight, at.title.width()));
    painter->setFont(subtitleFont());
    painter->setPen(Theme::muted.in(widget));
    painter->drawText(at.subtitle, Qt::AlignLeft | Qt::AlignTop,
                      QFontMetrics(subtitleFont())
                          .elidedText(index.data(MeetingListModel::subtitleRole).toString(), Qt::ElideRight,
                                      at.subtitle.width()));

    const QRectF mark = QRectF(at.mark);
    switch (RowMark(index.data(MeetingListModel::markRole).toInt())) {
        case RowMark::spinner: {
            // Eight spokes, the brightest one turning.
            const QPointF c = mark.center();
            for (int i = 0; i < 8; ++i) {
                // The painter's y axis points down, so growing angles turn clockwise, and so does
                // the bright spoke as the step rises.
                const double angle = (i * 45.0) * M_PI / 180.0;
                // The remainder of a negative number is negative in C++, so 8 is added before the
                // second one. At step 2, spoke 0 is 2 behind and gets alpha 0.8; spoke 3 gives -1,
                // becomes 7 behind and gets 0.3.
                const int behind = ((step_ - i) % 8 + 8) % 8;  // spokes since the brightest one
                QColor color = Theme::muted.in(widget);
                color.setAlphaF(float(1.0 - behind * 0.1));
                painter->setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap));
                const QPointF dir(std::cos(angle), std::sin(angle));
                painter->drawLine(c + dir * 2.5, c + dir * 5.5);
            }
            break;
        }
        case RowMark::warning:
            Symbols::draw(*painter, "exclamationmark.circle.fill", mark, 11, QColor::fromRgb(ErrorBanner::orange));
            break;
        case RowMark::mnemar:
            painter->setPen(Qt::NoPen);
            painter->setBrush(Theme::green.in(widget));
            painter->drawEllipse(QRectF(mark.center().x() - 3, mark.center().y() - 3, 6, 6));
            break;
        case RowMark::none:
            break;
    }
    painter->restore();
}

// Shows a tooltip over the green dot's mark and nowhere else on the row. Elsewhere a tooltip still
// showing is hidden, and true is returned so that the request counts as handled.
bool MeetingRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || !index.isValid()) return false;
    // The hit area is 3 pixels larger on each side than the mark's square, 18 by 18 instead of 12
    // by 12, as the dot itself is only 6 wide.
    if (RowMark(index.data(MeetingListModel::markRole).toInt()) == RowMark::mnemar &&
        layOut(option.rect, index).mark.adjusted(-3, -3, 3, 3).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), QStringLiteral("No mnemar"), view);
        return true;
    }
    QToolTip::hideText();
    event->ignore();
    return true;
}

// --- the search box

SearchField::SearchField(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 7, 10, 7);
    row->setSpacing(6);
    row->addWidget(new SymbolView("magnifyingglass", 13, Theme::faint, this), 0, Qt::AlignVCenter);
    edit_ = new QLineEdit(this);
    edit_->setFrame(false);
    edit_->setFont(Theme::font(13));
    edit_->setPlaceholderText(QStringLiteral("Buscar em notas e falas"));
    // The box draws the background; the field only its text.
    QPalette palette;
    palette.setColor(QPalette::Base, Qt::transparent);
    edit_->setPalette(palette);
    edit_->setTextMargins(0, 0, 0, 0);
    row->addWidget(edit_, 1, Qt::AlignVCenter);
    auto* clear = new CapsuleButton(QString(), PlainButtonStyle{Theme::font(13), Theme::faint}.look(),
                                    std::string("xmark.circle.fill"), this);
    clear->setToolTip(QStringLiteral("Limpar"));
    clear->setAccessibleName(clear->toolTip());
    clear->setCursor(Qt::ArrowCursor);
    clear_ = clear;
    clear_->hide();
    row->addWidget(clear_, 0, Qt::AlignVCenter);
    // textChanged also fires for text set by the program, so the clear button follows a query that
    // did not come from typing.
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) { clear_->setVisible(!text.isEmpty()); });
    connect(edit_, &QLineEdit::textEdited, this, &SearchField::textEdited);
    // Clearing is reported through the same signal as typing, so the listener needs no second path
    // for an emptied search.
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        edit_->clear();
        emit textEdited(QString());
    });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString SearchField::text() const { return edit_->text(); }

// While the user types, the query comes back here from the model with the same text. Setting it
// again would move the cursor to the end and drop the undo history, so equal text is left alone.
void SearchField::setText(const QString& text) {
    if (edit_->text() != text) edit_->setText(text);
}

void SearchField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(Theme::line.in(this), 1));
    painter.setBrush(Theme::card.in(this));
    // A pen 1 wide is centred on its path; the half-pixel inset puts the outline inside the widget
    // on whole pixels.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
}

// --- the running recording's card

namespace {

// A button's text names it to the accessibility tools; an "&" in it would also make the letter after
// it a keyboard shortcut to the button ("P&D semanal": Alt+D).
QString withoutShortcut(QString title) { return title.replace(u'&', QStringLiteral("&&")); }

}  // namespace

// The whole card is one button. Its text is not painted, as paintEvent is overridden; the visible
// title is a label of its own.
LiveSidebarCard::LiveSidebarCard(const QString& title, RunningTime origin, QWidget* parent) : KeyFocusButton(parent) {
    setText(withoutShortcut(title));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    row->addWidget(new PulsingDot(Theme::red, this), 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    // The meeting's title as it is, in the default text colour.
    title_ = new TextLabel(title, Theme::font(13, QFont::DemiBold), Theme::ink, this);
    clock_ = new Elapsed(std::move(origin), Theme::font(11), Theme::muted, this);
    column->addWidget(title_);
    // Aligned, so that the clock's own width does not cap the column the title shares with it.
    column->addWidget(clock_, 0, Qt::AlignLeft);
    row->addLayout(column, 1);
    meter_ = new LevelMeter(0, Theme::red, this);
    row->addWidget(meter_, 0, Qt::AlignVCenter);
    // Clicks on the dot, the labels or the meter must reach the button beneath them. This has to
    // come after the last child is made, since it covers just the children that exist by now.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The title lives in two places, the button's text and the visible label, and both must change
// together. Only the first has its "&" doubled.
void LiveSidebarCard::setTitle(const QString& title) {
    setText(withoutShortcut(title));
    title_->setText(title);
}

// One meter stands for both sides and shows the louder: 0.2 from the microphone and 0.6 from the
// call give 0.6.
void LiveSidebarCard::setLevels(float mic, float call) { meter_->setLevel(std::max(mic, call)); }

// The layout knows the size of the children. With a fixed vertical policy, this hint is also the
// card's height.
QSize LiveSidebarCard::sizeHint() const { return layout()->sizeHint(); }

void LiveSidebarCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(Theme::red.opacity(0.35).in(this), 1));
    painter.setBrush(Theme::red.opacity(0.1).in(this));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    paintKeyFocus(painter, QRectF(rect()), 10, Theme::red.in(this));
}

// --- the column

Sidebar::Sidebar(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setMinimumWidth(minimumWidth);
    setMaximumWidth(maximumWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 34, 0, 0);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 0, 16, 0);
    header->setSpacing(10);
    header->addWidget(new BirdMark(30, this), 0, Qt::AlignVCenter);
    auto* name = new TextLabel(QStringLiteral("Sonavel"), Theme::serifFont(21, QFont::DemiBold), Theme::ink, this);
    name->setFixedToContent(true);
    header->addWidget(name, 0, Qt::AlignVCenter);
    header->addStretch(1);
    column->addLayout(header);

    recordArea_ = new QVBoxLayout;
    recordArea_->setContentsMargins(14, 0, 14, 0);
    record_ = new CapsuleButton(QStringLiteral("Gravar agora"), PrimaryButtonStyle{}.look(),
                                std::string("record.circle"), this);
    record_->setExpanding(true);
    // The id is read after start() returns. If there is no session at that moment, the request
    // goes out without an id.
    connect(record_, &QAbstractButton::clicked, this, [this] {
        state_.start("manual");
        emit selectionRequested(liveIDOf(state_));
    });
    recordArea_->addWidget(record_);
    column->addLayout(recordArea_);

    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(14, 0, 14, 0);
    search_ = new SearchField(this);
    // Set before the connection below, so filling the box does not send the query back to the
    // model.
    search_->setText(state_.query());
    connect(search_, &SearchField::textEdited, this, [this](const QString& text) { state_.setQuery(text); });
    searchRow->addWidget(search_);
    column->addLayout(searchRow);

    list_ = new QListView(this);
    model_ = new MeetingListModel(list_);
    delegate_ = new MeetingRowDelegate(list_);
    // Setting the model gives the view a new selection model, so the connection to
    // selectionModel() further down has to come after this.
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(false);
    list_->setMouseTracking(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // relist() does its sums on the scroll bar in pixels; scrolling by item would make the bar
    // count rows instead.
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The column's colour shows through the list.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->setAttribute(Qt::WA_TranslucentBackground);
    column->addWidget(list_, 1);
    // Turns a row picked by mouse or keyboard into a request. Changes made by highlight() are held
    // back by the flag, which would otherwise echo the owner's selection to it, and headings carry
    // no meeting to ask for.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        if (highlighting_ || !current.isValid()) return;
        if (current.data(MeetingListModel::kindRole).toInt() != MeetingListModel::meeting) return;
        emit selectionRequested(current.data(MeetingListModel::idRole).toString().toStdString());
    });

    spin_ = new QTimer(this);
    // Eight steps of 100 ms make one turn of the spinner in 0.8 seconds.
    spin_->setInterval(100);
    connect(spin_, &QTimer::timeout, this, [this] {
        delegate_->setSpinnerStep((delegate_->spinnerStep() + 1) % 8);
        // The step lives in the delegate and the model knows nothing of it, so the repaint has to
        // be asked for here.
        list_->viewport()->update();
    });

    // A window left open over midnight, or a laptop waking the next morning, would go on showing
    // yesterday's meetings under "Hoje" until some meeting changed.
    dayWatch_ = new QTimer(this);
    dayWatch_->setObjectName(QStringLiteral("dayWatch"));
    dayWatch_->setInterval(dayCheckMilliseconds);
    connect(dayWatch_, &QTimer::timeout, this, &Sidebar::checkDay);
    dayWatch_->start();

    connect(&state_, &AppState::meetingsChanged, this, &Sidebar::relist);
    connect(&state_, &AppState::sessionChanged, this, &Sidebar::sessionChanged);
    connect(&state_, &AppState::queryChanged, this, &Sidebar::queryChanged);
    // Processing affects just the marks here, so the rows are updated in place and the list is not
    // refilled.
    connect(&state_, &AppState::processingChanged, this, [this] {
        model_->setProcessing(state_.processing());
        model_->anyBusy() ? spin_->start() : spin_->stop();
    });
    // Brings the column to the present state, with a card if a recording already runs, and fills
    // the list for the first time. It uses the button, the list, the model and the timers, so it
    // must come last.
    sessionChanged();
}

QSize Sidebar::sizeHint() const { return {idealWidth, QWidget::sizeHint().height()}; }

// Refills the list from the model's state and puts back what the reset loses. The anchor is taken
// before the refill, the highlight restored after it, and the scroll position set last, since
// making a row current may itself scroll the view.
void Sidebar::relist() {
    // A reload for the same search (a save, processing ending) keeps the list where the user left it.
    const bool sameSearch = listedQuery_ == state_.query();
    QScrollBar* bar = list_->verticalScrollBar();
    const int scrolled = bar->value();
    // Scrolled down the list, the rows in view stay where they are on the screen when meetings
    // come or go above them (a call ended, a pull): the next click lands on the row the user aimed at.
    QString anchorID;
    int anchorTop = 0;
    // At the very top no anchor is taken, so a new meeting added there comes into view instead of
    // pushing the list down.
    if (sameSearch && scrolled > 0) {
        // Starts at the row on the viewport's top edge and goes down to the first meeting, since a
        // heading has no id to be found by later. Past the last row the index is invalid, which
        // ends the loop.
        for (QModelIndex at = list_->indexAt(QPoint(1, 0)); at.isValid(); at = model_->index(at.row() + 1)) {
            if (at.data(MeetingListModel::kindRole).toInt() != MeetingListModel::meeting) continue;
            anchorID = at.data(MeetingListModel::idRole).toString();
            anchorTop = list_->visualRect(at).top();
            break;
        }
    }
    // Kept for checkDay(), which compares it with the present day; the same moment is used for
    // grouping, so the two agree.
    listedAt_ = state_.now();
    model_->setMeetings(state_.meetings(), liveIDOf(state_), state_.processing(), ownerEmailOf(state_), listedAt_);
    model_->anyBusy() ? spin_->start() : spin_->stop();
    highlight(false);
    if (const int row = anchorID.isEmpty() ? -1 : model_->rowOf(anchorID); row >= 0) {
        // After a reset the view puts off its layout. Doing it now gives the rows their new
        // positions and the scroll bar its new range before either is used.
        list_->doItemsLayout();
        bar->setValue(scrolled);
        // visualRect() is relative to the current scroll, so the old value goes in first. With 200
        // scrolled and the anchor at 10, two new rows of 44 above it put it at 98; 200 + 98 - 10 =
        // 288 brings it back to 10.
        bar->setValue(scrolled + list_->visualRect(model_->index(row)).top() - anchorTop);
    } else {
        // Without an anchor, because the list was at its top or the anchored meeting is gone, the
        // old value is the best guess. A different search starts from the top.
        bar->setValue(sameSearch ? scrolled : 0);
    }
    listedQuery_ = state_.query();
}

// Cheap enough to run on a timer: the list is refilled only when the local day has changed since
// it was last filled.
void Sidebar::checkDay() {
    if (!sameLocalDay(listedAt_, state_.now())) relist();
}

// Only the box follows the query here; the rows are refilled when the model announces changed
// meetings.
void Sidebar::queryChanged() { search_->setText(state_.query()); }

// Runs at every session change, but rebuilds the card only when the recording is another object
// than the one the card was made for. The list is refilled either way, since the live meeting's id
// takes part in the grouping.
void Sidebar::sessionChanged() {
    RecordingSession* recording = state_.session();
    if (recording != cardFor_) {
        // Deleting the card also ends its connections: it is the sender of the clicks and the
        // context of the level updates.
        delete card_;
        card_ = nullptr;
        cardFor_ = recording;
        if (recording) {
            Session* session = recording->session();
            const Meeting meeting = recording->meeting();
            // A recording may have no session; the clock then counts from the meeting's start and
            // no levels are connected.
            card_ = new LiveSidebarCard(q(meeting.title), session ? session->runningTime() : RunningTime(meeting.startedAt), this);
            const std::string id = meeting.id;
            // The id is captured by value, so a click does not have to reach into the recording.
            connect(card_, &QAbstractButton::clicked, this, [this, id] { emit selectionRequested(id); });
            if (session) {
                // Levels come from the session's thread; read only while it is still the running one.
                connect(session, &Session::levelsChanged, card_, [this, session] {
                    RecordingSession* current = state_.session();
                    if (card_ && current && current->session() == session)
                        card_->setLevels(session->micLevel(), session->callLevel());
                });
            }
            recordArea_->addWidget(card_);
            // Made after the rest of the window, the card would take the keys after the list and
            // the pane beside it; it takes them where it stands, in the record button's place.
            QWidget::setTabOrder(record_, card_);
        }
    }
    record_->setVisible(recording == nullptr);
    relist();
}

// Remembers the id even when the meeting is not listed, so a later refill that brings it in
// highlights it. It emits nothing, and an empty id clears the highlight.
void Sidebar::setSelection(const std::optional<std::string>& id) {
    selection_ = id;
    highlight(true);
}

// Makes the list show selection_. Refills pass false so that the list does not jump; a new
// selection passes true to bring its row into view. The flag must cover both branches, as both can
// change the current index.
void Sidebar::highlight(bool reveal) {
    highlighting_ = true;
    const int row = selection_ ? model_->rowOf(q(*selection_)) : -1;
    if (row >= 0) {
        const QModelIndex at = model_->index(row);
        list_->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
        if (reveal) this->reveal(row);
    } else {
        // Clears the view's selection but not selection_, so a meeting hidden by a search is
        // highlighted again once it is back.
        list_->selectionModel()->clear();
    }
    highlighting_ = false;
}

void Sidebar::reveal(int row) {
    // Scrolled before the list has its size, the row would go to the top of a viewport of a few
    // pixels and its day heading out of sight for good: wait until the list is shown.
    if (!list_->isVisible()) {
        revealPending_ = true;
        return;
    }
    revealPending_ = false;
    // scrollTo() moves no further than needed to make the row visible. The heading is asked for
    // second, so that it wins if the viewport cannot hold both.
    list_->scrollTo(model_->index(row));
    // The day's first meeting comes with its heading.
    const QModelIndex above = model_->index(row - 1);
    if (above.isValid() && above.data(MeetingListModel::kindRole).toInt() == MeetingListModel::heading)
        list_->scrollTo(above);
}

void Sidebar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Comes before the pending reveal, because it may refill the list and shift the rows. For the
    // same reason the row is looked up again below and not remembered from the first attempt.
    checkDay();
    if (!revealPending_) return;
    const int row = selection_ ? model_->rowOf(q(*selection_)) : -1;
    // Cleared before the call, as reveal() sets it again if the list is still not visible.
    revealPending_ = false;
    if (row >= 0) reveal(row);
}

void Sidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::sidebar.in(this));
}

}  // namespace sonavel
