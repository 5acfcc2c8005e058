#pragma once

#include <QWidget>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "Sonavel/Store/Meeting.h"

class QVBoxLayout;
class QShowEvent;

namespace sonavel {

// The owners of an action item as chip names: split at commas, trimmed of spaces and tabs, empty
// pieces dropped, in order; no more than the first `most`.
std::vector<std::string> ownerNames(const std::string& owners, std::size_t most = SIZE_MAX);

// More owner chips than one row shows on any screen (a chip takes some 40 points at the least): a
// next step's row makes no more than these.
constexpr std::size_t ownerChipsMade = 200;

// Which cards the summary tab shows for a meeting; none of them means the placeholder.
struct SummaryParts {
    bool summary = false;
    bool decisions = false;
    bool actionItems = false;
    bool placeholder() const { return !summary && !decisions && !actionItems; }
};
SummaryParts summaryParts(const Meeting& meeting);

// The "Resumo" tab: "Em resumo", "Decisões" and "Próximos passos" cards, each only with content,
// or "Sem resumo ainda.". Read-only; its texts are selectable.
//
// The rows of decisions and next steps are made as they come near the visible area of the scroll
// area around the tab, a batch at a time, each batch in a block of its own, so a meeting with
// thousands of them opens at once. The next steps' card stands below the last decision, so it
// comes once every decision's row is made.
class SummaryTab : public QWidget {
    Q_OBJECT
public:
    explicit SummaryTab(QWidget* parent = nullptr);

    void setMeeting(const Meeting& meeting);

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Rows {
        QWidget* list = nullptr;
        QVBoxLayout* column = nullptr;
        std::vector<QWidget*> blocks;
        std::size_t made = 0;
        std::size_t count = 0;
        int spacing = 0;
        bool complete() const { return made >= count; }
    };
    void buildMore();
    // Makes the next batch of rows in a block of its own; returns the block's height.
    int addBatch(Rows& rows);
    void addActionItemsCard();
    void watchScrollArea();

    QVBoxLayout* layout_;
    bool set_ = false;
    std::optional<std::string> summaryText_;
    std::vector<std::string> decisionTexts_;
    std::vector<ActionItem> actionItemValues_;
    Rows decisions_;
    Rows actionItems_;
    QWidget* watched_ = nullptr;
    bool checkQueued_ = false;
};

}  // namespace sonavel
