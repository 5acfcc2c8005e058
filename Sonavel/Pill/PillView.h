#pragma once

#include <QWidget>

#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/Date.h"

namespace sonavel {

class Elapsed;
class LevelMeter;
class PulsingDot;
class TextLabel;

// The floating pill's content, 360 x 44: the pulsing dot, the clock, the title, the louder track's
// meter, and the open-notes and stop buttons, in fixed light-on-dark colours in both appearances.
// The buttons take no focus, so a click leaves the call application in front.
class PillView : public QWidget {
    Q_OBJECT
public:
    static constexpr int pillWidth = 360, pillHeight = 44;

    PillView(const QString& title, RunningTime origin, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    // The meter shows the louder of the two tracks.
    void setLevels(float mic, float call);
    static float shownLevel(float mic, float call);

    TextLabel* titleLabel() const { return title_; }
    Elapsed* clock() const { return clock_; }
    LevelMeter* meter() const { return meter_; }
    QWidget* notesButton() const { return notes_; }
    QWidget* stopButton() const { return stop_; }

    // The buttons take no click for a double click's time, counted once the event loop is back: a
    // pill that comes up under a click aimed at what was there (a browser's tabs at the top of the
    // screen, the last recording's pill) must not stop the recording that brought it. A drag still
    // moves it.
    void holdClicks();
    bool takesClicks() const;

signals:
    void openNotesRequested();
    void stopRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TextLabel* title_;
    Elapsed* clock_;
    LevelMeter* meter_;
    QWidget* notes_;
    QWidget* stop_;
    QPoint dragOffset_;
    bool dragging_ = false;
};

}  // namespace sonavel
