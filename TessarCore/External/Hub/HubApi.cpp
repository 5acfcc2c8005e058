/*
 * Settles the hub client's token, endpoint and cache folder, sends its GET and HEAD requests, and
 * reads what comes back or already lies on disk. A listing goes through httpGet, a nesting check,
 * the JSON parser and the globs; file metadata goes through httpHead and is read from the answer's
 * headers alone. Both requests ask mayAuthorize before attaching the token and leave refused
 * statuses to throwForStatus. Each GET opens a session of its own, while HEAD requests share one
 * for the whole process. Configuration reading and the folder walk use only the local disk.
 */
#include "TessarCore/External/Hub/HubApi.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "Platform/Foundation/Folders.h"
#include "Platform/Foundation/JSONNesting.h"
#include "Platform/Net/URL.h"
#include "Platform/Net/URLError.h"
#include "TessarCore/External/Hub/ConfigJSON.h"
#include "TessarCore/External/Hub/HubJSONReader.h"

namespace tessar {

namespace fs = std::filesystem;
using platform::HTTPRequest;
using platform::HTTPResponse;
using platform::HTTPSession;
using platform::URL;
using platform::URLError;

namespace {

// A variable that is set but empty comes back as an empty string, not as nothing, so callers that
// need text test for both. The value is copied because the pointer from getenv may go stale when
// the environment changes.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The one session that carries HEAD requests, created on first use and kept for the process.
class RedirectSessionActor {
public:
    // The language initialises a function-local static once even when several threads arrive
    // together, so no lock is needed here.
    static RedirectSessionActor& shared() {
        static RedirectSessionActor actor;
        return actor;
    }
    // The lock covers only the creation and the copy of the pointer; requests run after it is
    // released, and the returned share keeps the session alive.
    std::shared_ptr<HTTPSession> get() {
        std::lock_guard l(lock_);
        if (!session_) session_ = std::make_shared<HTTPSession>();
        return session_;
    }

private:
    std::mutex lock_;
    std::shared_ptr<HTTPSession> session_;
};

// Leaves by an exception for every status it is given, so callers must deal with the answers they
// accept first. For a 404 the error carries just the file's name, or the whole address when it
// cannot be parsed.
void throwForStatus(long status, const std::string& url) {
    if (status == 401 || status == 403) throw Hub::HubClientError::authorizationRequired(status);
    if (status == 404) {
        auto parsed = URL::parse(url);
        throw Hub::HubClientError::fileNotFound(parsed ? parsed->lastPathComponent() : url);
    }
    throw Hub::HubClientError::httpStatusCode(status);
}

}  // namespace

// ---- construction and settings

HubApi::HubApi(std::optional<fs::path> downloadBase_, std::optional<std::string> hfToken_,
               std::optional<std::string> endpoint_, bool useBackgroundSession_,
               std::optional<bool> useOfflineMode_)
    : useBackgroundSession(useBackgroundSession_), useOfflineMode(useOfflineMode_) {
    networkMonitor = std::make_shared<NetworkMonitor>();
    // A token passed by the caller wins even when it is empty. As the requests treat an empty
    // token as none, passing "" switches off authorisation whatever the environment holds.
    hfToken = hfToken_ ? hfToken_ : hfTokenFromEnv();
    // Only the presence of a token is printed, never its text.
    if (auto ci = environment("CI_DISABLE_NETWORK_MONITOR"); ci && *ci == "1") {
        std::fputs(hfToken ? "✅ got token\n" : "🔴 NO TOKEN **\n", stdout);
        std::fflush(stdout);
    }
    downloadBase = downloadBase_ ? *downloadBase_ : defaultDownloadBase();
    if (endpoint_) {
        endpoint = *endpoint_;
    } else if (auto fromEnv = environment("HF_ENDPOINT")) {
        endpoint = *fromEnv;
    } else {
        endpoint = defaultEndpoint;
    }
    NetworkMonitor::shared().startMonitoring();
}

std::optional<std::string> HubApi::hfTokenFromEnv() {
    // An empty HF_TOKEN does not hide the second variable; the loop goes on to it.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"}) {
        if (auto value = environment(name); value && !value->empty()) return value;
    }
    return std::nullopt;
}

