#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Sonavel/Store/Meeting.h"

class QLineEdit;
class QShowEvent;
class QVBoxLayout;

namespace sonavel {

class AppState;
class Conversation;

// The chip text of a speaker label's source.
std::string sourceText(const SpeakerLabel& label);

// The "Transcrição" tab: the "Quem falou" card (one row per speaker label, to name and confirm
// the speaker) above the conversation, or "Sem falas transcritas." when nothing was transcribed.
// The speaker rows are made a batch at a time as they come near the visible area of the scroll
// area around the tab, so a meeting with thousands of labels opens at once; what stands below the
// card comes once every row is made.
class TranscriptTab : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptTab(AppState& state, QWidget* parent = nullptr);

    // The detail's working copy. The names being typed stay across refreshes of the same meeting
    // and are dropped for another one.
    void setMeeting(const Meeting& meeting);
    // Where the confirmation reads the working copy at the press (with edits made elsewhere in the
    // detail, such as typed notes); the meeting last set when none is given. `seen`, the copy the
    // detail last had from the store: only what the working copy changed since is stored with it.
    void setWorkingCopy(std::function<Meeting()> workingCopy, std::function<Meeting()> seen = {});

    // The names being typed, by cluster.
    const std::map<int, std::string>& names() const { return names_; }
    // The name field of the row of a cluster, or none.
    QLineEdit* nameField(int cluster) const;
    // Presses "É essa pessoa" of a cluster's row (what the button does).
    void confirm(int cluster);
    Conversation* conversation() const { return conversation_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildSpeakers();
    // The typed names, moved to the labels of their voices in `now`.
    void followTypedNames(const std::vector<SpeakerLabel>& now);
    void addSpeakerRows(std::size_t upTo);
    void buildMoreSpeakers();
    void showBelowSpeakers();
    void watchScrollArea();
    std::string typed(const SpeakerLabel& label) const;

    AppState& state_;
    Meeting meeting_;
    std::function<Meeting()> workingCopy_;
    std::function<Meeting()> seen_;
    std::map<int, std::string> names_;
    // Clusters whose name was pressed and is still being stored: their button takes no second
    // press, which would name (and learn) the voice again. The next list the tab is given ends it.
    std::set<int> confirming_;
    QWidget* speakers_;
    QVBoxLayout* speakerRows_;
    std::size_t speakersMade_ = 0;
    QWidget* watched_ = nullptr;
    bool checkQueued_ = false;
    QWidget* placeholder_;
    Conversation* conversation_;
};

}  // namespace sonavel
