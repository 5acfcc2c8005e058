#include "Sonavel/Cloud/Sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Foundation/FileLock.h"
#include "Platform/Foundation/JSONNesting.h"
#include "Platform/Foundation/UTF8.h"
#include "Platform/Net/HTTPSession.h"
#include "Platform/Net/URL.h"
#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/TextUtil.h"

using json = nlohmann::json;

namespace sonavel {

namespace {

constexpr const char* pushedAllKey = "cloud.pushedAll";
constexpr const char* cursorKey = "cloud.cursor";
// How far the document store's clock was ahead of this one, in seconds, as last learned: a change
// made after a restart, before any answer, is stamped in the store's time all the same.
constexpr const char* clockAheadKey = "cloud.clockAhead";
// The account this user's processes are signed in to, as the last sign-in stored it.
constexpr const char* accountKey = "cloud.uid";
// Farther off than a day is no clock to follow.
constexpr double maxClockAhead = 86400;
// How long a copy sent up is kept to tell another machine's copy written over it without having
// read it: far longer than one machine takes between reading the cloud and sending its copies.
constexpr auto sentKept = std::chrono::hours(1);
constexpr const char* syncedPrefix = "Sincronizado às ";
constexpr const char* pushFailedStatus = "Falha ao sincronizar; tento de novo em instantes";
constexpr const char* pullFailedStatus = "Falha ao buscar da nuvem";
// A document holds at most 1 MiB; its JSON form stays within this even when every byte is a
// control character, written as a six-byte escape. Answers to writes echo one document; a query
// page holds at most pageSize of them, and is read one result at a time, so no more than one
// result is ever held. A result larger still is read without its long texts, and passed.
constexpr std::size_t maxResultBytes = std::size_t(7) << 20;
constexpr std::size_t answerSlackBytes = std::size_t(64) << 10;
constexpr std::size_t maxTokenAnswerBytes = std::size_t(1) << 20;
// Seconds to connect, and seconds without any byte before a request fails.
constexpr double requestTimeout = 60;

std::string localHourMinute(Date date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buf;
}

// "expires_in" as text that is wholly a number of seconds up to a year; anything else leaves the
// hour. A longer one is no lifetime the service gives, and added to the clock it could pass the
// last time a Date holds.
double lifetimeFrom(const json& answer) {
    auto it = answer.find("expires_in");
    if (it == answer.end() || !it->is_string()) return 3600;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return 3600;
    try {
        std::size_t used = 0;
        double v = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(v) || v < 0 || v > 365.0 * 86400) return 3600;
        return v;
    } catch (const std::exception&) {
        return 3600;
    }
}

// An HTTP date, "Wed, 04 Mar 2026 13:05:09 GMT" (the form servers send), read without the
// process's locale, as seconds since 1970.
std::optional<double> httpDate(const std::string& text) {
    char weekday[4] = {}, month[4] = {}, zone[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", weekday, &day, month, &year,
                    &hour, &minute, &second, zone, &used) != 8 ||
        static_cast<std::size_t>(used) != text.size() || std::string_view(zone) != "GMT")
        return std::nullopt;
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int m = 0;
    while (m < 12 && std::string_view(months[m]) != month) ++m;
    if (m == 12 || day < 1 || day > 31 || year < 1970 || year > 9999 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = m;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<double>(timegm(&tm));
}

// "application/json", with or without parameters, in any case.
bool isJSON(const std::optional<std::string>& contentType) {
    if (!contentType) return false;
    std::string type = contentType->substr(0, contentType->find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    std::size_t start = 0;
    while (start < type.size() && (type[start] == ' ' || type[start] == '\t')) ++start;
    type.erase(0, start);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type == "application/json";
}

// A speaker label's cluster, or null.
json clusterOf(const json& label) {
    auto it = label.find("cluster");
    return it == label.end() ? json() : *it;
}

// The label of a cluster in a list of speaker labels, or null.
template <typename JSON>
JSON* labelOf(JSON& list, const json& cluster) {
    if (!list.is_array()) return nullptr;
    for (auto& l : list)
        if (l.is_object() && clusterOf(l) == cluster) return &l;
    return nullptr;
}

// Whether a label of a list is the first of its cluster there: a cluster listed twice (a row
// edited by hand, a copy from elsewhere) is named by its first label, and a later one laid over
// by cluster would put its name on that first one.
bool firstOfItsCluster(const json& list, const json& label) { return labelOf(list, clusterOf(label)) == &label; }

// The whole second after `stamp`'s. A stamp pulled in the last second a Date holds (a clock set that
// far, a damaged copy) has none: it keeps that second, rather than one wrapped around to 1677.
Date secondAfter(Date stamp) {
    const auto second = std::chrono::floor<std::chrono::seconds>(stamp);
    return second < std::chrono::floor<std::chrono::seconds>(Date::max()) ? Date(second + std::chrono::seconds(1))
                                                                         : Date(second);
}

json stringValue(const std::string& s) { return json{{"stringValue", s}}; }
json timestampValue(Date d) { return json{{"timestampValue", Sync::timestampText(d)}}; }
json booleanValue(bool b) { return json{{"booleanValue", b}}; }

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Splits a JSON array that arrives in pieces into the texts of its elements, each handed on as soon
// as it is complete; only the element being read is held. The elements must be objects. An element
// longer than `maxElement` goes on being read without its texts longer than `keptText` (each
// becomes ""), and is handed on as reduced: one result too large to hold does not stop the ones
// after it. A top level that is not an array, an element that is not an object or whose reduced
// form is still longer than `maxElement`, and text after the array throw std::runtime_error.
class ArrayElements {
public:
    ArrayElements(std::size_t maxElement, std::function<void(const std::string&, bool reduced)> onElement)
        : maxElement_(maxElement), onElement_(std::move(onElement)) {}

    // Longer than a document's name may be: what is kept orders the pages.
    static constexpr std::size_t keptText = std::size_t(8) << 10;

    void feed(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) step(data[i]);
    }
    // Whether the closing bracket came.
    bool complete() const { return where_ == Where::after; }

private:
    enum class Where { before, between, element, after };

    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    void step(char c) {
        switch (where_) {
            case Where::before:
                if (blank(c)) return;
                if (c != '[') throw std::runtime_error("the answer is not an array");
                where_ = Where::between;
                return;
            case Where::after:
                if (!blank(c)) throw std::runtime_error("text after the answer's array");
                return;
            case Where::between:
                if (blank(c)) return;
                if (c == ',') {
                    if (!afterElement_) throw std::runtime_error("a comma out of place in the answer");
                    afterElement_ = false;
                    afterComma_ = true;
                    return;
                }
                if (c == ']') {
                    if (afterComma_) throw std::runtime_error("a comma out of place in the answer");
                    where_ = Where::after;
                    return;
                }
                if (c != '{') throw std::runtime_error("an element of the answer is not an object");
                if (afterElement_) throw std::runtime_error("a comma missing in the answer");
                afterComma_ = false;
                where_ = Where::element;
                current_.assign(1, c);
                depth_ = 1;
                return;
            case Where::element:
                if (reduced_) return reduce(c);
                if (current_.size() >= maxElement_) {
                    // Read again from its start, this time without its long texts.
                    std::string read;
                    read.swap(current_);
                    reduced_ = true;
                    depth_ = 0;
                    inString_ = escaped_ = false;
                    for (char k : read) reduce(k);
                    return reduce(c);
                }
                current_ += c;
                if (inString_) {
                    if (escaped_) escaped_ = false;
                    else if (c == '\\') escaped_ = true;
                    else if (c == '"') inString_ = false;
                    return;
                }
                if (c == '"') inString_ = true;
                else if (c == '{' || c == '[') ++depth_;
                else if ((c == '}' || c == ']') && --depth_ == 0) finishElement();
                return;
        }
    }

    void finishElement() {
        where_ = Where::between;
        afterElement_ = true;
        const bool reduced = reduced_;
        reduced_ = false;
        std::string text;
        text.swap(current_);
        onElement_(text, reduced);
    }

    // One character of an element read without its long texts.
    void reduce(char c) {
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
                current_ += '"';
                if (!longText_) current_ += text_;
                current_ += '"';
                text_.clear();
                longText_ = false;
                tooLong();
                return;
            }
            if (longText_) return;
            text_ += c;
            if (text_.size() > keptText) {
                longText_ = true;
                text_.clear();
            }
            return;
        }
        if (c == '"') {
            inString_ = true;
            return;
        }
        current_ += c;
        tooLong();
        if (c == '{' || c == '[') ++depth_;
        else if ((c == '}' || c == ']') && --depth_ == 0) finishElement();
    }

    void tooLong() const {
        if (current_.size() > maxElement_) throw std::length_error("an element of the answer is too long");
    }

    std::size_t maxElement_;
    std::function<void(const std::string&, bool)> onElement_;
    Where where_ = Where::before;
    std::string current_;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool afterElement_ = false;
    bool afterComma_ = false;
    bool reduced_ = false;
    std::string text_;  // the text being read, while it is short enough to keep
    bool longText_ = false;
};

}  // namespace

struct Sync::Impl {
    Cloud* cloud;  // cleared by shutdown; read under `mutex`
    CloudServices services;
    platform::HTTPSession session;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    std::optional<std::chrono::steady_clock::time_point> flushAt;
    // No push before this: the document store asked to be left alone until then (Retry-After).
    std::optional<std::chrono::steady_clock::time_point> notBefore;
    bool busy = false;
    bool stopping = false;
    std::thread worker;

    std::optional<std::string> idToken;
    Date expiry = Date::min();
    // A renewed refresh token the keyring did not keep, beside the one the keyring still holds in
    // its place: the service may no longer take that one, so this one serves while the keyring
    // reads the same, and each renewal writes it again. Under `mutex`; a reset forgets it.
    std::optional<std::pair<std::string, std::string>> unkeptRefresh;
    // What waits to go up lives in the store, beside the meetings, each item with the version of
    // its latest mark: an upload that began before a newer mark leaves the item pending, so the
    // newer version goes up too, and what a killed or cut-off process did not upload goes up at
    // the next start. Items the document store refused for good as they stand (too large, a bad
    // field) are set aside there: not sent again until they change or a full sync comes, so they
    // neither loop nor hold the rest.
    using Kind = PendingUpload::Kind;
    // The last push left something to retry: the next one first reads what changed elsewhere
    // meanwhile, so that a change that waited does not overwrite a newer one. Worker only.
    bool retrying = false;
    // A failed pull applied documents the list was not told of: the next pull that works tells it,
    // though it applies nothing itself (what it reads again is already here). Worker only.
    bool appliedUntold = false;
    // Documents the last pull passed as too large to read: told on the status line until the next.
    // Worker only.
    int tooLargeLastPull = 0;
    // Documents the last pull left for later because the store refused to keep them (a full disk,
    // a database that takes no writes): until a pull takes them in, nothing reads as synced.
    // Worker only.
    int refusedByStoreLastPull = 0;
    Date lastAlert = Date::min();
    // Items whose last write got no answer. Worker only.
    std::set<std::pair<Kind, std::string>> unansweredItems;
    // Items whose last write was refused as throttled or busy: they go last in the next push, so
    // that two documents each refused so on their own (a gateway giving up on their size) cannot
    // end every run before what waits behind them. Worker only.
    std::set<std::pair<Kind, std::string>> throttledItems;
    // Meetings whose cloud copy the last pull could not take in (the store refused the write, a
    // form this version cannot read): a change waiting here sent now would overwrite that copy,
    // which may be the newer. It waits for a pull that takes the copy in. Worker only.
    std::set<std::string> leftByPull;
    // Pulled documents that did not read, told once each in the log: each pull reads them again.
    // Worker only.
    std::set<std::pair<std::string, std::string>> toldUnreadable;
    // Pulls that read a document this version cannot read before the next ones pass it.
    static constexpr int unreadReadsBeforePassing = 3;
    // The (collection, id) of the documents the store keeps as unread for the account pulled,
    // as of the pull's start. Worker only.
    std::set<std::pair<std::string, std::string>> unreadKept;
    // Meetings deleted on another machine while they record or process here, by account: the
    // deletion waits in the cloud for them, and no upload of theirs may overwrite it meanwhile.
    // Under `mutex`. Gone with the process, the next start's pull reads those deletions again.
    std::set<std::pair<std::string, std::string>> deletedElsewhere;

    bool isDeletedElsewhere(const std::string& uid, const std::string& id) {
        std::lock_guard lock(mutex);
        return deletedElsewhere.count({uid, id}) > 0;
    }
    void setDeletedElsewhere(const std::string& uid, const std::string& id, bool deleted) {
        std::lock_guard lock(mutex);
        if (deleted) deletedElsewhere.insert({uid, id});
        else deletedElsewhere.erase({uid, id});
    }

