// The products for processors with AMX: tiles for the bfloat16 products of whole 32-deep
// blocks, AVX-512 for the rest. Compiled with -mamx-tile -mamx-bf16 (instructions the compiler
// never emits by itself, so they cannot reach code the other paths share).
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

#define SONAVEL_GEMM_BF16 1
#define SONAVEL_GEMM_AMX 1
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,avx512bf16,amx-tile,amx-bf16,fma,f16c,bmi,bmi2,lzcnt,popcnt")

namespace platform::runtime::gemm::amx {

#include "Platform/ML/Runtime/Ops/GemmAvx512.inl"

}  // namespace platform::runtime::gemm::amx

#pragma GCC pop_options
