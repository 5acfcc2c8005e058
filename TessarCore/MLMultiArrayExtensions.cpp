/*
 * Builds and fills multi-arrays and converts tensors into vectors or arrays. Float16 arrays are
 * laid over a pixel buffer whose rows may carry padding, so code that addresses their elements has
 * to go through strides or row lengths; the other types are filled as one contiguous run. Broken
 * calling rules end in precondition failures, while a pixel buffer that cannot be made and a range
 * outside the array are reported as exceptions.
 */
#include "TessarCore/MLMultiArrayExtensions.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Platform/Foundation/Precondition.h"

namespace tessar {

using platform::Float16;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLTensor;
using platform::MLTensorScalarType;
using platform::precondition;

// The last dimension becomes the width and the product of the others the height: [1, 80, 3000]
// gives 3000 by 80, and [5] gives 5 by 1.
std::optional<platform::PixelBuffer> pixelBuffer(const std::vector<std::int64_t>& shape) {
    if (shape.empty()) return std::nullopt;
    const std::int64_t width = shape.back();
    std::int64_t height = 1;
    for (std::size_t i = 0; i + 1 < shape.size(); ++i) {
        // The sign is tested per dimension because two negative sizes would multiply to a
        // plausible positive height.
        if (shape[i] < 0 || __builtin_mul_overflow(height, shape[i], &height)) return std::nullopt;
    }
    // A zero in any dimension ends here, so makeMultiArrayFilled throws for an empty float16
    // shape.
    if (width <= 0 || height <= 0) return std::nullopt;
    return platform::PixelBuffer::create(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                         platform::PixelBuffer::oneComponent16Half);
}

namespace {

// Writes count() elements in a row from the start, so it suits only arrays without gaps between
// elements. The value is copied with memcpy, so its pointer need not be aligned for T.
template <typename T>
void fillContiguous(MLMultiArray& array, const void* value) {
    T v;
    std::memcpy(&v, value, sizeof v);
    T* data = array.data<T>();
    std::fill(data, data + array.count(), v);
}

}  // namespace

// The value is read only when valueType equals dataType; nothing is converted. With another type,
// or none, the array is returned as it was created.
MLMultiArray makeMultiArrayFilled(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                                  const void* value, std::optional<MLMultiArrayDataType> valueType) {
    if (dataType == MLMultiArrayDataType::float16) {
        auto buffer = pixelBuffer(shape);
        if (!buffer) throw MLMultiArrayCreationError::pixelBufferFailed();
        // The buffer must be made before this line, since the shape is moved away here. The fill
        // below writes through the buffer and relies on the array using the same memory.
        MLMultiArray array(*buffer, std::move(shape));
        if (valueType == MLMultiArrayDataType::float16) {
            Float16 v;
            std::memcpy(&v, value, sizeof v);
            // Row by row: padding at the end of a row is not an element.
            const std::size_t rowElements = buffer->bytesPerRow() / sizeof(Float16);
            auto* base = static_cast<Float16*>(buffer->baseAddress());
            // With a width of 3000 and rows of 6016 bytes, rowElements is 3008: row 1 starts at
            // element 3008 and the last 8 elements of each row stay untouched.
            for (std::size_t row = 0; row < buffer->height(); ++row)
                std::fill(base + row * rowElements, base + row * rowElements + buffer->width(), v);
        }
        return array;
    }
    MLMultiArray array(std::move(shape), dataType);  // zeroed
    if (valueType != dataType) return array;
    switch (dataType) {
        case MLMultiArrayDataType::float32:
            fillContiguous<float>(array, value);
            break;
        case MLMultiArrayDataType::float64:
            fillContiguous<double>(array, value);
            break;
        case MLMultiArrayDataType::int32:
            fillContiguous<std::int32_t>(array, value);
            break;
        case MLMultiArrayDataType::int8:
            // An int8 element is one byte, so memset sets whole elements and count() is also the
            // byte length. Reading the value as unsigned char keeps the bit pattern of negative
            // numbers.
            std::memset(array.dataPointer(), *static_cast<const unsigned char*>(value),
                        static_cast<std::size_t>(array.count()));
            break;
        // Float16 has already returned above; the case only keeps the switch complete.
        case MLMultiArrayDataType::float16:
            break;
    }
    return array;
}

// Puts the values in the last dimension and makes the others 1: three values with dims 3 give the
// shape [1, 1, 3].
MLMultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims) {
    precondition(dims >= 1, "multiArrayFrom needs at least one dimension");
    std::vector<std::int64_t> shape(static_cast<std::size_t>(dims), 1);
    shape.back() = static_cast<std::int64_t>(values.size());
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::int32);
    auto* data = array.data<std::int32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A value outside the 32-bit range stops the program here instead of being narrowed to a
        // different number.
        precondition(values[i] >= INT32_MIN && values[i] <= INT32_MAX, "value does not fit in 32 bits");
        data[i] = static_cast<std::int32_t>(values[i]);
    }
    return array;
}

