#pragma once
// The process's resident memory as the benchmarks print it: a field of /proc/self/status, and
// its peak started over.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sonavel::bench {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
inline long statusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long value = 0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
    }
    std::fclose(f);
    return value;
}

// Starts the peak over from the present size, so that what was made before does not count.
inline void resetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

}  // namespace sonavel::bench
