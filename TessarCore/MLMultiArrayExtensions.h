#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/ML/Float16.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/ML/MLTensor.h"
#include "Platform/ML/PixelBuffer.h"

namespace tessar {

// What 16-bit floats are to the array and vector-math code.
struct Float16Types {
    static constexpr platform::MLMultiArrayDataType multiArrayDataType =
        platform::MLMultiArrayDataType::float16;
    static constexpr std::int32_t bnnsDataType = 0x10010;
};

class MLMultiArrayCreationError : public std::runtime_error {
public:
    enum class Case { pixelBufferFailed };

    static MLMultiArrayCreationError pixelBufferFailed() {
        return MLMultiArrayCreationError(Case::pixelBufferFailed);
    }

    Case kind() const { return case_; }
    friend bool operator==(const MLMultiArrayCreationError& a, const MLMultiArrayCreationError& b) {
        return a.case_ == b.case_;
    }

private:
    explicit MLMultiArrayCreationError(Case c)
        : std::runtime_error("Failed to create IOSurface-backed pixel buffer for MLMultiArray"), case_(c) {}

    Case case_;
};

// A half-float pixel buffer for a shape: width the last dimension, height the product of the
// others. Nothing for an empty shape or one with no elements.
std::optional<platform::PixelBuffer> pixelBuffer(const std::vector<std::int64_t>& shape);

// Creation with a starting value of a given element type (valueType), or none. Used by
// makeMultiArray below.
platform::MLMultiArray makeMultiArrayFilled(std::vector<std::int64_t> shape,
                                            platform::MLMultiArrayDataType dataType, const void* value,
                                            std::optional<platform::MLMultiArrayDataType> valueType);

// A new array whose every element is `initialValue` when its type is exactly the element type
// (Float16, float, double, int32_t, int8_t); any other value type leaves the elements zero.
// float16 arrays lie over a half-float pixel buffer. Throws MLMultiArrayCreationError when no
// buffer can be made (an empty shape), platform::MLModelError when the array cannot be made.
template <typename T>
platform::MLMultiArray makeMultiArray(std::vector<std::int64_t> shape,
                                      platform::MLMultiArrayDataType dataType, const T& initialValue) {
    if constexpr (platform::MLMultiArrayScalar<T>) {
        return makeMultiArrayFilled(std::move(shape), dataType, &initialValue,
                                    platform::MLMultiArrayElement<T>::dataType);
    } else {
        return makeMultiArrayFilled(std::move(shape), dataType, nullptr, std::nullopt);
    }
}

// An int32 array of shape [1, ..., 1, values.size()] with `dims` dimensions holding the values.
// dims below 1 or a value outside 32 bits is a precondition failure.
platform::MLMultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims);

// Sum of index[i] * strides[i] over the shorter of the two; the array's own strides when none
// are given.
std::int64_t linearOffset(const platform::MLMultiArray& array, const std::vector<std::int64_t>& index,
                          const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

void fillRaw(platform::MLMultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes,
             const void* value, platform::MLMultiArrayDataType valueType);

// Writes the value at every index inside the array, through its strides; indexes of the wrong
// length or with a component outside its dimension are skipped. The value's type must be the
// element type (checked: a precondition failure otherwise).
template <platform::MLMultiArrayScalar T>
void fill(platform::MLMultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes,
          const T& value) {
    fillRaw(array, indexes, &value, platform::MLMultiArrayElement<T>::dataType);
}

// Writes the value at positions [lower, upper) of the last dimension of a float16 array of
// shape [1, 1, n]. Another shape or type is a precondition failure; a range outside 0...n
// throws std::out_of_range and writes nothing.
void fillLastDimension(platform::MLMultiArray& array, std::int64_t lower, std::int64_t upper,
                       platform::Float16 value);

// Tensor read-outs, in row-major order.
// The scalars of an int32 tensor, widened.
std::vector<std::int64_t> toIntArray(const platform::MLTensor& tensor);
// The scalars of a float32, float16 or int32 tensor as floats; another type stops the process
// with "Unsupported scalar type: <name>".
std::vector<float> toFloatArray(const platform::MLTensor& tensor);
// A new array of the same shape and element type (float32, float16 or int32 tensors).
platform::MLMultiArray toMLMultiArray(const platform::MLTensor& tensor);

}  // namespace tessar
