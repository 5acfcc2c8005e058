#pragma once

#include <filesystem>
#include <string>

namespace sonavel {

// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/sonavel.desktop. Its Exec
// sets launchVariable, from which the app tells a login launch from one the user made (an
// argument would be read as a command of the command line).
class LoginItem {
public:
    LoginItem() = delete;
    static constexpr const char* launchVariable = "SONAVEL_LAUNCHED_AT_LOGIN";

    static std::filesystem::path entryFile();
    // The entry's text for an executable.
    static std::string entry(const std::filesystem::path& executable);
    // Whether the entry exists and starts this executable (the one `executableLink` leads to).
    static bool enabled(const std::filesystem::path& executableLink = "/proc/self/exe");
    // Writes the entry unless it is already there; false when it cannot be written, or when the
    // executable's file is gone.
    static bool registerIfNeeded(const std::filesystem::path& executableLink = "/proc/self/exe");
    // Whether this process was started by the entry.
    static bool launchedAtLogin();
};

}  // namespace sonavel
