/*
 * Builds immutable tensors by copying raw scalars into a shared byte vector, and converts them
 * between scalar types. The constructors that take data all end in the private one, which checks
 * the shape against the scalar count before it copies a byte. A cast goes by way of double: the
 * scalars are widened, narrowed into a vector of the target type, and handed with the unchanged
 * shape to a constructor again.
 */
#include "Platform/ML/MLTensor.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace platform {

std::string_view scalarTypeName(MLTensorScalarType type) {
    switch (type) {
        case MLTensorScalarType::float16:
            return "Float16";
        case MLTensorScalarType::float32:
            return "Float";
        case MLTensorScalarType::int32:
            return "Int32";
        case MLTensorScalarType::int8:
            return "Int8";
        case MLTensorScalarType::uint8:
            return "UInt8";
    }
    return "Unknown";
}

std::size_t scalarSize(MLTensorScalarType type) {
    switch (type) {
        case MLTensorScalarType::float16:
            return 2;
        case MLTensorScalarType::float32:
        case MLTensorScalarType::int32:
            return 4;
        case MLTensorScalarType::int8:
        case MLTensorScalarType::uint8:
            return 1;
    }
    return 0;
}

MLTensor::MLTensor(std::vector<std::int64_t> shape, MLTensorScalarType type, const void* data,
                   std::size_t count)
    : shape_(std::move(shape)), scalarType_(type) {
    // The product starts at 1, so an empty shape is a single scalar; {2, 3} needs 6 values and {2,
    // 0} none. A product too large for 64 bits is refused as an invalid shape.
    std::int64_t n = 1;
    for (std::int64_t d : shape_)
        precondition(d >= 0 && !__builtin_mul_overflow(n, d, &n), "invalid tensor shape");
    precondition(static_cast<std::size_t>(n) == count, "tensor scalar count does not match its shape");
    count_ = n;
    // The bytes are copied, so the caller's buffer need not outlive the constructor. Later copies
    // of the tensor share this vector, which is const from here on.
    const auto* bytes = static_cast<const std::byte*>(data);
    scalars_ = std::make_shared<const std::vector<std::byte>>(bytes, bytes + count * scalarSize(type));
}

// Each case builds a temporary tensor and assigns it to this one. A data type that matches no case
// leaves the default state: float32, no scalars, count 0.
MLTensor::MLTensor(const MLMultiArray& array) {
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
            *this = MLTensor(array.shape(), array.toVector<Float16>());
            break;
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::float64:
            *this = MLTensor(array.shape(), array.toVector<float>());
            break;
        case MLMultiArrayDataType::int32:
            *this = MLTensor(array.shape(), array.toVector<std::int32_t>());
            break;
        case MLMultiArrayDataType::int8:
            *this = MLTensor(array.shape(), array.toVector<std::int8_t>());
            break;
    }
}

namespace {

// Converting an out-of-range double to an integer is undefined in C++, so the limits are tested
// before the cast. For int8, 300.0 gives 127 and -2.9 gives -2; for uint8, -1.0 gives 0. NaN
// compares false with both limits, hence its own test, which yields 0.
template <typename T>
T saturate(double value) {
    if constexpr (std::is_integral_v<T>) {
        if (std::isnan(value)) return 0;
        if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(value);
    } else {
        return static_cast<T>(value);
    }
}

// A double holds every value of the five scalar types exactly, so this half of a cast loses
// nothing; rounding or clamping happens in narrow.
template <typename T>
std::vector<double> widen(const void* data, std::int64_t count) {
    const T* p = static_cast<const T*>(data);
    return std::vector<double>(p, p + count);
}

template <typename T>
std::vector<T> narrow(const std::vector<double>& values) {
    std::vector<T> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = saturate<T>(values[i]);
    return out;
}

}  // namespace

MLTensor MLTensor::cast(MLTensorScalarType type) const {
    // Nothing to convert, so the result shares this tensor's scalars instead of copying them.
    if (type == scalarType_) return *this;
    std::vector<double> values;
    switch (scalarType_) {
        case MLTensorScalarType::float16:
            values = widen<Float16>(rawScalars(), count_);
            break;
        case MLTensorScalarType::float32:
            values = widen<float>(rawScalars(), count_);
            break;
        case MLTensorScalarType::int32:
            values = widen<std::int32_t>(rawScalars(), count_);
            break;
        case MLTensorScalarType::int8:
            values = widen<std::int8_t>(rawScalars(), count_);
            break;
        case MLTensorScalarType::uint8:
            values = widen<std::uint8_t>(rawScalars(), count_);
            break;
    }
    switch (type) {
        case MLTensorScalarType::float16:
            return MLTensor(shape_, narrow<Float16>(values));
        // Large integers can round here: the int32 value 16777217 becomes 16777216.0f, because a
        // float has 24 significant bits.
        case MLTensorScalarType::float32:
            return MLTensor(shape_, narrow<float>(values));
        case MLTensorScalarType::int32:
            return MLTensor(shape_, narrow<std::int32_t>(values));
        case MLTensorScalarType::int8:
            return MLTensor(shape_, narrow<std::int8_t>(values));
        case MLTensorScalarType::uint8:
            return MLTensor(shape_, narrow<std::uint8_t>(values));
    }
    return *this;
}

}  // namespace platform
