/*
 * Writes the message to stderr and aborts; the length is passed along because a string_view need
 * not end in NUL.
 */
#include "Platform/Foundation/Precondition.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void preconditionFailure(std::string_view message) {
    std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform
