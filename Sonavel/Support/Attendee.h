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
    // Members this version does not know (a newer version's), as the JSON text they came in
    // ("key":value,...): written back as they came, so an edit here does not drop them.
    std::string otherMembers{};

    // The person alone: the calendar's invitees never carry what a newer version added to a
    // stored one, and the same person must not tell apart from them.
    friend bool operator==(const Attendee& a, const Attendee& b) {
        return a.name == b.name && a.email == b.email && a.me == b.me;
    }
};

}  // namespace sonavel
