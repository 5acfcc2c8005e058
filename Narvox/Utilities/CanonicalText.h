#pragma once

#include <string>

namespace narvox {

// Texts compare equal when they are canonically equivalent (precomposed "ç" equals "c" + combining cedilla).
std::string canonicalForm(const std::string& text);
bool canonicallyEqual(const std::string& a, const std::string& b);

}  // namespace narvox
