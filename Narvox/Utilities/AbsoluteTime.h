#pragma once

#include <chrono>

namespace narvox {

// Wall-clock seconds since 1 January 2001 UTC, the clock of the pipeline's time stamps.
inline double currentAbsoluteTime() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - 978307200.0;
}

// Seconds on a monotonic clock, for durations.
inline double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace narvox
