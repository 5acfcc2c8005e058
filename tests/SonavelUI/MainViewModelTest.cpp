/*
 * Checks the functions that decide what the main window shows: whether the user counts as signed
 * in, which pane opens, and the texts, marks, chips and day groups of the meetings. Most tests run
 * a table of cases through one function and compare the result with the exact Portuguese text or
 * enum value. Meetings come from withID and are then changed field by field, so a later check in a
 * test often rests on what earlier lines left in the same object. ViewerZone changes the time zone
 * of the whole process, for the C library and ICU together, and puts it back when its scope ends.
 */
#include <gtest/gtest.h>

#include <unicode/timezone.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MainViewModel.h"
#include "UITest.h"

namespace sonavel {
namespace {

using std::chrono::seconds;

// Local midnight of today, minus whole days, plus some hours.
Date localDay(int daysAgo, double hours) {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // mktime normalizes the fields, so the day of the month may drop to zero or below: on the 3rd,
    // 40 days ago gives day -37, which becomes the right date in an earlier month. The -1 for
    // tm_isdst makes it work out summer time for that date instead of reusing today's. The hours
    // are added as elapsed seconds (14.5 becomes 52200), so on a day when the clocks change the
    // wall time can differ from the number given.
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mday -= daysAgo;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
           seconds(static_cast<long long>(hours * 3600));
}

// The default start is evaluated at each call, so two meetings made without a date can differ
// slightly in their start.
Meeting withID(const std::string& id, Date started = sonavel::now()) {
    Meeting m;
    m.id = id;
    m.startedAt = started;
    return m;
}

TEST(SignedInTest, NeedsTheAccountIdFirstAndThenTheToken) {
    struct Case {
        std::optional<std::string> uid;
        std::optional<std::string> token;
        bool signedIn;
        bool tokenRead;
    } cases[] = {
        {std::nullopt, std::string("refresh"), false, false},  // a token left behind without an account
        {std::string("u1"), std::nullopt, false, true},
        {std::string("u1"), std::string("refresh"), true, true},
        {std::nullopt, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        bool read = false;
        const bool result = signedInTest([&] { return c.uid; },
                                         [&] {
                                             // Records that the token was asked for. With no
                                             // account id the answer is already no, and the token
                                             // source must not be called at all, even when it
                                             // holds a token.
                                             read = true;
                                             return c.token;
                                         });
        EXPECT_EQ(result, c.signedIn) << c.uid.value_or("-") << " " << c.token.value_or("-");
        EXPECT_EQ(read, c.tokenRead);
    }
}

TEST(DetailChoice, FollowsSelectionLiveRecordingAndList) {
    // The id "a" stands at 0 and 2, so the cases can tell the first match from the last.
    const std::vector<Meeting> list = {withID("a"), withID("b"), withID("a")};
    struct Case {
        std::optional<std::string> selection, live;
        DetailKind kind;
        std::size_t index;
    } cases[] = {
        {std::nullopt, std::string("a"), DetailKind::empty, 0},  // no selection: the greeting, even recording
        {std::string("r"), std::string("r"), DetailKind::live, 0},
        {std::string("a"), std::string("r"), DetailKind::meeting, 0},  // the first of that id
        {std::string("b"), std::nullopt, DetailKind::meeting, 1},
        {std::string("gone"), std::nullopt, DetailKind::empty, 0},  // deleted or searched away
        {std::string("a"), std::string("a"), DetailKind::live, 0},  // the live view wins over the stored row
    };
    for (const Case& c : cases) {
        const DetailChoice choice = detailChoice(c.selection, c.live, list);
        EXPECT_EQ(choice.kind, c.kind) << c.selection.value_or("-");
        // The index means something only for a stored meeting; the zeros in the other rows are
        // fillers and are not compared.
        if (c.kind == DetailKind::meeting) {
            EXPECT_EQ(choice.index, c.index);
        }
    }
    // When the window first appears, a recording in progress is selected before the first meeting
    // of the list; with neither, nothing is selected.
    EXPECT_EQ(selectionOnAppear(std::string("r"), list), "r");
    EXPECT_EQ(selectionOnAppear(std::nullopt, list), "a");
    EXPECT_EQ(selectionOnAppear(std::nullopt, {}), std::nullopt);
}

TEST(Duration, WholeMinutesAtLeastOne) {
    const Date start = dateFromEpochSeconds(1'900'000'000);
    // Seconds are cut down to whole minutes and then raised to at least one: 119 s gives 1, 120 s
    // gives 2, 2759 s gives 45, and an end 300 s before the start still gives 1. The ended cases
    // pass a current time equal to the start, which shows that a stored end is used instead of it.
    struct Case {
        std::optional<double> endAfter;
        double nowAfter;
        int minutes;
    } cases[] = {
        {30.0, 0, 1}, {119.0, 0, 1}, {120.0, 0, 2}, {-300.0, 0, 1},
        {45 * 60 + 59.0, 0, 45}, {std::nullopt, 600, 10},  // running: up to now
        {7200.0, 0, 120},
    };
    for (const Case& c : cases) {
        Meeting m = withID("x", start);
        if (c.endAfter) m.endedAt = dateFromEpochSeconds(1'900'000'000 + *c.endAfter);
        EXPECT_EQ(durationMinutes(m, dateFromEpochSeconds(1'900'000'000 + c.nowAfter)), c.minutes)
            << c.endAfter.value_or(-1);
    }
    // A pulled meeting whose times lie five centuries apart: farther than a clock's difference
    // holds, it once wrapped around to a negative length.
    Meeting far = withID("far", *parseISO8601("1700-01-01T00:00:00Z"));
    // The two dates lie 270 and 230 years from 1970, and a signed 64-bit count of nanoseconds
    // reaches about 292 years, so each fits but their difference does not. The expected value is
    // 500 years of 365 days plus 121 leap days, 182621 days of 1440 minutes.
    far.endedAt = parseISO8601("2200-01-01T00:00:00Z");
    EXPECT_EQ(durationMinutes(far, start), 262'974'240);
    far.endedAt.reset();  // still running, as read: up to now
    // From 1700 to the start time in 2030 is about 330 years, again past that reach, so the
    // expected length is worked out from epoch seconds as doubles.
    EXPECT_EQ(durationMinutes(far, start), int((1'900'000'000.0 - epochSeconds(far.startedAt)) / 60));
}

TEST(RowSubtitle, LengthPeopleAndApplication) {
    const Date start = dateFromEpochSeconds(1'900'000'000);
    auto make = [&](double minutes, std::vector<Attendee> people, std::optional<std::string> app) {
        Meeting m = withID("x", start);
        // Fractions of a minute survive as seconds: 1.5 becomes 90 s, which the subtitle then
        // shows as 1 min.
        m.endedAt = start + seconds(static_cast<long long>(minutes * 60));
        m.attendees = std::move(people);
        m.app = std::move(app);
        return m;
    };
    const Attendee me{"Ana Lima", std::string("ana@x.com"), true};
    // The people part leaves the user out. Two attendees with one recognised as the user give the
    // other's first name; otherwise the count is one less than the list, so five entries read "4
    // pessoas" and two marked ones "1 pessoa". A lone user adds nothing, and the sources "manual"
    // and "cli" are not named.
    struct Case {
        Meeting meeting;
        std::string owner;
        std::string subtitle;
    } cases[] = {
        {make(45, {me, {"Bruno Carvalho", std::nullopt, std::nullopt}}, "Zoom"), "", "45 min · Bruno · Zoom"},
        {make(120, {me, me, me, me, me}, "manual"), "", "120 min · 4 pessoas"},
        {make(1.5, {}, "cli"), "", "1 min"},
        {make(10, {me, {"Carla Maria Souza", std::nullopt, std::nullopt}}, std::nullopt), "", "10 min · Carla"},
        // Neither marked: the owner's e-mail, in other letter case, marks the user.
        {make(10, {{"Ana Lima", std::string("ANA@X.com"), std::nullopt}, {"Diego", std::nullopt, std::nullopt}},
              std::nullopt),
         "ana@x.com", "10 min · Diego"},
        {make(10, {me, me}, std::nullopt), "", "10 min · 1 pessoa"},
        // No owner e-mail: an attendee without the mark is the other person.
        {make(10, {{"Ana Lima", std::string("ana@x.com"), std::nullopt}, me}, std::nullopt), "", "10 min · Ana"},
        {make(10, {me}, "Zoom"), "", "10 min · Zoom"},
        {make(10, {me, {"Élio", std::nullopt, std::nullopt}, me}, std::nullopt), "", "10 min · 2 pessoas"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rowSubtitle(c.meeting, c.owner, start), c.subtitle) << c.subtitle;
}

TEST(RowMark, FirstThatApplies) {
    Meeting done = withID("x");
    done.status = MeetingStatus::done;
    Meeting exported = done;
    exported.mnemarDocID = 3;
    // Each copy keeps what the one before it had, so this meeting is done, exported and in error
    // at once. Only such overlaps prove which mark wins; a meeting with a single trait would pass
    // in any order.
    Meeting erred = exported;
    erred.error = "falhou";
    Meeting failed = done;
    // Made from the plain finished meeting, so it carries no error text: the failed status alone
    // must bring the warning.
    failed.status = MeetingStatus::failed;
    EXPECT_EQ(rowMark(done, false), RowMark::none);
    EXPECT_EQ(rowMark(exported, false), RowMark::mnemar);
    EXPECT_EQ(rowMark(erred, false), RowMark::warning);  // an error text wins over the green dot
    EXPECT_EQ(rowMark(failed, false), RowMark::warning);
    EXPECT_EQ(rowMark(erred, true), RowMark::spinner);   // busy wins over everything
}

TEST(GroupByDay, AdjacentDaysMergeAndTheRecordingIsLeftOut) {
    test::ensureApplication();
    // A fixed noon, handed to the grouping as the current time, keeps "Hoje" and "Ontem"
    // independent of the hour at which the test runs.
    const Date now = localDay(0, 12);
    const std::vector<Meeting> newestFirst = {
        withID("t2", localDay(0, 11)), withID("t1", localDay(0, 8)), withID("live", localDay(0, 7)),
        withID("y1", localDay(1, 20)), withID("o1", localDay(40, 9)), withID("o2", localDay(40, 8)),
    };
    const auto sections = groupByDay(newestFirst, std::string("live"), now);
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].day, "Hoje");
    // Items are positions in the list passed in, not in the filtered one. The recording at
    // position 2 is skipped without renumbering, which is why the oldest section holds 4 and 5.
    EXPECT_EQ(sections[0].items, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(sections[1].day, "Ontem");
    // This date moves with the day of the run, so the expected title is computed rather than
    // written out.
    EXPECT_EQ(sections[2].day, dayTitle(localDay(40, 9), now));
    EXPECT_EQ(sections[2].items, (std::vector<std::size_t>{4, 5}));

    // Best match first: runs of one day each make a section, so a title can come back.
    const std::vector<Meeting> byMatch = {withID("a", localDay(0, 9)), withID("b", localDay(1, 9)),
                                          withID("c", localDay(1, 8)), withID("d", localDay(0, 8))};
    // The days run today, yesterday, yesterday, today. Only neighbours are merged, which gives
    // three sections and keeps the order of the matches.
    const auto runs = groupByDay(byMatch, std::nullopt, now);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].day, "Hoje");
    EXPECT_EQ(runs[1].items, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(runs[2].day, "Hoje");
    EXPECT_TRUE(groupByDay({}, std::nullopt, now).empty());
}

TEST(MeetingHeaderModel, PeopleChipsAndMenu) {
    Meeting m = withID("x");
    // Replaces the attendees of the shared meeting at each call. After the last call, with zero,
    // the rest of the test works on a meeting without people.
    auto people = [&](int n) {
        m.attendees.assign(std::size_t(n), Attendee{"Pessoa", std::nullopt, std::nullopt});
        return headerPeople(m);
    };
    EXPECT_EQ(people(7).avatars, 6u);
    EXPECT_EQ(people(7).more, "+1");
    EXPECT_EQ(people(6).avatars, 6u);
    EXPECT_EQ(people(6).more, std::nullopt);
    EXPECT_EQ(people(0).avatars, 0u);

    // An empty text stands for no chip at all, as with a missing source or "cli".
    struct SourceCase {
        std::optional<std::string> app;
        std::optional<std::string> text, icon;
    } sources[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::string("cli"), std::nullopt, std::nullopt},
        {std::string("manual"), std::string("Gravação manual"), std::string("mic")},
        {std::string("Zoom"), std::string("Zoom"), std::string("video")},
    };
    for (const SourceCase& c : sources) {
        m.app = c.app;
        const auto chip = sourceChip(m);
        EXPECT_EQ(chip.has_value(), c.text.has_value()) << c.app.value_or("-");
        if (chip) {
            EXPECT_EQ(chip->text, *c.text);
            EXPECT_EQ(chip->icon, c.icon);
        }
    }

    m.status = MeetingStatus::done;
    m.mnemarDocID = 5;
    // The second argument tells that the meeting is being processed now. It wins over the document
    // id, which is still set here.
    EXPECT_EQ(statusChip(m, true)->text, "Processando");  // processing hides the export chip
    EXPECT_EQ(statusChip(m, false)->text, "No mnemar");
    EXPECT_EQ(statusChip(m, false)->tint, Theme::green);
    m.status = MeetingStatus::processing;
    EXPECT_EQ(statusChip(m, false)->text, "Processando");  // by status alone
    m.status = MeetingStatus::done;
    m.mnemarDocID.reset();
    EXPECT_FALSE(statusChip(m, false));

    EXPECT_FALSE(audioChip(m));
    // Builds the menu anew from the meeting as it is at the call, so the changes between the
    // checks count. An action absent from the menu also reads as not enabled.
    auto enabled = [&](HeaderAction action) {
        for (const auto& item : headerMenu(m))
            if (item.action == action) return item.enabled;
        return false;
    };
    EXPECT_TRUE(enabled(HeaderAction::reprocess));
    m.audioDeleted = true;
    EXPECT_EQ(audioChip(m)->text, "Áudio apagado");
    EXPECT_FALSE(enabled(HeaderAction::reprocess));
    EXPECT_TRUE(enabled(HeaderAction::redoNotes));
    const auto menu = headerMenu(m);
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_TRUE(menu.back().destructive && menu.back().separatorBefore);
    EXPECT_EQ(menu.back().title, "Apagar reunião");

    m.notes = "digitado";
    EXPECT_EQ(notesToCopy(m), "digitado");
    m.enhancedNotes = "";
    EXPECT_EQ(notesToCopy(m), "");  // present but empty: no fallback
}

// TZ as the app would find it at its start: the C library and ICU each read it afresh, ICU by
// its own host detection. The process's own zone is put back the same way afterwards.
class ViewerZone {
public:
    explicit ViewerZone(const char* tz) {
        // The old value is copied before use() runs, because setenv may invalidate the pointer
        // that getenv returned. An unset TZ leaves was_ empty, and the destructor then unsets the
        // variable again instead of storing an empty one.
        if (const char* was = std::getenv("TZ")) was_ = was;
        use(tz);
    }
    ~ViewerZone() {
        if (was_) use(was_->c_str());
        else use(nullptr);
    }
    // A copy would restore the zone a second time, at the end of its own scope.
    ViewerZone(const ViewerZone&) = delete;
    ViewerZone& operator=(const ViewerZone&) = delete;

private:
    static void use(const char* tz) {
        // The order matters: both readers take TZ from the environment, so it is set before tzset
        // and before ICU's detection. adoptDefault takes ownership of the detected zone, so it is
        // not deleted here.
        if (tz) setenv("TZ", tz, 1);
        else unsetenv("TZ");
        tzset();
        icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
    }
    std::optional<std::string> was_;
};

Date utc(int y, int mo, int d, int h, int mi) { return test::utcDate(y, mo, d, h, mi); }

TEST(ViewerDay, TimesDaysTitlesAndTheHeaderAgreeUnderZonesGivenAsOffsetsAndRules) {
    test::ensureApplication();
    // In a TZ rule the offset counts westward, so "<-03>3" is three hours behind UTC: 03:30 UTC is
    // 00:30 on 4 March, while 01:30 UTC is 22:30 on the 3rd. "M3.5.0/1" is the last Sunday of
    // March at one o'clock, so on 29 March 01:30 UTC already reads 02:30.
    struct Case {
        const char* tz;
        Date late, early, now;  // two meetings of one UTC day on two local days, newest first
        const char* lateTitle;
        const char* earlyTitle;
        const char* lateHeader;
        const char* lateClock;
    } cases[] = {
        // Three hours behind UTC, no summer time: the evening before is yesterday here.
        {"<-03>3", utc(2026, 3, 4, 3, 30), utc(2026, 3, 4, 1, 30), utc(2026, 3, 4, 12, 0), "Hoje", "Ontem",
         "Quarta-feira, 4 de março · 00:30", "00:30"},
        // Western European rules, in summer time: half past midnight is already the next day.
        {"WET0WEST,M3.5.0/1,M10.5.0", utc(2026, 7, 10, 23, 30), utc(2026, 7, 10, 22, 30), utc(2026, 7, 11, 10, 0),
         "Hoje", "Ontem", "Sábado, 11 de julho · 00:30", "00:30"},
        // The day summer time begins (01:00 UTC on 29 March): before and after the change.
        {"WET0WEST,M3.5.0/1,M10.5.0", utc(2026, 3, 29, 1, 30), utc(2026, 3, 28, 23, 30), utc(2026, 3, 29, 12, 0),
         "Hoje", "Ontem", "Domingo, 29 de março · 02:30", "02:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        // Lives for one pass of the loop, so each case starts from the process's own zone again.
        ViewerZone zone(c.tz);
        EXPECT_EQ(clockTime(c.late), c.lateClock);
        EXPECT_EQ(timeOfDay(c.late), c.lateClock);
        EXPECT_EQ(headerLine(c.late), c.lateHeader);
        EXPECT_EQ(dayTitle(c.late, c.now), c.lateTitle);
        EXPECT_EQ(dayTitle(c.early, c.now), c.earlyTitle);
        EXPECT_FALSE(sameLocalDay(c.late, c.early));
        const auto sections = groupByDay({withID("late", c.late), withID("early", c.early)}, std::nullopt, c.now);
        EXPECT_EQ(sections.size(), 2u);
        // A wrong count does not end the test here, so that the remaining zones still run; the
        // check keeps the indexing below within bounds.
        if (sections.size() == 2) {
            EXPECT_EQ(sections[0].day, c.lateTitle);
            EXPECT_EQ(sections[1].day, c.earlyTitle);
        }
    }
    // A zone by its name reads as before, and the process's own zone is back.
    {
        ViewerZone zone("Europe/Lisbon");
        EXPECT_EQ(headerLine(utc(2026, 7, 10, 23, 30)), "Sábado, 11 de julho · 00:30");
        EXPECT_EQ(dayTitle(utc(2026, 7, 10, 22, 30), utc(2026, 7, 11, 10, 0)), "Ontem");
    }
    // The expected 00:30 for 03:30 UTC rests on the process's own zone being three hours behind
    // UTC on that date.
    EXPECT_EQ(clockTime(utc(2026, 3, 4, 3, 30)), "00:30");
    EXPECT_EQ(headerLine(utc(2026, 3, 4, 3, 30)), "Quarta-feira, 4 de março · 00:30");
}

TEST(MeetingHeaderModel, DateLineEndsWithTheLength) {
    test::ensureApplication();
    Meeting m = withID("x", localDay(3, 14.5));
    // The 59 seconds are dropped from the length, so the line ends in 45 min and not 46.
    m.endedAt = m.startedAt + seconds(45 * 60 + 59);
    const std::string line = headerDateLine(m, sonavel::now());
    EXPECT_EQ(line, headerLine(m.startedAt) + " · 45 min");
    EXPECT_NE(line.find("14:30"), std::string::npos);
    EXPECT_EQ(clockTime(m.startedAt), "14:30");
}

}  // namespace
}  // namespace sonavel
