#include "Sonavel/Views/TranscriptTab.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include "Sonavel/Session/AppState.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Theme/Avatar.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/CardFrame.h"
#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/Placeholder.h"
#include "Sonavel/Views/ScrollWatch.h"
#include "Sonavel/Views/Turns.h"

namespace sonavel {

std::string sourceText(const SpeakerLabel& label) {
    if (label.source == "voz") return "voz reconhecida";
    if (label.source == "agenda") return "pela agenda";
    if (label.source == "claude") return "sugerido pelo Claude";
    if (label.source == "manual") return "confirmado";
    return "não identificado";
}

namespace {

// Speaker rows made at a time.
constexpr std::size_t batchSpeakerRows = 40;

// One speaker: the avatar follows the name being typed; the name is confirmed by the button.
class SpeakerRow : public QWidget {
public:
    SpeakerRow(const SpeakerLabel& label, const std::string& typed, QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        avatarSlot_ = new QHBoxLayout;
        avatarSlot_->setContentsMargins(0, 0, 0, 0);
        row->addLayout(avatarSlot_);
        setAvatar(typed);
        // A name from outside may be of any length, or a letter under thousands of marks: the
        // field laid it out whole, seconds at each paint and keystroke. It shows what the turns
        // show, and a name shown in part is not edited, so that an edit never stores the part
        // over the whole name (the button still takes the whole one).
        bool cut = false;
        field = new QLineEdit(QString::fromStdString(shownPart(typed, titleShownCharacters, &cut)), this);
        field->setReadOnly(cut);
        field->setPlaceholderText(QString::fromStdString(shownPart(label.name, titleShownCharacters)));
        field->setFont(Theme::font(13, QFont::Medium));
        field->setFrame(false);
        field->setMaximumWidth(260);
        field->setMinimumWidth(120);
        field->setAttribute(Qt::WA_TranslucentBackground);
        QPalette p = field->palette();
        p.setColor(QPalette::Base, Qt::transparent);
        field->setPalette(p);
        // The field takes its 260 first and the rest goes to the space after the chip, so that
        // every row's chip starts at the same place whatever ends the row.
        row->addWidget(field, 1);
        row->addWidget(new Chip(QString::fromStdString(sourceText(label)), std::nullopt, Theme::muted,
                                Theme::line.opacity(0.6), this),
                       0, Qt::AlignVCenter);
        row->addStretch(0);
        if (label.confirmed) {
            auto* saved = new QWidget(this);
            auto* savedRow = new QHBoxLayout(saved);
            savedRow->setContentsMargins(0, 0, 0, 0);
            savedRow->setSpacing(5);
            savedRow->addWidget(new SymbolView("checkmark.seal.fill", 12, Theme::green, saved));
            auto* text = new TextLabel(QStringLiteral("Voz salva"), Theme::font(12, QFont::Medium), Theme::green, saved);
            text->setFixedToContent(true);
            savedRow->addWidget(text);
            row->addWidget(saved, 0, Qt::AlignVCenter);
        } else {
            button = new CapsuleButton(QStringLiteral("É essa pessoa"), QuietButtonStyle{}.look(), std::nullopt, this);
            button->setToolTip(QStringLiteral("Guarda a voz para reconhecer nas próximas reuniões"));
            row->addWidget(button, 0, Qt::AlignVCenter);
        }
    }

    void setAvatar(const std::string& name) {
        if (avatar_ && avatar_->name() == name) return;
        delete avatar_;
        avatar_ = new Avatar(name, 26, this);
        avatarSlot_->addWidget(avatar_, 0, Qt::AlignVCenter);
    }

