#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QPointer>
#include <QString>

#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/Date.h"

class QWidget;

namespace sonavel {

class PillView;

// The floating recording pill: a frameless, always-on-top tool window that takes no focus, on
// every workspace and over full-screen windows (the window manager does not stack it), at the top
// centre of the screen with the pointer. The window is made at the
// first show and kept; each show puts a new view of the new recording in it, where the window was
// last left (dragged or not) while that is on a screen; hide only takes it off the screen.
class RecordingPill : public QObject {
    Q_OBJECT
public:
    static RecordingPill& shared();

    // Shows the pill for a recording that has just started.
    PillView* show(const QString& title, RunningTime origin);
    void hide();

    bool visible() const;
    // The window (none before the first show) and its current view.
    QWidget* window() const { return window_; }
    PillView* view() const { return view_; }

    // Where the pill goes on its first show: centred, its top 10 pixels below the top of the
    // available area of the screen with the pointer.
    static QPoint initialPosition(const QRect& availableGeometry, int width);
    // Whether a pill at `frame` can be seen: its centre lies on one of the screens. A pill left
    // where an unplugged screen was, or beyond a screen made smaller, cannot.
    static bool onScreen(const QRect& frame, const QList<QRect>& screenGeometries);

signals:
    void openNotesRequested();
    void stopRequested();

private:
    explicit RecordingPill(QObject* parent = nullptr);
    void makeSticky();
    // Brings a pill that is on no screen back to its first placement on the pointer's screen.
    void keepOnScreen();
    // On the screen under the pointer, at the top centre.
    void moveToStart();
    void watchScreens();
    void nameWindow();

    QPointer<QWidget> window_;
    QPointer<PillView> view_;
};

}  // namespace sonavel
