// The products for processors with AVX2, FMA and F16C. The instruction set is given by a target
// region opened after the includes (see GemmAvx512.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "Platform/ML/Runtime/Ops/GemmKernels.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "Platform/ML/Runtime/Ops/VectorMath.h"

#define SONAVEL_GEMM_F16C 1
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,bmi,bmi2,lzcnt,popcnt")

namespace platform::runtime::gemm::avx2 {

#include "Platform/ML/Runtime/Ops/GemmGeneric.inl"

const Kernels table = {kernels::Path::Avx2, false, packedLinear, packedLinears, packedSteps, packedVectors, packedRows,
                       nullptr, nullptr, nullptr};

}  // namespace platform::runtime::gemm::avx2

#pragma GCC pop_options
