#include "Sonavel/Theme/NotesEditor.h"

#include <QKeyEvent>

namespace sonavel {

void NotesEditor::keyPressEvent(QKeyEvent* event) {
    const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
    if (tab && event->modifiers().testFlag(Qt::ControlModifier)) {
        const bool back = event->key() == Qt::Key_Backtab || event->modifiers().testFlag(Qt::ShiftModifier);
        // The editor's own move refuses while it takes Tab as text.
        QWidget::focusNextPrevChild(!back);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

}  // namespace sonavel
