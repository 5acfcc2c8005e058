/*
 * Shows one permission as a card: an icon tile, a title above a line of text, and on the right
 * either a button or a green granted label. The constructor builds both right-hand widgets, and
 * setState then picks which one is visible. A click changes nothing in the row itself; its look
 * changes when setState is called.
 */
#include "Sonavel/Onboarding/PermissionRow.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

namespace {

// The symbol on a rounded tile in the line colour.
class IconTile : public QWidget {
public:
    IconTile(const std::string& icon, QWidget* parent) : QWidget(parent) {
        setFixedSize(32, 32);
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        auto* font = new SymbolView(icon, 14, Theme::ink, this);
        box->addWidget(font, 0, Qt::AlignCenter);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::line.opacity(0.7).in(this));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

}  // namespace

PermissionRow::PermissionRow(const std::string& icon, const QString& title, const QString& text,
                             const QString& grantedText, QWidget* parent)
    : QWidget(parent), reason_(text) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(12);
    row->addWidget(new IconTile(icon, this), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(new TextLabel(title, Theme::font(13, QFont::DemiBold), Theme::ink, this));
    text_ = new TextLabel(text, Theme::font(12), Theme::muted, this);
    // A hint of what to install may take a second line.
    text_->setMaxLines(2);
    texts->addWidget(text_);
    // The stretch of 1 gives the texts all the spare width, which keeps the button or granted
    // label against the right edge.
    row->addLayout(texts, 1);

    allow_ = new CapsuleButton(QStringLiteral("Permitir"), QuietButtonStyle{}.look(), std::nullopt, this);
    connect(allow_, &QAbstractButton::clicked, this, &PermissionRow::allowPressed);
    row->addWidget(allow_, 0, Qt::AlignVCenter);

    grantedLabel_ = new QWidget(this);
    auto* label = new QHBoxLayout(grantedLabel_);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(4);
    label->addWidget(new SymbolView("checkmark.circle.fill", 12, Theme::green, grantedLabel_), 0, Qt::AlignVCenter);
    auto* grantedText_ = new TextLabel(grantedText, Theme::font(12, QFont::Medium), Theme::green, grantedLabel_);
    grantedText_->setFixedToContent(true);
    label->addWidget(grantedText_, 0, Qt::AlignVCenter);
    row->addWidget(grantedLabel_, 0, Qt::AlignVCenter);
    // Must come last, since it uses text_, allow_ and grantedLabel_; without it the button and the
    // granted label would both show.
    setState(false);
}

// Each call sets the whole look afresh, so a hint lasts only until the next call. With granted
// false and a hint, the hint replaces the reason in yellow; with granted true the hint is ignored
// and the muted reason returns.
void PermissionRow::setState(bool granted, const QString& hint) {
    granted_ = granted;
    allow_->setVisible(!granted);
    grantedLabel_->setVisible(granted);
    const bool missing = !granted && !hint.isEmpty();
    text_->setText(missing ? hint : reason_);
    text_->setColor(missing ? Theme::yellowInk : Theme::muted);
}

// Gives the text now on screen, which is the hint while one replaces the reason.
QString PermissionRow::shownText() const { return text_->text(); }

void PermissionRow::paintEvent(QPaintEvent*) { Theme::paintCard(this, 12); }

}  // namespace sonavel
