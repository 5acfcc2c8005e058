#pragma once

#include <QAbstractButton>

class QPainter;

namespace sonavel {

// A button the app draws itself that shows where the keys are: a ring once the keyboard moved
// them there (Tab, Shift+Tab, a shortcut), none after a click or a focus the app gave. Without it
// a keyboard user could not tell which control Return or Space would press. A button that
// starts, stops or deletes something is pressed by Return only: a stray space of a sentence being
// typed must not act.
class KeyFocusButton : public QAbstractButton {
    Q_OBJECT
public:
    using QAbstractButton::QAbstractButton;

    bool showsKeyFocus() const { return keyFocus_ && hasFocus(); }

protected:
    // Return presses it and the space bar never does.
    virtual bool pressedByReturnOnly() const { return false; }
    // The ring, inside `box` (a widget paints only within itself), rounded by `radius`.
    void paintKeyFocus(QPainter& painter, const QRectF& box, qreal radius, const QColor& color) const;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    bool keyFocus_ = false;
};

}  // namespace sonavel
