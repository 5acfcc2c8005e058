#include "Sonavel/Views/TrayPanel.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "Platform/Windowing/WindowManager.h"
#include "Sonavel/Theme/BirdGlyph.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MenuPanel.h"

namespace sonavel {

TrayPanel::TrayPanel(QObject* parent, std::function<bool()> hostProbe) : QObject(parent) {
    if (hostProbe) {
        hostProbe_ = std::move(hostProbe);
    } else if (statusNotifierHost(QDBusConnection::sessionBus())) {
        // The toolkit puts the icon there, rather than in an XEmbed tray, when a host is there at
        // its first look. The watcher can stay while its host goes (the desktop's panel crashing):
        // the host is what counts.
        asksWatcher_ = true;
    } else {
        hostProbe_ = &TrayPanel::available;
    }
    popup_ = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    popup_->setObjectName(QStringLiteral("SonavelPanel"));
    popup_->setWindowTitle(QStringLiteral("Sonavel"));
    auto* layout = new QVBoxLayout(popup_);
    layout->setContentsMargins(0, 0, 0, 0);
    // A screen lower than the panel (1366 x 768 at 200 % is 384 high) scrolls it: its foot ("Sair")
    // ran past the screen's bottom.
    scroll_ = new QScrollArea(popup_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFocusPolicy(Qt::NoFocus);
    panel_ = new MenuPanel;
    scroll_->setWidget(panel_);
    layout->addWidget(scroll_);
    connect(panel_, &MenuPanel::contentChanged, this, &TrayPanel::fitPopup);

    icon_ = new QSystemTrayIcon(this);
    icon_->setToolTip(QStringLiteral("Sonavel"));
    refreshIcon();
    // Any click opens the panel: some hosts only send the context click. A double click opens it
    // too, and never closes it.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) togglePanel();
        else if (reason == QSystemTrayIcon::DoubleClick) showPanel();
    });
    popup_->installEventFilter(this);
    icon_->show();
    // Once the tray has embedded the icon, its background can be read beside it. A tray that
    // comes later (the desktop's panel starting after the app at login, or again after a crash)
    // takes the icon by itself, drawn in an ink chosen with no tray to go by: dark on a dark tray.
    // The toolkit puts the icon back in a tray that restarts; the tray is looked at all along so
    // that, while none is there, the main window can carry the panel instead.
    hosted_ = asksWatcher_ || hostProbe_();
    if (hosted_) refreshSoon();
    auto* watch = new QTimer(this);
    watch->setInterval(trayWatchMilliseconds);
    connect(watch, &QTimer::timeout, this, &TrayPanel::lookForTray);
    watch->start();
}

void TrayPanel::lookForTray() {
    if (!asksWatcher_) {
        settle(hostProbe_());
        return;
    }
    // Asked every two seconds from the main thread: a watcher that hangs (the desktop's panel
    // stopped) must not hold the window and the recording's buttons a second at each look.
    if (asking_) return;
    asking_ = true;
    askStatusNotifierHost(QDBusConnection::sessionBus(), this, [this](bool hosted) {
        asking_ = false;
        settle(hosted);
    });
}

void TrayPanel::settle(bool hosted) {
    if (hosted == hosted_) return;
    hosted_ = hosted;
    if (hosted) refreshSoon();
    emit hostedChanged(hosted);
}

void TrayPanel::refreshSoon() {
    for (int ms : {400, 2000}) QTimer::singleShot(ms, this, &TrayPanel::refreshIcon);
}

TrayPanel::~TrayPanel() { delete popup_; }

bool TrayPanel::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

namespace {
QDBusMessage hostRegisteredQuestion() {
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusMessage get = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    return get;
}

bool saysHostRegistered(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return reply.arguments().front().value<QDBusVariant>().variant().toBool();
}
}  // namespace

void TrayPanel::askStatusNotifierHost(const QDBusConnection& bus, QObject* context, std::function<void(bool)> answer,
                                      int timeoutMs) {
    // No watcher on the bus answers at once with an error: no tray.
    const QDBusPendingCall call = QDBusConnection(bus).asyncCall(hostRegisteredQuestion(), timeoutMs);
    auto* pending = new QDBusPendingCallWatcher(call, context);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, context,
                     [pending, answer = std::move(answer)] {
                         pending->deleteLater();
                         answer(saysHostRegistered(pending->reply()));
                     });
}

bool TrayPanel::statusNotifierHost(const QDBusConnection& bus) {
    QDBusConnectionInterface* daemon = bus.isConnected() ? bus.interface() : nullptr;
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    if (!daemon || !daemon->isServiceRegistered(watcher)) return false;
    // Asked once, at the start: a watcher that hangs holds the app a moment at most.
    return saysHostRegistered(QDBusConnection(bus).call(hostRegisteredQuestion(), QDBus::Block, 1000));
}

void TrayPanel::setRecording(bool recording) {
    if (recording == recording_) return;
    recording_ = recording;
    refreshIcon();
}

