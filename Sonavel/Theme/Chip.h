/*
 * Declares a label whose text, icon and colours are replaced together through one call, while the
 * getters report what was last set.
 */
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "Sonavel/Theme/Theme.h"

namespace sonavel {

class SymbolView;
class TextLabel;

// A small capsule label: an optional symbol and a text in `tint`, on `fill`.
class Chip : public QWidget {
    Q_OBJECT
public:
    explicit Chip(const QString& text, std::optional<std::string> icon = std::nullopt, ThemeColor tint = Theme::muted,
                  ThemeColor fill = Theme::line.opacity(0.6), QWidget* parent = nullptr);

    // Replaces all four values, so passing no icon removes an earlier one.
    void set(const QString& text, std::optional<std::string> icon, ThemeColor tint, ThemeColor fill);
    QString text() const;
    std::optional<std::string> icon() const { return icon_; }
    ThemeColor tint() const { return tint_; }
    ThemeColor fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<std::string> icon_;
    ThemeColor tint_, fill_;
    // Both children are created in the constructor and are never null afterwards.
    SymbolView* symbol_;
    TextLabel* label_;
};

}  // namespace sonavel
