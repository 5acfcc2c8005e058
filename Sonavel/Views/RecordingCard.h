#pragma once

#include <QWidget>

#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/Date.h"

namespace sonavel {

class CapsuleButton;
class Elapsed;
class MeterLabel;
class PulsingDot;
class TextLabel;

// The running recording in the menu panel: "GRAVANDO" with its clock, the meeting's title, a meter
// per track, and stop, copy-notice and discard. It holds no logic: each button is one signal that
// the owner connects to the application model.
class RecordingCard : public QWidget {
    Q_OBJECT
public:
    RecordingCard(const QString& title, RunningTime origin, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    // Each meter follows its own track.
    void setLevels(float mic, float call);

    TextLabel* titleLabel() const { return title_; }
    MeterLabel* micMeter() const { return mic_; }
    MeterLabel* callMeter() const { return call_; }
    Elapsed* clock() const { return clock_; }
    CapsuleButton* stopButton() const { return stop_; }
    CapsuleButton* copyButton() const { return copy_; }
    CapsuleButton* discardButton() const { return discard_; }

signals:
    void stopRequested();
    void copyNoticeRequested();
    void discardRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextLabel* title_;
    Elapsed* clock_;
    MeterLabel* mic_;
    MeterLabel* call_;
    CapsuleButton* stop_;
    CapsuleButton* copy_;
    CapsuleButton* discard_;
};

}  // namespace sonavel
