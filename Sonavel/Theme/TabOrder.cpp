/*
 * Reads and rewrites Qt's focus chain, a ring through the widgets of a window, which is why both
 * walks stop when they come back to their start.
 */
#include "Sonavel/Theme/TabOrder.h"

#include <QWidget>
#include <vector>

namespace sonavel {

namespace {

bool takesTab(const QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus; }

}  // namespace

void followInTabOrder(QWidget* after, QWidget* block) {
    if (!after || !block || after == block || block->isAncestorOf(after)) return;
    // The stops are gathered before any is moved, since setTabOrder relinks the very chain this
    // loop walks.
    std::vector<QWidget*> own;
    if (takesTab(block)) own.push_back(block);
    for (QWidget* w = block->nextInFocusChain(); w != block; w = w->nextInFocusChain())
        if (block->isAncestorOf(w) && takesTab(w)) own.push_back(w);
    for (QWidget* w : own) {
        // Each moved widget becomes the anchor for the next, which keeps their order.
        QWidget::setTabOrder(after, w);
        after = w;
    }
}

QWidget* lastTabStopIn(QWidget* holder) {
    if (!holder) return nullptr;
    QWidget* last = takesTab(holder) ? holder : nullptr;
    for (QWidget* w = holder->nextInFocusChain(); w != holder; w = w->nextInFocusChain())
        if (holder->isAncestorOf(w) && takesTab(w)) last = w;
    return last;
}

}  // namespace sonavel
