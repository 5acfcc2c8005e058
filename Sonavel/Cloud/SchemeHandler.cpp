#include "Sonavel/Cloud/SchemeHandler.h"

#include <cstdlib>
#include <sstream>

#include "Platform/Foundation/FileReading.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/Folders.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/Shell.h"

namespace fs = std::filesystem;

namespace sonavel {

namespace {

// One argument of an Exec line: quoted, with the characters the desktop entry format reserves
// escaped; then the backslashes doubled once more, as every string value of the file is read
// with escapes.
std::string execArgument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

fs::path SchemeHandler::applicationsFolder() {
    return platform::folders::dataHome() / "applications";
}

std::string SchemeHandler::desktopEntry(const fs::path& executable) {
    std::string exe = executable.string();
    // A percent sign is a field code in Exec lines.
    std::string escaped;
    for (char c : exe) {
        if (c == '%') escaped += '%';
        escaped += c;
    }
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Sonavel\n"
          << "Exec=" << execArgument(escaped) << " %u\n"
          << "MimeType=" << mimeType << ";\n"
          << "NoDisplay=true\n"
          << "Terminal=false\n";
    return entry.str();
}

bool SchemeHandler::install(const fs::path& executable) {
    fs::path folder = applicationsFolder();
    fs::path file = folder / entryName;
    std::string text = desktopEntry(executable);
    std::error_code ec;
    platform::folders::makeFolders(folder, ec);
    // Written anew unless it already holds the entry: a pipe or a device at its name is neither
    // waited on nor read without end.
    const std::optional<std::string> current = platform::readRegularFile(file, text.size());
    if (current != text) {
        if (auto failure = platform::replaceFile(file, text)) {
            if (std::string_view(failure->step) == "rename")
                appLog().error("cannot write " + file.string() + ": " +
                               std::error_code(failure->code, std::generic_category()).message());
            else
                appLog().error("cannot write " + failure->path.string());
            return false;
        }
    }
    auto xdgMime = Shell::which({"/usr/bin/xdg-mime", "/usr/local/bin/xdg-mime"});
    if (!xdgMime) {
        appLog().error("xdg-mime is missing: sonavel:// links will not reach the app");
        return false;
    }
    // It writes mimeapps.list into the config home, which it would make under the user's umask.
    platform::folders::makeFolders(platform::folders::configHome(), ec);
    auto result = Shell::run(*xdgMime, {"default", entryName, mimeType}, std::nullopt, {}, 30);
    if (result.status != 0) {
        appLog().error("xdg-mime failed: " + result.stderr);
        return false;
    }
    return true;
}

std::optional<fs::path> SchemeHandler::executableOf(const fs::path& link) {
    std::string text = link.string();
    constexpr std::string_view deleted = " (deleted)";
    std::error_code ec;
    if (text.ends_with(deleted)) {
        text.erase(text.size() - deleted.size());
        if (!fs::is_regular_file(text, ec)) return std::nullopt;
    }
    if (text.empty() || text.front() != '/') return std::nullopt;
    return fs::path(text);
}

bool SchemeHandler::installForThisProcess() {
    std::error_code ec;
    const fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    const auto executable = executableOf(link);
    if (!executable) {
        appLog().error("sonavel:// links: this program's file is gone (" + link.string() + "); not registered");
        return false;
    }
    return install(*executable);
}

}  // namespace sonavel
