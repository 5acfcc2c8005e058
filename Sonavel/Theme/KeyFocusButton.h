#pragma once

#include <QAbstractButton>

class QPainter;

namespace sonavel {

// A button the app draws itself that shows where the keys are: a ring once the keyboard moved
// them there (Tab, Shift+Tab, a shortcut), none after a click or a focus the app gave. Without it
// a keyboard user could not tell which control Return or Space would press.
class KeyFocusButton : public QAbstractButton {
    Q_OBJECT
public:
    using QAbstractButton::QAbstractButton;

    bool showsKeyFocus() const { return keyFocus_ && hasFocus(); }

protected:
    // The ring, inside `box` (a widget paints only within itself), rounded by `radius`.
    void paintKeyFocus(QPainter& painter, const QRectF& box, qreal radius, const QColor& color) const;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool keyFocus_ = false;
};

}  // namespace sonavel
