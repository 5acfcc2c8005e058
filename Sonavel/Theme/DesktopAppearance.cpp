/*
 * Turns the portal's colour scheme numbers into an appearance and passes each real change to the
 * theme, then to listeners. start() and the portal's signal both end in apply(), which fills in
 * the fallback when no preference is given.
 */
#include "Sonavel/Theme/DesktopAppearance.h"

#include <QGuiApplication>
#include <QPalette>

#include "Platform/Desktop/AppearancePortal.h"

namespace sonavel {

DesktopAppearance::DesktopAppearance(QObject* parent) : QObject(parent), portal_(new platform::AppearancePortal(this)) {
    // What the desktop's platform theme gave the application, before our own palette replaces it.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    fallback_ = window.lightness() < 128 ? Appearance::dark : Appearance::light;
    connect(portal_, &platform::AppearancePortal::colorScheme, this,
            [this](unsigned scheme) { apply(fromColorScheme(scheme)); });
}

std::optional<Appearance> DesktopAppearance::fromColorScheme(unsigned value) {
    if (value == 1) return Appearance::dark;
    if (value == 2) return Appearance::light;
    return std::nullopt;
}

void DesktopAppearance::apply(std::optional<Appearance> scheme) {
    const Appearance next = scheme.value_or(fallback_);
    // applied_ lets the first call through even when it matches the initial light value, so the
    // theme is set at least once.
    if (applied_ && next == current_) return;
    applied_ = true;
    current_ = next;
    Theme::setAppearance(next);
    emit changed(next);
}

void DesktopAppearance::start() {
    apply(std::nullopt);
    portal_->start();
}

}  // namespace sonavel
