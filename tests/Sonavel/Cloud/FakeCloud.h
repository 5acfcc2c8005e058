#pragma once

// The account's outside services on 127.0.0.1, for tests and the benchmark: a secure-token
// service (refresh token -> ID token) and a document store that keeps documents in memory,
// answers PATCH and runQuery as the real one does, and checks the Bearer token of every call.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonavel::test {

class FakeCloud {
public:
    struct Recorded {
        std::string method;
        std::string path;  // decoded
        std::string target;  // as sent
        std::string authorization;
        std::string body;
        std::chrono::steady_clock::time_point at;
    };

    std::string apiKey = "fake-web-key";
    std::string projectId = "sonavel-test";

    // `port`: a loopback port of the test's choice (a service coming back where it was); 0 for any.
    explicit FakeCloud(int port = 0) {
        server_.Post("/v1/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
        server_.Patch(R"(/v1/projects/([^/]+)/databases/\(default\)/documents/users/([^/:]+)/(meetings|voices)/(.+))",
                      [this](const httplib::Request& req, httplib::Response& res) { patch(req, res); });
        server_.Post(R"(/v1/projects/([^/]+)/databases/\(default\)/documents/users/([^/:]+):runQuery)",
                     [this](const httplib::Request& req, httplib::Response& res) { query(req, res); });
        // Every answer carries the service's time, as HTTP servers with a clock do.
        server_.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Date", httpDate());
        });
        if (port == 0)
            port_ = server_.bind_to_any_port("127.0.0.1");
        else if (server_.bind_to_port("127.0.0.1", port))
            port_ = port;
        else
            throw std::runtime_error("the fake cloud could not take port " + std::to_string(port));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FakeCloud() {
        release();
        server_.stop();
        thread_.join();
    }
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // The service's clock, as its answers tell it, moves by this much (an hour passing for it too,
    // or a service whose clock differs from the machines').
    void advanceClock(std::chrono::seconds by) { ahead_ += by.count(); }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // A user the token service knows by its refresh token.
    void addAccount(const std::string& refreshToken, const std::string& uid) {
        std::lock_guard lock(mutex_);
        accounts_[refreshToken] = uid;
    }
    void revoke(const std::string& refreshToken) {
        std::lock_guard lock(mutex_);
        accounts_.erase(refreshToken);
    }
    // Every ID token handed out so far stops being accepted (they expired on the server's side).
    void expireIDTokens() {
        std::lock_guard lock(mutex_);
        idTokens_.clear();
    }
    // The next token answers carry this "expires_in" member (a JSON value), or none.
    void setExpiresIn(std::optional<nlohmann::json> value) {
        std::lock_guard lock(mutex_);
        expiresIn_ = std::move(value);
    }
    // The next token answer hands out this new refresh token (rotation).
    void rotateNextRefreshTo(const std::string& next) {
        std::lock_guard lock(mutex_);
        rotateTo_ = next;
    }
    // The next exchange of `from` alone hands out `to` in its place.
    void rotateRefresh(const std::string& from, const std::string& to) {
        std::lock_guard lock(mutex_);
        rotateOf_[from] = to;
    }
    // The next document writes answer with these statuses, one each, before normal service.
    // With `retryAfter`, those answers carry what it gives as their Retry-After header, asked as each
    // answer is made: a date in it counts from the answer, as a server's does, not from a moment
    // a loaded machine may have left well behind by the time the request came.
    void failNextDocumentRequests(std::vector<int> statuses, std::string body = "{\"error\":\"unavailable\"}",
                                  std::function<std::string()> retryAfter = {}) {
        std::lock_guard lock(mutex_);
        for (int s : statuses) failures_.push_back(s);
        failureBody_ = std::move(body);
        failureRetryAfter_ = std::move(retryAfter);
    }
    // Document requests whose path contains this text answer with this status (500: the service's
    // trouble; a 4xx: a refusal of that document).
    void failPathsContaining(std::optional<std::string> text, int status = 500,
                             std::string body = R"({"error":"boom"})") {
        std::lock_guard lock(mutex_);
        failContaining_ = std::move(text);
        failContainingStatus_ = status;
        failContainingBody_ = std::move(body);
    }
    // Writes whose path contains this text wait, before anything is read or stored, until
    // release(); `held()` counts those that arrived.
    void holdWritesContaining(std::string text) {
        std::lock_guard lock(holdMutex_);
        holdContaining_ = std::move(text);
    }
    // Writes whose path contains this text are answered only after `stall` (503 then), longer than
    // the account waits: each send gets no answer, as one cut off on a slow line. None: no stall.
    void stallWritesContaining(std::optional<std::string> text, std::chrono::milliseconds stall = {}) {
        std::lock_guard lock(holdMutex_);
        stallContaining_ = std::move(text);
        stall_ = stall;
        holdChanged_.notify_all();
    }
    int stalled() const {
        std::lock_guard lock(holdMutex_);
        return stalled_;
    }
    // Queries of this collection, and token exchanges, likewise wait until release(); the first
    // `served` queries of it from now on are answered first.
    void holdQueriesOf(std::string collection, int served = 0) {
        std::lock_guard lock(holdMutex_);
        holdQueriesOf_ = std::move(collection);
        queriesBeforeHold_ = served;
    }
    void holdTokenExchanges() {
        std::lock_guard lock(holdMutex_);
        holdTokens_ = true;
    }
    // Only the exchanges of this refresh token wait.
    void holdTokenExchangesOf(std::string refreshToken) {
        std::lock_guard lock(holdMutex_);
        holdTokensOf_ = std::move(refreshToken);
    }
    void release() {
        std::lock_guard lock(holdMutex_);
        holdContaining_.reset();
        holdQueriesOf_.reset();
        holdTokens_ = false;
        holdTokensOf_.reset();
        stallContaining_.reset();
        holdChanged_.notify_all();
    }
    // Lets the write held in this place of arrival (0 for the first held) go on alone.
    void releaseHeld(int arrived) {
        std::lock_guard lock(holdMutex_);
        releasedHeld_.insert(arrived);
        holdChanged_.notify_all();
    }
    int held() const {
        std::lock_guard lock(holdMutex_);
        return held_;
    }
    // Queries of this collection answer 503, with this body.
    void failQueriesOf(std::optional<std::string> collection, std::string body = R"({"error":"unavailable"})") {
        std::lock_guard lock(mutex_);
        failQueryOf_ = std::move(collection);
        failQueryBody_ = std::move(body);
    }
    // Every query answer from now on has each `marker` replaced by `bytes`: what no JSON writer
    // would write (a raw byte that is not UTF-8, an escaped lone surrogate).
    void replaceInQueryAnswers(std::string marker, std::string bytes) {
        std::lock_guard lock(mutex_);
        answerMarker_ = std::move(marker);
        answerBytes_ = std::move(bytes);
    }
    // Query answers from now on arrive at about this many bytes a second (0: at once), as over a
    // slow link.
    void trickleQueryAnswers(std::size_t bytesPerSecond) {
        std::lock_guard lock(mutex_);
        trickle_ = bytesPerSecond;
    }
    // Query answers from now on end after this many bytes, as a proxy with a size limit ends them
    // (0: whole).
    void cutQueryAnswersAt(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        cutAt_ = bytes;
    }
    // Puts a document straight into the store, as another client would.
    void putDocument(const std::string& uid, const std::string& collection, const std::string& id,
                     nlohmann::json fields, std::optional<std::string> name = std::nullopt) {
        std::lock_guard lock(mutex_);
        std::string path = documentsRoot() + "/users/" + uid + "/" + collection + "/" + id;
        docs_[path] = nlohmann::json{{"name", name.value_or(path)}, {"fields", std::move(fields)}};
    }

