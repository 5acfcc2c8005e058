// The calendar reader: its rules over plain events, and over a private Evolution Data Server
// whose local calendar the test fills through libecal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Calendar/CalendarStore.h"
#include "Sonavel/Services/Agenda.h"
#include "tests/Sonavel/Session/AppStateFixture.h"
#include "tests/Sonavel/Session/PrivateDesktop.h"

namespace sonavel::test {
namespace {

using platform::CalendarParticipant;
using platform::ParticipantStatus;
using platform::ParticipantType;

CalendarEvent event(std::string title, Date start, double seconds, std::optional<std::string> location = {}) {
    CalendarEvent e;
    e.identifier = title;
    e.title = std::move(title);
    e.start = start;
    e.end = plus(start, seconds);
    e.location = std::move(location);
    return e;
}

TEST(AgendaRules, VideoLinksOfTheKnownServices) {
    const std::pair<const char*, bool> cases[] = {
        {"https://meet.google.com/abc-defg-hij", true},
        {"Entrar: https://us02web.zoom.us/j/81234567890?pwd=abc", true},
        {"https://zoom.us/my/ana.lima", true},
        {"https://ZOOM.US/J/81234567890", false},  // the search is case-sensitive
        {"https://zoom.us/", false},
        {"https://zoom.us/pricing", false},
        {"https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/0", true},
        {"https://teams.live.com/meet/9876543210", true},
        {"https://app.slack.com/huddle/T012AB3C4/C012AB3C4", true},
        {"https://app.slack.com/client/T012AB3C4/C012AB3C4", true},
        {"https://whereby.com/sala-da-equipe", true},
        {"https://empresa.webex.com/meet/ana.lima", true},
        {"https://empresa.webex.com/empresa/j.php?MTID=m123", true},
        {"https://example.com/meeting", false},
        {"Sala 3, segundo andar", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Agenda::hasVideoLink(text), expected) << text;

    CalendarEvent inNotes = event("Notas", now(), 600);
    inNotes.notes = "Pauta...\nhttps://meet.google.com/abc-defg-hij";
    EXPECT_TRUE(Agenda::hasVideo(inNotes));
    CalendarEvent inURL = event("Link", now(), 600);
    inURL.url = "https://zoom.us/j/123456";
    EXPECT_TRUE(Agenda::hasVideo(inURL));
    EXPECT_FALSE(Agenda::hasVideo(event("Nada", now(), 600, "Sala 3")));
}

TEST(AgendaRules, AttendeesFromParticipants) {
    CalendarEvent e = event("Pessoas", now(), 600);
    EXPECT_TRUE(Agenda::attendees(e).empty());
    e.attendees = std::vector<CalendarParticipant>{
        {"mailto:Ana.Lima@Example.COM", " \tAna Lima\t ", ParticipantType::person, ParticipantStatus::accepted, true},
        {"mailto:Bruno@X.com", "   ", ParticipantType::unknown, ParticipantStatus::pending, false},
        {std::nullopt, std::nullopt, ParticipantType::person, ParticipantStatus::pending, false},
        {"mailto:sala3@x.com", "Sala 3", ParticipantType::room, ParticipantStatus::accepted, false},
        {"mailto:projetor@x.com", "Projetor", ParticipantType::resource, ParticipantStatus::accepted, false},
        {"https://x.com/u/carla", "Carla\n", ParticipantType::person, ParticipantStatus::accepted, false},
        {"mailto:a%40b@x.com", std::nullopt, ParticipantType::person, ParticipantStatus::accepted, false},
        // As some calendar servers write the scheme.
        {"MAILTO:Dora@X.com", std::nullopt, ParticipantType::person, ParticipantStatus::accepted, false},
        {"Mailto:eva@x.com", "Eva", ParticipantType::person, ParticipantStatus::accepted, false},
        {"mailto", "Fábio", ParticipantType::person, ParticipantStatus::accepted, false},
        // A scheme with no address after it is no e-mail.
        {"mailto:", std::nullopt, ParticipantType::person, ParticipantStatus::accepted, false},
        {"MAILTO: \t", "  ", ParticipantType::person, ParticipantStatus::accepted, false},
        {"mailto:", "Gil", ParticipantType::person, ParticipantStatus::accepted, false},
    };
    const std::vector<Attendee> expected = {
        {"Ana Lima", std::string("ana.lima@example.com"), true},
        {"bruno@x.com", std::string("bruno@x.com"), false},
        {"Convidado", std::nullopt, false},
        {"Carla\n", std::nullopt, false},
        {"a%40b@x.com", std::string("a%40b@x.com"), false},
        {"dora@x.com", std::string("dora@x.com"), false},
        {"Eva", std::string("eva@x.com"), false},
        {"Fábio", std::nullopt, false},
        {"Convidado", std::nullopt, false},
        {"Convidado", std::nullopt, false},
        {"Gil", std::nullopt, false},
    };
    EXPECT_EQ(Agenda::attendees(e), expected);
}

// The desktop app reads the calendar in the user's locale; in a Turkish one the C library lowers
// no 'I', and the scheme and the addresses are still read as ASCII.
TEST(AgendaRules, AttendeesAreReadAlikeInATurkishLocale) {
    ProcessLocale locale("tr_TR.UTF-8");
    if (!locale.ok()) SONAVEL_SKIP_MISSING("localedef or the tr_TR locale sources (Debian's locales)");
    CalendarEvent e = event("Reunião", now(), 600);
    e.attendees = std::vector<CalendarParticipant>{
        {"MAILTO:IVAN.SILVA@EXAMPLE.COM", std::nullopt, ParticipantType::person, ParticipantStatus::accepted, false},
        {"mailto:Irene@Itau.com", "Irene", ParticipantType::person, ParticipantStatus::accepted, false},
    };
    const std::vector<Attendee> expected = {
        {"ivan.silva@example.com", std::string("ivan.silva@example.com"), false},
        {"Irene", std::string("irene@itau.com"), false},
    };
    EXPECT_EQ(Agenda::attendees(e), expected);
}

TEST(AgendaRules, CurrentPrefersVideoThenTheLatestStartWithinItsWindow) {
    auto calendar = std::make_shared<ListCalendar>();
    Agenda agenda(calendar);
    const Date t = at(1'900'000'000);
    EXPECT_FALSE(agenda.current(t)) << "no access";
    agenda.setGranted(true);

    struct Case {
        const char* name;
        std::vector<CalendarEvent> events;
        std::optional<std::string> chosen;
    };
    const std::string meet = "https://meet.google.com/abc-defg-hij";
    const Case cases[] = {
        {"starts exactly 600 s later", {event("A", plus(t, 600), 1800)}, "A"},
        {"starts 601 s later", {event("A", plus(t, 601), 1800)}, std::nullopt},
        {"ended exactly 300 s before", {event("A", plus(t, -1200), 900)}, "A"},
        {"ended 301 s before", {event("A", plus(t, -1201), 900)}, std::nullopt},
        {"two video meetings: the later start, though the earlier still runs",
         {event("Cedo", plus(t, -1800), 3600, meet), event("Tarde", plus(t, -300), 3600, meet)},
         "Tarde"},
        {"video beats a later plain event",
         {event("Vídeo", plus(t, -1800), 3600, meet), event("Sala", plus(t, -60), 3600, "Sala 3")},
         "Vídeo"},
        {"plain only when no video", {event("Sala", plus(t, -60), 3600, "Sala 3")}, "Sala"},
        {"equal starts keep the store's order",
         {event("Primeiro", plus(t, -60), 3600, meet), event("Segundo", plus(t, -60), 3600, meet)},
         "Primeiro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calendar->list = c.events;
        const auto chosen = agenda.current(t);
        EXPECT_EQ(chosen ? chosen->title : std::optional<std::string>(), c.chosen);
    }
}

// ------------------------------------------------------------------------------------------
// Over Evolution Data Server

std::string vevent(const std::string& uid, const std::string& body) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n" + body + "END:VEVENT\r\n";
}

// The meeting a recording started now begins with, the recording then stopped; none where it
// did not start.
std::optional<Meeting> meetingRecordedNow(AppState& s) {
    s.start("Zoom");
    if (!s.recording()) return std::nullopt;
    Meeting m = s.session()->meeting();
    s.stop(true);
    return m;
}

// A weekly call at 10:00 on 7 January 2030, with two attendees.
std::string weeklyWithBiaAndCaio() {
    return vevent("weekly", "DTSTART:20300107T100000Z\r\nDTEND:20300107T110000Z\r\n"
                            "SUMMARY:Semanal\r\nLOCATION:https://meet.google.com/abc-defg-hij\r\n"
                            "ATTENDEE;CN=Bia Prado:mailto:bia@example.com\r\n"
                            "ATTENDEE;CN=Caio Reis:mailto:caio@example.com\r\n");
}

TEST(AgendaOverTheCalendarStore, ReadsFiltersAndMapsTheLocalCalendar) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    auto store = std::make_shared<platform::EDSCalendarStore>(std::vector<std::string>{"Eu@Example.com"});
    Agenda agenda(store);
    ASSERT_TRUE(store->requestFullAccessToEvents());

    const char* people =
        "ATTENDEE;CN=Eu Mesmo;PARTSTAT=ACCEPTED:mailto:eu@example.com\r\n"
        "ATTENDEE;CN=Bia Prado;CUTYPE=INDIVIDUAL;PARTSTAT=DECLINED:mailto:BIA@example.com\r\n"
        "ATTENDEE;CUTYPE=ROOM;CN=Sala 3:mailto:sala3@example.com\r\n"
        "ATTENDEE;CUTYPE=UNKNOWN:mailto:convidado@example.com\r\n";
    const std::vector<std::string> events = {
        vevent("weekly", "DTSTART:20300107T100000Z\r\nDTEND:20300107T110000Z\r\nSUMMARY:Semanal\r\n"
                         "LOCATION:https://meet.google.com/abc-defg-hij\r\n" + std::string(people)),
        vevent("allday", "DTSTART;VALUE=DATE:20300107\r\nDTEND;VALUE=DATE:20300108\r\nSUMMARY:Feriado\r\n"),
        vevent("cancelled", "DTSTART:20300107T120000Z\r\nDTEND:20300107T130000Z\r\nSUMMARY:Cancelada\r\n"
                            "STATUS:CANCELLED\r\n"),
        vevent("declined", "DTSTART:20300107T140000Z\r\nDTEND:20300107T150000Z\r\nSUMMARY:Recusada\r\n"
                           "ATTENDEE;PARTSTAT=DECLINED:mailto:eu@example.com\r\n"
                           "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bia@example.com\r\n"),
        vevent("tentative", "DTSTART:20300107T160000Z\r\nDTEND:20300107T170000Z\r\nSUMMARY:Talvez\r\n"
                            "ATTENDEE;PARTSTAT=TENTATIVE:mailto:eu@example.com\r\n"),
        vevent("others-declined", "DTSTART:20300107T170000Z\r\nDTEND:20300107T173000Z\r\nSUMMARY:Sem mim\r\n"
                                  "ATTENDEE;PARTSTAT=DECLINED:mailto:bia@example.com\r\n"),
        vevent("repeating", "DTSTART:20300107T080000Z\r\nDTEND:20300107T081500Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
                            "SUMMARY:Daily\r\nDESCRIPTION:Link: https://zoom.us/j/123456789\r\n"),
        vevent("outside", "DTSTART:20300110T100000Z\r\nDTEND:20300110T110000Z\r\nSUMMARY:Fora\r\n"),
    };
    for (const auto& ics : events) {
        std::string error;
        ASSERT_TRUE(store->addEvent(ics, &error)) << error;
    }

    const Date from = *parseISO8601("2030-01-07T00:00:00Z");
    const Date to = *parseISO8601("2030-01-08T12:00:00Z");
    EXPECT_TRUE(agenda.events(from, to).empty()) << "not granted yet";
    agenda.setGranted(true);
    std::vector<std::string> titles;
    for (const auto& e : agenda.events(from, to)) titles.push_back(e.title.value_or("?"));
    EXPECT_EQ(titles, (std::vector<std::string>{"Daily", "Semanal", "Talvez", "Sem mim", "Daily"}));

    const auto all = agenda.events(from, to);
    const CalendarEvent& weekly = all[1];
    EXPECT_EQ(weekly.identifier, "weekly");
    EXPECT_EQ(weekly.start, *parseISO8601("2030-01-07T10:00:00Z"));
    EXPECT_EQ(weekly.end, *parseISO8601("2030-01-07T11:00:00Z"));
    EXPECT_TRUE(Agenda::hasVideo(weekly));
    EXPECT_TRUE(Agenda::hasVideo(all[0])) << "link in the description";
    EXPECT_EQ(all[0].identifier, all[4].identifier) << "occurrences share the identifier";
    EXPECT_NE(all[0].start, all[4].start);
    const std::vector<Attendee> expected = {
        {"Eu Mesmo", std::string("eu@example.com"), true},
        {"Bia Prado", std::string("bia@example.com"), false},
        {"convidado@example.com", std::string("convidado@example.com"), false},
    };
    EXPECT_EQ(Agenda::attendees(weekly), expected);

    // The recording that starts at 10:20 belongs to the video meeting of 10:00.
    const auto current = agenda.current(*parseISO8601("2030-01-07T10:20:00Z"));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->title, "Semanal");
    EXPECT_FALSE(agenda.current(*parseISO8601("2030-01-07T12:30:00Z"))) << "only the cancelled one runs then";
}

TEST(AgendaOverTheCalendarStore, TheOwnersEmailCountsFromTheMomentItIsSet) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    TempDir dir;
    platform::UserDefaults defaults(dir / "settings.json");
    Settings settings(defaults, dir.path().string(), "Eu Mesmo");
    auto store = std::make_shared<platform::EDSCalendarStore>(
        [&settings] { return std::vector<std::string>{settings.ownerEmail()}; });
    Agenda agenda(store);
    ASSERT_TRUE(store->requestFullAccessToEvents());
    agenda.setGranted(true);
    std::string error;
    ASSERT_TRUE(store->addEvent(vevent("owner-declined", "DTSTART:20300201T100000Z\r\nDTEND:20300201T110000Z\r\n"
                                                         "SUMMARY:Recusada por mim\r\n"
                                                         "ATTENDEE;PARTSTAT=DECLINED:MAILTO:Dono@Example.com\r\n"
                                                         "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bia@example.com\r\n"),
                                &error))
        << error;
    const Date from = *parseISO8601("2030-02-01T00:00:00Z");
    const Date to = *parseISO8601("2030-02-02T00:00:00Z");
    ASSERT_EQ(agenda.events(from, to).size(), 1u) << "nobody is the user yet";
    // Set in the settings (onboarding, or the sign-in) after the calendar was first read.
    settings.setOwnerEmail("dono@example.com");
    EXPECT_TRUE(agenda.events(from, to).empty()) << "the owner declined it";
}

// The owner's address and the invitation's are compared as ASCII in a Turkish locale too: a
// meeting the user declined stays hidden.
TEST(AgendaOverTheCalendarStore, TheUserIsFoundInATurkishLocale) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    ProcessLocale locale("tr_TR.UTF-8");
    if (!locale.ok()) SONAVEL_SKIP_MISSING("localedef or the tr_TR locale sources (Debian's locales)");
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    auto store = std::make_shared<platform::EDSCalendarStore>(std::vector<std::string>{"Igor.Lima@Example.com"});
    Agenda agenda(store);
    ASSERT_TRUE(store->requestFullAccessToEvents());
    agenda.setGranted(true);
    std::string error;
    ASSERT_TRUE(store->addEvent(vevent("declined", "DTSTART:20300301T100000Z\r\nDTEND:20300301T110000Z\r\n"
                                                   "SUMMARY:Recusada\r\n"
                                                   "ATTENDEE;PARTSTAT=DECLINED:MAILTO:IGOR.LIMA@EXAMPLE.COM\r\n"),
                                &error))
        << error;
    ASSERT_TRUE(store->addEvent(vevent("accepted", "DTSTART:20300301T120000Z\r\nDTEND:20300301T130000Z\r\n"
                                                   "SUMMARY:Aceita\r\n"
                                                   "ATTENDEE;PARTSTAT=ACCEPTED:mailto:igor.lima@example.com\r\n"),
                                &error))
        << error;
    const auto events = agenda.events(*parseISO8601("2030-03-01T00:00:00Z"), *parseISO8601("2030-03-02T00:00:00Z"));
    ASSERT_EQ(events.size(), 1u) << "the declined one is hidden";
    EXPECT_EQ(events[0].title, "Aceita");
    const std::vector<Attendee> expected = {{"igor.lima@example.com", std::string("igor.lima@example.com"), true}};
    EXPECT_EQ(Agenda::attendees(events[0]), expected);
}

