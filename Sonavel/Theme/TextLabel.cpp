/*
 * Lays out and paints theme-coloured text without a text document. A text is first cut to what its
 * line limit could show and its line breaks are normalised; that shown text then feeds the layout,
 * and the layout in turn gives the painting, the height and the truncation test. Changes to text,
 * font or limit refit the height, tell the parent layout and repaint. The pair widget shares a row
 * between two such labels.
 */
#include "Sonavel/Theme/TextLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

namespace sonavel {

namespace {

// No line holds this many characters: a label with a line limit lays out no more of its text for
// each line it allows. An invite's title of 200,000 characters held the window for minutes while
// the pill and the panel laid out what the ellipsis hides.
constexpr qsizetype shownPerLine = 1000;

// A painted text is a plain widget to a screen reader, which then reads nothing: the title, the
// clock and the speakers' names are static texts to it, as QLabel's are.
class TextLabelAccessible : public QAccessibleWidget {
public:
    explicit TextLabelAccessible(QWidget* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text which) const override {
        // A name set on the widget by hand wins; only without one is the shown text read out.
        if (which == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const TextLabel*>(widget())->shownText();
        return QAccessibleWidget::text(which);
    }
};

// Null leaves the object to Qt's other factories. A returned interface belongs to Qt from then on.
QAccessibleInterface* textLabelAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String(TextLabel::staticMetaObject.className()) || !object || !object->isWidgetType())
        return nullptr;
    return new TextLabelAccessible(static_cast<QWidget*>(object));
}

bool isLineBreak(QChar c) {
    switch (c.unicode()) {
        case u'\n': case u'\r': case u'\v': case u'\f': case 0x0085: case 0x2028: case 0x2029: return true;
        default: return false;
    }
}

// Line breaks come in texts from outside (an invite's title, a reply's details). Drawn as they
// stand, each starts a new line inside the one laid out, over or under its neighbours, and the
// layout itself breaks only at a line separator. A one-line text shows each run of them as one
// space; a wrapped one breaks its line at each ("\r\n" being one).
QString laidOutBreaks(const QString& text, bool oneLine) {
    qsizetype i = 0;
    while (i < text.size() && !isLineBreak(text.at(i))) ++i;
    // A text without breaks, the usual case, comes back as a shared copy with no new buffer.
    if (i == text.size()) return text;
    QString out = text.left(i);
    out.reserve(text.size());
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (!isLineBreak(c)) {
            out += c;
            ++i;
            continue;
        }
        // "a\r\n\nb" becomes "a b" on one line; wrapped, it becomes "a", an empty line and "b", as
        // the pair "\r\n" counts once and the second "\n" again.
        if (oneLine) {
            while (i < text.size() && isLineBreak(text.at(i))) ++i;
            out += u' ';
        } else {
            i += (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ? 2 : 1;
            out += QChar(QChar::LineSeparator);
        }
    }
    return out;
}

}  // namespace

TextLabel::TextLabel(const QString& text, QFont font, ThemeColor color, QWidget* parent)
    : QWidget(parent), text_(text), font_(std::move(font)), color_(color) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    cutShown();
    // The static initialiser runs once per process, at the first label made, so the factory is
    // installed a single time.
    static const bool readable = (QAccessible::installFactory(textLabelAccessible), true);
    (void)readable;
}

void TextLabel::cutShown() {
    // Two lines allow 2000 characters. With no limit this is 0, and the test of `maxLines_` below
    // keeps the text whole.
    const qsizetype most = maxLines_ * shownPerLine;
    cut_ = maxLines_ > 0 && text_.size() > most;
    QString shown = text_;
    // A cut between the halves of a surrogate pair would leave a broken character, so the cut then
    // falls one unit earlier.
    if (cut_) shown.truncate(text_.at(most - 1).isHighSurrogate() ? most - 1 : most);
    shown_ = laidOutBreaks(shown, maxLines_ == 1);
}

// The minimum height is brought up to date first, so that the parent layout, told next, finds the
// new one.
void TextLabel::changed() {
    fitHeight();
    updateGeometry();
    update();
}

// A single line clears the minimum that an earlier wrapped state may have left. Setting a minimum
// can resize the widget and so lead back here through the resize event; comparing first ends that
// round.
void TextLabel::fitHeight() {
    if (maxLines_ == 1) {
        if (minimumHeight() != 0) setMinimumHeight(0);
        return;
    }
    const int h = heightForWidth(width());
    if (minimumHeight() != h) setMinimumHeight(h);
}

void TextLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitHeight();
}

void TextLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    cutShown();
    changed();
    // The text serves as the accessible name only when none was set, so only then has the name
    // changed.
    if (QAccessible::isActive() && accessibleName().isEmpty()) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

// The shown text depends on the text and the line limit, not on the font, so it need not be cut
// again.
void TextLabel::setTextFont(const QFont& font) {
    font_ = font;
    changed();
}

void TextLabel::setColor(ThemeColor color) {
    color_ = color;
    update();
}

void TextLabel::setMaxLines(int lines) {
    maxLines_ = std::max(0, lines);
    // Both the cut and the treatment of line breaks depend on the limit, so the shown text is
    // rebuilt before anything is measured.
    cutShown();
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(maxLines_ != 1);
    setSizePolicy(policy);
    changed();
}

void TextLabel::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void TextLabel::setFixedToContent(bool fixed) {
    fixedToContent_ = fixed;
    setSizePolicy(fixed ? QSizePolicy::Fixed : QSizePolicy::Preferred, QSizePolicy::Fixed);
    changed();
}

int TextLabel::naturalWidth() const {
    // Rounded up, so that a label given exactly this width does not lose its end to a fraction of
    // a pixel.
    return int(std::ceil(QFontMetricsF(font_).horizontalAdvance(shown_)));
}

