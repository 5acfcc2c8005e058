/*
 * Turns colour pairs into concrete colours and palettes, makes fonts, and writes dates in
 * Brazilian Portuguese. A drawn colour goes from ThemeColor::in through Theme::appearanceOf, which
 * prefers an appearance stored on the widget's window and falls back to one atomic value for the
 * whole app. Standard controls take theirs from a QPalette instead, so a change of appearance has
 * to replace palettes as well as repaint. Dates run through ICU, with the zone corrected for each
 * instant so that titles agree with the C library's local time.
 */
#include "Sonavel/Theme/Theme.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <QVariant>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace {

constexpr const char* appearanceProperty = "sonavelAppearance";

std::atomic<Appearance>& appAppearance() {
    static std::atomic<Appearance> value{Appearance::light};
    return value;
}

// The named colours are written without an alpha byte. QColor::fromRgb ignores that byte and gives
// an opaque colour, so opacity comes from `alpha` alone; a product of factors such as 1.5 is held
// to 1.0.
QColor withAlpha(QRgb rgb, double alpha) {
    QColor c = QColor::fromRgb(rgb);
    c.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
    return c;
}

// ICU counts milliseconds from the epoch: 1.5 seconds become 1500.0.
UDate toUDate(Date date) { return epochSeconds(date) * 1000.0; }

std::string capitalizedFirst(const icu::UnicodeString& text) {
    std::string out;
    if (text.isEmpty()) return out;
    // Steps over a whole code point, so a first letter stored as a surrogate pair isn't cut in
    // two. A text that starts with a digit comes out unchanged.
    const int32_t firstEnd = text.moveIndex32(0, 1);
    icu::UnicodeString head(text, 0, firstEnd);
    head.toUpper(icu::Locale::getRoot());
    icu::UnicodeString rest(text, firstEnd);
    (head + rest).toUTF8String(out);
    return out;
}

// ICU reads TZ on its own and takes a value that names no zone it knows ("<-03>3", POSIX rules
// such as "WET0WEST,M3.5.0/1,M10.5.0") for UTC, while the C library follows it, and the list's
// times and days come from the C library. Where the two disagree at this instant, a zone of the
// C library's offset then; null where they agree, so ICU's own zone is used as it is.
std::unique_ptr<icu::TimeZone> zoneOfTheCLibraryAt(Date date) {
    // Rounded down, so half a second before the epoch counts as second -1, not 0.
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm local{};
    if (!localtime_r(&t, &local)) return nullptr;
    const long offset = local.tm_gmtoff;
    // Below a day either way, the offset times 1000 also fits the int32_t used further down.
    if (offset <= -86400 || offset >= 86400) return nullptr;
    std::unique_ptr<icu::TimeZone> icuZone(icu::TimeZone::createDefault());
    if (icuZone) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t raw = 0, dst = 0;
        // `false` says the date is in UTC, not local time. The answer is in milliseconds: at three
        // hours behind UTC, raw + dst is -10800000 against an offset of -10800.
        icuZone->getOffset(toUDate(date), false, raw, dst, status);
        if (U_SUCCESS(status) && std::int64_t(raw) + dst == std::int64_t(offset) * 1000) return nullptr;
    }
    // A fixed offset without daylight saving rules holds for this instant only, so each date needs
    // a zone of its own.
    return std::make_unique<icu::SimpleTimeZone>(int32_t(offset * 1000), icu::UnicodeString(u"Local"));
}

std::string formatPtBR(Date date, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), icu::Locale("pt", "BR"), status);
    if (U_FAILURE(status)) return {};
    // The formatter takes ownership of the zone, hence release().
    if (auto zone = zoneOfTheCLibraryAt(date)) format.adoptTimeZone(zone.release());
    icu::UnicodeString text;
    format.format(toUDate(date), text);
    return capitalizedFirst(text);
}

// A calendar day without its month. Both fields count: day 60 is 29 February in 2024 but 1 March
// in 2025.
struct DayKey {
    int32_t year = 0;
    int32_t day = 0;
    friend bool operator==(const DayKey&, const DayKey&) = default;
};

std::unique_ptr<icu::Calendar> calendarAt(Date when) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(status));
    if (U_FAILURE(status) || !cal) return nullptr;
    if (auto zone = zoneOfTheCLibraryAt(when)) cal->adoptTimeZone(zone.release());
    cal->setTime(toUDate(when), status);
    return U_FAILURE(status) ? nullptr : std::move(cal);
}

DayKey dayKey(icu::Calendar& cal) {
    UErrorCode status = U_ZERO_ERROR;
    // The extended year is one continuous count, so no era has to be compared with it.
    DayKey key{cal.get(UCAL_EXTENDED_YEAR, status), cal.get(UCAL_DAY_OF_YEAR, status)};
    return U_FAILURE(status) ? DayKey{} : key;
}

}  // namespace

QColor ThemeColor::resolve(Appearance appearance) const {
    return withAlpha(appearance == Appearance::dark ? dark : light, alpha);
}

QColor ThemeColor::in(const QWidget* widget) const { return resolve(Theme::appearanceOf(widget)); }

std::size_t Theme::speakerIndex(const std::string& name) {
    // The same asides the settings take out of owner names.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(withoutAsides(name, "()", true));
    // The root locale keeps lower-casing, and with it a person's colour, independent of the
    // machine's language.
    text.toLower(icu::Locale::getRoot());
    // Unsigned arithmetic wraps at 32 bits by definition. For the text "a" it gives 5381 * 33 + 97
    // = 177670, which modulo 6 is index 4; an empty text gives 5381 modulo 6, index 5. Another
    // seed, multiplier or palette size would reassign colours.
    std::uint32_t h = 5381;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) h = h * 33u + std::uint32_t(text.char32At(i));
    return h % speakerPalette.size();
}

