#pragma once

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/Date.h"
#include "Sonavel/Theme/KeyFocusButton.h"
#include "Sonavel/Views/MainViewModel.h"

class QLineEdit;
class QListView;
class QTimer;
class QVBoxLayout;

namespace sonavel {

class AppState;
class CapsuleButton;
class Elapsed;
class LevelMeter;
class RecordingSession;
class SymbolView;
class TextLabel;

// The rows of the sidebar list: a day heading, then that day's meetings, for every day section.
// Keeps only what a row draws, so a relist of 500 meetings copies no transcripts.
class MeetingListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        kindRole = Qt::UserRole + 1,  // Kind
        idRole,                       // QString
        timeRole,                     // "14:05"
        subtitleRole,                 // computed at each read: a running meeting's length grows
        markRole,                     // RowMark
    };
    enum Kind { heading, meeting };

    struct Row {
        Kind kind = heading;
        QString text;  // the day, or the title
        QString id;
        QString time;
        Meeting brief;  // the fields the subtitle reads, transcript and notes left out
        bool busy = false;
    };

    explicit MeetingListModel(QObject* parent = nullptr);

    // Rebuilds the rows from the meetings as listed.
    void setMeetings(const std::vector<Meeting>& meetings, const std::optional<std::string>& liveID,
                     const std::set<std::string>& processing, const std::string& ownerEmail, Date now);
    // The processing set changed: only the marks move.
    void setProcessing(const std::set<std::string>& processing);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The row of a meeting id, or -1.
    int rowOf(const QString& id) const;
    const Row& row(int index) const { return rows_[std::size_t(index)]; }
    bool anyBusy() const;

private:
    std::vector<Row> rows_;
    std::string ownerEmail_;
};

// Draws the list's rows: headings in muted small capitals; meetings as time, title over subtitle,
// and the status mark (spinner, warning, the green "No mnemar" dot).
class MeetingRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit MeetingRowDelegate(QObject* parent = nullptr);

    // Where a row's parts go inside its rectangle, and whether its texts had to be cut.
    struct Layout {
        QRect time, title, subtitle, mark;
        bool titleCut = false;
        bool subtitleCut = false;
    };
    Layout layOut(const QRect& rect, const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The spinner's phase, turned by the sidebar while a row is busy.
    void setSpinnerStep(int step) { step_ = step; }
    int spinnerStep() const { return step_; }

private:
    int step_ = 0;
};

// The search box: a magnifier, the text, and a clear button while there is text.
class SearchField : public QWidget {
    Q_OBJECT
public:
    explicit SearchField(QWidget* parent = nullptr);

    QLineEdit* edit() const { return edit_; }
    QAbstractButton* clearButton() const { return clear_; }
    QString text() const;
    // Shows a text without reporting it as typed.
    void setText(const QString& text);

signals:
    void textEdited(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLineEdit* edit_;
    QAbstractButton* clear_;
};

// The running recording in the sidebar: pulsing dot, title, running time and the louder meter.
class LiveSidebarCard : public KeyFocusButton {
    Q_OBJECT
public:
    LiveSidebarCard(const QString& title, RunningTime origin, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setLevels(float mic, float call);
    TextLabel* title() const { return title_; }
    LevelMeter* meter() const { return meter_; }
    Elapsed* clock() const { return clock_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextLabel* title_;
    Elapsed* clock_;
    LevelMeter* meter_;
};

// The main window's left column: the name, the record area (the running recording's card or the
// record button), the search field and the meetings grouped by day. It writes the window's
// selection; what it shows comes from the application model at every publication.
class Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(AppState& state, QWidget* parent = nullptr);

    static constexpr int minimumWidth = 260, idealWidth = 290, maximumWidth = 360;
    // How often the list looks whether the day changed since it was listed (its day titles).
    static constexpr int dayCheckMilliseconds = 60'000;

    // Highlights the row of this id (none when it is not listed).
    void setSelection(const std::optional<std::string>& id);
    const std::optional<std::string>& selection() const { return selection_; }

    QListView* list() const { return list_; }
    MeetingListModel* model() const { return model_; }
    MeetingRowDelegate* delegate() const { return delegate_; }
    SearchField* searchField() const { return search_; }
    CapsuleButton* recordButton() const { return record_; }
    LiveSidebarCard* liveCard() const { return card_; }
    QSize sizeHint() const override;

signals:
    // The user chose a meeting (a row, the live card, the record button); none when the record
    // button started nothing.
    void selectionRequested(const std::optional<std::string>& id);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void relist();
    // Lists again when the local day is no longer the one the list was made on.
    void checkDay();
    void sessionChanged();
    void queryChanged();
    void highlight(bool reveal);
    void reveal(int row);

    AppState& state_;
    std::optional<std::string> selection_;
    QVBoxLayout* recordArea_;
    CapsuleButton* record_;
    LiveSidebarCard* card_ = nullptr;
    RecordingSession* cardFor_ = nullptr;
    SearchField* search_;
    QListView* list_;
    MeetingListModel* model_;
    MeetingRowDelegate* delegate_;
    QTimer* spin_;
    QTimer* dayWatch_;
    Date listedAt_{};  // the model's clock at the last listing
    bool highlighting_ = false;
    // A reveal asked for before the list had its size, made once it is shown.
    bool revealPending_ = false;
    QString listedQuery_;
};

}  // namespace sonavel
