#pragma once

#include <QChar>
#include <QFont>
#include <QString>
#include <string_view>
#include <vector>

class QPainter;
class QRectF;
class QColor;

namespace sonavel {

// The named symbols the views use ("waveform", "record.circle", ...), drawn from the Material
// Icons font that Debian ships. One table holds every name; a name not in it draws nothing.
class Symbols {
public:
    Symbols() = delete;

    static QString family() { return QStringLiteral("Material Icons"); }
    // The glyph's text for a symbol name; empty for an unknown name.
    static QString glyph(std::string_view name);
    // Every name of the table, for checks that the font holds them all.
    static std::vector<std::string_view> names();
    // The icon font for a symbol set beside text of `size` pixels. The icon box is a little
    // larger than the text's em, as symbols beside text are drawn at cap height and above.
    static QFont font(double size);
    // The side of the square a symbol takes beside text of `size` pixels.
    static int box(double size);
    // Draws the symbol centred in `rect`.
    static void draw(QPainter& painter, std::string_view name, const QRectF& rect, double size, const QColor& color);
};

}  // namespace sonavel
