#include "Platform/Defaults/UserDefaults.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileLock.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/Folders.h"
#include "Platform/Foundation/UTF8.h"

namespace platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<UserDefaults::Value> fromJSON(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    // A whole number past the signed range would wrap round to a negative one: it is kept as large.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return v.get<double>();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

json toJSON(const UserDefaults::Value& v) {
    return std::visit([](const auto& x) { return json(x); }, v);
}

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// What the file holds: its JSON object as read, or why it could not be read.
struct FileContents {
    json object = json::object();
    // The file is there but could not be read (no permission, a read error): it must not be
    // replaced, or the settings in it would be lost.
    bool unreadable = false;
    int code = 0;  // errno of the failed read
    // The file holds text that is not a JSON object (a hand-edit gone wrong).
    bool broken = false;
    // Where such a file was set aside, when it was.
    std::optional<fs::path> setAside;
};

// Reads the file; a file that is not a JSON object is set aside (never overwritten) and reads as
// empty, so a hand-edit gone wrong loses nothing.
FileContents readFile(const fs::path& file, bool setAsideBroken) {
    FileContents out;
    // Without waiting: a pipe in the file's place would hold the opening, and the program, until
    // something wrote to it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.code = errno;
        std::error_code ec;
        // A file that is there, or may be (its folder cannot be searched), is not "no file".
        const bool there = fs::exists(file, ec);
        out.unreadable = there || ec;
        return out;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        out.unreadable = true;
        return out;
    }
    // Read whole, a file of gigabytes (a log or a disk image saved over it) would take the memory
    // of the program and then more to parse it; it is kept as it is, unread, like one without
    // permission.
    if (st.st_size > std::int64_t(UserDefaults::maxFileBytes)) {
        out.code = EFBIG;
        out.unreadable = true;
        return out;
    }
    std::stringstream ss;
    std::size_t total = 0;
    for (char buffer[65536];;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.code = errno;
            out.unreadable = true;
            return out;
        }
        if (n == 0) break;
        // Grown while it is read.
        total += std::size_t(n);
        if (total > UserDefaults::maxFileBytes) {
            out.code = EFBIG;
            out.unreadable = true;
            return out;
        }
        ss.write(buffer, n);
    }
    json j = json::parse(ss.str(), nullptr, false);
    // Saved by an editor that does not write UTF-8 (a name with an accent, a folder): read in the
    // code page such an editor writes, rather than every setting set aside for one letter. Nor
    // does a letter a program wrote as an escaped lone surrogate cost the file.
    if (j.is_discarded()) {
        const std::string text = utf8::isValid(ss.str()) ? ss.str() : utf8::fromWindows1252(ss.str());
        j = json::parse(utf8::jsonWithoutLoneSurrogates(text), nullptr, false);
    }
    if (j.is_discarded() || !j.is_object()) {
        out.broken = !ss.str().empty();
        if (setAsideBroken && out.broken) {
            // A copy set aside earlier is kept too: each gets a name of its own.
            fs::path aside = file.string() + ".broken";
            std::error_code ec;
            for (int n = 1; fs::exists(fs::symlink_status(aside, ec)) && n < 1000; ++n)
                aside = file.string() + ".broken." + std::to_string(n);
            fs::rename(file, aside, ec);
            if (!ec) out.setAside = aside;
        }
        return out;
    }
    out.object = std::move(j);
    return out;
}

// The values this store understands; keys of other kinds (a newer version's lists or objects)
// are left out here but stay in the file.
std::map<std::string, UserDefaults::Value> values(const json& object) {
    std::map<std::string, UserDefaults::Value> out;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (auto v = fromJSON(it.value())) out.emplace(it.key(), *v);
    return out;
}

// The file's text as the JSON library writes it with an indent of 2, one value at a time instead
// of one call per level of nesting: a key the app does not read, nested some hundred thousand
// levels deep (a file edited or damaged by hand), overflowed the stack at the next change of any
// setting. Past a few levels values are written on one line, which keeps such a file's size
// instead of filling the disk with indentation. A value that is not UTF-8 is written with U+FFFD.
std::string fileText(const json& root) {
    constexpr std::size_t indentedLevels = 32;
    struct Open {
        const json* value;
        json::const_iterator next;
        bool oneLine;
    };
    std::string out;
    std::vector<Open> open;
    auto leaf = [&out](const json& v) { out += v.dump(-1, ' ', false, json::error_handler_t::replace); };
    auto start = [&](const json& v) {
        if (v.is_structured() && !v.empty()) {
            const bool oneLine = open.size() >= indentedLevels;
            out += v.is_object() ? '{' : '[';
            if (!oneLine) out += '\n';
            open.push_back({&v, v.cbegin(), oneLine});
        } else if (v.is_object()) {
            out += "{}";
        } else if (v.is_array()) {
            out += "[]";
        } else {
            leaf(v);
        }
    };
    start(root);
    while (!open.empty()) {
        Open& top = open.back();
        const json& container = *top.value;
        if (top.next == container.cend()) {
            if (!top.oneLine) {
                out += '\n';
                out.append(2 * (open.size() - 1), ' ');
            }
            out += container.is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (top.next != container.cbegin()) out += top.oneLine ? "," : ",\n";
        if (!top.oneLine) out.append(2 * open.size(), ' ');
        if (container.is_object()) {
            leaf(json(top.next.key()));
            out += top.oneLine ? ":" : ": ";
        }
        const json& v = *top.next;
        ++top.next;
        start(v);  // may open it, after which `top` is no longer used
    }
    return out + "\n";
}

}  // namespace

struct UserDefaults::State {
    std::map<std::string, Value> registered;
    std::map<std::string, Value> stored;
    FileStamp stamp;
    std::string lastError;
    std::optional<fs::filesystem_error> lastFailure;
    bool fileBroken = false;
    int readError = 0;
    std::optional<fs::path> setAside;
};

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(standardFile());
    return defaults;
}