    Impl(Cloud& c, const CloudServices& s) : cloud(&c), services(s) {
        if (!services.defaults) return;
        const auto stored = services.defaults->object(clockAheadKey);
        double ahead = NAN;
        if (stored && std::holds_alternative<double>(*stored)) ahead = std::get<double>(*stored);
        else if (stored && std::holds_alternative<std::int64_t>(*stored)) ahead = double(std::get<std::int64_t>(*stored));
        if (!std::isfinite(ahead) || std::fabs(ahead) > maxClockAhead) return;
        serviceAhead = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(ahead));
        storedAhead = ahead;
    }

    Date clock() const { return services.clock(); }

    // How far the document store's clock is ahead of this machine's, as its last answer showed
    // (until one comes, as a run before learned it).
    std::optional<Date::duration> serviceAhead;
    // What the defaults hold of it, in seconds. Under `mutex`.
    std::optional<double> storedAhead;
    // An answer of this run told the store's time (the one kept from a run before may be stale: the
    // clock set since). Under `mutex`.
    bool serviceTimeHeard = false;

    bool heardServiceTime() {
        std::lock_guard lock(mutex);
        return serviceTimeHeard && serviceAhead.has_value();
    }

    // Uploads are stamped in the store's time: every machine's cursor follows that time, and a
    // machine whose clock is minutes off would otherwise stamp its changes outside the others'
    // overlap.
    Date uploadTime() {
        Date t = clock();
        std::lock_guard lock(mutex);
        return serviceAhead ? t + *serviceAhead : t;
    }

    // The store's time of reading, as an answer arrives. Farther off than a day is no clock to
    // follow.
    // `wholeSecond`: the time is an HTTP date, cut to its second. It is taken for the middle of
    // that second, and only when it tells more than the estimate held: followed at every answer,
    // its cut would move the stamps of changes back and forth by up to a second.
    void learnServiceTime(double serviceSeconds, bool wholeSecond = false) {
        // In seconds: a time from the network may lie centuries away.
        const double ahead = serviceSeconds + (wholeSecond ? 0.5 : 0.0) - epochSeconds(clock());
        std::optional<double> store;  // what to keep for the next run: NaN to forget it
        {
            std::lock_guard lock(mutex);
            serviceTimeHeard = std::isfinite(ahead) && std::fabs(ahead) <= maxClockAhead;
            if (!std::isfinite(ahead) || std::fabs(ahead) > maxClockAhead) {
                serviceAhead.reset();
                if (storedAhead) store = NAN;
                storedAhead.reset();
            } else if (wholeSecond && serviceAhead &&
                       std::fabs(std::chrono::duration<double>(*serviceAhead).count() - ahead) < 1.5) {
                return;
            } else {
                serviceAhead = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(ahead));
                // Kept again only when it moved by a second or more: not a write at every answer.
                if (!storedAhead || std::fabs(*storedAhead - ahead) >= 1.0) store = storedAhead = ahead;
            }
        }
        if (!store || !services.defaults) return;
        if (std::isnan(*store)) (void)services.defaults->remove(clockAheadKey);
        else (void)services.defaults->set(clockAheadKey, *store);
    }

    std::optional<std::string> uid() {
        Cloud* c = account();
        if (!c) return std::nullopt;
        auto id = c->userID();
        if (id && !isValidUserID(*id)) return std::nullopt;
        return id;
    }

    // --- worker -------------------------------------------------------------------------------

    // The worker's own id, set as it starts. Under `mutex`.
    std::thread::id workerID;

    bool onWorker() {
        std::lock_guard lock(mutex);
        return std::this_thread::get_id() == workerID;
    }

    void run() {
        std::unique_lock lock(mutex);
        workerID = std::this_thread::get_id();
        for (;;) {
            if (stopping) return;
            if (!jobs.empty()) {
                auto job = std::move(jobs.front());
                jobs.pop_front();
                busy = true;
                lock.unlock();
                try {
                    job();
                } catch (const Stopped&) {
                    // Left to a keyring call by the quit: nothing more is touched.
                } catch (const std::exception& e) {
                    appLog().error(std::string("sync job failed: ") + e.what());
                } catch (...) {
                    appLog().error("sync job failed");
                }
                lock.lock();
                busy = false;
                idle.notify_all();
                continue;
            }
            if (flushAt && std::chrono::steady_clock::now() >= *flushAt) {
                flushAt.reset();
                jobs.emplace_back([this] { flush(); });
                continue;
            }
            idle.notify_all();
            if (flushAt)
                wake.wait_until(lock, *flushAt);
            else
                wake.wait(lock);
        }
    }

    void post(std::function<void()> job) {
        std::lock_guard lock(mutex);
        if (stopping) return;
        jobs.push_back(std::move(job));
        wake.notify_all();
    }

    // Restarts the debounce. Caller holds `mutex`.
    void scheduleLocked() {
        flushAt = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(services.debounceSeconds));
        if (notBefore && *notBefore > *flushAt) flushAt = notBefore;
        wake.notify_all();
    }

    void schedule() {
        std::lock_guard lock(mutex);
        if (!stopping) scheduleLocked();
    }

    void mark(Kind kind, const std::string& id) {
        std::optional<std::string> uid;
        {
            std::lock_guard lock(mutex);
            if (stopping || !cloud) return;
            uid = cloud->userID();
        }
        if (!uid || !services.store) return;
        (void)services.store->queueUploads(kind, {id}, *uid);
        std::lock_guard lock(mutex);
        if (!stopping) scheduleLocked();
    }

    std::size_t refusedCount() {
        auto id = uid();
        return id && services.store ? services.store->setAsideCount(*id) : 0;
    }

    // The account, outside the lock: it stays alive while the worker runs (shutdown joins first).
    Cloud* account() {
        std::lock_guard lock(mutex);
        return cloud;
    }

    void ui(bool syncing, const std::string& status) {
        if (Cloud* c = account()) c->setSyncState(syncing, status);
    }

    // --- requests -----------------------------------------------------------------------------

    std::optional<std::string> apiKey() const {
        if (services.endpoints.apiKey) return services.endpoints.apiKey;
        if (services.config) return services.config->apiKey;
        return std::nullopt;
    }

    // One exchange, its body gathered up to `limit`. Transport failures (and a cut-off, and a
    // reply that takes longer than the time limit) give none.
    std::optional<std::pair<long, std::string>> send(platform::HTTPRequest request, std::size_t limit) {
        std::string body;
        platform::HTTPSession::Handlers handlers;
        handlers.onData = [&body, limit](const char* data, std::size_t size) {
            if (body.size() + size > limit) throw std::length_error("answer too long");
            body.append(data, size);
        };
        auto status = exchangeWith(std::move(request), handlers);
        if (!status) return std::nullopt;
        return std::pair{*status, std::move(body)};
    }

    // One exchange under the account's limits; the status, or none on a transport failure.
    std::optional<long> exchangeWith(platform::HTTPRequest request, const platform::HTTPSession::Handlers& handlers) {
        request.timeout = std::min(requestTimeout, services.requestTimeLimit);
        // However slowly a reply trickles in, the exchange ends: the sync must not stall on it.
        request.totalTimeLimit = services.requestTimeLimit;
        try {
            // Redirects are not followed: nothing of the account's traffic may move elsewhere.
            auto response = session.send(request, handlers);
            // The first answer of a run (the token's) already tells the service's time, before
            // anything is uploaded. The cloud answers in JSON: a page of a network answering in
            // its place (a hotel's login page, a proxy's) tells the time of that box, which may be
            // hours off, and changes made meanwhile would be stamped by it.
            const bool cloudsOwn = isJSON(response.headers.value("Content-Type"));
            if (auto date = response.headers.value("Date"); date && cloudsOwn)
                if (auto t = httpDate(*date)) learnServiceTime(*t, true);
            if (response.statusCode == 429 || response.statusCode == 503)
                if (auto wait = response.headers.value("Retry-After")) holdOffFor(*wait);
            // Nor does such a page tell that the cloud answers again.
            if (cloudsOwn) answered();
            return response.statusCode;
        } catch (const std::exception& e) {
            transportFailed(e.what());
            return std::nullopt;
        }
    }

    // Requests that got no answer in a row, told once and then hourly: with the network gone for
    // days, each retry (a few requests every 4 s) would otherwise write a line to the system log.
    // Under `mutex`.
    bool unanswered = false;
    Date unansweredToldAt = Date::min();
    long untoldFailures = 0;

    void transportFailed(const std::string& what) {
        std::string line = "cloud request failed: " + what;
        const Date t = clock();
        {
            std::lock_guard lock(mutex);
            if (unanswered && t >= unansweredToldAt && t - unansweredToldAt < std::chrono::seconds(3600)) {
                ++untoldFailures;
                return;
            }
            if (untoldFailures > 0)
                line += " (" + std::to_string(untoldFailures) + " more failed since the last line)";
            unanswered = true;
            unansweredToldAt = t;
            untoldFailures = 0;
        }
        appLog().error(line);
    }

    // Whether an error answer is the cloud service's own: its errors are a JSON object with an
    // "error" member. A page in HTML, or nothing, comes from something on the way.
    static bool serviceError(const std::string& body) {
        if (platform::json::nestedTooDeep(body)) return false;
        const auto doc = json::parse(body, nullptr, false);
        return !doc.is_discarded() && doc.is_object() && doc.contains("error");
    }

    // An answer that came, but not from the cloud (a hotel's or an airport's login page, a proxy's
    // page): as far as the sync goes the cloud did not answer, and it is told as a request that
    // got none, once and then hourly: such a network answers every retry.
    void notTheCloud(const std::string& what) { transportFailed(what); }

    void answered() {
        long untold = 0;
        {
            std::lock_guard lock(mutex);
            if (!unanswered) return;
            untold = untoldFailures;
            unanswered = false;
            untoldFailures = 0;
        }
        if (untold > 0)
            appLog().error("cloud answers again, after " + std::to_string(untold) + " more failed request(s)");
    }

    // The next push waits as long as a throttled or busy service asked, in seconds or until an
    // HTTP date, and at most an hour: retrying every few seconds meanwhile only prolongs the
    // refusal. A text that is neither leaves the usual retry.
    void holdOffFor(const std::string& text) {
        std::optional<double> seconds;
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            seconds = text.size() > 6 ? 1e7 : std::stod(text);
        else if (auto at = httpDate(text))
            seconds = *at - epochSeconds(clock());
        if (!seconds) return;
        const double wait = std::clamp(*seconds, 0.0, 3600.0);
        std::lock_guard lock(mutex);
        notBefore = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(wait));
    }

    Sync::TokenAnswer exchange(const std::string& refreshToken) {
        Sync::TokenAnswer out;
        auto key = apiKey();
        if (!key) return out;
        std::string base = services.endpoints.tokenService;
        while (!base.empty() && base.back() == '/') base.pop_back();
        std::string url = base + "/v1/token?key=" + platform::URL::percentEncodeComponent(*key);
        if (!services.endpoints.permits(url)) {
            appLog().error("cloud token service refused: not an https address");
            return out;
        }
        platform::HTTPRequest request;
        request.method = "POST";
        request.url = url;
        request.headers.set("Content-Type", "application/x-www-form-urlencoded");
        request.body = "grant_type=refresh_token&refresh_token=" + platform::URL::percentEncodeComponent(refreshToken);
        auto answer = send(std::move(request), maxTokenAnswerBytes);
        if (!answer) return out;
        out.status = answer->first;
        // A 400 ends the session only when the token service says so: a network that answers for
        // it (a login page, a proxy refusing what it does not know) says nothing of the token.
        if (out.status == 400 && !serviceError(answer->second)) {
            notTheCloud("the token service's address answered 400 with something that is not the service's answer "
                        "(a network's login page, a proxy); the session stays");
            out.status = 0;
            return out;
        }
        if (out.status != 200) return out;
        if (platform::json::nestedTooDeep(answer->second)) return out;
        auto doc = json::parse(answer->second, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            notTheCloud("the token service's address answered 200 with something that is not the service's answer "
                        "(a network's login page, a proxy)");
            return out;
        }
        if (auto* v = member(doc, "id_token"); v && v->is_string()) out.idToken = v->get<std::string>();
        if (auto* v = member(doc, "refresh_token"); v && v->is_string()) out.refreshToken = v->get<std::string>();
        if (auto* v = member(doc, "user_id"); v && v->is_string()) out.userID = v->get<std::string>();
        out.lifetime = lifetimeFrom(doc);
        return out;
    }

    std::optional<std::string> cachedToken() {
        std::lock_guard lock(mutex);
        if (idToken && expiry > clock() + std::chrono::seconds(60)) return idToken;
        return std::nullopt;
    }

    // The turn of this renewal among the others of this user's processes, or none (no lock file
    // given, one that cannot be made, the worker stopping, or a holder that took far longer than
    // a renewal can: then it goes on without).
    std::optional<platform::FileLock> renewalTurn() {
        const auto& file = services.tokenLockFile;
        if (file.empty()) return std::nullopt;
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        const auto giveUp = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(2 * services.requestTimeLimit + 30));
        try {
            while (std::chrono::steady_clock::now() < giveUp) {
                if (auto turn = platform::FileLock::tryLock(file, std::chrono::milliseconds(250))) return turn;
                std::lock_guard lock(mutex);
                if (stopping) return std::nullopt;
            }
            appLog().error("cloud: another process held the sign-in renewal too long; renewing without it");
        } catch (const std::exception& e) {
            appLog().error(std::string("cloud: the sign-in renewal's lock file cannot be used: ") + e.what());
        }
        return std::nullopt;
    }

    // Whether the settings this process shares with the user's others (the app and the command
    // line) name no account any more: signed out there. (Signed in there to another account, what
    // this one queued still goes to its own.) A settings file that is gone or does not read tells
    // nothing: a sign-out writes it.
    bool signedOutElsewhere() {
        platform::UserDefaults* d = services.defaults;
        if (!d) return false;
        if (const auto account = d->string(accountKey); account && !account->empty()) return false;
        std::error_code ec;
        return std::filesystem::is_regular_file(d->file(), ec) && !d->fileIsBroken() && d->fileReadError() == 0;
    }

    // This process's session only: what it keeps waiting in the store stays for that account.
    void leaveSessionLeftElsewhere() {
        Cloud* c = account();
        if (!c || !c->userID()) return;  // signed out here too, meanwhile
        appLog().error("cloud: signed out in another process; this one leaves its session");
        c->signedInElsewhere();
    }

    // Thrown out of a job whose keyring call returned after the sync was stopped: the quit did not
    // wait for it, and what the job would touch next (the store, the account) may be gone.
    struct Stopped {};
    // The worker is in a call to the keyring. Under `mutex`.
    bool inKeyring = false;
    std::condition_variable keyringLeft;

    // A call to the keyring from the worker. A locked keyring puts its password prompt up and the
    // call waits until someone answers it, which may be never (a quit at a locked screen, a
    // logout): the quit then leaves the worker to it (see Sync::shutdown).
    template <typename Call>
    auto inKeyringCall(Call&& call) {
        {
            std::lock_guard lock(mutex);
            if (stopping) throw Stopped{};
            inKeyring = true;
        }
        struct Leave {
            Impl& impl;
            ~Leave() {
                std::lock_guard lock(impl.mutex);
                impl.inKeyring = false;
                impl.keyringLeft.notify_all();
            }
        } leave{*this};
        auto result = call();
        std::lock_guard lock(mutex);
        if (stopping) throw Stopped{};
        return result;
    }
    std::optional<std::string> readKeyring() {
        return inKeyringCall([this] { return services.readRefreshToken(); });
    }
    void writeKeyring(const std::string& value) {
        (void)inKeyringCall([this, &value] {
            services.writeRefreshToken(value);
            return true;
        });
    }

    std::optional<std::string> token() {
        // Signed out here (a sign-out may still be clearing the keyring): the session's ID token
        // serves no request any more, not even the rest of a push or pull under way.
        if (!uid()) return std::nullopt;
        // An ID token still valid after the user signed out in the app would carry the command
        // line's meeting into the account left.
        if (signedOutElsewhere()) {
            leaveSessionLeftElsewhere();
            return std::nullopt;
        }
        if (auto cached = cachedToken()) return cached;
        if (!services.config && !services.endpoints.apiKey) return std::nullopt;
        if (!readKeyring()) return std::nullopt;
        // The service may hand out a new refresh token and drop the one sent: two processes of this
        // user (the app and the command line) renewing with the same one would leave one of them a
        // 400, and sign both out. So renewals take turns, and each reads the keyring in its turn,
        // where the one before left its new token.
        const auto turn = renewalTurn();
        const auto signedIn = uid();
        std::optional<std::string> stored = readKeyring();
        Sync::TokenAnswer answer;
        std::string refresh;
        for (int attempt = 0;; ++attempt) {
            if (!stored) return std::nullopt;
            refresh = *stored;
            {
                std::lock_guard lock(mutex);
                if (unkeptRefresh && unkeptRefresh->first == *stored)
                    refresh = unkeptRefresh->second;
                else
                    unkeptRefresh.reset();  // signed in again meanwhile, or kept since
            }
            answer = exchange(refresh);
            if (answer.status != 400 || attempt > 0) break;
            // A process that renewed outside the turns (its lock file elsewhere, or none) may have
            // left a new token in the keyring meanwhile: the session ends only when that one is
            // refused too.
            auto now = readKeyring();
            if (!now || now == stored || *now == refresh) break;
            appLog().error("cloud: the sign-in token was renewed elsewhere meanwhile; renewing with that one");
            stored = std::move(now);
        }
        // Signed out while the answer came: its tokens belong to nobody now, and are neither kept
        // nor used.
        if (!signedIn || uid() != signedIn) return std::nullopt;
        // A refresh token now of another user (the account removed and made again) opens nothing
        // of this account's area, and asking again does not change that: as a revoked one.
        const bool anotherUser = answer.status == 200 && answer.userID && answer.userID != signedIn;
        // Unless another process of this user signed in to that account meanwhile (the app while
        // the command line ran): the keyring and the settings are that sign-in's now, and ending
        // this process's session would sign the other out.
        if (anotherUser && services.defaults && services.defaults->string(accountKey) == answer.userID) {
            appLog().error("cloud: another process signed in to another account; this one leaves its session");
            if (Cloud* c = account()) c->signedInElsewhere();
            return std::nullopt;
        }
        if (answer.status == 400 || anotherUser) {
            if (anotherUser) appLog().error("cloud session ended: the token service names another user");
            if (Cloud* c = account()) c->sessionExpired();
            alert("Sua sessão do Sonavel expirou", "Entre de novo para continuar sincronizando.");
            return std::nullopt;
        }
        if (answer.status != 200 || !answer.idToken) return std::nullopt;
        // Signed out in another process while the answer came (a sign-out does not wait for this
        // turn): the renewed token would sign the user in again here, and stay in the keyring.
        if (signedOutElsewhere()) {
            leaveSessionLeftElsewhere();
            return std::nullopt;
        }
        if (const std::string current = answer.refreshToken.value_or(refresh); current != *stored) {
            keepRefresh(*stored, current);
            // A sign-out takes the account from the settings before it clears the keyring: one that
            // came between the check above and the write clears it after the write, or is seen here.
            if (signedOutElsewhere()) {
                if (readKeyring() == current) writeKeyring("");
                leaveSessionLeftElsewhere();
                return std::nullopt;
            }
        }
        std::lock_guard lock(mutex);
        idToken = answer.idToken;
        expiry = clock() + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(answer.lifetime));
        return idToken;
    }

    // The renewed refresh token `current` in the keyring, which holds `stored`; one the keyring
    // does not keep serves from memory.
    void keepRefresh(const std::string& stored, const std::string& current) {
        writeKeyring(current);
        const bool kept = readKeyring() == current;
        std::lock_guard lock(mutex);
        if (kept) {
            unkeptRefresh.reset();
            return;
        }
        if (!unkeptRefresh) appLog().error("cloud: the keyring did not keep the renewed sign-in token; it serves from memory");
        unkeptRefresh.emplace(stored, current);
    }

    bool holdsUnkeptRefresh() {
        std::lock_guard lock(mutex);
        return unkeptRefresh.has_value();
    }

    // As the process ends: a renewed refresh token that the keyring did not keep is offered to it
    // once more (it may take writes again by now). Kept in memory only, it ends with the process,
    // and the service may no longer take the one the keyring holds: the next start would find the
    // session expired.
    void keepUnkeptRefresh(std::chrono::steady_clock::time_point giveUp) {
        if (!holdsUnkeptRefresh() || !uid()) return;
        const auto turn = renewalTurn();
        std::optional<std::pair<std::string, std::string>> unkept;
        {
            std::lock_guard lock(mutex);
            unkept = unkeptRefresh;
        }
        if (!unkept || !uid() || signedOutElsewhere()) return;
        // A keyring kept locked puts its password prompt up, and the call waits until someone
        // answers it. The worker is joined as the app ends, so the call runs on a thread of its own
        // and is waited for only until the quit's time is up; it owns all it uses.
        enum class Outcome { notOurs, kept, refused };
        struct Offer {
            std::mutex mutex;
            std::condition_variable answered;
            std::optional<Outcome> outcome;
        };
        auto offer = std::make_shared<Offer>();
        std::thread([offer, read = services.readRefreshToken, write = services.writeRefreshToken, tokens = *unkept] {
            Outcome outcome = Outcome::notOurs;
            // The keyring holds another token now (a sign-in elsewhere, a renewal that was kept):
            // this one is nobody's to write.
            if (read() == tokens.first) {
                write(tokens.second);
                outcome = read() == tokens.second ? Outcome::kept : Outcome::refused;
            }
            std::lock_guard lock(offer->mutex);
            offer->outcome = outcome;
            offer->answered.notify_all();
        }).detach();
        std::optional<Outcome> outcome;
        {
            std::unique_lock lock(offer->mutex);
            offer->answered.wait_until(lock, giveUp, [&] { return offer->outcome.has_value(); });
            outcome = offer->outcome;
        }
        if (outcome == Outcome::notOurs) return;
        if (outcome == Outcome::kept) {
            std::lock_guard lock(mutex);
            if (unkeptRefresh == unkept) unkeptRefresh.reset();
            return;
        }
        appLog().error(outcome ? "cloud: the keyring still did not keep the renewed sign-in token; the next start may "
                                 "ask for a new sign-in"
                               : "cloud: the keyring did not answer in time for the renewed sign-in token (its "
                                 "password prompt may be up); the next start may ask for a new sign-in");
    }

    // A document request with the account's ID token, or none (no token, an address that may not
    // carry it). `bearer` receives the token. The body is made once the token is at hand: a renewal
    // may take minutes, and a document stamped before it would land below the cursors that other
    // machines moved meanwhile, and never reach them.
    std::optional<platform::HTTPRequest> documentRequest(const std::string& method, const std::string& url,
                                                         const std::function<json()>& body, std::string& bearer) {
        auto token = this->token();
        if (!token) return std::nullopt;
        auto parsed = platform::URL::parse(url);
        if (!parsed || !services.endpoints.permits(url)) return std::nullopt;
        bearer = *token;
        platform::HTTPRequest req;
        req.method = method;
        req.url = url;
        req.headers.set("Content-Type", "application/json");
        req.credentialHeaders.set("Authorization", "Bearer " + bearer);
        req.credentialOrigin = parsed->origin();
        try {
            req.body = body().dump();
        } catch (const json::exception&) {
            // Sent without a body, as a value that cannot be written as JSON leaves it.
        }
        return req;
    }

    // A status outside 200 to 299: the alert, and a refused ID token forgotten.
    void refused(long status, const std::string& head, const std::string& bearer) {
        if (status == 401) {
            // The service no longer takes this ID token (revoked, or clocks apart): the next
            // attempt gets a fresh one instead of failing until the cached one runs out.
            std::lock_guard lock(mutex);
            if (idToken == bearer) idToken.reset();
        }
        // A proxy's or a server's error page may repeat the request, the ID token with it: the
        // token goes before anything is cut, so no part of it reaches the notice or the log.
        const std::string shown = withoutSecret(head, bearer);
        // Broken UTF-8 (also a character cut at the end) becomes U+FFFD.
        alert("Sincronização falhou (" + std::to_string(status) + ")",
              platform::utf8::repaired(std::string_view(shown).substr(0, 300),
                                       platform::utf8::Replacement::maximalSubpart));
    }

    // A first 401: the service no longer takes the ID token sent, though it looked valid here (it
    // ended early, or this clock jumped back since it came). It is forgotten and the request goes
    // once more with a new one; a second 401 is refused as any other answer.
    bool retriesWithNewToken(long status, int attempt, const std::string& bearer) {
        if (status != 401 || attempt > 0) return false;
        std::lock_guard lock(mutex);
        if (idToken == bearer) idToken.reset();
        return true;
    }

    // `statusOut`, when given, receives the answer's status, or 0 when none came from the store: no
    // answer at all, or a 2xx without the document written (a login page answering for it).
    // `storesOwn`, when given, tells whether an error answer is the store's own.
    std::optional<json> request(const std::string& method, const std::string& url, const std::function<json()>& body,
                                long* statusOut = nullptr, bool* storesOwn = nullptr) {
        if (statusOut) *statusOut = 0;
        if (storesOwn) *storesOwn = false;
        std::string bearer;
        std::optional<std::pair<long, std::string>> answer;
        for (int attempt = 0;; ++attempt) {
            auto req = documentRequest(method, url, body, bearer);
            if (!req) return std::nullopt;
            // A write is answered with the one document it wrote.
            answer = send(std::move(*req), maxResultBytes + answerSlackBytes);
            if (!answer) return std::nullopt;
            if (statusOut) *statusOut = answer->first;
            if (!retriesWithNewToken(answer->first, attempt, bearer)) break;
        }
        auto [status, text] = std::move(*answer);
        if (status >= 200 && status <= 299) {
            // A write is confirmed by the document it wrote. Anything else (a proxy's page, an
            // answer cut short) confirms nothing: the write goes again, which stores the same.
            auto doc = platform::json::nestedTooDeep(text) ? json(json::value_t::discarded)
                                                           : json::parse(text, nullptr, false);
            if (doc.is_discarded() || !doc.is_object()) {
                // As no answer: a network answering every request so (a hotel's login page) would
                // answer the rest of the run the same, and each retry would write a line.
                notTheCloud("a write was answered " + std::to_string(status) +
                            " without the document it wrote; it goes again");
                if (statusOut) *statusOut = 0;
                return std::nullopt;
            }
            return doc;
        }
        if (storesOwn) *storesOwn = serviceError(text);
        refused(status, text, bearer);
        return std::nullopt;
    }

    // `cut`: the answer began, and the link gave out, the time limit passed or the answer ended
    // before its end.
    enum class QueryOutcome { complete, failed, malformed, cut };

    // A runQuery whose answer is read one result at a time: each result object goes to `onResult`
    // as soon as it has arrived. The answer may hold `pageSize` documents and no more bytes than
    // they can take.
    QueryOutcome query(const std::string& url, const json& body, int pageSize,
                       const std::function<void(const json&, bool reduced)>& onResult) {
        for (int attempt = 0;; ++attempt) {
            long status = 0;
            std::string bearer;
            const auto outcome = queryOnce(url, body, pageSize, onResult, status, bearer, attempt == 0);
            if (outcome != QueryOutcome::failed || !retriesWithNewToken(status, attempt, bearer)) return outcome;
        }
    }

    // `refusedTokenRetries`: a 401 is left to the caller, unreported.
    QueryOutcome queryOnce(const std::string& url, const json& body, int pageSize,
                           const std::function<void(const json&, bool reduced)>& onResult, long& status,
                           std::string& bearer, bool refusedTokenRetries) {
        auto req = documentRequest("POST", url, [&body] { return body; }, bearer);
        if (!req) return QueryOutcome::failed;
        const std::size_t limit = std::size_t(pageSize + 1) * maxResultBytes + answerSlackBytes;
        std::size_t received = 0;
        std::string head;  // the start of an error answer
        bool malformed = false;
        ArrayElements elements(maxResultBytes, [&](const std::string& text, bool reduced) {
            // Brackets past any document's depth are refused before they are parsed: a result of
            // megabytes of them would take hundreds of megabytes.
            if (platform::json::nestedTooDeep(text)) throw std::runtime_error("an element nests too deep");
            auto result = json::parse(readableJSON(text), nullptr, false);
            if (result.is_discarded() || !result.is_object()) throw std::runtime_error("an element does not parse");
            onResult(result, reduced);
        });
        platform::HTTPSession::Handlers handlers;
        handlers.onResponse = [&status](const platform::HTTPResponse& r) {
            status = r.statusCode;
            return true;
        };
        handlers.onData = [&](const char* data, std::size_t size) {
            received += size;
            if (received > limit) throw std::length_error("answer too long");
            if (status < 200 || status > 299) {
                // Enough past the quoted start that a token repeated across its end is seen whole.
                const std::size_t keep = 300 + bearer.size();
                if (head.size() < keep) head.append(data, std::min(size, keep - head.size()));
                return;
            }
            try {
                elements.feed(data, size);
            } catch (const std::length_error&) {
                throw;
            } catch (const std::exception&) {
                malformed = true;
                throw;
            }
        };
        auto answered = exchangeWith(std::move(*req), handlers);
        if (malformed) return QueryOutcome::malformed;
        if (!answered)
            return status >= 200 && status <= 299 && received > 0 && received <= limit ? QueryOutcome::cut
                                                                                       : QueryOutcome::failed;
        status = *answered;
        if (status < 200 || status > 299) {
            if (!(status == 401 && refusedTokenRetries)) refused(status, head, bearer);
            return QueryOutcome::failed;
        }
        if (elements.complete()) return QueryOutcome::complete;
        // It ended early, and what came of it reads well: an answer cut short (a proxy's limit).
        return received > 0 ? QueryOutcome::cut : QueryOutcome::malformed;
    }

    // `throttled`: the store asked to be left alone (429) or is too busy (503), for this write and
    // those that follow it.
    enum class Written { stored, failed, refused, unanswered, throttled };

    // Whether the store refuses this very document for good: sent again as it stands, it gets the
    // same answer (larger than a document may be, a bad field, a gone parent, a failed
    // precondition). A refused token (401, 403), a timeout (408), throttling (429), the
    // service's own trouble and no answer at all heal with time, and are tried again.
    // Only the store's own answer says so: a proxy asking for its password (407), or a network's
    // page answering in its place (a login page's 400, 404 or 405), says nothing of the document.
    // A body too large for the way there (413) is refused so by whatever answers, the service's
    // front end included, which answers with a page of its own: sent again, it meets the same.
    static bool refusesForGood(long status, bool storesOwn) {
        if (status == 413) return true;
        return storesOwn && status >= 400 && status <= 499 && status != 401 && status != 403 && status != 407 &&
               status != 408 && status != 429;
    }

    // `fields` is asked for at each sending (a refused ID token sends again), as late as it can be.
    Written put(const std::string& url, const std::function<json()>& fields) {
        long status = 0;
        bool storesOwn = false;
        if (request("PATCH", url, [&fields] { return json{{"fields", fields()}}; }, &status, &storesOwn))
            return Written::stored;
        if (status == 0) return Written::unanswered;
        if (status == 429 || status == 503) return Written::throttled;
        if (!refusesForGood(status, storesOwn)) return Written::failed;
        appLog().error("sync: the cloud refused a document for good (" + std::to_string(status) +
                       "); it goes again when it changes or at the next full sync");
        return Written::refused;
    }

    void alert(const std::string& title, const std::string& text) {
        {
            std::lock_guard lock(mutex);
            Date t = clock();
            if (!(lastAlert == Date::min() || t - lastAlert > std::chrono::seconds(3600))) return;
            lastAlert = t;
        }
        services.alert(title, text);
    }

    // --- documents ----------------------------------------------------------------------------

    std::optional<std::string> userRoot(const std::string& uid) const {
        if (!services.config) return std::nullopt;
        std::string base = services.endpoints.documentStore;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base + "/v1/projects/" + platform::URL::percentEncodeSegment(services.config->projectId, false) +
               "/databases/(default)/documents/users/" + platform::URL::percentEncodeSegment(uid, false);
    }

    static std::string meetingURL(const std::string& root, const std::string& id) {
        return root + "/meetings/" + platform::URL::percentEncodeSegment(id, false);
    }

    static json meetingFields(const Meeting& m, Date current) {
        std::string data = m.toJSON();
        return json{{"title", stringValue(m.title)},
                    {"startedAt", timestampValue(m.startedAt)},
                    // The time of upload, as for deletions and voices: the others read from their
                    // cursor on, which may have passed the meeting's own time long before it goes
                    // up (a library at its first sign-in, an edit made offline). Which copy is newer
                    // is told by the time inside "data".
                    {"updatedAt", timestampValue(current)},
                    {"status", stringValue(toString(m.status))},
                    {"deleted", booleanValue(false)},
                    {"data", stringValue(data)}};
    }

    std::vector<PendingUpload> snapshot(const std::string& uid, Kind kind) {
        return services.store ? services.store->pendingUploads(uid, kind) : std::vector<PendingUpload>{};
    }

    // Forgets a pending item, unless it was marked again since (its newer version waits).
    void drop(const PendingUpload& item) { services.store->forgetUpload(item); }

    // What the store refused for good leaves the queue, unless it changed meanwhile.
    void setAside(const PendingUpload& item) { services.store->setAsideUpload(item); }

    // What one push did.
    struct Pushed {
        bool ok = true;  // nothing is left for a retry
        int stored = 0;
        int refused = 0;
        int deletedHere = 0;  // meetings deleted elsewhere, removed here instead of going up
        // A write got no answer (no token, no network, the time limit), or the service asked to be
        // left alone for a while: the rest of the run would get the same, each in turn, so it
        // waits for the retry instead.
        bool unanswered = false;
        // Writes refused in a row as throttled or busy.
        int throttledInARow = 0;
    };

    // Forgets, sets aside, or keeps for the retry, after one write.
    void afterWrite(const PendingUpload& item, Written written, Pushed& pushed) {
        if (written == Written::unanswered)
            unansweredItems.insert({item.kind, item.id});
        else
            unansweredItems.erase({item.kind, item.id});
        if (written == Written::throttled)
            throttledItems.insert({item.kind, item.id});
        else
            throttledItems.erase({item.kind, item.id});
        if (written != Written::throttled) pushed.throttledInARow = 0;
        switch (written) {
            case Written::stored:
                drop(item);
                ++pushed.stored;
                return;
            case Written::refused:
                setAside(item);
                ++pushed.refused;
                return;
            case Written::failed:
                pushed.ok = false;
                if (holdingOff()) pushed.unanswered = true;
                return;
            case Written::throttled:
                // Two in a row: the service, not this document (a gateway giving up on its size),
                // and the rest of the run would be refused the same, each sent whole first: after
                // a week offline, hundreds of meetings every few seconds. The retry asks again.
                // One that said when to come back (Retry-After) is left alone until then.
                pushed.ok = false;
                ++pushed.throttledInARow;
                if (holdingOff() || pushed.throttledInARow >= 2) pushed.unanswered = true;
                return;
            case Written::unanswered:
                pushed.ok = false;
                pushed.unanswered = true;
                return;
        }
    }

    bool flush() {
        // A meeting going up is read from the cloud first: a deletion made elsewhere meanwhile
        // wins over the edit made here, as it does when pulled, instead of being overwritten.
        const bool read = retrying || hasMeetingUploads() ? pull() : true;
        return push(read).ok;
    }

    bool isStopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Whether the service asked for no requests until a time still to come.
    bool holdingOff() {
        std::lock_guard lock(mutex);
        return notBefore && *notBefore > std::chrono::steady_clock::now();
    }

    // Whether this machine records or processes the meeting now: the application and the command
    // line hold a lock file in its folder while they do. A status of recording or processing
    // without one is a copy of another machine's work, or of a run a crash cut short.
    bool busyHere(const Meeting& m) {
        if (m.status != MeetingStatus::recording && m.status != MeetingStatus::processing) return false;
        const auto folder = Paths::meetingFolderInside(services.meetingsFolder, m.id);
        if (!folder) return false;
        for (const char* name : {Paths::processingLockFile, Paths::recordingLockFile}) {
            const std::filesystem::path file = *folder / name;
            std::error_code ec;
            if (!std::filesystem::exists(file, ec)) continue;
            try {
                if (!platform::FileLock::tryLock(file, platform::FileLock::Mode::shared)) return true;
            } catch (const std::exception&) {
                return true;  // a lock that cannot be asked about is taken as held
            }
        }
        return false;
    }

    bool hasMeetingUploads() {
        auto id = uid();
        return id && services.store && !services.store->pendingUploads(*id, Kind::meeting).empty();
    }

    // Whether the cloud may hold a copy of the meeting that another machine could have edited or
    // deleted since this machine last read it. A change that started from a copy still recording
    // here, or from none at all, is of a meeting the cloud never had; but what the first full sync
    // queued may be in the cloud from before, and nothing tells which.
    bool mayBeInCloud(const std::string& uid, const std::string& id) {
        Store& store = *services.store;
        if (auto base = store.syncBase(id, uid)) return base->status != MeetingStatus::recording;
        return !services.defaults->boolean(pushedAllKey);
    }

    // `cloudRead`: the pull before it read the cloud. When it could not, a meeting the cloud may
    // hold waits for one that can: sent unread, it would overwrite an edit or a deletion made
    // elsewhere meanwhile, and every machine would then take it for the later change. A new
    // meeting, a deletion and a voice go all the same.
    Pushed push(bool cloudRead = true) {
        Pushed pushed;
        auto uid = this->uid();
        if (!services.config || !uid || !services.store) return {false};
        auto root = userRoot(*uid);
        if (!root) return {false};
        Store& store = *services.store;
        bringBackStampsFromAhead(*uid);

        auto pushMeeting = [&](const PendingUpload& item) {
            const std::string& id = item.id;
            if (!Paths::isValidMeetingID(id)) {
                appLog().error("sync: meeting id not uploaded, it is not a plain name");
                drop(item);
                return;
            }
            auto m = store.meeting(id);
            if (!m) {
                drop(item);
                return;
            }
            if (isDeletedElsewhere(*uid, id)) {
                // Its deletion waits in the cloud while it is busy here; once it is not, the
                // deletion is applied here too and nothing goes up.
                if (busyHere(*m)) return;
                if (!store.deleteMeeting(id, false)) return;
                setDeletedElsewhere(*uid, id, false);
                drop(item);
                ++pushed.deletedHere;
                return;
            }
            if (m->status == MeetingStatus::recording) return;
            if (leftByPull.count(id)) return;
            if (!cloudRead && mayBeInCloud(*uid, id)) {
                pushed.ok = false;
                return;
            }
            // What the cloud had when this copy was made, kept with it once it is up: another
            // machine that read the cloud before this copy was there may write over it.
            auto base = store.syncBase(id, *uid);
            if (base && base->status == MeetingStatus::recording) base.reset();
            Date at{};
            const Written written = put(meetingURL(*root, id), [&] {
                at = uploadTime();
                return meetingFields(*m, at);
            });
            if (written == Written::stored) {
                unansweredItems.erase({item.kind, item.id});
                throttledItems.erase({item.kind, item.id});
                pushed.throttledInARow = 0;
                std::optional<Store::SentFrom> from;
                if (base) from = Store::SentFrom{*uid, std::move(*base), at};
                store.uploaded(item, m->toJSON(), from);
                ++pushed.stored;
                return;
            }
            afterWrite(item, written, pushed);
        };
        auto pushDeletion = [&](const PendingUpload& item) {
            if (!Paths::isValidMeetingID(item.id)) {
                drop(item);
                return;
            }
            Date at{};
            const Written written = put(meetingURL(*root, item.id), [&] {
                at = uploadTime();
                return json{{"deleted", booleanValue(true)}, {"updatedAt", timestampValue(at)}, {"data", stringValue("")}};
            });
            if (written == Written::stored) {
                // Kept a while, as a meeting's copy: another machine may write over it unread.
                unansweredItems.erase({item.kind, item.id});
                throttledItems.erase({item.kind, item.id});
                pushed.throttledInARow = 0;
                store.uploaded(item, "", Store::SentFrom{*uid, std::nullopt, at});
                ++pushed.stored;
                return;
            }
            afterWrite(item, written, pushed);
        };
        std::optional<std::vector<VoiceProfile>> voices;
        auto pushVoice = [&](const PendingUpload& item) {
            if (!voices) voices = store.voices();
            const std::string& key = item.id;
            auto it = std::find_if(voices->begin(), voices->end(), [&](const VoiceProfile& v) { return v.key == key; });
            if (it == voices->end() || key.empty()) {
                drop(item);
                return;
            }
            // Learned before any answer told the cloud's time, by a clock running ahead of it: sent
            // so, the stamp would outrank the voice learned later on another machine. Once that time
            // is known, it goes up stamped with it; the copy here takes it from the next pull.
            const auto stamp = parseISO8601Seconds(it->updated_at);
            // In whole seconds: a stamp may lie past what a Date holds.
            auto stampedAhead = [&] {
                return stamp && heardServiceTime() &&
                       *stamp > std::chrono::floor<std::chrono::seconds>(uploadTime()) + std::chrono::seconds(60);
            };
            auto write = [&](bool fromAhead) {
                VoiceProfile sent = *it;
                if (fromAhead) sent.updated_at = localISO8601String(uploadTime());
                std::string data;
                try {
                    data = sent.toJSON();
                } catch (const std::exception&) {
                    return std::optional<Written>();
                }
                return std::optional<Written>(put(*root + "/voices/" + encodeVoiceKey(key), [&] {
                    return json{{"name", stringValue(it->name)}, {"data", stringValue(data)}, {"updatedAt", timestampValue(uploadTime())}};
                }));
            };
            const bool aheadBefore = stampedAhead();
            auto written = write(aheadBefore);
            if (!written) {
                drop(item);
                return;
            }
            // The answer told that time only now: the voice goes again, stamped with it.
            if (*written == Written::stored && !aheadBefore && stampedAhead()) written = write(true);
            afterWrite(item, written.value_or(Written::failed), pushed);
        };
        auto pushItem = [&](const PendingUpload& item) {
            switch (item.kind) {
                case Kind::meeting: return pushMeeting(item);
                case Kind::deletion: return pushDeletion(item);
                case Kind::voice: return pushVoice(item);
            }
        };
        // What got no answer last time goes after the rest: a document whose upload is always
        // cut off (too big for the time limit on a slow line) would otherwise stop every run at
        // its turn, and what waits behind it would never go up.
        // What was refused as throttled or busy goes last of all.
        std::vector<PendingUpload> later, last;
        for (Kind kind : {Kind::meeting, Kind::deletion, Kind::voice}) {
            if (pushed.unanswered) break;
            for (const auto& item : snapshot(*uid, kind)) {
                if (pushed.unanswered) break;
                if (throttledItems.count({item.kind, item.id}))
                    last.push_back(item);
                else if (unansweredItems.count({item.kind, item.id}))
                    later.push_back(item);
                else
                    pushItem(item);
            }
        }
        for (const auto* group : {&later, &last})
            for (const auto& item : *group) {
                if (pushed.unanswered) break;
                pushItem(item);
            }
        if (pushed.deletedHere > 0)
            if (Cloud* c = account()) c->announceMeetingsPulled();
        // Signed out meanwhile: the status line and the retry were the account's.
        if (this->uid() != uid) return {false, pushed.stored, pushed.refused, pushed.deletedHere};
        retrying = !pushed.ok;
        ui(false, pushed.ok ? syncedStatus() : pushFailedStatus);
        if (!pushed.ok) schedule();
        return pushed;
    }

    // "Sincronizado às 14:05", and what the store refused, while anything is. While the last pull
    // could not keep what it brought, the pull's failure instead.
    std::string syncedStatus() {
        if (refusedByStoreLastPull > 0) return pullFailedStatus;
        std::string status = syncedPrefix + localHourMinute(now());
        if (std::size_t n = refusedCount())
            status += n == 1 ? std::string("; a nuvem recusou 1 item") : "; a nuvem recusou " + std::to_string(n) + " itens";
        if (int n = tooLargeLastPull; n > 0)
            status += n == 1 ? std::string("; 1 item da nuvem era grande demais e ficou de fora")
                             : "; " + std::to_string(n) + " itens da nuvem eram grandes demais e ficaram de fora";
        return status;
    }

    void full() {
        const auto signedIn = uid();
        if (!signedIn || !services.store) return;
        ui(true, "Sincronizando…");
        auto& d = *services.defaults;
        Store& store = *services.store;
        store.requeueSetAside(*signedIn);
        if (!d.boolean(pushedAllKey)) {
            // The ids alone: a library of thousands of long meetings does not sit in memory whole.
            std::vector<std::string> ids = store.idsNotRecording(100000), keys;
            for (const auto& v : store.voices()) keys.push_back(v.key);
            (void)store.queueUploads(Kind::meeting, ids, *signedIn);
            (void)store.queueUploads(Kind::voice, keys, *signedIn);
        }
        // What changed elsewhere comes down before anything waiting here goes up (a change kept
        // from before a crash, an edit made offline): a newer copy from another machine is taken,
        // not overwritten by the older one that waited here.
        const bool pulled = pull();
        if (uid() != signedIn) return;
        Pushed pushed = push(pulled);
        // What the store refused stays out of the next start's upload, but a refusal of every
        // write speaks of the account or the project, not of the items: then all goes again.
        // The mark is the account's: a sign-out during the upload leaves the next one its own.
        if (uid() != signedIn) return;
        if (pushed.ok && (pushed.stored > 0 || pushed.refused == 0)) d.set(pushedAllKey, true);
        if (pushed.ok && !pulled) ui(false, pullFailedStatus);
    }

    // The settings' cursor, unless the store holds less than it says was pulled: a store put back
    // from an older copy, or made anew, under the same settings. Its contents are then brought up
    // to date from where they end (from the start, when the store tells nothing), or the meetings
    // and voices pulled since, and the deletions made elsewhere since, would never come.
    std::optional<Date> cursor(const std::string& uid) {
        auto text = services.defaults->string(cursorKey);
        if (!text) return std::nullopt;
        auto kept = parseTimestamp(*text);
        if (!kept || !services.store) return kept;
        auto stored = services.store->pulledUpTo(uid);
        auto own = stored ? parseTimestamp(*stored) : std::nullopt;
        // What this process's pulls brought into this very store, where it could not keep that:
        // a file opened read-only would otherwise have every pull read the whole account again.
        if (auto held = markHeld(uid); held && (!own || *own < *held)) own = held;
        if (own && *own >= *kept) return kept;
        appLog().error(own ? "sync: the store holds less than the cursor says was pulled; reading from where it ends"
                          : "sync: the store tells nothing of what was pulled into it; reading from the start");
        return own;
    }

    // The store's mark of how far the pulls went, held here while the store cannot keep it; by
    // account, under `mutex`. Gone with the process: the next start reads from the store's own.
    std::map<std::string, Date> heldMarks;

    std::optional<Date> markHeld(const std::string& uid) {
        std::lock_guard lock(mutex);
        auto it = heldMarks.find(uid);
        if (it == heldMarks.end()) return std::nullopt;
        return it->second;
    }
    void holdMark(const std::string& uid, std::optional<Date> at) {
        std::lock_guard lock(mutex);
        if (at) heldMarks[uid] = *at;
        else heldMarks.erase(uid);
    }

    // What one pull has seen so far.
    struct PullState {
        std::string uid;                // the account pulled for
        Date latest;                    // the newest stamp of a document applied or dropped
        std::optional<Date> retryFrom;  // the oldest stamp of a document left for a later pull
        std::optional<Date> readTime;   // the service's own time of reading
        int applied = 0;
        int tooLarge = 0;   // documents passed as too large to read
        int refusedByStore = 0;  // documents left for later because the store refused them
        int documents = 0;  // in the page being read
        std::optional<std::pair<std::string, std::string>> last;  // the page's last stamp text and name
    };

    // Where a pull that failed part-way got to. On a link that drops every few minutes (a train, a
    // VPN coming and going) a long pull, begun again from its cursor at every try, would stop at
    // about the same place each time, and what lies beyond would never come: the next pull of the
    // same session from the same cursor goes on from there instead, what came before it being
    // applied already. Worker only.
    struct PullResume {
        std::uint64_t session = 0;
        std::string lowerBound;
        int collection = 0;  // of "meetings", "voices"
        std::optional<std::pair<std::string, std::string>> after;
        int pageSize = 0;
        PullState state;
        std::set<std::string> leftByPull;
        std::optional<Date> stoppedAt, readAt;
    };
    std::optional<PullResume> pullResume;

    // A resume point as the store keeps it. Its times are kept to the millisecond, cut down: what
    // they bound (the cursor, the stop of a collection, the time of reading) then lies a little
    // earlier, and is read again.
    static std::string resumeText(const PullResume& r) {
        auto date = [](const std::optional<Date>& d) { return d ? json(timestampText(*d)) : json(); };
        json left = json::array();
        for (const auto& id : r.leftByPull) left.push_back(id);
        json j{{"lowerBound", r.lowerBound},
               {"collection", r.collection},
               {"pageSize", r.pageSize},
               {"latest", timestampText(r.state.latest)},
               {"retryFrom", date(r.state.retryFrom)},
               {"readTime", date(r.state.readTime)},
               {"tooLarge", r.state.tooLarge},
               {"refusedByStore", r.state.refusedByStore},
               {"leftByPull", std::move(left)},
               {"stoppedAt", date(r.stoppedAt)},
               {"readAt", date(r.readAt)}};
        if (r.after) j["after"] = json::array({r.after->first, r.after->second});
        return j.dump(-1, ' ', false, json::error_handler_t::replace);
    }

    // Nothing when the text is not one this version wrote (the store's file is the user's).
    static std::optional<PullResume> resumeFrom(const std::string& text, const std::string& uid) {
        if (platform::json::nestedTooDeep(text)) return std::nullopt;
        const json j = json::parse(text, nullptr, false);
        if (!j.is_object()) return std::nullopt;
        try {
            auto date = [&](const char* key) -> std::optional<Date> {
                const json& v = j.at(key);
                if (v.is_null()) return std::nullopt;
                auto d = parseTimestamp(v.get<std::string>());
                if (!d) throw std::runtime_error("not a time");
                return d;
            };
            PullResume r;
            r.lowerBound = j.at("lowerBound").get<std::string>();
            r.collection = j.at("collection").get<int>();
            r.pageSize = j.at("pageSize").get<int>();
            if (r.collection < 0 || r.collection > 1 || r.pageSize < 1) return std::nullopt;
            r.state.uid = uid;
            auto latest = date("latest");
            if (!latest) return std::nullopt;
            r.state.latest = *latest;
            r.state.retryFrom = date("retryFrom");
            r.state.readTime = date("readTime");
            r.state.tooLarge = j.at("tooLarge").get<int>();
            r.state.refusedByStore = j.at("refusedByStore").get<int>();
            for (const auto& id : j.at("leftByPull")) r.leftByPull.insert(id.get<std::string>());
            r.stoppedAt = date("stoppedAt");
            r.readAt = date("readAt");
            if (auto it = j.find("after"); it != j.end()) {
                if (!it->is_array() || it->size() != 2) return std::nullopt;
                r.after = std::pair{(*it)[0].get<std::string>(), (*it)[1].get<std::string>()};
            }
            return r;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // The point the pull reached, kept in the store at each page: a quit (or a crash) during a pull
    // of thousands of documents would otherwise have the next start read them all again from the
    // cursor, and a library larger than one run of the app can read would never be through.
    void keepResume(const PullResume& r) {
        if (services.store) services.store->setPullResume(r.state.uid, resumeText(r));
    }
    // Counts the sessions: a sign-out, a sign-in and a session ended elsewhere each begin anew.
    // Under `mutex`.
    std::uint64_t sessions = 0;

    std::uint64_t currentSession() {
        std::lock_guard lock(mutex);
        return sessions;
    }

    // `refused`: left for later as `retry` is, because the store did not keep the write.
    // `unreadable`: its data does not read in this version (see handleResult).
    enum class Handled { applied, dropped, retry, refused, moved, unreadable };

    static json queryBody(const char* collection, const std::string& lowerBound, int pageSize,
                          const std::optional<std::pair<std::string, std::string>>& after) {
        json q{{"from", json::array({{{"collectionId", collection}}})},
               {"where",
                {{"fieldFilter",
                  {{"field", {{"fieldPath", "updatedAt"}}},
                   {"op", "GREATER_THAN"},
                   {"value", {{"timestampValue", lowerBound}}}}}}},
               // The name orders documents of one stamp, so that a page goes on exactly where the
               // last one ended.
               {"orderBy", json::array({{{"field", {{"fieldPath", "updatedAt"}}}, {"direction", "ASCENDING"}},
                                        {{"field", {{"fieldPath", "__name__"}}}, {"direction", "ASCENDING"}}})},
               {"limit", pageSize}};
        if (after)
            q["startAt"] = {{"values", json::array({{{"timestampValue", after->first}}, {{"referenceValue", after->second}}})},
                            {"before", false}};
        return json{{"structuredQuery", std::move(q)}};
    }

    // False when a query failed (or the account changed meanwhile).
    bool pull() {
        auto uid = this->uid();
        if (!services.config || !uid) return false;
        auto root = userRoot(*uid);
        if (!root) return false;
        // What waits here is compared with the cloud's copies in the store's time: the token's
        // answer tells it.
        if (!heardServiceTime() && hasMeetingUploads()) (void)token();
        bringBackStampsFromAhead(*uid);
        Date start = cursor(*uid).value_or(Date{});
        // A cursor at the very start of time (edited by hand) must not wrap around.
        const Date earliest = Date::min() + std::chrono::seconds(120);
        std::string lowerBound = timestampText(start < earliest ? Date::min() : start - std::chrono::seconds(120));
        PullState st;
        st.uid = *uid;
        st.latest = start;
        leftByPull.clear();
        unreadKept.clear();
        std::set<std::string> unreadMeetings;
        if (services.store)
            for (const auto& d : services.store->unreadDocuments(*uid)) {
                unreadKept.insert({d.collection, d.id});
                if (d.collection == "meetings" && d.reads >= unreadReadsBeforePassing) unreadMeetings.insert(d.id);
            }
        int pageSize = std::max(1, services.pullPageSize);
        const int maxPages = std::max(1, services.pullPagesPerCollection);
        // Where a collection read only in part stopped: the one cursor of both collections may not
        // pass it, or what that collection still holds below the other's newest stamp never comes.
        std::optional<Date> stoppedAt;
        // Each collection is read whole up to its own time of reading; the one cursor of both stops
        // at the earlier. A meeting written while the voices were read, stamped below a voice
        // written after it, would otherwise lie behind the cursor that voice set.
        std::optional<Date> readAt;
        const std::uint64_t thisSession = currentSession();
        int first = 0;
        std::optional<std::pair<std::string, std::string>> resumeAfter;
        bool resuming = false;
        // Left by an earlier run of the app (quit, or ended, during its pull), from the same cursor.
        // Kept only by a pull longer than a page, and forgotten when one ends: most pulls write none.
        bool resumeKept = false;
        if (!(pullResume && pullResume->session == thisSession) && services.store)
            if (auto text = services.store->pullResume(*uid)) {
                resumeKept = true;
                if ((pullResume = resumeFrom(*text, *uid))) pullResume->session = thisSession;
            }
        if (pullResume && pullResume->session == thisSession && pullResume->lowerBound == lowerBound &&
            pullResume->state.uid == *uid) {
            resuming = true;
            st = pullResume->state;
            leftByPull = std::move(pullResume->leftByPull);
            pageSize = pullResume->pageSize;
            stoppedAt = pullResume->stoppedAt;
            readAt = pullResume->readAt;
            first = pullResume->collection;
            resumeAfter = pullResume->after;
            resumeKept = true;  // the store may hold an earlier point of this same pull
        }
        pullResume.reset();
        // The cloud's copy of such a meeting is one this machine could not take in: an edit here
        // sent over it would lose what the other version wrote. It waits, as for any copy left.
        leftByPull.insert(unreadMeetings.begin(), unreadMeetings.end());

        static constexpr const char* collections[] = {"meetings", "voices"};
        for (int c = first; c < 2; ++c) {
            const char* collection = collections[c];
            std::optional<std::pair<std::string, std::string>> after;
            bool readToTheEnd = false;
            if (c == first && resuming)
                after = resumeAfter;
            else
                st.readTime.reset();
            for (int page = 0; page < maxPages; ++page) {
                st.documents = 0;
                st.last.reset();
                auto outcome = query(*root + ":runQuery", queryBody(collection, lowerBound, pageSize, after), pageSize,
                                     [&](const json& result, bool reduced) { handleResult(collection, result, reduced, st); });
                if (outcome == QueryOutcome::cut && st.documents > 0 && st.last && st.last != after &&
                    this->uid() == uid && !isStopping()) {
                    // A link too slow for a whole page within the time limit: what arrived is taken,
                    // and the rest is asked for in pages of that many. Asked from the start each
                    // time, the pull would stop at the same place every time and never pass it.
                    after = st.last;
                    pageSize = std::min(pageSize, st.documents);
                    continue;
                }
                if (outcome != QueryOutcome::complete) {
                    // A sign-out meanwhile (a revoked session, say) already emptied the status line.
                    if (this->uid() == uid) {
                        ui(false, pullFailedStatus);
                        // What arrived of this page was taken in: the next pull goes on after it.
                        const auto at = st.documents > 0 && st.last ? st.last : after;
                        pullResume = PullResume{thisSession, lowerBound, c, at, pageSize, st, leftByPull, stoppedAt, readAt};
                    }
                    if (st.applied >= 1) appliedUntold = true;
                    return false;
                }
                // A page that is not full is the last; one that does not move on ends the pull too.
                if (st.documents < pageSize || !st.last || st.last == after) {
                    readToTheEnd = true;
                    break;
                }
                after = st.last;
                if (this->uid() == uid) {
                    keepResume(PullResume{thisSession, lowerBound, c, after, pageSize, st, leftByPull, stoppedAt, readAt});
                    resumeKept = true;
                }
            }
            if (!readToTheEnd) {
                const auto last = after ? parseTimestamp(after->first) : std::nullopt;
                const Date at = last && *last > start ? *last : start;
                if (!stoppedAt || at < *stoppedAt) stoppedAt = at;
            }
            if (st.readTime && (!readAt || *st.readTime < *readAt)) readAt = st.readTime;
            if (c == 0 && resumeKept && this->uid() == uid) {
                PullResume next{thisSession, lowerBound, 1, std::nullopt, pageSize, st, leftByPull, stoppedAt, readAt};
                next.state.readTime.reset();
                keepResume(next);
            }
        }
        // The cursor is the account's: a sign-out while the pull ran leaves the next one from the start.
        if (this->uid() != uid) return false;
        // The cursor passes only what was applied or deliberately left, and never goes past the
        // time of reading: a stamp from a clock running ahead would hide every later change.
        Date next = st.latest;
        if (st.retryFrom && *st.retryFrom < next) next = *st.retryFrom;
        if (stoppedAt && *stoppedAt < next) next = *stoppedAt;
        // This machine's time set by the cloud's: a clock behind would hold the cursor back by its
        // error, and every pull would read that stretch again.
        Date cap = uploadTime();
        if (readAt && *readAt < cap) cap = *readAt;
        if (cap < next) next = cap;
        // The store's first: ended between the two, the next pull takes the earlier and reads again.
        if (services.store && !services.store->setPulledUpTo(*uid, timestampText(next))) {
            appLog().error("sync: the store did not keep how far the pull went");
            holdMark(*uid, next);
        } else {
            holdMark(*uid, std::nullopt);
        }
        services.defaults->set(cursorKey, timestampText(next));
        if (services.store && resumeKept) services.store->setPullResume(*uid, std::nullopt);
        // Copies sent up long enough ago to tell nothing more: each holds a meeting twice.
        // Sent copies carry the cloud's time of their upload: their hour is told in it too.
        if (services.store) services.store->forgetSentBefore(uploadTime() - sentKept);
        tooLargeLastPull = st.tooLarge;
        refusedByStoreLastPull = st.refusedByStore;
        if (st.refusedByStore > 0)
            appLog().error("sync: the store refused " + std::to_string(st.refusedByStore) + " pulled document(s); a later pull reads them again");
        ui(false, syncedStatus());
        if (st.applied >= 1 || appliedUntold)
            if (Cloud* c = account()) c->announceMeetingsPulled();
        appliedUntold = false;
        return true;
    }

    // What waits here without a push to come (left by the command line, which does not sync by
    // itself) goes up with the next debounce.
    void scheduleIfPending() {
        auto id = uid();
        if (!id || !services.store || services.store->pendingUploadCount(*id) == 0) return;
        std::lock_guard lock(mutex);
        if (!stopping && !flushAt) scheduleLocked();
    }

    // `reduced`: the result was too large to hold, and is read without its long texts.
    void handleResult(std::string_view collection, const json& result, bool reduced, PullState& st) {
        if (const json* rt = member(result, "readTime"); rt && rt->is_string())
            if (auto t = parseTimestamp(rt->get<std::string>()); t && (!st.readTime || *t > *st.readTime)) {
                st.readTime = t;
                learnServiceTime(epochSeconds(*t));
            }
        const json* doc = member(result, "document");
        if (!doc || !doc->is_object()) return;
        ++st.documents;
        const json* fields = member(*doc, "fields");
        const json* name = member(*doc, "name");
        std::optional<std::string> stampText;
        if (const json* ts = fields ? member(*fields, "updatedAt") : nullptr)
            if (const json* tv = member(*ts, "timestampValue"); tv && tv->is_string()) stampText = tv->get<std::string>();
        if (stampText && name && name->is_string()) st.last = std::pair{*stampText, name->get<std::string>()};
        if (!fields || !fields->is_object() || !name || !name->is_string()) return;
        std::optional<Date> stamp = stampText ? parseTimestamp(*stampText) : std::nullopt;

        std::string docID = lastPiece(name->get_ref<const std::string&>());
        // Only the account's own documents of the collection asked for are taken: another user's
        // meeting, or a voice answered as a meeting (a mix-up on the service's side, something
        // answering in its place), would be stored, or deleted, here as this account's.
        if (!ofCollection(name->get_ref<const std::string&>(), st.uid, collection, docID)) {
            if (toldUnreadable.emplace("elsewhere", name->get<std::string>()).second)
                appLog().error("sync: a document that is not of the account's " + std::string(collection) +
                               " was skipped: " +
                               platform::utf8::repaired(name->get<std::string>().substr(0, 200),
                                                        platform::utf8::Replacement::eachByte));
            if (stamp && *stamp > st.latest) st.latest = *stamp;
            return;
        }
        if (reduced) {
            // Larger than any document the store holds: nothing this version can read. It is passed,
            // so that what comes after it still arrives, and told.
            appLog().error("sync: a " + std::string(collection) + " document too large to read was skipped: " +
                           platform::utf8::repaired(docID.substr(0, 80), platform::utf8::Replacement::eachByte));
            ++st.tooLarge;
            if (stamp && *stamp > st.latest) st.latest = *stamp;
            return;
        }
        std::string data;
        if (const json* dv = member(*fields, "data"))
            if (const json* sv = member(*dv, "stringValue"); sv && sv->is_string()) data = sv->get<std::string>();

        Handled handled = collection == "voices" ? applyVoice(st.uid, docID, data) : applyMeeting(st.uid, docID, *fields, data);
        if (handled == Handled::unreadable) {
            // Written by a newer version, or by a peer that could not write the meeting: read
            // again by the next pulls, it would hold the cursor below it for good, and each pull
            // would read again all that came after it. After a few readings the pulls go on past
            // it; the store keeps it, fields and all, for a version that reads it.
            const int reads = stampText ? services.store->noteUnread(st.uid, std::string(collection), docID, *stampText,
                                                                      fields->dump(-1, ' ', false, json::error_handler_t::replace))
                                        : 0;
            if (reads >= unreadReadsBeforePassing) {
                if (reads == unreadReadsBeforePassing)
                    appLog().error("sync: a " + std::string(collection) + " document that this version cannot read is passed from now on, and kept: " +
                                   platform::utf8::repaired(docID.substr(0, 80), platform::utf8::Replacement::eachByte));
                if (collection == "meetings") leftByPull.insert(docID);
                if (stamp && *stamp > st.latest) st.latest = *stamp;
                return;
            }
            handled = Handled::retry;
        } else if (handled != Handled::retry && handled != Handled::refused && unreadKept.erase(std::pair(std::string(collection), docID))) {
            // It reads now (a copy written since by a version this one reads).
            services.store->forgetUnread(st.uid, std::string(collection), docID);
        }
        if (handled == Handled::refused) ++st.refusedByStore;
        if (handled == Handled::retry || handled == Handled::refused) {
            if (collection == "meetings") leftByPull.insert(docID);
            if (stamp && (!st.retryFrom || *stamp < *st.retryFrom)) st.retryFrom = stamp;
            return;
        }
        if (handled == Handled::applied) ++st.applied;
        if (stamp && *stamp > st.latest) st.latest = *stamp;
    }

    // Once a document and process: it is read again at every pull until it reads, and the log
    // would take a line each time. The name and the reason come from outside: cut, and made text.
    void tellUnreadable(const char* collection, const std::string& docID, const std::string& why) {
        if (!toldUnreadable.emplace(collection, docID).second) return;
        auto shown = [](const std::string& text, std::size_t most) {
            return platform::utf8::repaired(text.substr(0, most), platform::utf8::Replacement::eachByte);
        };
        appLog().error("sync: a " + std::string(collection) + " document that this version cannot read is left for later pulls: " +
                       shown(docID, 80) + " (" + shown(why, 200) + ")");
    }

    Handled applyVoice(const std::string& uid, const std::string& docID, const std::string& data) {
        VoiceProfile profile;
        try {
            profile = VoiceProfile::fromJSON(data);
        } catch (const std::exception& e) {
            tellUnreadable("voices", docID, e.what());
            return Handled::unreadable;
        }
        if (profile.key.empty() ||
            (docID != profile.key && docID != encodeVoiceKey(profile.key) &&
             platform::URL::percentDecode(docID) != profile.key)) {
            appLog().error("sync: voice document skipped, its name does not match its key");
            return Handled::dropped;
        }
        try {
            (void)profile.toJSON();
        } catch (const std::exception&) {
            // An embedding the store would refuse (a number out of range): nothing to apply.
            appLog().error("sync: voice document skipped, its embedding cannot be stored");
            return Handled::dropped;
        }
        // A voice learned here and not yet uploaded is newer than the cloud's copy: it goes up
        // shortly and replaces that copy everywhere. Unless the cloud's was learned later: what
        // waits then is an older voice, one a backup put back kept waiting, say.
        // Taken before the stored voice is read: a voice learned after it has a newer mark, which
        // forgetting this one leaves waiting.
        // The cloud's copy is stored only over the voice as read here: one learned here meanwhile
        // makes the store refuse it, and the decision is made again over that one.
        for (int attempt = 0; attempt < 4; ++attempt) {
            const auto waiting = services.store->pendingUpload(Kind::voice, profile.key, uid);
            const auto stored = services.store->voice(profile.key);
            if (waiting && !learnedLaterThan(profile, stored)) return Handled::dropped;
            switch (services.store->saveVoiceOver(profile, stored, false)) {
                case Store::SaveOver::stored:
                    if (waiting) drop(*waiting);
                    return Handled::applied;
                case Store::SaveOver::failed: return Handled::refused;
                case Store::SaveOver::moved: break;
            }
        }
        appLog().error("sync: a voice kept changing here while it was pulled; read again later");
        return Handled::retry;
    }

    // Whether `profile` was learned after the stored voice of its key, both stamps read as
    // instants; a stamp that does not read tells nothing, and the stored voice stays.
    static bool learnedLaterThan(const VoiceProfile& profile, const std::optional<VoiceProfile>& stored) {
        const auto theirs = parseISO8601Seconds(profile.updated_at);
        if (!theirs) return false;
        if (!stored) return true;
        const auto mine = parseISO8601Seconds(stored->updated_at);
        return mine && *mine < *theirs;
    }

    Handled applyMeeting(const std::string& uid, const std::string& docID, const json& fields, const std::string& data) {
        Store& store = *services.store;
        if (!Paths::isValidMeetingID(docID)) {
            appLog().error("sync: meeting document skipped, its name is not a meeting id");
            return Handled::dropped;
        }
        bool isDeleted = false;
        if (const json* dl = member(fields, "deleted"))
            if (const json* bv = member(*dl, "booleanValue"); bv && bv->is_boolean()) isDeleted = bv->get<bool>();
        if (isDeleted) {
            auto local = store.meeting(docID);
            if (!local) return Handled::dropped;
            // A meeting in the middle of recording or processing here is not taken away now; the
            // deletion is read again by a later pull. A copy that only says another machine was
            // processing it goes at once: here nothing would ever end that wait.
            if (busyHere(*local)) {
                setDeletedElsewhere(uid, docID, true);
                return Handled::retry;
            }
            if (!store.deleteMeeting(docID, false)) return Handled::refused;
            setDeletedElsewhere(uid, docID, false);
            return Handled::applied;
        }
        // A live document has replaced a deletion read before.
        setDeletedElsewhere(uid, docID, false);
        // Deleted here and not yet uploaded: the deletion goes up shortly and wins, as a deletion
        // from elsewhere wins here.
        if (store.hasPendingUpload(Kind::deletion, docID, uid)) return Handled::dropped;
        Meeting remote;
        try {
            remote = Meeting::fromJSON(data);
        } catch (const std::exception& e) {
            tellUnreadable("meetings", docID, e.what());
            return Handled::unreadable;
        }
        if (remote.id != docID) {
            appLog().error("sync: meeting document skipped, its name does not match its id");
            return Handled::dropped;
        }
        // The copy stored is decided from the local one as read; an edit saved here meanwhile (the
        // user typing, a run's result, the command line) makes the store refuse it, and the
        // decision is made again over that edit. One changed that often is left for the next pull.
        // When the copy went up, in the cloud's time: its stamp, unless that lies ahead of the time now.
        Date wentUp = uploadTime();
        if (const json* ts = member(fields, "updatedAt"))
            if (const json* tv = member(*ts, "timestampValue"); tv && tv->is_string())
                if (auto t = parseTimestamp(tv->get<std::string>()); t && *t < wentUp) wentUp = *t;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const Handled handled = applyRemote(uid, docID, remote, wentUp);
            if (handled != Handled::moved) return handled;
        }
        appLog().error("sync: meeting " + docID + " kept changing here while it was pulled; read again later");
        return Handled::retry;
    }

    // `moved`: the local copy changed after it was read; nothing was stored.
    Handled stored(Store::SaveOver saved) {
        switch (saved) {
            case Store::SaveOver::stored: return Handled::applied;
            case Store::SaveOver::moved: return Handled::moved;
            case Store::SaveOver::failed: break;
        }
        return Handled::refused;
    }

    // `wentUp`: when the remote copy was sent up. A copy landing over one sent from here was made
    // without it only when it went up soon after it (the other machine read the cloud before this
    // one's copy was there); how long after that this machine reads it (asleep, quit) tells nothing.
    Handled applyRemote(const std::string& uid, const std::string& docID, Meeting remote, Date wentUp) {
        Store& store = *services.store;
        // Also one deleted here since the last reading.
        if (store.hasPendingUpload(Kind::deletion, docID, uid)) return Handled::dropped;
        // Taken before the local copy is read: a change saved after it has a newer mark, which
        // forgetting this one leaves waiting.
        const auto waiting = store.pendingUpload(Kind::meeting, docID, uid);
        const auto local = store.meeting(docID);
        if (!local) {
            // Deleted here and the deletion sent, then another machine's copy read in its place,
            // changed before the deletion went up: written by one that had not read it. The deletion
            // goes up again and wins, as it does over a change that waited elsewhere.
            if (auto sent = store.sentCopy(docID, uid); sent && !sent->sent) {
                const Date remoteUpdated = remote.updatedAt.value_or(Date::min());
                if ((remoteUpdated < sent->at + landingWindow() || stampFromAhead(remoteUpdated)) &&
                    wentUp - sent->at < sentKept) {
                    (void)store.queueUploads(Kind::deletion, {docID}, uid);
                    return Handled::dropped;
                }
                store.forgetSent(docID, uid);
            }
        }
        if (local) {
            Date localUpdated = local->updatedAt.value_or(Date::min());
            Date remoteUpdated = remote.updatedAt.value_or(Date::min());
            if (local->status == MeetingStatus::recording) return Handled::dropped;
            // The cloud holds this very copy already: an upload whose answer never came (the app
            // quit, the link dropped), or a first upload an earlier start left unfinished and
            // queued again whole. Sent again, it would only hold back what has not gone up yet.
            if (waiting && localUpdated == remoteUpdated && sameChanges(*local, remote)) {
                drop(*waiting);
                return Handled::dropped;
            }
            if (auto sent = store.sentCopy(docID, uid); sent && sent->sent && sent->base) {
                const bool ours = sent->sent->updatedAt == remote.updatedAt && sameChanges(*sent->sent, remote);
                // Another machine's copy in place of the one sent from here, changed before that one
                // went up: it was made without it (both came online at once, each reading the cloud
                // before the other's copy was there, and this one landed first). Both started from
                // the copy this one did, so each keeps what only it changed, and the merge goes up;
                // taken whole or passed over, the change made here would be lost, or this machine
                // and the cloud would differ for good.
                // A stamp from a clock running ahead tells nothing of when its change was made: that
                // copy was made without this one when it lacks some of what this one changed.
                // So does one stamped a little after this one went: it may have been made before this
                // one landed.
                const bool madeWithout = remoteUpdated < sent->at ||
                                         ((stampFromAhead(remoteUpdated) || remoteUpdated < sent->at + landingWindow()) &&
                                          lacksChangesOf(*sent->base, *sent->sent, remote));
                if (!ours && madeWithout && wentUp - sent->at < sentKept) {
                    Handled handled = applyConcurrent(uid, *sent->base, *local, remote);
                    if (handled == Handled::dropped && !waiting) {
                        // Nothing of the other copy is missing here, but the cloud misses this one.
                        (void)store.queueUploads(Kind::meeting, {docID}, uid);
                        store.setSyncBase(remote, uid);
                    }
                    if (handled != Handled::moved) store.forgetSent(docID, uid);
                    return handled;
                }
                // The cloud had this copy, or a later change was made over it.
                if (!ours || wentUp - sent->at >= sentKept) store.forgetSent(docID, uid);
            }
            // Changed here and not uploaded yet, while another machine changed it too: each keeps
            // what only it changed (a title there, the notes here), instead of one copy replacing
            // the other whole.
            if (auto base = waiting ? store.syncBase(docID, uid) : std::nullopt)
                if (remoteUpdated > localUpdated || !sameChanges(*base, remote))
                    return applyConcurrent(uid, *base, *local, remote);
            if (localUpdated >= remoteUpdated) return Handled::dropped;
            keepRunHere(*local, remote);
        }
        remote.audioDeleted = !store.hasTracks(docID);
        return stored(store.saveOver(remote, local, false));
    }

    // A run asked for here and not ended (waiting for its turn, or under way here or in the
    // command line) shows the row "processing", a mark of this machine's that a copy from
    // elsewhere does not carry. Taken over as finished, a kill before the run stores its result
    // leaves what the user asked for never done: the next start takes up only what is under way.
    void keepRunHere(const Meeting& local, Meeting& incoming) {
        if (local.status != MeetingStatus::processing) return;
        if (incoming.status != MeetingStatus::done && incoming.status != MeetingStatus::failed) return;
        if (!services.store->runAskedFor(local.id) && !busyHere(local)) return;
        // The other machine's error belongs to its own run, not to the one under way here.
        incoming.status = MeetingStatus::processing;
        incoming.error = local.error;
    }

    // Changes made here while no answer had told the store's time, by a clock running ahead of it
    // (by less than a day, which the sync follows once it knows), carry stamps still to come. Sent
    // so, each would count as later than every change made elsewhere until the cloud's time reaches
    // it, however much later those are made, and win each field both changed. Once an answer has
    // told the store's time, such a stamp is brought back to it: the change was made by now. Never
    // below the copy it changed, which the other machines hold.
    void bringBackStampsFromAhead(const std::string& uid) {
        if (!services.store || !heardServiceTime()) return;
        Store& store = *services.store;
        const Date cloudNow = uploadTime();
        for (const std::string& id : store.pendingEditsChangedAfter(uid, cloudNow + std::chrono::seconds(60))) {
            Date at = std::chrono::floor<std::chrono::seconds>(cloudNow);
            const auto base = store.syncBase(id, uid);
            if (!base) continue;
            if (base->updatedAt)
                at = std::max(at, secondAfter(*base->updatedAt));
            const bool changed = store.update(
                id,
                [&](Meeting& m) {
                    if (!m.updatedAt || *m.updatedAt <= cloudNow + std::chrono::seconds(60) || !(at < *m.updatedAt))
                        return false;
                    m.updatedAt = at;
                    return true;
                },
                false);
            if (changed) appLog().error("sync: a change stamped by a clock running ahead of the cloud's was brought back to the cloud's time");
        }
    }

    // Whether a change's stamp lies ahead of the cloud's time now: made by a clock running ahead
    // that no answer of the cloud set right (farther off than a day is not followed), it tells
    // nothing of whether that change came before or after one made elsewhere.
    bool stampFromAhead(Date stamp) { return stamp > uploadTime() + std::chrono::seconds(60); }

    // How much later than a copy sent from here another machine's copy, landing over it, may be
    // stamped and still have been made without it: the one sent here may take a request's time
    // limit to land, the other machine read the cloud before that, and the two clocks, each set by
    // the cloud's answers, differ by those answers' travel (its stamp keeps whole seconds, too).
    Date::duration landingWindow() const {
        const double limit = std::isfinite(services.requestTimeLimit) ? std::clamp(services.requestTimeLimit, 0.0, 3600.0) : 3600.0;
        return std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(limit)) + std::chrono::seconds(60);
    }

    // Whether `other` lacks some of what `changed` changed from `base`: where `changed` differs from
    // the base, `other` still holds the base's value. A copy made after reading `changed` holds all
    // of it, unless it put a field back as the base had it.
    static bool lacksChangesOf(const Meeting& base, const Meeting& changed, const Meeting& other) {
        const json b = json::parse(base.toJSON()), c = json::parse(changed.toJSON()), o = json::parse(other.toJSON());
        auto at = [](const json& j, const std::string& key) {
            auto it = j.find(key);
            return it == j.end() ? json() : *it;
        };
        std::set<std::string> keys;
        for (const json* j : {&b, &c})
            for (auto it = j->begin(); it != j->end(); ++it) keys.insert(it.key());
        for (const auto& key : keys) {
            if (key == "id" || key == "updatedAt" || key == "audioDeleted") continue;
            if (at(c, key) != at(b, key) && at(o, key) == at(b, key)) return true;
        }
        return false;
    }

    // Whether two copies hold the same changes: the change time and this machine's own mark of
    // its tracks aside.
    static bool sameChanges(const Meeting& a, const Meeting& b) {
        Meeting x = a, y = b;
        x.updatedAt = y.updatedAt = std::nullopt;
        x.audioDeleted = y.audioDeleted = false;
        return x.toJSON() == y.toJSON();
    }

    // The copy changed here (waiting to go up) and one changed elsewhere from the same `base`: the
    // merge is stored as a change of this machine, newer than both, and goes up in place of both.
    Handled applyConcurrent(const std::string& uid, const Meeting& base, const Meeting& local, const Meeting& remote) {
        Store& store = *services.store;
        const bool remoteNewer = remote.updatedAt.value_or(Date::min()) > local.updatedAt.value_or(Date::min());
        Meeting merged = remoteNewer ? mergeChanges(base, local, remote) : mergeChanges(base, remote, local);
        merged.audioDeleted = !store.hasTracks(local.id);
        Handled handled = Handled::applied;
        if (remoteNewer && sameChanges(merged, remote)) {
            // Nothing of this machine's change is left over the other's: the other copy as it is.
            merged = remote;
            merged.audioDeleted = !store.hasTracks(local.id);
            keepRunHere(local, merged);
            if (handled = stored(store.saveOver(merged, local, false)); handled != Handled::applied) return handled;
        } else if (remoteNewer || !sameChanges(merged, local) ||
                   // The other copy, of the same stamp, stays where it was made: sent with that
                   // stamp, this one would be taken there for the copy it already holds.
                   (remote.updatedAt == local.updatedAt && !sameChanges(local, remote))) {
            // Stamped past both copies' second, so that every machine takes it for the newer one.
            const Date latest = std::max(local.updatedAt.value_or(Date{}), remote.updatedAt.value_or(Date{}));
            merged.updatedAt = secondAfter(latest);
            if (handled = stored(store.saveOver(merged, local, true)); handled != Handled::applied) return handled;
        } else {
            handled = Handled::dropped;  // nothing of the other copy is missing here
        }
        store.setSyncBase(remote, uid);
        return handled;
    }

    // Whether a document's name (trailing slashes aside) ends in "users/<uid>/<collection>/<id>",
    // after a slash or at its start.
    static bool ofCollection(const std::string& name, const std::string& uid, std::string_view collection,
                             const std::string& id) {
        std::size_t end = name.size();
        while (end > 0 && name[end - 1] == '/') --end;
        const std::string tail = "users/" + uid + "/" + std::string(collection) + "/" + id;
        if (id.empty() || end < tail.size() || name.compare(end - tail.size(), tail.size(), tail) != 0) return false;
        const std::size_t start = end - tail.size();
        return start == 0 || name[start - 1] == '/';
    }

    static std::string lastPiece(const std::string& name) {
        std::size_t end = name.size();
        while (end > 0 && name[end - 1] == '/') --end;
        if (end == 0) return "";
        auto slash = name.rfind('/', end - 1);
        return name.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
    }
};

