// The products for AVX-512 with FMA (float32 products).
//
// The instruction set is given by a target region that opens after the includes, not by this
// file's compiler flags: library templates instantiated here (vectors, std::function) are then
// compiled for the baseline like everywhere else, so the linker's pick among their copies can
// never hand a processor without these instructions a function that uses them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include <immintrin.h>

#include "Platform/ML/Runtime/Ops/GemmKernels.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,fma,f16c,bmi,bmi2,lzcnt,popcnt")

namespace platform::runtime::gemm::avx512 {

#include "Platform/ML/Runtime/Ops/GemmAvx512.inl"

}  // namespace platform::runtime::gemm::avx512

#pragma GCC pop_options
