#pragma once

namespace platform {

// Hands the pages of freed memory back to the system (after a meeting's processing, say), so that
// the process stays near its idle size. Safe from any thread, at any time.
void releaseFreedMemory();

}  // namespace platform
