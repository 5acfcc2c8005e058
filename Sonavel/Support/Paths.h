#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Foundation/FileWriting.h"

namespace sonavel {

// Thrown when a meeting id cannot name a folder (see Paths::isValidMeetingID).
class PathsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The application's folders: $XDG_DATA_HOME/sonavel (by default ~/.local/share/sonavel), with
// "meetings/<id>/", "models/", "logs/", the database and the knowledge-base voices file. The
// folders are made for the owner only (0700).
class Paths {
public:
    Paths() = delete;

    // Worked out once and kept; the first call makes the folder. Failures are not reported.
    static const std::filesystem::path& support();
    // support()/name, made with its parents on every call; returned whether or not that worked.
    static std::filesystem::path dir(const std::string& name);
    // support()/"meetings"/id, made with its parents on every call. An id becomes a folder name
    // and a recursive delete target, so one that is not a plain name throws PathsError.
    static std::filesystem::path meeting(const std::string& id);
    // Replaces the file `name` in that folder (made when missing) as platform::replaceFile does. The
    // folder is opened once, never through a link, and the file goes into it: a link another program
    // puts in the folder's place after the check leads nothing elsewhere. Throws as meeting().
    static std::optional<platform::FileReplacingFailure> replaceInMeeting(const std::string& id, const std::string& name,
                                                                          std::string_view bytes,
                                                                          platform::FileReplacing options = {});

    // Makes the file empty if it is missing, readable and writable by the owner only, and takes
    // group and other access away from an existing one. Failures are left to the caller's open.
    static void makePrivateFile(const std::filesystem::path& file);

    // Why this process cannot make or write `target` (a file, or a folder when `folder`), in the
    // user's words and naming the file or folder at fault; none when nothing stands in the way.
    // A missing target is judged by the nearest folder above it that exists.
    static std::optional<std::string> whyNotWritable(const std::filesystem::path& target, bool folder);

    // The lock files a meeting's folder holds while a process here processes or records it.
    static constexpr const char* processingLockFile = ".processing.lock";
    static constexpr const char* recordingLockFile = ".recording.lock";
    // Left in the folder of a recording the user discarded until its tracks are closed and the
    // folder goes: a start that finds it removes the folder.
    static constexpr const char* discardedMark = ".discarded";
    // Left by a quit ("Sair") in the folder of a meeting whose run it did not wait for: the next
    // start takes that run up as the quit meant it to, not as one a crash cut off.
    static constexpr const char* leftAtQuitMark = ".left-at-quit";
    // Left by a run once its transcript, then its notes, are stored, until its result is: a run
    // cut off after either is taken up from there, and what it made is not made again.
    static constexpr const char* runStageMark = ".run-stage";
    // Left while a run the user asked for waits behind one under way: a run cut off then is done
    // again whole, for the one asked after it.
    static constexpr const char* runQueuedMark = ".run-queued";
    // The meeting of a recording whose row the store refused at its start, left in its folder
    // until a row is stored: a start that finds it with no row stores it from there, or the
    // tracks would be on the disk with no meeting that shows or processes them.
    static constexpr const char* unstoredRowMark = ".unstored-row.json";

    // Letters, digits, '-', '_' and '.', not starting with a dot, 1 to 200 characters.
    static bool isValidMeetingID(std::string_view id);
    // root/id when the id is valid and that path, with links resolved, stays directly inside
    // root; otherwise no value. Nothing is made.
    static std::optional<std::filesystem::path> meetingFolderInside(const std::filesystem::path& root,
                                                                    std::string_view id);
};

}  // namespace sonavel
