/*
 * Reads, writes and removes text secrets in the desktop's Secret Service through libsecret's
 * blocking calls, and tells whether items or the default collection are locked. Calls about an
 * item pass the same schema and the same two attributes, so what one call stores another can find.
 * Before the store is asked, a session bus must be configured; without one, find, store and clear
 * throw, while the others return a plain answer. Failures of those three go through fail, which
 * sorts the GError into a Reason before it throws. Nothing is cached between calls besides the
 * constant schema.
 */
#include "Platform/Keychain/SecretStore.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <libsecret/secret.h>

#include "Platform/Foundation/Folders.h"

namespace platform {

namespace {

// Built on first use and kept as a function static, so the pointer handed to libsecret stays valid
// for the life of the process.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        // Value initialisation zeroes the unused attribute slots; a null name is what ends the
        // list for libsecret.
        SecretSchema x{};
        // With SECRET_SCHEMA_NONE the name takes part in matching, so changing it would hide the
        // items stored so far.
        x.name = "dev.tarnel.sonavel.Secret";
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

// Takes ownership of the error: the text is copied before the error is freed, and the caller must
// not touch it afterwards. A null error gives "unknown failure".
std::string takeMessage(GError* error) {
    std::string message = error && error->message ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return message;
}

// Checks configuration only. A bus that is configured but dead passes here and shows up as an
// error of the call that follows.
void requireBus() {
    if (!SecretStore::sessionBusConfigured())
        throw SecretStoreError(SecretStoreError::Reason::noBus,
                               "no Secret Service available: there is no D-Bus session bus");
}

// The bus's own errors tell a missing bus or service apart from a refusal by the service.
SecretStoreError::Reason reasonOf(const GError* error) {
    // A call can report failure without setting an error, as store allows for; that counts as a
    // refusal.
    if (!error) return SecretStoreError::Reason::refused;
    // Codes are compared together with their domain because the numbers repeat between domains:
    // G_IO_ERROR_FAILED and G_DBUS_ERROR_FAILED are both 0.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) return SecretStoreError::Reason::noAnswer;
    if (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_TIMED_OUT ||
                                          error->code == G_DBUS_ERROR_NO_REPLY))
        return SecretStoreError::Reason::noAnswer;
    // Either nobody owns the service's name, or the bus tried to start the service and could not.
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
         error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_INVALID))
        return SecretStoreError::Reason::noService;
    // Connecting to the bus failed: its socket is missing, refused or closed. A call that timed out
    // reached a bus, and is the service's silence.
    if (error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED ||
         error->code == G_IO_ERROR_PERMISSION_DENIED || error->code == G_IO_ERROR_CLOSED ||
         error->code == G_IO_ERROR_CONNECTION_CLOSED || error->code == G_IO_ERROR_BROKEN_PIPE))
        return SecretStoreError::Reason::noBus;
    // These carry the D-Bus domain but also concern the connection, not the service behind it.
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_BAD_ADDRESS ||
         error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_FILE_NOT_FOUND))
        return SecretStoreError::Reason::noBus;
    // Whatever is left, libsecret's own error domain included, is taken as the service's refusal.
    return SecretStoreError::Reason::refused;
}

// Throws in every case and consumes the error. For "cannot remove the secret 'x': " and an error
// saying "denied", the message is the two joined, and the detail is "denied" alone.
[[noreturn]] void fail(const std::string& what, GError* error) {
    // Must come before takeMessage, which frees the error.
    const auto reason = reasonOf(error);
    const std::string detail = takeMessage(error);
    throw SecretStoreError(reason, what + detail, detail);
}

}  // namespace

bool SecretStore::sessionBusConfigured() {
    // An address that is set but empty counts as unset and falls through to the socket check.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    // Without an address, the bus is looked for at $XDG_RUNTIME_DIR/bus; nothing is launched.
    const auto runtime = folders::runtimeDir();
    // With an error code, exists returns false instead of throwing when the path cannot be
    // examined.
    std::error_code ec;
    return runtime && std::filesystem::exists(*runtime / "bus", ec);
}

// A missing bus, a failed call and an absent item all end as none, and the error is dropped. A
// caller that must tell them apart needs find.
std::optional<std::string> SecretStore::lookup(const std::string& service, const std::string& account) {
    if (!sessionBusConfigured()) return std::nullopt;
    GError* error = nullptr;
    // The final null ends the variadic list of name and value pairs, and the names must be those
    // of the schema.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) {
        g_error_free(error);
        if (secret) secret_password_free(secret);
        return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy held by the library
    return out;
}

// Makes the same library call as lookup, but a missing bus or an error ends in a throw.
std::optional<std::string> SecretStore::find(const std::string& service, const std::string& account) {
    requireBus();
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) {
        // Freed first, because fail throws and nothing after it would run.
        if (secret) secret_password_free(secret);
        fail("cannot read the secret '" + service + "': ", error);
    }
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy held by the library
    return out;
}

// The session's Secret Service, or null where there is none to ask (no bus, no service).
static SecretService* secretServiceIfAny() {
    if (!SecretStore::sessionBusConfigured()) return nullptr;
    GError* error = nullptr;
    // On failure this is null and the error is dropped, so callers see the same as with no bus.
    // Otherwise the caller owns a reference and has to release it.
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error) g_error_free(error);
    return secrets;
}

