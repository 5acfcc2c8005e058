/*
 * Creates strided arrays of five numeric types and moves elements in and out of them. Constructors
 * that take a shape go through adopt, which checks the layout and sets the members describing it
 * before memory is allocated or taken over. Bulk copies pick source and destination types in two
 * nested switches and walk the elements with forEachOffset; single elements go through offset and
 * then loadAs or storeAs. Conversions between different types pass through double. Bad shapes
 * throw MLModelError, while a bad index is a precondition failure.
 */
#include "Platform/ML/MLMultiArray.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/ML/MLModelError.h"

namespace platform {
namespace {

[[noreturn]] void refuse(const std::string& message) {
    throw MLModelError(MLModelError::Code::generic, message);
}

// Elements from the first to the last one the strides reach, plus one; 0 when a dimension is 0.
std::int64_t spanOf(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
    // Relies on adopt having refused negative dimensions and strides, so the last index of each
    // dimension gives the farthest element. Shape {2, 3} with strides {4, 1} reaches 1*4 + 2*1 = 6
    // and spans 7 slots; the last row needs no padding after it.
    std::int64_t last = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return 0;
        std::int64_t reach = 0;
        if (__builtin_mul_overflow(shape[i] - 1, strides[i], &reach) ||
            __builtin_add_overflow(last, reach, &last))
            refuse("multi-array strides overflow");
    }
    return last + 1;
}

std::shared_ptr<void> allocateZeroed(std::int64_t elements, std::size_t elementBytes) {
    std::size_t bytes = 0;
    // The product is checked before the size limit, since a wrapped product could look small and
    // pass it.
    if (__builtin_mul_overflow(static_cast<std::size_t>(elements), elementBytes, &bytes))
        refuse("multi-array too large");
    // Far beyond any model here; larger requests come from bad shapes, not real needs.
    constexpr std::size_t maximumBytes = std::size_t{1} << 40;
    if (bytes > maximumBytes) refuse("multi-array too large: " + std::to_string(bytes) + " bytes");
    // Never a null data pointer, even for zero elements.
    bytes = std::max<std::size_t>(bytes, 64);
    constexpr std::align_val_t alignment{64};
    void* memory = nullptr;
    // Translated so that callers see a refused size and a failed allocation as the same error
    // type.
    try {
        memory = ::operator new(bytes, alignment);
    } catch (const std::bad_alloc&) {
        refuse("cannot allocate a multi-array of " + std::to_string(bytes) + " bytes");
    }
    // The whole block is cleared, including gaps between padded rows.
    std::memset(memory, 0, bytes);
    // The deleter must pass the same alignment as the allocation; memory from the aligned operator
    // new may not go to the plain operator delete.
    return std::shared_ptr<void>(memory, [](void* p) { ::operator delete(p, alignment); });
}

template <typename T>
double load(const void* base, std::int64_t offset) {
    return static_cast<double>(static_cast<const T*>(base)[offset]);
}

// The offset counts elements, not bytes. Values of all five types fit in a double exactly, so
// loading loses nothing.
double loadAs(MLMultiArrayDataType type, const void* base, std::int64_t offset) {
    switch (type) {
        case MLMultiArrayDataType::float16:
            return load<Float16>(base, offset);
        case MLMultiArrayDataType::float32:
            return load<float>(base, offset);
        case MLMultiArrayDataType::float64:
            return load<double>(base, offset);
        case MLMultiArrayDataType::int32:
            return load<std::int32_t>(base, offset);
        case MLMultiArrayDataType::int8:
            return load<std::int8_t>(base, offset);
    }
    return 0;
}

// Converts as a C++ cast would, but clamps integers so out-of-range values cannot be undefined.
template <typename T>
T convertTo(double value) {
    if constexpr (std::is_integral_v<T>) {
        // NaN compares false with both limits below and would reach the integer cast, which is
        // undefined for it.
        if (value != value) return 0;
        // For int8, 300 becomes 127 and -200 becomes -128, while 2.9 lies in range and is cut to
        // 2. The int8 and int32 limits are exact as doubles, so the comparisons do not round.
        if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(value);
    } else {
        return static_cast<T>(value);
    }
}

void storeAs(MLMultiArrayDataType type, void* base, std::int64_t offset, double value) {
    switch (type) {
        case MLMultiArrayDataType::float16:
            static_cast<Float16*>(base)[offset] = convertTo<Float16>(value);
            return;
        case MLMultiArrayDataType::float32:
            static_cast<float*>(base)[offset] = convertTo<float>(value);
            return;
        case MLMultiArrayDataType::float64:
            static_cast<double*>(base)[offset] = value;
            return;
        case MLMultiArrayDataType::int32:
            static_cast<std::int32_t*>(base)[offset] = convertTo<std::int32_t>(value);
            return;
        case MLMultiArrayDataType::int8:
            static_cast<std::int8_t*>(base)[offset] = convertTo<std::int8_t>(value);
            return;
    }
}

// Calls f(offset) for every element in row-major order.
template <typename F>
void forEachOffset(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides, F&& f) {
    // Needed before the loop, which visits a row before it tests the outer dimensions: shape {0,
    // 3} would otherwise yield three offsets.
    for (std::int64_t d : shape)
        if (d == 0) return;
    const std::size_t rank = shape.size();
    // A placeholder has rank 0, and rank - 1 below would wrap around.
    if (rank == 0) return;
    std::vector<std::int64_t> index(rank, 0);
    const std::int64_t inner = shape[rank - 1];
    const std::int64_t innerStride = strides[rank - 1];
    // Each pass visits one full row along the last dimension, then advances the outer index. Shape
    // {2, 3} with strides {4, 1} gives offsets 0, 1, 2, then 4, 5, 6, skipping the gap at 3.
    while (true) {
        std::int64_t base = 0;
        for (std::size_t i = 0; i + 1 < rank; ++i) base += index[i] * strides[i];
        for (std::int64_t j = 0; j < inner; ++j) f(base + j * innerStride);
        std::size_t dim = rank - 1;
        // Counts like an odometer: a dimension that reaches its size returns to 0 and carries into
        // the one before it. For shape {2, 2, 3} the outer index runs (0,0), (0,1), (1,0), (1,1),
        // and the wrap of dimension 0 ends the walk.
        while (dim > 0) {
            --dim;
            if (++index[dim] < shape[dim]) break;
            index[dim] = 0;
            if (dim == 0) return;
        }
        // With one dimension there is no outer index to advance, so a single row is the whole
        // array; without this the loop would never end.
        if (rank == 1) return;
    }
}

}  // namespace

