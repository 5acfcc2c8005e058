#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "Sonavel/Support/Date.h"

namespace sonavel {

// Seconds as "hh:mm:ss": whole seconds rounded down, never below zero, hours not wrapped at 24.
// A non-finite input gives "00:00:00"; inputs beyond the 64-bit range are clamped to it.
std::string clock(double seconds);

// How long something has run so far, as the clocks on screen count it. A recording's is read off
// the clock its end is measured on, which nobody sets, so that the wall clock set back or forward
// during the call moves none of them; anything else counts on the wall clock from its start.
class RunningTime {
public:
    // On the wall clock, from `start`.
    RunningTime(Date start);  // NOLINT(google-explicit-constructor): a start is a running time
    // On `clock`, from its reading `start`.
    RunningTime(std::function<std::chrono::nanoseconds()> clock, std::chrono::nanoseconds start);

    double seconds() const;
    // "hh:mm:ss".
    std::string text() const { return sonavel::clock(seconds()); }

private:
    Date wallStart_{};
    std::function<std::chrono::nanoseconds()> clock_;
    std::chrono::nanoseconds start_{0};
};

}  // namespace sonavel
