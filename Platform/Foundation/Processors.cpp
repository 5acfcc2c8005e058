/*
 * Counts the processors in the caller's affinity mask, falling back to the number online and
 * finally to 1, so the result is never zero.
 */
#include "Platform/Foundation/Processors.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace platform {

std::size_t usableProcessors() {
    const long online = sysconf(_SC_NPROCESSORS_CONF);
    // A mask as large as the machine's processors: the fixed cpu_set_t holds only 1,024.
    const int size = static_cast<int>(online > 1024 ? online : 1024);
    cpu_set_t* mask = CPU_ALLOC(size);
    if (mask) {
        // The size is rounded up to whole mask words, so the macros and the system call must all
        // be given this same byte count.
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, mask);
        const bool read = sched_getaffinity(0, bytes, mask) == 0;
        const int count = read ? CPU_COUNT_S(bytes, mask) : 0;
        CPU_FREE(mask);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace platform
