#include "Sonavel/Views/NotesTab.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <algorithm>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <string_view>
#include <unordered_set>

#include "Platform/Foundation/WorkQueue.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Support/Keychain.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Support/Shell.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/CardFrame.h"
#include "Sonavel/Theme/InertTextDocument.h"
#include "Sonavel/Theme/NotesEditor.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/Placeholder.h"

namespace sonavel {

namespace {

bool isSpaceOrTab(QChar c) { return c == QChar(u'\t') || c.category() == QChar::Separator_Space; }

QString trimmed(const QString& text) {
    qsizetype from = 0, to = text.size();
    while (from < to && isSpaceOrTab(text[from])) ++from;
    while (to > from && isSpaceOrTab(text[to - 1])) --to;
    return text.mid(from, to - from);
}

bool isLineBreak(QChar c) {
    switch (c.unicode()) {
        case u'\n': case u'\r': case u'\v': case u'\f': case 0x0085: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

std::string nfc(const QString& text) { return text.normalized(QString::NormalizationForm_C).toStdString(); }

}  // namespace

std::string trimSpacesAndTabs(const std::string& text) { return trimmed(QString::fromStdString(text)).toStdString(); }

std::set<std::string> userLines(const std::string& typed) {
    std::set<std::string> out;
    const QString text = QString::fromStdString(typed);
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text[i])) continue;
        const QString line = trimmed(text.mid(start, i - start));
        if (!line.isEmpty()) out.insert(nfc(line));
        start = i + 1;
    }
    return out;
}

bool isUserLine(const std::string& line, const std::set<std::string>& mine) {
    const QString t = trimmed(QString::fromStdString(line));
    return !t.isEmpty() && mine.count(nfc(t)) > 0;
}

NoteLineLayout noteLineLayout(const std::string& raw) {
    NoteLineLayout out;
    int indent = 0;
    while (indent < int(raw.size()) && raw[std::size_t(indent)] == ' ') ++indent;
    const QString t = trimmed(QString::fromStdString(raw));
    if (t.isEmpty()) {
        out.kind = NoteLineLayout::Kind::spacer;
        return out;
    }
    if (t.startsWith(u'#')) {
        out.kind = NoteLineLayout::Kind::heading;
        out.headingSize = t.startsWith(QStringLiteral("##")) ? 19 : 22;
        qsizetype hashes = 0;
        while (hashes < t.size() && t[hashes] == u'#') ++hashes;
        out.text = trimmed(t.mid(hashes)).toStdString();
        return out;
    }
    out.level = indent / 2;
    if (t.startsWith(QStringLiteral("- ")) || t.startsWith(QStringLiteral("* "))) {
        out.kind = NoteLineLayout::Kind::bullet;
        out.text = t.mid(2).toStdString();
        return out;
    }
    out.kind = NoteLineLayout::Kind::plain;
    out.text = t.toStdString();
    return out;
}

std::optional<std::string> notesPlaceholder(const Meeting& meeting, bool modelAvailable) {
    if (meeting.enhancedNotes && !meeting.enhancedNotes->empty()) return std::nullopt;
    if (meeting.status != MeetingStatus::done) return std::string("As notas aparecem aqui quando o processamento terminar.");
    if (modelAvailable) return std::string("Sem notas do Claude para esta reunião.");
    return std::string("Para ter notas e resumo, coloque a chave da API do Claude em Ajustes.");
}

NotesServiceCheck& NotesServiceCheck::shared() {
    static NotesServiceCheck* check = new NotesServiceCheck;  // one for the process, as its worker is
    return *check;
}

NotesServiceCheck::NotesServiceCheck()
    : check_(&Processor::notesServiceAvailable), worker_(std::make_unique<platform::WorkQueue>()) {}

NotesServiceCheck::~NotesServiceCheck() = default;

void NotesServiceCheck::setCheck(std::function<bool()> check) {
    check_ = std::move(check);
    known_.reset();
    asking_ = false;
    ++generation_;
}

