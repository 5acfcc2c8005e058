#pragma once

#include <stdexcept>
#include <string>

namespace sonavel {

// The application's own error: a domain ("Sonavel"), a code, and the Portuguese message as what().
class SonavelError : public std::runtime_error {
public:
    SonavelError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }
    static constexpr const char* domain = "Sonavel";

private:
    int code_;
};

}  // namespace sonavel
