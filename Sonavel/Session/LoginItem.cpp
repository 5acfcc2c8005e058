#include "Sonavel/Session/LoginItem.h"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "Platform/Foundation/FileReading.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/Folders.h"
#include "Sonavel/Cloud/SchemeHandler.h"
#include "Sonavel/Support/AppLog.h"

namespace sonavel {

namespace fs = std::filesystem;

namespace {

// A program rebuilt while it runs reads "<path> (deleted)" there: the entry names the file now at
// that path, and none when nothing is there (an entry would then start nothing at login).
std::optional<fs::path> executableOf(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return fs::path("sonavel");
    return SchemeHandler::executableOf(target);
}

// Desktop-entry Exec quoting: the path in double quotes, with the reserved characters escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

fs::path LoginItem::entryFile() { return platform::folders::configHome() / "autostart" / "sonavel.desktop"; }

std::string LoginItem::entry(const fs::path& executable) {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Sonavel\n"
        << "Exec=env " << launchVariable << "=1 " << quoted(executable.string()) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

bool LoginItem::enabled(const fs::path& executableLink) {
    const auto executable = executableOf(executableLink);
    if (!executable) return false;
    // Asked at every start: a pipe or a device left at the entry's name is no entry, and is
    // neither waited on nor read without end; registering replaces it.
    const std::string wanted = entry(*executable);
    const std::optional<std::string> text = platform::readRegularFile(entryFile(), wanted.size());
    return text && *text == wanted;
}

bool LoginItem::registerIfNeeded(const fs::path& executableLink) {
    const auto executable = executableOf(executableLink);
    if (!executable) {
        appLog().error("start at login: this program's file is gone; the entry is left as it was");
        return false;
    }
    if (enabled(executableLink)) return true;
    std::error_code ec;
    platform::folders::makeFolders(entryFile().parent_path(), ec);
    return !platform::replaceFile(entryFile(), entry(*executable));
}

bool LoginItem::launchedAtLogin() {
    const char* value = std::getenv(launchVariable);
    return value && std::string(value) == "1";
}

}  // namespace sonavel
