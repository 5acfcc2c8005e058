#pragma once

#include <QRectF>
#include <QStringList>
#include <QWidget>
#include <vector>

class QAbstractButton;
class QVariantAnimation;

namespace sonavel {

class TextLabel;

// Text tabs at the leading edge over a hairline, the selected one semibold in ink with a yellow
// underline that slides to a newly tapped tab (0.15 s, ease-out). A selection that matches no
// tab shows no underline and every title regular and muted.
class TabBar : public QWidget {
    Q_OBJECT
public:
    explicit TabBar(const QStringList& tabs, int selection = 0, QWidget* parent = nullptr);

    int selection() const { return selection_; }
    // Sets the selection without the slide (the owner's own change, or a new pane).
    void setSelection(int index);
    const QStringList& tabs() const { return tabs_; }
    QAbstractButton* button(int index) const;
    TextLabel* title(int index) const;
    // Where the underline is drawn now (empty when no tab is selected).
    QRectF underline() const;
    bool sliding() const;

signals:
    // A tap chose another tab (not sent by setSelection).
    void selectionChanged(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void select(int index, bool animated);
    void restyle();
    QRectF underlineOf(int index) const;

    QStringList tabs_;
    int selection_ = 0;
    std::vector<QAbstractButton*> buttons_;
    std::vector<TextLabel*> titles_;
    QVariantAnimation* slide_;
    QRectF from_, to_;
};

}  // namespace sonavel
