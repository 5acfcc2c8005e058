#pragma once

#include <QWidget>

class QVBoxLayout;

namespace sonavel {

class TextLabel;

// A titled card: the title in muted small capitals above the content, 18 of padding, on the card
// colour with a hairline border, corner radius 14. It takes the full width it is given.
class Card : public QWidget {
    Q_OBJECT
public:
    // The card takes ownership of `content` (which may be null and added later with setContent).
    explicit Card(const QString& title, QWidget* content = nullptr, QWidget* parent = nullptr);

    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    TextLabel* title() const { return title_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* column_;
    TextLabel* title_;
    QWidget* content_ = nullptr;
};

}  // namespace sonavel
