#pragma once

#include <QFont>
#include <QString>
#include <QWidget>
#include <optional>
#include <utility>

#include "Sonavel/Theme/Theme.h"

namespace sonavel {

// A text in a theme colour. One line by default, cut with an ellipsis when it does not fit;
// with a line limit it wraps at word boundaries and cuts after the last allowed line; with no
// limit (0) it wraps freely. The colour is resolved at every paint, so it follows the appearance.
class TextLabel : public QWidget {
    Q_OBJECT
public:
    explicit TextLabel(const QString& text = {}, QFont font = Theme::font(13), ThemeColor color = Theme::ink,
                       QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    // What is laid out, and what a screen reader reads: the text, or as much as its lines can show.
    const QString& shownText() const { return shown_; }
    void setTextFont(const QFont& font);
    const QFont& textFont() const { return font_; }
    void setColor(ThemeColor color);
    ThemeColor color() const { return color_; }
    // 1 (the default) is one line; 0 is no limit.
    void setMaxLines(int lines);
    int maxLines() const { return maxLines_; }
    void setAlignment(Qt::Alignment alignment);
    // A one-line text that never gives up width: it is never cut, and asks its layout for all of it.
    void setFixedToContent(bool fixed);

    // Whether the text as laid out at the current width is cut (ellipsis, or lines dropped).
    bool isTruncated() const;
    // The width one unwrapped line of the text needs.
    int naturalWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // Wrapped labels hold their height for the width they got: top-level layouts do not ask for it.
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Laid {
        QStringList lines;
        bool truncated = false;
    };
    Laid layOut(int width) const;
    void changed();
    void fitHeight();
    void cutShown();

    QString text_;
    QString shown_;     // what is laid out: the text, or as much of it as the lines allowed can show
    bool cut_ = false;  // whether `shown_` is less than the text
    QFont font_;
    ThemeColor color_;
    int maxLines_ = 1;
    bool fixedToContent_ = false;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

// Two one-line texts on a row, the first at the leading edge and the second at the trailing one.
// When both do not fit, neither is squeezed for the other: a text that needs no more than half
// the row keeps its width and the other takes the rest; otherwise each gets half.
class TextPair : public QWidget {
    Q_OBJECT
public:
    TextPair(TextLabel* first, TextLabel* second, int gap, QWidget* parent = nullptr);

    // The widths the two texts get in `available` points, given the widths they need.
    static std::pair<int, int> share(int available, int first, int second);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void place();

    TextLabel* first_;
    TextLabel* second_;
    int gap_;
};

}  // namespace sonavel