Sync::Sync(Cloud& cloud, const CloudServices& services) : impl_(std::make_shared<Impl>(cloud, services)) {
    impl_->worker = std::thread([impl = impl_] { impl->run(); });
}

Sync::~Sync() { shutdown(); }

void Sync::shutdown() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->cloud = nullptr;
        impl_->jobs.clear();
        impl_->wake.notify_all();
        impl_->idle.notify_all();
    }
    impl_->session.cancel();
    if (!impl_->worker.joinable() || impl_->worker.get_id() == std::this_thread::get_id()) return;
    {
        // A keyring call that does not return (its password prompt up, nobody there to answer it)
        // may not hold the end of the app: the worker is left to it, and ends as the call returns,
        // touching nothing but its own state. Stopped, it starts no other such call, and the rest
        // of its work ends with the cancelled request.
        std::unique_lock lock(impl_->mutex);
        if (!impl_->keyringLeft.wait_for(lock, std::chrono::seconds(2), [&] { return !impl_->inKeyring; })) {
            lock.unlock();
            appLog().error("cloud: the keyring did not answer as the app ended; the next start may ask for a new sign-in");
            impl_->worker.detach();
            return;
        }
    }
    impl_->worker.join();
}

void Sync::markDirty(const std::string& id) { impl_->mark(PendingUpload::Kind::meeting, id); }
void Sync::markDeleted(const std::string& id) { impl_->mark(PendingUpload::Kind::deletion, id); }
void Sync::markVoice(const std::string& key) { impl_->mark(PendingUpload::Kind::voice, key); }

