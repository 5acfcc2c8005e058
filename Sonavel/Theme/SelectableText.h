#pragma once

#include <QLabel>

#include <array>
#include <cstddef>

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
    // Kept for the last few widths until the text, font or margins change: a column of many
    // texts asks each of them again whenever its layout runs, and laying out a paragraph is what
    // costs (a long live transcript froze the window at each new segment).
    int heightForWidth(int width) const override;
    // How many times the text was laid out to find its height.
    int measurements() const { return measurements_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColor();

    ThemeColor color_;
    struct Height {
        int width = -1;
        int height = 0;
    };
    // The layout asks for two or three widths in turn (natural, minimum, the one it gives).
    mutable std::array<Height, 4> heights_;
    mutable std::size_t nextHeight_ = 0;
    mutable QString measuredText_;
    mutable QFont measuredFont_;
    mutable int measurements_ = 0;
};

}  // namespace sonavel
