#include "Sonavel/Theme/NotesEditor.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextLayout>

#include "Sonavel/Theme/PastedText.h"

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

bool NotesEditor::composing() const {
    const QTextLayout* layout = textCursor().block().layout();
    return layout && !layout->preeditAreaText().isEmpty();
}

void NotesEditor::commitComposition() {
    if (!composing()) return;
    // The input method owns the composition: asked first, it commits it as it would itself.
    const bool attached = QGuiApplication::focusObject() == this;
    if (attached) QGuiApplication::inputMethod()->commit();
    if (!composing()) return;
    // None answered (no input method, or one that commits nothing when asked): the text on screen
    // is taken as typed, and the input method forgets it, so that it does not come a second time.
    const QString pending = textCursor().block().layout()->preeditAreaText();
    QInputMethodEvent commit({}, {});
    commit.setCommitString(pending);
    QCoreApplication::sendEvent(this, &commit);
    if (attached) QGuiApplication::inputMethod()->reset();
}

void NotesEditor::inputMethodEvent(QInputMethodEvent* event) {
    QPlainTextEdit::inputMethodEvent(event);
    emit compositionChanged();
}

void NotesEditor::insertFromMimeData(const QMimeData* source) {
    if (!ownDrop_ && source && source->hasText() && !mayPasteInto(this, source->text(), notesPasteBounds())) return;
    QPlainTextEdit::insertFromMimeData(source);
}

void NotesEditor::dropEvent(QDropEvent* event) {
    ownDrop_ = dropsFromItself(this, event);
    QPlainTextEdit::dropEvent(event);
    ownDrop_ = false;
}

}  // namespace sonavel