    QLineEdit* field = nullptr;
    CapsuleButton* button = nullptr;

private:
    QHBoxLayout* avatarSlot_;
    Avatar* avatar_ = nullptr;
};

}  // namespace

TranscriptTab::TranscriptTab(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    speakers_ = new CardFrame(12, this);
    auto* card = new QVBoxLayout(speakers_);
    card->setContentsMargins(14, 14, 14, 14);
    card->setSpacing(10);
    card->addWidget(new TextLabel(QStringLiteral("Quem falou"), Theme::smallCaps(Theme::font(11, QFont::DemiBold)),
                                  Theme::muted, speakers_));
    speakerRows_ = new QVBoxLayout;
    speakerRows_->setContentsMargins(0, 0, 0, 0);
    speakerRows_->setSpacing(10);
    card->addLayout(speakerRows_);
    column->addWidget(speakers_);

    placeholder_ = new Placeholder("text.bubble", QStringLiteral("Sem falas transcritas."), this);
    column->addWidget(placeholder_);
    conversation_ = new Conversation(this);
    column->addWidget(conversation_);
    column->addStretch(1);
    speakers_->hide();
    conversation_->hide();
}

void TranscriptTab::setWorkingCopy(std::function<Meeting()> workingCopy, std::function<Meeting()> seen) {
    workingCopy_ = std::move(workingCopy);
    seen_ = std::move(seen);
}

void TranscriptTab::setMeeting(const Meeting& meeting) {
    if (meeting.id != meeting_.id) {
        names_.clear();
        speakersMade_ = 0;
    } else if (!names_.empty() && meeting.speakers != meeting_.speakers) {
        followTypedNames(meeting.speakers);
    }
    const bool speakersChanged = meeting.id != meeting_.id || meeting.speakers != meeting_.speakers ||
                                 speakerRows_->count() != int(speakersMade_);
    const bool turnsChanged = speakersChanged || meeting.segments != meeting_.segments || conversation_->turns().empty();
    meeting_ = meeting;
    // The first list since the press holds the name (the row shows "Voz salva"), or the store
    // refused it and the button is there to press again.
    confirming_.clear();
    if (speakersChanged) rebuildSpeakers();
    speakers_->setVisible(!meeting_.speakers.empty());
    showBelowSpeakers();
    if (turnsChanged) conversation_->setTurns(meeting_.segments.empty() ? std::vector<Turn>{} : turns(meeting_.segments, meeting_));
    if (isVisible()) buildMoreSpeakers();
}

void TranscriptTab::followTypedNames(const std::vector<SpeakerLabel>& now) {
    // A new separation (a run's result) numbers the voices anew: a name typed for one voice must
    // not land on whoever has its number now, where the press would name and learn the wrong
    // person. Each typed name goes to the label of its voice; without voices to compare (none
    // stored, another model's) it keeps its number.
    std::vector<SpeakerLabel> typedFor;
    std::vector<std::string> texts;
    for (const auto& [cluster, text] : names_) {
        auto was = std::find_if(meeting_.speakers.begin(), meeting_.speakers.end(),
                                [cluster = cluster](const SpeakerLabel& l) { return l.cluster == cluster; });
        if (was == meeting_.speakers.end()) continue;
        typedFor.push_back(*was);
        texts.push_back(text);
    }
    std::map<int, std::optional<std::vector<float>>> voices;
    for (const SpeakerLabel& l : now) voices.emplace(l.cluster, l.embedding);
    const std::vector<std::optional<int>> where = followVoices(typedFor, voices);
    std::map<int, std::string> moved;
    for (std::size_t i = 0; i < typedFor.size(); ++i)
        if (where[i]) moved.emplace(*where[i], texts[i]);
    names_ = std::move(moved);
}

void TranscriptTab::showBelowSpeakers() {
    // Below the card: it stands under the last speaker row, so it waits for it.
    const bool below = speakersMade_ >= meeting_.speakers.size();
    placeholder_->setVisible(below && meeting_.segments.empty());
    conversation_->setVisible(below && !meeting_.segments.empty());
}

std::string TranscriptTab::typed(const SpeakerLabel& label) const {
    auto it = names_.find(label.cluster);
    return it != names_.end() ? it->second : label.name;
}

void TranscriptTab::rebuildSpeakers() {
    // The keyboard in a row (a name being typed, the button just pressed) stays with that speaker,
    // in the new row's field. Hidden with its row, the focused widget would hand the keys to the
    // next one in line, often "Gravar agora", which the Return ending the name presses.
    std::optional<int> focusedCluster;
    int cursor = -1;
    QWidget* focused = window()->focusWidget();
    if (focused && speakers_->isAncestorOf(focused)) {
        for (QWidget* w = focused; w && w != speakers_; w = w->parentWidget()) {
            const QString name = w->objectName();
            if (!name.startsWith(QStringLiteral("speaker-"))) continue;
            bool ok = false;
            const int cluster = name.mid(8).toInt(&ok);
            if (ok) focusedCluster = cluster;
            break;
        }
        if (auto* edit = qobject_cast<QLineEdit*>(focused)) cursor = edit->cursorPosition();
        focused->clearFocus();
    }
    // The old rows go later: this may run inside a click of one of their buttons.
    while (QLayoutItem* item = speakerRows_->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->setObjectName({});
            row->deleteLater();
        }
        delete item;
    }
    // As many rows as were made for this meeting (the user may have scrolled down to one), and
    // the focused one.
    std::size_t wanted = std::max(batchSpeakerRows, speakersMade_);
    if (focusedCluster)
        for (std::size_t i = 0; i < meeting_.speakers.size(); ++i)
            if (meeting_.speakers[i].cluster == *focusedCluster) wanted = std::max(wanted, i + 1);
    speakersMade_ = 0;
    addSpeakerRows(wanted);
    if (!focusedCluster) return;
    if (QLineEdit* field = nameField(*focusedCluster)) {
        field->setFocus(Qt::OtherFocusReason);
        field->setCursorPosition(cursor >= 0 ? std::min(cursor, int(field->text().size())) : int(field->text().size()));
    }
}

