#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// A failure of the URL-loading layer (transport, time-out, cancellation), as opposed to an HTTP status.
class URLError : public std::runtime_error {
public:
    enum class Code {
        unknown,
        cancelled,
        badURL,
        timedOut,
        unsupportedURL,
        cannotFindHost,
        cannotConnectToHost,
        networkConnectionLost,
        notConnectedToInternet,
        badServerResponse,
        resourceUnavailable,
        secureConnectionFailed,
        serverCertificateUntrusted,
        tooManyRedirects,
        cannotWriteToFile,
        dataLengthExceedsMaximum,
    };

    explicit URLError(Code code, const std::string& detail = {});

    Code code() const noexcept { return code_; }
    // What the transport said, for diagnostics; the description stays the fixed text of the code.
    const std::string& detail() const noexcept { return detail_; }
    // The short English description of the code, without the detail.
    static std::string describe(Code code);

private:
    Code code_;
    std::string detail_;
};

}  // namespace platform
