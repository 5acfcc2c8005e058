#pragma once

#include <optional>
#include <string>

namespace sonavel {

// One invitee of a meeting, as the calendar lists it and the store keeps it. It sits below the
// store because the settings' rules read attendees too.
struct Attendee {
    std::string name;
    std::optional<std::string> email;
    std::optional<bool> me;  // true marks the user among the invitees

    friend bool operator==(const Attendee&, const Attendee&) = default;
};

}  // namespace sonavel