// The session bus going away (restarted, or its daemon ended) while the app runs: the calendar
// stops answering, and the app, a recording in it, goes on.
void openTheCalendarThenEndItsBus() {
    // What this child starts stays off its pipe to the test: the bus's watcher, which outlives
    // the child, would keep the test waiting for the pipe's end.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    qtApp();
    PrivateBus bus;
    platform::EDSCalendarStore store;
    if (!bus.ok() || !store.requestFullAccessToEvents()) std::_Exit(2);
    std::string reply;  // "(uint32 1234,)"
    runCommand("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
               "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.DBus",
               &reply);
    // Held while it surely runs (it just answered): once it ended, its number may be another's.
    const HeldProcess daemon(std::atoi(reply.c_str() + std::min(reply.size(), reply.find(' ') + 1)), "dbus-daemon");
    if (!daemon.signal(SIGTERM)) std::_Exit(3);
    if (!pollUntil([&] { return !daemon.running(); }, std::chrono::seconds(20))) std::_Exit(4);
    // The closed connection is told on the main loop and on the registry's own.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::_Exit(0);
}

TEST(AgendaOverTheCalendarStore, TheAppOutlivesTheSessionBusGoingAway) {
    if (!haveProgram("dbus-daemon") || !haveProgram("gdbus") ||
        !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon, gdbus or the Evolution Data Server is not installed");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openTheCalendarThenEndItsBus(), ::testing::ExitedWithCode(0), "");
}

// The desktop's calendar store on a private bus and an agenda allowed to read it; `fill` stores
// events and says why one was refused (nothing when all were stored).
struct LocalCalendar {
    PrivateBus bus;
    std::shared_ptr<platform::EDSCalendarStore> store = std::make_shared<platform::EDSCalendarStore>();
    Agenda agenda{store};

    std::string fill(const std::vector<std::string>& events) {
        if (!bus.ok() || !store->requestFullAccessToEvents()) return "the calendar store did not open";
        agenda.setGranted(true);
        for (const auto& ics : events) {
            std::string error;
            if (!store->addEvent(ics, &error)) return error;
        }
        return {};
    }
};

// The calendar service's processes on the bus at `address` whose names begin with `prefix`.
std::vector<pid_t> calendarServiceProcesses(const std::string& address, const std::string& prefix = "evolution") {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        // Another test's service can end while it is looked at: its files then fail to read.
        std::string comm, environment;
        try {
            comm = readFile(entry.path() / "comm");
            if (comm.rfind(prefix, 0) != 0) continue;
            environment = readFile(entry.path() / "environ");
        } catch (const std::exception&) {
            continue;
        }
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        // The bus gives the services it starts its address with its id after a comma.
        const std::size_t at = environment.find("DBUS_SESSION_BUS_ADDRESS=" + address);
        const std::size_t end = at + std::string("DBUS_SESSION_BUS_ADDRESS=").size() + address.size();
        if (at == std::string::npos || (at > 0 && environment[at - 1] != '\n') ||
            (environment[end] != '\n' && environment[end] != ','))
            continue;
        found.push_back(pid);
    }
    return found;
}

