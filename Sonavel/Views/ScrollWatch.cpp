/*
 * Finds the nearest scroll area above a widget and ties the widget to its vertical bar,
 * remembering the area in the caller's pointer so that repeated calls don't connect twice.
 */
#include "Sonavel/Views/ScrollWatch.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

namespace sonavel {

void watchEnclosingScrollArea(QWidget* self, QWidget*& watched, const std::function<void(QScrollBar*)>& connectBar) {
    QWidget* area = nullptr;
    for (QWidget* w = self->parentWidget(); w; w = w->parentWidget())
        if (qobject_cast<QAbstractScrollArea*>(w)) {
            area = w;
            break;
        }
    if (area == watched) return;
    // Drops every connection from the old bar to this widget before moving on.
    if (auto* old = qobject_cast<QAbstractScrollArea*>(watched)) old->verticalScrollBar()->disconnect(self);
    watched = area;
    if (auto* a = qobject_cast<QAbstractScrollArea*>(area)) {
        connectBar(a->verticalScrollBar());
        // `watched` is a member of `self`, which the connection does not outlive.
        QObject::connect(a, &QObject::destroyed, self, [&watched] { watched = nullptr; });
    }
}

void watchEnclosingScrollArea(QWidget* self, QWidget*& watched, const std::function<void()>& onScroll) {
    // The outer lambda runs at once, so a reference will do; the inner ones outlive the call and
    // hold their own copy.
    watchEnclosingScrollArea(self, watched, [self, &onScroll](QScrollBar* bar) {
        QObject::connect(bar, &QScrollBar::valueChanged, self, [onScroll] { onScroll(); });
        QObject::connect(bar, &QScrollBar::rangeChanged, self, [onScroll] { onScroll(); });
    });
}

}  // namespace sonavel