void NotesServiceCheck::refresh() {
    if (asking_) return;
    asking_ = true;
    const int generation = generation_;
    worker_->post([this, check = check_, generation] {
        const bool available = check && check();
        QMetaObject::invokeMethod(
            this,
            [this, available, generation] {
                if (generation != generation_) return;  // asked of a check that was replaced
                asking_ = false;
                known_ = available;
                emit answered(available);
            },
            Qt::QueuedConnection);
    });
}

// ---------------------------------------------------------------------------------------------

Legend::Legend(ThemeColor color, const QString& text, QWidget* parent) : QWidget(parent), color_(color) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 0, 0);  // room for the dot
    row->setSpacing(0);
    label_ = new TextLabel(text, Theme::font(11), Theme::muted, this);
    label_->setFixedToContent(true);
    row->addWidget(label_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Legend::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_.in(this));
    painter.drawEllipse(QRectF(0, height() / 2.0 - 3.5, 7, 7));
}

// ---------------------------------------------------------------------------------------------

namespace {

// One line's inline Markdown, parsed on its own, appended at the cursor over the line's base format.
// The notes come from outside (the model's reply, a pull): raw HTML in them stays text, and the
// document that reads them loads nothing.
void appendInlineMarkdown(QTextCursor& cursor, const QString& text, const QTextCharFormat& base,
                          QTextDocument& parsed) {
    // Most lines are prose: a line with nothing the inline syntax (or an autolink) could read is
    // its own text, without a parser's document per line.
    static const QString syntax = QStringLiteral("*_`~[]<>&\\!|#:@+=");
    bool plain = !text.isEmpty() && text[0].isLetter() && !text.contains(QStringLiteral("www."), Qt::CaseInsensitive);
    for (qsizetype i = 0; plain && i < text.size(); ++i) {
        // Control characters and line separators go through the parser too, which drops them.
        const char16_t c = text[i].unicode();
        plain = c >= 0x20 && c != 0x7F && c != 0x85 && c != 0x2028 && c != 0x2029 && !syntax.contains(text[i]);
    }
    if (plain) {
        cursor.insertText(text, base);
        return;
    }
    parsed.setMarkdown(text, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                             QTextDocument::MarkdownNoHTML));
    bool wrote = false;
    bool firstBlock = true;
    for (QTextBlock block = parsed.begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty()) continue;
        if (!firstBlock) cursor.insertText(QStringLiteral(" "), base);
        firstBlock = false;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) continue;
            const QTextCharFormat f = fragment.charFormat();
            QTextCharFormat format = base;
            if (f.fontWeight() > QFont::Normal) format.setFontWeight(QFont::Bold);
            if (f.fontItalic()) format.setFontItalic(true);
            if (f.fontStrikeOut()) format.setFontStrikeOut(true);
            if (f.fontFixedPitch() || f.fontFamilies().toStringList().contains(QStringLiteral("monospace"))) {
                format.setFontFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
                format.setFontFixedPitch(true);
            }
            if (f.isAnchor()) {
                format.setAnchor(true);
                format.setAnchorHref(f.anchorHref());
                format.setFontUnderline(true);
            }
            if (f.isImageFormat()) {
                // An image stands by its description; what it names is never loaded. Each image
                // is one object character; like ones side by side share a fragment.
                const QString alt = f.property(QTextFormat::ImageAltText).toString();
                for (QChar c : fragment.text()) {
                    if (c != QChar::ObjectReplacementCharacter || alt.isEmpty()) continue;
                    cursor.insertText(alt, format);
                    wrote = true;
                }
                continue;
            }
            cursor.insertText(fragment.text(), format);
            wrote = true;
        }
    }
    // A line the reader turns into no text (a thematic break) is kept as written.
    if (!wrote) cursor.insertText(text, base);
}

}  // namespace

NotesDocument::NotesDocument(std::string markdown, std::string mine, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    view_ = new QTextEdit(this);
    view_->setDocument(new InertTextDocument(view_));
    view_->setReadOnly(true);
    view_->setLineWrapMode(QTextEdit::FixedPixelWidth);
    view_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->viewport()->setAutoFillBackground(false);
    view_->setAttribute(Qt::WA_TranslucentBackground);
    view_->document()->setDocumentMargin(0);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    set(std::move(markdown), std::move(mine));
}

