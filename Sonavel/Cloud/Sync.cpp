#include "Sonavel/Cloud/Sync.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Net/HTTPSession.h"
#include "Platform/Net/URL.h"
#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/Paths.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace sonavel {

namespace {

constexpr const char* pushedAllKey = "cloud.pushedAll";
constexpr const char* cursorKey = "cloud.cursor";
constexpr const char* syncedPrefix = "Sincronizado às ";
constexpr const char* pushFailedStatus = "Falha ao sincronizar; tento de novo em instantes";
constexpr const char* pullFailedStatus = "Falha ao buscar da nuvem";
// Answers larger than this are cut off as failures; ten thousand meetings stay far below it.
constexpr std::size_t maxAnswerBytes = std::size_t(1) << 30;
constexpr std::size_t maxTokenAnswerBytes = std::size_t(1) << 20;
constexpr double requestTimeout = 60;

std::string localHourMinute(Date date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buf;
}

// The first bytes of a body as text; broken UTF-8 (also a character cut at the end) becomes U+FFFD.
std::string utf8Prefix(const std::string& body, std::size_t limit) {
    std::string cut = body.substr(0, limit);
    std::string out;
    int32_t i = 0, n = static_cast<int32_t>(cut.size());
    while (i < n) {
        UChar32 c;
        int32_t start = i;
        U8_NEXT(reinterpret_cast<const uint8_t*>(cut.data()), i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(cut, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

// "expires_in" as text that is wholly a number; anything else leaves the hour.
double lifetimeFrom(const json& answer) {
    auto it = answer.find("expires_in");
    if (it == answer.end() || !it->is_string()) return 3600;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return 3600;
    try {
        std::size_t used = 0;
        double v = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(v)) return 3600;
        return v;
    } catch (const std::exception&) {
        return 3600;
    }
}

json stringValue(const std::string& s) { return json{{"stringValue", s}}; }
json timestampValue(Date d) { return json{{"timestampValue", Sync::timestampText(d)}}; }
json booleanValue(bool b) { return json{{"booleanValue", b}}; }

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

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
    bool busy = false;
    bool stopping = false;
    std::thread worker;

    std::optional<std::string> idToken;
    Date expiry = Date::min();
    std::set<std::string> dirty, deleted, dirtyVoices;
    Date lastAlert = Date::min();

    Impl(Cloud& c, const CloudServices& s) : cloud(&c), services(s) {}

    Date clock() const { return services.clock(); }

    std::optional<std::string> uid() {
        Cloud* c = account();
        if (!c) return std::nullopt;
        auto id = c->userID();
        if (id && !isValidUserID(*id)) return std::nullopt;
        return id;
    }

    // --- worker -------------------------------------------------------------------------------

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stopping) return;
            if (!jobs.empty()) {
                auto job = std::move(jobs.front());
                jobs.pop_front();
                busy = true;
                lock.unlock();
                try {
                    job();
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
        wake.notify_all();
    }

    void schedule() {
        std::lock_guard lock(mutex);
        if (!stopping) scheduleLocked();
    }

    void mark(std::set<std::string> Impl::*set, const std::string& id) {
        std::lock_guard lock(mutex);
        if (stopping || !cloud || !cloud->userID()) return;
        (this->*set).insert(id);
        scheduleLocked();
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

    // One exchange, its body gathered up to `limit`. Transport failures (and a cut-off) give none.
    std::optional<std::pair<long, std::string>> send(platform::HTTPRequest request, std::size_t limit) {
        std::string body;
        platform::HTTPSession::Handlers handlers;
        handlers.onData = [&body, limit](const char* data, std::size_t size) {
            if (body.size() + size > limit) throw std::length_error("answer too long");
            body.append(data, size);
        };
        try {
            // Redirects are not followed: nothing of the account's traffic may move elsewhere.
            auto response = session.send(request, handlers);
            return std::pair{response.statusCode, std::move(body)};
        } catch (const std::exception& e) {
            appLog().error(std::string("cloud request failed: ") + e.what());
            return std::nullopt;
        }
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
        request.timeout = requestTimeout;
        request.headers.set("Content-Type", "application/x-www-form-urlencoded");
        request.body = "grant_type=refresh_token&refresh_token=" + platform::URL::percentEncodeComponent(refreshToken);
        auto answer = send(std::move(request), maxTokenAnswerBytes);
        if (!answer) return out;
        out.status = answer->first;
        if (out.status != 200) return out;
        auto doc = json::parse(answer->second, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return out;
        if (auto* v = member(doc, "id_token"); v && v->is_string()) out.idToken = v->get<std::string>();
        if (auto* v = member(doc, "refresh_token"); v && v->is_string()) out.refreshToken = v->get<std::string>();
        if (auto* v = member(doc, "user_id"); v && v->is_string()) out.userID = v->get<std::string>();
        out.lifetime = lifetimeFrom(doc);
        return out;
    }

    std::optional<std::string> token() {
        {
            std::lock_guard lock(mutex);
            if (idToken && expiry > clock() + std::chrono::seconds(60)) return idToken;
        }
        if (!services.config && !services.endpoints.apiKey) return std::nullopt;
        auto refresh = services.readRefreshToken();
        if (!refresh) return std::nullopt;
        auto answer = exchange(*refresh);
        if (answer.status == 400) {
            if (Cloud* c = account()) c->signOut();
            alert("Sua sessão do Sonavel expirou", "Entre de novo para continuar sincronizando.");
            return std::nullopt;
        }
        if (answer.status != 200 || !answer.idToken) return std::nullopt;
        if (answer.refreshToken && *answer.refreshToken != *refresh) services.writeRefreshToken(*answer.refreshToken);
        std::lock_guard lock(mutex);
        idToken = answer.idToken;
        expiry = clock() + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(answer.lifetime));
        return idToken;
    }

    std::optional<json> request(const std::string& method, const std::string& url, const json& body) {
        auto bearer = token();
        if (!bearer) return std::nullopt;
        auto parsed = platform::URL::parse(url);
        if (!parsed || !services.endpoints.permits(url)) return std::nullopt;
        platform::HTTPRequest req;
        req.method = method;
        req.url = url;
        req.timeout = requestTimeout;
        req.headers.set("Content-Type", "application/json");
        req.credentialHeaders.set("Authorization", "Bearer " + *bearer);
        req.credentialOrigin = parsed->origin();
        try {
            req.body = body.dump();
        } catch (const json::exception&) {
            // Sent without a body, as a value that cannot be written as JSON leaves it.
        }
        auto answer = send(std::move(req), maxAnswerBytes);
        if (!answer) return std::nullopt;
        auto [status, text] = std::move(*answer);
        if (status >= 200 && status <= 299) {
            auto doc = json::parse(text, nullptr, false);
            if (doc.is_discarded() || !(doc.is_object() || doc.is_array())) return json::object();
            return doc;
        }
        if (status == 401) {
            // The service no longer takes this ID token (revoked, or clocks apart): the next
            // attempt gets a fresh one instead of failing until the cached one runs out.
            std::lock_guard lock(mutex);
            if (idToken == bearer) idToken.reset();
        }
        alert("Sincronização falhou (" + std::to_string(status) + ")", utf8Prefix(text, 300));
        return std::nullopt;
    }

    bool put(const std::string& url, json fields) {
        return request("PATCH", url, json{{"fields", std::move(fields)}}).has_value();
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
                    {"updatedAt", timestampValue(m.updatedAt.value_or(current))},
                    {"status", stringValue(toString(m.status))},
                    {"deleted", booleanValue(false)},
                    {"data", stringValue(data)}};
    }

    std::vector<std::string> snapshot(std::set<std::string> Impl::*set) {
        std::lock_guard lock(mutex);
        return {(this->*set).begin(), (this->*set).end()};
    }

    void drop(std::set<std::string> Impl::*set, const std::string& id) {
        std::lock_guard lock(mutex);
        (this->*set).erase(id);
    }

    bool flush() {
        auto uid = this->uid();
        if (!services.config || !uid) return false;
        auto root = userRoot(*uid);
        if (!root) return false;
        bool ok = true;
        Store& store = *services.store;

        for (const auto& id : snapshot(&Impl::dirty)) {
            if (!Paths::isValidMeetingID(id)) {
                appLog().error("sync: meeting id not uploaded, it is not a plain name");
                drop(&Impl::dirty, id);
                continue;
            }
            auto m = store.meeting(id);
            if (!m) {
                drop(&Impl::dirty, id);
                continue;
            }
            if (m->status == MeetingStatus::recording) continue;
            if (put(meetingURL(*root, id), meetingFields(*m, clock())))
                drop(&Impl::dirty, id);
            else
                ok = false;
        }
        for (const auto& id : snapshot(&Impl::deleted)) {
            if (!Paths::isValidMeetingID(id)) {
                drop(&Impl::deleted, id);
                continue;
            }
            json fields{{"deleted", booleanValue(true)}, {"updatedAt", timestampValue(clock())}, {"data", stringValue("")}};
            if (request("PATCH", meetingURL(*root, id), json{{"fields", fields}}))
                drop(&Impl::deleted, id);
            else
                ok = false;
        }
        auto voiceKeys = snapshot(&Impl::dirtyVoices);
        std::vector<VoiceProfile> voices;
        if (!voiceKeys.empty()) voices = store.voices();
        for (const auto& key : voiceKeys) {
            auto it = std::find_if(voices.begin(), voices.end(), [&](const VoiceProfile& v) { return v.key == key; });
            if (it == voices.end() || key.empty()) {
                drop(&Impl::dirtyVoices, key);
                continue;
            }
            std::string data;
            try {
                data = it->toJSON();
            } catch (const std::exception&) {
                drop(&Impl::dirtyVoices, key);
                continue;
            }
            json fields{{"name", stringValue(it->name)}, {"data", stringValue(data)}, {"updatedAt", timestampValue(clock())}};
            if (put(*root + "/voices/" + encodeVoiceKey(key), std::move(fields)))
                drop(&Impl::dirtyVoices, key);
            else
                ok = false;
        }
        ui(false, ok ? syncedPrefix + localHourMinute(now()) : pushFailedStatus);
        if (!ok) schedule();
        return ok;
    }

    void full() {
        if (!uid()) return;
        ui(true, "Sincronizando…");
        auto& d = *services.defaults;
        if (!d.boolean(pushedAllKey)) {
            auto meetings = services.store->list("", 100000);
            auto voices = services.store->voices();
            std::lock_guard lock(mutex);
            for (const auto& m : meetings)
                if (m.status != MeetingStatus::recording) dirty.insert(m.id);
            for (const auto& v : voices) dirtyVoices.insert(v.key);
        }
        bool ok = flush();
        if (ok) d.set(pushedAllKey, true);
        pull();
    }

    std::optional<Date> cursor() {
        auto text = services.defaults->string(cursorKey);
        if (!text) return std::nullopt;
        return parseTimestamp(*text);
    }

    void pull() {
        auto uid = this->uid();
        if (!services.config || !uid) return;
        auto root = userRoot(*uid);
        if (!root) return;
        Date epoch{};
        Date start = cursor().value_or(epoch);
        std::string lowerBound = timestampText(start - std::chrono::seconds(120));
        Date latest = start;
        int applied = 0;
        Store& store = *services.store;

        for (const char* collection : {"meetings", "voices"}) {
            json query{{"structuredQuery",
                        {{"from", json::array({{{"collectionId", collection}}})},
                         {"where",
                          {{"fieldFilter",
                            {{"field", {{"fieldPath", "updatedAt"}}},
                             {"op", "GREATER_THAN"},
                             {"value", {{"timestampValue", lowerBound}}}}}}},
                         {"orderBy", json::array({{{"field", {{"fieldPath", "updatedAt"}}}, {"direction", "ASCENDING"}}})}}}};
            auto answer = request("POST", *root + ":runQuery", query);
            bool wellFormed = answer && answer->is_array() &&
                              std::all_of(answer->begin(), answer->end(), [](const json& e) { return e.is_object(); });
            if (!wellFormed) {
                ui(false, pullFailedStatus);
                return;
            }
            for (const auto& result : *answer) {
                const json* doc = member(result, "document");
                if (!doc || !doc->is_object()) continue;
                const json* fields = member(*doc, "fields");
                const json* name = member(*doc, "name");
                if (!fields || !fields->is_object() || !name || !name->is_string()) continue;
                std::string docID = lastPiece(name->get_ref<const std::string&>());

                if (const json* ts = member(*fields, "updatedAt"))
                    if (const json* tv = member(*ts, "timestampValue"); tv && tv->is_string())
                        if (auto t = parseTimestamp(tv->get<std::string>()); t && *t > latest) latest = *t;

                std::string data;
                if (const json* dv = member(*fields, "data"))
                    if (const json* sv = member(*dv, "stringValue"); sv && sv->is_string()) data = sv->get<std::string>();

                if (std::string_view(collection) == "voices") {
                    VoiceProfile profile;
                    try {
                        profile = VoiceProfile::fromJSON(data);
                    } catch (const std::exception&) {
                        continue;
                    }
                    if (profile.key.empty() ||
                        (docID != profile.key && docID != encodeVoiceKey(profile.key) &&
                         platform::URL::percentDecode(docID) != profile.key)) {
                        appLog().error("sync: voice document skipped, its name does not match its key");
                        continue;
                    }
                    (void)store.saveVoice(profile, false);
                    ++applied;
                    continue;
                }

                if (!Paths::isValidMeetingID(docID)) {
                    appLog().error("sync: meeting document skipped, its name is not a meeting id");
                    continue;
                }
                bool isDeleted = false;
                if (const json* dl = member(*fields, "deleted"))
                    if (const json* bv = member(*dl, "booleanValue"); bv && bv->is_boolean()) isDeleted = bv->get<bool>();
                if (isDeleted) {
                    auto local = store.meeting(docID);
                    if (!local) continue;
                    // A meeting in the middle of recording or processing here is not taken away.
                    if (local->status == MeetingStatus::recording || local->status == MeetingStatus::processing) continue;
                    store.deleteMeeting(docID, false);
                    ++applied;
                    continue;
                }
                Meeting remote;
                try {
                    remote = Meeting::fromJSON(data);
                } catch (const std::exception&) {
                    continue;
                }
                if (remote.id != docID) {
                    appLog().error("sync: meeting document skipped, its name does not match its id");
                    continue;
                }
                if (auto local = store.meeting(docID)) {
                    Date localUpdated = local->updatedAt.value_or(Date::min());
                    Date remoteUpdated = remote.updatedAt.value_or(Date::min());
                    if (localUpdated >= remoteUpdated) continue;
                    if (local->status == MeetingStatus::recording) continue;
                }
                remote.audioDeleted = !hasTrack(docID);
                if (store.save(remote, "", false)) ++applied;
            }
        }
        services.defaults->set(cursorKey, timestampText(latest));
        ui(false, syncedPrefix + localHourMinute(now()));
        if (applied >= 1)
            if (Cloud* c = account()) c->announceMeetingsPulled();
    }

    bool hasTrack(const std::string& id) {
        auto folder = Paths::meetingFolderInside(services.meetingsFolder, id);
        if (!folder) return false;
        std::error_code ec;
        fs::create_directories(*folder, ec);
        return fs::exists(*folder / "eu.caf", ec) || fs::exists(*folder / "outros.caf", ec);
    }

    static std::string lastPiece(const std::string& name) {
        std::size_t end = name.size();
        while (end > 0 && name[end - 1] == '/') --end;
        if (end == 0) return "";
        auto slash = name.rfind('/', end - 1);
        return name.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
    }
};

Sync::Sync(Cloud& cloud, const CloudServices& services) : impl_(std::make_unique<Impl>(cloud, services)) {
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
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
    if (impl_->worker.joinable() && impl_->worker.get_id() != std::this_thread::get_id()) impl_->worker.join();
}

void Sync::markDirty(const std::string& id) { impl_->mark(&Impl::dirty, id); }
void Sync::markDeleted(const std::string& id) { impl_->mark(&Impl::deleted, id); }
void Sync::markVoice(const std::string& key) { impl_->mark(&Impl::dirtyVoices, key); }

void Sync::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->idToken.reset();
    impl_->expiry = Date::min();
    impl_->dirty.clear();
    impl_->deleted.clear();
    impl_->dirtyVoices.clear();
}

void Sync::full() {
    impl_->post([impl = impl_.get()] { impl->full(); });
}

void Sync::pull() {
    impl_->post([impl = impl_.get()] { impl->pull(); });
}

void Sync::post(std::function<void()> job) { impl_->post(std::move(job)); }

void Sync::waitUntilIdle(bool includingScheduled) {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] {
        return impl_->stopping ||
               (impl_->jobs.empty() && !impl_->busy && (!includingScheduled || !impl_->flushAt));
    });
}

std::size_t Sync::pendingCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dirty.size() + impl_->deleted.size() + impl_->dirtyVoices.size();
}

Sync::TokenAnswer Sync::exchange(const std::string& refreshToken) { return impl_->exchange(refreshToken); }

void Sync::adoptToken(const std::string& idToken, double lifetime) {
    std::lock_guard lock(impl_->mutex);
    impl_->idToken = idToken;
    impl_->expiry =
        impl_->clock() + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(lifetime));
}

std::string Sync::encodeVoiceKey(const std::string& key) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    int32_t i = 0, n = static_cast<int32_t>(key.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, n, c);
        int8_t type = c < 0 ? 0 : u_charType(c);
        bool keep = c >= 0 && (U_MASK(type) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK));
        for (int32_t k = start; k < i; ++k) {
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
    return *whole + std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(std::stoll(digits)));
}

}  // namespace sonavel