// The calendar service's processes on the bus at `address`, stopped by a signal while this
// lives, as a service that hangs: it takes requests and answers none.
class FrozenCalendarService {
public:
    explicit FrozenCalendarService(const std::string& address) {
        for (const pid_t pid : calendarServiceProcesses(address))
            if (::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
    }
    ~FrozenCalendarService() { thaw(); }
    std::size_t processes() const { return stopped_.size(); }
    void thaw() {
        for (const pid_t pid : stopped_) ::kill(pid, SIGCONT);
        stopped_.clear();
    }

private:
    std::vector<pid_t> stopped_;
};

// The app's model over the real calendar: a recording started while the calendar service hangs
// starts at once with its own title, and one started while it answers takes the event's title and
// attendees as before.
TEST(AgendaOverTheCalendarStore, ARecordingStartsAtOnceWhileTheCalendarServiceHangs) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    ASSERT_EQ(calendar.fill({weeklyWithBiaAndCaio()}), "");
    struct Model : AppStateTest {
        void TestBody() override {}
    } f;
    f.SetUp();
    f.clock = *parseISO8601("2030-01-07T10:20:00Z");
    AppServices services = f.services();
    services.agenda = std::make_shared<Agenda>(calendar.store);
    services.agenda->setGranted(true);
    AppState& s = f.make(std::move(services));

