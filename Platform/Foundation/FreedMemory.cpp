#include "Platform/Foundation/FreedMemory.h"

#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace platform {

void releaseFreedMemory() {
#ifdef __GLIBC__
    // The C library sets its allocator up at the first call when nothing has used it yet (under
    // the sanitizers, whose allocator stands in for it), and two first calls at once walk lists it
    // has not yet made: one at a time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    malloc_trim(0);
#endif
}

}  // namespace platform
