#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// The calendar's values as the application reads them; the numbers follow the event-store
// enumerations the reader tests.
enum class ParticipantType { unknown = 0, person = 1, room = 2, resource = 3, group = 4 };
enum class ParticipantStatus { unknown = 0, pending = 1, accepted = 2, declined = 3, tentative = 4, delegated = 5 };
enum class EventStatus { none = 0, confirmed = 1, tentative = 2, cancelled = 3 };

struct CalendarParticipant {
    std::optional<std::string> url;  // "mailto:ana@example.com" as written in the calendar
    std::optional<std::string> name;
    ParticipantType type = ParticipantType::person;
    ParticipantStatus status = ParticipantStatus::unknown;
    bool isCurrentUser = false;
};

struct CalendarEvent {
    std::optional<std::string> identifier;  // shared by the occurrences of a repeating event
    std::optional<std::string> title;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    bool allDay = false;
    EventStatus status = EventStatus::none;
    std::optional<std::string> url;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::vector<CalendarParticipant>> attendees;  // none: the event lists nobody
};

// The desktop's calendars. Any thread: the requests to the service run one at a time.
class CalendarStore {
public:
    // Bounds of one query's answer: the first occurrences of each event in the range, and of all.
    static constexpr std::size_t maxOccurrencesPerEvent = 500;
    static constexpr std::size_t maxEventsPerQuery = 5000;
    // Every occurrence carries its event's texts: of an event whose texts are this large, fewer
    // occurrences are taken (always its first one).
    static constexpr std::size_t maxTextBytesPerEvent = std::size_t(16) << 20;

    // What a request to a store whose reads were cancelled ends with: no answer, neither events
    // nor a refusal.
    struct Cancelled : std::runtime_error {
        Cancelled() : std::runtime_error("the calendar reads were cancelled") {}
    };

    // What a read ends with when the service failed it or could not be reached (it ended under the
    // reader, say): no answer either, the calendar being unknown rather than empty.
    struct Unanswered : std::runtime_error {
        explicit Unanswered(const std::string& why) : std::runtime_error("the calendar could not be read: " + why) {}
    };

    virtual ~CalendarStore() = default;
    // Opens the store; false when it cannot be reached. Blocks until it answers, or Cancelled.
    virtual bool requestFullAccessToEvents() = 0;
    // The occurrences of every calendar's events that overlap [from, to), ordered by start; of an
    // event that repeats more often, the first maxOccurrencesPerEvent, or as many of the first as
    // hold maxTextBytesPerEvent of its texts.
    // Cancelled when cancelReads() cut it short; Unanswered when the service failed it or could not
    // be reached.
    virtual std::vector<CalendarEvent> events(std::chrono::system_clock::time_point from,
                                              std::chrono::system_clock::time_point to) = 0;
    // At the quit: the requests waiting on the service end at once, and so do those made later
    // (a service that hangs would hold each one minutes). Any thread.
    virtual void cancelReads() {}
};

// Evolution Data Server through libecal: every enabled calendar source (the local one, and those
// GNOME Online Accounts adds). iCalendar to event values:
//   SUMMARY -> title, DTSTART/DTEND -> start/end (a DATE start -> allDay), STATUS:CANCELLED ->
//   cancelled, URL -> url, LOCATION -> location, DESCRIPTION -> notes, UID -> identifier;
//   ATTENDEE value -> url, CN -> name, CUTYPE INDIVIDUAL (or absent) -> person, UNKNOWN -> unknown,
//   ROOM/RESOURCE/GROUP -> room/resource/group, PARTSTAT -> status; the current user is the
//   attendee whose address is the calendar account's own address or one of `ownAddresses`.
class EDSCalendarStore final : public CalendarStore {
public:
    explicit EDSCalendarStore(std::vector<std::string> ownAddresses = {});
    // The user's own addresses asked of `ownAddresses` at every read of events.
    explicit EDSCalendarStore(std::function<std::vector<std::string>()> ownAddresses);
    ~EDSCalendarStore() override;
    bool requestFullAccessToEvents() override;
    std::vector<CalendarEvent> events(std::chrono::system_clock::time_point from,
                                      std::chrono::system_clock::time_point to) override;
    void cancelReads() override;
    void setOwnAddresses(std::vector<std::string> addresses);

    // Stores one VEVENT (iCalendar text) in the built-in local calendar, replacing one with the
    // same UID; one with a RECURRENCE-ID is that occurrence of the stored repeating event, moved or
    // changed. False with the reason in `error` when it fails.
    bool addEvent(const std::string& icalendar, std::string* error = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
