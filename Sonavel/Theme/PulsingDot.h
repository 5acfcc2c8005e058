#pragma once

#include <QPointer>
#include <QWidget>

#include "Sonavel/Theme/Theme.h"

class QVariantAnimation;

namespace sonavel {

// A 9 x 9 dot with a ring that grows to 1.9 times while it fades, over and over (1.2 s, ease-out).
// The ring reaches past the dot's own box, so it is drawn by a halo widget laid over the dot's
// surroundings in the same parent, which takes no input.
class PulsingDot : public QWidget {
    Q_OBJECT
public:
    explicit PulsingDot(ThemeColor color, QWidget* parent = nullptr);
    ~PulsingDot() override;

    // The animation's phase, 0 to 1 (0 until the dot is first shown).
    double phase() const { return phase_; }
    bool pulsing() const;
    QSize sizeHint() const override { return {9, 9}; }

    // The ring's scale and opacity at a phase of the animation.
    static double ringScale(double phase) { return 1.0 + 0.9 * phase; }
    static double ringOpacity(double phase) { return 1.0 - phase; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool event(QEvent* event) override;

private:
    class Halo;
    void placeHalo();

    ThemeColor color_;
    double phase_ = 0;
    QVariantAnimation* animation_ = nullptr;
    QPointer<QWidget> halo_;
};

}  // namespace sonavel