std::optional<Date> Sync::changeTime() {
    const Date t = impl_->clock();
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || !impl_->serviceAhead) return std::nullopt;
    return t + *impl_->serviceAhead;
}

void Sync::pendingChanged() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping && impl_->cloud) impl_->scheduleLocked();
}

std::optional<std::string> Sync::pendingAccount() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return std::nullopt;
    }
    return impl_->uid();
}

void Sync::reset(const std::optional<std::string>& signingIn) {
    forgetSession(signingIn);
    // What waited for an account stays its own, whoever signs in meanwhile: every push reads only
    // the signed-in account's items, so nothing of it goes to another, and it goes up when that
    // account signs in again (after another account, or with its settings lost). Dropped, a
    // deletion made there would come back with that account's first pull.
    if (impl_->services.store) {
        impl_->services.store->forgetPullsOfOtherAccounts(signingIn);
        // A sign-in reads its account from the start, as the cursor it finds tells.
        impl_->services.store->forgetPullResumes();
        // The copies sent stay their account's for their hour, through a switch and back; those
        // older tell nothing more.
        impl_->services.store->forgetSentBefore(impl_->uploadTime() - sentKept);
    }
}

void Sync::forgetSession(const std::optional<std::string>& signingIn) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->idToken.reset();
        impl_->expiry = Date::min();
        impl_->unkeptRefresh.reset();
        impl_->deletedElsewhere.clear();
        impl_->notBefore.reset();
        ++impl_->sessions;
        // As the store's own marks, which the sign-out or sign-in forgets below.
        if (signingIn) std::erase_if(impl_->heldMarks, [&](const auto& m) { return m.first != *signingIn; });
        else impl_->heldMarks.clear();
    }
}

