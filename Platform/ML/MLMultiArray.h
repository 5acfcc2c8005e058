#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Foundation/Precondition.h"
#include "Platform/ML/MLMultiArrayDataType.h"
#include "Platform/ML/PixelBuffer.h"

namespace platform {

template <MLMultiArrayScalar T>
class MLShapedArray;

// A multi-dimensional array of numbers, the currency of model inputs and outputs.
//
// It is a handle: copies refer to the same elements, as every holder of a model feature sees the
// same array. `contiguousCopy()` makes an independent one. Elements sit at
// data + sum(index[i] * strides[i]); strides are in elements and may leave gaps (padded rows).
// The handle itself is not synchronised: writers and readers of one array coordinate.
class MLMultiArray {
public:
    // A placeholder without elements (shape empty, count 0, no data).
    MLMultiArray() = default;

    // Dense row-major storage, every element zero. Throws MLModelError for an empty shape, a
    // negative dimension, an unknown data type or a size that cannot be allocated.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);

    // Zeroed storage laid out by the given strides (in elements, one per dimension, not negative).
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<std::int64_t> strides);

    // Wraps memory that `owner` keeps alive, without copying. The memory must cover every element
    // the strides reach.
    MLMultiArray(std::shared_ptr<void> owner, void* data, std::vector<std::int64_t> shape,
                 MLMultiArrayDataType dataType, std::vector<std::int64_t> strides);

    // A float16 array over the pixels of a half-float buffer, sharing them: the last dimension
    // runs along a row, the other dimensions together count the rows. Throws MLModelError when the
    // buffer's format is not half floats or its size does not fit the shape.
    MLMultiArray(const PixelBuffer& buffer, std::vector<std::int64_t> shape);

    // A new array holding a copy of the shaped array's scalars (defined in MLShapedArray.h).
    template <MLMultiArrayScalar T>
    explicit MLMultiArray(const MLShapedArray<T>& shapedArray);

    const std::vector<std::int64_t>& shape() const { return shape_; }
    const std::vector<std::int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    // The number of elements, the product of the shape (0 for a placeholder).
    std::int64_t count() const { return count_; }
    bool isPlaceholder() const { return shape_.empty(); }

    void* dataPointer() { return data_; }
    const void* dataPointer() const { return data_; }

    // The elements as T; T must be the element type.
    template <MLMultiArrayScalar T>
    T* data() {
        precondition(MLMultiArrayElement<T>::dataType == dataType_, "multi-array element type mismatch");
        return static_cast<T*>(data_);
    }
    template <MLMultiArrayScalar T>
    const T* data() const {
        precondition(MLMultiArrayElement<T>::dataType == dataType_, "multi-array element type mismatch");
        return static_cast<const T*>(data_);
    }

    // The pixel buffer behind a float16 array made from one.
    const std::optional<PixelBuffer>& pixelBuffer() const { return pixelBuffer_; }

    // True when the strides are the dense row-major ones (dimensions of size 1 ignored).
    bool isContiguous() const;

    // Element offset of a full index; a wrong length or a component outside its dimension is a
    // precondition failure.
    std::int64_t offset(const std::vector<std::int64_t>& index) const;

    // One element by full index, converted to or from double.
    double scalar(const std::vector<std::int64_t>& index) const;
    void setScalar(const std::vector<std::int64_t>& index, double value);

    // All elements in row-major order (last dimension fastest), converted to T.
    template <MLMultiArrayScalar T>
    std::vector<T> toVector() const {
        std::vector<T> out(static_cast<std::size_t>(count_));
        copyElements(out.data(), MLMultiArrayElement<T>::dataType);
        return out;
    }

    // A new dense array with the same shape, type and elements.
    MLMultiArray contiguousCopy() const;

    // True when both refer to the same storage.
    bool sharesStorage(const MLMultiArray& other) const { return storage_ && storage_ == other.storage_; }
    // What keeps the elements alive (shared by the arrays that share them).
    const std::shared_ptr<void>& storage() const { return storage_; }

    static std::vector<std::int64_t> denseStrides(const std::vector<std::int64_t>& shape);

    // Writes every element, in row-major order, converted from `source` of type `sourceType`.
    void assignElements(const void* source, MLMultiArrayDataType sourceType);
    // Reads every element, in row-major order, converted to `destination` of type `destinationType`.
    void copyElements(void* destination, MLMultiArrayDataType destinationType) const;

private:
    void adopt(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<std::int64_t> strides);

    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
    std::int64_t count_ = 0;
    std::shared_ptr<void> storage_;
    void* data_ = nullptr;
    std::optional<PixelBuffer> pixelBuffer_;
};

}  // namespace platform
