/*
 * Reports the platform layer's count of usable processors as a long.
 */
#include "TessarCore/ConcurrencyUtilities.h"

#include "Platform/Foundation/Processors.h"

namespace tessar {

long ConcurrencyUtilities::activeProcessorCount() {
    return static_cast<long>(platform::usableProcessors());
}

}  // namespace tessar
