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

    // A wrapped text asks for its height at the width it gets, not for the tall box that QLabel
    // reserves at its narrowest.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyColor();

    ThemeColor color_;
};

}  // namespace sonavel
