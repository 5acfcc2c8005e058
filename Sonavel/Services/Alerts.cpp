#include "Sonavel/Services/Alerts.h"

#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "Platform/Foundation/UTF8.h"
#include "Platform/Foundation/WorkQueue.h"

#include "Sonavel/Services/Mnemar.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/RunMode.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace {

std::mutex sinkMutex;
Alerts::NoticeSink& sink() {
    static Alerts::NoticeSink value;
    return value;
}

std::function<void(const std::string&)>& withdrawSink() {
    static std::function<void(const std::string&)> value;
    return value;
}

platform::WorkQueue& relayQueue() {
    static platform::WorkQueue queue;
    return queue;
}

}  // namespace

std::string Alerts::prefixGraphemes(const std::string& text, std::size_t count) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return text;
    it->setText(u);
    int32_t end = it->first();
    for (std::size_t i = 0; i < count; ++i) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    std::string out;
    u.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::string Alerts::relayText(const std::string& text) {
    // A UTF-8 text of at most this many bytes has at most as many UTF-16 code units.
    if (text.size() <= std::size_t(relayLimit)) return text;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    if (u.length() <= relayLimit) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const int32_t room = relayLimit - 1;  // for the "…"
    int32_t end = room;
    if (U_SUCCESS(status) && it) {
        it->setText(u);
        end = it->isBoundary(room) ? room : it->preceding(room);
        if (end == icu::BreakIterator::DONE) end = 0;
    } else if (U16_IS_TRAIL(u.charAt(end)) && end > 0) {
        --end;
    }
    std::string out;
    u.tempSubString(0, end).toUTF8String(out);
    return out + "…";
}

void Alerts::setNoticeSink(NoticeSink s) {
    std::lock_guard guard(sinkMutex);
    sink() = std::move(s);
}

void Alerts::setNotificationSink(std::function<void(const std::string&, const std::string&)> s) {
    if (!s) return setNoticeSink(nullptr);
    setNoticeSink([s = std::move(s)](const std::string& title, const std::string& body, const std::string&) {
        s(title, body);
    });
}

void Alerts::notify(const std::string& title, const std::string& body, const std::string& identifier) {
    std::lock_guard guard(sinkMutex);
    if (sink()) sink()(title, body, identifier);
}

void Alerts::withdraw(const std::string& identifier) {
    if (identifier.empty()) return;
    std::lock_guard guard(sinkMutex);
    if (withdrawSink()) withdrawSink()(identifier);
}

void Alerts::setWithdrawSink(std::function<void(const std::string&)> s) {
    std::lock_guard guard(sinkMutex);
    withdrawSink() = std::move(s);
}

void Alerts::appendLog(const std::string& text) { appLog().appendEntry(text); }

void Alerts::failure(const std::string& title, const std::string& body, const std::string& identifier) {
    appLog().error(title + ": " + body);
    appendLog("ERRO " + title + ": " + body);
    if (!commandLineActive()) {
        std::lock_guard guard(sinkMutex);
        if (sink()) sink()("Sonavel: " + title, prefixGraphemes(body, 200), identifier);
    }
    if (Settings::shared().telegramAlerts() && Settings::shared().telegramAvailable()) {
        // A title of any length leaves the body its place in the message.
        std::string shortTitle = prefixGraphemes(title, 1000);
        if (shortTitle.size() < title.size()) shortTitle += "…";
        std::string message = "⚠️ Sonavel: " + shortTitle + "\n" + prefixGraphemes(body, 400);
        relayQueue().post([message] { (void)telegram(message); });
    }
}

void Alerts::waitForQueuedWork() { relayQueue().waitUntilIdle(); }

Shell::Result Alerts::telegram(const std::string& text) {
    const std::string script = Settings::shared().mnemarPath() + "/.sistema/agente/bin/telegram";
    auto py = Mnemar::python();
    if (!py) return Shell::Result{-1, "", "python não encontrado", false};
    // An argument ends at its first NUL: a title holding one would lose the rest of the message,
    // the reason for the alert included. Other control characters mean nothing in a chat message.
    const std::string message = relayText(platform::utf8::plainText(text, true));
    Shell::Result r = Shell::run(*py, {script, "send", "--plain", "--text", message}, std::nullopt, {}, 60);
    // A network error of the script quotes the address it asked for, and a bot's address holds the
    // bot's token: it stays out of the log and of what the caller shows.
    r.stderr = withoutBotTokens(r.stderr);
    if (r.status != 0) appendLog("telegram falhou: " + prefixGraphemes(r.stderr, 300));
    return r;
}

}  // namespace sonavel