QColor TrayPanel::iconInk(const std::optional<QColor>& hostForeground, const std::optional<QColor>& trayBackground,
                          const QColor& fallback) {
    if (hostForeground && hostForeground->isValid()) return *hostForeground;
    if (trayBackground && trayBackground->isValid()) {
        const QColor dark = Theme::ink.resolve(Appearance::light), light = Theme::ink.resolve(Appearance::dark);
        const double luminance =
            0.2126 * trayBackground->redF() + 0.7152 * trayBackground->greenF() + 0.0722 * trayBackground->blueF();
        return luminance > 0.5 ? dark : light;
    }
    return fallback;
}

namespace {

// The tray's background beside the icon: the screen's pixels at the icon's corners, where the
// glyph does not reach.
std::optional<QColor> trayBackground(const QRect& iconGeometry) {
    if (!iconGeometry.isValid() || iconGeometry.isEmpty()) return std::nullopt;
    QScreen* screen = QGuiApplication::screenAt(iconGeometry.center());
    if (!screen) return std::nullopt;
    const QImage shot = screen->grabWindow(0, iconGeometry.x() - screen->geometry().x(),
                                           iconGeometry.y() - screen->geometry().y(), iconGeometry.width(),
                                           iconGeometry.height())
                            .toImage();
    if (shot.width() < 2 || shot.height() < 2) return std::nullopt;
    double r = 0, g = 0, b = 0;
    const QPoint corners[] = {{0, 0}, {shot.width() - 1, 0}, {0, shot.height() - 1}, {shot.width() - 1, shot.height() - 1}};
    for (const QPoint& p : corners) {
        const QColor c = shot.pixelColor(p);
        r += c.redF();
        g += c.greenF();
        b += c.blueF();
    }
    return QColor::fromRgbF(float(r / 4), float(g / 4), float(b / 4));
}

}  // namespace

void TrayPanel::refreshIcon() {
    // Before the tray has placed the icon there is nothing of it to go by: the toolkit's default
    // text colour, not the app's appearance, until the icon is drawn again where it sits.
    const QColor toolkitText = QApplication::style()->standardPalette().color(QPalette::WindowText);
    const QColor ink = iconInk(platform::WindowManager::trayForeground(), trayBackground(icon_->geometry()), toolkitText);
    ink_ = ink;
    QIcon icon;
    for (double ratio : {1.0, 2.0}) {
        QPixmap pixmap = QPixmap::fromImage(BirdGlyph::tinted(BirdGlyph::templateImage(recording_, ratio), ink));
        pixmap.setDevicePixelRatio(ratio);
        icon.addPixmap(pixmap);
    }
    icon_->setIcon(icon);
}

QPoint TrayPanel::popupPosition(const QRect& icon, const QSize& size, const QRect& available, const QPoint& pointer) {
    const QRect anchor = icon.isValid() && !icon.isEmpty() ? icon : QRect(pointer, QSize(1, 1));
    QPoint at(anchor.center().x() - size.width() / 2, 0);
    at.setY(anchor.center().y() < available.center().y() ? anchor.bottom() + 4 : anchor.top() - 4 - size.height());
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() + 1 - size.height())));
    return at;
}

QSize TrayPanel::popupSize(const QSize& panel, const QRect& available, int scrollBarWidth) {
    if (!available.isValid() || panel.height() <= available.height()) return panel;
    return {panel.width() + scrollBarWidth, available.height()};
}

void TrayPanel::placePopup(QScreen* screen) {
    const QRect available = screen ? screen->availableGeometry() : QRect();
    popup_->resize(popupSize(panel_->size(), available, scroll_->verticalScrollBar()->sizeHint().width()));
    // Growing upwards from an icon at the bottom keeps the panel on the screen.
    if (screen) popup_->move(popupPosition(icon_->geometry(), popup_->size(), available, QCursor::pos()));
}

void TrayPanel::fitPopup() {
    if (!popup_) return;
    placePopup(popup_->isVisible() ? popup_->screen() : nullptr);
}

bool TrayPanel::eventFilter(QObject* watched, QEvent* event) {
    // The popup takes every click while open, and one outside it closes it. The second click of a
    // double click on the icon is one: the panel the first click opened would be gone at once.
    if (watched == popup_ && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
        const auto* press = static_cast<QMouseEvent*>(event);
        const QStyleHints* hints = QGuiApplication::styleHints();
        // The time is counted once the event loop is back from the opening, as the second click may
        // have waited for it on a busy machine.
        const bool justOpened = !shownAt_.isValid() || shownAt_.elapsed() < hints->mouseDoubleClickInterval();
        if (!popup_->rect().contains(press->position().toPoint()) && justOpened &&
            (press->globalPosition().toPoint() - shownPointer_).manhattanLength() <= hints->mouseDoubleClickDistance())
            return true;
    }
    return QObject::eventFilter(watched, event);
}

void TrayPanel::showPanel() {
    shownAt_.invalidate();
    QTimer::singleShot(0, this, [this] { shownAt_.start(); });
    shownPointer_ = QCursor::pos();
    emit aboutToShow();
    const QRect iconRect = icon_->geometry();
    QScreen* screen = QGuiApplication::screenAt(iconRect.isValid() ? iconRect.center() : QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    placePopup(screen);
    popup_->show();
    popup_->raise();
    popup_->activateWindow();
}

void TrayPanel::hidePanel() {
    if (popup_) popup_->hide();
}

void TrayPanel::togglePanel() {
    if (popup_ && popup_->isVisible()) hidePanel();
    else showPanel();
}

}  // namespace sonavel
