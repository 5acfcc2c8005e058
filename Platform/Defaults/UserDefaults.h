#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace platform {

// A per-user key-value store kept in one JSON file, shared by every process of the user.
// Registered defaults live in memory only and stand in for keys never written. Every write goes
// straight to the file: it is read again, changed and replaced atomically under a file lock, so
// two processes writing different keys keep both. Reads see the file's latest contents.
class UserDefaults {
public:
    using Value = std::variant<bool, std::int64_t, double, std::string>;

    // A settings file holds some kilobytes; one larger than this is not read (fileReadError()
    // gives EFBIG) and is left as it is.
    static constexpr std::size_t maxFileBytes = 16u << 20;

    // The application's store: $XDG_CONFIG_HOME/sonavel/settings.json (~/.config/sonavel/...).
    static UserDefaults& standard();
    static std::filesystem::path standardFile();

    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    void registerDefaults(const std::map<std::string, Value>& defaults);

    // The stored value, else the registered default, else nothing.
    std::optional<Value> object(const std::string& key);
    // Conversions between the stored kinds: numbers and "true"/"YES"/"1" texts read as
    // booleans, texts holding numbers as numbers, numbers as texts; missing gives false / 0 / none.
    bool boolean(const std::string& key);
    std::int64_t integer(const std::string& key);
    double number(const std::string& key);
    std::optional<std::string> string(const std::string& key);

    // False when the file could not be written (the reason is in lastError()); the value is kept
    // in memory either way.
    bool set(const std::string& key, const Value& value);
    bool remove(const std::string& key);
    std::string lastError();
    // The same failure as the system reported it (the step, the file and the error number), for
    // telling the user; none after a write that succeeded.
    std::optional<std::filesystem::filesystem_error> lastFailure();
    // The file is there but holds no JSON object (a hand-edit gone wrong): none of its settings
    // are in force, and the next write sets it aside.
    bool fileIsBroken();
    // The file is there but cannot be read (no permission, a read error): the error number, and
    // none of its settings are in force; 0 when it reads.
    int fileReadError();
    // Where this process set such a file aside, if it did.
    std::optional<std::filesystem::path> setAsideFile();

    const std::filesystem::path& file() const { return file_; }

private:
    struct State;
    bool update(const std::string& key, const std::optional<Value>& value);
    void refresh();

    std::filesystem::path file_;
    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace platform
