// The credential store on Linux: the desktop's Secret Service (gnome-keyring, KWallet, ...)
// through libsecret.
#include "platform/credentials.h"

// For unlocking by object path (the objects themselves stay on the thread that found them).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <libsecret/secret.h>

#include "platform/thread.h"

namespace lks {
namespace credentials {
namespace {

const SecretSchema* schema() {
    // Not matching the schema name lets entries made by other tools with the same two
    // attributes (for example secret-tool) be found too.
    static const SecretSchema instance = {
        "org.larkspire.Launcher.Cookie",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &instance;
}

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;
using CancellablePtr = std::unique_ptr<GCancellable, ObjectDeleter>;

struct TableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, TableDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

struct ItemListDeleter {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListDeleter>;

bool isTimeOut(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

// Whether a failure to reach the Secret Service means there is none: no session bus to talk
// on (it cannot be found, autolaunched or connected to) or nobody owning the service's name
// on it. A slow or locked service is not that.
bool meansNoService(const GError* error) {
    if (isTimeOut(error)) {
        return false;
    }
    if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR ||
        error->domain == G_SPAWN_EXIT_ERROR) {
        return true;
    }
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED);
}

[[noreturn]] void fail(GError* raw) {
    ErrorPtr error(raw);
    std::string text = error && error->message ? error->message : "Unknown credential-store error";
    throw CredentialStoreError(text);
}

ServicePtr connect(GCancellable* cancellable) {
    GError* raw = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw);
    if (!service) {
        ErrorPtr error(raw);
        const std::string text = error ? error->message : "The Secret Service is not available";
        if (!error || meansNoService(error.get())) {
            throw NoCredentialStoreError(text);
        }
        throw CredentialStoreError(text);
    }
    return ServicePtr(service);
}

AttributesPtr attributes(const std::string& service, const std::string& account) {
    return AttributesPtr(secret_attributes_build(schema(), "service", service.c_str(), "account",
                                                 account.c_str(), nullptr));
}

// Runs a libsecret call on a helper thread and waits at most `limit` for it. The synchronous
// calls can wait for ever on a service or a prompt that never answers; the caller must not
// hang on that. On time-out the call is cancelled and left to finish on its own; the thread
// keeps what it needs alive.
template <typename Result>
Result bounded(std::chrono::milliseconds limit, std::function<Result(GCancellable*)> call) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::optional<Result> result;
        std::exception_ptr error;
        CancellablePtr cancellable{g_cancellable_new()};
    };
    auto shared = std::make_shared<Shared>();
    startDetachedThread("Keyring-Call", [shared, call = std::move(call)] {
        std::optional<Result> result;
        std::exception_ptr error;
        try {
            result.emplace(call(shared->cancellable.get()));
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->error = error;
        shared->done = true;
        shared->finished.notify_all();
    });

    std::unique_lock lock(shared->mutex);
    if (!shared->finished.wait_for(lock, limit, [&] { return shared->done; })) {
        g_cancellable_cancel(shared->cancellable.get());
        // A cancelled call normally returns at once; give it a moment, but never wait on it.
        shared->finished.wait_for(lock, std::chrono::seconds(1), [&] { return shared->done; });
        throw CredentialStoreError("The credential store did not answer in time");
    }
    if (shared->error) {
        std::rethrow_exception(shared->error);
    }
    return std::move(*shared->result);
}

// The object paths of the matching entries, by whether their keyring is unlocked, and the
// secrets of the unlocked ones. Never prompts.
struct ItemList {
    std::vector<std::string> locked;
    std::vector<std::string> unlocked;
    std::vector<std::string> secrets; // of `unlocked`, in order
};

ItemList findItems(const std::string& service, const std::string& account, const Limits& limits) {
    return bounded<ItemList>(limits.call, [=](GCancellable* cancellable) {
        ServicePtr secrets = connect(cancellable);
        GError* raw = nullptr;
        ItemListPtr items(secret_service_search_sync(
            secrets.get(), schema(), attributes(service, account).get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
            cancellable, &raw));
        if (raw) {
            fail(raw);
        }
        ItemList found;
        for (GList* node = items.get(); node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
            if (secret_item_get_locked(item)) {
                found.locked.push_back(path);
                continue;
            }
            ValuePtr value(secret_item_get_secret(item));
            if (value) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value.get(), &length);
                found.unlocked.push_back(path);
                found.secrets.emplace_back(bytes, length);
            }
        }
        return found;
    });
}