void Sync::full() {
    impl_->post([impl = impl_.get()] { impl->full(); });
}

void Sync::pull() {
    impl_->post([impl = impl_.get()] {
        if (impl->pull()) impl->scheduleIfPending();
    });
}

void Sync::post(std::function<void()> job) { impl_->post(std::move(job)); }

void Sync::readCloud(double seconds) {
    // Only with a session open now: the caller's work is not held up by a sign-in to come back
    // (the keyring, the token service), and the app's pulls keep the session open while it runs.
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping || !impl_->idToken || impl_->expiry <= impl_->clock() + std::chrono::seconds(60)) return;
    }
    // Told when the pull has run, or when its job went without running (a shutdown).
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    struct Signal {
        explicit Signal(std::shared_ptr<Done> s) : state(std::move(s)) {}
        Signal(const Signal&) = delete;
        Signal& operator=(const Signal&) = delete;
        ~Signal() {
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->changed.notify_all();
        }
        std::shared_ptr<Done> state;
    };
    auto state = std::make_shared<Done>();
    impl_->post([impl = impl_.get(), signal = std::make_shared<Signal>(state)] {
        if (impl->pull()) impl->scheduleIfPending();
    });
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return state->done; });
}

bool Sync::deletedElsewhere(const std::string& meetingID) {
    const auto uid = impl_->uid();
    return uid && impl_->isDeletedElsewhere(*uid, meetingID);
}

