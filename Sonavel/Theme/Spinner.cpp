/*
 * Three small widgets that paint themselves and ask the theme for their colours at each paint. The
 * spinner's animation runs from show to hide; its value becomes one of twelve steps, a new step
 * asks for a repaint, and the paint shades each spoke by its distance behind that step. The
 * progress line repaints when its stored fraction changes, and the divider only fills its
 * rectangle.
 */
#include "Sonavel/Theme/Spinner.h"

#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "Sonavel/Theme/Theme.h"

namespace sonavel {

Spinner::Spinner(int side, QWidget* parent) : QWidget(parent), side_(side) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(side, side);
    animation_ = new QVariantAnimation(this);
    animation_->setStartValue(0);
    animation_->setEndValue(12);
    animation_->setDuration(1000);
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // The value reaches 12 at the end of a loop, where the last spoke is 11. Each step lasts
        // about 83 ms, so most ticks leave the step alone and cost no repaint.
        const int step = std::min(11, v.toInt());
        if (step == step_) return;
        step_ = step;
        update();
    });
}

bool Spinner::spinning() const { return animation_->state() == QAbstractAnimation::Running; }

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    animation_->start();
}

void Spinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    animation_->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.translate(width() / 2.0, height() / 2.0);
    // At side 16 the spokes run from radius 4 to 7 with a 1.6 pixel pen, so the round caps stay
    // within the one pixel left free.
    const double outer = side_ / 2.0 - 1, inner = side_ / 4.0;
    const QColor base = Theme::muted.in(this);
    for (int i = 0; i < 12; ++i) {
        QColor c = base;
        // The newest spoke darkest, fading behind it.
        const int age = (step_ - i + 12) % 12;
        // At step 3, spoke 3 has age 0 and is opaque, while spoke 4 has age 11 and keeps 2/13 of
        // full strength; dividing by 13 keeps the oldest from vanishing.
        c.setAlphaF(float(1.0 - age / 13.0));
        painter.setPen(QPen(c, std::max(1.5, side_ / 10.0), Qt::SolidLine, Qt::RoundCap));
        const double angle = i * M_PI / 6.0;
        painter.drawLine(QPointF(std::sin(angle) * inner, -std::cos(angle) * inner),
                         QPointF(std::sin(angle) * outer, -std::cos(angle) * outer));
    }
}

ProgressLine::ProgressLine(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(4);
}

void ProgressLine::setValue(double value) {
    // NaN and both infinities count as 0: a NaN would pass through the clamp and, never equal to
    // itself, repaint at every call.
    value = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
    if (value == value_) return;
    value_ = value;
    update();
}

void ProgressLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QRectF track(0, 0, width(), height());
    painter.setBrush(Theme::line.in(this));
    painter.drawRoundedRect(track, height() / 2.0, height() / 2.0);
    if (value_ <= 0) return;
    painter.setBrush(Theme::yellow.in(this));
    painter.drawRoundedRect(QRectF(0, 0, width() * value_, height()), height() / 2.0, height() / 2.0);
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::line.in(this));
}

}  // namespace sonavel
