#include "Sonavel/Support/AppLog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/UTF8.h"
#include "Sonavel/Support/Date.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

void AppLog::error(std::string_view message) {
    // A message quotes outside text (a title, a pulled document's name, a server's answer): a line
    // break in it would make a line of its own in a syslog file or in the next hop's stream, and
    // an escape sequence would reach the terminal of whoever reads the log, and a direction override
    // would show the rest of the line reversed.
    const std::string line = platform::utf8::plainText(message);
    // No openlog here: the identity of the process stays whatever its owner set; subsystem and
    // category travel in the line itself.
    syslog(LOG_USER | LOG_ERR, "[%s:%s] %s", subsystem, category, line.c_str());
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink) sink(line);
}

void AppLog::setSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void AppLog::appendEntry(std::string_view text) { appendEntry(Paths::dir("logs") / "sonavel.log", text); }

void AppLog::appendEntry(const std::filesystem::path& file, std::string_view text) {
    std::string entry = localISO8601String(now());
    entry.push_back(' ');
    // Messages quote outside text (a meeting's title, a server's answer): each entry stays on its
    // one line, so none can be split or forged by a line break in them.
    entry.append(platform::utf8::plainText(text));
    entry.push_back('\n');
    // Without waiting: a pipe at the name would hold the opening, and whichever thread logs (the
    // main one among them), until something read from it.
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(file.c_str(), flags, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = ENXIO;
    }
    if (fd < 0 && (errno == ELOOP || errno == ENXIO)) {
        // A link or a pipe left at the log's name (a synced folder, another program): the entries
        // quote titles and servers, and go into a log of the app's own, not into what it points
        // to or whoever reads the pipe.
        ::unlink(file.c_str());
        fd = ::open(file.c_str(), flags | O_EXCL, 0600);
    }
    if (fd < 0) return;
    (void)platform::writeAll(fd, entry);
    ::close(fd);
}

AppLog& appLog() {
    static AppLog instance;
    return instance;
}

}  // namespace sonavel
