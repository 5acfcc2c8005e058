#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Sonavel/Support/Shell.h"

namespace platform {
class NotificationCenter;
}

namespace sonavel {

// Where failures the user should know about go: the system log, the app's log file, a
// notification (not in command-line mode) and, when enabled, the Telegram relay script.
class Alerts {
public:
    Alerts() = delete;

    // Once, at boot: registers the "RECORDING" category with its two actions ("COPY_NOTICE",
    // "STOP_DISCARD"), sends every notice through the center from then on, and asks for
    // permission when onboarding is done. Main thread.
    static void setup(std::shared_ptr<platform::NotificationCenter> center, bool askPermission);

    // Any thread. The notification and the relay run later, on their own queues. A failure with an
    // identifier replaces the notice of that identifier still on screen, and is replaced by the
    // next one: a meeting's notices carry its id, so that the "Reunião pronta" of a run that
    // went well takes the place of the failure an earlier run told.
    static void failure(const std::string& title, const std::string& body, const std::string& identifier = {});
    // One time-stamped entry in <support>/logs/sonavel.log; errors are swallowed.
    static void appendLog(const std::string& text);
    // Runs the relay once and waits for it (at most 60 s).
    static Shell::Result telegram(const std::string& text);

    // Takes down the notice of that identifier, when one is still on screen: what it told is over.
    // Any thread.
    static void withdraw(const std::string& identifier);

    // A plain notice ("Reunião pronta"); the caller leaves it out in command-line mode. A notice
    // with the identifier of one still on screen replaces it; without one it gets a fresh one.
    static void notify(const std::string& title, const std::string& body, const std::string& identifier = {});

    // Blocks until the relay work queued so far has run (the command line waits before it exits).
    static void waitForQueuedWork();
    // Hands the notification center now, in order, the notices and withdrawals still waiting for
    // the event loop: at the quit it turns no more. Main thread.
    static void deliverQueuedNotices();

    // Receives each notification (title, body, identifier: empty for a fresh one). setup()
    // installs the notification center's; tests watch them here.
    using NoticeSink =
        std::function<void(const std::string& title, const std::string& body, const std::string& identifier)>;
    static void setNoticeSink(NoticeSink sink);
    // Receives each identifier withdrawn; setup() installs the notification center's.
    static void setWithdrawSink(std::function<void(const std::string& identifier)> sink);
    // The same, for watchers of title and body only.
    static void setNotificationSink(std::function<void(const std::string&, const std::string&)> sink);

    // The first `count` user-perceived characters of a text.
    static std::string prefixGraphemes(const std::string& text, std::size_t count);

    // A chat message holds at most 4096 characters (UTF-16 code units), and the relay gets its text
    // as one argument, which the system limits too: a longer text is cut at a character boundary
    // and ends with "…". A text that fits is returned as it is.
    static constexpr int relayLimit = 4096;
    static std::string relayText(const std::string& text);
};

}  // namespace sonavel
