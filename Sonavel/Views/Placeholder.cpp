/*
 * Lays a symbol beside a text and paints a rounded tint behind them. The getters read back from
 * the two child widgets, so no second copy of the text or icon name is kept here.
 */
#include "Sonavel/Views/Placeholder.h"

#include <QHBoxLayout>
#include <QPainter>

#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

Placeholder::Placeholder(const std::string& icon, const QString& text, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(10);
    symbol_ = new SymbolView(icon, 13, Theme::yellowInk, this);
    label_ = new TextLabel(text, Theme::font(13), Theme::muted, this);
    label_->setMaxLines(0);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    // The stretch of 1 gives the label all the width the symbol leaves.
    row->addWidget(label_, 1, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QString Placeholder::text() const { return label_->text(); }

const std::string& Placeholder::icon() const { return symbol_->name(); }

// Children paint after their parent, so this fill stays behind the symbol and text.
void Placeholder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::yellowSoft.opacity(0.5).in(this));
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

}  // namespace sonavel