void Sync::finishPending(double seconds) {
    const bool uploads = pendingCount() > 0;
    const bool unkept = impl_->holdsUnkeptRefresh();
    if (!uploads && !unkept) return;
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopping) return;
    // The token first: a moment's work, where the uploads may take all the time there is.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(std::max(0.0, seconds)));
    if (unkept) impl_->jobs.emplace_back([impl = impl_.get(), giveUp] { impl->keepUnkeptRefresh(giveUp); });
    if (uploads) {
        impl_->flushAt.reset();
        impl_->jobs.emplace_back([impl = impl_.get()] { impl->flush(); });
    }
    impl_->wake.notify_all();
    impl_->idle.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                         [&] { return impl_->stopping || (impl_->jobs.empty() && !impl_->busy); });
}

void Sync::waitUntilIdle(bool includingScheduled) {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] {
        return impl_->stopping ||
               (impl_->jobs.empty() && !impl_->busy && (!includingScheduled || !impl_->flushAt));
    });
}

std::size_t Sync::pendingCount() const {
    auto uid = impl_->uid();
    if (!uid || !impl_->services.store) return 0;
    return impl_->services.store->pendingUploadCount(*uid);
}

Sync::TokenAnswer Sync::exchange(const std::string& refreshToken) { return impl_->exchange(refreshToken); }

