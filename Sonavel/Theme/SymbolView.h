#pragma once

#include <QWidget>
#include <string>

#include "Sonavel/Theme/Theme.h"

namespace sonavel {

// One named symbol (see Symbols) in a square box sized for text of `size` pixels.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(std::string name, double size, ThemeColor color = Theme::ink, QWidget* parent = nullptr);

    void setName(std::string name);
    const std::string& name() const { return name_; }
    void setColor(ThemeColor color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    double size_;
    ThemeColor color_;
};

}  // namespace sonavel
