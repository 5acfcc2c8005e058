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
// $XDG_RUNTIME_DIR when it holds an absolute path; it has no default.
std::optional<std::filesystem::path> runtimeDir();

// Takes out of the environment each of the XDG base-folder variables (data, config, cache, state,
// runtime) that holds a relative path, which the XDG rules say to ignore. The libraries this
// process loads and the programs it starts (the desktop's xdg-mime, say) would each take it
// relative to their own working folder, and so write the user's files there. At the start of the
// process, before any other thread runs.
void dropRelativeBaseFolders();

// Makes `folder` and every missing folder above it, as std::filesystem::create_directories does,
// but each one made is the owner's only (0700, as the XDG base directory rules ask) whatever the
// umask: under a umask of 000 a ~/.config or ~/.local/share made open to all would let another
// user swap what the app keeps there. Folders already there keep their mode. False, with `ec`
// set, when the folder is not there at the end.
bool makeFolders(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace platform::folders
