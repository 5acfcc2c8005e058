#include "Sonavel/Theme/SelectableText.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPalette>

namespace sonavel {

SelectableText::SelectableText(const QString& text, QFont font, ThemeColor color, QWidget* parent)
    : QLabel(parent), color_(color) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setAttribute(Qt::WA_TranslucentBackground);
    setFont(font);
    setText(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    applyColor();
}

void SelectableText::setColor(ThemeColor color) {
    color_ = color;
    applyColor();
    update();
}

void SelectableText::applyColor() {
    const QColor c = color_.in(this);
    if (palette().color(QPalette::WindowText) == c && palette().color(QPalette::Text) == c) return;
    QPalette p = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::WindowText, c);
        p.setColor(group, QPalette::Text, c);
    }
    setPalette(p);
}

QSize SelectableText::minimumSizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(QStringLiteral("mmmm")), fm.height()};
}

int SelectableText::heightForWidth(int width) const {
    // QLabel::setText is not virtual: a new text is seen here.
    if (text() != measuredText_ || font() != measuredFont_) {
        heights_.fill({});
        measuredText_ = text();
        measuredFont_ = font();
    }
    for (const Height& h : heights_)
        if (h.width == width) return h.height;
    ++measurements_;
    Height& h = heights_[nextHeight_++ % heights_.size()];
    h = {width, QLabel::heightForWidth(width)};
    return h.height;
}

void SelectableText::changeEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::ContentsRectChange:
            heights_.fill({});
            break;
        default:
            break;
    }
    QLabel::changeEvent(event);
}

void SelectableText::paintEvent(QPaintEvent* event) {
    // The window's appearance may have changed since the last paint.
    applyColor();
    QLabel::paintEvent(event);
}

}  // namespace sonavel
