#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Platform/Foundation/Precondition.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLMultiArray.h"

namespace platform {

// A typed value array: a shape and its scalars in row-major order (last dimension fastest).
// Unlike MLMultiArray it is a value; copies are independent.
template <MLMultiArrayScalar T>
class MLShapedArray {
public:
    MLShapedArray() = default;

    // The scalars must number the product of the shape.
    MLShapedArray(std::vector<T> scalars, std::vector<std::int64_t> shape)
        : scalars_(std::move(scalars)), shape_(std::move(shape)) {
        precondition(static_cast<std::int64_t>(scalars_.size()) == productOf(shape_),
                     "shaped array scalar count does not match its shape");
    }

    MLShapedArray(T repeating, std::vector<std::int64_t> shape) : shape_(std::move(shape)) {
        scalars_.assign(static_cast<std::size_t>(productOf(shape_)), repeating);
    }

    // Copies a multi-array of the same element type; throws MLModelError for another type.
    explicit MLShapedArray(const MLMultiArray& array) : shape_(array.shape()) {
        if (array.dataType() != MLMultiArrayElement<T>::dataType)
            throw MLModelError(MLModelError::Code::featureType,
                               std::string("multi-array holds ") +
                                   std::string(dataTypeName(array.dataType())) + ", not " +
                                   std::string(dataTypeName(MLMultiArrayElement<T>::dataType)));
        scalars_ = array.toVector<T>();
    }

    // Copies a multi-array of any element type, converting each element.
    static MLShapedArray converting(const MLMultiArray& array) {
        return MLShapedArray(array.toVector<T>(), array.shape());
    }

    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::vector<std::int64_t> strides() const { return MLMultiArray::denseStrides(shape_); }
    const std::vector<T>& scalars() const { return scalars_; }
    std::vector<T>& scalars() { return scalars_; }
    std::int64_t scalarCount() const { return static_cast<std::int64_t>(scalars_.size()); }

    friend bool operator==(const MLShapedArray& a, const MLShapedArray& b) {
        return a.shape_ == b.shape_ && a.scalars_ == b.scalars_;
    }

private:
    static std::int64_t productOf(const std::vector<std::int64_t>& shape) {
        std::int64_t n = 1;
        for (std::int64_t d : shape) {
            precondition(d >= 0 && !__builtin_mul_overflow(n, d, &n), "invalid shaped array shape");
        }
        return n;
    }

    std::vector<T> scalars_;
    std::vector<std::int64_t> shape_;
};

template <MLMultiArrayScalar T>
MLMultiArray::MLMultiArray(const MLShapedArray<T>& shapedArray)
    : MLMultiArray(shapedArray.shape(), MLMultiArrayElement<T>::dataType) {
    assignElements(shapedArray.scalars().data(), MLMultiArrayElement<T>::dataType);
}

}  // namespace platform
