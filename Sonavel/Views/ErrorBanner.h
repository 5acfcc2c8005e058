#pragma once

#include <QWidget>

class QLabel;

namespace sonavel {

class CapsuleButton;

// A failure text with a "Tentar de novo" button, on a faint orange rounded box. The text can be
// selected and copied; the button only reports the click.
class ErrorBanner : public QWidget {
    Q_OBJECT
public:
    // The error orange, the same in both appearances.
    static constexpr QRgb orange = 0xFF9500;

    explicit ErrorBanner(const QString& text, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;
    CapsuleButton* retryButton() const { return retry_; }
    QLabel* message() const { return message_; }

signals:
    void retry();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* message_;
    CapsuleButton* retry_;
};

}  // namespace sonavel
