#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace platform {
class URLError;
}

namespace sonavel {

// What went wrong, in the product's words, for a failure the user sees (the error banner, an
// alert, the command line's "erro:" line). The libraries' own texts ("[json.exception...]", the
// model hub's English messages) become a Portuguese sentence; the product's own messages pass.
std::string describeFailure(const std::exception& error);

// Why a request found no answer, in the product's words ("o servidor não respondeu a tempo"):
// the transport's own descriptions are English.
std::string connectionFailureText(const platform::URLError& error);

// A write that found no room: the disk is full, or the user's quota is spent.
bool isDiskFull(int code);
// How a full disk is told, with the file being written when it is known.
std::string diskFullText(const std::filesystem::path& file = {});

}  // namespace sonavel
