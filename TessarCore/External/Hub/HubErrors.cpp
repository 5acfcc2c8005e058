/*
 * Builds the two exception types thrown by the hub and cache code and turns caught exceptions into
 * short text. Each hub factory composes its message first, through the private constructor, and
 * then fills in the payload that suits its case, so fields it does not set stay empty. Factories
 * that wrap another exception pass it through describeError for the message and also keep the
 * pointer, so a caller can rethrow the cause.
 */
#include "TessarCore/External/Hub/HubErrors.h"

#include <system_error>

namespace tessar {

namespace Hub {

// With 401 the text reads "Authentication failed with status code: 401. Please check your Hugging
// Face token."; without a code it asks for a token instead, and statusCode() stays empty.
HubClientError HubClientError::authorizationRequired(std::optional<int64_t> statusCode) {
    HubClientError e(Case::authorizationRequired,
                     statusCode ? "Authentication failed with status code: " + std::to_string(*statusCode) +
                                      ". Please check your Hugging Face token."
                                : "Authentication required. Please provide a valid Hugging Face token.");
    e.statusCode_ = statusCode;
    return e;
}

HubClientError HubClientError::httpStatusCode(int64_t code) {
    HubClientError e(Case::httpStatusCode, "HTTP error with status code: " + std::to_string(code));
    e.statusCode_ = code;
    return e;
}

// The message is used without a prefix and does not name the file, so a handler that wants to show
// the file must read fileURL().
HubClientError HubClientError::jsonSerialization(const std::filesystem::path& fileURL,
                                                 const std::string& message) {
    HubClientError e(Case::jsonSerialization, message);
    e.fileURL_ = fileURL;
    e.detail_ = message;
    return e;
}

HubClientError HubClientError::downloadError(const std::string& text) {
    HubClientError e(Case::downloadError, "Download failed: " + text);
    e.detail_ = text;
    return e;
}

HubClientError HubClientError::fileNotFound(const std::string& name) {
    HubClientError e(Case::fileNotFound, "File not found: " + name);
    e.detail_ = name;
    return e;
}

// A null pointer is accepted: the message becomes "Network error: unknown error" and underlying()
// stays null.
HubClientError HubClientError::networkError(std::exception_ptr urlError) {
    HubClientError e(Case::networkError, "Network error: " + describeError(urlError));
    e.underlying_ = urlError;
    return e;
}

HubClientError HubClientError::resourceNotFound(const std::string& id) {
    HubClientError e(Case::resourceNotFound, "Resource not found: " + id);
    e.detail_ = id;
    return e;
}

HubClientError HubClientError::configurationMissing(const std::string& fileName) {
    HubClientError e(Case::configurationMissing, "Required configuration file missing: " + fileName);
    e.detail_ = fileName;
    return e;
}

HubClientError HubClientError::fileSystemError(std::exception_ptr error) {
    HubClientError e(Case::fileSystemError, "File system error: " + describeError(error));
    e.underlying_ = error;
    return e;
}

HubClientError HubClientError::parseError(const std::string& text) {
    HubClientError e(Case::parseError, "Parse error: " + text);
    e.detail_ = text;
    return e;
}

HubClientError HubClientError::parse() {
    return {Case::parse, "Failed to parse server response."};
}

HubClientError HubClientError::unexpectedError() {
    return {Case::unexpectedError, "An unexpected error occurred."};
}

}  // namespace Hub

namespace {

const char* prefix(HubEnvironmentError::Case c) {
    switch (c) {
        case HubEnvironmentError::Case::invalidMetadataError:
            return "Invalid metadata: ";
        case HubEnvironmentError::Case::offlineModeError:
            return "Offline mode error: ";
        case HubEnvironmentError::Case::fileIntegrityError:
            return "File integrity check failed: ";
        case HubEnvironmentError::Case::fileWriteError:
            return "Failed to write file: ";
    }
    // Reached only by a value outside the four enumerators; leaving out a default lets compilers
    // warn when a new case has no prefix.
    return "";
}

}  // namespace

// The message reads detail_, not the moved-from parameter, which works because detail_ is declared
// before message_ and so is initialized first.
HubEnvironmentError::HubEnvironmentError(Case c, std::string detail)
    : case_(c), detail_(std::move(detail)), message_(prefix(c) + detail_) {}

std::string describeError(std::exception_ptr error) {
    if (!error) return "unknown error";
    try {
        // Rethrowing is the standard way to reach the object behind an exception_ptr. The handlers
        // run from derived to base: std::exception placed earlier would catch system errors too
        // and return their longer what() text.
        std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error& e) {
        // The system's own text ("No such file or directory"), without the library's decoration.
        return e.code().message();
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tessar
