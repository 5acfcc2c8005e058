// The products for any x86-64 processor (compiled for the baseline).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <emmintrin.h>

#include "Platform/ML/Runtime/Ops/GemmKernels.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime::gemm::plain {

#include "Platform/ML/Runtime/Ops/GemmGeneric.inl"

// The entries are positional, so they must follow the field order of Kernels; the four nulls are
// tile, product, attention and feedForward. The self-check compares other paths' results with this
// table's, so its products are the reference.
const Kernels table = {kernels::Path::Plain, false, packedLinear, packedLinears, packedSteps, packedVectors, packedRows,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace platform::runtime::gemm::plain