    std::optional<nlohmann::json> document(const std::string& uid, const std::string& collection,
                                           const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = docs_.find(documentsRoot() + "/users/" + uid + "/" + collection + "/" + id);
        if (it == docs_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t documentCount() const {
        std::lock_guard lock(mutex_);
        return docs_.size();
    }

    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    std::size_t count(const std::string& method, const std::string& pathPart = "") const {
        std::lock_guard lock(mutex_);
        return std::count_if(recorded_.begin(), recorded_.end(), [&](const Recorded& r) {
            return r.method == method && r.path.find(pathPart) != std::string::npos;
        });
    }
    void clearRequests() {
        std::lock_guard lock(mutex_);
        recorded_.clear();
    }
    static constexpr std::size_t maxDocumentBytes = 1'048'576;
    std::atomic<int> refusedAsTooLarge{0};

    // Disables recording (the benchmark's ten thousand requests); `served` still counts them.
    std::atomic<bool> record{true};
    std::atomic<std::size_t> served{0};

private:
    std::string documentsRoot() const { return "projects/" + projectId + "/databases/(default)/documents"; }

    void remember(const httplib::Request& req) {
        ++served;
        if (!record.load()) return;
        recorded_.push_back({req.method, req.path, req.target, req.get_header_value("Authorization"), req.body,
                             std::chrono::steady_clock::now()});
    }

    void token(const httplib::Request& req, httplib::Response& res) {
        {
            std::unique_lock hold(holdMutex_);
            const bool ofHeld = holdTokensOf_ && req.body.ends_with("&refresh_token=" + *holdTokensOf_);
            if (holdTokens_ || ofHeld) {
                ++held_;
                holdChanged_.wait(hold, [&] { return !holdTokens_ && !holdTokensOf_; });
            }
        }
        std::lock_guard lock(mutex_);
        remember(req);
        if (req.get_param_value("key") != apiKey) {
            res.status = 400;
            res.set_content(R"({"error":{"message":"API key not valid"}})", "application/json");
            return;
        }
        if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
            res.status = 400;
            return;
        }
        httplib::Params form;
        httplib::detail::parse_query_text(req.body, form);
        auto grant = form.find("grant_type");
        auto refresh = form.find("refresh_token");
        if (grant == form.end() || grant->second != "refresh_token" || refresh == form.end()) {
            res.status = 400;
            return;
        }
        auto account = accounts_.find(refresh->second);
        if (account == accounts_.end()) {
            res.status = 400;
            res.set_content(R"({"error":{"message":"TOKEN_EXPIRED"}})", "application/json");
            return;
        }
        std::string uid = account->second;
        std::string refreshOut = refresh->second;
        if (auto to = rotateOf_.find(refreshOut); to != rotateOf_.end()) {
            accounts_.erase(account);
            accounts_[to->second] = uid;
            refreshOut = to->second;
            rotateOf_.erase(to);
        } else if (rotateTo_) {
            accounts_.erase(account);
            accounts_[*rotateTo_] = uid;
            refreshOut = *rotateTo_;
            rotateTo_.reset();
        }
        std::string idToken = "id-" + std::to_string(++issued_) + "-" + uid;
        idTokens_[idToken] = uid;
        nlohmann::json answer{{"id_token", idToken}, {"refresh_token", refreshOut}, {"user_id", uid},
                              {"token_type", "Bearer"}};
        if (expiresIn_) answer["expires_in"] = *expiresIn_;
        res.set_content(answer.dump(), "application/json");
    }

    // A failure body with each "{auth}" made the request's Authorization header, as an error page
    // that repeats the request does.
    static std::string echoing(std::string body, const httplib::Request& req) {
        const std::string auth = req.get_header_value("Authorization");
        for (auto pos = body.find("{auth}"); pos != std::string::npos; pos = body.find("{auth}", pos + auth.size()))
            body.replace(pos, 6, auth);
        return body;
    }

    // Checks the Bearer token against the user of the path; answers the failure itself.
    bool authorized(const httplib::Request& req, httplib::Response& res, const std::string& uid) {
        remember(req);
        if (!failures_.empty() && req.method == "PATCH") {
            res.status = failures_.front();
            failures_.pop_front();
            res.set_content(echoing(failureBody_, req), "application/json");
            if (failureRetryAfter_) res.set_header("Retry-After", failureRetryAfter_());
            return false;
        }
        if (failContaining_ && req.path.find(*failContaining_) != std::string::npos) {
            res.status = failContainingStatus_;
            res.set_content(echoing(failContainingBody_, req), "application/json");
            return false;
        }
        std::string auth = req.get_header_value("Authorization");
        auto it = auth.rfind("Bearer ", 0) == 0 ? idTokens_.find(auth.substr(7)) : idTokens_.end();
        if (it == idTokens_.end() || it->second != uid) {
            res.status = 401;
            res.set_content(R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})", "application/json");
            return false;
        }
        return true;
    }

