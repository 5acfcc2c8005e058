#pragma once

#include <exception>
#include <string>

namespace sonavel {

// What went wrong, in the product's words, for a failure the user sees (the error banner, an
// alert, the command line's "erro:" line). The libraries' own texts ("[json.exception...]", the
// model hub's English messages) become a Portuguese sentence; the product's own messages pass.
std::string describeFailure(const std::exception& error);

}  // namespace sonavel
