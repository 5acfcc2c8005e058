#pragma once

#include <QObject>
#include <optional>

#include "Sonavel/Theme/Theme.h"

namespace platform {
class AppearancePortal;
}

namespace sonavel {

// Follows the desktop's light or dark preference: the freedesktop portal's
// org.freedesktop.appearance color-scheme setting (1 dark, 2 light), read at start and watched
// for changes; where no portal answers, or it states no preference, the palette the desktop gave
// the application at start. Each change is applied through Theme::setAppearance.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    explicit DesktopAppearance(QObject* parent = nullptr);

    // Applies the fallback at once and asks the portal; the answer arrives later.
    void start();
    Appearance current() const { return current_; }
    // The appearance a color-scheme value asks for; none for "no preference" or unknown values.
    static std::optional<Appearance> fromColorScheme(unsigned value);

signals:
    void changed(sonavel::Appearance appearance);

private:
    void apply(std::optional<Appearance> scheme);

    Appearance fallback_ = Appearance::light;
    Appearance current_ = Appearance::light;
    bool applied_ = false;
    platform::AppearancePortal* portal_;
};

}  // namespace sonavel