    // What the service counts against its 1 MiB limit: each piece of the name below the database
    // and each field name as their bytes plus one, text values as their bytes plus one, a Boolean
    // 1, a timestamp 8; 16 bytes for the name and 32 for the document.
    static std::size_t storedSize(const std::string& relativeName, const nlohmann::json& fields) {
        std::size_t size = 16 + 32;
        std::size_t start = 0;
        while (start <= relativeName.size()) {
            std::size_t slash = relativeName.find('/', start);
            if (slash == std::string::npos) slash = relativeName.size();
            size += slash - start + 1;
            start = slash + 1;
        }
        for (const auto& [name, value] : fields.items()) {
            size += name.size() + 1;
            if (value.contains("stringValue")) size += value["stringValue"].get_ref<const std::string&>().size() + 1;
            else if (value.contains("timestampValue")) size += 8;
            else size += 1;
        }
        return size;
    }

    void patch(const httplib::Request& req, httplib::Response& res) {
        {
            std::unique_lock hold(holdMutex_);
            if (holdContaining_ && req.path.find(*holdContaining_) != std::string::npos) {
                const int arrived = held_++;
                holdChanged_.wait(hold, [&] { return !holdContaining_ || releasedHeld_.count(arrived); });
            }
            if (stallContaining_ && req.path.find(*stallContaining_) != std::string::npos) {
                ++stalled_;
                holdChanged_.wait_for(hold, stall_, [&] { return !stallContaining_; });
                res.status = 503;
                return;
            }
        }
        std::lock_guard lock(mutex_);
        std::string uid = req.matches[2];
        if (!authorized(req, res, uid)) return;
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("fields") || !body["fields"].is_object()) {
            res.status = 400;
            return;
        }
        std::string relative = "users/" + uid + "/" + std::string(req.matches[3]) + "/" + std::string(req.matches[4]);
        std::string path = documentsRoot() + "/" + relative;
        if (std::size_t size = storedSize(relative, body["fields"]); size > maxDocumentBytes) {
            ++refusedAsTooLarge;
            res.status = 400;
            res.set_content(nlohmann::json{{"error",
                                            {{"code", 400},
                                             {"message", "Document '" + path + "' cannot be written because its size (" +
                                                             std::to_string(size) +
                                                             " bytes) exceeds the maximum allowed size of 1,048,576 bytes."},
                                             {"status", "INVALID_ARGUMENT"}}}}
                                .dump(2),
                            "application/json");
            return;
        }
        nlohmann::json doc{{"name", path}, {"fields", body["fields"]}};
        docs_[path] = doc;
        res.set_content(doc.dump(), "application/json");
    }

    static std::string updatedAt(const nlohmann::json& doc) {
        const auto& f = doc["fields"];
        if (!f.contains("updatedAt") || !f["updatedAt"].contains("timestampValue")) return "";
        return f["updatedAt"]["timestampValue"].get<std::string>();
    }

    // "Wed, 04 Mar 2026 13:05:09 GMT"
    std::chrono::system_clock::time_point clockNow() const {
        return std::chrono::system_clock::now() + std::chrono::seconds(ahead_.load());
    }

    std::string httpDate() const {
        std::time_t tt = std::chrono::system_clock::to_time_t(clockNow());
        std::tm tm{};
        gmtime_r(&tt, &tm);
        static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        char buf[40];
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return buf;
    }

    // "2026-03-04T13:05:09.250000Z": the service's own clock, as it stamps its answers.
    std::string serverTime() const {
        auto t = std::chrono::floor<std::chrono::microseconds>(clockNow());
        auto secs = std::chrono::floor<std::chrono::seconds>(t);
        std::time_t tt = std::chrono::system_clock::to_time_t(secs);
        std::tm tm{};
        gmtime_r(&tt, &tm);
        char buf[96];  // room for any int the fields could hold
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((t - secs).count()));
        return buf;
    }

    // Orders by updatedAt, then by name (stated or not, as the real service does); honours a limit
    // and a startAt cursor over those two values.
    void query(const httplib::Request& req, httplib::Response& res) {
        {
            std::unique_lock hold(holdMutex_);
            if (holdQueriesOf_ && req.body.find("\"collectionId\":\"" + *holdQueriesOf_ + "\"") != std::string::npos &&
                queriesBeforeHold_-- <= 0) {
                ++held_;
                holdChanged_.wait(hold, [&] { return !holdQueriesOf_; });
            }
        }
        std::lock_guard lock(mutex_);
        std::string uid = req.matches[2];
        if (!authorized(req, res, uid)) return;
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        try {
            const auto& q = body.at("structuredQuery");
            std::string collection = q.at("from").at(0).at("collectionId");
            const auto& filter = q.at("where").at("fieldFilter");
            const auto& order = q.at("orderBy");
            if (filter.at("field").at("fieldPath") != "updatedAt" || filter.at("op") != "GREATER_THAN" ||
                order.at(0).at("field").at("fieldPath") != "updatedAt" || order.at(0).at("direction") != "ASCENDING" ||
                (order.size() > 1 && (order.at(1).at("field").at("fieldPath") != "__name__" ||
                                      order.at(1).at("direction") != "ASCENDING")) ||
                order.size() > 2)
                throw std::runtime_error("unexpected query");
            for (const auto& [key, value] : q.items())
                if (key != "from" && key != "where" && key != "orderBy" && key != "limit" && key != "startAt")
                    throw std::runtime_error("unexpected clause");
            std::string after = filter.at("value").at("timestampValue");
            std::optional<std::pair<std::string, std::string>> start;
            if (q.contains("startAt")) {
                const auto& values = q["startAt"].at("values");
                if (order.size() != 2 || values.size() != 2 || q["startAt"].value("before", false))
                    throw std::runtime_error("unexpected cursor");
                start = std::pair{values.at(0).at("timestampValue").get<std::string>(),
                                  values.at(1).at("referenceValue").get<std::string>()};
            }
            std::size_t limit = q.contains("limit") ? q["limit"].get<std::size_t>() : SIZE_MAX;
            queries_.push_back(q);
            if (failQueryOf_ && *failQueryOf_ == collection) {
                res.status = 503;
                res.set_content(echoing(failQueryBody_, req), "application/json");
                return;
            }
            std::string prefix = documentsRoot() + "/users/" + uid + "/" + collection + "/";
            std::vector<nlohmann::json> found;
            auto key = [](const nlohmann::json& d) { return std::pair{updatedAt(d), d["name"].get<std::string>()}; };
            for (const auto& [path, doc] : docs_)
                if (path.rfind(prefix, 0) == 0 && updatedAt(doc) > after && (!start || key(doc) > *start))
                    found.push_back(doc);
            std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
            if (found.size() > limit) found.resize(limit);
            std::string readTime = serverTime();
            nlohmann::json answer = nlohmann::json::array();
            for (auto& d : found) answer.push_back({{"document", d}, {"readTime", readTime}});
            if (answer.empty()) answer.push_back({{"readTime", readTime}});
            std::string text = answer.dump();
            if (!answerMarker_.empty())
                for (auto at = text.find(answerMarker_); at != std::string::npos; at = text.find(answerMarker_, at))
                    text.replace(at, answerMarker_.size(), answerBytes_);
            if (cutAt_ > 0 && text.size() > cutAt_) text.resize(cutAt_);
            if (trickle_ == 0) {
                res.set_content(text, "application/json");
                return;
            }
            // Sent after the handler returns, piece by piece, until the client stops reading.
            const std::size_t piece = std::max<std::size_t>(1, trickle_ / 20);
            const std::size_t size = text.size();
            res.set_content_provider(size, "application/json",
                                     [text = std::move(text), piece](std::size_t offset, std::size_t length,
                                                                     httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                         return sink.write(text.data() + offset, std::min(length, piece));
                                     });
        } catch (const std::exception&) {
            res.status = 400;
            res.set_content(R"({"error":"bad query"})", "application/json");
        }
    }

