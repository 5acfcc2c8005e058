#include "Sonavel/Views/MeetingHeader.h"

#include <QAbstractButton>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QStyleOptionMenuItem>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include "Platform/Desktop/FileManager.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Theme/Avatar.h"
#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/InertTextDocument.h"
#include "Sonavel/Theme/KeyFocusButton.h"
#include "Sonavel/Theme/PastedText.h"
#include "Sonavel/Theme/Symbols.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MeetingDetail.h"

namespace sonavel {

namespace {

// The actions menu: its destructive item reads in red, beside a red trash symbol.
class ActionMenu : public QMenu {
public:
    using QMenu::QMenu;

protected:
    void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
        QMenu::initStyleOption(option, action);
        if (!action || !action->property(MeetingHeader::destructiveProperty).toBool() || !action->isEnabled()) return;
        const QColor red = Theme::red.in(this);
        for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
            option->palette.setColor(role, red);
    }
};

QIcon trashIcon(const QWidget* widget) {
    const qreal scale = widget->devicePixelRatioF();
    QPixmap pixmap(QSize(16, 16) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    Symbols::draw(painter, "trash", QRectF(0, 0, 16, 16), 13, Theme::red.in(widget));
    return QIcon(pixmap);
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The "ellipsis" in a 28 x 28 circle that opens the menu, with no menu arrow; ringed while the keys
// are on it, as the app's other buttons.
class MenuButton : public KeyFocusButton {
public:
    explicit MenuButton(QWidget* parent) : KeyFocusButton(parent) {
        setText(QStringLiteral("Ações"));
        setToolTip(QStringLiteral("Ações"));
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::line.opacity(isDown() ? 0.9 : 0.6).in(this));
        painter.drawEllipse(QRectF(rect()));
        Symbols::draw(painter, "ellipsis", QRectF(rect()), 14, Theme::muted.in(this));
        paintKeyFocus(painter, QRectF(rect()), width() / 2.0, Theme::ink.in(this));
    }
};

// Avatars overlapping by 7 pixels, in order, the later ones over the earlier.
class AvatarStack : public QWidget {
public:
    using QWidget::QWidget;
    static constexpr int side = 26, overlap = 7;
    void set(const std::vector<std::string>& names) {
        for (Avatar* old : findChildren<Avatar*>(Qt::FindDirectChildrenOnly)) delete old;
        int x = 0;
        for (const std::string& name : names) {
            auto* avatar = new Avatar(name, side, this);
            const QSize hint = avatar->sizeHint();
            avatar->setGeometry(x, 0, hint.width(), hint.height());
            avatar->show();
            x += hint.width() - overlap;
        }
        updateGeometry();
    }
    QSize sizeHint() const override {
        QSize out(0, side);
        for (const Avatar* a : findChildren<Avatar*>(Qt::FindDirectChildrenOnly)) {
            out.setWidth(std::max(out.width(), a->geometry().right() + 1));
            out.setHeight(std::max(out.height(), a->height()));
        }
        return out;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

void setChip(Chip* chip, const std::optional<ChipContent>& content) {
    chip->setVisible(content.has_value());
    if (content) chip->set(q(content->text), content->icon, content->tint, content->fill);
}

}  // namespace

// --- the title field

TitleField::TitleField(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setFont(Theme::serifFont(32, QFont::DemiBold));
    setPlaceholderText(QStringLiteral("Título"));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateGeometry(); });
    connect(document(), &QTextDocument::contentsChanged, this, [this] { measureStale_ = true; });
}

int TitleField::heightForWidth(int width) const {
    if (!measureStale_ && width == measuredWidth_) return measuredHeight_;
    if (!measure_) {
        measure_ = std::make_unique<InertTextDocument>();
        measure_->setDocumentMargin(0);
    }
    if (measureStale_) {
        measure_->setDefaultFont(font());
        measure_->setPlainText(toPlainText().isEmpty() ? placeholderText() : toPlainText());
        measureStale_ = false;
    }
    measure_->setTextWidth(std::max(1, width - 2));
    ++measurements_;
    measuredWidth_ = width;
    measuredHeight_ = int(std::ceil(measure_->size().height())) + 2;
    return measuredHeight_;
}

void TitleField::showTitle(const std::string& title) {
    if (title == shownFor_ && (cut_ || toPlainText().toStdString() == title)) return;
    bool cut = false;
    const std::string shown = shownPart(title, titleShownCharacters, &cut);
    shownFor_ = title;
    cut_ = cut;
    setReadOnly(cut);
    const QSignalBlocker quiet(this);
    setPlainText(QString::fromStdString(shown));
    measureStale_ = true;
    updateGeometry();
}

QSize TitleField::sizeHint() const { return {400, heightForWidth(width() > 0 ? width() : 400)}; }

// One line at least; the height for the width it gets comes from heightForWidth.
QSize TitleField::minimumSizeHint() const { return {100, QFontMetrics(font()).height() + 2}; }

void TitleField::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    const int wanted = heightForWidth(width());
    if (height() != wanted) updateGeometry();
}

