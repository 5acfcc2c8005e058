#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonavel/Support/Attendee.h"

namespace platform {
class UserDefaults;
}

namespace sonavel {

// The application's fourteen user settings, each kept in the user defaults under its own name,
// with registered defaults worked out at each start. Values are read once, when the object is
// made; every assignment (also of the value already held) tells the observers first, then writes
// the value through. Safe to use from any thread.
class Settings {
public:
    static constexpr const char* defaultNoticeText =
        "Aviso: estou transcrevendo esta reunião no meu computador para as minhas anotações. "
        "Se alguém preferir que eu não grave, é só falar.";

    static constexpr const char* defaultWhisperModel = "openai_whisper-large-v3-v20240930_turbo";
    // The days of audio kept run from 1 to 365 (the settings window's range); a stored value
    // outside reads as the nearest end.
    static constexpr std::int64_t minimumRetentionDays = 1, maximumRetentionDays = 365;
    static std::int64_t clampRetentionDays(std::int64_t days);
    // The settings window steps the wait before an automatic stop from 15 s to 600 s. A stored value
    // it cannot show (not a number, or past any count of seconds) reads as the end it shows, so the
    // recording stops when the window says it will; any other value stands.
    static constexpr double minimumStopAfterSeconds = 15, maximumStopAfterSeconds = 600;
    static double readableStopAfterSeconds(double seconds);
    // Whether a speech model setting names one folder: not empty, not "." or "..", no slash
    // (nor backslash or NUL), so the folder stays inside the models folder.
    static bool isPlainFolderName(const std::string& name);

    // The settings of the process, over platform::UserDefaults::standard(), made on first use.
    static Settings& shared();

    // Over the given store, with the home folder and the account's full name from which the
    // defaults are worked out.
    Settings(platform::UserDefaults& defaults, std::string homeFolder, std::string accountFullName);

    bool autoRecord() const;
    void setAutoRecord(bool value);
    double stopAfterSeconds() const;
    void setStopAfterSeconds(double value);
    std::string noRecordRules() const;
    void setNoRecordRules(const std::string& value);
    std::string noSummaryRules() const;
    void setNoSummaryRules(const std::string& value);
    bool exportToMnemar() const;
    void setExportToMnemar(bool value);
    std::string mnemarPath() const;
    void setMnemarPath(const std::string& value);
    bool telegramAlerts() const;
    void setTelegramAlerts(bool value);
    std::int64_t audioRetentionDays() const;
    void setAudioRetentionDays(std::int64_t value);
    // As stored; the engine uses speechModelFolder().
    std::string whisperModel() const;
    void setWhisperModel(const std::string& value);
    // The speech model's folder name: the setting when it is a plain folder name, else the
    // default (with `problem` set to what was wrong with the setting).
    std::string speechModelFolder(std::string* problem = nullptr) const;
    std::string claudeModel() const;
    void setClaudeModel(const std::string& value);
    std::string ownerName() const;
    void setOwnerName(const std::string& value);
    std::string ownerEmail() const;
    void setOwnerEmail(const std::string& value);
    std::string noticeText() const;
    void setNoticeText(const std::string& value);
    bool onboarded() const;
    void setOnboarded(bool value);

    // What the user is to know about the settings file itself: a file that holds no valid JSON
    // (none of its settings are in force) or one this process set aside for that. None when fine.
    std::optional<std::string> fileProblem() const;

    // Reads every value again from the store, where another process may have written since; tells
    // the observers first when one differs. Returns whether one did.
    bool reload();

    // Told when a change could not be kept in the file (its filesystem takes no locks, the disk is
    // full or read-only): the reason in the user's words, on the thread of the change, once for
    // each reason until a change is kept again. The value holds in this process either way, and
    // is gone at the next start.
    void setOnSaveFailure(std::function<void(const std::string& why)> told);

    // Called before any setting changes, on the thread of the change. Returns a token for
    // unsubscribe.
    int subscribe(std::function<void()> willChange);
    void unsubscribe(int token);

    // The owner's first name: ownerName without parenthesised groups, first space-separated word;
    // ownerName itself when no word is left.
    std::string firstName() const;

    // Whether one rule (one per line, trimmed) occurs in the title, or in one attendee's name or
    // e-mail, with case and accents folded.
    static bool matches(const std::string& rules, const std::string& title, const std::vector<Attendee>& attendees);

    // The knowledge-base scripts exist under the current mnemarPath.
    bool mnemarAvailable() const;
    bool telegramAvailable() const;
    // The home folder + "/projects/personal/mnemar".
    const std::string& defaultMnemarPath() const { return defaultMnemarPath_; }

    // The account's full name as the system reports it (the login name when it has none).
    static std::string systemFullName();
    static std::string systemHomeFolder();

private:
    struct Values {
        bool autoRecord;
        double stopAfterSeconds;
        std::string noRecordRules;
        std::string noSummaryRules;
        bool exportToMnemar;
        std::string mnemarPath;
        bool telegramAlerts;
        std::int64_t audioRetentionDays;
        std::string whisperModel;
        std::string claudeModel;
        std::string ownerName;
        std::string ownerEmail;
        std::string noticeText;
        bool onboarded;
        friend bool operator==(const Values&, const Values&) = default;
    };

    Values readStored();
    void noteSave(bool kept);
    template <typename T>
    void assign(T Values::*field, const char* key, const T& value);
    template <typename T>
    T get(T Values::*field) const;

    platform::UserDefaults& d_;
    std::string defaultMnemarPath_;
    mutable std::mutex mutex_;
    Values values_{};
    std::mutex observersMutex_;
    std::map<int, std::function<void()>> observers_;
    int nextToken_ = 1;
    std::mutex saveMutex_;
    std::function<void(const std::string&)> onSaveFailure_;
    std::string toldSaveFailure_;
};

}  // namespace sonavel
