/*
 * Runs HTTP exchanges over a single reused libcurl easy handle and turns their outcome into a
 * response or a URLError. The send method configures the handle from scratch, then blocks while
 * curl calls back with header lines, body pieces and progress ticks that share a Transfer on its
 * stack. Curl never follows redirects itself: sendFollowingRedirects loops over send and asks a
 * policy for the next request, and perform adds gathering the body in memory. Exceptions raised
 * inside the header and body callbacks are parked in the Transfer and rethrown once curl has
 * returned.
 */
#include "Platform/Net/HTTPSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "Platform/Foundation/ASCII.h"
#include "Platform/Net/URL.h"
#include "Platform/Net/URLError.h"

namespace platform {

namespace {

std::string trim(std::string_view s) {
    size_t start = 0, end = s.size();
    while (start < end && (s[start] == ' ' || s[start] == '\t' || s[start] == '\r' || s[start] == '\n'))
        ++start;
    while (end > start &&
           (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n'))
        --end;
    return std::string(s.substr(start, end - start));
}

// The function-local static makes the process-wide curl setup run once, even when several threads
// create their first session together.
void globalInit() {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

// Codes not listed become unknown. CURLE_WRITE_ERROR is among them, but send first deals with the
// cases where a callback stopped the transfer on purpose or stored its own exception.
URLError::Code mapCurlCode(CURLcode code) {
    switch (code) {
        // Curl reports this when onProgress returns nonzero, which is how a cancelled session
        // surfaces.
        case CURLE_ABORTED_BY_CALLBACK:
            return URLError::Code::cancelled;
        case CURLE_OPERATION_TIMEDOUT:
            return URLError::Code::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLError::Code::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return URLError::Code::cannotConnectToHost;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return URLError::Code::networkConnectionLost;
        case CURLE_URL_MALFORMAT:
            return URLError::Code::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLError::Code::unsupportedURL;
        case CURLE_PEER_FAILED_VERIFICATION:
            return URLError::Code::serverCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return URLError::Code::secureConnectionFailed;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return URLError::Code::badServerResponse;
        case CURLE_TOO_MANY_REDIRECTS:
            return URLError::Code::tooManyRedirects;
        default:
            return URLError::Code::unknown;
    }
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// ---- HTTPHeaders

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    // The first match wins, so of several fields with one name only the earliest is returned;
    // fields() gives them all.
    for (const auto& [n, v] : fields_) {
        if (ascii::equalsIgnoringCase(n, name)) return v;
    }
    return std::nullopt;
}

void HTTPHeaders::set(const std::string& name, const std::string& value) {
    // Removing first means the new field goes to the end of the order, not to the place of the old
    // one.
    remove(name);
    fields_.emplace_back(name, value);
}

void HTTPHeaders::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const auto& f) { return ascii::equalsIgnoringCase(f.first, name); }),
                  fields_.end());
}

// ---- HTTPSession

struct HTTPSession::Impl {
    CURL* handle = nullptr;
};

HTTPSession::HTTPSession() : impl_(std::make_unique<Impl>()) {
    // The global setup has to come before the first easy handle. A null handle is accepted here
    // and reported by send.
    globalInit();
    impl_->handle = curl_easy_init();
}

HTTPSession::~HTTPSession() {
    if (impl_->handle) curl_easy_cleanup(impl_->handle);
}

void HTTPSession::cancel() {
    // Takes no lock, so it can reach a transfer that is holding transferLock_. Nothing resets the
    // flag: a cancelled session stays cancelled.
    cancelled_.store(true);
}

namespace {

// State of one exchange, passed to the curl callbacks as their user pointer. It is made anew for
// each send, so the body count and flags start over on every redirect hop.
struct Transfer {
    const HTTPSession::Handlers* handlers = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    HTTPResponse response;
    bool inHeaders = false;
    bool headersDone = false;
    bool wantBody = true;
    // Tells a body that was refused on purpose from a real write failure, since curl reports both
    // as CURLE_WRITE_ERROR.
    bool skippedBody = false;
    size_t maxBodyBytes = 0;
    size_t bodyBytes = 0;
    // Exceptions must not unwind through curl's C code, so callbacks store them here and return 0
    // to stop the transfer.
    std::exception_ptr failure;
};

// Curl calls this once per header line, with the line ending still attached. Returning anything
// but the full length ends the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            // A new answer (an interim 1xx, or the final one): start over.
            t->response.headers.clear();
            // The three characters after the first space are the code: "HTTP/1.1 200 OK" has its
            // space at index 8, so characters 9 to 11 give 200. A line without a space gives 0.
            auto space = line.find(' ');
            t->response.statusCode = space == std::string_view::npos
                                         ? 0
                                         : std::atol(std::string(line.substr(space + 1, 3)).c_str());
            t->inHeaders = true;
            return length;
        }
        std::string trimmed = trim(line);
        // A blank line closes a header block. After an interim 100 the status is below 200, so the
        // handler isn't called and the next status line opens a new block. Clearing inHeaders also
        // keeps trailer fields that arrive after the body out of the response headers.
        if (trimmed.empty()) {
            if (t->inHeaders && t->response.statusCode >= 200 && !t->headersDone) {
                t->headersDone = true;
                t->inHeaders = false;
                if (t->handlers->onResponse) t->wantBody = t->handlers->onResponse(t->response);
            }
            t->inHeaders = false;
            return length;
        }
        // Splitting at the first colon leaves later colons in the value, as in a Location holding
        // a full URL.
        auto colon = trimmed.find(':');
        if (colon != std::string::npos && t->inHeaders) {
            t->response.headers.add(trim(std::string_view(trimmed).substr(0, colon)),
                                    trim(std::string_view(trimmed).substr(colon + 1)));
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (!t->wantBody) {
        t->skippedBody = true;
        return 0;
    }
    // Counted before delivery, so the piece that crosses the limit is never handed on. With a
    // limit of 1000 and two pieces of 600, the first is delivered and the second makes 1200 and
    // fails; exactly 1000 bytes pass.
    t->bodyBytes += length;
    if (t->maxBodyBytes > 0 && t->bodyBytes > t->maxBodyBytes) {
        t->failure = std::make_exception_ptr(URLError(URLError::Code::dataLengthExceedsMaximum,
                                                      "more than " + std::to_string(t->maxBodyBytes) + " bytes"));
        return 0;
    }
    if (!t->handlers->onData) return length;
    try {
        t->handlers->onData(data, length);
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero result makes curl abort with CURLE_ABORTED_BY_CALLBACK.
    return t->cancelled->load() ? 1 : 0;
}

}  // namespace

HTTPResponse HTTPSession::send(const HTTPRequest& request, const Handlers& handlers) {
    // Held for the whole transfer, handlers included. A handler or redirect policy that calls send
    // on the same session would therefore deadlock. The cancel check comes after the lock so that
    // a caller who waited here notices a cancel made meanwhile.
    std::lock_guard lock(transferLock_);
    if (cancelled_.load()) throw URLError(URLError::Code::cancelled);
    auto url = URL::parse(request.url);
    if (!url) throw URLError(URLError::Code::badURL, request.url);
    if (url->scheme() != "http" && url->scheme() != "https") throw URLError(URLError::Code::unsupportedURL);
    CURL* h = impl_->handle;
    if (!h) throw URLError(URLError::Code::unknown, "no HTTP handle");
    // Clears the options of the previous request but keeps open connections for reuse.
    curl_easy_reset(h);

    Transfer transfer;
    transfer.handlers = &handlers;
    transfer.cancelled = &cancelled_;
    transfer.response.url = request.url;
    transfer.maxBodyBytes = request.maxBodyBytes;

    // Curl keeps only a pointer to this list, so it must live until the transfer is over.
    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    auto append = [&](const std::string& name, const std::string& value) {
        // A line break inside a field would start another field of the caller's choosing.
        if ((name + value).find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw URLError(URLError::Code::unknown, "header field holds a line break");
        // Curl sends an empty field only when it is written as "Name;". "Name:" would instead
        // remove that header.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Append returns the head of the list, normally the same pointer as before, so ownership
        // is released before the reset; otherwise the reset would free the list just extended. On
        // failure the old list is still owned and gets freed.
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next) throw URLError(URLError::Code::unknown, "out of memory");
        (void)headerList.release();
        headerList.reset(next);
    };
    for (const auto& [n, v] : request.headers.fields()) append(n, v);
    // An empty credentialOrigin sends the fields to whatever URL is given; otherwise the origins
    // must match.
    if (!request.credentialHeaders.empty() &&
        (request.credentialOrigin.empty() || request.credentialOrigin == url->origin())) {
        for (const auto& [n, v] : request.credentialHeaders.fields()) append(n, v);
    }

    if (request.body && request.method != "HEAD") {
        // No "100-continue" round trip before the body: small JSON and form bodies go at once.
        curl_slist* next = curl_slist_append(headerList.get(), "Expect:");
        if (!next) throw URLError(URLError::Code::unknown, "out of memory");
        (void)headerList.release();
        headerList.reset(next);
    }

    std::string target = url->absoluteString();
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which don't work well with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A 3xx comes back as an ordinary answer, so the redirect policy decides about it and about
    // the credentials.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    // The "*" bypasses proxies for loopback hosts, including one set through the environment.
    if (url->isLoopback()) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // The floor of 1 ms matters because 0 would select curl's own default connect timeout.
    long timeoutMs = static_cast<long>(std::max(1.0, request.timeout * 1000.0));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.leastBytesPerSecond));
    // Curl takes whole seconds here and 0 turns the stall check off, so 0.5 becomes 1 and 2.5
    // becomes 3.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(request.timeout))));
    if (request.totalTimeLimit > 0) {
        // A remainder of 0.0004 s is 0.4 ms, which would truncate to 0 and mean no limit at all;
        // the floor makes it 1 ms.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, request.totalTimeLimit * 1000.0)));
    }
    if (request.method == "HEAD") {
        // Naming HEAD as a custom method would only change the word sent, and curl would still
        // wait for a body.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body && request.method != "HEAD") {
        // The explicit size lets the body contain NUL bytes. Curl doesn't copy the data, so
        // request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        // POSTFIELDS makes curl say POST unless another method was named.
        if (request.method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
        // No "Expect: 100-continue" round trip before a large body.
        if (!request.headers.contains("Expect")) {
            curl_slist* next = curl_slist_append(headerList.get(), "Expect:");
            if (!next) throw URLError(URLError::Code::unknown, "out of memory");
            (void)headerList.release();
            headerList.reset(next);
        }
    }
    if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Without this curl never calls onProgress, and cancel could not stop a running transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl_easy_perform(h);
    // The handle outlives headerList, so it must not keep a pointer to the list freed on return.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    // Checked before the curl code, which would show only a generic write error in place of the
    // real exception.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (code == CURLE_WRITE_ERROR && transfer.skippedBody) code = CURLE_OK;
    if (code != CURLE_OK) throw URLError(mapCurlCode(code), curl_easy_strerror(code));
    if (!transfer.headersDone) {
        // A HEAD answer, or a body-less one, still went through the header callback; anything else
        // means the server said nothing usable.
        if (transfer.response.statusCode < 200) throw URLError(URLError::Code::badServerResponse);
        if (handlers.onResponse) handlers.onResponse(transfer.response);
    }
    return transfer.response;
}