Appearance Theme::appearance() { return appAppearance().load(); }

void Theme::setAppearance(Appearance appearance) {
    // Stored before any repaint, since views read it back while painting. Without a QApplication
    // this is all that happens.
    appAppearance().store(appearance);
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // Fusion draws every standard control from the palette alone, the same on every desktop.
    if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(palette(appearance));
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->property(appearanceProperty).isValid()) {
            // Its own palette stays; the app-wide one may have been propagated over it.
            window->setPalette(palette(appearanceOf(window)));
        }
        window->update();
        // Children that draw themselves with ThemeColor::in need their own repaint request;
        // findChildren reaches all depths.
        for (QWidget* child : window->findChildren<QWidget*>()) child->update();
    }
}

Appearance Theme::appearanceOf(const QWidget* widget) {
    if (widget) {
        // Read from the top-level window only. An invalid variant means no appearance was set
        // there.
        const QVariant own = widget->window()->property(appearanceProperty);
        if (own.isValid()) return own.toInt() == int(Appearance::dark) ? Appearance::dark : Appearance::light;
    }
    return appearance();
}

// `window` should be a top-level widget, because appearanceOf doesn't look at properties on
// children.
void Theme::setWindowAppearance(QWidget* window, Appearance appearance) {
    if (!window) return;
    window->setProperty(appearanceProperty, int(appearance));
    window->setPalette(palette(appearance));
    window->update();
    for (QWidget* child : window->findChildren<QWidget*>()) child->update();
}

QPalette Theme::palette(Appearance a) {
    QPalette p;
    const QColor paperC = paper.resolve(a), inkC = ink.resolve(a), cardC = card.resolve(a);
    const QColor lineC = line.resolve(a), mutedC = muted.resolve(a), faintC = faint.resolve(a);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, paperC);
        p.setColor(group, QPalette::WindowText, disabled ? faintC : inkC);
        p.setColor(group, QPalette::Base, cardC);
        p.setColor(group, QPalette::AlternateBase, sidebar.resolve(a));
        p.setColor(group, QPalette::Text, disabled ? faintC : inkC);
        p.setColor(group, QPalette::PlaceholderText, faintC);
        p.setColor(group, QPalette::Button, cardC);
        p.setColor(group, QPalette::ButtonText, disabled ? faintC : inkC);
        p.setColor(group, QPalette::BrightText, paperC);
        p.setColor(group, QPalette::Light, cardC);
        p.setColor(group, QPalette::Midlight, lineC);
        p.setColor(group, QPalette::Mid, lineC);
        p.setColor(group, QPalette::Dark, mutedC);
        // Muted is a light tone in the dark appearance and would glow as a shadow, so black is
        // used there.
        p.setColor(group, QPalette::Shadow, a == Appearance::dark ? QColor(0, 0, 0) : mutedC);
        p.setColor(group, QPalette::Highlight, yellow.resolve(a));
        // The highlight is the same yellow in both appearances, so its text stays dark in both.
        p.setColor(group, QPalette::HighlightedText, fixedInk.resolve(a));
        p.setColor(group, QPalette::Link, yellowInk.resolve(a));
        p.setColor(group, QPalette::ToolTipBase, cardC);
        p.setColor(group, QPalette::ToolTipText, inkC);
    }
    return p;
}

QFont Theme::font(double size, QFont::Weight weight) {
    QFont f = QGuiApplication::font();
    // Rounds to the nearest pixel, 12.5 to 13, and never below 1, as Qt rejects a pixel size of
    // zero.
    f.setPixelSize(std::max(1, int(size + 0.5)));
    f.setWeight(weight);
    return f;
}

QString Theme::serifFamily() { return QStringLiteral("Noto Serif"); }

QFont Theme::serifFont(double size, QFont::Weight weight) {
    QFont f(serifFamily());
    // Steers Qt to another serif face when the family isn't installed.
    f.setStyleHint(QFont::Serif);
    f.setPixelSize(std::max(1, int(size + 0.5)));
    f.setWeight(weight);
    return f;
}

QFont Theme::smallCaps(QFont font) {
    font.setCapitalization(QFont::SmallCaps);
    return font;
}

std::string dayTitle(Date date, Date now) {
    auto then = calendarAt(date);
    auto today = calendarAt(now);
    // The full date is right without knowing what today is.
    if (!then || !today) return formatPtBR(date, "d 'de' MMMM 'de' yyyy");
    const DayKey key = dayKey(*then);
    if (key == dayKey(*today)) return "Hoje";
    UErrorCode status = U_ZERO_ERROR;
    auto yesterday = std::unique_ptr<icu::Calendar>(today->clone());
    // Steps back one calendar day, not 24 hours, which would go wrong around a clock change. From
    // 1 January it reaches 31 December of the year before.
    yesterday->add(UCAL_DATE, -1, status);
    if (U_SUCCESS(status) && key == dayKey(*yesterday)) return "Ontem";
    // Future dates land here too. The quotes keep "de" literal; bare, its letters would be read as
    // pattern fields.
    return formatPtBR(date, key.year == dayKey(*today).year ? "EEEE, d 'de' MMMM" : "d 'de' MMMM 'de' yyyy");
}

std::string headerLine(Date date) { return formatPtBR(date, "EEEE, d 'de' MMMM · HH:mm"); }

void Theme::paintCard(QWidget* widget, double radius) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(card.in(widget));
    painter.setPen(QPen(line.in(widget), 1));
    // The half-pixel inset centres the one-pixel pen on the outermost pixels: a width of 100 is
    // outlined from 0.5 to 99.5.
    painter.drawRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

}  // namespace sonavel
