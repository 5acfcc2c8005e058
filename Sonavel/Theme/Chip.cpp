/*
 * Shows a symbol and a text in one row over a painted capsule. The constructor builds both
 * children empty and then calls set(), so first use and later changes take the same path.
 */
#include "Sonavel/Theme/Chip.h"

#include <QHBoxLayout>
#include <QPainter>

#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/TextLabel.h"

namespace sonavel {

Chip::Chip(const QString& text, std::optional<std::string> icon, ThemeColor tint, ThemeColor fill, QWidget* parent)
    : QWidget(parent), tint_(tint), fill_(fill) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 3, 8, 3);
    row->setSpacing(4);
    symbol_ = new SymbolView({}, 10, tint, this);
    label_ = new TextLabel({}, Theme::font(11, QFont::Medium), tint, this);
    label_->setFixedToContent(true);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    set(text, std::move(icon), tint, fill);
}

void Chip::set(const QString& text, std::optional<std::string> icon, ThemeColor tint, ThemeColor fill) {
    icon_ = std::move(icon);
    tint_ = tint;
    fill_ = fill;
    // Without an icon the name is cleared and the view hidden, and a hidden widget takes no room
    // or spacing in the row.
    symbol_->setName(icon_.value_or(std::string()));
    symbol_->setVisible(icon_.has_value());
    symbol_->setColor(tint);
    label_->setText(text);
    label_->setColor(tint);
    update();
}

QString Chip::text() const { return label_->text(); }

void Chip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_.in(this));
    const QRectF box = QRectF(rect());
    // A radius of half the height makes the ends full semicircles whatever height the font gives.
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
}

}  // namespace sonavel
