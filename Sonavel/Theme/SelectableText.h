#pragma once

#include <QLabel>

#include "Sonavel/Theme/Theme.h"

namespace sonavel {

// A plain text the user can select and copy, wrapped at word boundaries, in a theme colour that
// follows the appearance of its window.
class SelectableText : public QLabel {
    Q_OBJECT
public:
    explicit SelectableText(const QString& text = {}, QFont font = Theme::font(13), ThemeColor color = Theme::ink,
                            QWidget* parent = nullptr);

    void setColor(ThemeColor color);
    ThemeColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyColor();

    ThemeColor color_;
};

}  // namespace sonavel
