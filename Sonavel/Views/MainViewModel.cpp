/*
 * Turns meetings, a selection and a caller-supplied `now` into plain values: which pane to show,
 * day sections, row texts, chips and menu entries. No function keeps state between calls. The
 * indices that detailChoice and groupByDay return point into the vector passed in, so they hold
 * only while that list is unchanged. Calendar days and clock times go through localTime and so
 * follow the machine's time zone.
 */
#include "Sonavel/Views/MainViewModel.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>

#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

namespace {

// localtime_r fills the caller's own struct instead of the shared one behind localtime. tm_year
// counts from 1900 and tm_mon from 0, which is enough for callers that only compare days.
std::tm localTime(Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

// Changes A to Z only, whatever the locale, so the bytes of accented UTF-8 letters pass through
// untouched.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

}  // namespace

bool signedInTest(const std::function<std::optional<std::string>()>& uid,
                  const std::function<std::optional<std::string>()>& refreshToken) {
    // A missing callback counts as signed out. The refresh token is asked for only after an
    // account id was found.
    if (!uid || !uid()) return false;
    return refreshToken && refreshToken().has_value();
}

DetailChoice detailChoice(const std::optional<std::string>& selection, const std::optional<std::string>& liveID,
                          const std::vector<Meeting>& meetings) {
    if (!selection) return {};
    // Tested before the list, so a recording that is also listed opens its live view and not its
    // detail.
    if (liveID && *liveID == *selection) return {DetailKind::live, 0};
    for (std::size_t i = 0; i < meetings.size(); ++i)
        if (meetings[i].id == *selection) return {DetailKind::meeting, i};
    // A selected id that is no longer listed ends here and shows the empty state.
    return {};
}

std::optional<std::string> selectionOnAppear(const std::optional<std::string>& liveID,
                                             const std::vector<Meeting>& meetings) {
    if (liveID) return liveID;
    if (!meetings.empty()) return meetings.front().id;
    return std::nullopt;
}

int durationMinutes(const Meeting& meeting, Date now) {
    const Date end = meeting.endedAt.value_or(now);
    // Each time as seconds: a pulled meeting's start and end may lie centuries apart, farther than
    // the clock's own difference holds.
    const double seconds = epochSeconds(end) - epochSeconds(meeting.startedAt);
    // 2750 seconds give 45.83, returned as 45. The negated test below also sends a NaN to 1.
    const double minutes = seconds / 60.0;
    // Truncated toward zero; anything under one minute (or negative) shows 1.
    if (!(minutes >= 1.0)) return 1;
    // Converting a double beyond the range of int is undefined, so huge lengths are capped first.
    return minutes > 1e9 ? 1'000'000'000 : int(minutes);
}

std::vector<DaySection> groupByDay(const std::vector<Meeting>& meetings, const std::optional<std::string>& liveID,
                                   Date now) {
    std::vector<DaySection> sections;
    // One title per local calendar day: formatting it is the costly part of a regroup.
    std::map<std::tuple<int, int, int>, std::string> titles;
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        const Meeting& m = meetings[i];
        // Skipping keeps `i` counting, so the stored indices still match the full list; a skipped
        // recording does not split the section around it.
        if (liveID && m.id == *liveID) continue;
        const std::tm day = localTime(m.startedAt);
        // Inserts an empty title for a day not met before; `fresh` tells that it still has to be
        // filled in.
        auto [it, fresh] = titles.try_emplace({day.tm_year, day.tm_mon, day.tm_mday});
        if (fresh) it->second = dayTitle(m.startedAt, now);
        // Only the last section is compared, so the list's order decides the grouping: days A, A,
        // B, A give three sections, with A twice.
        if (!sections.empty() && sections.back().day == it->second) {
            sections.back().items.push_back(i);
        } else {
            sections.push_back({it->second, {i}});
        }
    }
    return sections;
}

// Compares calendar fields, not distance: 23:59 and 00:01 are two minutes apart yet on different
// days.
bool sameLocalDay(Date a, Date b) {
    const std::tm x = localTime(a);
    const std::tm y = localTime(b);
    return x.tm_year == y.tm_year && x.tm_mon == y.tm_mon && x.tm_mday == y.tm_mday;
}