// Sums index times stride, counted in elements: index [0, 2, 5] with strides [240640, 3008, 1]
// gives 6021. Given strides replace the array's own. The index is not compared with the shape, and
// when the lengths differ the surplus entries are ignored.
std::int64_t linearOffset(const MLMultiArray& array, const std::vector<std::int64_t>& index,
                          const std::optional<std::vector<std::int64_t>>& strides) {
    const std::vector<std::int64_t>& s = strides ? *strides : array.strides();
    std::int64_t offset = 0;
    const std::size_t n = std::min(index.size(), s.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t term = 0;
        precondition(
            !__builtin_mul_overflow(index[i], s[i], &term) && !__builtin_add_overflow(offset, term, &offset),
            "offset overflows");
    }
    return offset;
}

// Writes one value at each listed position. An index of the wrong rank or outside the shape is
// skipped without notice, and the rest are still written.
void fillRaw(MLMultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes, const void* value,
             MLMultiArrayDataType valueType) {
    precondition(valueType == array.dataType(), "fill value is not of the array's element type");
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t size = platform::elementSize(valueType);
    auto* base = static_cast<unsigned char*>(array.dataPointer());
    for (const auto& index : indexes) {
        if (index.size() != shape.size()) continue;
        bool inside = true;
        std::int64_t offset = 0;
        for (std::size_t i = 0; i < index.size() && inside; ++i) {
            if (index[i] < 0 || index[i] >= shape[i])
                inside = false;
            else
                offset += index[i] * strides[i];
        }
        if (!inside) continue;
        // The offset counts elements, so it is scaled by the element size to reach the right byte.
        std::memcpy(base + static_cast<std::size_t>(offset) * size, value, size);
    }
}

void fillLastDimension(MLMultiArray& array, std::int64_t lower, std::int64_t upper, Float16 value) {
    const auto& shape = array.shape();
    precondition(shape.size() == 3 && shape[0] == 1 && shape[1] == 1,
                 "fillLastDimension needs a [1, 1, n] array");
    const std::int64_t n = shape[2];
    // The whole range is checked before the first write, so a throw leaves the array unchanged.
    // The range is half-open: 2..<5 sets elements 2, 3 and 4, and equal bounds set nothing.
    if (lower < 0 || upper > n || lower > upper)
        throw std::out_of_range("range " + std::to_string(lower) + "..<" + std::to_string(upper) +
                                " lies outside the last dimension of size " + std::to_string(n));
    Float16* data = array.data<Float16>();
    const std::int64_t stride = array.strides()[2];
    for (std::int64_t i = lower; i < upper; ++i) data[i * stride] = value;
}

// Reads the tensor as int32 without looking at its scalar type, then widens each value to 64 bits.
std::vector<std::int64_t> toIntArray(const MLTensor& tensor) {
    const auto scalars = tensor.shapedArray<std::int32_t>().scalars();
    return std::vector<std::int64_t>(scalars.begin(), scalars.end());
}

namespace {

// Being noreturn, it lets the switches below end in a default case that returns no value.
[[noreturn]] void unsupported(MLTensorScalarType type) {
    platform::preconditionFailure("Unsupported scalar type: " + std::string(platform::scalarTypeName(type)));
}

}  // namespace

std::vector<float> toFloatArray(const MLTensor& tensor) {
    switch (tensor.scalarType()) {
        case MLTensorScalarType::float32:
            return tensor.shapedArray<float>().scalars();
        case MLTensorScalarType::float16: {
            const auto scalars = tensor.shapedArray<Float16>().scalars();
            return std::vector<float>(scalars.begin(), scalars.end());
        }
        case MLTensorScalarType::int32: {
            const auto scalars = tensor.shapedArray<std::int32_t>().scalars();
            // Integers beyond 2^24 may be rounded, as a float has 24 significant bits: 16777217
            // becomes 16777216. The float16 case above is exact.
            return std::vector<float>(scalars.begin(), scalars.end());
        }
        default:
            unsupported(tensor.scalarType());
    }
}

// Keeps the tensor's scalar type, unlike toFloatArray, so callers must check the data type of the
// result before reading it.
MLMultiArray toMLMultiArray(const MLTensor& tensor) {
    switch (tensor.scalarType()) {
        case MLTensorScalarType::float32:
            return MLMultiArray(tensor.shapedArray<float>());
        case MLTensorScalarType::float16:
            return MLMultiArray(tensor.shapedArray<Float16>());
        case MLTensorScalarType::int32:
            return MLMultiArray(tensor.shapedArray<std::int32_t>());
        default:
            unsupported(tensor.scalarType());
    }
}

}  // namespace tessar