void Sync::inTokenTurn(const std::function<void()>& body) {
    const auto turn = impl_->renewalTurn();
    body();
}

std::optional<std::string> Sync::readRefreshToken() {
    if (impl_->onWorker()) return impl_->readKeyring();
    return impl_->services.readRefreshToken();
}

void Sync::writeRefreshToken(const std::string& value) {
    if (impl_->onWorker()) return impl_->writeKeyring(value);
    impl_->services.writeRefreshToken(value);
}

void Sync::adoptToken(const std::string& idToken, double lifetime) {
    std::lock_guard lock(impl_->mutex);
    impl_->idToken = idToken;
    impl_->expiry =
        impl_->clock() + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(lifetime));
}

std::string Sync::encodeVoiceKey(const std::string& key) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
    std::size_t i = 0;
    while (i < key.size()) {
        const std::size_t start = i;
        const char32_t c = platform::utf8::next(key, i);
        // Ill-formed bytes read as U+FFFD, a symbol: escaped like any other.
        const bool keep = U_MASK(u_charType(static_cast<UChar32>(c))) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK);
        for (std::size_t k = start; k < i; ++k) {
            if (keep) {
                out += static_cast<char>(bytes[k]);
            } else {
                out += '%';
                out += hex[bytes[k] >> 4];
                out += hex[bytes[k] & 0xF];
            }
        }
    }
    return out;
}

