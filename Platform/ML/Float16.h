#pragma once

// The 16-bit IEEE float used for half-precision model data. The compiler's _Float16 converts
// to and from float in hardware (F16C) where the target has it.
namespace platform {

using Float16 = _Float16;

// std::numeric_limits has no specialisation for _Float16 here (it would silently give 0), so
// the special values are spelled out.
inline constexpr Float16 float16Infinity = static_cast<Float16>(__builtin_inff());
inline constexpr Float16 float16Max = static_cast<Float16>(65504.0f);

inline float toFloat(Float16 value) {
    return static_cast<float>(value);
}
inline Float16 toFloat16(float value) {
    return static_cast<Float16>(value);
}

}  // namespace platform