bool SecretStore::heldLocked(const std::string& service, const std::string& account) {
    SecretService* secrets = secretServiceIfAny();
    if (!secrets) return false;
    GError* error = nullptr;
    // The table has no free functions and only borrows its strings. That works because service and
    // account outlive the blocking search.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    // SECRET_SEARCH_ALL without SECRET_SEARCH_UNLOCK: locked items are listed, and nothing prompts.
    GList* items = secret_service_search_sync(secrets, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    bool locked = false;
    if (error) g_error_free(error);
    // One locked match is enough for true. A failed search leaves the list empty, and the answer
    // is false.
    for (GList* i = items; i; i = i->next) locked = locked || secret_item_get_locked(SECRET_ITEM(i->data));
    g_list_free_full(items, g_object_unref);
    g_object_unref(secrets);
    return locked;
}

std::optional<std::string> SecretStore::lookupUnlocked(const std::string& service, const std::string& account,
                                                       bool& locked, bool* failed) {
    // Both outputs are set before the first return, so they are defined even when there is no
    // service.
    locked = false;
    if (failed) *failed = false;
    SecretService* secrets = secretServiceIfAny();
    if (!secrets) return std::nullopt;
    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    // Without SECRET_SEARCH_UNLOCK: only unlocked items come with their secret, and nothing prompts.
    GList* items = secret_service_search_sync(secrets, schema(), attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        const auto reason = reasonOf(error);
        // A missing bus or service is not reported as a failure, in line with the early return
        // above. Only a store that is there and refuses or stays silent is.
        if (failed) *failed = reason == SecretStoreError::Reason::refused || reason == SecretStoreError::Reason::noAnswer;
        g_error_free(error);
    }
    std::optional<std::string> out;
    // Stops at the first unlocked item that yields a secret, stepping over locked ones.
    for (GList* i = items; i && !out; i = i->next) {
        SecretItem* item = SECRET_ITEM(i->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // The length bounds the scan, so no terminator is needed. Five bytes "ab", zero, "cd"
            // give "ab".
            if (bytes) out = std::string(bytes, strnlen(bytes, length));  // as a lookup reads it
            secret_value_unref(value);
        }
    }
    // A locked item matters only when nothing was read: with a locked match followed by a readable
    // one, locked goes true in the loop and back to false here.
    if (out) locked = false;
    g_list_free_full(items, g_object_unref);
    g_object_unref(secrets);
    return out;
}

void SecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                        const std::string& secret) {
    requireBus();
    GError* error = nullptr;
    // The label is only for display; service and account decide which item is replaced.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    // A false result without an error also fails, with the text "unknown failure" and the reason
    // refused.
    if (!ok || error) fail("cannot store the secret '" + service + "': ", error);
}

void SecretStore::clear(const std::string& service, const std::string& account) {
    requireBus();
    GError* error = nullptr;
    // The returned flag is ignored, because false without an error only means that nothing
    // matched.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) fail("cannot remove the secret '" + service + "': ", error);
}

bool SecretStore::defaultCollectionLocked() {
    SecretService* service = secretServiceIfAny();
    if (!service) return false;
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) g_error_free(error);
    // A null collection, from an error or from a missing default, reads as not locked, so false
    // does not prove that a default collection exists.
    const bool locked = collection && secret_collection_get_locked(collection);
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    return locked;
}

bool SecretStore::defaultCollectionMissing() {
    SecretService* service = secretServiceIfAny();
    if (!service) return false;
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // An error is a store that did not answer, not one that answered "none".
    bool missing = !collection && !error;
    if (error) g_error_free(error);
    if (collection) g_object_unref(collection);
    // A store that names no default but keeps a collection of its own besides the session's (one
    // that sets no alias) has somewhere a secret can be.
    if (missing && secret_service_load_collections_sync(service, nullptr, nullptr)) {
        // The load above is needed because the service was opened with SECRET_SERVICE_NONE, which
        // fetches no collections. If it fails, missing stays true.
        GList* collections = secret_service_get_collections(service);
        for (GList* i = collections; i; i = i->next) {
            const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(i->data));
            // A path ending in "/collection/login" clears missing; the session collection alone
            // does not, as it does not outlast the login.
            if (path && !g_str_has_suffix(path, "/session")) missing = false;
        }
        g_list_free_full(collections, g_object_unref);
    }
    g_object_unref(service);
    return missing;
}

// The result is the text of the failure, so an empty optional means the collection is there and
// unlocked.
std::optional<std::string> SecretStore::unlockDefaultCollection() {
    if (!sessionBusConfigured()) return std::string("there is no D-Bus session bus");
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return "no Secret Service: " + takeMessage(error);
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    std::optional<std::string> failure;
    if (error) {
        failure = "no Secret Service: " + takeMessage(error);
    } else if (!collection) {
        failure = "the Secret Service has no default collection";
    } else if (secret_collection_get_locked(collection)) {
        // A one-element list on the stack is enough for the call, and it borrows the collection,
        // which is released once below.
        GList objects{collection, nullptr, nullptr};
        GList* unlocked = nullptr;
        secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &error);
        // An unlock can also end with no error and nothing unlocked, as when the user dismisses
        // the prompt, so both cases are checked.
        if (error) failure = "the default collection stays locked: " + takeMessage(error);
        else if (!unlocked) failure = std::string("the default collection stays locked");
        g_list_free_full(unlocked, g_object_unref);
    }
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    return failure;
}

}  // namespace platform
