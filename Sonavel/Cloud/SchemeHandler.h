#pragma once

#include <filesystem>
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
};

}  // namespace sonavel