fs::path HubApi::defaultDownloadBase() {
    // A relative value is passed over, since it would move the cache with the working directory.
    if (auto docs = environment("XDG_DOCUMENTS_DIR"); docs && !docs->empty() && docs->front() == '/') {
        return fs::path(*docs) / "huggingface";
    }
    // Without HOME (a service, `env -i`) the account's own home, never a folder every user shares,
    // where another account could have put the "models" this one then loads.
    if (auto home = platform::folders::accountHome(); home && !home->empty())
        return fs::path(*home) / "Documents" / "huggingface";
    std::error_code ec;
    return fs::temp_directory_path(ec) / "Documents" / "huggingface";
}

// For example, W/"abc" loses its first two characters and then the quotes, giving abc, so weak and
// strong forms of one tag compare equal. A value of nothing but quotes becomes an empty string,
// while an absent tag stays absent.
std::optional<std::string> HubApi::normalizeEtag(const std::optional<std::string>& etag) {
    if (!etag) return std::nullopt;
    std::string value = *etag;
    if (value.rfind("W/", 0) == 0) value.erase(0, 2);
    size_t start = value.find_first_not_of('"');
    if (start == std::string::npos) return std::string();
    size_t end = value.find_last_not_of('"');
    return value.substr(start, end - start + 1);
}

const char* HubApi::rawValue(RepoType type) {
    switch (type) {
        case RepoType::models:
            return "models";
        case RepoType::datasets:
            return "datasets";
        case RepoType::spaces:
            return "spaces";
    }
    // Reached only by a value outside the enumerators; the switch has no default case.
    return "models";
}

std::optional<HubApi::RepoType> HubApi::repoType(const std::string& raw) {
    if (raw == "models") return RepoType::models;
    if (raw == "datasets") return RepoType::datasets;
    if (raw == "spaces") return RepoType::spaces;
    return std::nullopt;
}

// The origin must match and the transport must qualify as well: an endpoint on plain http at
// another machine gets no token even for its own addresses. An address or endpoint that does not
// parse counts as a refusal.
bool HubApi::mayAuthorize(const std::string& url) const {
    auto target = URL::parse(url);
    auto base = URL::parse(endpoint);
    if (!target || !base || target->origin() != base->origin()) return false;
    return target->scheme() == "https" || (target->scheme() == "http" && target->isLoopback());
}

