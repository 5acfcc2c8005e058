/*
 * Builds two kinds of full-width panel button that share one symbol-and-label layout. The child
 * widgets show the icon and title, so the paint handlers draw only what surrounds them: a hover
 * highlight for one, a track and knob for the other, then the key-focus ring. Hover and checked
 * state change first and then request a repaint, which reads them.
 */
#include "Sonavel/Views/PanelRow.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>

#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

namespace {

TextLabel* addLabelRow(QAbstractButton* button, const QString& title, const std::string& icon, int rightMargin) {
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(8, 5, rightMargin, 5);
    row->setSpacing(7);
    // The symbol is created even for an empty icon, then hidden; a hidden widget takes no room in
    // the layout.
    auto* symbol = new SymbolView(icon, 13, Theme::ink, button);
    // A switch of a form has no symbol: its label starts at the row's edge.
    if (icon.empty()) symbol->hide();
    auto* label = new TextLabel(title, Theme::font(13), Theme::ink, button);
    // Lets clicks on the title reach the button beneath instead of stopping at the label.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    row->addWidget(label, 1, Qt::AlignVCenter);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setAttribute(Qt::WA_Hover);
    return label;
}

}  // namespace

PanelRow::PanelRow(const QString& title, const std::string& icon, bool highlights, QWidget* parent)
    : KeyFocusButton(parent), highlights_(highlights) {
    setText(title);
    label_ = addLabelRow(this, title, icon, 8);
}

QSize PanelRow::sizeHint() const { return layout()->sizeHint(); }

void PanelRow::enterEvent(QEnterEvent* event) {
    KeyFocusButton::enterEvent(event);
    hover_ = true;
    update();
}

void PanelRow::leaveEvent(QEvent* event) {
    KeyFocusButton::leaveEvent(event);
    hover_ = false;
    update();
}

void PanelRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A row made without highlights still tracks hover, but draws nothing for it.
    if (highlights_ && hover_) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::line.opacity(0.7).in(this));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    paintKeyFocus(painter, QRectF(rect()), 6, Theme::ink.in(this));
}

namespace {
constexpr int trackWidth = 26, trackHeight = 15;
}

SwitchRow::SwitchRow(const QString& title, const std::string& icon, QWidget* parent) : KeyFocusButton(parent) {
    setText(title);
    setCheckable(true);
    // The right margin keeps the title clear of the switch: 8 + 26 + 8 = 42 pixels.
    label_ = addLabelRow(this, title, icon, 8 + trackWidth + 8);
    connect(this, &QAbstractButton::toggled, this, qOverload<>(&QWidget::update));
}

// The layout knows nothing of the painted track, so the height is held to at least 15 + 10 = 25
// pixels.
QSize SwitchRow::sizeHint() const { return layout()->sizeHint().expandedTo(QSize(0, trackHeight + 10)); }

void SwitchRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QRectF track(width() - 8 - trackWidth, (height() - trackHeight) / 2.0, trackWidth, trackHeight);
    painter.setBrush(isChecked() ? Theme::yellow.in(this) : Theme::line.in(this));
    painter.drawRoundedRect(track, trackHeight / 2.0, trackHeight / 2.0);
    const double knob = trackHeight - 3;
    // The knob is 12 pixels wide with a 1.5 gap. In a row 200 wide the track spans 166 to 192, so
    // the knob starts at 178.5 when on and 167.5 when off.
    const double x = isChecked() ? track.right() - 1.5 - knob : track.left() + 1.5;
    painter.setBrush(Theme::white.in(this));
    painter.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));
    paintKeyFocus(painter, QRectF(rect()), 6, Theme::ink.in(this));
}

}  // namespace sonavel
