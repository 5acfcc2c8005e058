#include "Platform/Calendar/CalendarStore.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include <libecal/libecal.h>

#include "Platform/Foundation/ASCII.h"

namespace platform {

namespace {

using Clock = std::chrono::system_clock;

std::string addressOf(const std::string& value) {
    std::string l = ascii::lower(value);
    if (l.rfind("mailto:", 0) == 0) l = l.substr(7);
    return l;
}

// An event may name any year from 1 to 9999, a clock's nanoseconds only about 1678 to 2262. Times
// are kept within 2^32 seconds (136 years) of 1970, so that they, the span between any two and a
// step of days from either are all countable.
constexpr time_t kFarthestSeconds = time_t(1) << 32;

Clock::time_point toTimePoint(ICalTime* t, ICalTimezone* fallback) {
    ICalTimezone* zone = i_cal_time_get_timezone(t);
    if (!zone && !i_cal_time_is_utc(t)) zone = fallback;
    const time_t seconds = i_cal_time_as_timet_with_zone(t, zone);
    return Clock::from_time_t(std::clamp(seconds, -kFarthestSeconds, kFarthestSeconds));
}

// The machine's zone, for the times that name none (floating times and dates): the one every local
// time of the app is read in, where the calendar library would take UTC. Null when the library
// knows no zone by that name.
ICalTimezone* machineZone() {
    GTimeZone* local = g_time_zone_new_local();
    std::string name = g_time_zone_get_identifier(local);
    g_time_zone_unref(local);
    // TZ may read ":Area/City" or name the zone's file.
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    if (const auto at = name.rfind("zoneinfo/"); at != std::string::npos) name.erase(0, at + 9);
    if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(name.c_str())) return zone;
    if (name == "UTC" || name == "Etc/UTC" || name == "UCT" || name == "Etc/UCT" || name == "Universal" ||
        name == "Zulu" || name == "GMT" || name == "Etc/GMT")
        return i_cal_timezone_get_utc_timezone();
    return nullptr;
}

// "20300107T100000Z", the calendar queries' time form.
std::string isoUTC(time_t t) {
    struct tm parts {};
    gmtime_r(&t, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
    return buffer;
}

std::optional<std::string> text(const char* value) {
    if (!value) return std::nullopt;
    return std::string(value);
}

// iCalendar's participant values mapped to the enumerations the reader tests.
ParticipantType typeOf(ICalParameterCutype cutype) {
    switch (cutype) {
        case I_CAL_CUTYPE_INDIVIDUAL:
        case I_CAL_CUTYPE_NONE:  // absent: INDIVIDUAL by the standard's default
            return ParticipantType::person;
        case I_CAL_CUTYPE_GROUP:
            return ParticipantType::group;
        case I_CAL_CUTYPE_RESOURCE:
            return ParticipantType::resource;
        case I_CAL_CUTYPE_ROOM:
            return ParticipantType::room;
        default:
            return ParticipantType::unknown;
    }
}

ParticipantStatus statusOf(ICalParameterPartstat partstat) {
    switch (partstat) {
        case I_CAL_PARTSTAT_NEEDSACTION:
            return ParticipantStatus::pending;
        case I_CAL_PARTSTAT_ACCEPTED:
            return ParticipantStatus::accepted;
        case I_CAL_PARTSTAT_DECLINED:
            return ParticipantStatus::declined;
        case I_CAL_PARTSTAT_TENTATIVE:
            return ParticipantStatus::tentative;
        case I_CAL_PARTSTAT_DELEGATED:
            return ParticipantStatus::delegated;
        default:
            return ParticipantStatus::unknown;
    }
}

struct Connected {
    ECalClient* client = nullptr;
    std::vector<std::string> ownAddresses;  // the account's own addresses, lower case
};

struct Collect {
    std::vector<CalendarEvent>* out;
    const Connected* calendar;
    const std::vector<std::string>* extraAddresses;
    ICalTimezone* fallback;
    // Of the component being expanded: how many of its occurrences were taken, and the starts of
    // its occurrences that a detached (modified) instance replaces.
    std::size_t taken = 0;
    std::size_t takenBytes = 0;
    const std::vector<time_t>* replaced = nullptr;
};

// What an occurrence holds of its event's texts. An invite of a 4 MB description repeating each
// minute made every question asked of half a day's calendar hold 2 GB of copies of it.
std::size_t textBytes(const CalendarEvent& e) {
    std::size_t bytes = 0;
    for (const auto* t : {&e.identifier, &e.title, &e.location, &e.notes, &e.url})
        if (*t) bytes += (*t)->size();
    if (e.attendees)
        for (const auto& p : *e.attendees)
            bytes += sizeof p + (p.url ? p.url->size() : 0) + (p.name ? p.name->size() : 0);
    return bytes;
}

gboolean onInstance(ICalComponent* comp, ICalTime* start, ICalTime* end, gpointer data, GCancellable*, GError**) {
    auto* c = static_cast<Collect*>(data);
    if (c->replaced && !c->replaced->empty()) {
        const time_t at = Clock::to_time_t(toTimePoint(start, c->fallback));
        if (std::find(c->replaced->begin(), c->replaced->end(), at) != c->replaced->end()) return TRUE;
    }
    // An invite that repeats every second would otherwise give tens of thousands of occurrences
    // per query (and as many copies of the event); the first ones of the range are what any
    // question asked of the calendar needs.
    if (c->taken >= CalendarStore::maxOccurrencesPerEvent || c->out->size() >= CalendarStore::maxEventsPerQuery)
        return FALSE;
    ++c->taken;
    CalendarEvent e;
    e.identifier = text(i_cal_component_get_uid(comp));
    e.title = text(i_cal_component_get_summary(comp));
    e.allDay = i_cal_time_is_date(start);
    e.start = toTimePoint(start, c->fallback);
    e.end = end ? toTimePoint(end, c->fallback) : e.start;
    if (i_cal_component_get_status(comp) == I_CAL_STATUS_CANCELLED) e.status = EventStatus::cancelled;
    else if (i_cal_component_get_status(comp) == I_CAL_STATUS_CONFIRMED) e.status = EventStatus::confirmed;
    else if (i_cal_component_get_status(comp) == I_CAL_STATUS_TENTATIVE) e.status = EventStatus::tentative;
    e.location = text(i_cal_component_get_location(comp));
    e.notes = text(i_cal_component_get_description(comp));
    if (ICalProperty* url = i_cal_component_get_first_property(comp, I_CAL_URL_PROPERTY)) {
        e.url = text(i_cal_property_get_url(url));
        g_object_unref(url);
    }

    ECalComponent* ecomp = e_cal_component_new_from_icalcomponent(i_cal_component_clone(comp));
    if (ecomp) {
        if (e_cal_component_has_attendees(ecomp)) {
            std::vector<CalendarParticipant> people;
            GSList* list = e_cal_component_get_attendees(ecomp);
            for (GSList* l = list; l; l = l->next) {
                auto* a = static_cast<ECalComponentAttendee*>(l->data);
                CalendarParticipant p;
                p.url = text(e_cal_component_attendee_get_value(a));
                p.name = text(e_cal_component_attendee_get_cn(a));
                p.type = typeOf(e_cal_component_attendee_get_cutype(a));
                p.status = statusOf(e_cal_component_attendee_get_partstat(a));
                if (p.url) {
                    const std::string address = addressOf(*p.url);
                    auto mine = [&](const std::string& own) { return !own.empty() && own == address; };
                    p.isCurrentUser = std::any_of(c->calendar->ownAddresses.begin(), c->calendar->ownAddresses.end(), mine) ||
                                      std::any_of(c->extraAddresses->begin(), c->extraAddresses->end(), mine);
                }
                people.push_back(std::move(p));
            }
            g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(e_cal_component_attendee_free));
            e.attendees = std::move(people);
        }
        g_object_unref(ecomp);
    }
    const std::size_t bytes = textBytes(e);
    if (c->taken > 1 && c->takenBytes + bytes > CalendarStore::maxTextBytesPerEvent) return FALSE;
    c->takenBytes += bytes;
    c->out->push_back(std::move(e));
    return TRUE;
}

// The zone of a component's time `kind` (its start, its end): its own, the calendar's definition
// of its TZID, or the calendar's default for a floating time; none for UTC.
ICalTimezone* zoneOfTime(ICalComponent* comp, ICalPropertyKind kind, ICalTime* time, ECalClient* client,
                         GCancellable* cancellable, ICalTimezone* fallback) {
    if (i_cal_time_is_utc(time)) return nullptr;
    if (ICalTimezone* own = i_cal_time_get_timezone(time)) return own;
    ICalTimezone* zone = nullptr;
    if (ICalProperty* property = i_cal_component_get_first_property(comp, kind)) {
        if (ICalParameter* tzid = i_cal_property_get_first_parameter(property, I_CAL_TZID_PARAMETER)) {
            if (const char* name = i_cal_parameter_get_tzid(tzid))
                zone = e_cal_client_tzlookup_cb(name, client, cancellable, nullptr);
            g_object_unref(tzid);
        }
        g_object_unref(property);
    }
    return zone ? zone : fallback;
}

ICalTimezone* zoneOfStart(ICalComponent* comp, ICalTime* start, ECalClient* client, GCancellable* cancellable,
                          ICalTimezone* fallback) {
    return zoneOfTime(comp, I_CAL_DTSTART_PROPERTY, start, client, cancellable, fallback);
}

// Where the occurrences of an event's repetition rule stand against a range: `tooMany` when more
// than a bounded number of steps come before the range's end (the rule repeats every few seconds
// for months, say), else the start of the `n`th one that starts at or after `from`, if there is
// such a one before `until`.
struct RuleCount {
    bool tooMany = false;
    std::optional<time_t> nthStart;
};

// The library looks for a rule's next occurrence step by step up to its own end of time, and
// checks the rule's end at each step: an invite repeating every second of 30 February, or every
// minute of it, held a read for hours. A rule read for a range ends a little past it
// (the margin covers a start in any zone, or a date); what comes later is never read. The
// component is the query's own copy.
void boundRules(ICalComponent* comp, time_t until) {
    constexpr time_t margin = 2 * 86'400;
    const time_t bound = until > kFarthestSeconds - margin ? kFarthestSeconds : until + margin;
    ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
    for (const ICalPropertyKind kind : {I_CAL_RRULE_PROPERTY, I_CAL_EXRULE_PROPERTY}) {
        for (ICalProperty* property = i_cal_component_get_first_property(comp, kind); property;
             property = i_cal_component_get_next_property(comp, kind)) {
            ICalRecurrence* rule =
                kind == I_CAL_RRULE_PROPERTY ? i_cal_property_get_rrule(property) : i_cal_property_get_exrule(property);
            // A counted rule is left as it is: the library expands one given both ends wrongly.
            if (rule && i_cal_recurrence_get_count(rule) == 0) {
                ICalTime* own = i_cal_recurrence_get_until(rule);
                if (!own || i_cal_time_is_null_time(own) || i_cal_time_as_timet_with_zone(own, utc) > bound) {
                    ICalTime* end = i_cal_time_new_from_timet_with_zone(bound, FALSE, utc);
                    i_cal_recurrence_set_until(rule, end);
                    g_object_unref(end);
                    if (kind == I_CAL_RRULE_PROPERTY) i_cal_property_set_rrule(property, rule);
                    else i_cal_property_set_exrule(property, rule);
                }
                if (own) g_object_unref(own);
            }
            if (rule) g_object_unref(rule);
            g_object_unref(property);
        }
    }
}

// The calendar library walks a rule from the event's first start: a rule that matches one second a
// year, begun decades ago, held a read for a minute. The query's copy of such an event starts
// instead at an occurrence of its rule a little before the range (before it by more than the
// event lasts), so that what the range holds is the same. Counted rules are left as they are (the
// count runs from the first start), and so are events with an exception rule.
void advanceStart(ICalComponent* comp, time_t from, ECalClient* client, GCancellable* cancellable,
                  ICalTimezone* fallback) {
    if (i_cal_component_count_properties(comp, I_CAL_RRULE_PROPERTY) != 1 ||
        i_cal_component_count_properties(comp, I_CAL_EXRULE_PROPERTY) != 0)
        return;
    ICalProperty* ruleProperty = i_cal_component_get_first_property(comp, I_CAL_RRULE_PROPERTY);
    ICalRecurrence* rule = i_cal_property_get_rrule(ruleProperty);
    g_object_unref(ruleProperty);
    ICalProperty* startProperty = i_cal_component_get_first_property(comp, I_CAL_DTSTART_PROPERTY);
    ICalTime* start = i_cal_component_get_dtstart(comp);
    ICalTime* end = i_cal_component_get_dtend(comp);
    auto release = [&] {
        if (rule) g_object_unref(rule);
        if (startProperty) g_object_unref(startProperty);
        if (start) g_object_unref(start);
        if (end) g_object_unref(end);
    };
    // A position within each period (BYSETPOS) is counted over the whole period: a start midway
    // through one would change which occurrence it picks.
    if (!rule || i_cal_recurrence_get_count(rule) != 0 ||
        i_cal_recurrence_get_by_set_pos(rule, 0) != I_CAL_RECURRENCE_ARRAY_MAX || !startProperty || !start ||
        i_cal_time_is_null_time(start)) {
        release();
        return;
    }
    const bool date = i_cal_time_is_date(start);
    ICalTimezone* zone = zoneOfStart(comp, start, client, cancellable, fallback);
    const time_t first = i_cal_time_as_timet_with_zone(start, zone);
    // How long each occurrence lasts, as the library reckons it from DTEND (a DURATION stays
    // as it is).
    const bool hasEnd = end && !i_cal_time_is_null_time(end);
    // DTEND's own zone or TZID, which need not be DTSTART's.
    ICalTimezone* endZone =
        hasEnd ? zoneOfTime(comp, I_CAL_DTEND_PROPERTY, end, client, cancellable, fallback) : nullptr;
    const time_t lasts = hasEnd ? i_cal_time_as_timet_with_zone(end, endZone) - first : 0;
    ICalDuration* duration = i_cal_component_get_duration(comp);
    const time_t declared = duration ? std::max<time_t>(0, i_cal_duration_as_int(duration)) : 0;
    if (duration) g_object_unref(duration);
    constexpr time_t margin = 2 * 86'400;
    const time_t target = from - margin - std::max<time_t>({lasts, declared, 0});
    if (target - first < 2 * margin) {
        release();
        return;
    }
    // A rule that ended before the target adds nothing to the range: its copy repeats no more.
    if (ICalTime* until = i_cal_recurrence_get_until(rule)) {
        const bool ended = !i_cal_time_is_null_time(until) &&
                           i_cal_time_as_timet_with_zone(until, i_cal_time_is_utc(until) ? nullptr : zone) < target;
        g_object_unref(until);
        if (ended) {
            ICalProperty* p = i_cal_component_get_first_property(comp, I_CAL_RRULE_PROPERTY);
            i_cal_component_remove_property(comp, p);
            g_object_unref(p);
            release();
            return;
        }
    }
    // The last occurrence before the target: looked for from a day before it, then further back
    // for rules that match seldom. The library only lets a rule of no count start midway.
    std::optional<time_t> chosenAt;
    ICalTime* chosen = nullptr;
    for (const time_t back : {time_t(86'400), time_t(31 * 86'400), time_t(366 * 86'400), time_t(1461 * 86'400),
                              time_t(3653 * 86'400)}) {
        if (target - back <= first) break;
        ICalRecurIterator* it = i_cal_recur_iterator_new(rule, start);
        if (!it) break;
        ICalTime* from_ =
            i_cal_time_new_from_timet_with_zone(target - back, date, zone ? zone : i_cal_timezone_get_utc_timezone());
        // The iterator reads the start in DTSTART's own terms.
        if (!i_cal_time_is_utc(start)) i_cal_time_set_timezone(from_, i_cal_time_get_timezone(start));
        const bool moved = i_cal_recur_iterator_set_start(it, from_) != 0;
        g_object_unref(from_);
        if (moved) {
            for (long steps = 0; steps < 200'000; ++steps) {
                ICalTime* next = i_cal_recur_iterator_next(it);
                if (!next || i_cal_time_is_null_time(next)) {
                    if (next) g_object_unref(next);
                    break;
                }
                const time_t t = i_cal_time_as_timet_with_zone(next, zone);
                if (t >= target) {
                    g_object_unref(next);
                    break;
                }
                if (t > first) {
                    if (chosen) g_object_unref(chosen);
                    chosen = next;
                    chosenAt = t;
                } else {
                    g_object_unref(next);
                }
            }
        }
        g_object_unref(it);
        if (!moved || chosen) break;
    }
    if (chosen) {
        // The new start keeps DTSTART's form (its TZID, or Z, or a date): the iterator's own time.
        i_cal_time_set_timezone(chosen, i_cal_time_get_timezone(start));
        i_cal_property_set_dtstart(startProperty, chosen);
        if (hasEnd) {
            ICalTime* newEnd = date ? i_cal_time_clone(chosen) : nullptr;
            if (date) {
                // Whole days, whatever the clock did between them.
                i_cal_time_adjust(newEnd, int((i_cal_time_as_timet(end) - i_cal_time_as_timet(start)) / 86'400), 0, 0,
                                  0);
            } else {
                newEnd = i_cal_time_new_from_timet_with_zone(*chosenAt + lasts, FALSE,
                                                             i_cal_time_is_utc(end) ? i_cal_timezone_get_utc_timezone()
                                                                                    : endZone);
                if (!i_cal_time_is_utc(end)) i_cal_time_set_timezone(newEnd, i_cal_time_get_timezone(end));
            }
            if (ICalProperty* p = i_cal_component_get_first_property(comp, I_CAL_DTEND_PROPERTY)) {
                i_cal_property_set_dtend(p, newEnd);
                g_object_unref(p);
            }
            g_object_unref(newEnd);
        }
        g_object_unref(chosen);
    }
    release();
}

// The calendar library makes every occurrence of its range before handing any over, in a time
// that grows much faster than their number (minutes for a day of an invite that repeats every
// second): its range is cut at the last occurrence taken, and a rule too dense to count is not
// expanded at all.
RuleCount countRule(ICalComponent* comp, time_t from, time_t until, std::size_t n, ECalClient* client,
                    GCancellable* cancellable, ICalTimezone* fallback) {
    RuleCount out;
    ICalProperty* property = i_cal_component_get_first_property(comp, I_CAL_RRULE_PROPERTY);
    if (!property) return out;
    ICalRecurrence* rule = i_cal_property_get_rrule(property);
    g_object_unref(property);
    ICalTime* start = i_cal_component_get_dtstart(comp);
    if (!rule || !start || i_cal_time_is_null_time(start)) {
        if (rule) g_object_unref(rule);
        if (start) g_object_unref(start);
        return out;
    }
    ICalTimezone* zone = zoneOfStart(comp, start, client, cancellable, fallback);
    if (ICalRecurIterator* it = i_cal_recur_iterator_new(rule, start)) {
        std::size_t counted = 0;
        out.tooMany = true;
        for (long steps = 0; steps < 500'000; ++steps) {
            ICalTime* next = i_cal_recur_iterator_next(it);
            const bool done = !next || i_cal_time_is_null_time(next);
            const time_t t = done ? 0 : i_cal_time_as_timet_with_zone(next, zone);
            if (next) g_object_unref(next);
            if (done || t >= until || (t >= from && ++counted == n)) {
                out.tooMany = false;
                if (!done && t < until && counted == n) out.nthStart = t;
                break;
            }
        }
        g_object_unref(it);
    }
    g_object_unref(rule);
    g_object_unref(start);
    return out;
}

// One registry for the process, kept to its end: it runs a thread of its own whose D-Bus objects
// are only let go with the process.
ESourceRegistry* sharedRegistry(GCancellable* cancellable) {
    static std::mutex mutex;
    static ESourceRegistry* registry = nullptr;
    std::lock_guard guard(mutex);
    if (!registry) {
        GError* error = nullptr;
        // GLib ends the whole process when its session-bus connection closes; a recording must
        // outlive a restart of the bus, so the calendar's connection only stops answering. The
        // connection is held for the process, as the registry is: GLib keeps it only while someone
        // holds it, and the registry's own request would otherwise get a new one that ends the
        // process again.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error))
            g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_clear_error(&error);
        registry = e_source_registry_new_sync(cancellable, &error);
        g_clear_error(&error);
    }
    return registry;
}

}  // namespace

struct EDSCalendarStore::Impl {
    std::mutex mutex;
    std::vector<std::string> ownAddresses;
    std::function<std::vector<std::string>()> ownAddressSource;
    ESourceRegistry* registry = nullptr;
    std::vector<Connected> calendars;
    ECalClient* builtin = nullptr;
    bool opened = false;
    // Every request to the service passes it: cancelled, they all end at once (see cancelReads).
    GCancellable* cancellable = g_cancellable_new();

    ~Impl() {
        close();
        g_object_unref(cancellable);
    }

    bool cancelled() const { return g_cancellable_is_cancelled(cancellable); }
    bool read(time_t start, time_t end, std::vector<CalendarEvent>& out, std::string* why, bool skipFailing);

    void close() {
        for (auto& c : calendars) g_object_unref(c.client);
        calendars.clear();
        builtin = nullptr;
        registry = nullptr;
        opened = false;
    }

    ECalClient* connect(ESource* source) {
        GError* error = nullptr;
        // A wait of 0 never returns on this server; (guint32)-1 connects without waiting for
        // the backend to come online.
        EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1),
                                                    cancellable, &error);
        if (!client) {
            g_clear_error(&error);
            return nullptr;
        }
        return E_CAL_CLIENT(client);
    }

    bool open() {
        if (opened) return true;
        registry = sharedRegistry(cancellable);
        if (!registry) return false;
        ESource* builtinSource = e_source_registry_ref_builtin_calendar(registry);
        GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
        for (GList* l = sources; l && !cancelled(); l = l->next) {
            auto* source = static_cast<ESource*>(l->data);
            ECalClient* client = connect(source);
            if (!client) continue;
            if (ICalTimezone* zone = machineZone()) e_cal_client_set_default_timezone(client, zone);
            Connected c{client, {}};
            gchar* address = nullptr;
            if (e_client_get_backend_property_sync(E_CLIENT(client), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &address,
                                                   cancellable, nullptr) &&
                address) {
                gchar** parts = g_strsplit(address, ",", -1);
                for (gchar** p = parts; *p; ++p) {
                    const std::string a = addressOf(g_strstrip(*p));
                    if (!a.empty()) c.ownAddresses.push_back(a);
                }
                g_strfreev(parts);
            }
            g_free(address);
            if (builtinSource && e_source_equal(source, builtinSource)) builtin = client;
            calendars.push_back(std::move(c));
        }
        g_list_free_full(sources, g_object_unref);
        if (builtinSource) g_object_unref(builtinSource);
        // Cut short, the list is not the user's calendars: nothing of it is kept.
        opened = !cancelled() && (builtin != nullptr || !calendars.empty());
        if (!opened) close();
        return opened;
    }
};

EDSCalendarStore::EDSCalendarStore(std::vector<std::string> ownAddresses) : impl_(std::make_unique<Impl>()) {
    setOwnAddresses(std::move(ownAddresses));
}

EDSCalendarStore::EDSCalendarStore(std::function<std::vector<std::string>()> ownAddresses)
    : impl_(std::make_unique<Impl>()) {
    impl_->ownAddressSource = std::move(ownAddresses);
}

EDSCalendarStore::~EDSCalendarStore() = default;

void EDSCalendarStore::setOwnAddresses(std::vector<std::string> addresses) {
    std::lock_guard guard(impl_->mutex);
    impl_->ownAddresses.clear();
    for (auto& a : addresses)
        if (!a.empty()) impl_->ownAddresses.push_back(addressOf(a));
}

bool EDSCalendarStore::requestFullAccessToEvents() {
    std::lock_guard guard(impl_->mutex);
    const bool opened = impl_->open();
    if (impl_->cancelled()) throw Cancelled();
    return opened;
}

void EDSCalendarStore::cancelReads() { g_cancellable_cancel(impl_->cancellable); }

// The occurrences of every connected calendar's events that overlap [start, end) (and a little
// around it), added to `out`; false, with the service's reason in `why`, when a request to a
// calendar failed: what was read is then no answer. With `skipFailing`, a calendar whose request
// fails is left out and the read is an answer while any calendar answered.
bool EDSCalendarStore::Impl::read(time_t start, time_t end, std::vector<CalendarEvent>& out, std::string* why,
                                  bool skipFailing) {
    bool failed = false;
    std::size_t failing = 0;
    // The server places a floating time in a zone of its own, up to 14 hours from the machine's:
    // it is asked for a day more on either side, and what lies outside the range is left out below.
    constexpr time_t aDay = 86400;
    const std::string inRange = "(occur-in-time-range? (make-time \"" + isoUTC(start - aDay) +
                                "\") (make-time \"" + isoUTC(end + aDay) + "\"))";
    // The server answers a range question by expanding each repeating event over the whole range
    // (minutes for one that repeats every second): it is asked by range for single events only, and
    // for the repeating ones whole, which are expanded here, each up to its bound.
    const std::string singles = "(and (not (has-recurrences?)) " + inRange + ")";
    ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
    ICalTime* rangeStart = i_cal_time_new_from_timet_with_zone(start, FALSE, utc);
    ICalTime* rangeEnd = i_cal_time_new_from_timet_with_zone(end, FALSE, utc);
    for (const Connected& calendar : calendars) {
        // Each event is expanded on its own, so that one of them cannot flood the answer: the
        // client's own expansion makes every occurrence of every event before handing any over.
        GSList* comps = nullptr;
        GSList* repeating = nullptr;
        GError* error = nullptr;
        if (!e_cal_client_get_object_list_sync(calendar.client, singles.c_str(), &comps, cancellable, &error) ||
            !e_cal_client_get_object_list_sync(calendar.client, "(has-recurrences?)", &repeating, cancellable,
                                               &error)) {
            if (why && error) *why = error->message;
            g_clear_error(&error);
            g_slist_free_full(comps, g_object_unref);
            ++failing;
            if (skipFailing && !cancelled()) continue;
            failed = true;
            break;
        }
        // The detached instances of the repeating events, wherever they were moved to: each takes
        // the place of one occurrence, which must not show at its old time.
        GString* ofThoseEvents = g_string_new("(or");
        std::size_t masters = 0;
        for (GSList* l = repeating; l; l = l->next) {
            const char* uid = i_cal_component_get_uid(static_cast<ICalComponent*>(l->data));
            if (!uid) continue;
            g_string_append(ofThoseEvents, " (uid? ");
            e_sexp_encode_string(ofThoseEvents, uid);
            g_string_append(ofThoseEvents, ")");
            ++masters;
        }
        g_string_append(ofThoseEvents, ")");
        GSList* instances = nullptr;
        // Without them, a moved occurrence would show at its old time as well.
        if (masters > 0 &&
            !e_cal_client_get_object_list_sync(calendar.client, ofThoseEvents->str, &instances, cancellable, &error)) {
            if (why && error) *why = error->message;
            g_clear_error(&error);
            g_string_free(ofThoseEvents, TRUE);
            g_slist_free_full(repeating, g_object_unref);
            g_slist_free_full(comps, g_object_unref);
            ++failing;
            if (skipFailing && !cancelled()) continue;
            failed = true;
            break;
        }
        g_string_free(ofThoseEvents, TRUE);
        comps = g_slist_concat(comps, repeating);
        ICalTimezone* fallback = e_cal_client_get_default_timezone(calendar.client);
        // Occurrences that a detached instance (same UID, with RECURRENCE-ID) replaces.
        std::map<std::string, std::vector<time_t>> detached;
        for (GSList* l = instances; l; l = l->next) {
            auto* comp = static_cast<ICalComponent*>(l->data);
            ICalProperty* property = i_cal_component_get_first_property(comp, I_CAL_RECURRENCEID_PROPERTY);
            if (!property) continue;
            g_object_unref(property);
            ICalTime* rid = i_cal_component_get_recurrenceid(comp);
            const char* uid = i_cal_component_get_uid(comp);
            if (rid && uid) detached[uid].push_back(Clock::to_time_t(toTimePoint(rid, fallback)));
            if (rid) g_object_unref(rid);
        }
        g_slist_free_full(instances, g_object_unref);
        static const std::vector<time_t> none;
        for (GSList* l = comps; l && !cancelled(); l = l->next) {
            auto* comp = static_cast<ICalComponent*>(l->data);
            Collect collect{&out, &calendar, &ownAddresses, fallback};
            ICalProperty* rid = i_cal_component_get_first_property(comp, I_CAL_RECURRENCEID_PROPERTY);
            const char* uid = i_cal_component_get_uid(comp);
            const auto replaced = uid && !rid ? detached.find(uid) : detached.end();
            collect.replaced = replaced == detached.end() ? &none : &replaced->second;
            if (rid) g_object_unref(rid);
            boundRules(comp, end);
            advanceStart(comp, start, calendar.client, cancellable, fallback);
            const RuleCount rule = countRule(comp, start, end, CalendarStore::maxOccurrencesPerEvent, calendar.client,
                                             cancellable, fallback);
            if (rule.tooMany) continue;
            ICalTime* until = rule.nthStart ? i_cal_time_new_from_timet_with_zone(*rule.nthStart + 1, FALSE, utc) : rangeEnd;
            e_cal_recur_generate_instances_sync(comp, rangeStart, until, onInstance, &collect, e_cal_client_tzlookup_cb,
                                                calendar.client, fallback, cancellable, &error);
            if (until != rangeEnd) g_object_unref(until);
            g_clear_error(&error);
        }
        g_slist_free_full(comps, g_object_unref);
    }
    g_object_unref(rangeStart);
    g_object_unref(rangeEnd);
    if (skipFailing) return !failed && (failing == 0 || failing < calendars.size());
    return !failed;
}

std::vector<CalendarEvent> EDSCalendarStore::events(Clock::time_point from, Clock::time_point to) {
    // Asked outside the lock: the source may take locks of its own.
    std::optional<std::vector<std::string>> current;
    if (impl_->ownAddressSource) current = impl_->ownAddressSource();
    if (current) setOwnAddresses(std::move(*current));
    std::lock_guard guard(impl_->mutex);
    const time_t start = Clock::to_time_t(from);
    time_t end = Clock::to_time_t(to);
    if (end <= start) end = start + 1;
    std::vector<CalendarEvent> out;
    std::string why = "the calendar service cannot be reached";
    // A connection whose request failed answers no more (the service ended under it, or was
    // started anew, and the calendars it had opened went with it): the read is made once more
    // over connections made now, which also starts the service again.
    bool read = impl_->open() && impl_->read(start, end, out, &why, false);
    if (!read && !impl_->cancelled()) {
        impl_->close();
        out.clear();
        // Over new connections, one calendar that still fails (a broken source) does not hide
        // the others' events: the read is no answer only when none of them answered.
        read = impl_->open() && impl_->read(start, end, out, &why, true);
    }
    // Cut short, what was read may lack calendars, events or their zones: it is no answer.
    if (impl_->cancelled()) throw Cancelled();
    // Nor is a read the service failed: the calendar is unknown, not empty. The next read connects
    // again.
    if (!read) {
        impl_->close();
        throw Unanswered(why);
    }
    // Instances come out per calendar; the reader works in order of start.
    std::stable_sort(out.begin(), out.end(),
                     [](const CalendarEvent& a, const CalendarEvent& b) { return a.start < b.start; });
    // Overlap with [from, to): generation may add neighbours that only touch the range.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const CalendarEvent& e) { return !(e.start < to && (e.end > from || e.start >= from)); }),
              out.end());
    return out;
}