HTTPResponse HTTPSession::perform(const HTTPRequest& request, std::string* body, const RedirectPolicy& policy,
                                  int maxRedirects) {
    // Cleared up front, so after a failure the string holds just what this call received. A null
    // body discards the data.
    if (body) body->clear();
    Handlers handlers;
    handlers.onData = [body](const char* data, size_t size) {
        if (body) body->append(data, size);
    };
    return sendFollowingRedirects(request, handlers, policy, maxRedirects);
}

HTTPResponse HTTPSession::sendFollowingRedirects(const HTTPRequest& request, const Handlers& handlers,
                                                 const RedirectPolicy& policy, int maxRedirects) {
    using Clock = std::chrono::steady_clock;
    HTTPRequest current = request;
    // Binds the credentials to the starting origin; left empty, send would attach them at every
    // hop.
    if (current.credentialOrigin.empty() && !current.credentialHeaders.empty()) {
        if (auto u = URL::parse(current.url)) current.credentialOrigin = u->origin();
    }
    // The total limit covers every hop together.
    const bool bounded = request.totalTimeLimit > 0;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           bounded ? request.totalTimeLimit : 0.0));
    for (int hop = 0;; ++hop) {
        if (bounded) {
            // Each hop gets what remains: with a limit of 30 s and a first hop of 12 s, the second
            // may take 18 s.
            double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0) throw URLError(URLError::Code::timedOut, "total time limit reached");
            current.totalTimeLimit = left;
        }
        std::optional<HTTPRequest> next;
        bool redirected = false;
        Handlers hopHandlers;
        hopHandlers.onResponse = [&](const HTTPResponse& response) {
            if (policy && response.statusCode >= 300 && response.statusCode <= 399) {
                // Runs inside send, while current is still in use, so the new request is only
                // stored here and swapped in after send returns. An empty result lets the 3xx
                // reach the caller's handlers.
                next = policy(request, current, response);
                if (next) {
                    redirected = true;
                    return false;  // the redirect's own body is of no interest
                }
            }
            return handlers.onResponse ? handlers.onResponse(response) : true;
        };
        hopHandlers.onData = [&](const char* data, size_t size) {
            if (!redirected && handlers.onData) handlers.onData(data, size);
        };
        HTTPResponse response = send(current, hopHandlers);
        if (!redirected) return response;
        // With maxRedirects 10, hops 0 to 9 may each be followed and an eleventh redirect fails.
        // With 0 the first one the policy accepts fails.
        if (hop >= maxRedirects) throw URLError(URLError::Code::tooManyRedirects);
        // The time limit is carried over whatever the policy put in its request; the other
        // settings come from the policy.
        double limit = current.totalTimeLimit;
        current = std::move(*next);
        current.totalTimeLimit = limit;
    }
}

