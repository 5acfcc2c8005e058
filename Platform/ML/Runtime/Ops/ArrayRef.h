#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/ML/Runtime/Ops/Tensor.h"

namespace platform::runtime {

// A strided view of caller memory: an input to read or an output to fill. Strides count
// elements, as multi-arrays report them.
struct ArrayRef {
    DType dtype = DType::Float32;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    void* data = nullptr;

    size_t count() const;
    // Element at a linear element offset, as float / written from float.
    float get(int64_t offset) const;
    void set(int64_t offset, float value) const;
    // n elements from `offset` stepping `step` elements, to or from dense float32.
    void load(int64_t offset, int64_t step, int64_t n, float* out) const;
    void store(int64_t offset, int64_t step, int64_t n, const float* in) const;
};

}  // namespace platform::runtime
