#pragma once

#include <QWidget>

#include "Sonavel/Theme/Theme.h"

class QVariantAnimation;

namespace sonavel {

class TextLabel;

// Twelve bars, 6 to 12 pixels high, lit from the left in `tint`: bar i is lit when
// i / 12 < min(level * 6, 1), so all light up from a level of 1/6. A change fades over 0.15 s.
class LevelMeter : public QWidget {
    Q_OBJECT
public:
    explicit LevelMeter(float level = 0, ThemeColor tint = Theme::yellow, QWidget* parent = nullptr);

    static constexpr int barCount = 12;
    // How many bars a level lights (always a run from bar 0).
    static int litBars(float level);
    static int barHeight(int index) { return 6 + 2 * (index % 4); }

    void setLevel(float level);
    float level() const { return level_; }
    int lit() const { return litBars(level_); }
    // Whether the fade to the current level has ended.
    bool settled() const { return fade_ >= 1.0; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float level_ = 0;
    ThemeColor tint_;
    int fromLit_ = 0;
    double fade_ = 1.0;  // 0..1 from the previous lit count to the current one
    QVariantAnimation* animation_;
};

// A meter with its title in small capitals before it.
class MeterLabel : public QWidget {
    Q_OBJECT
public:
    MeterLabel(const QString& title, float level = 0, QWidget* parent = nullptr);

    void setLevel(float level);
    LevelMeter* meter() const { return meter_; }
    TextLabel* title() const { return title_; }

private:
    TextLabel* title_;
    LevelMeter* meter_;
};

}  // namespace sonavel
