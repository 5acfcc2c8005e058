#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Calendar/CalendarStore.h"
#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Support/Date.h"

namespace sonavel {

using CalendarEvent = platform::CalendarEvent;

// The application's only view of the user's calendars: events in a range, the event a recording
// belongs to, its attendees and whether it is a video meeting. Reads only; the reads may run on
// a worker (the store serialises them). Once the reads are cancelled, a read ends with
// platform::CalendarStore::Cancelled, and one the calendar service failed with
// platform::CalendarStore::Unanswered: it has no answer.
class Agenda {
public:
    // Over the desktop's calendar store; made on first use.
    static Agenda& shared();

    explicit Agenda(std::shared_ptr<platform::CalendarStore> store);

    platform::CalendarStore& store() { return *store_; }
    // Whether the store could be opened; written by the permission step.
    bool granted() const { return granted_; }
    void setGranted(bool value) { granted_ = value; }
    // Asks the store again when it could not be opened: a calendar service started, or installed,
    // after the app is taken up without a restart. May wait on the service: for the workers only.
    void askAgainIfRefused() {
        if (!granted_ && store_) granted_ = store_->requestFullAccessToEvents();
    }

    // At the quit: the reads waiting on the calendar service end now (see CalendarStore::cancelReads).
    void cancelReads() {
        if (store_) store_->cancelReads();
    }

    // The events overlapping the range, without all-day, cancelled and events the current user
    // declined; empty without access.
    std::vector<CalendarEvent> events(Date from, Date to);
    // The event a recording starting at t belongs to: video meetings first, then the latest start.
    std::optional<CalendarEvent> current(Date t);

    static std::vector<Attendee> attendees(const CalendarEvent& event);
    static bool hasVideo(const CalendarEvent& event);
    // The text that hasVideo searches (link, location and notes joined by a space).
    static bool hasVideoLink(const std::string& text);

private:
    std::shared_ptr<platform::CalendarStore> store_;
    std::atomic<bool> granted_{false};  // read by the calendar reads on the workers
};

}  // namespace sonavel
