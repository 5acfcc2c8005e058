/*
 * Decides whether a paste or drop may go into an editor, by working out the size the text would
 * have afterwards without changing the document. An editor calls mayPasteInto with one of the
 * three sets of bounds; it asks pasteRefusal for a reason and shows that in a tooltip if there is
 * one. The checks run in order, characters, then lines, then line length, and the first that fails
 * gives the reason.
 */
#include "Sonavel/Theme/PastedText.h"

#include <QDropEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>

#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace {

// Where the toolkit starts a new line of an editor (its blocks).
bool startsALine(QChar c) { return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator; }

}  // namespace

// Built at the first call and kept until the process ends, so the reference stays good for callers
// to hold.
const PasteBounds& notesPasteBounds() {
    static const PasteBounds bounds{
        1'000'000,
        100'000,
        100'000,
        QStringLiteral("Não colei esse texto: com ele as notas passariam de 1.000.000 de caracteres."),
        QStringLiteral("Não colei esse texto: com ele as notas passariam de 100.000 linhas."),
        QStringLiteral("Não colei esse texto: ele deixaria uma linha das notas com mais de 100.000 caracteres, "
                       "longa demais para editar.")};
    return bounds;
}

const PasteBounds& titlePasteBounds() {
    // With 0 for lines and line length those two checks are skipped, so their empty texts are
    // never returned.
    static const PasteBounds bounds{qsizetype(titleShownCharacters),
                                    0,
                                    0,
                                    QStringLiteral("Não colei esse texto: com ele o título passaria de 1.000 caracteres."),
                                    {},
                                    {}};
    return bounds;
}

const PasteBounds& settingsPasteBounds() {
    static const PasteBounds bounds{100'000, 0, 0,
                                    QStringLiteral("Não colei esse texto: com ele o campo passaria de 100.000 caracteres."),
                                    {}, {}};
    return bounds;
}

std::optional<QString> pasteRefusal(const QTextCursor& cursor, QStringView text, const PasteBounds& bounds) {
    const QTextDocument* doc = cursor.document();
    if (!doc) return std::nullopt;
    const qsizetype start = cursor.selectionStart(), end = cursor.selectionEnd();
    // The document counts one closing paragraph separator that no one typed: an empty one reports
    // 1.
    const qsizetype present = std::max(0, doc->characterCount() - 1);
    const qsizetype after = present - (end - start) + text.size();
    // Over the bound alone is not enough. With 1,000,500 characters present, putting 100 over a
    // selection of 200 leaves 1,000,400, which is still past 1,000,000 but shrinks the text, so it
    // goes in.
    if (after > bounds.characters && after > present) return bounds.refusal;
    const QTextBlock first = doc->findBlock(int(start)), last = doc->findBlock(int(end));
    if (bounds.lines > 0) {
        // Replacing a selection joins its first and last lines. In 10 lines, a selection from the
        // third to the sixth leaves 7 before the paste's own line starts are added.
        qsizetype lines = doc->blockCount() - (last.blockNumber() - first.blockNumber());
        for (qsizetype i = 0; i < text.size(); ++i)
            // A carriage return and a line feed together start one line.
            if (startsALine(text[i]) && !(text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')) ++lines;
        if (lines > bounds.lines && lines > doc->blockCount()) return bounds.linesRefusal;
    }
    if (bounds.lineCharacters <= 0) return std::nullopt;
    // The paste's first line joins the text before the selection on its line, its last line the
    // text after it; a line already longer than the bound may stay as long.
    const qsizetype longest = std::max<qsizetype>({bounds.lineCharacters, first.length() - 1, last.length() - 1});
    // Counts characters already on the line before the selection. Pasting "ab", a line break and
    // "cd" after 4 characters and before 6 makes lines of 6 and 8.
    qsizetype line = start - first.position();
    for (const QChar c : text) {
        if (!startsALine(c)) {
            if (++line > longest) return bounds.lineRefusal;
            continue;
        }
        line = 0;
    }
    // The tail is what stands on the last line after the selection, without its separator. It can
    // only be added once the paste's last line has been counted.
    if (line + (last.position() + last.length() - 1 - end) > longest) return bounds.lineRefusal;
    return std::nullopt;
}

bool dropsFromItself(const QPlainTextEdit* editor, const QDropEvent* event) {
    // The source is null when the drag began in another application, and such a drop is treated as
    // foreign text.
    const QObject* source = event ? event->source() : nullptr;
    return source && (source == editor || source == editor->viewport());
}

bool mayPasteInto(QPlainTextEdit* editor, QStringView text, const PasteBounds& bounds) {
    const std::optional<QString> refusal = pasteRefusal(editor->textCursor(), text, bounds);
    if (!refusal) return true;
    // Told where the user looks, for long enough to read; the clipboard keeps the text.
    const QRect at = editor->cursorRect();
    QToolTip::showText(editor->viewport()->mapToGlobal(at.bottomLeft()), *refusal, editor, {}, 10'000);
    return false;
}

}  // namespace sonavel
