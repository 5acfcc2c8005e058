#include "Sonavel/Cloud/SchemeHandler.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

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
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "applications";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".local" / "share" / "applications";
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
    fs::create_directories(folder, ec);
    std::string current;
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        current = s.str();
    }
    if (current != text) {
        fs::path tmp = file;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) {
                appLog().error("cannot write " + tmp.string());
                return false;
            }
        }
        fs::rename(tmp, file, ec);
        if (ec) {
            appLog().error("cannot write " + file.string() + ": " + ec.message());
            return false;
        }
    }
    auto xdgMime = Shell::which({"/usr/bin/xdg-mime", "/usr/local/bin/xdg-mime"});
    if (!xdgMime) {
        appLog().error("xdg-mime is missing: sonavel:// links will not reach the app");
        return false;
    }
    auto result = Shell::run(*xdgMime, {"default", entryName, mimeType}, std::nullopt, {}, 30);
    if (result.status != 0) {
        appLog().error("xdg-mime failed: " + result.stderr);
        return false;
    }
    return true;
}

}  // namespace sonavel
