/*
 * Gives tokenizer failures one exception type that carries a case to branch on, a detail string
 * and a finished message. Throwing code calls the static factory for its case, which sets all
 * three together through the private constructor. Catching code can treat it as a
 * std::runtime_error, or read the case and detail instead of parsing the message.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace tessar {

// The tokenizers' error; what() is the English message.
class TokenizerError : public std::runtime_error {
public:
    enum class Case {
        unsupportedTokenizer,
        tooLong,
        mismatchedConfig,
        missingConfig,
        missingTokenizerClassInConfig,
        missingVocab,
        malformedVocab,
    };

    static TokenizerError unsupportedTokenizer(const std::string& name) {
        // For the name Foo the payload is Foo and what() reads: The tokenizer type 'Foo' is not
        // supported.
        return {Case::unsupportedTokenizer, name, "The tokenizer type '" + name + "' is not supported."};
    }
    static TokenizerError tooLong(const std::string& detail) {
        return {Case::tooLong, detail, "Input is too long: " + detail};
    }
    static TokenizerError mismatchedConfig(const std::string& detail) {
        return {Case::mismatchedConfig, detail, "Tokenizer configuration mismatch: " + detail};
    }
    static TokenizerError missingConfig() {
        return {Case::missingConfig, "", "Tokenizer configuration is missing."};
    }
    static TokenizerError missingTokenizerClassInConfig() {
        return {Case::missingTokenizerClassInConfig, "",
                "The tokenizer class is not specified in the configuration."};
    }
    static TokenizerError missingVocab() {
        return {Case::missingVocab, "", "Vocabulary file is missing from the tokenizer configuration."};
    }
    static TokenizerError malformedVocab() {
        return {Case::malformedVocab, "", "The vocabulary file is malformed or corrupted."};
    }

    Case kind() const { return case_; }
    // The raw detail without the message wording; empty for the cases whose factory takes no
    // argument.
    const std::string& payload() const { return payload_; }
    std::string errorDescription() const { return what(); }

private:
    TokenizerError(Case c, std::string payload, const std::string& message)
        : std::runtime_error(message), case_(c), payload_(std::move(payload)) {}

    Case case_;
    std::string payload_;
};

}  // namespace tessar