// Works from the last dimension back: {2, 3, 4} gives {12, 4, 1}. A dimension below 1 counts as 1,
// so {2, 0, 4} gives {4, 4, 1}; negative dimensions are left for adopt to refuse.
std::vector<std::int64_t> MLMultiArray::denseStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) {
        std::int64_t next = 0;
        if (__builtin_mul_overflow(strides[i], std::max<std::int64_t>(shape[i], 1), &next))
            refuse("multi-array shape overflows");
        strides[i - 1] = next;
    }
    return strides;
}

// Members are assigned after the last check, so a refused layout changes nothing. Constructors
// must call this before they use count_, shape_, strides_ or dataType_.
void MLMultiArray::adopt(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                         std::vector<std::int64_t> strides) {
    // The enum can hold any 32-bit code through a cast, and elementSize would compute a size from
    // it without complaint.
    if (!isValidDataType(static_cast<std::int64_t>(dataType)))
        refuse("unknown multi-array data type " + std::to_string(static_cast<std::int64_t>(dataType)));
    if (shape.empty()) refuse("a multi-array needs at least one dimension");
    if (strides.size() != shape.size()) refuse("multi-array strides do not match its shape");
    std::int64_t count = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0) refuse("negative multi-array dimension " + std::to_string(shape[i]));
        if (strides[i] < 0) refuse("negative multi-array stride " + std::to_string(strides[i]));
        // The check covers the running product, so {2^40, 2^40, 0} is refused although its final
        // count would be 0.
        if (__builtin_mul_overflow(count, shape[i], &count)) refuse("multi-array shape overflows");
    }
    shape_ = std::move(shape);
    strides_ = std::move(strides);
    dataType_ = dataType;
    count_ = count;
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType) {
    if (shape.empty()) refuse("a multi-array needs at least one dimension");
    // Computed in its own statement because the call below moves shape away.
    auto strides = denseStrides(shape);
    adopt(std::move(shape), dataType, std::move(strides));
    storage_ = allocateZeroed(count_, elementSize(dataType_));
    data_ = storage_.get();
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides) {
    adopt(std::move(shape), dataType, std::move(strides));
    // Sized by reach, not by count_: shape {2, 3} with strides {4, 1} holds 6 elements but needs 7
    // slots. With strides {0, 1} the rows share the same 3 slots.
    storage_ = allocateZeroed(spanOf(shape_, strides_), elementSize(dataType_));
    data_ = storage_.get();
}