QTextDocument* NotesDocument::document() const { return view_->document(); }

namespace {

struct NotesColors {
    QColor ink, muted, yellow;
};

// What the document shows, per line of the Markdown: whether it is the user's, and the text a
// typed line must have to make it so (trimmed and composed; empty for a blank line).
struct FilledNotes {
    std::vector<bool> marked;
    std::vector<QString> keys;
};

std::u16string_view units(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.constData()), std::size_t(text.size())};
}

// The marks `fillNotes` gives the lines of `keys` for the typed text, found without a set of every
// typed line: at each key typed in notes of a megabyte, that set cost the window most of its time.
// A line of letters all below U+0300 (no combining mark) is composed as it stands.
std::vector<bool> typedMarks(const std::vector<QString>& keys, const std::string& typed) {
    std::unordered_set<std::u16string_view> wanted, found;
    for (const QString& key : keys)
        if (!key.isEmpty()) wanted.insert(units(key));
    if (!wanted.empty()) {
        const QString text = QString::fromStdString(typed);
        const std::u16string_view all = units(text);
        std::size_t start = 0;
        for (std::size_t i = 0; i <= all.size() && found.size() < wanted.size(); ++i) {
            if (i < all.size() && !isLineBreak(QChar(all[i]))) continue;
            std::size_t from = start, to = i;
            start = i + 1;
            while (from < to && isSpaceOrTab(QChar(all[from]))) ++from;
            while (to > from && isSpaceOrTab(QChar(all[to - 1]))) --to;
            if (from == to) continue;
            const std::u16string_view line = all.substr(from, to - from);
            const bool composed = std::all_of(line.begin(), line.end(), [](char16_t c) { return c < 0x300; });
            const QString normalised =
                composed ? QString() : QStringView(line).toString().normalized(QString::NormalizationForm_C);
            const auto it = wanted.find(composed ? line : units(normalised));
            if (it != wanted.end()) found.insert(*it);
        }
    }
    std::vector<bool> marks;
    marks.reserve(keys.size());
    for (const QString& key : keys) marks.push_back(!key.isEmpty() && found.count(units(key)) > 0);
    return marks;
}

