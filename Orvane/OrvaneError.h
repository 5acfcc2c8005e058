/*
 * Gives the package's errors a common exception type that carries a Kind tag beside the text, so a
 * handler can catch it and branch on kind(). The text lives in the std::runtime_error base, which
 * keeps its own copy.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace orvane {

// The one error type the speaker package raises; what() is the case's message.
class OrvaneError : public std::runtime_error {
public:
    enum class Kind { modelUnavailable, invalidConfiguration, invalidModelOutput, generic };

    OrvaneError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    static OrvaneError modelUnavailable(const std::string& m) { return {Kind::modelUnavailable, m}; }
    static OrvaneError invalidConfiguration(const std::string& m) { return {Kind::invalidConfiguration, m}; }
    static OrvaneError invalidModelOutput(const std::string& m) { return {Kind::invalidModelOutput, m}; }
    static OrvaneError generic(const std::string& m) { return {Kind::generic, m}; }

    Kind kind() const { return kind_; }
    std::string message() const { return what(); }
    std::string errorDescription() const { return what(); }
    // This and the two accessors below return an empty string for all kinds, so a caller should
    // expect nothing to display.
    std::string failureReason() const { return {}; }
    std::string recoverySuggestion() const { return {}; }
    std::string helpAnchor() const { return {}; }

private:
    Kind kind_;
};

}  // namespace orvane