    const std::optional<Meeting> answered = meetingRecordedNow(s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->title, "Semanal");
    EXPECT_EQ(answered->eventID, "weekly");
    EXPECT_EQ(answered->attendees.size(), 2u);

    {
        FrozenCalendarService frozen(calendar.bus.address());
        ASSERT_GT(frozen.processes(), 0u);
        Watchdog watchdog(std::chrono::seconds(120));
        for (int i = 0; i < 2; ++i) {
            watchdog.step("starting a recording while the calendar service hangs, " + std::to_string(i + 1));
            const std::optional<Meeting> hung = meetingRecordedNow(s);
            ASSERT_TRUE(hung) << "a recording must start whatever the calendar does";
            EXPECT_EQ(hung->title.rfind("Zoom ", 0), 0u) << hung->title;
            EXPECT_FALSE(hung->eventID);
            EXPECT_TRUE(hung->attendees.empty());
        }
        frozen.thaw();
        // Once the service answers this thread's read, the app's own reads have ended too: they
        // go one at a time.
        watchdog.step("reading the calendar once it answers again");
        EXPECT_EQ(calendar.store->events(f.clock, plus(f.clock, 60)).size(), 1u);
        watchdog.step("starting a recording once the calendar answers again");
        const std::optional<Meeting> again = meetingRecordedNow(s);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->title, "Semanal");
        EXPECT_EQ(again->attendees.size(), 2u);
    }
    f.TearDown();
}

// The model of a test over the real calendar of `calendar`, at `clock`; its access as given.
struct ModelOverTheCalendar : AppStateTest {
    ModelOverTheCalendar(std::shared_ptr<platform::EDSCalendarStore> store, const char* clockAt, bool granted) {
        SetUp();
        clock = *parseISO8601(clockAt);
        AppServices s = services();
        s.agenda = std::make_shared<Agenda>(std::move(store));
        s.agenda->setGranted(granted);
        make(std::move(s));
    }
    ~ModelOverTheCalendar() override { takeDown(); }
    void TestBody() override {}
    // Waits for the model's work and ends it.
    void takeDown() {
        if (std::exchange(down, true)) return;
        TearDown();
    }
    bool down = false;
};

// A quit while the calendar service hangs: the reads still out (a start's, the panel's, the
// watchdog's) end at once, rather than each when the bus gives up on it minutes later, and what
// the panel showed stays, a read cut short being no answer.
TEST(AgendaOverTheCalendarStore, AQuitWhileTheCalendarServiceHangsWaitsForNoneOfItsReads) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    ASSERT_EQ(calendar.fill({vevent("weekly", "DTSTART:20300107T100000Z\r\nDTEND:20300107T110000Z\r\n"
                                              "SUMMARY:Semanal\r\nLOCATION:https://meet.google.com/abc-defg-hij\r\n")}),
              "");
    {
        ModelOverTheCalendar f(calendar.store, "2030-01-07T09:30:00Z", true);
        AppState& s = *f.state;
        s.refreshNextEvent();
        s.waitForBackgroundWork();
        ASSERT_TRUE(s.upcomingEvent());
        EXPECT_EQ(s.upcomingEvent()->title, "Semanal");

        FrozenCalendarService frozen(calendar.bus.address());
        ASSERT_GT(frozen.processes(), 0u);
        Watchdog watchdog(std::chrono::seconds(60));
        watchdog.step("starting a recording while the calendar service hangs");
        s.start("Zoom");
        ASSERT_TRUE(s.recording());
        s.stop(true);
        // The panel's line is read again once the clock moved on.
        f.clock = plus(f.clock, 60);
        s.refreshNextEvent();
        s.watchdog();
        watchdog.step("quitting with the calendar's reads out");
        s.prepareToQuit();
        EXPECT_FALSE(s.waitForWorkBeforeExit());
        ASSERT_TRUE(s.upcomingEvent()) << "a read cut short must not clear what the panel shows";
        EXPECT_EQ(s.upcomingEvent()->title, "Semanal");
        watchdog.step("taking the model down");
        f.takeDown();
    }
}

// The calendar service ending under the app (it crashed, or an update restarted it): the app's
// connections to it answer no more. A read that fails is no answer, as one cut short: the panel's
// line stays and a recording starts with its own title. Once the service can start again, the
// next read connects to it anew and the calendar is read as before.
TEST(AgendaOverTheCalendarStore, AReadTheServiceFailsIsNoAnswerAndTheNextReadConnectsAgain) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !haveProgram("gdbus") ||
        !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon, gdbus or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    ASSERT_EQ(calendar.fill({weeklyWithBiaAndCaio()}), "");
    ModelOverTheCalendar f(calendar.store, "2030-01-07T09:30:00Z", true);
    AppState& s = *f.state;
    // The panel's line, read again once the clock moved on.
    const auto nextCallShown = [&]() -> std::optional<std::string> {
        f.clock = plus(f.clock, 60);
        s.refreshNextEvent();
        s.waitForBackgroundWork();
        return s.upcomingEvent() ? std::optional(s.upcomingEvent()->title) : std::nullopt;
    };
    ASSERT_EQ(nextCallShown(), "Semanal");

    // While this file stands in the runtime folder, where the bus looks first, the service cannot
    // start again.
    namespace fs = std::filesystem;
    const fs::path override =
        calendar.bus.home() / "run/dbus-1/services/org.gnome.evolution.dataserver.Calendar8.service";
    fs::create_directories(override.parent_path());
    writeFile(override, "[D-BUS Service]\nName=org.gnome.evolution.dataserver.Calendar8\nExec=/bin/false\n");
    const std::string reload =
        "timeout 20 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.ReloadConfig >/dev/null";
    ASSERT_EQ(runCommand(reload), 0);
    const std::vector<pid_t> service = calendarServiceProcesses(calendar.bus.address(), "evolution-calen");
    ASSERT_FALSE(service.empty());
    for (const pid_t pid : service) ::kill(pid, SIGKILL);
    ASSERT_TRUE(pollUntil([&] { return calendarServiceProcesses(calendar.bus.address(), "evolution-calen").empty(); },
                          std::chrono::seconds(30)));

    EXPECT_THROW(calendar.store->events(f.clock, plus(f.clock, 3600)), platform::CalendarStore::Unanswered)
        << "a read the service failed is no empty calendar";
    EXPECT_EQ(nextCallShown(), "Semanal") << "a failed read must not clear what the panel shows";
    f.clock = *parseISO8601("2030-01-07T10:20:00Z");
    const std::optional<Meeting> failed = meetingRecordedNow(s);
    ASSERT_TRUE(failed) << "a recording must start whatever the calendar does";
    EXPECT_EQ(failed->title.rfind("Zoom ", 0), 0u) << failed->title;

    fs::remove(override);
    ASSERT_EQ(runCommand(reload), 0);
    EXPECT_EQ(calendar.store->events(f.clock, plus(f.clock, 60)).size(), 1u) << "the service started again is read";
    const std::optional<Meeting> again = meetingRecordedNow(s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->title, "Semanal");
    EXPECT_EQ(again->attendees.size(), 2u);
    f.takeDown();
}

