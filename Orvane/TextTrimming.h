#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Removes space separators (Unicode Zs) and tabs, not line breaks, from both ends of UTF-8 text.
std::string trimSpacesAndTabs(std::string_view text);

}  // namespace orvane
