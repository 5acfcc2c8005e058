#pragma once

#include <QLabel>

#include <array>
#include <cstddef>

#include "Sonavel/Theme/Theme.h"

namespace sonavel {

// A plain text the user can select and copy, wrapped at word boundaries, in a theme colour that
// follows the appearance of its window.
//
// The text document that selection needs (about half of a live transcript row's memory) is made
// only when the pointer comes over the text, a click lands on it, or a selection is set; until
// then the text is measured as a plain label and drawn line for line as the document draws it. A
// text the two would lay out differently (tabs, carriage returns, right-to-left runs, ...), and a
// long one, which would be laid out again at every paint, get it at once.
class SelectableText : public QLabel {
    Q_OBJECT
public:
    explicit SelectableText(const QString& text = {}, QFont font = Theme::font(13), ThemeColor color = Theme::ink,
                            QWidget* parent = nullptr);

    // These hide QLabel's own, which are not virtual: call them through this class.
    void setText(const QString& text);
    void setSelection(int start, int length);
    // Whether the text document is made (the text can be selected right now).
    bool isSelectable() const { return textInteractionFlags().testFlag(Qt::TextSelectableByMouse); }
    // Whether a plain label lays `text` out to the lines and glyphs the text document does.
    static bool drawsAlikeWithoutDocument(const QString& text);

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
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColor();
    void makeSelectable();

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
