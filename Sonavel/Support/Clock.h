#pragma once

#include <string>

namespace sonavel {

// Seconds as "hh:mm:ss": whole seconds rounded down, never below zero, hours not wrapped at 24.
// A non-finite input gives "00:00:00"; inputs beyond the 64-bit range are clamped to it.
std::string clock(double seconds);

}  // namespace sonavel
