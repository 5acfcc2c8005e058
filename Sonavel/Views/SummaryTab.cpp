#include "Sonavel/Views/SummaryTab.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/SelectableText.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/Card.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/Placeholder.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

std::vector<std::string> ownerNames(const std::string& owners) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= owners.size()) {
        std::size_t to = owners.find(',', from);
        if (to == std::string::npos) to = owners.size();
        std::string name = trimSpacesAndTabs(owners.substr(from, to - from));
        if (!name.empty()) out.push_back(std::move(name));
        from = to + 1;
    }
    return out;
}

SummaryParts summaryParts(const Meeting& meeting) {
    return {meeting.summary.has_value(), !meeting.decisions.empty(), !meeting.actionItems.empty()};
}

namespace {

QWidget* column(QWidget* parent, int spacing, QVBoxLayout** layout) {
    auto* w = new QWidget(parent);
    w->setAttribute(Qt::WA_TranslucentBackground);
    *layout = new QVBoxLayout(w);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return w;
}

// A symbol before a text block, on the text's first line.
QHBoxLayout* symbolRow(QWidget* symbol) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(symbol, 0, Qt::AlignTop);
    return row;
}

}  // namespace

SummaryTab::SummaryTab(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(16);
}

void SummaryTab::setMeeting(const Meeting& meeting) {
    // Read-only and rebuilt from the working copy at each refresh.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        delete item;
    }
    const SummaryParts parts = summaryParts(meeting);

    // A pulled meeting's texts may be of any size, and laying out megabytes took the window away
    // for minutes: each is shown in part, as the notes are; the meeting keeps them whole.
    auto shown = [](const std::string& text, std::size_t most = lineShownCharacters) {
        return QString::fromStdString(shownPart(text, most));
    };
    if (parts.summary) {
        auto* text = new SelectableText(shown(*meeting.summary, notesShownCharacters), Theme::serifFont(17), Theme::ink);
        layout_->addWidget(new Card(QStringLiteral("Em resumo"), text, this));
    }
    if (parts.decisions) {
        QVBoxLayout* rows = nullptr;
        QWidget* list = column(nullptr, 10, &rows);
        for (const std::string& decision : meeting.decisions) {
            auto* row = symbolRow(new SymbolView("checkmark.seal.fill", 13, Theme::yellowInk, list));
            row->addWidget(new SelectableText(shown(decision), Theme::font(13), Theme::ink, list), 1);
            rows->addLayout(row);
        }
        layout_->addWidget(new Card(QStringLiteral("Decisões"), list, this));
    }
    if (parts.actionItems) {
        QVBoxLayout* rows = nullptr;
        QWidget* list = column(nullptr, 12, &rows);
        for (const ActionItem& item : meeting.actionItems) {
            QVBoxLayout* stack = nullptr;
            QWidget* body = column(list, 4, &stack);
            stack->addWidget(
                new SelectableText(shown(item.title), Theme::font(14, QFont::Medium), Theme::ink, body));
            if (item.details)
                stack->addWidget(
                    new SelectableText(shown(*item.details), Theme::font(13), Theme::muted, body));
            if (!item.owners.empty()) {
                auto* chips = new QHBoxLayout;
                chips->setContentsMargins(0, 0, 0, 0);
                chips->setSpacing(6);
                for (const std::string& name : ownerNames(item.owners)) {
                    const ThemeColor tint = Theme::color(name);
                    chips->addWidget(new Chip(shown(name, titleShownCharacters), std::string("person"), tint,
                                              tint.opacity(0.12), body));
                }
                chips->addStretch(1);
                stack->addLayout(chips);
            }
            auto* row = symbolRow(new SymbolView("circle", 13, Theme::faint, list));
            row->addWidget(body, 1);
            rows->addLayout(row);
        }
        layout_->addWidget(new Card(QStringLiteral("Próximos passos"), list, this));
    }
    if (parts.placeholder())
        layout_->addWidget(new Placeholder("list.bullet.rectangle", QStringLiteral("Sem resumo ainda."), this));
    layout_->addStretch(1);
}

}  // namespace sonavel