public:
    // The structured queries asked so far.
    std::vector<nlohmann::json> queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> accounts_;  // refresh token -> uid
    std::map<std::string, std::string> idTokens_;  // ID token -> uid
    std::map<std::string, nlohmann::json> docs_;   // full document name -> document
    std::optional<nlohmann::json> expiresIn_ = nlohmann::json("3600");
    std::optional<std::string> rotateTo_;
    std::map<std::string, std::string> rotateOf_;
    std::deque<int> failures_;
    std::string failureBody_;
    std::function<std::string()> failureRetryAfter_;
    std::optional<std::string> failContaining_;
    int failContainingStatus_ = 500;
    std::string failContainingBody_;
    mutable std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    std::optional<std::string> holdContaining_;
    std::optional<std::string> holdQueriesOf_;
    int queriesBeforeHold_ = 0;
    bool holdTokens_ = false;
    std::optional<std::string> holdTokensOf_;
    std::optional<std::string> stallContaining_;
    std::chrono::milliseconds stall_{};
    int stalled_ = 0;
    int held_ = 0;
    std::set<int> releasedHeld_;
    std::optional<std::string> failQueryOf_;
    std::string failQueryBody_;
    std::string answerMarker_, answerBytes_;
    std::size_t trickle_ = 0;
    std::size_t cutAt_ = 0;
    std::vector<Recorded> recorded_;
    std::vector<nlohmann::json> queries_;
    int issued_ = 0;
    std::atomic<std::int64_t> ahead_{0};  // seconds
};

}  // namespace sonavel::test
