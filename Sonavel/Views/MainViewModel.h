#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Support/Date.h"
#include "Sonavel/Views/MenuPanelModel.h"

namespace sonavel {

// What the main window shows, worked out from plain values; the widgets only draw the result.

// Signed in: an account id, and then (only then) a stored refresh token.
bool signedInTest(const std::function<std::optional<std::string>()>& uid,
                  const std::function<std::optional<std::string>()>& refreshToken);

enum class DetailKind { empty, live, meeting };

// What the detail column shows for a selection: the empty state, the live view of the running
// recording (`liveID` is its meeting's id), or the detail of the first listed meeting of that id.
struct DetailChoice {
    DetailKind kind = DetailKind::empty;
    std::size_t index = 0;  // into the meeting list, for DetailKind::meeting
};
DetailChoice detailChoice(const std::optional<std::string>& selection, const std::optional<std::string>& liveID,
                          const std::vector<Meeting>& meetings);

// The selection when the split view appears: the running recording, else the first listed meeting.
std::optional<std::string> selectionOnAppear(const std::optional<std::string>& liveID,
                                             const std::vector<Meeting>& meetings);

// Whole minutes from start to end (now while there is no end), truncated, at least 1.
int durationMinutes(const Meeting& meeting, Date now);

// One day section of the sidebar list: its title and the meetings' indices in the list.
struct DaySection {
    std::string day;
    std::vector<std::size_t> items;
};
// Adjacent meetings of the same day title share a section; the running recording is left out.
std::vector<DaySection> groupByDay(const std::vector<Meeting>& meetings, const std::optional<std::string>& liveID,
                                   Date now);
// Whether two times fall on the same local calendar day. The titles ("Hoje", "Ontem") hold for
// the day the list was grouped on, and a new day calls for grouping it again.
bool sameLocalDay(Date a, Date b);

// "45 min · Bruno · Zoom": length, the people, the call application.
std::string rowSubtitle(const Meeting& meeting, const std::string& ownerEmail, Date now);

enum class RowMark { none, spinner, warning, mnemar };
RowMark rowMark(const Meeting& meeting, bool busy);

// "HH:mm" on a 24-hour clock in the machine's time zone.
std::string clockTime(Date date);

// --- the meeting header

// "Segunda-feira, 3 de março · 14:05 · 45 min".
std::string headerDateLine(const Meeting& meeting, Date now);

struct HeaderPeople {
    std::size_t avatars = 0;         // the first ones shown as avatars
    std::optional<std::string> more;  // "+3"
};
HeaderPeople headerPeople(const Meeting& meeting);

std::optional<ChipContent> sourceChip(const Meeting& meeting);
std::optional<ChipContent> statusChip(const Meeting& meeting, bool processing);
std::optional<ChipContent> audioChip(const Meeting& meeting);
// The meeting's error with its "Tentar de novo", when the pane shows it: not while a run here is
// redoing the meeting, whose result replaces that error; a second tap would only run it again.
bool errorBannerShown(const Meeting& meeting, bool processing);

enum class HeaderAction { redoNotes, reprocess, exportMnemar, copyNotes, showFiles, deleteMeeting };
struct HeaderMenuItem {
    HeaderAction action;
    std::string title;
    bool enabled = true;
    bool destructive = false;
    bool separatorBefore = false;
};
std::vector<HeaderMenuItem> headerMenu(const Meeting& meeting);

// What "Copiar notas" puts on the clipboard: the model's notes when present (even empty), else
// the typed notes.
const std::string& notesToCopy(const Meeting& meeting);

}  // namespace sonavel
