/*
 * Reads the user's calendars through a store and picks the event a recording belongs to. events
 * filters what the store returns; current narrows that to the events near a moment and ranks them,
 * with hasVideo searching their text for a meeting link. attendees turns an event's participants
 * into the application's own records. Until access is marked as granted, events returns nothing,
 * and so current finds nothing.
 */
#include "Sonavel/Services/Agenda.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Platform/Foundation/ASCII.h"
#include "Sonavel/Support/Settings.h"

namespace sonavel {

namespace {

// Meeting links of Google Meet, Zoom (meetings "/j/", personal rooms "/my/"), Microsoft Teams,
// Slack huddles and the Slack web app, Whereby rooms and Webex meetings. Case counts.
constexpr const char* videoPattern =
    "https?://("
    "meet\\.google\\.com/[a-z]{3,}-[a-z]{3,}-[a-z]{3,}"
    "|([a-zA-Z0-9-]+\\.)?zoom\\.us/(j|my)/[A-Za-z0-9._-]+"
    "|teams\\.microsoft\\.com/l/meetup-join/"
    "|teams\\.live\\.com/meet/"
    "|app\\.slack\\.com/(huddle|client)/"
    "|([a-zA-Z0-9-]+\\.)?slack\\.com/huddle/"
    "|whereby\\.com/[A-Za-z0-9._-]+"
    "|([a-zA-Z0-9-]+\\.)?webex\\.com/(meet/|join/|[A-Za-z0-9-]+/j\\.php|wbxmjs/joinservice/)"
    ")";

// Compiled once, on first use, and shared by every search; null when it does not compile, which
// hasVideoLink takes as no link found.
icu::RegexPattern* videoRegex() {
    static std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse;
        std::unique_ptr<icu::RegexPattern> p(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(videoPattern), 0, parse, status));
        return U_FAILURE(status) ? nullptr : std::move(p);
    }();
    return pattern.get();
}

std::string trimSpacesAndTabs(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    // Both ends are inclusive, hence the + 1: in "\t Ana " begin is 2 and end is 4, which gives 3
    // characters.
    return text.substr(begin, end - begin + 1);
}

}  // namespace

Agenda& Agenda::shared() {
    // The owner's e-mail counts as the user's own from the moment it is set, not from the next start.
    static Agenda agenda(std::make_shared<platform::EDSCalendarStore>(
        [] { return std::vector<std::string>{Settings::shared().ownerEmail()}; }));
    return agenda;
}

Agenda::Agenda(std::shared_ptr<platform::CalendarStore> store) : store_(std::move(store)) {}

std::vector<CalendarEvent> Agenda::events(Date from, Date to) {
    // No access looks the same to the caller as an empty calendar.
    if (!granted_ || !store_) return {};
    std::vector<CalendarEvent> kept;
    for (CalendarEvent& event : store_->events(from, to)) {
        if (event.allDay || event.status == platform::EventStatus::cancelled) continue;
        if (event.attendees) {
            auto me = std::find_if(event.attendees->begin(), event.attendees->end(),
                                   [](const platform::CalendarParticipant& p) { return p.isCurrentUser; });
            // Only the user's own refusal drops the event. One that lists no attendees, or does
            // not list the user, is kept.
            if (me != event.attendees->end() && me->status == platform::ParticipantStatus::declined) continue;
        }
        kept.push_back(std::move(event));
    }
    return kept;
}

std::optional<CalendarEvent> Agenda::current(Date t) {
    std::vector<CalendarEvent> candidates;
    // Reads from 3 hours before t to 15 minutes after it, wider than the limits below, which make
    // the real choice.
    for (CalendarEvent& event : events(addSeconds(t, -10'800), addSeconds(t, 900))) {
        // Both limits are inclusive. For t = 14:00, an event starting at 14:10 or one that ended
        // at 13:55 still counts; a second beyond either and it is dropped. This allows for a
        // recording started early or a meeting that runs over.
        if (addSeconds(event.start, -600) > t) continue;
        if (addSeconds(event.end, 300) < t) continue;
        candidates.push_back(std::move(event));
    }
    std::vector<std::pair<bool, CalendarEvent>> ranked;
    // The link search runs once per event here, not in each comparison of the sort. hasVideo still
    // sees the whole event: std::move is only a cast, and the contents move when the pair is
    // built, after both arguments are evaluated.
    for (auto& e : candidates) ranked.emplace_back(hasVideo(e), std::move(e));
    // A video meeting that began at 13:00 beats a plain event at 14:00; between two video meetings
    // the one at 14:00 wins. Equal starts keep the store's order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first;
        return epochSeconds(a.second.start) > epochSeconds(b.second.start);
    });
    if (ranked.empty()) return std::nullopt;
    return ranked.front().second;
}

std::vector<Attendee> Agenda::attendees(const CalendarEvent& event) {
    std::vector<Attendee> out;
    if (!event.attendees) return out;
    for (const auto& p : *event.attendees) {
        // A participant of unknown type is kept as a person; the other types are left out.
        if (p.type != platform::ParticipantType::person && p.type != platform::ParticipantType::unknown) continue;
        Attendee a;
        // The scheme in any case: some calendar servers write "MAILTO:".
        // A bare "mailto:" names no address: taken as one, the invitee would be named by nothing.
        if (p.url && platform::ascii::lower(p.url->substr(0, 7)) == "mailto:" && !trimSpacesAndTabs(p.url->substr(7)).empty())
            a.email = platform::ascii::lower(p.url->substr(7));
        // A name of spaces alone counts as missing, so the e-mail stands in for it, and
        // "Convidado" when there is none, so that no attendee is left nameless.
        const std::string name = p.name ? trimSpacesAndTabs(*p.name) : std::string();
        if (!name.empty()) a.name = name;
        else if (a.email) a.name = *a.email;
        else a.name = "Convidado";
        a.me = p.isCurrentUser;
        out.push_back(std::move(a));
    }
    return out;
}

bool Agenda::hasVideoLink(const std::string& text) {
    icu::RegexPattern* pattern = videoRegex();
    if (!pattern) return false;
    // Must outlive the matcher, which refers to this string instead of copying it.
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(u, status));
    if (U_FAILURE(status) || !matcher) return false;
    // find looks for a link anywhere in the text, not for a text that is a link as a whole. An
    // error during the search counts as no link.
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

bool Agenda::hasVideo(const CalendarEvent& event) {
    std::string joined;
    for (const auto* part : {&event.url, &event.location, &event.notes}) {
        if (!*part) continue;
        // No alternative of the pattern matches a space, so a link has to lie within one field;
        // without the separator, the end of one and the start of the next could read as a link
        // that neither holds.
        if (!joined.empty()) joined += ' ';
        joined += **part;
    }
    return hasVideoLink(joined);
}

}  // namespace sonavel
