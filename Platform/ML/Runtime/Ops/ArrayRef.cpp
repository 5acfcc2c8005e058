/*
 * Reads and writes arrays of several element types as float32, picking the conversion from dtype
 * at each access. Bulk load and store convert some contiguous runs in one call and fall back to
 * get and set for the rest. Offsets are used unchecked, so callers derive them from shape and
 * strides.
 */
#include "Platform/ML/Runtime/Ops/ArrayRef.h"

#include <cstring>

#include "Platform/ML/Runtime/Ops/Half.h"

namespace platform::runtime {

// An empty shape gives 1, a scalar; any zero dimension gives 0.
size_t ArrayRef::count() const {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    return n;
}

float ArrayRef::get(int64_t offset) const {
    switch (dtype) {
        case DType::Float16: return halfToFloat(static_cast<const uint16_t*>(data)[offset]);
        case DType::Float32: return static_cast<const float*>(data)[offset];
        case DType::Float64: return static_cast<float>(static_cast<const double*>(data)[offset]);
        // Float holds integers exactly only up to 2^24: 16777217 reads back as 16777216.
        case DType::Int32: return static_cast<float>(static_cast<const int32_t*>(data)[offset]);
        case DType::Int8: return static_cast<float>(static_cast<const int8_t*>(data)[offset]);
    }
    return 0.0f;
}

void ArrayRef::set(int64_t offset, float value) const {
    switch (dtype) {
        case DType::Float16: static_cast<uint16_t*>(data)[offset] = floatToHalf(value); break;
        case DType::Float32: static_cast<float*>(data)[offset] = value; break;
        case DType::Float64: static_cast<double*>(data)[offset] = value; break;
        // The cast drops the fraction, so 2.9 stores 2 and -2.9 stores -2; the value must fit the
        // integer type.
        case DType::Int32: static_cast<int32_t*>(data)[offset] = static_cast<int32_t>(value); break;
        case DType::Int8: static_cast<int8_t*>(data)[offset] = static_cast<int8_t>(value); break;
    }
}

void ArrayRef::load(int64_t offset, int64_t step, int64_t n, float* out) const {
    if (step == 1 && dtype == DType::Float16) {
        halfToFloat(static_cast<const uint16_t*>(data) + offset, out, static_cast<size_t>(n));
    } else if (step == 1 && dtype == DType::Float32) {
        std::memcpy(out, static_cast<const float*>(data) + offset, static_cast<size_t>(n) * sizeof(float));
    } else {
        // Offset 10 with step 3 reads elements 10, 13, 16.
        for (int64_t i = 0; i < n; ++i) out[i] = get(offset + i * step);
    }
}

void ArrayRef::store(int64_t offset, int64_t step, int64_t n, const float* in) const {
    if (step == 1 && dtype == DType::Float16) {
        floatToHalf(in, static_cast<uint16_t*>(data) + offset, static_cast<size_t>(n));
    } else {
        for (int64_t i = 0; i < n; ++i) set(offset + i * step, in[i]);
    }
}

}  // namespace platform::runtime
