#include "Sonavel/Pill/RecordingPill.h"

#include <QCursor>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include "Platform/Windowing/WindowManager.h"
#include "Sonavel/Pill/PillView.h"

namespace sonavel {

RecordingPill& RecordingPill::shared() {
    static RecordingPill* pill = new RecordingPill;  // one for the process, as its window is
    return *pill;
}

RecordingPill::RecordingPill(QObject* parent) : QObject(parent) {}

QPoint RecordingPill::initialPosition(const QRect& available, int width) {
    return {available.x() + available.width() / 2 - width / 2, available.y() + 10};
}

std::optional<QPoint> RecordingPill::keptPosition(const QRect& frame, const QList<QRect>& screenGeometries) {
    QRegion screens;
    for (const QRect& area : screenGeometries) screens += area;
    // Across two screens side by side is as whole as on one.
    if (QRegion(frame).subtracted(screens).isEmpty()) return frame.topLeft();
    const QPoint centre = frame.center();
    for (const QRect& area : screenGeometries) {
        if (!area.contains(centre)) continue;
        QRect moved = frame;
        if (moved.right() > area.right()) moved.moveRight(area.right());
        if (moved.bottom() > area.bottom()) moved.moveBottom(area.bottom());
        if (moved.left() < area.left()) moved.moveLeft(area.left());
        if (moved.top() < area.top()) moved.moveTop(area.top());
        return moved.topLeft();
    }
    return std::nullopt;
}

void RecordingPill::keepOnScreen() {
    if (!window_) return;
    QList<QRect> areas;
    for (QScreen* screen : QGuiApplication::screens()) areas << screen->geometry();
    if (areas.isEmpty()) return;
    const QRect frame = window_->frameGeometry();
    const std::optional<QPoint> kept = keptPosition(frame, areas);
    if (!kept) return moveToStart();
    if (*kept != frame.topLeft()) window_->move(*kept);
}

void RecordingPill::moveToStart() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) window_->move(initialPosition(screen->availableGeometry(), PillView::pillWidth));
}

void RecordingPill::watchScreens() {
    // A screen unplugged or resized during the call leaves the window where it was, out of sight
    // on X11: the pill follows the screens that remain.
    auto watch = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &RecordingPill::keepOnScreen, Qt::QueuedConnection);
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, watch);
    connect(qApp, &QGuiApplication::screenRemoved, this, &RecordingPill::keepOnScreen, Qt::QueuedConnection);
}

bool RecordingPill::visible() const { return window_ && window_->isVisible(); }

PillView* RecordingPill::show(const QString& title, RunningTime origin) {
    bool created = false;
    if (!window_) {
        // Out of the window manager's hands: a managed window, kept above or not, goes under a
        // call put in full screen (the focused full-screen window is stacked over every other),
        // and the pill is there to be seen during the call.
        window_ = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint |
                                           Qt::X11BypassWindowManagerHint);
        window_->setObjectName(QStringLiteral("RecordingPill"));
        window_->setWindowTitle(QStringLiteral("Sonavel — gravando"));
        window_->setAttribute(Qt::WA_ShowWithoutActivating);
        window_->setAttribute(Qt::WA_TranslucentBackground);
        window_->setFocusPolicy(Qt::NoFocus);
        auto* layout = new QVBoxLayout(window_);
        layout->setContentsMargins(0, 0, 0, 0);
        window_->setFixedSize(PillView::pillWidth, PillView::pillHeight);
        created = true;
    }
    if (view_) {
        // Out of the window at once: until it is deleted it would be drawn over the new one, and
        // its buttons would take the clicks.
        window_->layout()->removeWidget(view_);
        view_->hide();
        view_->deleteLater();
    }
    view_ = new PillView(title, std::move(origin), window_);
    view_->holdClicks();
    window_->layout()->addWidget(view_);
    connect(view_, &PillView::openNotesRequested, this, &RecordingPill::openNotesRequested);
    connect(view_, &PillView::stopRequested, this, &RecordingPill::stopRequested);
    if (created) {
        moveToStart();
        watchScreens();
    } else {
        // Where it was left, unless that is on no screen any more.
        keepOnScreen();
    }
    window_->show();
    window_->raise();
    // Over the call, not over a locked screen: a recording that starts while the screen is locked
    // (the call app taking the microphone again) would show its title there.
    platform::WindowManager::keepUnderScreenCovers(window_->windowHandle());
    makeSticky();
    nameWindow();
    return view_;
}

void RecordingPill::hide() {
    if (window_) window_->hide();
}

// The toolkit appends the application's name to every window title it writes; the pill's title
// already starts with it, so it is written again as it stands once the window exists.
void RecordingPill::nameWindow() {
    if (!window_) return;
    platform::WindowManager::setExactName(window_->windowHandle(), window_->windowTitle().toUtf8());
}

// On every workspace (Qt has no setting for it).
void RecordingPill::makeSticky() {
    if (!window_) return;
    platform::WindowManager::keepOnEveryWorkspace(window_->windowHandle());
}

}  // namespace sonavel
