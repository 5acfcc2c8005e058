#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Precondition.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/ML/MLShapedArray.h"

namespace platform {

enum class MLTensorScalarType { float16, float32, int32, int8, uint8 };

// The scalar type's own name, as error messages show it.
std::string_view scalarTypeName(MLTensorScalarType type);
std::size_t scalarSize(MLTensorScalarType type);

template <typename T>
struct MLTensorScalar;
template <>
struct MLTensorScalar<Float16> {
    static constexpr MLTensorScalarType type = MLTensorScalarType::float16;
};
template <>
struct MLTensorScalar<float> {
    static constexpr MLTensorScalarType type = MLTensorScalarType::float32;
};
template <>
struct MLTensorScalar<std::int32_t> {
    static constexpr MLTensorScalarType type = MLTensorScalarType::int32;
};
template <>
struct MLTensorScalar<std::int8_t> {
    static constexpr MLTensorScalarType type = MLTensorScalarType::int8;
};
template <>
struct MLTensorScalar<std::uint8_t> {
    static constexpr MLTensorScalarType type = MLTensorScalarType::uint8;
};

template <typename T>
concept MLTensorScalarValue = requires {
    MLTensorScalar<T>::type;
};

// An immutable multi-dimensional value with a scalar type; copies share the scalars.
// Scalars are kept in row-major order (last dimension fastest).
class MLTensor {
public:
    MLTensor() = default;

    template <MLTensorScalarValue T>
    MLTensor(std::vector<std::int64_t> shape, const std::vector<T>& scalars)
        : MLTensor(std::move(shape), MLTensorScalar<T>::type, scalars.data(), scalars.size()) {}

    template <MLMultiArrayScalar T>
    requires MLTensorScalarValue<T>
    explicit MLTensor(const MLShapedArray<T>& shapedArray)
        : MLTensor(shapedArray.shape(), shapedArray.scalars()) {}

    // Copies a float16, float32, int32 or int8 multi-array; a float64 one becomes float32.
    explicit MLTensor(const MLMultiArray& array);

    MLTensorScalarType scalarType() const { return scalarType_; }
    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::int64_t scalarCount() const { return count_; }
    const void* rawScalars() const { return scalars_ ? scalars_->data() : nullptr; }

    // The tensor's values as a shaped array of its own scalar type.
    template <MLTensorScalarValue T>
    MLShapedArray<T> shapedArray() const requires MLMultiArrayScalar<T> {
        precondition(MLTensorScalar<T>::type == scalarType_, "tensor read as another scalar type");
        std::vector<T> out(static_cast<std::size_t>(count_));
        if (count_ > 0) std::memcpy(out.data(), rawScalars(), out.size() * sizeof(T));
        return MLShapedArray<T>(std::move(out), shape_);
    }

    // The same values in another scalar type (integers from floats truncate, and saturate).
    MLTensor cast(MLTensorScalarType type) const;

private:
    MLTensor(std::vector<std::int64_t> shape, MLTensorScalarType type, const void* data, std::size_t count);

    std::vector<std::int64_t> shape_;
    MLTensorScalarType scalarType_ = MLTensorScalarType::float32;
    std::int64_t count_ = 0;
    std::shared_ptr<const std::vector<std::byte>> scalars_;
};

}  // namespace platform
