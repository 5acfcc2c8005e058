#pragma once

#include <QWidget>

#include "Sonavel/Theme/Theme.h"

namespace sonavel {

// A ring around a pane that takes the keys but shows no frame of its own (a scrolled transcript):
// it shows once the keyboard moved the keys there, as on the app's buttons, and goes with them.
// It lies over the pane, beside it in the same parent, and takes no clicks.
class KeyFocusFrame : public QWidget {
public:
    KeyFocusFrame(QWidget* pane, qreal radius, ThemeColor color);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* pane_;
    qreal radius_;
    ThemeColor color_;
};

}  // namespace sonavel
