#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Header fields in their order; names compare without regard to case, as in HTTP.
class HTTPHeaders {
public:
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }
    // Replaces every field of that name with one field.
    void set(const std::string& name, const std::string& value);
    void add(const std::string& name, const std::string& value) { fields_.emplace_back(name, value); }
    void remove(std::string_view name);
    void clear() { fields_.clear(); }
    bool empty() const { return fields_.empty(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    HTTPHeaders headers;
    // Sent as the request body when present (any method but HEAD).
    std::optional<std::string> body;
    // Fields that carry credentials. They travel with the request only while it stays at the origin
    // (scheme, host and port) of the URL they were given for; a redirect elsewhere drops them.
    HTTPHeaders credentialHeaders;
    std::string credentialOrigin;
    // Seconds to connect, and seconds without any transfer before the request fails.
    double timeout = 60;
    // A transfer that moves fewer bytes a second than this, on average over `timeout` seconds, fails
    // as one that moved nothing; 1 fails only a transfer that moved nothing at all.
    long leastBytesPerSecond = 1;
    // Seconds the whole exchange may take, redirects included; 0 leaves it unbounded (file downloads,
    // which `timeout` already guards against stalling).
    double totalTimeLimit = 0;
    // Largest body accepted, in bytes; 0 leaves it unbounded. A longer body fails the request with
    // URLError dataLengthExceedsMaximum, so a reply that never ends cannot fill memory.
    size_t maxBodyBytes = 0;
};

struct HTTPResponse {
    long statusCode = 0;
    std::string url;  // the URL that gave this answer
    HTTPHeaders headers;
};

// Decides whether to follow a redirect: the request to send next, or nothing to hand the 3xx answer
// to the caller.
using RedirectPolicy = std::function<std::optional<HTTPRequest>(
    const HTTPRequest& original, const HTTPRequest& current, const HTTPResponse& redirect)>;

// One HTTP connection context (libcurl easy handle), reused across requests so connections stay open.
// One transfer runs at a time; `cancel` may be called from any thread.
class HTTPSession {
public:
    HTTPSession();
    ~HTTPSession();
    HTTPSession(const HTTPSession&) = delete;
    HTTPSession& operator=(const HTTPSession&) = delete;

    struct Handlers {
        // Called once the status line and headers of the final answer of this exchange are in.
        // Returning false skips the body.
        std::function<bool(const HTTPResponse&)> onResponse;
        // Called for each piece of the body; may throw to end the transfer with that error.
        std::function<void(const char* data, size_t size)> onData;
    };

    // One exchange; redirects are answers like any other. Transport failures throw URLError;
    // exceptions thrown by the handlers end the transfer and propagate.
    HTTPResponse send(const HTTPRequest& request, const Handlers& handlers);

    // A request whose body is gathered in memory, following redirects as the policy says.
    HTTPResponse perform(const HTTPRequest& request, std::string* body, const RedirectPolicy& policy,
                         int maxRedirects = 10);

    // One exchange that follows redirects as the policy says, at most `maxRedirects` of them; the
    // handlers see only the final answer and its body. The body of a redirect that is followed is
    // skipped. More redirects than allowed fail with URLError tooManyRedirects.
    HTTPResponse sendFollowingRedirects(const HTTPRequest& request, const Handlers& handlers,
                                        const RedirectPolicy& policy, int maxRedirects = 10);

    // Follows every redirect; credential fields are dropped when the target leaves their origin,
    // and 303 turns the method into GET.
    static RedirectPolicy followAllRedirects();
    // Follows nothing.
    static RedirectPolicy noRedirects();

    // Aborts the running transfer (it fails with URLError cancelled) and every later one.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::mutex transferLock_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace platform
