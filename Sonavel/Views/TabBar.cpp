#include "Sonavel/Views/TabBar.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Sonavel/Theme/KeyFocusButton.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

namespace {

constexpr int underlineHeight = 3;
constexpr int titleToUnderline = 6;
// Room beside and above a tab's title for the ring the keys' place draws; the bar's spacing gives
// it back, so the titles stand as far apart as before.
constexpr int ringRoom = 5;
constexpr int tabSpacing = 22;

// A tab: its title over the room of the underline, which the bar draws. Tab reaches it and Space
// picks it; a ring shows it has the keys, or a keyboard user could not tell which tab Space picks.
class TabButton : public KeyFocusButton {
public:
    TabButton(const QString& text, QWidget* parent) : KeyFocusButton(parent) {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(ringRoom, ringRoom / 2, ringRoom, 0);
        column->setSpacing(titleToUnderline);
        label = new TextLabel(text, Theme::font(13), Theme::muted, this);
        label->setFixedToContent(true);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(label, 0, Qt::AlignHCenter);
        column->addSpacing(underlineHeight);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    TextLabel* label;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Around the title, above the underline's room.
        paintKeyFocus(painter, QRectF(rect()).adjusted(0, 0, 0, -underlineHeight), 6, Theme::ink.in(this));
    }
};

}  // namespace

TabBar::TabBar(const QStringList& tabs, int selection, QWidget* parent)
    : QWidget(parent), tabs_(tabs), selection_(selection) {
    auto* row = new QHBoxLayout(this);
    // One pixel below the tabs for the hairline, which the underline sits on.
    row->setContentsMargins(0, 0, 0, 1);
    row->setSpacing(tabSpacing - 2 * ringRoom);
    for (int i = 0; i < tabs_.size(); ++i) {
        auto* button = new TabButton(tabs_[i], this);
        connect(button, &QAbstractButton::clicked, this, [this, i] { select(i, true); });
        row->addWidget(button, 0, Qt::AlignVCenter);
        buttons_.push_back(button);
        titles_.push_back(button->label);
    }
    row->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    slide_ = new QVariantAnimation(this);
    slide_->setDuration(150);
    slide_->setEasingCurve(QEasingCurve::OutQuad);
    slide_->setStartValue(0.0);
    slide_->setEndValue(1.0);
    connect(slide_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    restyle();
}

QAbstractButton* TabBar::button(int index) const {
    return index >= 0 && index < int(buttons_.size()) ? buttons_[index] : nullptr;
}

TextLabel* TabBar::title(int index) const {
    return index >= 0 && index < int(titles_.size()) ? titles_[index] : nullptr;
}

void TabBar::setSelection(int index) { select(index, false); }

void TabBar::select(int index, bool animated) {
    if (index == selection_) return;
    const QRectF old = underline();
    selection_ = index;
    restyle();
    // The tab's width changes with its weight: lay out again before taking the new place.
    if (layout()) layout()->activate();
    slide_->stop();
    if (animated && !old.isEmpty() && !underlineOf(index).isEmpty()) {
        from_ = old;
        slide_->start();
    }
    update();
    if (animated) emit selectionChanged(index);
}

void TabBar::restyle() {
    for (int i = 0; i < int(titles_.size()); ++i) {
        const bool on = i == selection_;
        titles_[i]->setTextFont(Theme::font(13, on ? QFont::DemiBold : QFont::Normal));
        titles_[i]->setColor(on ? Theme::ink : Theme::muted);
    }
}

QRectF TabBar::underlineOf(int index) const {
    const QAbstractButton* b = button(index);
    if (!b) return {};
    const TextLabel* label = titles_[index];
    const double width = label->width() > 0 ? label->width() : label->sizeHint().width();
    const double x = b->x() + (b->width() - width) / 2.0;
    return {x, double(b->y() + b->height() - underlineHeight), width, double(underlineHeight)};
}

QRectF TabBar::underline() const {
    const QRectF target = underlineOf(selection_);
    if (target.isEmpty() || !sliding()) return target;
    const double t = slide_->currentValue().toDouble();
    auto mix = [t](double a, double b) { return a + (b - a) * t; };
    return {mix(from_.x(), target.x()), target.y(), mix(from_.width(), target.width()), target.height()};
}

bool TabBar::sliding() const { return slide_->state() == QAbstractAnimation::Running; }

void TabBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

void TabBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::line.in(this));
    painter.drawRect(QRectF(0, height() - 1, width(), 1));
    const QRectF bar = underline();
    if (bar.isEmpty()) return;
    painter.setBrush(Theme::yellow.in(this));
    painter.drawRoundedRect(bar, bar.height() / 2, bar.height() / 2);
}

}  // namespace sonavel
