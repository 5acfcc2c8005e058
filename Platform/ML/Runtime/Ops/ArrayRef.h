#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/ML/Runtime/Ops/Tensor.h"

namespace platform::runtime {

// A strided view of caller memory: an input to read or an output to fill. Strides count
// elements, as multi-arrays report them.
struct ArrayRef {
    ArrayRef() = default;
    ArrayRef(DType dtype, std::vector<int64_t> shape, std::vector<int64_t> strides, void* data,
             std::weak_ptr<const void> owner = {})
        : dtype(dtype), shape(std::move(shape)), strides(std::move(strides)), data(data), owner(std::move(owner)) {}

    DType dtype = DType::Float32;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    void* data = nullptr;
    // What keeps `data` alive, where the caller's array says: a model may keep what it derived
    // from an input only while its storage lives (empty: not known).
    std::weak_ptr<const void> owner;

    size_t count() const;
    // Element at a linear element offset, as float / written from float.
    float get(int64_t offset) const;
    void set(int64_t offset, float value) const;
    // n elements from `offset` stepping `step` elements, to or from dense float32.
    void load(int64_t offset, int64_t step, int64_t n, float* out) const;
    void store(int64_t offset, int64_t step, int64_t n, const float* in) const;
};

}  // namespace platform::runtime
