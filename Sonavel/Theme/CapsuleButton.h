#pragma once

#include <QFont>
#include <QMargins>
#include <optional>
#include <string>

#include "Sonavel/Theme/KeyFocusButton.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

class SymbolView;
class TextLabel;

// How a button looks: its label's font and colour, padding, and the capsule's fill, whose opacity
// alone changes while the button is pressed.
struct ButtonLook {
    QFont font;
    ThemeColor foreground;
    QMargins padding;
    std::optional<ThemeColor> fill;  // none: no capsule (the plain style)
    double restOpacity = 1.0;
    double pressedOpacity = 1.0;
    // A main action: the space bar never presses it (a stray key must not start a recording);
    // Return does, when it has the focus.
    bool primary = false;
    // Deletes with no question (a running recording and its notes): as a main action, only Return
    // presses it, so that a space typed while tabbing through deletes nothing.
    bool destructive = false;

    double fillOpacity(bool pressed) const { return pressed ? pressedOpacity : restOpacity; }
};

// The yellow capsule of the main actions, with dark text in both appearances.
struct PrimaryButtonStyle {
    ThemeColor tint = Theme::yellow;
    ThemeColor foreground = Theme::fixedInk;
    ButtonLook look() const {
        return {Theme::font(13, QFont::DemiBold), foreground, QMargins(14, 7, 14, 7), tint, 1.0, 0.8, true};
    }
};

// The soft capsule of the secondary actions.
struct QuietButtonStyle {
    ButtonLook look() const {
        return {Theme::font(12, QFont::Medium), Theme::ink, QMargins(12, 6, 12, 6), Theme::line, 0.6, 1.0};
    }
};

// A text with no chrome, in its own font and colour.
struct PlainButtonStyle {
    QFont font = Theme::font(13);
    ThemeColor color = Theme::ink;
    ButtonLook look() const { return {font, color, QMargins(), std::nullopt, 1.0, 1.0}; }
};

// A button drawn as a capsule in one of the looks above, with an optional symbol before its text.
class CapsuleButton : public KeyFocusButton {
    Q_OBJECT
public:
    CapsuleButton(const QString& text, ButtonLook look, std::optional<std::string> symbol = std::nullopt,
                  QWidget* parent = nullptr);

    const ButtonLook& look() const { return look_; }
    void setLook(ButtonLook look);
    // Stretch the capsule to the width it is given, the label centred.
    void setExpanding(bool expanding);
    TextLabel* label() const { return label_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The capsule is the hit shape: its rounded ends do not take clicks outside them.
    bool hitButton(const QPoint& pos) const override;
    bool pressedByReturnOnly() const override { return look_.primary || look_.destructive; }

private:
    ButtonLook look_;
    SymbolView* symbol_ = nullptr;
    TextLabel* label_;
};

}  // namespace sonavel
