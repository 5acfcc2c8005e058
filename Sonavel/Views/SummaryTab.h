#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "Sonavel/Store/Meeting.h"

class QVBoxLayout;

namespace sonavel {

// The owners of an action item as chip names: split at commas, trimmed of spaces and tabs, empty
// pieces dropped, in order.
std::vector<std::string> ownerNames(const std::string& owners);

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
class SummaryTab : public QWidget {
    Q_OBJECT
public:
    explicit SummaryTab(QWidget* parent = nullptr);

    void setMeeting(const Meeting& meeting);

private:
    QVBoxLayout* layout_;
};

}  // namespace sonavel
