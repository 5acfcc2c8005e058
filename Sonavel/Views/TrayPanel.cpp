#include "Sonavel/Views/TrayPanel.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include "Sonavel/Theme/BirdGlyph.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MenuPanel.h"

namespace sonavel {

TrayPanel::TrayPanel(QObject* parent) : QObject(parent) {
    popup_ = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    popup_->setObjectName(QStringLiteral("SonavelPanel"));
    popup_->setWindowTitle(QStringLiteral("Sonavel"));
    auto* layout = new QVBoxLayout(popup_);
    layout->setContentsMargins(0, 0, 0, 0);
    panel_ = new MenuPanel(popup_);
    layout->addWidget(panel_);
    connect(panel_, &MenuPanel::contentChanged, this, &TrayPanel::fitPopup);

    icon_ = new QSystemTrayIcon(this);
    icon_->setToolTip(QStringLiteral("Sonavel"));
    refreshIcon();
    // Any click opens the panel: some hosts only send the context click.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
            reason == QSystemTrayIcon::DoubleClick)
            togglePanel();
    });
    icon_->show();
}

TrayPanel::~TrayPanel() { delete popup_; }

bool TrayPanel::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayPanel::setRecording(bool recording) {
    if (recording == recording_) return;
    recording_ = recording;
    refreshIcon();
}

void TrayPanel::refreshIcon() {
    const QColor ink = Theme::ink.resolve(Theme::appearance());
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

void TrayPanel::fitPopup() {
    if (!popup_) return;
    popup_->adjustSize();
    if (!popup_->isVisible()) return;
    // Growing upwards from an icon at the bottom keeps the panel on the screen.
    QScreen* screen = popup_->screen();
    if (!screen) return;
    popup_->move(popupPosition(icon_->geometry(), popup_->size(), screen->availableGeometry(), QCursor::pos()));
}

void TrayPanel::showPanel() {
    emit aboutToShow();
    popup_->adjustSize();
    const QRect iconRect = icon_->geometry();
    QScreen* screen = QGuiApplication::screenAt(iconRect.isValid() ? iconRect.center() : QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) popup_->move(popupPosition(iconRect, popup_->size(), screen->availableGeometry(), QCursor::pos()));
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