// Painting, height and truncation all ask here, so they agree on the lines for a given width.
TextLabel::Laid TextLabel::layOut(int width) const {
    Laid laid;
    const QFontMetricsF fm(font_);
    if (maxLines_ == 1) {
        // Half a pixel of overhang is let through: a text of 100.4 is drawn whole in 100, one of
        // 100.6 gets the ellipsis. A text cut beforehand counts as truncated whatever its width.
        if (!cut_ && fm.horizontalAdvance(shown_) <= width + 0.5) {
            laid.lines << shown_;
        } else {
            laid.lines << fm.elidedText(shown_, Qt::ElideRight, width);
            laid.truncated = true;
        }
        return laid;
    }
    QTextLayout layout(shown_, font_);
    QTextOption option;
    // A word wider than the line is broken inside, where plain word wrapping would let it run out
    // of the label.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // With a limit of 2 this holds once one line is stored. Simplifying the rest turns its
        // line separators into spaces, so it stays on one line.
        if (maxLines_ > 0 && laid.lines.size() + 1 == maxLines_) {
            // The last allowed line takes the rest of the text, cut to the width.
            const QString rest = shown_.mid(line.textStart()).simplified();
            if (cut_ || fm.horizontalAdvance(rest) > width + 0.5) {
                laid.lines << fm.elidedText(rest, Qt::ElideRight, width);
                laid.truncated = true;
            } else {
                laid.lines << rest;
            }
            break;
        }
        // Trimming drops the space or line separator a line ends with; a separator left in would
        // start another line when drawn, and a space would shift right-aligned text.
        laid.lines << shown_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return laid;
}

bool TextLabel::isTruncated() const {
    if (fixedToContent_) return false;
    return layOut(width()).truncated;
}

QSize TextLabel::sizeHint() const {
    const QFontMetrics fm(font_);
    const int natural = naturalWidth();
    if (maxLines_ == 1) return {natural, fm.height()};
    return {natural, heightForWidth(natural)};
}

QSize TextLabel::minimumSizeHint() const {
    const QFontMetrics fm(font_);
    if (fixedToContent_) return sizeHint();
    // A label can shrink to the width of two ellipses, or to its whole text if that is narrower.
    return {std::min(naturalWidth(), fm.horizontalAdvance(QStringLiteral("…")) * 2), fm.height()};
}

bool TextLabel::hasHeightForWidth() const { return maxLines_ != 1; }

int TextLabel::heightForWidth(int width) const {
    const QFontMetrics fm(font_);
    if (maxLines_ == 1) return fm.height();
    // Widths of zero or less are laid out as 1, and the result is never below one line.
    const int lines = std::max<qsizetype>(1, layOut(std::max(1, width)).lines.size());
    // The gap after the last line is not counted: three lines at spacing 18 with leading 2 take
    // 52.
    return lines * fm.lineSpacing() - fm.leading();
}

void TextLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(font_);
    painter.setPen(color_.in(this));
    const QFontMetrics fm(font_);
    const Laid laid = layOut(width());
    const int total = int(laid.lines.size()) * fm.lineSpacing() - fm.leading();
    int y = 0;
    // With neither flag set the text starts at the top. A text taller than the widget gets a
    // negative start when centred, so it overhangs both edges alike.
    if (alignment_ & Qt::AlignVCenter) y = (height() - total) / 2;
    else if (alignment_ & Qt::AlignBottom) y = height() - total;
    // Each line is drawn by itself across the full width, so horizontal alignment applies line by
    // line.
    for (const QString& line : laid.lines) {
        painter.drawText(QRect(0, y, width(), fm.height()), int(alignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter,
                         line);
        y += fm.lineSpacing();
    }
}

TextPair::TextPair(TextLabel* first, TextLabel* second, int gap, QWidget* parent)
    : QWidget(parent), first_(first), second_(second), gap_(gap) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The pair becomes the parent, so Qt deletes both labels with it. Neither pointer may be null.
    for (TextLabel* label : {first_, second_}) label->setParent(this);
    first_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    second_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// In 100, needs of 30 and 90 give 30 and 70, needs of 80 and 40 give 60 and 40, and 80 and 90 give
// 50 each. An odd pixel goes to the second.
std::pair<int, int> TextPair::share(int available, int first, int second) {
    available = std::max(0, available);
    if (first + second <= available) return {first, second};
    const int half = available / 2;
    if (first <= half) return {first, available - first};
    if (second <= half) return {available - second, second};
    return {half, available - half};
}

QSize TextPair::sizeHint() const {
    const int height = std::max(first_->sizeHint().height(), second_->sizeHint().height());
    return {first_->naturalWidth() + gap_ + second_->naturalWidth(), height};
}

QSize TextPair::minimumSizeHint() const {
    return {first_->minimumSizeHint().width() + gap_ + second_->minimumSizeHint().width(), sizeHint().height()};
}

void TextPair::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

bool TextPair::event(QEvent* event) {
    // A text changed its width (LayoutRequest from a child's updateGeometry): place both again.
    if (event->type() == QEvent::LayoutRequest) {
        // Passes the new size hint up to the pair's own parent. Placing at once is needed as well,
        // since no resize event comes if the pair keeps its size.
        updateGeometry();
        place();
    }
    return QWidget::event(event);
}

void TextPair::place() {
    // The gap is taken off before sharing and the spare room falls between the texts: at width
    // 200, gap 10 and needs of 50 and 60, the second starts at 140.
    const auto [first, second] = share(width() - gap_, first_->naturalWidth(), second_->naturalWidth());
    const int h = height();
    first_->setGeometry(0, 0, first, h);
    second_->setGeometry(width() - second, 0, second, h);
}

}  // namespace sonavel