// Writes the notes into `doc` (empty, not shown yet or shown by the caller's view) and returns,
// per line, whether it is the user's. Runs on any thread: it touches nothing but the document.
// Gives up, returning none, once `stop` says so (it is asked before each line).
std::optional<FilledNotes> fillNotes(QTextDocument& doc, const std::string& markdown, const std::string& mineText,
                                     const NotesColors& colors, const std::function<bool()>& stop) {
    const std::set<std::string> mine = userLines(mineText);
    QTextCursor cursor(&doc);
    // One change for the whole text: the layout then runs once, not once per line inserted.
    cursor.beginEditBlock();
    FilledNotes filled;
    std::vector<bool>& marked = filled.marked;
    const QColor &ink = colors.ink, &muted = colors.muted, &yellow = colors.yellow;
    // One reader's document for all the lines: making one per line costs more than the parsing.
    InertTextDocument parsed;
    std::size_t from = 0;
    bool first = true;
    std::size_t shownLines = 0, shownCharacters = 0;
    while (from <= markdown.size()) {
        std::size_t to = markdown.find('\n', from);
        if (to == std::string::npos) to = markdown.size();
        if (stop && stop()) return std::nullopt;
        if (shownLines == notesShownLines || shownCharacters >= notesShownCharacters) {
            // A view of a thousand lines is already more than a reader takes in; the rest stays
            // in the meeting ("Copiar notas" copies all of it).
            const auto rest = std::count(markdown.begin() + std::ptrdiff_t(from), markdown.end(), '\n') + 1;
            QTextCharFormat more;
            more.setFont(Theme::font(15));
            more.setForeground(muted);
            cursor.insertBlock(QTextBlockFormat());
            cursor.insertText(QStringLiteral("\u2026 mais %1 linhas").arg(rest), more);
            break;
        }
        ++shownLines;
        const std::string raw = shownPart(std::string_view(markdown).substr(from, to - from), lineShownCharacters);
        from = to + 1;
        shownCharacters += std::size_t(std::count_if(raw.begin(), raw.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // not a continuation byte
        }));

        const NoteLineLayout line = noteLineLayout(raw);
        const QString trimmedRaw = trimmed(QString::fromStdString(raw));
        QString key = trimmedRaw.isEmpty() ? QString() : trimmedRaw.normalized(QString::NormalizationForm_C);
        const bool isMine = !key.isEmpty() && mine.count(key.toStdString()) > 0;
        marked.push_back(isMine);
        filled.keys.push_back(std::move(key));

        QTextBlockFormat block;
        block.setBottomMargin(6);
        QTextCharFormat base;
        base.setFont(Theme::font(15, isMine ? QFont::Medium : QFont::Normal));
        base.setForeground(isMine ? ink : muted);
        if (line.kind == NoteLineLayout::Kind::heading) block.setTopMargin(12);
        if (line.kind == NoteLineLayout::Kind::bullet || line.kind == NoteLineLayout::Kind::plain)
            block.setLeftMargin(line.level * 20);
        if (line.kind == NoteLineLayout::Kind::spacer) block.setLineHeight(4, QTextBlockFormat::FixedHeight);
        if (line.kind == NoteLineLayout::Kind::bullet) {
            // The dot hangs in the margin before the text, which wraps under itself.
            block.setLeftMargin(line.level * 20 + 13);
            block.setTextIndent(-13);
        }
        if (first) {
            cursor.setBlockFormat(block);
            first = false;
        } else {
            cursor.insertBlock(block);
        }

        switch (line.kind) {
            case NoteLineLayout::Kind::spacer: {
                QTextCharFormat tiny;
                tiny.setFont(Theme::font(4));
                cursor.setCharFormat(tiny);
                break;
            }
            case NoteLineLayout::Kind::heading: {
                QTextCharFormat heading;
                heading.setFont(Theme::serifFont(line.headingSize, QFont::DemiBold));
                heading.setForeground(ink);
                cursor.insertText(QString::fromStdString(line.text), heading);
                if (line.text.empty()) cursor.setCharFormat(heading);
                break;
            }
            case NoteLineLayout::Kind::bullet: {
                QTextCharFormat dot;
                dot.setFont(Theme::font(9));
                dot.setForeground(isMine ? ink : yellow);
                dot.setVerticalAlignment(QTextCharFormat::AlignMiddle);
                cursor.insertText(QStringLiteral("\u25CF"), dot);
                QTextCharFormat gap = base;
                gap.setFontLetterSpacingType(QFont::AbsoluteSpacing);
                gap.setFontLetterSpacing(3);
                cursor.insertText(QStringLiteral(" "), gap);
                appendInlineMarkdown(cursor, QString::fromStdString(line.text), base, parsed);
                break;
            }
            case NoteLineLayout::Kind::plain:
                appendInlineMarkdown(cursor, QString::fromStdString(line.text), base, parsed);
                break;
        }
    }
    cursor.endEditBlock();
    return filled;
}

// Notes of this size are written into the view at once (a few milliseconds); larger ones, which
// can take the window away for a good part of a second, are prepared off the main thread.
bool preparedAside(const std::string& markdown) {
    if (markdown.size() > 16 * 1024) return true;
    if (std::count(markdown.begin(), markdown.end(), '\n') > 150) return true;
    // The toolkit's reader of a line spends a time that grows with the square of the emphasis and
    // code markers in it: four lines of 2,000 took the window away for over half a second, when
    // shown and again at each key typed in the notes.
    constexpr std::ptrdiff_t kMarkersReadAtOnce = 1000;
    return std::count_if(markdown.begin(), markdown.end(), [](char c) {
               return c == '*' || c == '_' || c == '`' || c == '~' || c == '\\';
           }) > kMarkersReadAtOnce;
}

}  // namespace

NotesDocument::~NotesDocument() {
    // A preparation under way gives up; what it hands back goes with this object.
    ++generation_;
    worker_.reset();
}