bool EDSCalendarStore::addEvent(const std::string& icalendar, std::string* error) {
    std::lock_guard guard(impl_->mutex);
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!impl_->open() || !impl_->builtin) return fail("o calendário local não abriu");
    ICalComponent* comp = i_cal_component_new_from_string(icalendar.c_str());
    if (!comp) return fail("iCalendar inválido");
    GError* err = nullptr;
    gchar* uid = nullptr;
    ICalProperty* rid = i_cal_component_get_first_property(comp, I_CAL_RECURRENCEID_PROPERTY);
    bool ok = false;
    if (rid) {
        // One occurrence of a stored repeating event, moved or changed: stored beside it.
        g_object_unref(rid);
        ok = e_cal_client_modify_object_sync(impl_->builtin, comp, E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE,
                                             impl_->cancellable, &err);
    } else {
        ok = e_cal_client_create_object_sync(impl_->builtin, comp, E_CAL_OPERATION_FLAG_NONE, &uid, impl_->cancellable,
                                             &err);
        if (!ok && g_error_matches(err, E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_ID_ALREADY_EXISTS)) {
            g_clear_error(&err);
            ok = e_cal_client_modify_object_sync(impl_->builtin, comp, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE,
                                                 impl_->cancellable, &err);
        }
    }
    g_free(uid);
    g_object_unref(comp);
    if (!ok) {
        const std::string why = err ? err->message : "falha ao gravar o evento";
        g_clear_error(&err);
        return fail(why);
    }
    return true;
}

}  // namespace platform