MLMultiArray::MLMultiArray(std::shared_ptr<void> owner, void* data, std::vector<std::int64_t> shape,
                           MLMultiArrayDataType dataType, std::vector<std::int64_t> strides) {
    adopt(std::move(shape), dataType, std::move(strides));
    spanOf(shape_, strides_);  // refuses strides that overflow
    // Null is refused even when the shape has no elements. The owner may point elsewhere than
    // data, for example to the start of a larger block.
    if (data == nullptr) refuse("a multi-array needs memory for its elements");
    storage_ = std::move(owner);
    data_ = data;
}

MLMultiArray::MLMultiArray(const PixelBuffer& buffer, std::vector<std::int64_t> shape) {
    if (buffer.pixelFormat() != PixelBuffer::oneComponent16Half)
        refuse("a multi-array needs a half-float pixel buffer");
    if (shape.empty()) refuse("a multi-array needs at least one dimension");
    std::int64_t rows = 1;
    for (std::size_t i = 0; i + 1 < shape.size(); ++i) {
        if (shape[i] < 0 || __builtin_mul_overflow(rows, shape[i], &rows))
            refuse("invalid multi-array shape");
    }
    // Shape {1, 4, 10} has 1*4 = 4 rows, so it needs a buffer 10 wide and 4 high; a
    // one-dimensional shape needs a height of 1.
    if (shape.back() != static_cast<std::int64_t>(buffer.width()) ||
        rows != static_cast<std::int64_t>(buffer.height()))
        refuse("pixel buffer size does not match the multi-array shape");
    std::vector<std::int64_t> strides(shape.size(), 1);
    if (shape.size() >= 2) {
        // Rows may be padded, so the row stride comes from bytesPerRow rather than the width. For
        // {1, 4, 10} with 128 bytes per row it is 128 / 2 = 64, and the loop below gives the first
        // dimension 64 * 4 = 256.
        strides[shape.size() - 2] = static_cast<std::int64_t>(buffer.bytesPerRow() / sizeof(Float16));
        for (std::size_t i = shape.size() - 2; i-- > 0;) strides[i] = strides[i + 1] * shape[i + 1];
    }
    adopt(std::move(shape), MLMultiArrayDataType::float16, std::move(strides));
    // Holding the buffer's storage keeps the pixels alive for as long as this array or a copy of
    // it exists.
    storage_ = buffer.storage();
    data_ = buffer.baseAddress();
    pixelBuffer_ = buffer;
}

bool MLMultiArray::isContiguous() const {
    std::int64_t expected = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        // A dimension of size 1 has index 0 only, so its stride never moves an element: {1, 3}
        // with strides {64, 1} passes, while {2, 3} with {4, 1} fails because 3 is expected.
        if (shape_[i] != 1 && strides_[i] != expected) return false;
        expected *= shape_[i];
    }
    return true;
}

std::int64_t MLMultiArray::offset(const std::vector<std::int64_t>& index) const {
    precondition(index.size() == shape_.size(), "multi-array index has the wrong number of dimensions");
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        // Each component is checked by itself, since a bad one could still land on another
        // element: with strides {4, 1}, index {0, 4} would give the same offset as {1, 0}.
        precondition(index[i] >= 0 && index[i] < shape_[i], "multi-array index out of range");
        offset += index[i] * strides_[i];
    }
    return offset;
}

double MLMultiArray::scalar(const std::vector<std::int64_t>& index) const {
    return loadAs(dataType_, data_, offset(index));
}

// The value is converted to the element type, so 300 stored in an int8 array becomes 127. Other
// handles on the same storage see the change.
void MLMultiArray::setScalar(const std::vector<std::int64_t>& index, double value) {
    storeAs(dataType_, data_, offset(index), value);
}