void NotesDocument::set(std::string markdown, std::string mine) {
    if (markdown == *markdown_ && mine == mine_ && built_) return;
    const bool newText = markdown != *markdown_;
    // A key typed in the notes changes the document only when it makes or breaks one of the lines
    // shown: otherwise it is not written and laid out again.
    if (!newText && built_ && settled_ && typedMarks(keys_, mine) == marked_) {
        mine_ = std::move(mine);
        return;
    }
    // Shared with the worker that prepares it, not copied: notes can be megabytes.
    if (newText) markdown_ = std::make_shared<const std::string>(std::move(markdown));
    mine_ = std::move(mine);
    build(Theme::appearanceOf(this), newText);
}

void NotesDocument::build(Appearance appearance, bool newText) {
    built_ = true;
    builtFor_ = appearance;
    const unsigned generation = ++generation_;
    const NotesColors colors{Theme::ink.resolve(appearance), Theme::muted.resolve(appearance),
                             Theme::yellow.resolve(appearance)};
    if (!preparedAside(*markdown_)) {
        settled_ = true;
        QTextDocument* doc = view_->document();
        doc->clear();
        FilledNotes filled = *fillNotes(*doc, *markdown_, mine_, colors, {});
        marked_ = std::move(filled.marked);
        keys_ = std::move(filled.keys);
        heights_.clear();
        updateGeometry();
        resizeEvent(nullptr);
        return;
    }
    settled_ = false;
    if (newText) {
        // Another meeting's notes, or new ones: the old text goes now, not when the new is ready.
        view_->document()->clear();
        marked_.clear();
        keys_.clear();
        heights_.clear();
        updateGeometry();
        resizeEvent(nullptr);
    }
    if (!worker_) worker_ = std::make_unique<platform::WorkQueue>();
    QTextDocument* shown = view_->document();
    worker_->post([this, markdown = markdown_, mine = mine_, colors, generation, font = shown->defaultFont(),
                   margin = shown->documentMargin()] {
        auto stale = [this, generation] { return generation_ != generation; };
        if (stale()) return;  // a later text is queued
        // The document is handed over to the main thread; until then it is this worker's alone.
        // Deleted with the last copy unless the view took it.
        std::shared_ptr<QTextDocument> doc(new InertTextDocument, [](QTextDocument* d) {
            if (!d->parent()) delete d;
        });
        doc->setDefaultFont(font);
        doc->setDocumentMargin(margin);
        std::optional<FilledNotes> filled = fillNotes(*doc, *markdown, mine, colors, stale);
        if (!filled) return;
        doc->moveToThread(QCoreApplication::instance()->thread());
        QMetaObject::invokeMethod(
            this,
            [this, doc = std::move(doc), marked = std::move(filled->marked), keys = std::move(filled->keys),
             generation]() mutable { adopt(doc.get(), std::move(marked), std::move(keys), generation); },
            Qt::QueuedConnection);
    });
}

void NotesDocument::adopt(QTextDocument* doc, std::vector<bool> marked, std::vector<QString> keys,
                          unsigned generation) {
    if (generation != generation_) return;  // overtaken by a later text
    QTextDocument* old = view_->document();
    doc->setParent(view_);
    view_->setDocument(doc);
    if (old->parent() == view_) old->deleteLater();
    marked_ = std::move(marked);
    keys_ = std::move(keys);
    settled_ = true;
    heights_.clear();
    updateGeometry();
    resizeEvent(nullptr);
}

int NotesDocument::heightForWidth(int width) const {
    // Setting the width lays the whole text out again, even at the same width: once per width. A
    // resize asks in turn for the widths with and without the scroll bar, and for the old one:
    // the heights of the last few widths are kept.
    for (const auto& [w, h] : heights_)
        if (w == width) return h;
    layOutAt(width);
    ++measurements_;
    const int height = int(std::ceil(view_->document()->size().height()));
    if (heights_.size() == 4) heights_.erase(heights_.begin());
    heights_.emplace_back(width, height);
    return height;
}

void NotesDocument::layOutAt(int width) const {
    // The view lays the text out at the width it is given, not at its own: once, here, and not
    // again at each of its resizes.
    if (view_->document()->textWidth() != width || view_->lineWrapColumnOrWidth() != width)
        view_->setLineWrapColumnOrWidth(width);
}

