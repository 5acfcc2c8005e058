#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <array>
#include <cstddef>
#include <string>

#include "Sonavel/Support/Date.h"

class QWidget;

namespace sonavel {

enum class Appearance { light, dark };

// A colour with one value for the light and one for the dark appearance, and an opacity. It is
// resolved where it is drawn, so a change of appearance recolours every view at its next paint.
struct ThemeColor {
    QRgb light = 0;
    QRgb dark = 0;
    double alpha = 1.0;

    // The same colour with its opacity multiplied by `factor`.
    constexpr ThemeColor opacity(double factor) const { return {light, dark, alpha * factor}; }
    QColor resolve(Appearance appearance) const;
    // Resolved in the appearance of the widget's window.
    QColor in(const QWidget* widget) const;

    friend constexpr bool operator==(const ThemeColor&, const ThemeColor&) = default;
};

// The palette of the whole interface, the speaker colours, the appearance in effect and the fonts.
class Theme {
public:
    Theme() = delete;

    static constexpr ThemeColor dynamic(QRgb light, QRgb dark) { return {light, dark}; }
    static constexpr ThemeColor fixed(QRgb rgb) { return {rgb, rgb}; }

    static constexpr ThemeColor paper = ThemeColor{0xFBF8F1, 0x171613};
    static constexpr ThemeColor sidebar = ThemeColor{0xF4EFE3, 0x1E1C18};
    static constexpr ThemeColor card = ThemeColor{0xFFFFFF, 0x221F1B};
    static constexpr ThemeColor ink = ThemeColor{0x1B1A17, 0xF2EEE4};
    static constexpr ThemeColor muted = ThemeColor{0x7C766A, 0x9C9586};
    static constexpr ThemeColor faint = ThemeColor{0xA9A293, 0x6E685D};
    static constexpr ThemeColor line = ThemeColor{0xE7E0D0, 0x2E2B25};
    static constexpr ThemeColor yellowSoft = ThemeColor{0xFCEFC4, 0x3A3014};
    static constexpr ThemeColor yellowInk = ThemeColor{0x8A6400, 0xF5C842};
    static constexpr ThemeColor green = ThemeColor{0x2F7D4F, 0x6BCB91};

    // Same in both appearances: sRGB (0.961, 0.749, 0.122) and (0.898, 0.282, 0.302).
    static constexpr ThemeColor yellow = ThemeColor{0xF5BF1F, 0xF5BF1F};
    static constexpr ThemeColor red = ThemeColor{0xE5484D, 0xE5484D};
    // The light ink and paper as fixed colours: the primary button's text, the recording pill.
    static constexpr ThemeColor fixedInk = ThemeColor{0x1B1A17, 0x1B1A17};
    static constexpr ThemeColor fixedPaper = ThemeColor{0xFBF8F1, 0xFBF8F1};
    static constexpr ThemeColor white = ThemeColor{0xFFFFFF, 0xFFFFFF};

    // Order matters: it is part of every person's colour.
    static constexpr std::array<ThemeColor, 6> speakerPalette = {
        ThemeColor{0x2563A8, 0x7FB2F0}, ThemeColor{0xB4472D, 0xF08F73}, ThemeColor{0x2F7D4F, 0x6BCB91},
        ThemeColor{0x7A4FB0, 0xB79AF0}, ThemeColor{0x9A6A00, 0xE8B84A}, ThemeColor{0x1F7F86, 0x6CCBD2},
    };

    // The palette index of a person's display name: parenthesised parts (with the white space
    // before them) removed, lower-cased, then a 32-bit h*33+c hash over the Unicode scalars.
    static std::size_t speakerIndex(const std::string& name);
    static ThemeColor color(const std::string& name) { return speakerPalette[speakerIndex(name)]; }

    // The appearance of the application, following the desktop (see DesktopAppearance).
    static Appearance appearance();
    // Sets the application's appearance: the Fusion style's palette for the standard controls,
    // and a repaint of every window that has no appearance of its own.
    static void setAppearance(Appearance appearance);
    // The appearance a widget is drawn in: its window's own, when one was set, else the app's.
    static Appearance appearanceOf(const QWidget* widget);
    // Gives one window an appearance of its own (used to render both looks side by side).
    static void setWindowAppearance(QWidget* window, Appearance appearance);
    // The standard controls' palette for an appearance, built from the named colours.
    static QPalette palette(Appearance appearance);

    // The system font at a fixed size. Sizes are logical pixels: the interface is laid out in
    // them, and a font given in typographic points would grow with the screen's DPI setting.
    static QFont font(double size, QFont::Weight weight = QFont::Normal);
    // The serif design, from the one serif family the app uses.
    static QFont serifFont(double size, QFont::Weight weight = QFont::Normal);
    static QFont smallCaps(QFont font);
    static QString serifFamily();

    // Paints a widget's whole area as a card: the card colour inside a hairline in the line
    // colour, with rounded corners.
    static void paintCard(QWidget* widget, double radius);
};

// "Hoje", "Ontem", "Segunda-feira, 3 de março" in the current year, "3 de março de 2024"
// otherwise; in the machine's time zone.
std::string dayTitle(Date date, Date now);
inline std::string dayTitle(Date date) { return dayTitle(date, sonavel::now()); }
// "Segunda-feira, 3 de março · 14:05".
std::string headerLine(Date date);

}  // namespace sonavel
