#include "tests/support/LocalHub.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "Platform/Crypto/SHA256.h"

namespace sonavel::test {

std::string LocalHub::sha256(const std::string& data) {
    return platform::SHA256::hexDigest(data);
}

LocalHub::LocalHub() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", handler);
    // One request per connection, so stopping the server never waits on an idle keep-alive.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHub::~LocalHub() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void LocalHub::addFile(const std::string& repo, const std::string& name, const std::string& content,
                       std::optional<std::string> etag, bool linkedHeaders) {
    std::lock_guard l(lock_);
    files_[repo][name] = File{content, etag, linkedHeaders};
}

void LocalHub::setCommit(const std::string& repo, const std::string& commit) {
    std::lock_guard l(lock_);
    commits_[repo] = commit;
}

void LocalHub::addListingName(const std::string& repo, const std::string& name) {
    std::lock_guard l(lock_);
    extraNames_[repo].push_back(name);
}

std::vector<LocalHub::Recorded> LocalHub::requests() const {
    std::lock_guard l(lock_);
    return requests_;
}

std::vector<LocalHub::Recorded> LocalHub::requests(const std::string& method) const {
    std::vector<Recorded> out;
    for (auto& r : requests()) {
        if (r.method == method) out.push_back(r);
    }
    return out;
}

void LocalHub::clearRequests() {
    std::lock_guard l(lock_);
    requests_.clear();
}

void LocalHub::dropBodyAfter(size_t bytes, int times) {
    std::lock_guard l(lock_);
    dropAfter_ = bytes;
    dropTimes_ = times;
}

void LocalHub::handle(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard l(lock_);
        requests_.push_back({req.method, req.target, req.headers});
    }
    if (intercept && intercept(req, res)) return;
    const std::string& path = req.path;
    if (path.rfind("/api/", 0) == 0 && path.find("/revision/") != std::string::npos) {
        // /api/<type>/<owner>/<name>/revision/<revision>
        std::string rest = path.substr(5);
        std::string type = rest.substr(0, rest.find('/'));
        std::string id = rest.substr(type.size() + 1, rest.find("/revision/") - type.size() - 1);
        std::string repo = type == "models" ? id : type + "/" + id;
        std::lock_guard l(lock_);
        if (!files_.count(repo) && !extraNames_.count(repo)) {
            res.status = 404;
            return;
        }
        nlohmann::json body = {{"id", id}, {"sha", commits_[repo]}, {"siblings", nlohmann::json::array()}};
        for (auto& [name, file] : files_[repo])
            body["siblings"].push_back({{"rfilename", name}, {"size", 1}});
        for (auto& name : extraNames_[repo]) body["siblings"].push_back({{"rfilename", name}});
        res.set_content(body.dump(), "application/json");
        return;
    }
    if (auto at = path.find("/resolve/"); at != std::string::npos && at > 1) {
        // /<repo>/resolve/<revision>/<file>
        std::string repo = path.substr(1, at - 1);
        std::string rest = path.substr(at + 9);
        auto slash = rest.find('/');
        if (slash != std::string::npos) {
            serveFile(req, res, repo, rest.substr(slash + 1));
            return;
        }
    }
    res.status = 404;
}

void LocalHub::serveFile(const httplib::Request& req, httplib::Response& res, const std::string& repo,
                         const std::string& name) {
    File file;
    std::string commit;
    size_t dropAfter = 0;
    {
        std::lock_guard l(lock_);
        auto r = files_.find(repo);
        if (r == files_.end() || !r->second.count(name)) {
            res.status = 404;
            return;
        }
        file = r->second[name];
        commit = commits_[repo];
        if (req.method == "GET" && dropTimes_ > 0) {
            dropAfter = dropAfter_;
            --dropTimes_;
        }
    }
    std::string etag = file.etag.value_or(sha256(file.content));
    if (!commit.empty()) res.set_header("X-Repo-Commit", commit);
    if (file.linkedHeaders) {
        res.set_header("X-Linked-Etag", "\"" + etag + "\"");
        res.set_header("X-Linked-Size", std::to_string(file.content.size()));
        res.set_header("ETag", "\"not-the-file-etag\"");
    } else {
        res.set_header("ETag", "\"" + etag + "\"");
    }
    if (req.method == "HEAD") {
        res.set_content(file.content, "application/octet-stream");
        return;
    }
    if (int status = fileStatus.load()) {
        res.status = status;
        return;
    }
    size_t offset = 0;
    std::string rangeHeader = req.get_header_value("Range");
    if (!rangeHeader.empty() && !ignoreRange.load()) {
        offset = std::stoull(rangeHeader.substr(rangeHeader.find('=') + 1));
        if (offset >= file.content.size()) {
            res.status = 416;
            return;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                            std::to_string(file.content.size() - 1) + "/" +
                                            std::to_string(file.content.size()));
    } else {
        res.status = 200;
    }
    auto body =
        std::make_shared<std::string>(file.content.substr(offset) + std::string(extraBodyBytes.load(), 'x'));
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        "application/octet-stream", [body, sent, dropAfter](size_t, httplib::DataSink& sink) {
            size_t limit = dropAfter ? std::min(dropAfter, body->size()) : body->size();
            if (*sent >= limit) {
                if (dropAfter && dropAfter < body->size()) return false;
                sink.done();
                return true;
            }
            size_t n = std::min<size_t>(limit - *sent, 1 << 20);
            if (!sink.write(body->data() + *sent, n)) return false;
            *sent += n;
            return true;
        });
}

}  // namespace sonavel::test
