/*
 * Watches a pane's events through an event filter and shows, moves or hides a ring over it,
 * without the pane knowing. Focus that arrives by Tab, Shift+Tab or a shortcut shows the ring, and
 * focus that arrives another way, such as a click, hides it.
 */
#include "Sonavel/Theme/KeyFocusFrame.h"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>

namespace sonavel {

// The frame is a child of the pane's parent, not of the pane, so the pane must already have its
// parent here. That also puts both geometries in the same coordinates.
KeyFocusFrame::KeyFocusFrame(QWidget* pane, qreal radius, ThemeColor color)
    : QWidget(pane->parentWidget()), pane_(pane), radius_(radius), color_(std::move(color)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    pane->installEventFilter(this);
}

bool KeyFocusFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched != pane_) return false;
    switch (event->type()) {
        case QEvent::FocusIn: {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            // The window coming forward again, or a menu closing, leaves the ring as it was.
            if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) break;
            const bool keys =
                reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
            if (keys) {
                // Placed and raised before it is shown, so it does not appear at an old position
                // or beneath a sibling stacked since.
                setGeometry(pane_->geometry());
                raise();
            }
            setVisible(keys);
            break;
        }
        case QEvent::FocusOut: {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) hide();
            break;
        }
        case QEvent::Move:
        case QEvent::Resize:
            setGeometry(pane_->geometry());
            break;
        case QEvent::Hide:
            hide();
            break;
        default:
            break;
    }
    // False on every path: the pane still gets each event it would have had without the ring.
    return false;
}

void KeyFocusFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    constexpr qreal width = 2;
    painter.setPen(QPen(color_.in(this), width));
    painter.setBrush(Qt::NoBrush);
    const QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    painter.drawRoundedRect(box, radius_, radius_);
}

}  // namespace sonavel
