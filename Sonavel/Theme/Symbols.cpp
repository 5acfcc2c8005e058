/*
 * Turns symbol names into glyphs of the icon font and draws them. The table is the single source:
 * glyph lookup and the list of names both read it, and drawing goes through the lookup. One size
 * rule gives both the square a symbol takes and the pixel size of its font, so the two agree.
 */
#include "Sonavel/Theme/Symbols.h"

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <cmath>
#include <utility>

namespace sonavel {

namespace {

// Symbol name -> Material Icons code point (names of the icon font in the comments).
constexpr std::pair<std::string_view, char16_t> table[] = {
    {"waveform", 0xe1b8},                       // graphic_eq
    {"waveform.slash", 0xe94a},                 // voice_over_off
    {"record.circle", 0xe837},                  // radio_button_checked
    {"circle", 0xe836},                         // radio_button_unchecked
    {"sparkles", 0xe65f},                       // auto_awesome
    {"calendar", 0xe935},                       // calendar_today
    {"rectangle.stack", 0xe8e9},                // view_agenda
    {"bolt.badge.automatic", 0xe3e5},           // flash_auto
    {"gearshape", 0xe8b8},                      // settings
    {"power", 0xe8ac},                          // power_settings_new
    {"arrow.triangle.2.circlepath", 0xe627},    // sync
    {"icloud", 0xe2bd},                         // cloud
    {"icloud.and.arrow.up", 0xe2c3},            // cloud_upload
    {"chevron.right", 0xe5cc},                  // chevron_right
    {"chevron.down", 0xe5cf},                   // expand_more
    {"note.text", 0xe873},                      // description
    {"checkmark.seal.fill", 0xef76},            // verified
    {"checkmark.circle.fill", 0xe86c},          // check_circle
    {"xmark.circle.fill", 0xe5c9},              // cancel
    {"exclamationmark.triangle.fill", 0xe002},  // warning
    {"exclamationmark.circle.fill", 0xe000},    // error
    {"person", 0xe7fd},                         // person
    {"person.crop.circle", 0xe853},             // account_circle
    {"trash", 0xe872},                          // delete
    {"text.bubble", 0xe0b7},                    // chat
    {"speaker.wave.2", 0xe050},                 // volume_up
    {"magnifyingglass", 0xe8b6},                // search
    {"list.bullet.rectangle", 0xe0ee},          // list_alt
    {"hand.raised", 0xe925},                    // pan_tool
    {"ellipsis", 0xe5d3},                       // more_horiz
    {"bell", 0xe7f4},                           // notifications
    {"lock", 0xe897},                           // lock
    {"mic", 0xe029},                            // mic
    {"video", 0xe04b},                          // videocam
    {"books.vertical", 0xea19},                 // menu_book
    {"key", 0xe0da},                            // vpn_key
};

}  // namespace

// A linear search, short enough for a table of this size; the match is exact and case counts.
QString Symbols::glyph(std::string_view name) {
    for (const auto& [key, code] : table)
        if (key == name) return QString(QChar(code));
    return {};
}

// The views point at string literals in the table, so they stay valid after the vector is gone.
std::vector<std::string_view> Symbols::names() {
    std::vector<std::string_view> out;
    for (const auto& entry : table) out.push_back(entry.first);
    return out;
}

// Size 13 gives 16.25 and so 16. The floor of 1 matters to the font too, as Qt refuses a pixel
// size of zero or less.
int Symbols::box(double size) { return std::max(1, int(std::lround(size * 1.25))); }

QFont Symbols::font(double size) {
    QFont f(family());
    f.setPixelSize(box(size));
    // Without this Qt may take a glyph the icon font lacks from some other font, and an unrelated
    // sign would appear in its place.
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

void Symbols::draw(QPainter& painter, std::string_view name, const QRectF& rect, double size, const QColor& color) {
    // An unknown name returns before the painter is touched. Otherwise the font and pen are
    // changed between save and restore, so the caller's own settings come back.
    const QString text = glyph(name);
    if (text.isEmpty()) return;
    painter.save();
    painter.setFont(font(size));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, text);
    painter.restore();
}

}  // namespace sonavel
