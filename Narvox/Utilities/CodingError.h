#pragma once

#include <stdexcept>
#include <string>

namespace narvox {

// Raised when a value cannot be written to or read from its coded (JSON) form.
class CodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted, invalidValue };

    CodingError(Kind kind, std::string debugDescription)
        : std::runtime_error(debugDescription), kind_(kind), debugDescription_(std::move(debugDescription)) {}

    Kind kind() const { return kind_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    Kind kind_;
    std::string debugDescription_;
};

}  // namespace narvox