RedirectPolicy HTTPSession::followAllRedirects() {
    return [](const HTTPRequest&, const HTTPRequest& current,
              const HTTPResponse& redirect) -> std::optional<HTTPRequest> {
        auto location = redirect.headers.value("Location");
        // Without a usable http or https target the policy declines, and the 3xx becomes the final
        // answer.
        if (!location || location->empty()) return std::nullopt;
        auto base = URL::parse(current.url);
        if (!base) return std::nullopt;
        auto target = base->resolving(*location);
        if (!target || (target->scheme() != "http" && target->scheme() != "https")) return std::nullopt;
        HTTPRequest next = current;
        next.url = target->absoluteString();
        // Once dropped, the credentials stay dropped even if a later redirect leads back, since
        // each request is copied from the one before. Fields in the plain headers go along to
        // every target.
        if (target->origin() != current.credentialOrigin) {
            next.credentialHeaders.clear();
            next.credentialOrigin.clear();
        }
        // Only 303 changes the request; other 3xx codes repeat the method and body as they were.
        // HEAD stays HEAD.
        if (redirect.statusCode == 303 && next.method != "HEAD") {
            next.method = "GET";
            next.body.reset();
        }
        return next;
    };
}

RedirectPolicy HTTPSession::noRedirects() {
    // An empty function tests false in sendFollowingRedirects, so each 3xx goes straight to the
    // handlers.
    return {};
}

}  // namespace platform
