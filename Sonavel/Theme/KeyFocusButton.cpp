/*
 * Tracks whether keyboard focus arrived by way of the keyboard and lets a button draw a ring only
 * then. The focus handlers keep keyFocus_ up to date and request a repaint; paintKeyFocus reads it
 * through showsKeyFocus and draws nothing when it is false. The key handlers matter for buttons
 * whose pressedByReturnOnly is true, and other buttons keep the toolkit's own keys.
 */
#include "Sonavel/Theme/KeyFocusButton.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <algorithm>

namespace sonavel {

namespace {

// The window going to the back and coming forward again, or a menu over it, moves no keys.
bool keepsHowItCame(Qt::FocusReason reason) {
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}

}  // namespace

void KeyFocusButton::paintKeyFocus(QPainter& painter, const QRectF& box, qreal radius,
                                   const QColor& color) const {
    if (!showsKeyFocus()) return;
    constexpr qreal width = 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, width));
    // The pen is centred on its path, so half of its 2 pixels would fall outside `box`. Moving the
    // path in by 1 keeps the stroke inside, and a radius of 8 becomes 7 so the outer edge still
    // has the radius asked for.
    const qreal inset = width / 2;
    painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), std::max<qreal>(0, radius - inset),
                            std::max<qreal>(0, radius - inset));
    painter.restore();
}

void KeyFocusButton::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason reason = event->reason();
    if (!keepsHowItCame(reason))
        keyFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                    reason == Qt::ShortcutFocusReason;
    update();
    QAbstractButton::focusInEvent(event);
}

void KeyFocusButton::focusOutEvent(QFocusEvent* event) {
    if (!keepsHowItCame(event->reason())) keyFocus_ = false;
    update();
    QAbstractButton::focusOutEvent(event);
}

void KeyFocusButton::keyPressEvent(QKeyEvent* event) {
    if (pressedByReturnOnly()) {
        switch (event->key()) {
            case Qt::Key_Space:
            case Qt::Key_Select:
                event->ignore();
                return;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                // Holding Return down repeats the key press; the repeats are accepted but click
                // once only, so a held key cannot start and stop something in turn.
                if (!event->isAutoRepeat() && isEnabled()) click();
                event->accept();
                return;
            default:
                break;
        }
    }
    QAbstractButton::keyPressEvent(event);
}

void KeyFocusButton::keyReleaseEvent(QKeyEvent* event) {
    // The toolkit's button clicks on the release of Space, so the release is turned away just as
    // the press was.
    if (pressedByReturnOnly() && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
        event->ignore();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

}  // namespace sonavel
