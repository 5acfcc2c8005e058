#pragma once

#include <QWidget>

class QVariantAnimation;

namespace sonavel {

// A small indeterminate progress indicator: twelve spokes turning, in the muted colour.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int side = 16, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {side_, side_}; }
    bool spinning() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int side_;
    int step_ = 0;
    QVariantAnimation* animation_;
};

// A thin determinate progress bar: a track in the line colour, filled to `value` (0 to 1) in `tint`.
class ProgressLine : public QWidget {
    Q_OBJECT
public:
    explicit ProgressLine(QWidget* parent = nullptr);
    void setValue(double value);
    double value() const { return value_; }
    QSize sizeHint() const override { return {100, 4}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_ = 0;
};

// A one-pixel rule in the line colour.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace sonavel
