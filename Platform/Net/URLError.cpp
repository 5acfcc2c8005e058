/*
 * Turns an error code into a fixed English sentence and builds the exception around it. The
 * sentence becomes the text of what(), while the transport's own words travel apart in detail_.
 */
#include "Platform/Net/URLError.h"

namespace platform {

// badURL and unsupportedURL give the same text, so callers that must tell them apart need code().
std::string URLError::describe(Code code) {
    switch (code) {
        case Code::cancelled:
            return "cancelled";
        case Code::badURL:
            return "unsupported URL";
        case Code::timedOut:
            return "The request timed out.";
        case Code::unsupportedURL:
            return "unsupported URL";
        case Code::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case Code::cannotConnectToHost:
            return "Could not connect to the server.";
        case Code::networkConnectionLost:
            return "The network connection was lost.";
        case Code::notConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case Code::badServerResponse:
            return "The server returned a bad response.";
        case Code::resourceUnavailable:
            return "The requested resource is unavailable.";
        case Code::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case Code::serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case Code::tooManyRedirects:
            return "too many HTTP redirects";
        case Code::cannotWriteToFile:
            return "The file could not be written.";
        case Code::dataLengthExceedsMaximum:
            return "The requested resource exceeds the maximum size allowed.";
        // Leaves the switch for the shared last return, which also answers for a value outside the
        // enum. Without a default label, compilers can warn when a new code has no case.
        case Code::unknown:
            break;
    }
    return "An unknown error occurred.";
}

// describe is static, so it can run here before the object exists.
URLError::URLError(Code code, const std::string& detail)
    : std::runtime_error(describe(code)), code_(code), detail_(detail) {}

}  // namespace platform