// The launch's request for calendar access, out when the quit comes, tells of no refusal.
TEST(AgendaOverTheCalendarStore, AccessAskedWhileTheCalendarServiceHangsIsNotRefusedByTheQuit) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    ASSERT_EQ(calendar.fill({}), "");
    {
        // A store of its own, not opened yet: its request waits on the service.
        ModelOverTheCalendar f(std::make_shared<platform::EDSCalendarStore>(), "2030-01-07T09:30:00Z", false);
        FrozenCalendarService frozen(calendar.bus.address());
        ASSERT_GT(frozen.processes(), 0u);
        Watchdog watchdog(std::chrono::seconds(60));
        watchdog.step("asking for calendar access while the calendar service hangs, then quitting");
        f.state->permissionsDone();
        f.state->prepareToQuit();
        f.state->waitForWorkBeforeExit();
        const auto titles = f.noticeTitles();
        EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sonavel: Sem acesso à agenda"), 0);
        watchdog.step("taking the model down");
        f.takeDown();
    }
}

TEST(AgendaOverTheCalendarStore, AnInviteRepeatingTooOftenIsReadInPartAndHidesNothingElse) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    Agenda& agenda = calendar.agenda;
    const std::vector<std::string> events = {
        vevent("flood", "DTSTART:20300107T070000Z\r\nDURATION:PT30S\r\nRRULE:FREQ=MINUTELY\r\nSUMMARY:Spam\r\n"),
        vevent("later", "DTSTART:20300107T110000Z\r\nDTEND:20300107T113000Z\r\nSUMMARY:Depois\r\n"
                        "LOCATION:https://meet.google.com/abc-defg-hij\r\n"),
        vevent("daily", "DTSTART:20300106T090000Z\r\nDTEND:20300106T093000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                        "SUMMARY:Diária\r\n"),
    };
    ASSERT_EQ(calendar.fill(events), "");
    // Twelve hours: 720 occurrences of the flood.
    const auto all = agenda.events(*parseISO8601("2030-01-07T07:00:00Z"), *parseISO8601("2030-01-07T19:00:00Z"));
    ASSERT_FALSE(all.empty());
    std::map<std::string, int> count;
    std::vector<std::string> others;
    for (const auto& e : all) {
        ++count[e.identifier.value_or("?")];
        if (e.identifier != "flood") others.push_back(e.title.value_or("?") + "@" + std::to_string(epochSeconds(e.start)));
    }
    EXPECT_EQ(std::size_t(count["flood"]), platform::CalendarStore::maxOccurrencesPerEvent);
    EXPECT_EQ(others, (std::vector<std::string>{
                          "Diária@" + std::to_string(epochSeconds(*parseISO8601("2030-01-07T09:00:00Z"))),
                          "Depois@" + std::to_string(epochSeconds(*parseISO8601("2030-01-07T11:00:00Z")))}));
    // In order of start, the flood's first occurrences first.
    EXPECT_EQ(all.front().start, *parseISO8601("2030-01-07T07:00:00Z"));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.start < b.start; }));
}

// Each occurrence carries its invite's texts: the first ones of a large invite are read, no more
// than a bounded weight of copies, and nothing else is hidden.
TEST(AgendaOverTheCalendarStore, ARepeatingInviteOfHugeTextsIsReadInPartWithinBoundedMemory) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    Agenda& agenda = calendar.agenda;
    // 4 MB of description after a meeting link, repeating every minute.
    const std::string description = "https://meet.google.com/abc-defg-hij " + std::string(std::size_t(4) << 20, 'x');
    const std::vector<std::string> events = {
        vevent("heavy", "DTSTART:20300107T070000Z\r\nDURATION:PT30S\r\nRRULE:FREQ=MINUTELY\r\nSUMMARY:Pesado\r\n"
                        "DESCRIPTION:" + description + "\r\n"),
        vevent("later", "DTSTART:20300107T110000Z\r\nDTEND:20300107T113000Z\r\nSUMMARY:Depois\r\n"),
        vevent("light", "DTSTART:20300107T080000Z\r\nDURATION:PT30S\r\nRRULE:FREQ=MINUTELY;COUNT=600\r\n"
                        "SUMMARY:Leve\r\nDESCRIPTION:poucas palavras\r\n"),
    };
    ASSERT_EQ(calendar.fill(events), "");
    const long before = peakResidentKilobytes();
    // Twelve hours: 720 occurrences of each, each holding the whole description, 2 GB in all.
    const auto all = agenda.events(*parseISO8601("2030-01-07T07:00:00Z"), *parseISO8601("2030-01-07T19:00:00Z"));
    const long grownMB = (peakResidentKilobytes() - before) / 1024;
    EXPECT_LT(grownMB, 300) << "reading the calendar grew the peak memory by " << grownMB << " MB";
    std::map<std::string, int> count;
    for (const auto& e : all) ++count[e.identifier.value_or("?")];
    EXPECT_GE(count["heavy"], 1);
    EXPECT_LE(std::size_t(count["heavy"]), platform::CalendarStore::maxTextBytesPerEvent / description.size());
    EXPECT_EQ(std::size_t(count["light"]), platform::CalendarStore::maxOccurrencesPerEvent);
    EXPECT_EQ(count["later"], 1);
    // The first occurrence is whole, its link found.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().identifier, "heavy");
    EXPECT_EQ(all.front().start, *parseISO8601("2030-01-07T07:00:00Z"));
    EXPECT_EQ(all.front().notes, description);
    EXPECT_TRUE(Agenda::hasVideo(all.front()));
}

