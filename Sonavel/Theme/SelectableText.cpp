#include "Sonavel/Theme/SelectableText.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <QTextLayout>

#include <algorithm>
#include <memory>
#include <vector>

namespace sonavel {

SelectableText::SelectableText(const QString& text, QFont font, ThemeColor color, QWidget* parent)
    : QLabel(parent), color_(color) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    // No focus until the text is selectable: a label that can take the keys makes its document.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setFont(font);
    setText(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    applyColor();
}

bool SelectableText::drawsAlikeWithoutDocument(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        // The document breaks paragraphs at these and sets its own tab stops; a soft hyphen at a
        // line's end is drawn by one and not the other.
        if ((u < 0x20 && u != u'\n') || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0xad ||
            u == 0x2028 || u == 0x2029)
            return false;
        // A mark with nothing to sit on is drawn differently.
        if (c.isMark() && (i == 0 || text.at(i - 1).isSpace())) return false;
        switch (c.direction()) {
            case QChar::DirR: case QChar::DirAL: case QChar::DirAN: case QChar::DirRLE: case QChar::DirRLO:
            case QChar::DirRLI: case QChar::DirLRE: case QChar::DirLRO: case QChar::DirLRI: case QChar::DirFSI:
            case QChar::DirPDF: case QChar::DirPDI:
                return false;
            default:
                break;
        }
    }
    return true;
}

namespace {
// Drawn without its document a text is laid out again at every paint; past this length (a long
// monologue in one turn) that would slow every scroll over it, and its document is the cheaper.
constexpr qsizetype laidOutAtEachPaint = 2000;
}  // namespace

void SelectableText::setText(const QString& text) {
    QLabel::setText(text);
    if (text.size() > laidOutAtEachPaint || !drawsAlikeWithoutDocument(text)) makeSelectable();
}

void SelectableText::setSelection(int start, int length) {
    makeSelectable();
    QLabel::setSelection(start, length);
}

void SelectableText::makeSelectable() {
    if (isSelectable()) return;
    // A click then gives it the keys (Shift+arrows, Ctrl+C), as the flags set it.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

bool SelectableText::event(QEvent* event) {
    switch (event->type()) {
        // Before the label hands the event on: the document is there to take it.
        // The pointer comes over the text before any click on it.
        case QEvent::Enter:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::ContextMenu:
            makeSelectable();
            break;
        default:
            break;
    }
    return QLabel::event(event);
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
    if (isSelectable()) return QLabel::paintEvent(event);
    // Laid out as the document lays out its plain paragraphs, so the words do not move by a
    // fraction of a pixel when the document comes (at a scale other than 1 they did).
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect box = contentsRect();
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Each line of the text is a paragraph of its own there, its lines one under the other.
    std::vector<std::unique_ptr<QTextLayout>> paragraphs;
    qreal height = 0;
    for (const QString& paragraph : text().split(u'\n')) {
        auto& layout = *paragraphs.emplace_back(std::make_unique<QTextLayout>(paragraph, font(), this));
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(box.width());
            line.setPosition(QPointF(0, height));
            height += line.height();
        }
        layout.endLayout();
    }
    // Given more height than its lines, the label stands them in the middle.
    const QPointF at(box.left(), box.top() + std::max((box.height() - height) / 2, qreal(0)));
    for (const auto& layout : paragraphs) layout->draw(&painter, at);
}

}  // namespace sonavel
