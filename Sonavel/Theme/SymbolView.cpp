/*
 * Shows one symbol as a fixed square that lets mouse events through to what lies under it. The
 * name and colour are only stored here, and each paint looks the glyph up afresh.
 */
#include "Sonavel/Theme/SymbolView.h"

#include <QPainter>

#include "Sonavel/Theme/Symbols.h"

namespace sonavel {

SymbolView::SymbolView(std::string name, double size, ThemeColor color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(color) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The size hint reads `size_`, which the initialiser list has already set; size 13 gives a
    // square of 16.
    setFixedSize(sizeHint());
}

void SymbolView::setName(std::string name) {
    if (name == name_) return;
    name_ = std::move(name);
    update();
}

void SymbolView::setColor(ThemeColor color) {
    color_ = color;
    update();
}

QSize SymbolView::sizeHint() const { return {Symbols::box(size_), Symbols::box(size_)}; }

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    Symbols::draw(painter, name_, QRectF(rect()), size_, color_.in(this));
}

}  // namespace sonavel
