#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sonavel {

// Makes the desktop open sonavel:// URLs (the login page's callback) with this executable: a
// hidden desktop entry in the user's applications folder, registered as the handler of
// x-scheme-handler/sonavel with xdg-mime.
class SchemeHandler {
public:
    SchemeHandler() = delete;

    static constexpr const char* entryName = "sonavel-url.desktop";
    static constexpr const char* mimeType = "x-scheme-handler/sonavel";

    // $XDG_DATA_HOME/applications (~/.local/share/applications).
    static std::filesystem::path applicationsFolder();
    // The entry's text for an executable path.
    static std::string desktopEntry(const std::filesystem::path& executable);
    // Writes the entry (only when it changed) and registers it. False, with the reason in the app
    // log, when the entry cannot be written or xdg-mime fails.
    static bool install(const std::filesystem::path& executable);

    // The executable of this process, from its /proc/self/exe link `link`, as a desktop entry can
    // start it: one replaced on the disk while it runs (a rebuild) reads "<path> (deleted)", and
    // the file now at that path is the one to name; none when nothing is there.
    static std::optional<std::filesystem::path> executableOf(const std::filesystem::path& link);
    // Writes and registers the entry for this process's executable (see install), as the app does
    // at each start and again when a sign-in opens the browser: a registration made since by
    // another copy of the app, or left naming a build folder since moved, would send the sign-in's
    // link to a program that is not there.
    static bool installForThisProcess();
};

}  // namespace sonavel
