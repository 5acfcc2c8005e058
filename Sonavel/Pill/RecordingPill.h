#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QPointer>
#include <QString>
#include <optional>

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
    // Where a pill left at `frame` shows again: where it is while the screens hold the whole of it;
    // moved in, as little as it takes, onto the screen that holds its centre when it runs past
    // that screen's edge (a screen beside it unplugged, or made smaller), so that its clock and
    // buttons are all in sight; none when its centre lies on no screen (it then goes back to its
    // first placement).
    static std::optional<QPoint> keptPosition(const QRect& frame, const QList<QRect>& screenGeometries);

signals:
    void openNotesRequested();
    void stopRequested();

private:
    explicit RecordingPill(QObject* parent = nullptr);
    void makeSticky();
    // Brings a pill the screens do not wholly show into sight (see keptPosition).
    void keepOnScreen();
    // On the screen under the pointer, at the top centre.
    void moveToStart();
    void watchScreens();
    void nameWindow();

    QPointer<QWidget> window_;
    QPointer<PillView> view_;
};

}  // namespace sonavel