TEST(AgendaOverTheCalendarStore, InvitesRepeatingEverySecondAreReadWithoutWaitingOnTheServer) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    Agenda& agenda = calendar.agenda;
    const std::vector<std::string> events = {
        // Since an hour before the range, and since a month before it (millions of occurrences
        // before the first one of the range, not walked through: read as the other).
        vevent("every-second", "DTSTART:20300107T060000Z\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:Spam\r\n"),
        vevent("for-a-month", "DTSTART:20291207T070000Z\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:Spam\r\n"),
        vevent("later", "DTSTART:20300107T110000Z\r\nDTEND:20300107T113000Z\r\nSUMMARY:Depois\r\n"),
    };
    ASSERT_EQ(calendar.fill(events), "");
    // Asking the server for the range made it expand each invite over all of it: minutes.
    const auto started = std::chrono::steady_clock::now();
    const auto all = agenda.events(*parseISO8601("2030-01-07T07:00:00Z"), *parseISO8601("2030-01-07T19:00:00Z"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    std::map<std::string, int> count;
    for (const auto& e : all) ++count[e.identifier.value_or("?")];
    EXPECT_EQ(std::size_t(count["every-second"]), platform::CalendarStore::maxOccurrencesPerEvent);
    EXPECT_EQ(std::size_t(count["for-a-month"]), platform::CalendarStore::maxOccurrencesPerEvent);
    EXPECT_EQ(count["later"], 1);
    EXPECT_EQ(all.front().start, *parseISO8601("2030-01-07T07:00:00Z"));
}

// Rules whose next occurrence the calendar library looks for second by second, minute by minute
// or hour by hour up to its own end of time: each held a read of the calendar for hours.
TEST(AgendaOverTheCalendarStore, RulesThatNeverMatchHoldNoReadOfTheCalendar) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    Agenda& agenda = calendar.agenda;
    const std::string daily = "DTSTART:20300106T090000Z\r\nDTEND:20300106T093000Z\r\n";
    const std::vector<std::string> events = {
        vevent("every-second-of-30-february", "DTSTART:20300107T070000Z\r\nDURATION:PT1S\r\n"
                                              "RRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\nSUMMARY:Nunca\r\n"),
        vevent("every-minute-of-30-february", "DTSTART:20300107T070000Z\r\nDURATION:PT30S\r\n"
                                              "RRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30\r\nSUMMARY:Nunca\r\n"),
        vevent("every-hour-of-31-april", "DTSTART:20300107T070000Z\r\nDURATION:PT30S\r\n"
                                         "RRULE:FREQ=HOURLY;BYMONTH=4;BYMONTHDAY=31\r\nSUMMARY:Nunca\r\n"),
        vevent("daily-but-an-exception-that-never-matches",
               daily + "RRULE:FREQ=DAILY;COUNT=3\r\nEXRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\nSUMMARY:Diária\r\n"),
        vevent("later", "DTSTART:20300107T110000Z\r\nDTEND:20300107T113000Z\r\nSUMMARY:Depois\r\n"),
    };
    ASSERT_EQ(calendar.fill(events), "");
    const Date seven = *parseISO8601("2030-01-07T07:00:00Z"), nine = *parseISO8601("2030-01-07T09:00:00Z"),
               eleven = *parseISO8601("2030-01-07T11:00:00Z");
    auto at = [](Date t) { return std::to_string(epochSeconds(t)); };
    Watchdog watchdog(std::chrono::seconds(240));
    watchdog.step("reading half a day of the calendar");
    const auto all = agenda.events(*parseISO8601("2030-01-07T07:00:00Z"), *parseISO8601("2030-01-07T19:00:00Z"));
    // Each rule's start is an occurrence of its own; the daily event loses none to its exception.
    std::vector<std::string> read;
    for (const auto& e : all) read.push_back(e.identifier.value_or("?") + "@" + at(e.start));
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"daily-but-an-exception-that-never-matches@" + at(nine),
                                              "every-hour-of-31-april@" + at(seven),
                                              "every-minute-of-30-february@" + at(seven),
                                              "every-second-of-30-february@" + at(seven),
                                              "later@" + at(eleven)}));
}

TEST(AgendaOverTheCalendarStore, MovedSkippedAndCancelledOccurrencesOfARepeatingEvent) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    Agenda& agenda = calendar.agenda;
    // Daily at 10:00 from Monday to Saturday; Sunday's is skipped (EXDATE).
    const std::string daily = "DTSTART:20300107T100000Z\r\nDTEND:20300107T103000Z\r\nRRULE:FREQ=DAILY;COUNT=7\r\n"
                              "EXDATE:20300113T100000Z\r\nSUMMARY:Diária\r\n";
    const std::vector<std::string> events = {
        vevent("daily", daily),
        // Tuesday's moved to 15:00 the same day.
        vevent("daily", "RECURRENCE-ID:20300108T100000Z\r\nDTSTART:20300108T150000Z\r\nDTEND:20300108T153000Z\r\n"
                        "SUMMARY:Diária (à tarde)\r\n"),
        // Wednesday's moved to the next month, outside the range read.
        vevent("daily", "RECURRENCE-ID:20300109T100000Z\r\nDTSTART:20300220T100000Z\r\nDTEND:20300220T103000Z\r\n"
                        "SUMMARY:Diária (adiada)\r\n"),
        // Thursday's cancelled.
        vevent("daily", "RECURRENCE-ID:20300110T100000Z\r\nDTSTART:20300110T100000Z\r\nDTEND:20300110T103000Z\r\n"
                        "SUMMARY:Diária\r\nSTATUS:CANCELLED\r\n"),
        // Friday's moved earlier, to Monday at 8:00.
        vevent("daily", "RECURRENCE-ID:20300111T100000Z\r\nDTSTART:20300107T080000Z\r\nDTEND:20300107T083000Z\r\n"
                        "SUMMARY:Diária (antecipada)\r\n"),
    };
    ASSERT_EQ(calendar.fill(events), "");
    auto read = [&](const char* from, const char* to) {
        std::vector<std::string> seen;
        for (const auto& e : agenda.events(*parseISO8601(from), *parseISO8601(to)))
            seen.push_back(e.title.value_or("?") + " " + iso8601String(e.start));
        return seen;
    };
    const std::vector<std::string> week = {
        "Diária (antecipada) 2030-01-07T08:00:00Z", "Diária 2030-01-07T10:00:00Z",
        "Diária (à tarde) 2030-01-08T15:00:00Z",    "Diária 2030-01-12T10:00:00Z",
    };
    EXPECT_EQ(read("2030-01-07T00:00:00Z", "2030-01-14T00:00:00Z"), week);
    // A range holding an old time only, or the new time only.
    EXPECT_TRUE(read("2030-01-09T09:00:00Z", "2030-01-09T12:00:00Z").empty());
    EXPECT_EQ(read("2030-02-20T00:00:00Z", "2030-02-21T00:00:00Z"),
              (std::vector<std::string>{"Diária (adiada) 2030-02-20T10:00:00Z"}));
    EXPECT_TRUE(read("2030-01-11T00:00:00Z", "2030-01-12T00:00:00Z").empty());
}

TEST(AgendaOverTheCalendarStore, TimesOutsideWhatAClockCountsAreReadWithoutOverflow) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    // Invites as other calendars write them: an end in the year 9999, a span from 1600, and a
    // moved occurrence whose old time is in 1600.
    const std::vector<std::string> events = {
        vevent("no-end", "DTSTART:20300107T100000Z\r\nDTEND:99991231T235959Z\r\nSUMMARY:Sem fim\r\n"),
        vevent("always", "DTSTART:16000101T000000Z\r\nDTEND:99991231T000000Z\r\nSUMMARY:Sempre\r\n"),
        vevent("daily", "DTSTART:20300107T080000Z\r\nDTEND:20300107T081500Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                        "SUMMARY:Diária\r\n"),
        vevent("daily", "RECURRENCE-ID:16000101T000000Z\r\nDTSTART:20300107T120000Z\r\nDTEND:20300107T121500Z\r\n"
                        "SUMMARY:Diária (movida)\r\n"),
    };
    ASSERT_EQ(calendar.fill(events), "");
    const Date from = *parseISO8601("2030-01-07T00:00:00Z");
    std::vector<std::string> titles;
    for (const auto& e : calendar.agenda.events(from, from + std::chrono::hours(24))) {
        titles.push_back(e.title.value_or("?"));
        // Ends that far away stay far away, after the start.
        if (e.identifier != "daily") {
            EXPECT_GT(e.end, *parseISO8601("2100-01-01T00:00:00Z")) << *e.title;
            EXPECT_LT(e.start, e.end) << *e.title;
        }
    }
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Diária", "Diária (movida)", "Sem fim", "Sempre"}));
    const auto current = calendar.agenda.current(*parseISO8601("2030-01-07T10:30:00Z"));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->title, "Sem fim");
}