fs::path UserDefaults::standardFile() {
    return folders::configHome() / "sonavel" / "settings.json";
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)), state_(std::make_unique<State>()) {
    std::lock_guard lock(mutex_);
    refresh();
}

UserDefaults::~UserDefaults() = default;

void UserDefaults::refresh() {
    FileStamp now = stampOf(file_);
    if (now == state_->stamp) return;
    FileContents contents = readFile(file_, false);
    state_->fileBroken = contents.broken;
    state_->readError = contents.unreadable ? (contents.code != 0 ? contents.code : EIO) : 0;
    state_->stored = values(contents.object);
    state_->stamp = now;
}

void UserDefaults::registerDefaults(const std::map<std::string, Value>& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : defaults) state_->registered[k] = v;
}

std::optional<UserDefaults::Value> UserDefaults::object(const std::string& key) {
    std::lock_guard lock(mutex_);
    refresh();
    if (auto it = state_->stored.find(key); it != state_->stored.end()) return it->second;
    if (auto it = state_->registered.find(key); it != state_->registered.end()) return it->second;
    return std::nullopt;
}

bool UserDefaults::boolean(const std::string& key) {
    auto v = object(key);
    if (!v) return false;
    if (auto* b = std::get_if<bool>(&*v)) return *b;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i != 0;
    if (auto* d = std::get_if<double>(&*v)) return *d != 0;
    const auto& s = std::get<std::string>(*v);
    return s == "true" || s == "TRUE" || s == "YES" || s == "yes" || s == "1";
}

double UserDefaults::number(const std::string& key) {
    auto v = object(key);
    if (!v) return 0;
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&*v)) return *d;
    const auto& s = std::get<std::string>(*v);
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    return r.ec == std::errc() && std::isfinite(d) ? d : 0;
}

std::int64_t UserDefaults::integer(const std::string& key) {
    auto v = object(key);
    if (!v) return 0;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    double d = number(key);
    // Past the range it saturates: read as 0, a retention of 10^30 days was the shortest one.
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::optional<std::string> UserDefaults::string(const std::string& key) {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&*v)) return json(*d).dump();
    return std::nullopt;
}

bool UserDefaults::set(const std::string& key, const Value& value) { return update(key, value); }

bool UserDefaults::remove(const std::string& key) { return update(key, std::nullopt); }

std::string UserDefaults::lastError() {
    std::lock_guard lock(mutex_);
    return state_->lastError;
}

std::optional<fs::filesystem_error> UserDefaults::lastFailure() {
    std::lock_guard lock(mutex_);
    return state_->lastFailure;
}

bool UserDefaults::fileIsBroken() {
    std::lock_guard lock(mutex_);
    refresh();
    return state_->fileBroken;
}

int UserDefaults::fileReadError() {
    std::lock_guard lock(mutex_);
    refresh();
    return state_->readError;
}

std::optional<fs::path> UserDefaults::setAsideFile() {
    std::lock_guard lock(mutex_);
    return state_->setAside;
}

bool UserDefaults::update(const std::string& key, const std::optional<Value>& value) {
    std::lock_guard lock(mutex_);
    // `step` and `path` say which call failed on which file, for the reason told to the user.
    auto failWith = [&](const std::string& what, const char* step, const fs::path& path) {
        state_->lastError = what + ": " + std::strerror(errno);
        state_->lastFailure.emplace(step, path, std::error_code(errno, std::generic_category()));
        // Keep the value for the rest of this run even though it could not be kept on disk.
        if (value)
            state_->stored[key] = *value;
        else
            state_->stored.erase(key);
        return false;
    };
    std::error_code ec;
    // Its own reason (a read-only home, a folder not the user's), not the lock's "no such file".
    if (!platform::folders::makeFolders(file_.parent_path(), ec)) {
        errno = ec.value();
        return failWith("cannot make " + file_.parent_path().string(), "create_directories", file_.parent_path());
    }
    // One lock file beside the settings: the file itself is replaced, so it cannot carry the lock.
    std::optional<FileLock> fileLock;
    try {
        fileLock.emplace(file_.string() + ".lock");
    } catch (const fs::filesystem_error& e) {
        errno = e.code().value();
        return failWith("cannot lock " + e.path1().string(), "lock", e.path1());
    }

    FileContents contents = readFile(file_, true);
    if (contents.setAside) state_->setAside = contents.setAside;
    if (contents.unreadable) {
        errno = contents.code;
        return failWith("cannot read " + file_.string(), "read", file_);
    }
    // Only this key changes: every other key of the file, understood here or not, stays as it is.
    json& j = contents.object;
    if (value)
        j[key] = toJSON(*value);
    else
        j.erase(key);
    // A value of broken UTF-8 is written with U+FFFD, not refused with everything else in the file.
    const std::string text = fileText(j);
    // A file past what is read back (megabytes pasted into a settings field) would leave every
    // setting at its default from the next start on: the file stays as it was.
    if (text.size() > maxFileBytes) {
        errno = EFBIG;
        return failWith("cannot write " + file_.string(), "write", file_);
    }

    if (auto failure = replaceFile(file_, text, {.mode = 0600})) {
        errno = failure->code;
        if (std::string_view(failure->step) == "rename")
            return failWith("cannot replace " + file_.string(), "rename", file_);
        return failWith("cannot write " + failure->path.string(), "write", failure->path);
    }
    state_->stored = values(j);
    state_->stamp = stampOf(file_);
    state_->fileBroken = false;
    state_->readError = 0;
    state_->lastError.clear();
    state_->lastFailure.reset();
    return true;
}

}  // namespace platform