void TitleField::insertFromMimeData(const QMimeData* source) {
    if (!ownDrop_ && source && source->hasText() && !mayPasteInto(this, source->text(), titlePasteBounds())) return;
    QPlainTextEdit::insertFromMimeData(source);
}

void TitleField::dropEvent(QDropEvent* event) {
    ownDrop_ = dropsFromItself(this, event);
    QPlainTextEdit::dropEvent(event);
    ownDrop_ = false;
}

void TitleField::keyPressEvent(QKeyEvent* event) {
    // A title is one paragraph: Return submits instead of breaking the line.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// --- the header

std::function<void(const std::filesystem::path&)>& MeetingHeader::revealFolder() {
    static std::function<void(const std::filesystem::path&)> reveal = [](const std::filesystem::path& folder) {
        platform::FileManager::reveal(folder);
    };
    return reveal;
}

MeetingHeader::MeetingHeader(MeetingDetail& detail, QWidget* parent) : QWidget(parent), detail_(detail) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* top = new QHBoxLayout;
    date_ = new TextLabel({}, Theme::smallCaps(Theme::font(11, QFont::DemiBold)), Theme::muted, this);
    // Beside the panel a window without a tray carries, on 1366 x 768 at 150 %, the pane is about
    // 300 wide: on one line the time and the length were cut off ("16:0…"). They go on a second.
    date_->setMaxLines(2);
    top->addWidget(date_, 1, Qt::AlignVCenter);
    menuButton_ = new MenuButton(this);
    menu_ = new ActionMenu(this);
    connect(menuButton_, &QAbstractButton::clicked, this, [this] {
        rebuildMenu();
        menu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height() + 4)));
    });
    top->addWidget(menuButton_, 0, Qt::AlignVCenter);
    column->addLayout(top);

    title_ = new TitleField(this);
    connect(title_, &QPlainTextEdit::textChanged, this, [this] {
        if (title_->toPlainText().toStdString() != detail_.meeting().title)
            detail_.editTitle(title_->toPlainText().toStdString());
    });
    connect(title_, &TitleField::submitted, this, [this] { detail_.save(); });
    column->addWidget(title_);

    // The row takes the width it is given, its chips shortened to fit: asking for their whole
    // width, an app's name of one long word (a pulled meeting holds any) made the whole meeting
    // wider than the window, every line of it cut off at the right.
    auto* metaRow = new QWidget(this);
    metaRow->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    meta_ = new QHBoxLayout(metaRow);
    meta_->setContentsMargins(0, 0, 0, 0);
    meta_->setSpacing(10);
    avatars_ = new AvatarStack(this);
    meta_->addWidget(avatars_, 0, Qt::AlignVCenter);
    more_ = new TextLabel({}, Theme::font(12), Theme::muted, this);
    more_->setFixedToContent(true);
    meta_->addWidget(more_, 0, Qt::AlignVCenter);
    source_ = new Chip({}, std::nullopt, Theme::muted, Theme::line.opacity(0.6), this);
    status_ = new Chip({}, std::nullopt, Theme::muted, Theme::line.opacity(0.6), this);
    audio_ = new Chip({}, std::nullopt, Theme::muted, Theme::line.opacity(0.6), this);
    for (Chip* chip : {source_, status_, audio_}) meta_->addWidget(chip, 0, Qt::AlignVCenter);
    meta_->addStretch(1);
    column->addWidget(metaRow);

    refresh();
}

