#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Support/UUID.h"

class QHBoxLayout;
class QScrollArea;


namespace sonavel {

// A run of one displayed speaker's consecutive segments: the rows of the transcript and the live view.
struct Turn {
    UUID id;           // the first segment's id
    std::string name;  // displayed speaker; " (provável)" at the end for an unconfirmed guess
    bool me = false;   // the first segment came from the microphone
    double start = 0;  // the first segment's start
    std::string text;  // the segments' texts joined by single spaces

    friend bool operator==(const Turn&, const Turn&) = default;
};

// The stored transcript as turns: segments stably sorted by start, a segment joining the last turn
// when it has the same displayed name and starts less than 120 s after that turn began.
std::vector<Turn> turns(const std::vector<Segment>& segments, const Meeting& meeting, const std::string& owner);
// The same with the owner's name from the settings.
std::vector<Turn> turns(const std::vector<Segment>& segments, const Meeting& meeting);

// The live transcript as turns: "Você" for the microphone, "Call" for the call; consecutive
// segments of one channel always join, however far apart.
std::vector<Turn> liveTurns(const std::vector<Segment>& segments);

// What a turn's header shows: "Você" for the user's own turns, else the name without its
// trailing " (provável)"; and whether the name carries that mark.
std::string turnSpeakerText(const Turn& turn);
bool turnIsProbable(const Turn& turn);

class Avatar;
class TextLabel;
class SelectableText;

// One turn: avatar, speaker, "provável" mark, clock, and the selectable text; the user's own turns
// on a pale yellow block.
class TurnView : public QWidget {
    Q_OBJECT
public:
    // `showsEnd`: a text too long is shown by its last `endShownCharacters`, not its start (the
    // live view, where one side's turn grows for as long as the other keeps quiet).
    explicit TurnView(Turn turn, QWidget* parent = nullptr, bool showsEnd = false);
    // Such a row is laid out again at each segment that joins it: about ten minutes of one side's
    // speech, laid out in a few tens of milliseconds where thirty thousand characters took more
    // than a hundred.
    static constexpr std::size_t endShownCharacters = 8'000;

    const Turn& turn() const { return turn_; }
    // Extends the text of the turn shown (a live segment joined it).
    void setText(const std::string& text);
    // Names the turn's speaker anew (a speaker named, a guess confirmed): the row stays, with any
    // text selected in it.
    void setName(const std::string& name);
    Avatar* avatar() const { return avatar_; }
    TextLabel* speaker() const { return speaker_; }
    TextLabel* probable() const { return probable_; }
    TextLabel* clockLabel() const { return clock_; }
    SelectableText* body() const { return body_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Turn turn_;
    bool showsEnd_;
    Avatar* avatar_;
    TextLabel* speaker_;
    TextLabel* probable_ = nullptr;
    QHBoxLayout* header_;
    TextLabel* clock_;
    SelectableText* body_;
};

// A widget whose layout holds wrapped rows one under the other. It tells its height at the width it
// stands at: a layout's own size hint measures every row again at the width they would take
// unwrapped, which nothing lays them out at and which moves as rows come and grow (a long call's
// transcript measured each of its rows again there at every new segment).
class WrappedColumn : public QWidget {
public:
    using QWidget::QWidget;
    QSize sizeHint() const override;
};

// The turns as a column of rows, spacing 14. Rows are made as they come near the visible area of
// the scroll area around the column, so a long meeting opens at once. The rows sit in blocks of a
// batch each, so a row that comes or changes lays out its own block and not every row made.
class Conversation : public QWidget {
    Q_OBJECT
public:
    explicit Conversation(QWidget* parent = nullptr, int spacing = 14);

    // The live view's column: it is read from its end, so the last rows are made first, every new
    // turn at the end gets its row, and earlier rows are made as the user scrolls up to them,
    // with what is in sight kept in place. Set before the first turns.
    void setBuildsFromEnd(bool fromEnd) { fromEnd_ = fromEnd; }

    // Replaces the turns; rows whose turn is unchanged are kept.
    void setTurns(std::vector<Turn> turns);
    // From the end: lets go of the rows more than two screens above what is in sight, keeping the
    // last `keptRows` at least and any row with text selected, and keeps what is in sight where it
    // stands; they are made again as the user scrolls up to them. A window that follows a call for
    // hours otherwise holds a row for every turn, and lays every one of them out again at each
    // resize and at each drag of the divider.
    void releaseFarAbove();
    static constexpr int keptRows = 80;
    const std::vector<Turn>& turns() const { return turns_; }
    // Rows made so far: the turns from `firstBuiltRow()` on, up to the last made one (from the top
    // the rest come as the user scrolls down; from the end, the earlier ones as the user scrolls up).
    int builtRows() const;
    int firstBuiltRow() const { return int(first_); }
    // The row of the turn at `index`, or none while it is not made.
    TurnView* row(int index) const;

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The blocks one under the other at the heights their rows need, never squeezed: a row that
    // comes or changes moves the blocks below it and lays out no other block's rows.
    void placeBlocks();
    void buildMore(std::size_t atLeast = 0);
    // From the top: the rows after the first `keep` whose turns are still there are kept, with the
    // turns new between them made; `keep` becomes the rows kept.
    void keepLaterRows(std::size_t& keep);
    void buildAbove();
    // Lays the blocks out again and moves the scroll by as much as `anchor` moved from `before`
    // (its place in the viewport), so what is in sight stays; `quietScroll` keeps that move from
    // building rows.
    void keepInSight(QScrollArea* area, TurnView* anchor, int before, bool quietScroll);
    void watchScrollArea();
    // Makes the row of turns_[index] at the end of `block`, or else after the last made row.
    TurnView* makeRow(std::size_t index, QWidget* block = nullptr);
    QWidget* newBlock(int at);
    void dropEmptyBlocks();

    std::vector<Turn> turns_;
    // The rows of turns_[first_ ...], in order.
    std::vector<TurnView*> rows_;
    std::size_t first_ = 0;
    bool fromEnd_ = false;
    // The scroll position last seen: earlier rows come only as the user scrolls up.
    int lastValue_ = 0;
    bool buildingAbove_ = false;
    // The blocks of rows, top to bottom; each holds at most a batch of consecutive rows.
    std::vector<QWidget*> blocks_;
    int spacing_;
    QWidget* watched_ = nullptr;
};

}  // namespace sonavel
