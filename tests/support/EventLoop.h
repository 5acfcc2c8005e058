#pragma once

#include <functional>

namespace sonavel::test {

// Runs the Qt event loop until `done` returns true or `timeoutMs` passes; returns `done()`. The
// suite's application object must exist. For waiting on other threads without an event loop,
// pollUntil in TestSupport.h.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000);

}  // namespace sonavel::test
