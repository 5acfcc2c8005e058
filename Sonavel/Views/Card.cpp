/*
 * Draws a rounded panel with a small-caps title above one replaceable content widget. The
 * constructor lays out the title first and passes the content through setContent, so it always
 * sits below.
 */
#include "Sonavel/Views/Card.h"

#include <QPainter>
#include <QVBoxLayout>

#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

Card::Card(const QString& title, QWidget* content, QWidget* parent) : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(18, 18, 18, 18);
    column_->setSpacing(12);
    title_ = new TextLabel(title, Theme::smallCaps(Theme::font(11, QFont::DemiBold)), Theme::muted, this);
    column_->addWidget(title_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setContent(content);
}

void Card::setContent(QWidget* content) {
    // Setting the same widget again must not delete it. Any other value, null included, drops the
    // old content, whose deletion waits for the event loop in case one of its own signals led
    // here.
    if (content_ == content) return;
    if (content_) {
        column_->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    if (content_) column_->addWidget(content_);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(Theme::line.in(this), 1));
    painter.setBrush(Theme::card.in(this));
    painter.drawRoundedRect(box, 14, 14);
}

}  // namespace sonavel
