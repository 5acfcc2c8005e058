#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

// Thrown when the desktop's secret store cannot be reached or refuses a change. The message never
// holds the secret.
class SecretStoreError : public std::runtime_error {
public:
    // What stood in the way, as far as the bus tells it apart from the service's own refusals.
    enum class Reason {
        noBus,      // no session bus configured, or none answering at its address
        noService,  // a bus, but nothing on it owns or can start the Secret Service
        refused,    // the service answered, and refused
        noAnswer,   // the service is on the bus and gave no answer in time (hung, or busy elsewhere)
    };
    SecretStoreError(Reason reason, const std::string& message, std::string detail = {})
        : std::runtime_error(message), reason_(reason), detail_(std::move(detail)) {}
    explicit SecretStoreError(const std::string& message) : SecretStoreError(Reason::refused, message) {}
    Reason reason() const { return reason_; }
    // The bus's or the service's own words for the failure, without the item's name.
    const std::string& detail() const { return detail_; }

private:
    Reason reason_;
    std::string detail_;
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
    // As lookup, but a store that cannot be asked, or fails to answer, throws SecretStoreError
    // instead of reading as no secret: none means the store answered and holds no such item.
    static std::optional<std::string> find(const std::string& service, const std::string& account);
    // Whether the store holds an item of this service and account that it keeps locked (a keyring
    // that is locked and could not ask for its password): a lookup then finds nothing although a
    // secret is stored. Asks for no unlocking; false when the store cannot be reached.
    static bool heldLocked(const std::string& service, const std::string& account);
    // As lookup, but never asks for unlocking: a lookup of a locked item makes the desktop ask
    // for the keyring's password, and waits for the answer. An item kept locked reads as none,
    // with `locked` set. A store that is there and fails the search (an error of its own, no
    // answer in time) reads as none with `failed` set, when given.
    static std::optional<std::string> lookupUnlocked(const std::string& service, const std::string& account,
                                                     bool& locked, bool* failed = nullptr);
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
    // Whether the store answers but has no default collection at all: a password manager whose
    // database is closed, or a keyring never made or unlocked. A secret kept there is out of
    // sight, and new ones have nowhere to go. Asks for no unlocking; false when the store cannot
    // be reached or does not answer.
    static bool defaultCollectionMissing();

    // Whether the store's default collection answers and can be unlocked (the desktop may ask the
    // user for the keyring's password). None when it can; otherwise why not. Blocks.
    static std::optional<std::string> unlockDefaultCollection();

    // Whether a session bus to reach the store is configured at all (nothing is asked of it).
    static bool sessionBusConfigured();
};

}  // namespace platform
