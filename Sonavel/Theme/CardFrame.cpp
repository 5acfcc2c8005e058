/*
 * Paints a filled and outlined rounded rectangle, looking up both theme colours at each paint.
 */
#include "Sonavel/Theme/CardFrame.h"

#include <QPainter>

#include "Sonavel/Theme/Theme.h"

namespace sonavel {

CardFrame::CardFrame(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void CardFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Theme::card.in(this));
    painter.setPen(QPen(Theme::line.in(this), 1));
    // The half-pixel inset keeps the whole 1-pixel outline inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
}

}  // namespace sonavel
