#pragma once

#include <QAbstractButton>
#include <string>

#include "Sonavel/Theme/KeyFocusButton.h"

namespace sonavel {

class SymbolView;
class TextLabel;

// An action row of the menu panel: a symbol and a title at 13 pixels across the full width, on a
// rounded highlight while the pointer is over it (unless the row is made without one), and a ring
// while the keys are on it.
class PanelRow : public KeyFocusButton {
    Q_OBJECT
public:
    PanelRow(const QString& title, const std::string& icon, bool highlights = true, QWidget* parent = nullptr);

    bool hovered() const { return hover_; }
    TextLabel* label() const { return label_; }
    QSize sizeHint() const override;
    // A row that ends something at once ("Sair" ends a running recording with the app) is pressed
    // by Return only.
    void setPressedByReturnOnly(bool on) { returnOnly_ = on; }

protected:
    bool pressedByReturnOnly() const override { return returnOnly_; }
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool highlights_;
    bool hover_ = false;
    bool returnOnly_ = false;
    TextLabel* label_;
};

// A switch-style toggle with a symbol and a label, padded to line up with the rows.
class SwitchRow : public KeyFocusButton {
    Q_OBJECT
public:
    SwitchRow(const QString& title, const std::string& icon, QWidget* parent = nullptr);
    TextLabel* label() const { return label_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextLabel* label_;
};

}  // namespace sonavel