namespace {

// The patterns are fixed texts; the common ones are checked without a regular-expression engine.
bool matchesPattern(const std::string& pattern, const std::string& text) {
    // The length and the alphabet together say what the pattern says: 64 or 40 characters,
    // lowercase hex only. An uppercase digest is refused, and so is a trailing newline, which "$"
    // in ICU would let through.
    if (pattern == "^[0-9a-f]{64}$" || pattern == "^[0-9a-f]{40}$") {
        size_t length = pattern == "^[0-9a-f]{64}$" ? 64 : 40;
        return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    }
    // The patterns are public fields, so a caller may set others; those come here. A pattern that
    // does not compile matches nothing instead of throwing.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
    if (U_FAILURE(status) || !compiled) return false;
    icu::UnicodeString subject = icu::UnicodeString::fromUTF8(text);
    // The matcher refers to the subject and the pattern without copying the text, so both must be
    // declared before it and outlive it.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(subject, status));
    if (U_FAILURE(status) || !matcher) return false;
    // Searches anywhere in the text; only the pattern's own anchors make it a match of the whole.
    bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

}  // namespace

bool HubApi::isValidSHA256(const std::string& text) const {
    return matchesPattern(sha256Pattern, text);
}

bool HubApi::isValidCommitHash(const std::string& text) const {
    return matchesPattern(commitHashPattern, text);
}

// ---- requests

std::pair<std::string, HTTPResponse> HubApi::httpGet(const std::string& url) const {
    HTTPRequest request;
    request.url = url;
    request.timeout = 60;
    request.totalTimeLimit = replyTimeLimit;
    request.maxBodyBytes = maxReplyBytes;
    // The credentials are kept apart from the ordinary headers, and an empty token counts as none.
    if (hfToken && !hfToken->empty() && mayAuthorize(url))
        request.credentialHeaders.set("Authorization", "Bearer " + *hfToken);
    try {
        HTTPSession session;
        std::string body;
        HTTPResponse response = session.perform(request, &body, HTTPSession::followAllRedirects());
        if (response.statusCode >= 200 && response.statusCode <= 299) return {std::move(body), response};
        throwForStatus(response.statusCode, url);
    } catch (const Hub::HubClientError&) {
        // Keeps the kind of a hub error thrown above, such as fileNotFound, by standing ahead of
        // the general clause that rewraps failures as downloadError.
        throw;
    } catch (const std::exception& e) {
        throw Hub::HubClientError::downloadError(e.what());
    }
    // No status gets this far, as throwForStatus has already thrown.
    throw Hub::HubClientError::unexpectedError();
}

// Returning nothing makes the 3xx answer itself the result. A Location of "/a/b?x=1#part" on the
// original's host is followed as path "/a/b" with query "x=1", keeping the method, headers and
// credentials.
std::optional<HTTPRequest> redirectRequest(const HTTPRequest& original, const HTTPResponse& redirect) {
    if (redirect.statusCode < 300 || redirect.statusCode > 399) return std::nullopt;
    auto location = redirect.headers.value("Location");
    if (!location || location->empty()) return std::nullopt;
    // Spaces and control characters, line breaks among them, would otherwise end up in the next
    // request's address.
    for (unsigned char c : *location) {
        if (c <= 0x20 || c == 0x7f) return std::nullopt;  // not a URL
    }
    // Stopping at a named host keeps the copied credentials with the original server, and lets
    // getFileMetadata read the headers of the redirect.
    if (URL::referenceHasHost(*location)) return std::nullopt;
    auto base = URL::parse(original.url);
    if (!base) return std::nullopt;
    // The fragment goes first, so a "?" inside it is not taken for a query: "/a#b?c" leaves just
    // "/a".
    std::string reference = location->substr(0, location->find('#'));
    std::optional<std::string> query;
    if (auto q = reference.find('?'); q != std::string::npos) {
        query = reference.substr(q + 1);
        reference.resize(q);
    }
    // A path relative to the current folder, such as "b/c", is not resolved; the redirect is
    // handed back.
    if (!reference.empty() && reference.front() != '/') return std::nullopt;
    URL target = base->withPathAndQuery(reference, query);
    HTTPRequest next;
    next.url = target.absoluteString();
    next.timeout = 60;
    next.method = original.method;
    next.headers = original.headers;
    next.credentialHeaders = original.credentialHeaders;
    next.credentialOrigin = original.credentialOrigin;
    next.headers.set("Location", next.url);
    return next;
}

HTTPResponse HubApi::httpHead(const std::string& url) const {
    HTTPRequest request;
    request.method = "HEAD";
    request.url = url;
    request.timeout = 60;
    request.totalTimeLimit = replyTimeLimit;
    request.maxBodyBytes = maxReplyBytes;
    if (hfToken && !hfToken->empty() && mayAuthorize(url))
        request.credentialHeaders.set("Authorization", "Bearer " + *hfToken);
    // Asks for the file unencoded, so that a Content-Length counts the file's own bytes and not a
    // compressed form; getFileMetadata falls back on that header.
    request.headers.set("Accept-Encoding", "identity");
    auto session = RedirectSessionActor::shared().get();
    // The second argument, the follow-up request the session proposes, is ignored; redirectRequest
    // builds its own or declines.
    HTTPResponse response = session->perform(
        request, nullptr, [](const HTTPRequest& original, const HTTPRequest&, const HTTPResponse& redirect) {
            return redirectRequest(original, redirect);
        });
    // A 3xx is accepted because a redirect that was not followed still carries the file's commit,
    // tag and size. With no try block here, transport errors keep their own type.
    if (response.statusCode >= 200 && response.statusCode <= 399) return response;
    throwForStatus(response.statusCode, url);
    throw Hub::HubClientError::unexpectedError();
}

// ---- listing

bool matchesGlob(const std::string& path, const std::string& glob) {
    // With no flags, "*.json" matches "sub/a.json" as well as "a.json". An fnmatch error counts as
    // no match.
    return fnmatch(glob.c_str(), path.c_str(), 0) == 0;
}

std::vector<std::string> HubApi::getFilenames(const Repo& repo, const std::string& revision,
                                              const std::vector<std::string>& globs) const {
    auto base = URL::parse(endpoint);
    if (!base) throw URLError(URLError::Code::badURL, endpoint);
    // For a model at revision main the path becomes api/models/owner/name/revision/main.
    URL url = base->appendingPath(std::string("api/") + rawValue(repo.type) + "/" + repo.id + "/revision")
                  .appendingPathComponent(revision);
    auto [body, response] = httpGet(url.absoluteString());
    // The listing is the server's: a reply of another shape is a failed request, not a crash
    // or a library text for the user.
    std::vector<std::string> names;
    // A reply of brackets alone would build a tree of gigabytes before it failed.
    if (platform::json::nestingDepth(body, platform::json::kMaxNesting + 1) > platform::json::kMaxNesting)
        throw Hub::HubClientError::parse();
    // One catch covers broken JSON, a missing "siblings" and an "rfilename" that is absent or not
    // a string, because at() and get() throw from the same exception family as parse.
    try {
        auto json = nlohmann::json::parse(body);
        for (const auto& sibling : json.at("siblings"))
            names.push_back(sibling.at("rfilename").get<std::string>());
    } catch (const nlohmann::json::exception&) {
        throw Hub::HubClientError::parse();
    }
    // Without globs the whole listing is returned in the server's order.
    if (globs.empty()) return names;
    std::vector<std::string> selected;
    std::set<std::string> seen;
    // The order follows the globs first and the listing second, and a name matched twice is kept
    // once. With a.json, b.txt and c.json listed, the globs "*.txt" and "*" give b.txt, a.json,
    // c.json.
    for (const auto& glob : globs) {
        for (const auto& name : names) {
            if (matchesGlob(name, glob) && seen.insert(name).second) selected.push_back(name);
        }
    }
    return selected;
}

// ---- HEAD metadata

HubApi::FileMetadata HubApi::getFileMetadata(const std::string& url) const {
    HTTPResponse response = httpHead(url);
    FileMetadata metadata;
    // A 302 arrives here only when redirectRequest declined it, so its Location is taken as the
    // server wrote it. For other answers the location is the address that finally replied, or the
    // requested one if the response names none.
    if (response.statusCode == 302) {
        metadata.location = response.headers.value("Location").value_or("");
    } else {
        metadata.location = response.url.empty() ? url : response.url;
    }
    metadata.commitHash = response.headers.value("X-Repo-Commit");
    // The linked headers describe the file behind a redirect, while the plain Etag and
    // Content-Length belong to the answer in hand, so they serve only as a fallback.
    auto etag = response.headers.value("X-Linked-Etag");
    if (!etag) etag = response.headers.value("Etag");
    metadata.etag = normalizeEtag(etag);
    auto size = response.headers.value("X-Linked-Size");
    if (!size) size = response.headers.value("Content-Length");
    std::string text = size.value_or("");
    if (!text.empty()) {
        // The text must be digits after at most one sign. The check is needed because strtoll
        // would skip leading blanks; "12 MB" or "1e3" leaves the size absent.
        size_t digits = (text[0] == '+' || text[0] == '-') ? 1 : 0;
        bool ok = text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
        if (ok) {
            // strtoll reports overflow only through errno, which it does not clear on success, so
            // a stale value would reject a good size. 9223372036854775808, one past the range,
            // leaves the size absent.
            errno = 0;
            char* end = nullptr;
            long long value = std::strtoll(text.c_str(), &end, 10);
            if (errno == 0 && end == text.c_str() + text.size()) metadata.size = value;
        }
    }
    return metadata;
}

// ---- layout

fs::path HubApi::repoFolder(const Repo& repo) const {
    return downloadBase / rawValue(repo.type) / repo.id;
}

fs::path HubApi::metadataFolder(const Repo& repo) const {
    // The leading dot matters: getFileUrls skips hidden folders, so these metadata files never
    // appear among the repository's files.
    return repoFolder(repo) / ".cache" / "huggingface" / "download";
}

// ---- configuration files

Config HubApi::configuration(const fs::path& fileURL, std::size_t maxBytes) const {
    // A pipe in a model's folder would hold the opening until something wrote to it.
    std::error_code ec;
    // Follows links, so a link to a pipe is refused too. A path that does not exist passes and
    // fails at the opening below.
    if (const auto st = fs::status(fileURL, ec); !ec && fs::exists(st) && !fs::is_regular_file(st))
        throw fs::filesystem_error("read", fileURL,
                                   std::error_code(fs::is_directory(st) ? EISDIR : EINVAL, std::generic_category()));
    // Parsed, a file of small nested lists takes some ninety times its size.
    if (const auto size = fs::file_size(fileURL, ec); !ec && size > maxBytes)
        throw fs::filesystem_error("read", fileURL, std::error_code(EFBIG, std::generic_category()));
    std::ifstream in(fileURL, std::ios::binary);
    if (!in) {
        // The stream does not promise to set errno, hence the fallback to a code that is never
        // zero.
        throw fs::filesystem_error("read", fileURL,
                                   std::error_code(errno ? errno : ENOENT, std::generic_category()));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw fs::filesystem_error("read", fileURL, std::error_code(EIO, std::generic_category()));
    // Checked again on the bytes really read: the size query may have failed, or the file may have
    // grown since.
    if (bytes.size() > maxBytes)
        throw fs::filesystem_error("read", fileURL, std::error_code(EFBIG, std::generic_category()));
    // A value from this first reader settles the matter, and a top level other than a dictionary
    // is an error. Only when it returns nothing do the same bytes go to the general parser below.
    if (std::optional<Config> parsed = configFromJSONBytes(bytes)) {
        if (!parsed->dictionary()) throw Hub::HubClientError::parse();
        return std::move(*parsed);
    }
    // Comes before the general parser, which would build its whole tree first.
    checkConfigNesting(bytes);
    nlohmann::json json;
    try {
        json = bomPreservingJsonObject(bytes);
    } catch (const nlohmann::json::exception&) {
        throw Hub::HubClientError::jsonSerialization(
            fileURL, "JSON Serialization failed for file://" + fs::absolute(fileURL).string() +
                         ". Please verify that you have set the HF_TOKEN environment variable.");
    }
    // The same rule as for the first reader: a list or a bare value is valid JSON but no
    // configuration.
    if (!json.is_object()) throw Hub::HubClientError::parse();
    return configFromJSON(json);
}

// ---- local listing

std::vector<fs::path> getFileUrls(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return files;
    // An error while advancing ends the walk quietly with the files found so far, unlike an entry
    // whose status cannot be read, which throws.
    for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        bool hidden = entry.path().filename().string().rfind('.', 0) == 0;
        std::error_code statusError;
        // Judges a link as itself, so a link to a file is not listed; links to folders are not
        // entered either, as the iterator has no option to follow them.
        auto status = entry.symlink_status(statusError);
        if (statusError) throw fs::filesystem_error("status", entry.path(), statusError);
        if (hidden) {
            // Skipping the entry alone would not be enough, as the iterator would still descend
            // into the hidden folder at the next step.
            if (fs::is_directory(status)) it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(status)) files.push_back(entry.path());
    }
    return files;
}

}  // namespace tessar