void TranscriptTab::addSpeakerRows(std::size_t upTo) {
    upTo = std::min(upTo, meeting_.speakers.size());
    for (; speakersMade_ < upTo; ++speakersMade_) {
        const SpeakerLabel& label = meeting_.speakers[speakersMade_];
        auto* row = new SpeakerRow(label, typed(label), speakers_);
        row->setObjectName(QStringLiteral("speaker-%1").arg(label.cluster));
        const int cluster = label.cluster;
        connect(row->field, &QLineEdit::textEdited, row, [this, row, cluster](const QString& text) {
            names_[cluster] = text.toStdString();
            row->setAvatar(names_[cluster]);
        });
        if (row->button) connect(row->button, &QAbstractButton::clicked, this, [this, cluster] { confirm(cluster); });
        speakerRows_->addWidget(row);
    }
}

void TranscriptTab::buildMoreSpeakers() {
    auto* area = qobject_cast<QAbstractScrollArea*>(watched_);
    if (!area || !isVisible() || speakersMade_ >= meeting_.speakers.size() || speakers_->height() <= 0) return;
    // Another batch while the card's end is within a screen below the visible area; the next
    // layout tells where the new end is.
    const int end = speakers_->mapTo(area->viewport(), QPoint(0, speakers_->height())).y();
    if (end >= 2 * area->viewport()->height()) return;
    addSpeakerRows(speakersMade_ + batchSpeakerRows);
    showBelowSpeakers();
    if (!checkQueued_) {
        checkQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            checkQueued_ = false;
            buildMoreSpeakers();
        });
    }
}

void TranscriptTab::watchScrollArea() {
    watchEnclosingScrollArea(this, watched_, [this] { buildMoreSpeakers(); });
}

void TranscriptTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchScrollArea();
    buildMoreSpeakers();
}

QLineEdit* TranscriptTab::nameField(int cluster) const {
    auto* row = speakers_->findChild<QWidget*>(QStringLiteral("speaker-%1").arg(cluster));
    return row ? static_cast<SpeakerRow*>(row)->field : nullptr;
}

void TranscriptTab::confirm(int cluster) {
    if (confirming_.count(cluster)) return;
    for (const SpeakerLabel& label : meeting_.speakers) {
        if (label.cluster != cluster) continue;
        const Meeting copy = workingCopy_ ? workingCopy_() : meeting_;
        if (!state_.confirmSpeaker(copy, cluster, typed(label), seen_ ? std::optional(seen_()) : std::nullopt))
            return;
        // The button stays enabled: disabled, it would hand the keyboard it holds to the next
        // widget in line.
        confirming_.insert(cluster);
        return;
    }
}

}  // namespace sonavel
