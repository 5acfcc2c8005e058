#include "Sonavel/Support/Keychain.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "Platform/Foundation/UTF8.h"
#include "Platform/Keychain/SecretStore.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace {
const char* const lockedText =
    "o chaveiro do sistema continua trancado (a senha não foi pedida ou não foi dada); destranque o chaveiro e tente "
    "de novo";
const char* const noCollectionText =
    "o chaveiro do sistema não tem nenhuma coleção aberta (um gerenciador de senhas com o banco de dados fechado, "
    "ou um chaveiro que nunca foi criado ou destrancado)";
const char* const noBusText =
    "não há barramento de sessão do D-Bus para chegar ao chaveiro do sistema; entre por uma sessão do desktop (ou "
    "defina DBUS_SESSION_BUS_ADDRESS) e tente de novo";
const char* const noServiceText =
    "nenhum chaveiro do sistema (Secret Service) está em execução nesta sessão; instale e inicie o gnome-keyring (ou "
    "outro Secret Service) e tente de novo";
const char* const noAnswerText =
    "o chaveiro do sistema não respondeu a tempo (travado ou ocupado); reinicie o chaveiro (ou a sessão do desktop) e "
    "tente de novo";

// What the user reads for a refusal: the cause in their words; the service's own words only when
// it answered and refused for a reason of its own.
std::string userText(const platform::SecretStoreError& e) {
    switch (e.reason()) {
        case platform::SecretStoreError::Reason::noBus: return noBusText;
        case platform::SecretStoreError::Reason::noService: return noServiceText;
        case platform::SecretStoreError::Reason::noAnswer: return noAnswerText;
        case platform::SecretStoreError::Reason::refused: break;
    }
    return std::string("o chaveiro do sistema recusou a mudança (") + (e.detail().empty() ? e.what() : e.detail()) + ")";
}
}  // namespace

std::string Keychain::account() {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* user = std::getenv("USER"); user && *user) return user;
    return std::to_string(getuid());
}

std::optional<std::string> Keychain::read(const std::string& name) {
    auto secret = platform::SecretStore::lookup(name, account());
    if (!secret) return std::nullopt;
    if (!platform::utf8::isValid(*secret)) return std::nullopt;
    std::string trimmed = trimWhitespaceAndNewlines(*secret);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> Keychain::read(const std::string& name, bool& locked) {
    std::string unreadable;
    return read(name, locked, unreadable);
}

std::optional<std::string> Keychain::read(const std::string& name, bool& locked, std::string& unreadable) {
    locked = false;
    unreadable.clear();
    std::optional<std::string> secret;
    try {
        secret = platform::SecretStore::find(name, account());
    } catch (const platform::SecretStoreError& e) {
        using Reason = platform::SecretStoreError::Reason;
        if (e.reason() == Reason::noBus || e.reason() == Reason::noService) return std::nullopt;
        appLog().error(std::string("keychain: ") + e.what());
        // A store that hangs is not asked a second time: that would only wait as long again.
        if (e.reason() != Reason::noAnswer && platform::SecretStore::heldLocked(name, account())) {
            locked = true;
            return std::nullopt;
        }
        unreadable = e.reason() == Reason::noAnswer ? std::string("o chaveiro do sistema não respondeu a tempo")
                                                    : std::string("o chaveiro do sistema recusou a leitura (") +
                                                          (e.detail().empty() ? e.what() : e.detail()) + ")";
        return std::nullopt;
    }
    if (secret && platform::utf8::isValid(*secret)) {
        std::string trimmed = trimWhitespaceAndNewlines(*secret);
        if (!trimmed.empty()) return trimmed;
    }
    if (!secret) locked = platform::SecretStore::heldLocked(name, account());
    // Nothing found where nothing is open: a key kept in a closed collection is only out of sight.
    if (!secret && !locked && platform::SecretStore::defaultCollectionMissing()) unreadable = noCollectionText;
    return std::nullopt;
}

bool Keychain::holds(const std::string& name) {
    bool locked = false;
    bool failed = false;
    const auto secret = platform::SecretStore::lookupUnlocked(name, account(), locked, &failed);
    if (locked || failed) return true;
    if (secret) return platform::utf8::isValid(*secret) && !trimWhitespaceAndNewlines(*secret).empty();
    // Nor is a keyring with no collection open (a password manager whose database is closed).
    return platform::SecretStore::defaultCollectionMissing();
}

bool Keychain::write(const std::string& name, const std::string& value, std::string* error) {
    try {
        if (value.empty()) {
            platform::SecretStore::clear(name, account());
            // A locked keyring hides its items from the removal, which then finds nothing to
            // remove: the secret stays, and comes back once the keyring is unlocked.
            if (platform::SecretStore::heldLocked(name, account())) {
                appLog().error("keychain: the secret '" + name + "' was not removed: the keyring is locked");
                if (error) *error = lockedText;
                return false;
            }
        } else {
            platform::SecretStore::store(name, account(), "Sonavel: " + name, value);
        }
        return true;
    } catch (const platform::SecretStoreError& e) {
        appLog().error(std::string("keychain: ") + e.what());
        // Refused by a keyring that is only locked: the user is told what to do, not the service's words.
        const bool locked =
            platform::SecretStore::heldLocked(name, account()) || platform::SecretStore::defaultCollectionLocked();
        if (error) {
            if (locked) *error = lockedText;
            else if (platform::SecretStore::defaultCollectionMissing())
                *error = std::string(noCollectionText) + "; abra o chaveiro e tente de novo";
            else *error = userText(e);
        }
        return false;
    }
}

}  // namespace sonavel
