#include "Sonavel/Views/MenuPanel.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "Sonavel/Theme/BirdMark.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/Spinner.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/TabOrder.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/PanelRow.h"

namespace sonavel {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The sign-in call to action: yellow ink on the soft yellow, a rounded rectangle of radius 8; ringed
// while the keys are on it, as the panel's rows are.
class SignInButton : public KeyFocusButton {
public:
    explicit SignInButton(QWidget* parent) : KeyFocusButton(parent) {
        setText(QStringLiteral("Entrar para guardar na nuvem"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(6);
        row->addWidget(new SymbolView("icloud.and.arrow.up", 12, Theme::yellowInk, this), 0, Qt::AlignVCenter);
        auto* label = new TextLabel(text(), Theme::font(12, QFont::Medium), Theme::yellowInk, this);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label, 0, Qt::AlignVCenter);
        row->addStretch(1);
        row->addWidget(new SymbolView("chevron.right", 10, Theme::yellowInk, this), 0, Qt::AlignVCenter);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::yellowSoft.in(this));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
        paintKeyFocus(painter, QRectF(rect()), 8, Theme::ink.in(this));
    }
};

}  // namespace

AccountLine::AccountLine(QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    signedIn_ = new QWidget(this);
    auto* row = new QHBoxLayout(signedIn_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    symbol_ = new SymbolView("icloud", 12, Theme::muted, signedIn_);
    email_ = new TextLabel({}, Theme::font(12, QFont::Medium), Theme::ink, signedIn_);
    status_ = new TextLabel({}, Theme::font(11), Theme::faint, signedIn_);
    status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    // The e-mail and the sync status share the row: a long status never squeezes the e-mail away.
    row->addWidget(new TextPair(email_, status_, 8, signedIn_), 1, Qt::AlignVCenter);
    signIn_ = new SignInButton(this);
    connect(signIn_, &QAbstractButton::clicked, this, &AccountLine::signInRequested);
    notice_ = new TextLabel({}, Theme::font(11), Theme::muted, this);
    notice_->setMaxLines(0);
    notice_->hide();
    stack->addWidget(signedIn_);
    stack->addWidget(signIn_);
    stack->addWidget(notice_);
}

QAbstractButton* AccountLine::signInButton() const { return signIn_; }

void AccountLine::render(const AccountContent& content) {
    notice_->setVisible(content.notice.has_value());
    if (content.notice) notice_->setText(q(*content.notice));
    signIn_->setVisible(content.signInButton);
    signedIn_->setVisible(!content.signInButton && !content.notice);
    if (content.signInButton || content.notice) return;
    symbol_->setName(content.symbol);
    email_->setText(q(content.text));
    status_->setText(q(content.status));
}

MenuPanel::MenuPanel(QWidget* parent) : QWidget(parent) {
    setFixedWidth(panelWidth);
    setAttribute(Qt::WA_OpaquePaintEvent);
    holdTimer_ = new QTimer(this);
    holdTimer_->setSingleShot(true);
    connect(holdTimer_, &QTimer::timeout, this, [this] { setAttribute(Qt::WA_TransparentForMouseEvents, false); });
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(14);

    // 1. Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(new BirdMark(26, this), 0, Qt::AlignVCenter);
    auto* name = new TextLabel(QStringLiteral("Sonavel"), Theme::serifFont(17, QFont::DemiBold), Theme::ink, this);
    name->setFixedToContent(true);
    header->addWidget(name, 0, Qt::AlignVCenter);
    header->addStretch(1);
    chip_ = new Chip(QStringLiteral("Atento às calls"), std::nullopt, Theme::muted, Theme::line.opacity(0.6), this);
    header->addWidget(chip_, 0, Qt::AlignVCenter);
    column_->addLayout(header);

    // 2. Account.
    account_ = new AccountLine(this);
    connect(account_, &AccountLine::signInRequested, this, &MenuPanel::signInRequested);
    column_->addWidget(account_);

    // 3. The start group (the card takes its place while recording).
    startGroup_ = new QWidget(this);
    auto* group = new QVBoxLayout(startGroup_);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(14);
    start_ = new CapsuleButton(QStringLiteral("Gravar agora"), PrimaryButtonStyle{}.look(), std::string("record.circle"),
                               startGroup_);
    start_->setExpanding(true);
    connect(start_, &QAbstractButton::clicked, this, &MenuPanel::startRequested);
    group->addWidget(start_);
    finishSetup_ = new PanelRow(QStringLiteral("Terminar a configuração"), "sparkles", true, startGroup_);
    connect(finishSetup_, &QAbstractButton::clicked, this, &MenuPanel::finishSetupRequested);
    group->addWidget(finishSetup_);
    nextCall_ = new QWidget(startGroup_);
    auto* callRow = new QHBoxLayout(nextCall_);
    callRow->setContentsMargins(0, 0, 0, 0);
    callRow->setSpacing(8);
    callRow->addWidget(new SymbolView("calendar", 13, Theme::muted, nextCall_), 0, Qt::AlignVCenter);
    auto* callText = new QVBoxLayout;
    callText->setSpacing(1);
    nextCallHeading_ = new TextLabel({}, Theme::smallCaps(Theme::font(11, QFont::DemiBold)), Theme::muted, nextCall_);
    nextCallTitle_ = new TextLabel({}, Theme::font(13, QFont::Medium), Theme::ink, nextCall_);
    callText->addWidget(nextCallHeading_);
    callText->addWidget(nextCallTitle_);
    callRow->addLayout(callText, 1);
    group->addWidget(nextCall_);
    column_->addWidget(startGroup_);

    // 4. Processing.
    processing_ = new QWidget(this);
    auto* processingRow = new QHBoxLayout(processing_);
    processingRow->setContentsMargins(0, 0, 0, 0);
    processingRow->setSpacing(8);
    spinner_ = new Spinner(14, processing_);
    processingRow->addWidget(spinner_, 0, Qt::AlignVCenter);
    processingRow->addWidget(
        new TextLabel(QStringLiteral("Transcrevendo e escrevendo as notas…"), Theme::font(12), Theme::muted, processing_),
        1, Qt::AlignVCenter);
    column_->addWidget(processing_);

    // 5. Divider.
    column_->addWidget(new Divider(this));

    // 6. Footer rows.
    auto* footer = new QVBoxLayout;
    footer->setSpacing(2);
    open_ = new PanelRow(QStringLiteral("Abrir Sonavel"), "rectangle.stack", true, this);
    connect(open_, &QAbstractButton::clicked, this, &MenuPanel::openMainRequested);
    autoRecord_ = new SwitchRow(QStringLiteral("Gravar calls sozinho"), "bolt.badge.automatic", this);
    connect(autoRecord_, &QAbstractButton::clicked, this, &MenuPanel::autoRecordChanged);
    settings_ = new PanelRow(QStringLiteral("Ajustes…"), "gearshape", false, this);
    connect(settings_, &QAbstractButton::clicked, this, &MenuPanel::settingsRequested);
    quit_ = new PanelRow(QStringLiteral("Sair"), "power", true, this);
    // Tab on from "Ajustes…" to the recording card passes it: a stray space there ended the call's
    // recording with the app.
    quit_->setPressedByReturnOnly(true);
    connect(quit_, &QAbstractButton::clicked, this, &MenuPanel::quitRequested);
    for (QWidget* w : {static_cast<QWidget*>(open_), static_cast<QWidget*>(autoRecord_), static_cast<QWidget*>(settings_),
                       static_cast<QWidget*>(quit_)})
        footer->addWidget(w);
    column_->addLayout(footer);

    // 7. Model status.
    auto* status = new QVBoxLayout;
    status->setSpacing(4);
    progress_ = new ProgressLine(this);
    modelStatus_ = new TextLabel({}, Theme::font(10), Theme::faint, this);
    status->addWidget(progress_);
    status->addWidget(modelStatus_);
    column_->addLayout(status);
}

void MenuPanel::render(const PanelContent& c, const AccountContent& account, bool autoRecord) {
    chip_->set(q(c.chip.text), c.chip.icon, c.chip.tint, c.chip.fill);
    account_->render(account);
    startGroup_->setVisible(c.block == RecordingBlock::startGroup);
    if (card_) card_->setVisible(c.block == RecordingBlock::card);
    finishSetup_->setVisible(c.finishSetupRow);
    nextCall_->setVisible(c.nextCallHeading.has_value());
    if (c.nextCallHeading) {
        nextCallHeading_->setText(q(*c.nextCallHeading));
        nextCallTitle_->setText(q(c.nextCallTitle));
    }
    processing_->setVisible(c.processingLine);
    progress_->setVisible(c.progressBar.has_value());
    if (c.progressBar) progress_->setValue(*c.progressBar);
    modelStatus_->setText(q(c.modelStatus));
    autoRecord_->setChecked(autoRecord);
    fitHeight();
}

void MenuPanel::setRecordingCard(QWidget* card) {
    if (card == card_) return;
    if (card_) {
        card_->hide();
        card_->deleteLater();
    }
    card_ = card;
    if (card_) {
        card_->setParent(this);
        column_->insertWidget(column_->indexOf(startGroup_), card_);
        card_->show();
        placeCardInTabOrder();
    }
    holdClicks();
    fitHeight();
}

// A card handed in later joins the keys' order at the panel's end, after "Sair": Tab went from
// "Sair" up to "Parar", and from "Apagar" down to "Abrir Sonavel". It goes where it stands, after
// what takes the keys above it, so that the keys walk the panel from top to bottom.
void MenuPanel::placeCardInTabOrder() {
    QWidget* above = nullptr;
    for (QWidget* w = nextInFocusChain(); w != this && w != startGroup_ && w != card_; w = w->nextInFocusChain())
        if (isAncestorOf(w) && !card_->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) above = w;
    followInTabOrder(above, card_);
}

// The recording block grew or shrank under the pointer, and every row below it moved: the second
// click of a double click on "Parar", or a click aimed as the call check stopped or started a
// recording, would land on whatever came to lie there ("Gravar calls sozinho", "Sair"...). Clicks
// reach no button of the panel for the time a double click may take, counted once the event loop
// is back (the stop's own work may take long on a busy machine while the second click waits).
void MenuPanel::holdClicks() {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    holdTimer_->stop();
    QTimer::singleShot(0, holdTimer_, [timer = holdTimer_] { timer->start(QApplication::doubleClickInterval()); });
}

int MenuPanel::contentHeight() const {
    return column_->hasHeightForWidth() ? column_->totalHeightForWidth(panelWidth) : column_->totalSizeHint().height();
}

void MenuPanel::fitHeight() {
    const int h = std::max(column_->totalMinimumSize().height(), contentHeight());
    if (h == height() && minimumHeight() == h) return;
    setFixedHeight(h);
    emit contentChanged();
}

bool MenuPanel::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) fitHeight();
    return handled;
}

void MenuPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::paper.in(this));
}

}  // namespace sonavel
