#pragma once

#include <QWidget>

namespace sonavel {

// A rounded box in the card colour with a hairline border: what editors and lists sit on.
class CardFrame : public QWidget {
    Q_OBJECT
public:
    explicit CardFrame(double radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
};

}  // namespace sonavel
