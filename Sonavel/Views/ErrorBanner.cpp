#include "Sonavel/Views/ErrorBanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

ErrorBanner::ErrorBanner(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    row->addWidget(new SymbolView("exclamationmark.triangle.fill", 12, Theme::fixed(orange), this), 0, Qt::AlignTop);
    // A plain label: the failure text wraps and can be selected and copied. Its colour is the
    // palette's window text, which is the theme's ink in either appearance.
    message_ = new QLabel(text, this);
    message_->setFont(Theme::font(12));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Not as wide as its longest word: a path the error quotes made the whole meeting wider than
    // the window, every line of it cut off at the right. The label wraps the word instead.
    message_->setMinimumWidth(1);
    row->addWidget(message_, 1, Qt::AlignTop);
    retry_ = new CapsuleButton(QStringLiteral("Tentar de novo"), QuietButtonStyle{}.look(), std::nullopt, this);
    connect(retry_, &QAbstractButton::clicked, this, &ErrorBanner::retry);
    row->addWidget(retry_, 0, Qt::AlignTop);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ErrorBanner::setText(const QString& text) { message_->setText(text); }

QString ErrorBanner::text() const { return message_->text(); }

void ErrorBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::fixed(orange).opacity(0.1).in(this));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

}  // namespace sonavel
