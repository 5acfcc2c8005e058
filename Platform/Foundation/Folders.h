#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The user's folders: home and the XDG base folders. An XDG variable counts only when it holds an
// absolute path; otherwise the folder is its usual place under home.
namespace platform::folders {

// $HOME when set and not empty, else the account's home folder; nothing when neither is known.
std::optional<std::string> accountHome();
// accountHome(), or "/" when there is none.
std::string home();

// "~" or "~user" at the start of a path as that home folder; a path naming an unknown user, or
// any other path, as written.
std::string expandTilde(const std::string& path);

std::filesystem::path dataHome();    // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path configHome();  // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path cacheHome();   // $XDG_CACHE_HOME, else ~/.cache
// $XDG_RUNTIME_DIR when set and not empty; it has no default.
std::optional<std::filesystem::path> runtimeDir();

}  // namespace platform::folders
