/*
 * Lays out an optional symbol and a label between two stretches, and paints the capsule behind
 * them from the current look. setLook() passes the look's colour to both children, its font to the
 * label and its padding to the layout, so the size hints, which come from the layout, follow it.
 * Painting and hit testing both read the look and use the same rounded shape when it has a fill.
 */
#include "Sonavel/Theme/CapsuleButton.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/TextLabel.h"

namespace sonavel {

CapsuleButton::CapsuleButton(const QString& text, ButtonLook look, std::optional<std::string> symbol, QWidget* parent)
    : KeyFocusButton(parent), look_(std::move(look)) {
    setText(text);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setSpacing(6);
    row->addStretch(0);
    if (symbol) {
        symbol_ = new SymbolView(*symbol, look_.font.pixelSize(), look_.foreground, this);
        row->addWidget(symbol_, 0, Qt::AlignVCenter);
    }
    label_ = new TextLabel(text, look_.font, look_.foreground, this);
    label_->setFixedToContent(true);
    // Lets presses on the text reach the button instead of stopping at the label.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addStretch(0);
    // Applies the padding, and must come after the layout and the label exist because setLook()
    // uses both.
    setLook(look_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The fill's opacity depends on isDown(), so both changes of state need a repaint.
    connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
}

void CapsuleButton::setLook(ButtonLook look) {
    look_ = std::move(look);
    layout()->setContentsMargins(look_.padding);
    label_->setTextFont(look_.font);
    label_->setColor(look_.foreground);
    if (symbol_) symbol_->setColor(look_.foreground);
    updateGeometry();
    update();
}

void CapsuleButton::setExpanding(bool expanding) {
    setSizePolicy(expanding ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = static_cast<QHBoxLayout*>(layout());
    // The first and last items are the stretches added in the constructor; giving both the same
    // factor keeps the content centred.
    row->setStretch(0, expanding ? 1 : 0);
    row->setStretch(row->count() - 1, expanding ? 1 : 0);
}

QSize CapsuleButton::sizeHint() const { return layout()->sizeHint(); }

QSize CapsuleButton::minimumSizeHint() const { return layout()->minimumSize(); }

bool CapsuleButton::hitButton(const QPoint& pos) const {
    if (!look_.fill) return rect().contains(pos);
    QPainterPath capsule;
    const QRectF box = QRectF(rect());
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    // Tests the pixel's centre. In a 100 x 30 capsule, pixel (0, 0) lies about 20.5 from the end's
    // centre at (15, 15), beyond the radius of 15, so it is refused.
    return capsule.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void CapsuleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF box = QRectF(rect());
    // In the label's colour, which stands out on the capsule by design.
    const QColor ring = look_.foreground.in(this);
    if (!look_.fill) return paintKeyFocus(painter, box, 4, ring);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(look_.fill->opacity(look_.fillOpacity(isDown())).in(this));
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    // The ring's box is inset by 1 and its radius is reduced by 1, which keeps its curve parallel
    // to the capsule's.
    paintKeyFocus(painter, box.adjusted(1, 1, -1, -1), box.height() / 2 - 1, ring);
}

}  // namespace sonavel
