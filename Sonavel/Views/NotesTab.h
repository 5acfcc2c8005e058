#pragma once

#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Theme/Theme.h"

class QPlainTextEdit;
class QTextDocument;
class QTextEdit;

namespace platform {
class WorkQueue;
}  // namespace platform

namespace sonavel {

class AppState;
class CapsuleButton;
class TextLabel;

// --- Rules of the notes tab (headless)

// Trimmed of the tab and every Unicode space separator (not of line breaks).
std::string trimSpacesAndTabs(const std::string& text);

// The user's own lines: the typed notes split at every line break, trimmed, empty ones dropped,
// in Unicode normalisation form C (so composed and decomposed letters compare equal).
std::set<std::string> userLines(const std::string& typed);
// Whether one line of the enhanced notes is the user's.
bool isUserLine(const std::string& line, const std::set<std::string>& mine);

// How one line of the enhanced notes is shown.
struct NoteLineLayout {
    enum class Kind { spacer, heading, bullet, plain };
    Kind kind = Kind::plain;
    int level = 0;             // leading spaces / 2 (bullets and plain lines only)
    double headingSize = 0;    // 22 or 19
    std::string text;          // what is shown (for bullets, after the "- " or "* ")
};
NoteLineLayout noteLineLayout(const std::string& raw);

// The placeholder of the notes tab when there are no enhanced notes; none when there are.
// `notesModelAvailable` is whether an API key or the command-line tool is there.
std::optional<std::string> notesPlaceholder(const Meeting& meeting, bool notesModelAvailable);
// Whether the notes service is there (an API key in the key store, or the command-line tool),
// asked off the main thread: the key store may keep a caller waiting on the desktop's secret
// service. Lives on the main thread; answers come back there.
class NotesServiceCheck : public QObject {
    Q_OBJECT
public:
    static NotesServiceCheck& shared();
    // The last answer; none before the first.
    std::optional<bool> known() const { return known_; }
    // Asks again on the worker unless a question is already out.
    void refresh();
    // What is asked: Processor::notesServiceAvailable, unless a test puts something else (which
    // also forgets the last answer).
    void setCheck(std::function<bool()> check);

signals:
    void answered(bool available);

private:
    NotesServiceCheck();
    ~NotesServiceCheck() override;
    std::function<bool()> check_;
    std::optional<bool> known_;
    int generation_ = 0;
    bool asking_ = false;
    std::unique_ptr<platform::WorkQueue> worker_;
};

// --- Views

// The tinted empty-state box: a symbol and a text.
// (Defined with the meeting detail's shared views when those are present.)

// A coloured dot with a caption.
class Legend : public QWidget {
    Q_OBJECT
public:
    Legend(ThemeColor color, const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeColor color_;
    TextLabel* label_;
};

// The enhanced notes line by line, the user's lines in ink and medium weight, the model's muted;
// headings in the serif design, bullets with a dot, inline Markdown per line. Selectable as a whole.
class NotesDocument : public QWidget {
    Q_OBJECT
public:
    NotesDocument(std::string markdown, std::string mine, QWidget* parent = nullptr);
    ~NotesDocument() override;

    void set(std::string markdown, std::string mine);
    // The laid-out text, for tests and for copying.
    QTextDocument* document() const;
    // Per line of the Markdown: whether it is marked as the user's.
    const std::vector<bool>& marked() const { return marked_; }
    // Layouts made to measure the height, for tests: one per text and width.
    int measurements() const { return measurements_; }
    // Whether the view shows the text last set (large notes are prepared off the main thread
    // and shown when ready; until then, the earlier text for the same notes, or nothing).
    bool isSettled() const { return settled_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // `newText`: the markdown changed (not only the user's lines or the appearance).
    void build(Appearance appearance, bool newText);
    // Shows a document prepared off the main thread, unless a later text overtook it.
    void adopt(QTextDocument* doc, std::vector<bool> marked, std::vector<QString> keys, unsigned generation);

    std::shared_ptr<const std::string> markdown_ = std::make_shared<const std::string>();
    std::string mine_;
    std::vector<bool> marked_;
    std::vector<QString> keys_;  // per line shown: the typed line that makes it the user's
    QTextEdit* view_;
    Appearance builtFor_ = Appearance::light;
    bool built_ = false, settled_ = true;
    std::atomic<unsigned> generation_{0};
    std::unique_ptr<platform::WorkQueue> worker_;
    // Lays the text out at `width` unless it is laid out at it already.
    void layOutAt(int width) const;

    mutable std::vector<std::pair<int, int>> heights_;  // width, height; the latest last
    mutable int measurements_ = 0;
};

// The "Notas" tab: the enhanced notes with their legend, or a placeholder; then the collapsible
// editor of the typed notes with "Salvar e refazer as notas".
class NotesTab : public QWidget {
    Q_OBJECT
public:
    explicit NotesTab(AppState& state, QWidget* parent = nullptr);

    // The detail's working copy. While the user has typed notes that are not stored yet, the
    // editor keeps them across refreshes (they are not lost when the list is published again).
    void setMeeting(const Meeting& meeting);
    // Where the button reads the working copy it stores (with a title typed in the header); the
    // meeting last set, with the editor's notes, when none is given.
    void setWorkingCopy(std::function<Meeting()> workingCopy);
    // The typed notes when they differ from the stored ones the editor was last given; none when
    // there is no edit in progress. The detail puts them into its working copy at each refresh.
    std::optional<std::string> editInProgress() const;
    // The editor's text (the working copy's notes).
    std::string typedNotes() const;

    bool notesOpen() const { return open_; }
    void setNotesOpen(bool open);

    QPlainTextEdit* editor() const { return editor_; }
    CapsuleButton* redoButton() const { return redo_; }
    // "O que você digitou", which opens and closes the editor.
    QWidget* disclosure() const { return disclosure_; }
    NotesDocument* document() const { return document_; }
    // The placeholder's text, empty when the notes are shown.
    QString placeholderText() const;

signals:
    // Each change of the typed notes (the detail writes them into its working copy).
    void notesEdited(const std::string& notes);

private:
    void saveAndRedo();
    // The notes or the placeholder for the meeting shown, with the last answer about the notes
    // service; `ask` asks again.
    void showPlaceholder(bool ask);

    AppState& state_;
    Meeting meeting_;
    std::function<Meeting()> workingCopy_;
    std::string stored_;  // the notes of the stored meeting last given
    bool open_ = false;
    bool loading_ = false;
    QWidget* legends_;
    NotesDocument* document_;
    QWidget* placeholder_;
    QWidget* disclosure_;
    TextLabel* disclosureLabel_;
    QWidget* editorGroup_;
    QPlainTextEdit* editor_;
    CapsuleButton* redo_;
};

}  // namespace sonavel