QSize NotesDocument::sizeHint() const {
    const int w = std::max(width(), 400);
    return {w, heightForWidth(w)};
}

QSize NotesDocument::minimumSizeHint() const { return {100, 0}; }

void NotesDocument::resizeEvent(QResizeEvent* event) {
    if (event) QWidget::resizeEvent(event);
    const int h = heightForWidth(width());
    layOutAt(width());
    view_->setGeometry(0, 0, width(), h);
    if (minimumHeight() != h) setMinimumHeight(h);
}

void NotesDocument::paintEvent(QPaintEvent*) {
    // The colours are part of the laid-out text: a change of appearance lays it out again.
    if (Theme::appearanceOf(this) != builtFor_) build(Theme::appearanceOf(this), false);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The disclosure group's label: a chevron and the title; a click opens or closes the group. The
// keys reach it with Tab, and a ring then shows that Space opens it: without one, a keyboard user
// tabbing through the meeting could not tell where the keys were.
class Disclosure : public KeyFocusButton {
public:
    Disclosure(const QString& title, QWidget* parent) : KeyFocusButton(parent) {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        // Room for the ring around the chevron and the title.
        row->setContentsMargins(ringRoom, ringRoom, ringRoom, ringRoom);
        row->setSpacing(6);
        chevron_ = new SymbolView("chevron.right", 11, Theme::muted, this);
        label_ = new TextLabel(title, Theme::font(13, QFont::DemiBold), Theme::muted, this);
        label_->setFixedToContent(true);
        row->addWidget(chevron_, 0, Qt::AlignVCenter);
        row->addWidget(label_, 0, Qt::AlignVCenter);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(this, &QAbstractButton::toggled, this,
                [this](bool open) { chevron_->setName(open ? "chevron.down" : "chevron.right"); });
    }
    TextLabel* label() const { return label_; }
    QSize sizeHint() const override { return layout()->sizeHint(); }

    static constexpr int ringRoom = 4;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintKeyFocus(painter, QRectF(rect()), 6, Theme::ink.in(this));
    }

private:
    SymbolView* chevron_;
    TextLabel* label_;
};

}  // namespace

NotesTab::NotesTab(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    legends_ = new QWidget(this);
    auto* legendRow = new QHBoxLayout(legends_);
    legendRow->setContentsMargins(0, 0, 0, 0);
    legendRow->setSpacing(14);
    legendRow->addWidget(new Legend(Theme::ink, QStringLiteral("suas notas"), legends_));
    legendRow->addWidget(new Legend(Theme::faint, QStringLiteral("completado pelo Sonavel"), legends_));
    legendRow->addStretch(1);
    column->addWidget(legends_);

    document_ = new NotesDocument({}, {}, this);
    column->addWidget(document_);
    placeholder_ = new Placeholder("sparkles", {}, this);
    column->addWidget(placeholder_);

    auto* group = new QVBoxLayout;
    group->setContentsMargins(0, 10, 0, 0);
    group->setSpacing(0);
    const QString typedTitle = QStringLiteral("O que você digitou");
    auto* disclosure = new Disclosure(typedTitle, this);
    disclosure_ = disclosure;
    disclosureLabel_ = disclosure->label();
    group->addWidget(disclosure, 0, Qt::AlignLeft);

    editorGroup_ = new QWidget(this);
    auto* editorColumn = new QVBoxLayout(editorGroup_);
    editorColumn->setContentsMargins(0, 8, 0, 0);
    editorColumn->setSpacing(10);
    auto* frame = new CardFrame(10, editorGroup_);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(10, 10, 10, 10);
    editor_ = new NotesEditor(frame);
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setFont(Theme::font(14));
    editor_->viewport()->setAutoFillBackground(false);
    editor_->setAttribute(Qt::WA_TranslucentBackground);
    editor_->setMinimumHeight(140);
    // A screen reader reads the editor the keys are in, not the disclosure above it.
    editor_->setAccessibleName(typedTitle);
    frameLayout->addWidget(editor_);
    editorColumn->addWidget(frame);
    redo_ = new CapsuleButton(QStringLiteral("Salvar e refazer as notas"), QuietButtonStyle{}.look(), std::nullopt,
                              editorGroup_);
    editorColumn->addWidget(redo_, 0, Qt::AlignLeft);
    group->addWidget(editorGroup_);
    column->addLayout(group);
    column->addStretch(1);

    editorGroup_->setVisible(false);
    connect(disclosure, &QAbstractButton::toggled, this, [this](bool open) { setNotesOpen(open); });
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        if (loading_) return;
        // Read once a key: the whole text is copied out of the editor each time.
        const QString typed = editor_->toPlainText();
        meeting_.notes = typed.toStdString();
        if (meeting_.enhancedNotes && !meeting_.enhancedNotes->empty())
            document_->set(*meeting_.enhancedNotes, meeting_.notes);
        emit notesEdited(meeting_.notes);
    });
    connect(redo_, &QAbstractButton::clicked, this, [this] { saveAndRedo(); });
    // A new answer about the notes service changes only a placeholder that depends on it.
    connect(&NotesServiceCheck::shared(), &NotesServiceCheck::answered, this, [this] {
        if (meeting_.status == MeetingStatus::done && !(meeting_.enhancedNotes && !meeting_.enhancedNotes->empty()))
            showPlaceholder(false);
    });
    setMeeting(meeting_);
}