namespace {

template <typename Dst>
void copyOut(const MLMultiArray& array, Dst* out) {
    const void* base = array.dataPointer();
    std::size_t k = 0;
    // The tag argument only carries the source type into the lambda; its value is not used.
    auto go = [&](auto tag) {
        using Src = decltype(tag);
        const Src* src = static_cast<const Src*>(base);
        forEachOffset(array.shape(), array.strides(), [&](std::int64_t o) {
            // Equal types are copied directly. Others go through double and convertTo, so integer
            // destinations are clamped.
            if constexpr (std::is_same_v<Src, Dst>) {
                out[k++] = src[o];
            } else {
                out[k++] = convertTo<Dst>(static_cast<double>(src[o]));
            }
        });
    };
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
            go(Float16{});
            break;
        case MLMultiArrayDataType::float32:
            go(float{});
            break;
        case MLMultiArrayDataType::float64:
            go(double{});
            break;
        case MLMultiArrayDataType::int32:
            go(std::int32_t{});
            break;
        case MLMultiArrayDataType::int8:
            go(std::int8_t{});
            break;
    }
}

// Mirror of copyOut: k runs densely over the input while o follows the array's strides. Gaps
// between rows are not written, and where strides make elements share a slot, the later one wins.
template <typename Src>
void copyIn(MLMultiArray& array, const Src* in) {
    void* base = array.dataPointer();
    std::size_t k = 0;
    auto go = [&](auto tag) {
        using Dst = decltype(tag);
        Dst* dst = static_cast<Dst*>(base);
        forEachOffset(array.shape(), array.strides(), [&](std::int64_t o) {
            if constexpr (std::is_same_v<Src, Dst>) {
                dst[o] = in[k++];
            } else {
                dst[o] = convertTo<Dst>(static_cast<double>(in[k++]));
            }
        });
    };
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
            go(Float16{});
            break;
        case MLMultiArrayDataType::float32:
            go(float{});
            break;
        case MLMultiArrayDataType::float64:
            go(double{});
            break;
        case MLMultiArrayDataType::int32:
            go(std::int32_t{});
            break;
        case MLMultiArrayDataType::int8:
            go(std::int8_t{});
            break;
    }
}

}  // namespace

void MLMultiArray::copyElements(void* destination, MLMultiArrayDataType destinationType) const {
    // Returns before the pointers are used, so an empty vector's data(), which may be null, is
    // acceptable here.
    if (count_ == 0) return;
    switch (destinationType) {
        case MLMultiArrayDataType::float16:
            return copyOut(*this, static_cast<Float16*>(destination));
        case MLMultiArrayDataType::float32:
            return copyOut(*this, static_cast<float*>(destination));
        case MLMultiArrayDataType::float64:
            return copyOut(*this, static_cast<double*>(destination));
        case MLMultiArrayDataType::int32:
            return copyOut(*this, static_cast<std::int32_t*>(destination));
        case MLMultiArrayDataType::int8:
            return copyOut(*this, static_cast<std::int8_t*>(destination));
    }
}

// The source must hold count() elements packed without gaps, whatever the strides of this array.
void MLMultiArray::assignElements(const void* source, MLMultiArrayDataType sourceType) {
    if (count_ == 0) return;
    switch (sourceType) {
        case MLMultiArrayDataType::float16:
            return copyIn(*this, static_cast<const Float16*>(source));
        case MLMultiArrayDataType::float32:
            return copyIn(*this, static_cast<const float*>(source));
        case MLMultiArrayDataType::float64:
            return copyIn(*this, static_cast<const double*>(source));
        case MLMultiArrayDataType::int32:
            return copyIn(*this, static_cast<const std::int32_t*>(source));
        case MLMultiArrayDataType::int8:
            return copyIn(*this, static_cast<const std::int8_t*>(source));
    }
}

MLMultiArray MLMultiArray::contiguousCopy() const {
    // The constructor below refuses an empty shape, so a placeholder is answered with another
    // placeholder.
    if (isPlaceholder()) return {};
    // Only shape and type are carried over: a copy of an array made from a pixel buffer has its
    // own storage and no pixelBuffer().
    MLMultiArray copy(shape_, dataType_);
    if (isContiguous()) {
        // A block copy is valid only without gaps; padded arrays take the element walk below,
        // which packs the rows.
        std::memcpy(copy.data_, data_, static_cast<std::size_t>(count_) * elementSize(dataType_));
    } else {
        copyElements(copy.data_, dataType_);
    }
    return copy;
}

}  // namespace platform
