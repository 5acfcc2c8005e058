#include "TessarCore/ConcurrencyUtilities.h"

#include <unistd.h>

namespace tessar {

long ConcurrencyUtilities::activeProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 1;
}

}  // namespace tessar
