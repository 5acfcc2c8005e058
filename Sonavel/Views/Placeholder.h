#pragma once

#include <QWidget>
#include <string>

namespace sonavel {

class SymbolView;
class TextLabel;

// The tinted box of an empty state: a symbol in the yellow ink and a muted text that wraps, on the
// soft yellow at half opacity, the full width it is given.
class Placeholder : public QWidget {
    Q_OBJECT
public:
    Placeholder(const std::string& icon, const QString& text, QWidget* parent = nullptr);

    QString text() const;
    const std::string& icon() const;
    TextLabel* label() const { return label_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SymbolView* symbol_;
    TextLabel* label_;
};

}  // namespace sonavel
