#pragma once

#include <cmath>
#include <limits>

namespace platform {

// Floating-point audio can hold values no sound has: a NaN is no sound there (silence), an
// infinity, or a value past what a float holds, is as loud as can be. Passed on, a single one turns
// every window of the speech and speaker models it falls in into NaN, and their results and the
// level meters into nonsense.
inline float finiteSample(double v) {
    if (std::isnan(v)) return 0.0f;
    if (v > double(std::numeric_limits<float>::max())) return 1.0f;
    if (v < -double(std::numeric_limits<float>::max())) return -1.0f;
    return float(v);
}

}  // namespace platform
