/*
 * Builds URL values with libcurl's URL parser and does the rest, from writing a URL out to editing
 * its path, on plain strings. parse and resolving each fill a curl handle and pass it to
 * fromHandle, which lowers scheme and host and sets the defaults. Path, query and fragment are
 * held as they were written, so absoluteString joins them without encoding again. The editing
 * methods return a changed copy and leave their own object as it was.
 */
#include "Platform/Net/URL.h"

#include "Platform/Foundation/ASCII.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform {

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Gives nothing both when the part is absent and when the call fails. With flags of 0 curl fills
// in no default port, so an unwritten port comes back as nothing. The text is curl's allocation,
// hence the copy before curl_free.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
}

int defaultPort(const std::string& scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return 0;
}

bool hasControlOrSpace(const std::string& s) {
    // The bytes are taken as unsigned: in a signed char, UTF-8 bytes from 0x80 up would be
    // negative and count as control characters.
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return ascii::lower(c) - 'a' + 10;
}

}  // namespace

std::optional<URL> URL::fromHandle(void* handle) {
    auto* u = static_cast<CURLU*>(handle);
    URL url;
    auto scheme = part(u, CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    url.scheme_ = ascii::lower(*scheme);
    url.host_ = ascii::lower(part(u, CURLUPART_HOST).value_or(""));
    if ((url.scheme_ == "http" || url.scheme_ == "https") && url.host_.empty()) return std::nullopt;
    url.userInfo_ = part(u, CURLUPART_USER).value_or("");
    if (auto pw = part(u, CURLUPART_PASSWORD)) url.userInfo_ += ":" + *pw;
    url.explicitPort_ = part(u, CURLUPART_PORT).value_or("");
    // explicitPort_ stays empty when no port was written, so absoluteString adds none. An https
    // URL with ":443" and one without it share an origin but do not compare equal.
    url.port_ = url.explicitPort_.empty() ? defaultPort(url.scheme_) : std::atoi(url.explicitPort_.c_str());
    url.path_ = part(u, CURLUPART_PATH).value_or("/");
    if (url.path_.empty()) url.path_ = "/";
    if (auto q = part(u, CURLUPART_QUERY)) {
        url.query_ = *q;
        url.hasQuery_ = true;
    }
    url.fragment_ = part(u, CURLUPART_FRAGMENT).value_or("");
    return url;
}

std::optional<URL> URL::parse(const std::string& text) {
    if (text.empty() || hasControlOrSpace(text)) return std::nullopt;
    CurlUrl u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return fromHandle(u.get());
}

std::optional<URL> URL::resolving(const std::string& reference) const {
    if (hasControlOrSpace(reference)) return std::nullopt;
    CurlUrl u(curl_url());
    if (!u) return std::nullopt;
    // The base must be set first: libcurl resolves a URL set on a handle that already holds one
    // against it. With a base path of "/a/b", the reference "c" gives "/a/c".
    if (curl_url_set(u.get(), CURLUPART_URL, absoluteString().c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return fromHandle(u.get());
}

bool URL::referenceHasHost(const std::string& reference) {
    if (reference.rfind("//", 0) == 0) return true;
    // A scheme is letters, digits, "+", "-" and "." before the first ":", starting with a letter.
    auto colon = reference.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    auto firstOther = reference.find_first_of("/?#");
    // A colon after "/", "?" or "#" belongs to a later part: in "a/b:c" the slash at 1 comes
    // before the colon at 3, so no scheme is named.
    if (firstOther != std::string::npos && firstOther < colon) return false;
    if (!std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
    return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

std::string URL::absoluteString() const {
    std::string out = scheme_ + ":";
    if (!host_.empty() || scheme_ == "http" || scheme_ == "https" || scheme_ == "file") {
        out += "//";
        if (!userInfo_.empty()) out += userInfo_ + "@";
        out += host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        if (!explicitPort_.empty()) out += ":" + explicitPort_;
    }
    out += path_;
    // The flag decides, not the text, so an empty query set through withPathAndQuery still writes
    // its "?".
    if (hasQuery_) out += "?" + query_;
    if (!fragment_.empty()) out += "#" + fragment_;
    return out;
}

std::string URL::origin() const {
    std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return scheme_ + "://" + h + ":" + std::to_string(port_);
}

bool URL::isLoopback() const {
    if (host_ == "localhost" || host_ == "::1" || host_ == "[::1]") return true;
    return host_.rfind("127.", 0) == 0 && std::all_of(host_.begin(), host_.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
           });
}

namespace {

// Percent-encodes every byte that `keep` does not allow as it is.
template <typename Keep>
std::string percentEncode(const std::string& text, Keep keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // An unsigned byte keeps c >> 4 within 0 to 15: 0x2F gives hex[2] and hex[15], so "%2F".
    for (unsigned char c : text) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

// Takes plain text: "%" is not kept, so "a%20b" becomes "a%2520b". "?" and "#" are encoded too and
// cannot end the path early.
std::string URL::percentEncodeSegment(const std::string& text, bool keepSlash) {
    return percentEncode(text, [keepSlash](unsigned char c) {
        return unreserved(c) || std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos ||
               (keepSlash && c == '/');
    });
}

std::string URL::percentEncodeComponent(const std::string& text) { return percentEncode(text, unreserved); }

std::string URL::percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is copied as it is, and "+" stays "+". For "%2F"
        // the byte is 2 * 16 + 15 = 47, a slash.
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Leading slashes of the addition are dropped so that they do not double the joint: "/a" and
// "//b/c" give "/a/b/c". Query and fragment carry over.
URL URL::appendingPath(const std::string& path) const {
    URL copy = *this;
    std::string base = path_;
    if (base.empty() || base.back() != '/') base += '/';
    std::string add = path;
    while (!add.empty() && add.front() == '/') add.erase(0, 1);
    copy.path_ = base + percentEncodeSegment(add, true);
    return copy;
}

URL URL::appendingPathComponent(const std::string& segment) const {
    URL copy = *this;
    std::string base = path_;
    if (base.empty() || base.back() != '/') base += '/';
    copy.path_ = base + percentEncodeSegment(segment, false);
    return copy;
}

// Splits before decoding, so a "%2F" stays inside its segment. "/a/b/" gives "b", and the root
// path gives an empty string.
std::string URL::lastPathComponent() const {
    std::string p = path_;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return percentDecode(slash == std::string::npos ? p : p.substr(slash + 1));
}

// Path and query go in as given, so they must be encoded already, and a path that is not empty
// must start with "/". No query and an empty one differ through hasQuery_.
URL URL::withPathAndQuery(const std::string& path, const std::optional<std::string>& query) const {
    URL copy = *this;
    copy.path_ = path.empty() ? "/" : path;
    copy.query_ = query.value_or("");
    copy.hasQuery_ = query.has_value();
    copy.fragment_.clear();
    return copy;
}

}  // namespace platform
