#pragma once

#include <cstddef>

#if defined(SONAVEL_SANITIZED)
// The sanitizer runtime's own count (its header is not installed everywhere).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace sonavel::test {

// Bytes the program holds allocated now (freed blocks the sanitizer keeps aside are not counted).
inline size_t liveHeapBytes() {
#if defined(SONAVEL_SANITIZED)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

}  // namespace sonavel::test
