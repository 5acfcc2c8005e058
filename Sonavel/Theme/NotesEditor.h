#pragma once

#include <QPlainTextEdit>

namespace sonavel {

// A notes editor that takes Tab as text; Ctrl+Tab and Ctrl+Shift+Tab move on and back, as in the
// desktop's text views, so a keyboard user is not held in the notes.
class NotesEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;

    // An input method is showing text it has not committed yet (a dead key, a compose sequence,
    // an ideographic input): it is on screen but not in the document.
    bool composing() const;
    // Takes the text being composed into the document, as the input method would on a change of
    // focus: the notes are about to be taken away (the recording stops).
    void commitComposition();

signals:
    // The text being composed came, changed or went (committed or given up).
    void compositionChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    // A paste or a drop of text no one types is refused and told (see notesPasteBounds).
    void insertFromMimeData(const QMimeData* source) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool ownDrop_ = false;
};

}  // namespace sonavel
