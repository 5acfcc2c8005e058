#pragma once

// A hub of our own on 127.0.0.1 that speaks the listing, HEAD and resolve protocol, with knobs to make
// it misbehave.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sonavel::test {

class LocalHub {
public:
    struct File {
        std::string content;
        std::optional<std::string> etag;  // default: SHA-256 of the content
        bool linkedHeaders = true;        // X-Linked-Etag/X-Linked-Size, else Etag/Content-Length
    };
    struct Recorded {
        std::string method;
        std::string target;  // as sent, percent-encoding kept
        httplib::Headers headers;
    };

    LocalHub();
    ~LocalHub();
    LocalHub(const LocalHub&) = delete;
    LocalHub& operator=(const LocalHub&) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // repo is the path prefix before /resolve: "acme/m" or "datasets/acme/m".
    void addFile(const std::string& repo, const std::string& name, const std::string& content,
                 std::optional<std::string> etag = std::nullopt, bool linkedHeaders = true);
    void setCommit(const std::string& repo, const std::string& commit);
    // Extra listing entries that have no file (odd names from a hostile hub).
    void addListingName(const std::string& repo, const std::string& name);

    std::vector<Recorded> requests() const;
    std::vector<Recorded> requests(const std::string& method) const;
    void clearRequests();

    // The next `times` file GETs send only `bytes` bytes of their body, then drop the connection.
    void dropBodyAfter(size_t bytes, int times);
    // File GETs answer a ranged request with the whole file and status 200.
    std::atomic<bool> ignoreRange{false};
    // File GETs answer with this status (0: normal).
    std::atomic<int> fileStatus{0};
    // Bytes appended to every file body beyond its announced size.
    std::atomic<size_t> extraBodyBytes{0};
    // Runs before the built-in handling; return true when it answered.
    std::function<bool(const httplib::Request&, httplib::Response&)> intercept;

    static std::string sha256(const std::string& data);

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& repo,
                   const std::string& name);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, File>> files_;
    std::map<std::string, std::vector<std::string>> extraNames_;
    std::map<std::string, std::string> commits_;
    std::vector<Recorded> requests_;
    size_t dropAfter_ = 0;
    int dropTimes_ = 0;
};

}  // namespace sonavel::test
