#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Support/Date.h"
#include "Sonavel/Theme/NotesEditor.h"

class QAbstractButton;
class QHBoxLayout;
class QPlainTextEdit;
class QScrollArea;
class QSplitter;

namespace sonavel {

class AppState;
class CapsuleButton;
class Conversation;
class Elapsed;
class MeterLabel;
class RecordingSession;
class TextLabel;

// The detail pane while a recording runs: "GRAVANDO" with the clock, the title, avatars and both
// meters, "Copiar aviso", "Parar" and the discard button; the typed-notes editor beside the live
// transcript, which follows its last turn as segments arrive.
class LiveView : public QWidget {
    Q_OBJECT
public:
    // Follows the running recording: its title, notes, live segments and levels. The typed notes
    // are written into the recording's meeting at each change.
    LiveView(AppState& state, RecordingSession& recording, QWidget* parent = nullptr);

    // What the view shows; `follow` calls these as the recording publishes.
    void setMeeting(const Meeting& meeting);
    void setLive(const std::vector<Segment>& live);
    void setLevels(float mic, float call);

    QPlainTextEdit* notesEditor() const { return notes_; }
    bool notesPlaceholderShown() const;
    Conversation* conversation() const { return conversation_; }
    QWidget* livePlaceholder() const { return livePlaceholder_; }
    QScrollArea* transcriptScroll() const { return scroll_; }
    CapsuleButton* copyButton() const { return copy_; }
    CapsuleButton* stopButton() const { return stop_; }
    QAbstractButton* discardButton() const { return discard_; }
    MeterLabel* micMeter() const { return mic_; }
    MeterLabel* callMeter() const { return call_; }
    int avatarCount() const;
    Elapsed* clock() const { return clock_; }
    // Where the actions stand: beside the title and the meters, at the end of the status line
    // ("GRAVANDO" and the clock), or on a row of their own under it, whichever is the first to hold
    // them whole in `room` (the pane less its narrowest padding) beside the info (`infoAlone`) or
    // the status line alone.
    enum class ActionsPlace { besideInfo, onStatusLine, onOwnRow };
    static ActionsPlace placeActions(int room, int infoAlone, int statusAlone, int actions, int spacing);
    ActionsPlace actionsPlace() const;

    // The padding on either side: its usual 40 where the width allows, down to 16 on a narrow
    // window (a 960-wide screen leaves the pane a few pixels less than the usual padding needs).
    static constexpr int sidePadding = 40, narrowSidePadding = 16;
    // The notes' and the transcript's least widths where there is room for both; a narrower pane
    // (an 800-wide screen) shares what there is between them in that proportion.
    static constexpr int notesMinimumWidth = 300, transcriptMinimumWidth = 320;
    QSize minimumSizeHint() const override;

signals:
    // The user typed in the notes (the text as it stands).
    void notesEdited(const QString& notes);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void scrollToEnd(bool glide = true);
    // The least width of what lies between the side paddings, with both columns at their usual
    // least widths.
    int contentMinimumWidth() const;
    void fitWidth();
    void showNotesPlaceholder();

    TextLabel* title_;
    Elapsed* clock_;
    QHBoxLayout* avatars_;
    QWidget* avatarRow_;
    MeterLabel* mic_;
    MeterLabel* call_;
    CapsuleButton* copy_;
    CapsuleButton* stop_;
    QAbstractButton* discard_;
    QHBoxLayout* header_;
    QHBoxLayout* status_;
    QHBoxLayout* people_;
    QHBoxLayout* actionsRow_;
    QWidget* actions_;
    QSplitter* split_;
    QWidget* notesPane_;
    QWidget* transcriptPane_;
    NotesEditor* notes_;
    TextLabel* notesPlaceholder_;
    QScrollArea* scroll_;
    QWidget* livePlaceholder_;
    Conversation* conversation_;
    std::size_t liveCount_ = 0;
    bool shown_ = false;
    // Segments came while the view was off the screen (the window closed during the call).
    bool followOnShow_ = false;
    // The view was made with the transcript so far: it opens at its end.
    bool openAtEnd_ = false;
};

}  // namespace sonavel
