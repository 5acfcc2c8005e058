#pragma once

namespace tessar {

struct ConcurrencyUtilities {
    // The number of processors currently online.
    static long activeProcessorCount();
};

}  // namespace tessar
