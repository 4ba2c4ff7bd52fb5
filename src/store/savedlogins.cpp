#include "store/savedlogins.h"

#include "launcher/settings.h"
#include "platform/console.h"
#include "platform/credentials.h"
#include "platform/xz.h"
#include "store/storefile.h"

#include <mutex>
#include <system_error>

namespace lks {
namespace {

const std::string kService = "larkspire";

// The window thread and the launcher thread share this one store; everything below runs under
// its lock. Re-entrant because a file-mode lookup lists, and a save reloads, under the hold
// their operation already has.
struct Store {
    std::recursive_mutex lock;
    std::optional<SavedLogins> logins;
    bool USE_CREDENTIAL_STORE = true;
};

Store& store() {
    static Store instance;
    return instance;
}

// Reads the file and merges the store in memory into it: entries in memory win and survive,
// entries another writer added to the file are taken in. A file that exists but cannot be read
// reads as empty for a listing; a save must not go on (StoreFileUnreadable).
SavedLogins& load(Store& s, bool forSave = false) {
    SavedLogins read;
    try {
        read = readStoreFile(settings().UsernameStore);
    } catch (const StoreFileUnreadable&) {
        if (forSave) {
            throw;
        }
    }
    if (s.logins) {
        const SavedLogins& memory = *s.logins;
        for (auto& [name, cookie] : read.pairs) {
            if (memory.contains(name)) {
                cookie = memory.get(name);
            }
        }
        for (const auto& [name, cookie] : memory.pairs) {
            if (!read.contains(name)) {
                read.pairs.emplace_back(name, cookie);
            }
        }
        read.selected = memory.selected;
    }
    s.logins = std::move(read);
    return *s.logins;
}

SavedLogins& loaded(Store& s) {
    return s.logins ? *s.logins : load(s);
}

bool save(Store& s, const std::string* removeUser = nullptr) {
    try {
        SavedLogins& logins = load(s, true);
        if (removeUser) {
            logins.remove(*removeUser);
        }
        writeStoreFile(settings().UsernameStore, logins);
        return true;
    } catch (const StoreFileUnreadable& error) {
        // Writing over it would lose every account in it, perhaps another user's.
        writeLine(std::string("Saved accounts not written: ") + error.what());
    } catch (const std::system_error&) {
    } catch (const XzError&) {
    }
    return false;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80             ? 1
                                   : (lead & 0xE0) == 0xC0 ? 2
                                   : (lead & 0xF0) == 0xE0 ? 3
                                   : (lead & 0xF8) == 0xF0 ? 4
                                                           : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

} // namespace

SavedLogins get_saved_logins() {
    Store& s = store();
    std::lock_guard hold(s.lock);
    if (s.USE_CREDENTIAL_STORE) {
        try {
            credentials::read(kService, kService);
        } catch (const NoCredentialStoreError&) {
            s.USE_CREDENTIAL_STORE = false;
        } catch (const CredentialStoreError& error) {
            // A locked or silent keyring is still the place for cookies: falling back to the
            // file would put them on disk behind the player's back. The names live in the
            // file either way, so the listing goes on.
            writeLine(std::string("Credential store probe failed: ") + error.what());
        }
    }
    return load(s);
}

std::optional<std::string> get_cookie_for_login(const std::string& name) {
    Store& s = store();
    std::lock_guard hold(s.lock);
    if (s.USE_CREDENTIAL_STORE) {
        try {
            return credentials::read(kService, name);
        } catch (const std::exception& error) {
            writeLine("Failed to lookup cookie for " + name + ": " + error.what());
            return std::nullopt;
        }
    }
    const SavedLogins logins = get_saved_logins();
    return logins.contains(name) ? logins.get(name) : std::nullopt;
}

bool save_login(const std::string& name, const std::string& cookie) {
    Store& s = store();
    std::lock_guard hold(s.lock);
    if (!isValidUtf8(name)) {
        return false; // the file holds text; such a name could not be read back as itself
    }
    if (s.USE_CREDENTIAL_STORE) {
        try {
            credentials::store(kService, name, cookie);
        } catch (const std::exception& error) {
            writeLine("Failed to save cookie for " + name + ": " + error.what());
            return false;
        }
    }
    loaded(s).set(name, s.USE_CREDENTIAL_STORE ? std::nullopt : std::optional(cookie));
    return save(s);
}

bool remove_login(const std::string& name) {
    Store& s = store();
    std::lock_guard hold(s.lock);
    SavedLogins& logins = loaded(s);
    if (logins.contains(name)) {
        logins.remove(name);
        save(s, &name);
    }
    if (s.USE_CREDENTIAL_STORE) {
        try {
            credentials::remove(kService, name);
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

void select_login(const std::string& name) {
    Store& s = store();
    std::lock_guard hold(s.lock);
    loaded(s).select(name);
    save(s);
}

void announceCredentialStore() {
    static std::once_flag once;
    std::call_once(once, [] {
        Store& s = store();
        std::lock_guard hold(s.lock);
        writeLine("Credential store (" + credentials::facilityName() +
                  ") available: " + (s.USE_CREDENTIAL_STORE ? "True" : "False"));
    });
}

bool usingCredentialStore() {
    Store& s = store();
    std::lock_guard hold(s.lock);
    return s.USE_CREDENTIAL_STORE;
}

void resetSavedLoginsState() {
    Store& s = store();
    std::lock_guard hold(s.lock);
    s.logins.reset();
    s.USE_CREDENTIAL_STORE = true;
}

} // namespace lks
