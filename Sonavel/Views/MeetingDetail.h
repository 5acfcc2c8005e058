#pragma once

#include <QScrollArea>
#include <functional>
#include <map>
#include <string>

#include "Sonavel/Store/Meeting.h"

class QVBoxLayout;

namespace sonavel {

class AppState;
class ErrorBanner;
class MeetingHeader;
class NotesTab;
class SummaryTab;
class TabBar;
class TranscriptTab;

// The detail pane of one stored meeting: the header with its actions, the error banner, the tab
// bar and the selected tab. It works on a copy of the meeting that it replaces with the stored one
// each time the model publishes its list (the typed notes in progress are kept, see editNotes).
class MeetingDetail : public QScrollArea {
    Q_OBJECT
public:
    static const QStringList& tabTitles();
    static constexpr int maximumColumnWidth = 820;

    MeetingDetail(AppState& state, Meeting meeting, int tab = 0, QWidget* parent = nullptr);
    ~MeetingDetail() override;

    AppState& state() const { return state_; }
    // The working copy.
    const Meeting& meeting() const { return meeting_; }
    int tab() const { return tab_; }
    void setTab(int tab);
    // The speaker names being typed in the transcript tab, by cluster.
    std::map<int, std::string> names() const;
    bool notesOpen() const;
    void setNotesOpen(bool open);

    // The title field's text; it is stored at a submit, or with the whole copy. Until then a
    // refresh keeps it instead of the stored title.
    void editTitle(const std::string& title);
    bool titlePending() const { return titlePending_; }
    // Text typed into the notes editor. Until the stored meeting holds the same notes, a refresh
    // keeps this text instead of the stored one, so typing during processing loses nothing.
    void editNotes(const std::string& notes);
    bool notesPending() const { return notesPending_; }
    // Stores the working copy (title, notes, speakers) through the model.
    void save();
    // Stores the typed notes in progress, once control is back in the event loop (the pane is
    // being left: another meeting was selected).
    void savePendingLater();

    MeetingHeader* header() const { return header_; }
    ErrorBanner* banner() const { return banner_; }
    TabBar* tabBar() const { return tabBar_; }
    // The selected tab's content.
    QWidget* tabContent() const;
    NotesTab* notesTab() const { return notes_; }
    TranscriptTab* transcriptTab() const { return transcript_; }
    SummaryTab* summaryTab() const { return summary_; }
    QWidget* column() const { return column_; }

signals:
    // The working copy was replaced by a refresh.
    void meetingChanged();

private:
    void refresh();
    void showTab();
    void updateBanner();
    bool processingHere() const;

    AppState& state_;
    Meeting meeting_;
    // The stored meeting as this pane last saw it (or last stored it): the working copy's edits
    // are what differs from it. A field the user left alone is not stored back over a newer one
    // (pulled from another machine while the pane did not show it).
    Meeting seen_;
    int tab_;
    bool notesOpen_ = false;
    bool notesPending_ = false;
    bool titlePending_ = false;
    // Made when first shown and kept, so switching tabs keeps what they hold.
    NotesTab* notes_ = nullptr;
    TranscriptTab* transcript_ = nullptr;
    SummaryTab* summary_ = nullptr;
    QWidget* column_;
    QVBoxLayout* stack_;
    MeetingHeader* header_;
    ErrorBanner* banner_;
    TabBar* tabBar_;
};

}  // namespace sonavel