std::optional<std::string> firstSecret(const ItemList& items) {
    if (items.secrets.empty()) {
        return std::nullopt;
    }
    return items.secrets.front();
}

// Asks the service to unlock the objects (entries or keyrings), which puts a password prompt
// in front of the player: bounded by the prompt's limit. False when the player refused.
bool unlock(const std::vector<std::string>& objectPaths, const Limits& limits) {
    return bounded<bool>(limits.prompt, [=](GCancellable* cancellable) {
        ServicePtr secrets = connect(cancellable);
        std::vector<const gchar*> paths;
        for (const std::string& path : objectPaths) {
            paths.push_back(path.c_str());
        }
        paths.push_back(nullptr);
        gchar** unlocked = nullptr;
        GError* raw = nullptr;
        const gint count = secret_service_unlock_dbus_paths_sync(secrets.get(), paths.data(),
                                                                 cancellable, &unlocked, &raw);
        g_strfreev(unlocked);
        if (raw) {
            fail(raw);
        }
        return count > 0;
    });
}

// A new entry goes to the default keyring, which must be unlocked to take it.
void unlockDefaultCollection(const Limits& limits) {
    const std::optional<std::string> lockedPath =
        bounded<std::optional<std::string>>(limits.call, [](GCancellable* cancellable) {
            ServicePtr secrets = connect(cancellable);
            GError* raw = nullptr;
            SecretCollection* collection =
                secret_collection_for_alias_sync(secrets.get(), SECRET_COLLECTION_DEFAULT,
                                                 SECRET_COLLECTION_NONE, cancellable, &raw);
            if (raw) {
                fail(raw);
            }
            if (collection == nullptr) {
                return std::optional<std::string>(); // none yet: the service makes one
            }
            std::optional<std::string> path;
            if (secret_collection_get_locked(collection)) {
                path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
            }
            g_object_unref(collection);
            return path;
        });
    if (lockedPath && !unlock({*lockedPath}, limits)) {
        throw CredentialStoreError("The default keyring is locked");
    }
}

} // namespace

std::string facilityName() {
    return "libsecret";
}

std::optional<std::string> read(const std::string& service, const std::string& account,
                                const Limits& limits) {
    ItemList items = findItems(service, account, limits);
    if (std::optional<std::string> secret = firstSecret(items)) {
        return secret;
    }
    if (items.locked.empty()) {
        return std::nullopt;
    }
    // Only entries in a locked keyring: the player is asked for the keyring password.
    if (unlock(items.locked, limits)) {
        items = findItems(service, account, limits);
    }
    if (std::optional<std::string> secret = firstSecret(items)) {
        return secret;
    }
    // A locked entry is not a missing one: the caller must not think it is gone.
    throw CredentialStoreError("The keyring holding the entry is locked");
}

void store(const std::string& service, const std::string& account, const std::string& secret,
           const Limits& limits) {
    unlockDefaultCollection(limits);
    bounded<bool>(limits.call, [=](GCancellable* cancellable) {
        ServicePtr secrets = connect(cancellable);
        ValuePtr value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        const std::string label = service + " (" + account + ")";
        GError* raw = nullptr;
        if (!secret_service_store_sync(secrets.get(), schema(), attributes(service, account).get(),
                                       SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                       cancellable, &raw)) {
            fail(raw);
        }
        return true;
    });
}

void remove(const std::string& service, const std::string& account, const Limits& limits) {
    const ItemList items = findItems(service, account, limits);
    if (!items.locked.empty() && !unlock(items.locked, limits)) {
        throw CredentialStoreError("The keyring holding the entry is locked");
    }
    bounded<bool>(limits.call, [=](GCancellable* cancellable) {
        ServicePtr secrets = connect(cancellable);
        GError* raw = nullptr;
        if (!secret_service_clear_sync(secrets.get(), schema(), attributes(service, account).get(),
                                       cancellable, &raw)) {
            if (raw) {
                fail(raw);
            }
            throw CredentialStoreError("No credential-store entry for this account");
        }
        return true;
    });
}

} // namespace credentials
} // namespace lks
