#pragma once

#include <QString>

#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/Date.h"
#include "Sonavel/Theme/TextLabel.h"

namespace sonavel {

// "hh:mm:ss" of a running time (from a moment on the wall clock, or a recording's own), refreshed
// once a second. Every clock of the process ticks off one shared once-a-second timer, which runs
// only while a clock is shown, so all clocks turn together.
class Elapsed : public TextLabel {
    Q_OBJECT
public:
    explicit Elapsed(RunningTime since, QFont font = Theme::font(13), ThemeColor color = Theme::ink, QWidget* parent = nullptr);
    ~Elapsed() override;

    static QString clockText(Date since, Date now);
    void setSince(RunningTime since);
    // Re-reads the clock (the shared timer calls it).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    RunningTime since_;
    bool subscribed_ = false;
};

}  // namespace sonavel
