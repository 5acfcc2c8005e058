/*
 * Assembles the card from four stacked rows: header, title, level meters and buttons. Afterwards
 * the owner pushes in titles and levels through the setters, while button clicks go out as the
 * card's own signals. Nothing here changes the recording itself.
 */
#include "Sonavel/Views/RecordingCard.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Elapsed.h"
#include "Sonavel/Theme/LevelMeter.h"
#include "Sonavel/Theme/PulsingDot.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

RecordingCard::RecordingCard(const QString& title, RunningTime origin, QWidget* parent) : QWidget(parent) {
    // Leaves the corners outside the rounded box unfilled, so what lies behind the card shows
    // there.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(new PulsingDot(Theme::red, this), 0, Qt::AlignVCenter);
    auto* recording = new TextLabel(QStringLiteral("GRAVANDO"), Theme::smallCaps(Theme::font(11, QFont::DemiBold)),
                                    Theme::red, this);
    recording->setFixedToContent(true);
    header->addWidget(recording, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, which pushes the clock to the right edge.
    header->addStretch(1);
    // The origin was taken by value, so it can be moved into the clock; it must not be read after
    // this line.
    clock_ = new Elapsed(std::move(origin), Theme::font(12, QFont::Medium), Theme::muted, this);
    header->addWidget(clock_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // The title as the meeting has it, never looked up as a translation key.
    title_ = new TextLabel(title, Theme::serifFont(16, QFont::DemiBold), Theme::ink, this);
    title_->setMaxLines(2);
    column->addWidget(title_);

    auto* meters = new QHBoxLayout;
    meters->setSpacing(16);
    mic_ = new MeterLabel(QStringLiteral("Você"), 0, this);
    call_ = new MeterLabel(QStringLiteral("Call"), 0, this);
    meters->addWidget(mic_);
    meters->addWidget(call_);
    meters->addStretch(1);
    column->addLayout(meters);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    stop_ = new CapsuleButton(QStringLiteral("Parar"), PrimaryButtonStyle{Theme::ink, Theme::paper}.look(), std::nullopt, this);
    copy_ = new CapsuleButton(QStringLiteral("Copiar aviso"), QuietButtonStyle{}.look(), std::nullopt, this);
    // The look is copied into a local so that it can be marked destructive before the button is
    // made.
    ButtonLook discardLook = PlainButtonStyle{Theme::font(12, QFont::Medium), Theme::red}.look();
    discardLook.destructive = true;
    discard_ = new CapsuleButton(QStringLiteral("Apagar"), discardLook, std::nullopt, this);
    buttons->addWidget(stop_);
    buttons->addWidget(copy_);
    // Keeps the discard button at the far right, apart from stop and copy.
    buttons->addStretch(1);
    buttons->addWidget(discard_);
    column->addLayout(buttons);

    // Each click is forwarded signal to signal, so pressing a button has no effect until the owner
    // connects to the card.
    connect(stop_, &QAbstractButton::clicked, this, &RecordingCard::stopRequested);
    connect(copy_, &QAbstractButton::clicked, this, &RecordingCard::copyNoticeRequested);
    connect(discard_, &QAbstractButton::clicked, this, &RecordingCard::discardRequested);
}

void RecordingCard::setTitle(const QString& title) { title_->setText(title); }

void RecordingCard::setLevels(float mic, float call) {
    mic_->setLevel(mic);
    call_->setLevel(call);
}

void RecordingCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Insetting by half the pen's width keeps the outline whole and sharp: on a card 300 wide the
    // box runs from 0.5 to 299.5, and the 1-pixel line covers 0 to 1 and 299 to 300.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(Theme::line.in(this), 1));
    painter.setBrush(Theme::card.in(this));
    painter.drawRoundedRect(box, 12, 12);
}

}  // namespace sonavel