// The machine's zone for one test, from before the calendar store starts; the previous one after.
class MachineZone {
public:
    explicit MachineZone(const char* zone) {
        if (const char* was = std::getenv("TZ")) was_ = was;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~MachineZone() {
        if (was_) setenv("TZ", was_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> was_;
};

std::vector<std::string> startsOf(const std::vector<CalendarEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e.title.value_or("?") + " " + iso8601String(e.start) + "-" + iso8601String(e.end));
    return out;
}

// Times that name no zone are the machine's local time, as the calendar apps that wrote them mean;
// the calls of a machine in Tokyo are hours before UTC's same clock time.
TEST(AgendaOverTheCalendarStore, FloatingTimesAreTheMachinesLocalTime) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    MachineZone zone("Asia/Tokyo");
    LocalCalendar calendar;
    const std::vector<std::string> events = {
        vevent("floating",
               "DTSTART:20300107T100000\r\nDTEND:20300107T110000\r\nSUMMARY:Flutuante\r\n"
               "LOCATION:https://meet.google.com/abc-defg-hij\r\n"),
        vevent("daily",
               "DTSTART:20300107T090000\r\nDTEND:20300107T093000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
               "SUMMARY:Diária\r\n"),
        vevent("sao-paulo",
               "DTSTART;TZID=America/Sao_Paulo:20300107T100000\r\n"
               "DTEND;TZID=America/Sao_Paulo:20300107T110000\r\nSUMMARY:De São Paulo\r\n"),
        vevent("utc", "DTSTART:20300107T100000Z\r\nDTEND:20300107T110000Z\r\nSUMMARY:UTC\r\n"),
    };
    ASSERT_EQ(calendar.fill(events), "");
    EXPECT_EQ(startsOf(calendar.agenda.events(*parseISO8601("2030-01-06T12:00:00Z"),
                                              *parseISO8601("2030-01-08T12:00:00Z"))),
              (std::vector<std::string>{"Diária 2030-01-07T00:00:00Z-2030-01-07T00:30:00Z",
                                        "Flutuante 2030-01-07T01:00:00Z-2030-01-07T02:00:00Z",
                                        "UTC 2030-01-07T10:00:00Z-2030-01-07T11:00:00Z",
                                        "De São Paulo 2030-01-07T13:00:00Z-2030-01-07T14:00:00Z",
                                        "Diária 2030-01-08T00:00:00Z-2030-01-08T00:30:00Z"}));
    // Asked for the hour around it alone, as the recording's window and the next call ask.
    EXPECT_EQ(startsOf(calendar.agenda.events(*parseISO8601("2030-01-07T00:45:00Z"),
                                              *parseISO8601("2030-01-07T01:45:00Z"))),
              (std::vector<std::string>{"Flutuante 2030-01-07T01:00:00Z-2030-01-07T02:00:00Z"}));
    const auto current = calendar.agenda.current(*parseISO8601("2030-01-07T01:10:00Z"));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->title, "Flutuante");
    const auto later = calendar.agenda.current(*parseISO8601("2030-01-07T10:20:00Z"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->title, "UTC");
}

// A floating daily call at 09:00 in Lisbon stays at 09:00 on the clock when summer time starts.
TEST(AgendaOverTheCalendarStore, AFloatingRepetitionFollowsTheMachinesSummerTime) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    MachineZone zone("Europe/Lisbon");
    LocalCalendar calendar;
    ASSERT_EQ(calendar.fill({vevent("daily",
                                    "DTSTART:20300330T090000\r\nDTEND:20300330T093000\r\n"
                                    "RRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Diária\r\n")}),
              "");
    EXPECT_EQ(startsOf(calendar.agenda.events(*parseISO8601("2030-03-29T00:00:00Z"),
                                              *parseISO8601("2030-04-03T00:00:00Z"))),
              (std::vector<std::string>{"Diária 2030-03-30T09:00:00Z-2030-03-30T09:30:00Z",
                                        "Diária 2030-03-31T08:00:00Z-2030-03-31T08:30:00Z",
                                        "Diária 2030-04-01T08:00:00Z-2030-04-01T08:30:00Z"}));
}

