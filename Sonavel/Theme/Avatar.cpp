#include "Sonavel/Theme/Avatar.h"

#include <QTextDocument>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QPainter>
#include <cmath>
#include <memory>
#include <vector>

#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

namespace {

// One iterator for all of a name's words: making one for each word of a name of a hundred
// thousand words took over a second.
int32_t graphemeCount(icu::BreakIterator* it, const icu::UnicodeString& word, int32_t* firstEnd) {
    if (!it) {
        *firstEnd = word.moveIndex32(0, 1);
        return word.countChar32();
    }
    it->setText(word);
    int32_t count = 0;
    *firstEnd = word.length();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        if (count == 0) *firstEnd = end;
        ++count;
    }
    return count;
}

}  // namespace

std::string Avatar::initials(const std::string& name) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(withoutAsides(name, "()", false));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    std::vector<icu::UnicodeString> kept;  // first grapheme of each retained word
    int32_t start = 0;
    while (start <= text.length()) {
        int32_t end = text.indexOf(char16_t(u' '), start);
        if (end < 0) end = text.length();
        // Marks nobody sees (direction marks that mail programs put around a name, zero-width
        // spaces) are no letter of the word: taken as its first, they left the circle blank.
        while (start < end && u_hasBinaryProperty(text.char32At(start), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            start = text.moveIndex32(start, 1);
        if (end > start) {
            icu::UnicodeString word(text, start, end - start);
            icu::UnicodeString upper(word);
            upper.toUpper(icu::Locale::getRoot());
            int32_t firstEnd = 0;
            if (graphemeCount(it.get(), word, &firstEnd) > 2 || word == upper) kept.emplace_back(word, 0, firstEnd);
        }
        start = end + 1;
    }
    if (kept.empty()) return "?";
    icu::UnicodeString out = kept.front();
    if (kept.size() >= 2) out += kept.back();
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

Avatar::Avatar(std::string name, double size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), shown_(QString::fromStdString(initials(name_)).toUpper()) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeHint());
    // A name from a calendar or a pull is shown as written: the tooltip never reads it as markup
    // (an <img> in a name would make the toolkit open whatever file it names).
    setToolTip(Qt::convertFromPlainText(QString::fromStdString(name_), Qt::WhiteSpaceNormal));
}

void Avatar::setName(const std::string& name) {
    if (name == name_) return;
    name_ = name;
    shown_ = QString::fromStdString(initials(name_)).toUpper();
    setToolTip(Qt::convertFromPlainText(QString::fromStdString(name_), Qt::WhiteSpaceNormal));
    update();
}

QSize Avatar::sizeHint() const {
    const int side = int(std::lround(size_));
    return {side, side};
}

void Avatar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF box(0, 0, size_, size_);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(name_).in(this));
    painter.drawEllipse(box);
    painter.setPen(QPen(Theme::paper.in(this), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box);
    painter.setPen(Theme::white.in(this));
    painter.setFont(Theme::font(size_ * 0.4, QFont::DemiBold));
    painter.drawText(box, Qt::AlignCenter, shown_);
}

}  // namespace sonavel
