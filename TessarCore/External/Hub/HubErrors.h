/*
 * Declares the exceptions through which hub requests and the local cache report failure. Both
 * types are built only through static factories, which pair a case with a finished message, so
 * handlers can branch on errorCase() and show what() unchanged. The raw payload is stored apart
 * from the message, so code need not parse the text to get it back. Both derive directly from
 * std::exception, so a handler for one does not catch the other.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessar {

namespace Hub {

// Failures of hub requests, answers, files and configuration loading. what() is the message.
class HubClientError : public std::exception {
public:
    enum class Case {
        authorizationRequired,
        httpStatusCode,
        jsonSerialization,
        downloadError,
        fileNotFound,
        networkError,
        resourceNotFound,
        configurationMissing,
        fileSystemError,
        parseError,
        parse,
        unexpectedError,
    };

    // Called without a code when no HTTP status is known; the message then asks for a token
    // instead of reporting a status.
    static HubClientError authorizationRequired(std::optional<int64_t> statusCode = std::nullopt);
    static HubClientError httpStatusCode(int64_t code);
    static HubClientError jsonSerialization(const std::filesystem::path& fileURL, const std::string& message);
    static HubClientError downloadError(const std::string& text);
    static HubClientError fileNotFound(const std::string& name);
    // Carries the transport failure; the message uses its description.
    static HubClientError networkError(std::exception_ptr urlError);
    static HubClientError resourceNotFound(const std::string& id);
    static HubClientError configurationMissing(const std::string& fileName);
    // Like networkError, keeps the original exception for underlying() and puts only its
    // description in the message.
    static HubClientError fileSystemError(std::exception_ptr error);
    static HubClientError parseError(const std::string& text);
    static HubClientError parse();
    static HubClientError unexpectedError();

    Case errorCase() const noexcept { return case_; }
    // The pointer refers to this object's own string and is valid only while the exception object
    // lives.
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    // Set by httpStatusCode, and by authorizationRequired when it was given a code; empty in the
    // other cases.
    std::optional<int64_t> statusCode() const noexcept { return statusCode_; }
    const std::string& detail() const noexcept { return detail_; }  // the text payload, where there is one
    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    // Null unless the error came from networkError or fileSystemError with a non-null cause.
    std::exception_ptr underlying() const noexcept { return underlying_; }

private:
    // Private, so that each case gets its message and payload from its factory.
    HubClientError(Case c, std::string message) : case_(c), message_(std::move(message)) {}

    Case case_;
    std::string message_;
    std::optional<int64_t> statusCode_;
    std::string detail_;
    std::filesystem::path fileURL_;
    std::exception_ptr underlying_;
};

}  // namespace Hub

// Failures of the local cache: offline checks, bad metadata files, failed metadata writes.
class HubEnvironmentError : public std::exception {
public:
    enum class Case { invalidMetadataError, offlineModeError, fileIntegrityError, fileWriteError };

    static HubEnvironmentError invalidMetadataError(const std::string& detail) {
        return {Case::invalidMetadataError, detail};
    }
    static HubEnvironmentError offlineModeError(const std::string& detail) {
        return {Case::offlineModeError, detail};
    }
    static HubEnvironmentError fileIntegrityError(const std::string& detail) {
        return {Case::fileIntegrityError, detail};
    }
    static HubEnvironmentError fileWriteError(const std::string& detail) {
        return {Case::fileWriteError, detail};
    }

    Case errorCase() const noexcept { return case_; }
    // The caller's text without the prefix that what() puts before it.
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    HubEnvironmentError(Case c, std::string detail);

    Case case_;
    // Must stay declared before message_, whose initializer reads it.
    std::string detail_;
    std::string message_;
};

// The description of any error value, as the hub client shows it inside its own messages.
std::string describeError(std::exception_ptr error);

}  // namespace tessar