// Rules begun years before the range, with no count: what the range holds is the same whether
// the calendar walks them from their first start or not, across summer time, with dates, added
// and removed occurrences.
TEST(AgendaOverTheCalendarStore, RulesBegunLongAgoGiveTheOccurrencesOfTheRange) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    MachineZone zone("Europe/Lisbon");
    LocalCalendar calendar;
    struct Case {
        std::string title;
        std::string body;
        const char* from;
        const char* to;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"A cada três dias",
         "DTSTART:20200107T100000Z\r\nDTEND:20200107T101500Z\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\n"
         "EXDATE:20300111T100000Z\r\nRDATE:20300109T170000Z\r\nRDATE:20250101T170000Z\r\n",
         "2030-01-07T00:00:00Z", "2030-01-15T00:00:00Z",
         {"A cada três dias 2030-01-08T10:00:00Z-2030-01-08T10:15:00Z",
          "A cada três dias 2030-01-09T17:00:00Z-2030-01-09T17:15:00Z",
          "A cada três dias 2030-01-14T10:00:00Z-2030-01-14T10:15:00Z"}},
        {"Quinzenal",
         "DTSTART:20200106T140000Z\r\nDTEND:20200106T150000Z\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,FR\r\n",
         "2030-01-07T00:00:00Z", "2030-01-26T00:00:00Z",
         {"Quinzenal 2030-01-07T14:00:00Z-2030-01-07T15:00:00Z", "Quinzenal 2030-01-11T14:00:00Z-2030-01-11T15:00:00Z",
          "Quinzenal 2030-01-21T14:00:00Z-2030-01-21T15:00:00Z",
          "Quinzenal 2030-01-25T14:00:00Z-2030-01-25T15:00:00Z"}},
        // Begun in summer time, read across the start of another summer.
        {"Em Lisboa",
         "DTSTART;TZID=Europe/Lisbon:20200706T090000\r\nDTEND;TZID=Europe/Lisbon:20200706T093000\r\n"
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TH\r\n",
         "2030-03-25T00:00:00Z", "2030-04-05T00:00:00Z",
         {"Em Lisboa 2030-03-25T09:00:00Z-2030-03-25T09:30:00Z", "Em Lisboa 2030-03-28T09:00:00Z-2030-03-28T09:30:00Z",
          "Em Lisboa 2030-04-01T08:00:00Z-2030-04-01T08:30:00Z",
          "Em Lisboa 2030-04-04T08:00:00Z-2030-04-04T08:30:00Z"}},
        {"Segunda terça",
         "DTSTART:20200114T150000Z\r\nDTEND:20200114T153000Z\r\nRRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=2TU\r\n",
         "2030-01-01T00:00:00Z", "2030-06-01T00:00:00Z",
         {"Segunda terça 2030-01-08T15:00:00Z-2030-01-08T15:30:00Z",
          "Segunda terça 2030-03-12T15:00:00Z-2030-03-12T15:30:00Z",
          "Segunda terça 2030-05-14T15:00:00Z-2030-05-14T15:30:00Z"}},
        {"Dia 31", "DTSTART:20200131T120000Z\r\nDTEND:20200131T130000Z\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=31\r\n",
         "2030-01-15T00:00:00Z", "2030-06-15T00:00:00Z",
         {"Dia 31 2030-01-31T12:00:00Z-2030-01-31T13:00:00Z", "Dia 31 2030-03-31T12:00:00Z-2030-03-31T13:00:00Z",
          "Dia 31 2030-05-31T12:00:00Z-2030-05-31T13:00:00Z"}},
        // Years without a 29 February have no occurrence.
        {"29 de fevereiro", "DTSTART:20200229T080000Z\r\nDTEND:20200229T090000Z\r\nRRULE:FREQ=YEARLY\r\n",
         "2028-01-01T00:00:00Z", "2033-01-01T00:00:00Z",
         {"29 de fevereiro 2028-02-29T08:00:00Z-2028-02-29T09:00:00Z",
          "29 de fevereiro 2032-02-29T08:00:00Z-2032-02-29T09:00:00Z"}},
        // An occurrence begun before the range and still going on in it.
        {"Dez dias", "DTSTART:20200105T000000Z\r\nDTEND:20200115T000000Z\r\nRRULE:FREQ=YEARLY\r\n",
         "2030-01-10T00:00:00Z", "2030-01-12T00:00:00Z",
         {"Dez dias 2030-01-05T00:00:00Z-2030-01-15T00:00:00Z"}},
        // Ended years ago: an added occurrence stays.
        {"Terminou",
         "DTSTART:20200107T100000Z\r\nDTEND:20200107T103000Z\r\nRRULE:FREQ=DAILY;UNTIL=20250101T000000Z\r\n"
         "RDATE:20300108T100000Z\r\n",
         "2030-01-07T00:00:00Z", "2030-01-09T00:00:00Z", {"Terminou 2030-01-08T10:00:00Z-2030-01-08T10:30:00Z"}},
        {"Domingo", "DTSTART;VALUE=DATE:20200105\r\nDTEND;VALUE=DATE:20200106\r\nRRULE:FREQ=WEEKLY;BYDAY=SU\r\n",
         "2030-03-29T00:00:00Z", "2030-04-03T00:00:00Z", {"Domingo 2030-03-31T00:00:00Z-2030-03-31T23:00:00Z"}},
    };
    std::vector<std::string> events;
    for (const Case& c : cases) events.push_back(vevent(c.title, c.body + "SUMMARY:" + c.title + "\r\n"));
    ASSERT_EQ(calendar.fill(events), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The store itself: the agenda leaves days out.
        std::vector<CalendarEvent> read = calendar.store->events(*parseISO8601(c.from), *parseISO8601(c.to));
        std::erase_if(read, [&](const CalendarEvent& e) { return e.title != c.title; });
        EXPECT_EQ(startsOf(read), c.expected);
    }
}

// Rules matching one second or one minute a year, begun decades ago (one of them ended long ago):
// the calendar library walked each from its first start, a minute or more per read.
TEST(AgendaOverTheCalendarStore, SparseRulesBegunDecadesAgoHoldNoReadOfTheCalendar) {
    SONAVEL_IN_OWN_PROCESS();
    if (!haveProgram("dbus-daemon") || !std::filesystem::exists("/usr/libexec/evolution-calendar-factory"))
        SONAVEL_SKIP_MISSING("dbus-daemon or the Evolution Data Server is not installed");
    LocalCalendar calendar;
    const std::vector<std::string> events = {
        vevent("second", "DTSTART:19900107T100000Z\r\nDURATION:PT1H\r\n"
                         "RRULE:FREQ=SECONDLY;BYMONTH=1;BYMONTHDAY=7;BYHOUR=10;BYMINUTE=0;BYSECOND=0\r\n"
                         "SUMMARY:Anual\r\n"),
        vevent("older", "DTSTART:19750107T140000Z\r\nDURATION:PT1H\r\n"
                        "RRULE:FREQ=SECONDLY;BYMONTH=1;BYMONTHDAY=7;BYHOUR=14;BYMINUTE=0;BYSECOND=0\r\n"
                        "SUMMARY:Anual\r\n"),
        vevent("noon", "DTSTART:19800107T120000Z\r\nDURATION:PT1H\r\n"
                       "RRULE:FREQ=SECONDLY;BYMONTH=1;BYMONTHDAY=7;BYHOUR=12;BYMINUTE=0;BYSECOND=0\r\n"
                       "SUMMARY:Anual\r\n"),
        vevent("ended", "DTSTART:19900107T100000Z\r\nDURATION:PT1H\r\n"
                        "RRULE:FREQ=SECONDLY;UNTIL=20200101T000000Z;BYMONTH=1;BYMONTHDAY=7;BYHOUR=10;BYMINUTE=0;"
                        "BYSECOND=0\r\nSUMMARY:Acabou\r\n"),
        vevent("minute", "DTSTART:19710107T160000Z\r\nDURATION:PT1H\r\n"
                         "RRULE:FREQ=MINUTELY;BYMONTH=1;BYMONTHDAY=7;BYHOUR=16;BYMINUTE=0\r\nSUMMARY:Anual\r\n"),
    };
    ASSERT_EQ(calendar.fill(events), "");
    Watchdog watchdog(std::chrono::seconds(120));
    watchdog.step("reading half a day of the calendar");
    const auto all =
        calendar.agenda.events(*parseISO8601("2030-01-07T07:00:00Z"), *parseISO8601("2030-01-07T19:00:00Z"));
    EXPECT_EQ(startsOf(all), (std::vector<std::string>{"Anual 2030-01-07T10:00:00Z-2030-01-07T11:00:00Z",
                                                       "Anual 2030-01-07T12:00:00Z-2030-01-07T13:00:00Z",
                                                       "Anual 2030-01-07T14:00:00Z-2030-01-07T15:00:00Z",
                                                       "Anual 2030-01-07T16:00:00Z-2030-01-07T17:00:00Z"}));
}

}  // namespace
}  // namespace sonavel::test
