#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/ML/Float16.h"

namespace platform {

// Element types of a multi-array; the values are the codes model bundles and callers use.
// The high half says integer (2) or float (1), the low half the width in bits.
enum class MLMultiArrayDataType : std::int32_t {
    float16 = 0x10010,
    float32 = 0x10020,
    float64 = 0x10040,  // the 64-bit float ("double")
    int32 = 0x20020,
    int8 = 0x20008,
};

// Size in bytes of one element, from the width in the code.
constexpr std::size_t elementSize(MLMultiArrayDataType type) {
    return (static_cast<std::uint32_t>(type) & 0xFFFFu) / 8;
}

// True for the five codes above; any other value (read from a file, say) is not a data type.
constexpr bool isValidDataType(std::int64_t code) {
    switch (code) {
        case 0x10010:
        case 0x10020:
        case 0x10040:
        case 0x20020:
        case 0x20008:
            return true;
        default:
            return false;
    }
}

constexpr std::string_view dataTypeName(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16:
            return "float16";
        case MLMultiArrayDataType::float32:
            return "float32";
        case MLMultiArrayDataType::float64:
            return "float64";
        case MLMultiArrayDataType::int32:
            return "int32";
        case MLMultiArrayDataType::int8:
            return "int8";
    }
    return "unknown";
}

// The data type whose elements are of C++ type T; only the five element types have one.
template <typename T>
struct MLMultiArrayElement;
template <>
struct MLMultiArrayElement<Float16> {
    static constexpr MLMultiArrayDataType dataType = MLMultiArrayDataType::float16;
};
template <>
struct MLMultiArrayElement<float> {
    static constexpr MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
};
template <>
struct MLMultiArrayElement<double> {
    static constexpr MLMultiArrayDataType dataType = MLMultiArrayDataType::float64;
};
template <>
struct MLMultiArrayElement<std::int32_t> {
    static constexpr MLMultiArrayDataType dataType = MLMultiArrayDataType::int32;
};
template <>
struct MLMultiArrayElement<std::int8_t> {
    static constexpr MLMultiArrayDataType dataType = MLMultiArrayDataType::int8;
};

template <typename T>
concept MLMultiArrayScalar = requires {
    MLMultiArrayElement<T>::dataType;
};

}  // namespace platform
