#pragma once

#include <QString>
#include <QStringView>

#include <optional>

class QDropEvent;
class QPlainTextEdit;
class QTextCursor;

namespace sonavel {

// What an editor takes in at once: a paste or a drop that would leave it with more characters than
// `characters`, more lines than `lines` or a line longer than `lineCharacters` (0: that one
// unbounded), is refused with the matching text. Text that is already there counts as it stands:
// what does not grow past both the bound and the text's present size goes in.
struct PasteBounds {
    qsizetype characters = 0;
    qsizetype lines = 0;
    qsizetype lineCharacters = 0;
    QString refusal;
    QString linesRefusal;
    QString lineRefusal;
};

// Text no one types. The toolkit lays a whole line out again at every key (a line of two million
// characters took half a second a key), and the notes go whole into the meeting at each key and
// into the store at each tick of a call (ten megabytes of lines took a fifth of a second a key and
// half a second a tick), and a million empty lines took four seconds to go in: the window froze.
// A thousand pages of notes still go in.
const PasteBounds& notesPasteBounds();
// The title: past what every view shows of a title the field turns read-only once stored, and
// the user could not shorten it again.
const PasteBounds& titlePasteBounds();

// A settings field (the notice, the rules): each key writes the whole settings file and measures
// every line of the field again, and a line of megabytes held the window seconds at each key.
const PasteBounds& settingsPasteBounds();

// Why putting `text` at `cursor` (over its selection) would go past `bounds`, or none.
std::optional<QString> pasteRefusal(const QTextCursor& cursor, QStringView text, const PasteBounds& bounds);

// Whether a drop brings text from `editor` itself: moved within it, the text was taken out before
// it is put back, and is never refused.
bool dropsFromItself(const QPlainTextEdit* editor, const QDropEvent* event);

// The paste or drop `text` into `editor` as its `insertFromMimeData` takes it: true when it may go
// in; otherwise the editor is left as it was, the reason is shown beside its cursor, and false.
bool mayPasteInto(QPlainTextEdit* editor, QStringView text, const PasteBounds& bounds);

}  // namespace sonavel
