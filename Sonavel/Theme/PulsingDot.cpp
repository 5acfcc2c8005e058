/*
 * Draws a steady dot and, in a separate sibling widget, a ring that grows and fades around it. One
 * looping animation sets phase_ and repaints the ring, which reads the phase back from the dot.
 * placeHalo creates the ring's widget and keeps it centred as the dot is shown, moved or given
 * another parent. Since the halo belongs to the dot's parent, either can be destroyed first: the
 * dot holds it through a QPointer, and detaches it before letting it go.
 */
#include "Sonavel/Theme/PulsingDot.h"

#include <QEasingCurve>
#include <QEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace sonavel {

namespace {
// Ring radius 7.5 (stroke 6 on the 4.5 circle) at the largest scale, 1.9: a 29-pixel disc.
constexpr int haloSide = 30;
}  // namespace

class PulsingDot::Halo : public QWidget {
public:
    Halo(PulsingDot* dot, QWidget* parent) : QWidget(parent), dot_(dot) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
        resize(haloSide, haloSide);
    }
    // Called before a deferred delete: the halo may still be asked to paint until the event loop
    // removes it, and must not reach for a dot that is gone.
    void detach() { dot_ = nullptr; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!dot_) return;
        const double phase = dot_->phase();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        const double scale = ringScale(phase);
        const QColor base = dot_->color_.opacity(0.45 * ringOpacity(phase)).in(this);
        // Stroke and radius grow together. At phase 0.5 the scale is 1.45, so a stroke of 8.7 on a
        // radius of 6.525 reaches 10.875 from the centre, at an opacity of 0.225 of the colour.
        painter.setPen(QPen(base, 6 * scale));
        painter.setBrush(Qt::NoBrush);
        const QPointF centre(width() / 2.0, height() / 2.0);
        painter.drawEllipse(centre, 4.5 * scale, 4.5 * scale);
    }

private:
    PulsingDot* dot_;
};

PulsingDot::PulsingDot(ThemeColor color, QWidget* parent) : QWidget(parent), color_(color) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(9, 9);
}

PulsingDot::~PulsingDot() {
    // Null if the parent destroyed the halo first; otherwise the halo would outlive the dot, being
    // no child of it.
    if (halo_) {
        static_cast<Halo*>(halo_.data())->detach();
        halo_->deleteLater();
    }
}

bool PulsingDot::pulsing() const { return animation_ && animation_->state() == QAbstractAnimation::Running; }

void PulsingDot::placeHalo() {
    QWidget* parent = parentWidget();
    if (!parent) return;
    // A halo left under a former parent would be drawn and clipped there, so it is replaced by one
    // under the current parent.
    if (!halo_ || halo_->parentWidget() != parent) {
        if (halo_) {
            static_cast<Halo*>(halo_.data())->detach();
            halo_->deleteLater();
        }
        halo_ = new Halo(this, parent);
    }
    // In the parent's coordinates, as x() and y() are. A dot at x = 10 puts the halo at 10 + 4 -
    // 15 = -1.
    halo_->move(x() + width() / 2 - haloSide / 2, y() + height() / 2 - haloSide / 2);
    halo_->setVisible(isVisible());
    // Raised at each placing, so siblings added later do not cover the ring.
    halo_->raise();
}

void PulsingDot::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    placeHalo();
    if (!animation_) {
        // Starts on first appearance and runs for the dot's life, as the pulse of a live recording.
        animation_ = new QVariantAnimation(this);
        animation_->setStartValue(0.0);
        animation_->setEndValue(1.0);
        animation_->setDuration(1200);
        animation_->setLoopCount(-1);
        QEasingCurve easeOut(QEasingCurve::BezierSpline);
        easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        animation_->setEasingCurve(easeOut);
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            phase_ = value.toDouble();
            // Only the halo is repainted: the dot looks the same at every phase.
            if (halo_) halo_->update();
        });
    }
    // A dot shown again goes on from the phase at which it was paused; only the first showing
    // starts from 0.
    if (animation_->state() == QAbstractAnimation::Paused) animation_->resume();
    else if (animation_->state() == QAbstractAnimation::Stopped) animation_->start();
}

void PulsingDot::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Nothing to draw while hidden: pausing keeps a hidden pill from repainting.
    if (animation_ && animation_->state() == QAbstractAnimation::Running) animation_->pause();
    // The halo is a sibling, so hiding the dot alone would leave the ring on screen.
    if (halo_) halo_->hide();
}

void PulsingDot::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    placeHalo();
}

bool PulsingDot::event(QEvent* event) {
    // A new parent need not bring a move event, so the halo is moved over here.
    if (event->type() == QEvent::ParentChange) placeHalo();
    return QWidget::event(event);
}

void PulsingDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_.in(this));
    painter.drawEllipse(QRectF(0, 0, 9, 9));
}

}  // namespace sonavel
