#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace platform {

// Thrown when the desktop's secret store cannot be reached or refuses a change. The message never
// holds the secret.
class SecretStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Named secrets in the desktop's Secret Service (through libsecret), one item per (service,
// account) pair. Nothing is ever kept anywhere else: without a Secret Service, lookups find
// nothing and changes fail.
class SecretStore {
public:
    SecretStore() = delete;

    // The secret stored for exactly this service and account, or none (also when the store cannot
    // be reached or the item cannot be read).
    static std::optional<std::string> lookup(const std::string& service, const std::string& account);
    // Whether the store holds an item of this service and account that it keeps locked (a keyring
    // that is locked and could not ask for its password): a lookup then finds nothing although a
    // secret is stored. Asks for no unlocking; false when the store cannot be reached.
    static bool heldLocked(const std::string& service, const std::string& account);
    // Stores the secret, replacing the item of the same service and account in place: a failed
    // store leaves the old secret as it was. Throws SecretStoreError.
    static void store(const std::string& service, const std::string& account, const std::string& label,
                      const std::string& secret);
    // Removes the item of this service and account; removing a missing item is no error. Throws
    // SecretStoreError.
    static void clear(const std::string& service, const std::string& account);

    // Whether the store's default collection, where new items go, is locked now. Asks for no
    // unlocking; false when the store cannot be reached.
    static bool defaultCollectionLocked();

    // Whether the store's default collection answers and can be unlocked (the desktop may ask the
    // user for the keyring's password). None when it can; otherwise why not. Blocks.
    static std::optional<std::string> unlockDefaultCollection();

    // Whether a session bus to reach the store is configured at all (nothing is asked of it).
    static bool sessionBusConfigured();
};

}  // namespace platform
