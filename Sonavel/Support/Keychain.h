#pragma once

#include <optional>
#include <string>

namespace sonavel {

// The application's secrets in the desktop's secret store, one item per name, under the current
// user's login name. Values are never logged and never kept anywhere else.
class Keychain {
public:
    Keychain() = delete;

    static constexpr const char* apiKeyItem = "ufkooqd-qyfcuzefu-vac-oig";        // the notes model's API key
    static constexpr const char* refreshTokenItem = "ddpflxi-ituojfqs-uttikee";  // the cloud refresh token

    // The stored text trimmed of white space and line breaks; none when missing, unreadable, not
    // UTF-8, empty after trimming, or when there is no secret store.
    static std::optional<std::string> read(const std::string& name);
    // As read; when nothing is read because the secret store keeps the item locked (and could not
    // ask for its password), `locked` is set: the secret is there, only out of reach now.
    static std::optional<std::string> read(const std::string& name, bool& locked);
    // As read(name, locked); when the secret store is there but could not be read (an error of
    // its own, no answer in time, or no collection open to look in), `unreadable` gives the cause
    // in the user's words: whether a secret
    // is stored is not known then, so it must not pass for a missing one. Without a session bus or
    // a secret store nothing can hold the secret, and it reads as missing.
    static std::optional<std::string> read(const std::string& name, bool& locked, std::string& unreadable);
    // Whether the item holds a secret, readable now or kept locked, asked without unlocking: a
    // read of a locked item makes the desktop ask for the keyring's password and waits for the
    // answer, which the window cannot do at every refresh. A store that is there and fails to
    // answer, or that has no collection open, counts as holding it: that it may not be read now is
    // no sign that it is gone.
    static bool holds(const std::string& name);
    // Stores the value under the name, replacing the old one in place; an empty value removes the
    // item. False, with a clear message in `error` (and in the app log), when the store cannot be
    // reached or refuses, also a removal the store keeps locked; the stored secret is then left as
    // it was.
    static bool write(const std::string& name, const std::string& value, std::string* error = nullptr);

    // The current user's login name, the account of every item.
    static std::string account();
};

}  // namespace sonavel