std::string rowSubtitle(const Meeting& meeting, const std::string& ownerEmail, Date now) {
    std::vector<std::string> parts;
    parts.push_back(std::to_string(durationMinutes(meeting, now)) + " min");
    const auto& people = meeting.attendees;
    if (people.size() >= 3) {
        // One attendee is taken off the count: four attendees read "3 pessoas". With one attendee
        // or none the row says nothing about people.
        parts.push_back(std::to_string(people.size() - 1) + " pessoas");
    } else if (people.size() == 2) {
        const std::string owner = lower(ownerEmail);
        const Attendee* other = nullptr;
        for (const Attendee& a : people) {
            if (a.me.value_or(false)) continue;
            // An unknown owner email must not match anybody, so the address is compared only when
            // there is one.
            if (!owner.empty() && lower(a.email.value_or("")) == owner) continue;
            other = &a;
            break;
        }
        if (other) {
            // Only the first name is shown, "Bruno" for "Bruno Lima"; a name without a space is
            // used whole.
            const auto space = other->name.find(' ');
            parts.push_back(space == std::string::npos ? other->name : other->name.substr(0, space));
        } else {
            parts.push_back("1 pessoa");
        }
    }
    if (meeting.app && *meeting.app != "manual" && *meeting.app != "cli") parts.push_back(*meeting.app);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " \u00B7 ";
        // A name from an invite (or an app's name) holding a direction override would turn the
        // rest of the row around it, and a line break would draw it over the next row.
        out += isolated(withoutControlCharacters(parts[i]));
    }
    return out;
}

// The order is the priority: a running job hides an old error, and an error hides the mark of an
// exported meeting.
RowMark rowMark(const Meeting& meeting, bool busy) {
    if (busy) return RowMark::spinner;
    if (meeting.status == MeetingStatus::failed || meeting.error) return RowMark::warning;
    if (meeting.mnemarDocID) return RowMark::mnemar;
    return RowMark::none;
}

std::string clockTime(Date date) {
    const std::tm t = localTime(date);
    char text[8];
    // The remainders bound each number to three characters even with a minus sign, so two of them,
    // the colon and the terminator fit the 8 bytes.
    std::snprintf(text, sizeof text, "%02d:%02d", t.tm_hour % 100, t.tm_min % 100);
    return text;
}

std::string headerDateLine(const Meeting& meeting, Date now) {
    return headerLine(meeting.startedAt) + " \u00B7 " + std::to_string(durationMinutes(meeting, now)) + " min";
}

HeaderPeople headerPeople(const Meeting& meeting) {
    HeaderPeople out;
    const std::size_t n = meeting.attendees.size();
    // Nine attendees give 6 avatars and "+3"; exactly six give no "+" text.
    out.avatars = n < 6 ? n : 6;
    if (n > 6) out.more = "+" + std::to_string(n - 6);
    return out;
}

// "manual" gets its own chip here although rowSubtitle leaves it out; "cli" is hidden in both.
std::optional<ChipContent> sourceChip(const Meeting& meeting) {
    if (!meeting.app || *meeting.app == "cli") return std::nullopt;
    if (*meeting.app == "manual") return ChipContent{"Gravação manual", "mic", Theme::muted, Theme::line.opacity(0.6)};
    return ChipContent{*meeting.app, "video", Theme::muted, Theme::line.opacity(0.6)};
}

std::optional<ChipContent> statusChip(const Meeting& meeting, bool processing) {
    // Either the caller's flag or the stored status is enough, and both come before the export
    // chip, so an exported meeting being processed again shows as processing.
    if (processing || meeting.status == MeetingStatus::processing)
        return ChipContent{"Processando", "sparkles", Theme::yellowInk, Theme::yellowSoft};
    if (meeting.mnemarDocID) return ChipContent{"No mnemar", "books.vertical", Theme::green, Theme::green.opacity(0.12)};
    return std::nullopt;
}

std::optional<ChipContent> audioChip(const Meeting& meeting) {
    if (!meeting.audioDeleted) return std::nullopt;
    return ChipContent{"Áudio apagado", "waveform.slash", Theme::muted, Theme::line.opacity(0.6)};
}

bool errorBannerShown(const Meeting& meeting, bool processing) { return meeting.error.has_value() && !processing; }

std::vector<HeaderMenuItem> headerMenu(const Meeting& meeting) {
    // The flags after a title are enabled, destructive and separatorBefore, in that order.
    // Reprocessing is offered only while the audio is still there.
    return {
        {HeaderAction::redoNotes, "Refazer as notas"},
        {HeaderAction::reprocess, "Reprocessar tudo", !meeting.audioDeleted},
        {HeaderAction::exportMnemar, "Enviar para o mnemar"},
        {HeaderAction::copyNotes, "Copiar notas"},
        {HeaderAction::showFiles, "Mostrar arquivos no gerenciador de arquivos"},
        {HeaderAction::deleteMeeting, "Apagar reunião", true, true, true},
    };
}

// Returns a reference into `meeting`, so the meeting must outlive its use; a temporary would leave
// it dangling.
const std::string& notesToCopy(const Meeting& meeting) {
    return meeting.enhancedNotes ? *meeting.enhancedNotes : meeting.notes;
}

}  // namespace sonavel
