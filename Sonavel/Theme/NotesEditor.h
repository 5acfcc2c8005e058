#pragma once

#include <QPlainTextEdit>

namespace sonavel {

// A notes editor that takes Tab as text; Ctrl+Tab and Ctrl+Shift+Tab move on and back, as in the
// desktop's text views, so a keyboard user is not held in the notes.
class NotesEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace sonavel
