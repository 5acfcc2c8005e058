#pragma once

#include <optional>
#include <string>

namespace platform {

// An absolute URL split into the parts the HTTP layer needs. Paths and queries stay percent-encoded.
class URL {
public:
    // Parses an absolute URL (a scheme and, for http and https, a host). Anything else gives nothing.
    static std::optional<URL> parse(const std::string& text);

    // Resolves a reference (absolute, scheme-relative, absolute-path or relative) against this URL.
    std::optional<URL> resolving(const std::string& reference) const;

    // True when the reference names a scheme or an authority of its own ("//host/...").
    static bool referenceHasHost(const std::string& reference);

    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }  // the explicit port, else the scheme's default
    const std::string& path() const { return path_; }
    const std::string& query() const { return query_; }
    bool hasQuery() const { return hasQuery_; }

    std::string absoluteString() const;
    // scheme://host:port in lower case, with the default port written out.
    std::string origin() const;
    bool isLoopback() const;

    // Appends a path whose "/" separate segments; each segment is percent-encoded as needed.
    URL appendingPath(const std::string& path) const;
    // Appends one segment; a "/" inside it is encoded as %2F.
    URL appendingPathComponent(const std::string& segment) const;
    // The last segment of the path, percent-decoded.
    std::string lastPathComponent() const;

    URL withPathAndQuery(const std::string& path, const std::optional<std::string>& query) const;

    static std::string percentEncodeSegment(const std::string& text, bool keepSlash);
    // Leaves only the unreserved characters as they are: for a value in a query or a form body.
    static std::string percentEncodeComponent(const std::string& text);
    static std::string percentDecode(const std::string& text);

    bool operator==(const URL&) const = default;

private:
    static std::optional<URL> fromHandle(void* handle);

    std::string scheme_;
    std::string userInfo_;
    std::string host_;
    std::string explicitPort_;
    int port_ = 0;
    std::string path_ = "/";
    std::string query_;
    bool hasQuery_ = false;
    std::string fragment_;
};

}  // namespace platform
