#pragma once

#include <functional>

class QScrollBar;
class QWidget;

namespace sonavel {

// Watches the scroll area `self` sits in, found again at each call: a widget made before it is
// placed, or moved to another area, follows the one it is in now. `watched` is the caller's
// memory of the area watched; `connectBar` connects the caller's handlers to the new area's
// vertical bar (with `self` as their context). The old area's bar is disconnected from `self`.
void watchEnclosingScrollArea(QWidget* self, QWidget*& watched, const std::function<void(QScrollBar*)>& connectBar);

// The same, for a caller that only looks again at each scroll and each change of range.
void watchEnclosingScrollArea(QWidget* self, QWidget*& watched, const std::function<void()>& onScroll);

}  // namespace sonavel
