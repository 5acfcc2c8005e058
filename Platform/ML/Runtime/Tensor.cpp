/*
 * Supplies the storage side of the runtime's arrays: element sizes and names, float tensors, and
 * weights kept as float16 or float32. Shapes pass through elementCount, which fixes how much a
 * Tensor or Weight allocates and what reshape accepts. A Weight fills one of two buffers according
 * to its type, and its accessors branch on that type to hand out floats.
 */
#include "Platform/ML/Runtime/Tensor.h"

#include <numeric>
#include <stdexcept>

#include "Platform/ML/Runtime/Half.h"

namespace platform::runtime {

size_t dtypeSize(DType type) {
    switch (type) {
        case DType::Float16: return 2;
        case DType::Float32: return 4;
        case DType::Float64: return 8;
        case DType::Int32: return 4;
        case DType::Int8: return 1;
    }
    return 1;
}

std::string dtypeName(DType type) {
    switch (type) {
        case DType::Float16: return "float16";
        case DType::Float32: return "float32";
        case DType::Float64: return "float64";
        case DType::Int32: return "int32";
        case DType::Int8: return "int8";
    }
    return "?";
}

// An empty shape counts as one element, a scalar, and a zero dimension gives none.
static size_t elementCount(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("negative dimension in shape " + shapeString(shape));
        n *= static_cast<size_t>(d);
    }
    return n;
}

// data_ is sized from the member shape_, since the parameter has been moved from; shape_ must
// therefore be declared before data_.
Tensor::Tensor(std::vector<int64_t> shape) : shape_(std::move(shape)), data_(elementCount(shape_), 0.0f) {}

void Tensor::reshape(std::vector<int64_t> shape) {
    if (elementCount(shape) != data_.size())
        throw std::invalid_argument("cannot reshape " + shapeString(shape_) + " to " + shapeString(shape));
    shape_ = std::move(shape);
}

// As in Tensor, count_ reads the moved-in member and depends on the declaration order.
Weight::Weight(DType type, std::vector<int64_t> shape) : dtype_(type), shape_(std::move(shape)), count_(elementCount(shape_)) {
    if (type == DType::Float16) half_.resize(count_);
    else if (type == DType::Float32) f32_.resize(count_);
    else throw std::invalid_argument("weights are float16 or float32, not " + dtypeName(type));
}

void* Weight::bytes() {
    return dtype_ == DType::Float16 ? static_cast<void*>(half_.data()) : static_cast<void*>(f32_.data());
}

float Weight::at(size_t i) const { return dtype_ == DType::Float16 ? halfToFloat(half_[i]) : f32_[i]; }

std::vector<float> Weight::toFloat() const {
    if (dtype_ == DType::Float32) return f32_;
    std::vector<float> out(count_);
    halfToFloat(half_.data(), out.data(), count_);
    return out;
}

// A row is all that lies under one index of the first dimension: for shape [4, 3, 2], rows 1 to 3
// start at element 6 and cover 12. The range is not checked, so callers keep 0 <= r0 <= r1 <=
// shape[0].
void Weight::rowsToFloat(int64_t r0, int64_t r1, float* out) const {
    const size_t cols = shape_.empty() ? 1 : count_ / static_cast<size_t>(shape_[0]);
    const size_t n = static_cast<size_t>(r1 - r0) * cols;
    const size_t off = static_cast<size_t>(r0) * cols;
    if (dtype_ == DType::Float16) halfToFloat(half_.data() + off, out, n);
    else std::copy(f32_.begin() + static_cast<ptrdiff_t>(off), f32_.begin() + static_cast<ptrdiff_t>(off + n), out);
}

std::string shapeString(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

}  // namespace platform::runtime