bool Sync::isValidUserID(const std::string& uid) {
    if (uid.empty() || uid.size() > 128) return false;
    return std::all_of(uid.begin(), uid.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string Sync::timestampText(Date date) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

Meeting Sync::mergeChanges(const Meeting& base, const Meeting& older, const Meeting& newer) {
    const json b = json::parse(base.toJSON()), o = json::parse(older.toJSON());
    json out = json::parse(newer.toJSON());
    const json n = out;
    auto at = [](const json& j, const std::string& key) {
        auto it = j.find(key);
        return it == j.end() ? json() : *it;
    };
    auto take = [&](const std::string& key) {
        if (o.contains(key)) out[key] = o[key];
        else out.erase(key);
    };
    // A title and the mark of who named it go together.
    const std::vector<std::string> titled{"title", "eventID"};
    auto group = [&](const json& j) {
        json g = json::array();
        for (const auto& k : titled) g.push_back(at(j, k));
        return g;
    };
    if (group(o) != group(b) && group(n) == group(b))
        for (const auto& k : titled) take(k);
    std::set<std::string> keys;
    for (const json* j : {&b, &o})
        for (auto it = j->begin(); it != j->end(); ++it) keys.insert(it.key());
    for (const auto& key : keys) {
        // The change time is the merge's own; whether the tracks are here is this machine's.
        if (key == "id" || key == "updatedAt" || key == "audioDeleted" || key == "title" || key == "eventID" ||
            key == "speakers")
            continue;
        if (at(o, key) != at(b, key) && at(n, key) == at(b, key)) take(key);
    }
    const json os = at(o, "speakers"), bs = at(b, "speakers"), ns = at(n, "speakers");
    auto userNamed = [](const json& l) {
        return l.value("confirmed", false) && l.value("source", std::string()) == "manual";
    };
    auto layName = [](json& onto, const json& label) {
        for (const char* k : {"name", "email", "source", "confirmed"}) {
            if (label.contains(k)) onto[k] = label[k];
            else onto.erase(k);
        }
    };
    // The user's names of one side (`list`, the JSON of `side`'s speakers) that differ from the
    // base, and the label of the merge's speakers each names. Those speakers are another run's:
    // each run numbers its voices anew, so a name goes to the cluster its voice is in there, as a
    // run places the names given before it; none when its voice is in no cluster, its own number
    // when there is nothing to compare.
    struct Named {
        const json* label;
        const json* was;  // the base's label of its number
        json* now;
    };
    // `ofBase`: the side's turns are the base's, so are its numbers.
    auto namedInOtherRun = [&](const Meeting& side, const json& list, bool ofBase, const std::vector<SpeakerLabel>& run) {
        std::vector<Named> found;
        std::vector<SpeakerLabel> labels;
        if (!list.is_array() || !out.contains("speakers") || !out["speakers"].is_array()) return found;
        for (std::size_t i = 0; i < list.size() && i < side.speakers.size(); ++i) {
            const json& label = list[i];
            if (!label.is_object() || !userNamed(label) || !firstOfItsCluster(list, label)) continue;
            const json* was = ofBase ? labelOf(bs, clusterOf(label)) : nullptr;
            if (was && *was == label) continue;
            found.push_back({&label, was, nullptr});
            labels.push_back(side.speakers[i]);
        }
        std::map<int, std::optional<std::vector<float>>> voices;
        for (const SpeakerLabel& l : run) voices.emplace(l.cluster, l.embedding);
        const std::vector<std::optional<int>> where = followVoices(labels, voices);
        for (std::size_t i = 0; i < found.size(); ++i)
            if (where[i]) found[i].now = labelOf(out["speakers"], json(*where[i]));
        std::erase_if(found, [](const Named& f) { return !f.now; });
        return found;
    };
    // A run's speakers go with its segments: the clusters the turns name are that run's. When only
    // the older copy was processed again, its turns came over above, and its speakers come with
    // them, with the names the user gave on the newer side laid over, each on its voice.
    const bool olderRan = at(o, "segments") != at(b, "segments") && at(n, "segments") == at(b, "segments");
    if (olderRan) {
        take("speakers");
        for (const Named& f : namedInOtherRun(newer, ns, true, older.speakers)) layName(*f.now, *f.label);
    } else if (os != bs) {
        // Speakers one at a time: each side may have named another one.
        if (ns == bs) {
            take("speakers");
        } else if (at(o, "segments") != at(n, "segments")) {
            // The newer copy was processed again: only the names the user gave on the older side
            // come over, each to its voice, over a guess of that run or a name it only carried.
            for (const Named& f : namedInOtherRun(older, os, at(o, "segments") == at(b, "segments"), newer.speakers)) {
                bool carried = f.was && userNamed(*f.now);
                for (const char* k : {"name", "email"})
                    carried = carried && f.was->contains(k) == f.now->contains(k) &&
                              (!f.was->contains(k) || (*f.was)[k] == (*f.now)[k]);
                if (!userNamed(*f.now) || carried) layName(*f.now, *f.label);
            }
        } else if (os.is_array() && out.contains("speakers") && out["speakers"].is_array()) {
            for (const auto& label : os) {
                if (!label.is_object() || !firstOfItsCluster(os, label)) continue;
                const json cluster = clusterOf(label);
                const json* was = labelOf(bs, cluster);
                if (was && *was == label) continue;
                json* now = labelOf(out["speakers"], cluster);
                // A cluster the newer copy no longer has names nobody in it.
                if (!now) continue;
                const json* newerLabel = labelOf(ns, cluster);
                const bool newerKept = was && newerLabel && *newerLabel == *was;
                if (newerKept) {
                    *now = label;
                } else if (userNamed(label) && !userNamed(*now)) {
                    layName(*now, label);
                }
            }
        }
    }
    try {
        return Meeting::fromJSON(out.dump());
    } catch (const std::exception&) {
        return newer;
    }
}

Sync::AnswerCheck Sync::checkAnswer(const std::string& text, std::size_t piece, std::size_t maxElement) {
    AnswerCheck check;
    ArrayElements elements(maxElement, [&](const std::string& element, bool reduced) {
        check.elements.push_back(element);
        check.reduced.push_back(reduced);
    });
    try {
        for (std::size_t at = 0; at < text.size(); at += std::max<std::size_t>(piece, 1))
            elements.feed(text.data() + at, std::min(std::max<std::size_t>(piece, 1), text.size() - at));
        check.wellFormed = elements.complete();
    } catch (const std::exception&) {
        check.wellFormed = false;
    }
    return check;
}

std::optional<Date> Sync::parseTimestamp(const std::string& text) {
    // The whole-second reader takes the rest once a fraction is cut out.
    auto dot = text.find('.');
    if (dot == std::string::npos) return parseISO8601(text);
    std::size_t end = dot + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == dot + 1 || dot != 19) return std::nullopt;
    auto whole = parseISO8601(text.substr(0, dot) + text.substr(end));
    if (!whole) return std::nullopt;
    std::string digits = text.substr(dot + 1, std::min<std::size_t>(end - dot - 1, 9));
    while (digits.size() < 9) digits += '0';
    auto fraction = std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(std::stoll(digits)));
    // The last second a Date holds is only partly there (2262-04-11T23:47:16.854775807Z).
    if (Date::max() - *whole < fraction) return std::nullopt;
    return *whole + fraction;
}

}  // namespace sonavel
