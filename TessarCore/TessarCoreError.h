#pragma once

#include <stdexcept>
#include <string>

namespace tessar {

// The core package's error. Its description is the message, unchanged.
class TessarCoreError : public std::runtime_error {
public:
    enum class Case { invalidConfiguration };

    static TessarCoreError invalidConfiguration(const std::string& message) {
        return TessarCoreError(Case::invalidConfiguration, message);
    }

    Case kind() const { return case_; }
    std::string errorDescription() const { return what(); }

private:
    TessarCoreError(Case c, const std::string& message) : std::runtime_error(message), case_(c) {}

    Case case_;
};

}  // namespace tessar
