#pragma once

class QWidget;

namespace sonavel {

// A widget made after its window takes the keys after everything already there, wherever it
// stands. Moves `block` and what in it takes Tab, in their own order, to follow `after`.
void followInTabOrder(QWidget* after, QWidget* block);

// The last widget inside `holder` that Tab reaches, in the window's order; none if none does.
QWidget* lastTabStopIn(QWidget* holder);

}  // namespace sonavel