void MeetingHeader::refresh() {
    const Meeting& m = detail_.meeting();
    date_->setText(q(headerDateLine(m, sonavel::now())));
    if (title_->isCut() || title_->toPlainText().toStdString() != m.title) title_->showTitle(m.title);
    rebuildAvatars();
    setChip(source_, sonavel::sourceChip(m));
    setChip(status_, sonavel::statusChip(m, detail_.state().processing().count(m.id) > 0));
    setChip(audio_, sonavel::audioChip(m));
}

void MeetingHeader::rebuildAvatars() {
    const Meeting& m = detail_.meeting();
    const HeaderPeople people = headerPeople(m);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < people.avatars; ++i) names.push_back(m.attendees[i].name);
    if (names != shownAttendees_) {
        shownAttendees_ = names;
        static_cast<AvatarStack*>(avatars_)->set(names);
    }
    // No empty gap before the first chip when there is no one to show.
    avatars_->setVisible(!names.empty());
    more_->setVisible(people.more.has_value());
    more_->setText(q(people.more.value_or("")));
}

void MeetingHeader::rebuildMenu() {
    menu_->clear();
    for (const HeaderMenuItem& item : headerMenu(detail_.meeting())) {
        if (item.separatorBefore) menu_->addSeparator();
        QAction* action = menu_->addAction(q(item.title));
        action->setEnabled(item.enabled);
        action->setData(int(item.action));
        if (item.destructive) {
            action->setProperty(destructiveProperty, true);
            action->setIcon(trashIcon(this));
        }
        const HeaderAction which = item.action;
        connect(action, &QAction::triggered, this, [this, which] { perform(which); });
    }
}

void MeetingHeader::perform(HeaderAction action) {
    AppState& state = detail_.state();
    // Every action works on the copy as it is at the click.
    const Meeting meeting = detail_.meeting();
    for (const HeaderMenuItem& item : headerMenu(meeting))
        if (item.action == action && !item.enabled) return;
    switch (action) {
        case HeaderAction::redoNotes:
            state.process(meeting, false, true);
            break;
        case HeaderAction::reprocess:
            state.process(meeting, true, true);
            break;
        case HeaderAction::exportMnemar:
            state.exportToMnemar(meeting);
            break;
        case HeaderAction::copyNotes:
            if (state.services().copyText) state.services().copyText(notesToCopy(meeting));
            break;
        case HeaderAction::showFiles:
            // Only a plain id names a folder; anything else has no files to show.
            if (!Paths::isValidMeetingID(meeting.id)) break;
            if (revealFolder()) {
                std::filesystem::path folder = Paths::support() / "meetings" / meeting.id;
                // A folder the user replaced by a link to another disk is shown where it is, not
                // made or followed: the click must not end the app.
                try {
                    folder = Paths::meeting(meeting.id);
                } catch (const PathsError&) {
                }
                revealFolder()(folder);
            }
            break;
        case HeaderAction::deleteMeeting:
            // The store removes only this meeting's own folder inside the meetings folder.
            if (Store* store = state.services().store; store && !store->deleteMeeting(meeting.id, true)) {
                Alerts::failure("Não consegui apagar " + meeting.title,
                                "o banco de dados não aceitou a mudança; "
                                "a reunião e o áudio continuam guardados");
                state.setQuery(state.query());
            } else {
                state.deleted(meeting.id);
            }
            break;
    }
}

}  // namespace sonavel
