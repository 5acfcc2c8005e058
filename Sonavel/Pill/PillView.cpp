/*
 * Lays out and paints the floating pill and turns mouse input on it into two signals or a drag.
 * The constructor builds one row of child widgets; the notes and stop buttons only forward their
 * clicks as signals, so whoever holds the view decides what happens. setTitle and setLevels pass
 * new values to the children. A left press outside the buttons records the pointer's offset in the
 * window, and later moves place the window by that offset until the release. holdClicks makes the
 * buttons transparent to the mouse for a while, so presses on them fall through to the same drag
 * handling.
 */
#include "Sonavel/Pill/PillView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "Sonavel/Theme/Elapsed.h"
#include "Sonavel/Theme/LevelMeter.h"
#include "Sonavel/Theme/PulsingDot.h"
#include "Sonavel/Theme/Symbols.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

namespace {

constexpr ThemeColor pillInk = Theme::fixedInk;
constexpr ThemeColor pillPaper = Theme::fixedPaper;

// The open-notes symbol, with no chrome.
class NotesButton : public QAbstractButton {
public:
    explicit NotesButton(QWidget* parent) : QAbstractButton(parent) {
        setFocusPolicy(Qt::NoFocus);
        setToolTip(QStringLiteral("Abrir as notas"));
        // Drawn as a symbol alone: a screen reader would read a nameless button.
        setAccessibleName(toolTip());
        // Sized from the same 13 that paintEvent draws with; change both together or the symbol no
        // longer fits its box.
        setFixedSize(Symbols::box(13), Symbols::box(13));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        Symbols::draw(painter, "note.text", QRectF(rect()), 13, pillPaper.in(this));
    }
};

// A light disc holding a red square: 12 x 12, radius 3, padded 6.
class StopButton : public QAbstractButton {
public:
    explicit StopButton(QWidget* parent) : QAbstractButton(parent) {
        setFocusPolicy(Qt::NoFocus);
        setToolTip(QStringLiteral("Parar a gravação"));
        setAccessibleName(toolTip());
        setFixedSize(24, 24);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(pillPaper.opacity(0.12).in(this));
        painter.drawEllipse(QRectF(0, 0, 24, 24));
        painter.setBrush(Theme::red.in(this));
        painter.drawRoundedRect(QRectF(6, 6, 12, 12), 3, 3);
    }
};

}  // namespace

// The tracks are not summed: 0.2 and 0.6 show as 0.6, so two quiet tracks never look like one loud
// one.
float PillView::shownLevel(float mic, float call) { return std::max(mic, call); }

PillView::PillView(const QString& title, RunningTime origin, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(pillWidth, pillHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);
    row->addWidget(new PulsingDot(Theme::red, this), 0, Qt::AlignVCenter);
    clock_ = new Elapsed(std::move(origin), Theme::font(13, QFont::DemiBold), pillPaper, this);
    row->addWidget(clock_, 0, Qt::AlignVCenter);
    title_ = new TextLabel(title, Theme::font(12, QFont::Medium), pillPaper.opacity(0.75), this);
    // Lets a press on the title reach the pill, so that a drag can start there too.
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    // Takes the width left over, which keeps the meter and the buttons at the right edge whatever
    // the title's length, with at least 4 pixels between.
    row->addSpacerItem(new QSpacerItem(4, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    meter_ = new LevelMeter(0, Theme::yellow, this);
    row->addWidget(meter_, 0, Qt::AlignVCenter);
    auto* notes = new NotesButton(this);
    auto* stop = new StopButton(this);
    notes_ = notes;
    stop_ = stop;
    row->addWidget(notes, 0, Qt::AlignVCenter);
    row->addWidget(stop, 0, Qt::AlignVCenter);
    connect(notes, &QAbstractButton::clicked, this, &PillView::openNotesRequested);
    connect(stop, &QAbstractButton::clicked, this, &PillView::stopRequested);
}

void PillView::holdClicks() {
    for (QWidget* button : {notes_, stop_}) button->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    QPointer<PillView> self(this);
    // The wait is armed from a zero timer, so time spent before the event loop runs again, such as
    // building and showing the window, does not use up the double click's interval. Both timers
    // have the view as context and die with it if another view replaces it first.
    QTimer::singleShot(0, this, [self] {
        QTimer::singleShot(QApplication::doubleClickInterval(), self, [self] {
            if (!self) return;
            for (QWidget* button : {self->notes_, self->stop_}) button->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        });
    });
}

bool PillView::takesClicks() const {
    // True only when neither button is held.
    return !notes_->testAttribute(Qt::WA_TransparentForMouseEvents) && !stop_->testAttribute(Qt::WA_TransparentForMouseEvents);
}

void PillView::setTitle(const QString& title) { title_->setText(title); }

void PillView::setLevels(float mic, float call) { meter_->setLevel(shownLevel(mic, call)); }

void PillView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Half a pixel in on each side, so the 1-pixel outline, centred on its path, is not cut by the
    // widget's edge: 360 x 44 becomes 359 x 43, and the radius of 21.5 makes the ends half
    // circles.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = box.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(pillInk.opacity(0.94).in(this));
    painter.drawRoundedRect(box, radius, radius);
    painter.setPen(QPen(Theme::white.opacity(0.08).in(this), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box, radius, radius);
}

// The pill moves with a drag anywhere on its background, following the pointer. Handed to the
// window manager instead (a system move), it stayed put under some window managers (openbox takes
// the request and moves nothing).
void PillView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragging_ = true;
    // The offset stays fixed for the whole drag: pressed at (500, 30) with the window at (480, 10)
    // it is (20, 20), so a pointer at (600, 50) puts the window at (580, 30).
    dragOffset_ = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void PillView::mouseMoveEvent(QMouseEvent* event) {
    // Ends a drag whose release never arrived here; otherwise the pill would go on following a
    // pointer with no button down.
    if (!(event->buttons() & Qt::LeftButton)) dragging_ = false;
    if (dragging_) window()->move(event->globalPosition().toPoint() - dragOffset_);
}

void PillView::mouseReleaseEvent(QMouseEvent* event) {
    dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}

}  // namespace sonavel