void NotesTab::setNotesOpen(bool open) {
    open_ = open;
    auto* disclosure = static_cast<QAbstractButton*>(disclosure_);
    if (disclosure->isChecked() != open) disclosure->setChecked(open);
    editorGroup_->setVisible(open);
}

std::string NotesTab::typedNotes() const { return editor_->toPlainText().toStdString(); }

std::optional<std::string> NotesTab::editInProgress() const {
    std::string typed = typedNotes();
    if (typed == stored_) return std::nullopt;
    return typed;
}

void NotesTab::setMeeting(const Meeting& meeting) {
    // Typing that was not stored yet survives the refresh; the stored notes replace the editor's
    // only when there is nothing of the user's to lose.
    const std::optional<std::string> pending = meeting.id == meeting_.id ? editInProgress() : std::nullopt;
    meeting_ = meeting;
    stored_ = meeting.notes;
    if (pending) {
        meeting_.notes = *pending;
        if (*pending == stored_) {
            // Saved meanwhile: nothing left in progress.
        }
    } else if (typedNotes() != meeting.notes) {
        loading_ = true;
        editor_->setPlainText(QString::fromStdString(meeting.notes));
        loading_ = false;
    }

    showPlaceholder(true);
}

void NotesTab::showPlaceholder(bool ask) {
    // The key store and the tool are asked about only when the text depends on them, and off the
    // main thread: the text follows the last answer, and changes when a new one differs.
    const bool dependsOnService =
        meeting_.status == MeetingStatus::done && !(meeting_.enhancedNotes && !meeting_.enhancedNotes->empty());
    NotesServiceCheck& service = NotesServiceCheck::shared();
    if (dependsOnService && ask) service.refresh();
    const std::optional<std::string> placeholder =
        notesPlaceholder(meeting_, dependsOnService && service.known().value_or(true));
    legends_->setVisible(!placeholder);
    document_->setVisible(!placeholder);
    placeholder_->setVisible(placeholder.has_value());
    if (placeholder) {
        static_cast<Placeholder*>(placeholder_)->label()->setText(QString::fromStdString(*placeholder));
    } else {
        document_->set(*meeting_.enhancedNotes, meeting_.notes);
    }
}

QString NotesTab::placeholderText() const {
    return placeholder_->isVisibleTo(this) ? static_cast<Placeholder*>(placeholder_)->text() : QString();
}

void NotesTab::setWorkingCopy(std::function<Meeting()> workingCopy) { workingCopy_ = std::move(workingCopy); }

void NotesTab::saveAndRedo() {
    Meeting copy = workingCopy_ ? workingCopy_() : meeting_;
    copy.notes = typedNotes();
    state_.saveEdited(copy);
    state_.process(copy, false, true);
}

}  // namespace sonavel
