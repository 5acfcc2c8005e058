/*
 * Turns a sound level into a run of lit bars and fades between one run and the next. setLevel
 * compares the lit counts before and after, and on a change starts an animation whose value goes
 * into fade_; paintEvent then blends each bar between its old and its new state. MeterLabel puts a
 * title before such a meter and passes levels on to it.
 */
#include "Sonavel/Theme/LevelMeter.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>

#include "Sonavel/Theme/TextLabel.h"

namespace sonavel {

namespace {
constexpr int barWidth = 4, barSpacing = 2, tallest = 12;

// Straight blend per channel, alpha included: t = 0 gives a, t = 1 gives b.
QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}
}  // namespace

int LevelMeter::litBars(float level) {
    // A level of 0.05 gives a reach of 0.3: bars 0 to 3 start at 0, 0.083, 0.167 and 0.25, all
    // below it, and bar 4 at 0.333 is not, so 4 are lit. A level of 0 or less lights none, as even
    // bar 0 needs a reach above 0.
    const float reach = std::min(level * 6.0f, 1.0f);
    int lit = 0;
    for (int i = 0; i < barCount; ++i)
        if (float(i) / float(barCount) < reach) ++lit;
    return lit;
}

LevelMeter::LevelMeter(float level, ThemeColor tint, QWidget* parent)
    : QWidget(parent), level_(level), tint_(tint), fromLit_(litBars(level)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeHint());
    animation_ = new QVariantAnimation(this);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(150);
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    animation_->setEasingCurve(easeOut);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        fade_ = v.toDouble();
        update();
    });
}

// 12 bars of 4 pixels and 11 gaps of 2 make 70 pixels by 12.
QSize LevelMeter::sizeHint() const { return {barCount * barWidth + (barCount - 1) * barSpacing, tallest}; }

void LevelMeter::setLevel(float level) {
    // Must be read before level_ is replaced, since lit() is computed from it.
    const int before = lit();
    level_ = level;
    const int after = lit();
    // Levels arrive several times a second; only a change of the lit bars is drawn.
    if (after == before) return;
    fromLit_ = before;
    fade_ = 0;
    if (isVisible()) {
        // Starting an animation that is already running does nothing, so it is stopped first and
        // the fade begins again from 0.
        animation_->stop();
        animation_->start();
    } else {
        // While hidden there is no fade to watch: the meter goes straight to its settled state.
        fade_ = 1;
    }
    update();
}

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QColor on = tint_.in(this), off = Theme::line.in(this);
    const int now = lit();
    for (int i = 0; i < barCount; ++i) {
        // Going from 4 lit bars to 7, only bars 4, 5 and 6 differ between the two states and fade;
        // the others blend a colour with itself.
        const QColor before = i < fromLit_ ? on : off, after = i < now ? on : off;
        const int h = barHeight(i);
        // Centred in the 12 pixels of height: a bar 6 high starts at 3, one 12 high at 0.
        const QRectF bar(i * (barWidth + barSpacing), (tallest - h) / 2.0, barWidth, h);
        painter.setBrush(fade_ >= 1.0 ? after : mix(before, after, fade_));
        painter.drawRoundedRect(bar, 1.5, 1.5);
    }
}

MeterLabel::MeterLabel(const QString& title, float level, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    title_ = new TextLabel(title, Theme::smallCaps(Theme::font(10, QFont::DemiBold)), Theme::muted, this);
    title_->setFixedToContent(true);
    meter_ = new LevelMeter(level, Theme::yellow, this);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addWidget(meter_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MeterLabel::setLevel(float level) { meter_->setLevel(level); }

}  // namespace sonavel
